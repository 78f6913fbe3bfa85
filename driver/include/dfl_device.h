// Records of the SAS domain: ports, phys, devices, expanders and the
// deferred hardware-event acknowledgements.
#pragma once

#include "dfl_build.h"
#include "dfl_list.h"
#include "dfl_memory.h"
#include "dfl_timer.h"
#include "dfl_types.h"

DFL_BEGIN

struct Target_t;
struct expander_t;
struct Device_t;

// deviceState
#define DFL_DEVICE_STATE_OPERATIONAL     1
#define DFL_DEVICE_STATE_PORT_IN_RESET   2
#define DFL_DEVICE_STATE_LOSTCOMM        3
#define DFL_DEVICE_STATE_NON_OPERATIONAL 7
#define DFL_DEVICE_RESET_ISSUED          0x8

// portState
#define PORT_VALID    1
#define PORT_LOSTCOMM 2
#define PORT_IN_RESET 4
#define PORT_INVALID  8

// discoveryState, discoveryOption, discoveryType
#define DFL_DISCOVERY_STATE_IDLE      0
#define DFL_DISCOVERY_STATE_STARTED   1
#define DFL_DISCOVERY_STATE_COMPLETED 2
#define DFL_DISCOVERY_OPTION_FULL     0
#define DFL_DISCOVERY_OPTION_DYNAMIC  1
#define DFL_DISCOVERY_OPTION_ABORT    2
#define DFL_DISCOVERY_TYPE_SAS        0
#define DFL_DISCOVERY_TYPE_SATA       1

#define DFL_PORT_INVALID_PHY 255

// deviceType
#define DFL_DEVICE_TYPE_SAS  1
#define DFL_DEVICE_TYPE_SATA 2

// The IDENTIFY address frame that a phy sends and receives (without its
// CRC), kept in Phy_t and Port_t: the SAS device type in bits 4-6 of byte
// 0, the initiator and target protocol bytes, the SAS address (its high
// word first) and the phy identifier.
#define DFL_IDENTIFY_FRAME_LENGTH        28
#define DFL_IDENTIFY_DEVICE_TYPE         0
#define DFL_IDENTIFY_DEVICE_TYPE_SHIFT   4
#define DFL_IDENTIFY_DEVICE_TYPE_MASK    0x7u
#define DFL_IDENTIFY_INITIATOR_PROTOCOLS 2
#define DFL_IDENTIFY_TARGET_PROTOCOLS    3
#define DFL_IDENTIFY_SAS_ADDRESS_HI      12
#define DFL_IDENTIFY_SAS_ADDRESS_LO      16
#define DFL_IDENTIFY_PHY_IDENTIFIER      20

// SAS device types, as the IDENTIFY frame and DISCOVER carry them
// (sasDeviceType, SASSpecDeviceType).
#define DFL_SAS_NO_DEVICE       0
#define DFL_SAS_END_DEVICE      1
#define DFL_SAS_EDGE_EXPANDER   2
#define DFL_SAS_FANOUT_EXPANDER 3

static inline u8 dfl_identify_device_type(const u8* pFrame) {
    return static_cast<u8>((pFrame[DFL_IDENTIFY_DEVICE_TYPE] >> DFL_IDENTIFY_DEVICE_TYPE_SHIFT) &
                           DFL_IDENTIFY_DEVICE_TYPE_MASK);
}

// Bits of the protocol bytes (initiatorProtocols, targetProtocols): SATA
// is a target bit only.
#define DFL_PROTOCOL_SATA 0x01u
#define DFL_PROTOCOL_SMP  0x02u
#define DFL_PROTOCOL_STP  0x04u
#define DFL_PROTOCOL_SSP  0x08u

// Device_t whose targetProtocols & this is non-zero is a target device.
#define DFL_TARGET_PROTOCOLS (DFL_PROTOCOL_SATA | DFL_PROTOCOL_STP | DFL_PROTOCOL_SSP)

// regDevTypeRate: DEV_REGIST's device type in bits 4-5, the link rate in
// bits 0-3.
#define DFL_REG_DEV_TYPE_MASK        0x30u
#define DFL_REG_DEV_TYPE_SAS         0x10u
#define DFL_REG_DEV_TYPE_DIRECT_SATA 0x20u

// regDevFlags: 1 for a SAS device; a directly attached SATA device keeps its
// phy in bits 4-7. DEV_REGIST carries bits 0 and 1, and bits 4-7 of a
// directly attached SATA device.
#define DFL_REG_DEV_FLAGS_SAS       0x01u
#define DFL_REG_DEV_FLAGS_PHY_SHIFT 4
#define DFL_REG_DEV_FLAGS_PHY_MASK  0xF0u

// The SATA part of a device record.
struct SataDeviceData_t {
    u8 identifyData[512];
    u8 phyUpSignature[8];
    u32 sataNCQMaxIO;
    u32 satNCQ;
    u32 sat48BitSupport;
    u32 satDMASupport;
    u32 satDMAEnabled;
    u32 satWWNSupport;
    u32 satSMARTEnabled;
    u32 satRemovableMedia;
    u32 satMediaStatusEnabled;
    u32 satFormatState;
    u32 MaxUserAddrSectors;
    u32 satWriteCacheEnabled;
    u32 satLookAheadEnabled;
    u32 satStopState;
    u8 satSignature[8];
    u32 satDeviceType;
    u32 ncqTagBitmap;
    u32 IDDeviceValid;
};

struct SasDeviceData_t {
    u8 initiatorProtocols;
    u8 targetProtocols;
    u8 linkRate;
    struct {
        u32 sasAddressLo;
        u32 sasAddressHi;
    } sasAddress;
    u8 phyIdentifier;
};

struct Device_t {
    u32 deviceState;
    u8 directlyAttached;
    u8 deviceType;
    u8 SASSpecDeviceType;
    u8 numberOfPhys;
    union {
        SasDeviceData_t sasDeviceData;
        SataDeviceData_t satDevData;
    };
    u32 sasAddrHi;
    u32 sasAddrLo;
    struct Port_t* pPortContext;
    u32 attachedPhyId;
    u32 deviceId;
    u16 inboundQueueNum;
    u16 outboundQueueNum;
    u8 valid;
    u8 dynamicValid;
    u8 initiatorProtocols;
    u8 targetProtocols;
    u16 ITNexusTimeOut;
    u8 regDevFlags;
    u8 regDevTypeRate;
    expander_t* expander;
    Device_t* expDevice;
    u8 portId;
    u8 registered;
    u8 resetCount;
    // The SATA disk answered IDENTIFY DEVICE with an error on every try.
    u8 identifyRefused;
    u32 registeredDeviceId;
    Target_t* pTarget;
    DflListEntry_t pendingIOs;
    u32 numPendingIOs;
    DflListEntry_t freeLink;
    DflListEntry_t deviceListLink;
    // On SasataMgr_t's deregistrationsOwed while a DEREG_DEV for the record's
    // handle could not be sent; the record is held until it is.
    DflListEntry_t deregistrationLink;
    // The port whose registration the owed DEREG_DEV gives back: its answer
    // counts there, and a gone port waits for it.
    struct Port_t* pDeregistrationPort;
    DflListEntry_t portLink;
    DflListEntry_t siblingLink;
    DflListEntry_t sameDeviceLink;
    Device_t* pSameDeviceHead;
};

struct expander_t {
    DflListEntry_t poolLink;
    DflListEntry_t expanderListLink;
    DflListEntry_t discoveringLink;
    DflListEntry_t attachedDevices;
    DflListEntry_t furtherConfigLink;
    DflListEntry_t routeSourceLink;
    Device_t* pDevice;
    Device_t* pConfigTarget;
    expander_t* upstreamExpander;
    u8 discoveringPhyId;
    u8 inDiscovery;
    u8 discovered;
    u16 maxRouteIndexes;
    u16 routingIndex[256];
    u32 expanderChangeCount;
    u8 parentPhyIds[16];
    u8 linkPhyIds[16];
    u8 parentRoutingAttribute;
    u8 linkCount;
    u32 routeTableFlags;
    u8 routingAttribute[256];
    u32 routedAddressHi[256];
    u32 routedAddressLo[256];
    u32 routedCount;
    // On the BIOS-order rebuild's queue or visited list while it runs.
    DflListEntry_t remapLink;
};

#define DFL_SINGLE_ROUTE_CONFIG   1
#define DFL_MULTIPLE_ROUTE_CONFIG 2

struct RoutingConfig_t {
    expander_t* pCurrentConfiguringExp;
    u8 configType;
    u8 parentRouted;
    u8 configPhyCount;
    u8 configPhyIndex;
    u8 configPhyIds[16];
    u32 routeAddrHi;
    u32 routeAddrLo;
    DflListEntry_t routeSourceExpList;
    DflListEntry_t furtherConfigList;
    Device_t* pRoutedDevice;
};

// A port's discovery state, zeroed as a whole by re-initialisation.
struct Discovery_t {
    DflListEntry_t discoveringExpanderlist;
    expander_t* pCurrentExpander;
    u32 discoveryStatus;
    u32 discoveryType;
    u32 reportGeneralRetries;
    u32 deviceRegistrationRetries;
    u32 notifyBuschangeRetries;
    TimerRequest_t discoveryTimer;
    TimerRequest_t registrationTimer;
    TimerRequest_t notifyBuschangeTimer;
    u32 smpOutstanding;
    u32 rediscoverPending;
    u32 devmapChanged;
    // Rediscoveries run in a row for SATA disks whose IDENTIFY went unanswered.
    u32 identifyLookAgains;
    // The walk's request waiting for its re-issue went with its expander.
    u32 walkRequestLost;
};

struct Port_t {
    u32 count;
    DflListEntry_t portDeviceList;
    u32 sasLocalAddressHi;
    u32 sasLocalAddressLo;
    u32 sasRemoteAddressHi;
    u32 sasRemoteAddressLo;
    u8 attachedIdentify[DFL_IDENTIFY_FRAME_LENGTH];
    u8 phyMap[DFL_MAX_PHYS];
    u8 valid;
    u8 linkRate;
    u8 portIndex;
    u8 portId;
    u32 discoveryState;
    u32 discoveryOption;
    u32 firstDiscoveryStarted;
    u32 portState;
    u8 nativeSATAMode;
    u8 sataSignature[8];
    u8 directAttatchedSASEndDevice;
    Discovery_t discovery;
    TimerRequest_t spareTimer;
    RoutingConfig_t routingConfig;
    u32 pendingAckPhyId;
    u32 registeredDeviceCount;
    MemDescriptor_t dmaBuffer;
};

struct Phy_t {
    Port_t* pPort;
    u32 sasAddressHi;
    u32 sasAddressLo;
    u8 identifyFrame[DFL_IDENTIFY_FRAME_LENGTH];
    u32 linkSetting;
    u32 phyState;
    u8 phyId;
    u8 phyUp;
};

struct HwEventAckRecord_t {
    u32 pending;
    Port_t* pPort;
    u32 event;
    u32 phyId;
};

#define DFL_PORT_DMA_BUFFER_SIZE 1024

DFL_END
