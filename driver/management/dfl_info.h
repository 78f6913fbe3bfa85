// Adapter, port, phy and target information: the management functions that
// answer at once from the driver's own records (majors 8, 9, 10 and 64), and
// the layouts of their replies. Every reply is a wire format of the
// management protocol, little-endian, laid at the payload's `data`.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "management/dfl_ioctl.h"

DFL_BEGIN

struct DflRoot_t;

#if !DFL_DUMP_BUILD
// The smallest `length` each function takes.
#define DFL_INFO_HBA_STATE_MIN_LENGTH   27
#define DFL_INFO_FW_VERSION_MIN_LENGTH  23
#define DFL_INFO_LIST_PORTS_MIN_LENGTH  119
#define DFL_INFO_PORT_ATTR_MIN_LENGTH   59
#define DFL_INFO_LIST_PHYS_MIN_LENGTH   119
#define DFL_INFO_PHY_ATTR_MIN_LENGTH    39
#define DFL_INFO_LIST_TGTS_MIN_LENGTH   20423
#define DFL_INFO_TGT_ATTR_MIN_LENGTH    95
#define DFL_INFO_PERFORMANCE_MIN_LENGTH 3127

// Adapter state (64/1): the card's index and its state word. The state
// bits that the reply names are below; the others keep what the request
// carried.
struct InfoHbaState_t {
    u32 cardIndex;
    u32 state;
};
#define DFL_INFO_STATE_INITIALIZED       0x00000001u
#define DFL_INFO_STATE_SHUTDOWN          0x00000002u
#define DFL_INFO_STATE_CAN_SEND_IO       0x00000004u
#define DFL_INFO_STATE_READY_NOTIFY      0x00000008u
#define DFL_INFO_STATE_ID3               0x00000010u // card flag 0x10
#define DFL_INFO_STATE_ID2               0x00000020u // card flag 0x8
#define DFL_INFO_STATE_IN_RECOVERY       0x00000040u
#define DFL_INFO_STATE_HW_RESET_DONE     0x00000080u
#define DFL_INFO_STATE_IN_RECOVERY_2     0x00000100u
#define DFL_INFO_STATE_RECOVERY_FAILED   0x00000200u
#define DFL_INFO_STATE_DPC_ENABLED       0x00000400u
#define DFL_INFO_STATE_LINK_DOWN_TIMEOUT 0x00000800u
#define DFL_INFO_STATE_AAP_SHIFT         12 // SCRATCH_PAD1 bits 0-1 in bits 12-13
#define DFL_INFO_STATE_IOP_SHIFT         16 // SCRATCH_PAD2 bits 0-1 in bits 16-17
#define DFL_INFO_STATE_PROCESSOR_STATE   0x3u
#define DFL_INFO_STATE_NAMED             0x000FFFFFu
static_assert(sizeof(InfoHbaState_t) == 8, "adapter state reply");
DFL_FIELD_AT(InfoHbaState_t, cardIndex, 0);
DFL_FIELD_AT(InfoHbaState_t, state, 4);

// Firmware version (64/2): the four bytes of the configuration table's
// firmware revision word, as they lie there.
#define DFL_INFO_FW_VERSION_LENGTH 4

// The debug level of majors 8 and 9: byte 1 of `data`.
#define DFL_INFO_DEBUG_LEVEL_BYTE 1
#define DFL_INFO_DEBUG_LEVEL_MAX  4

// Port list (64/4): a count, then one entry per valid port.
struct InfoPortEntry_t {
    u32 portState;
    u8 portIndex;
    u8 portId;
    u16 zero;
    u32 count;
};
struct InfoPortList_t {
    u32 count;
    InfoPortEntry_t entry[DFL_MAX_PORTS];
};
static_assert(sizeof(InfoPortEntry_t) == 12 && sizeof(InfoPortList_t) == 100, "port list");
DFL_FIELD_AT(InfoPortEntry_t, portState, 0);
DFL_FIELD_AT(InfoPortEntry_t, portIndex, 4);
DFL_FIELD_AT(InfoPortEntry_t, portId, 5);
DFL_FIELD_AT(InfoPortEntry_t, count, 8);
DFL_FIELD_AT(InfoPortList_t, entry, 4);

// Port attributes (64/5): request byte 1 names the port id.
struct InfoPortAttr_t {
    u32 count;
    u32 sasLocalAddressHi;
    u32 sasLocalAddressLo;
    u32 sasRemoteAddressHi;
    u32 sasRemoteAddressLo;
    u8 phyMap[DFL_MAX_PHYS];
    u8 linkRate;
    u8 portIndex;
    u8 portId;
    u8 zero;
    u32 portState;
    u8 directAttatchedSASEndDevice;
    u8 zero2[3];
};
static_assert(sizeof(InfoPortAttr_t) == 40, "port attributes");
DFL_FIELD_AT(InfoPortAttr_t, sasLocalAddressHi, 4);
DFL_FIELD_AT(InfoPortAttr_t, sasLocalAddressLo, 8);
DFL_FIELD_AT(InfoPortAttr_t, sasRemoteAddressHi, 12);
DFL_FIELD_AT(InfoPortAttr_t, sasRemoteAddressLo, 16);
DFL_FIELD_AT(InfoPortAttr_t, phyMap, 20);
DFL_FIELD_AT(InfoPortAttr_t, linkRate, 28);
DFL_FIELD_AT(InfoPortAttr_t, portIndex, 29);
DFL_FIELD_AT(InfoPortAttr_t, portId, 30);
DFL_FIELD_AT(InfoPortAttr_t, portState, 32);
DFL_FIELD_AT(InfoPortAttr_t, directAttatchedSASEndDevice, 36);

// Phy list (64/6): a count, then one entry per phy that is up.
struct InfoPhyEntry_t {
    u8 phyId;
    u8 zero[3];
    u32 portId;
    u32 phyState;
};
struct InfoPhyList_t {
    u32 count;
    InfoPhyEntry_t entry[DFL_MAX_PHYS];
};
static_assert(sizeof(InfoPhyEntry_t) == 12 && sizeof(InfoPhyList_t) == 100, "phy list");
DFL_FIELD_AT(InfoPhyEntry_t, phyId, 0);
DFL_FIELD_AT(InfoPhyEntry_t, portId, 4);
DFL_FIELD_AT(InfoPhyEntry_t, phyState, 8);
DFL_FIELD_AT(InfoPhyList_t, entry, 4);

// Phy attributes (64/7): request byte 1 names the phy id.
struct InfoPhyAttr_t {
    u32 portId;
    u32 sasAddressHi;
    u32 sasAddressLo;
    u32 phyState;
    u8 phyId;
    u8 zero[3];
};
static_assert(sizeof(InfoPhyAttr_t) == 20, "phy attributes");
DFL_FIELD_AT(InfoPhyAttr_t, sasAddressHi, 4);
DFL_FIELD_AT(InfoPhyAttr_t, sasAddressLo, 8);
DFL_FIELD_AT(InfoPhyAttr_t, phyState, 12);
DFL_FIELD_AT(InfoPhyAttr_t, phyId, 16);

// Target list (64/8): request byte 1 filters by port id (above 254: every
// port); a count, then at most 255 entries.
#define DFL_INFO_TARGET_LIST_ENTRIES 255
#define DFL_INFO_TARGET_ALL_PORTS    254 // a filter above this takes every port
#define DFL_INFO_PORT_FILTER_BYTE    1
struct InfoTargetEntry_t {
    u32 pathId;
    u32 targetId;
    u32 lun;
    char deviceIdentifier[64];
    u32 deviceType;
};
struct InfoTargetList_t {
    u32 count;
    InfoTargetEntry_t entry[DFL_INFO_TARGET_LIST_ENTRIES];
};
static_assert(sizeof(InfoTargetEntry_t) == 80 && sizeof(InfoTargetList_t) == 20404, "target list");
DFL_FIELD_AT(InfoTargetEntry_t, targetId, 4);
DFL_FIELD_AT(InfoTargetEntry_t, lun, 8);
DFL_FIELD_AT(InfoTargetEntry_t, deviceIdentifier, 12);
DFL_FIELD_AT(InfoTargetEntry_t, deviceType, 76);
DFL_FIELD_AT(InfoTargetList_t, entry, 4);

// Target attributes (64/9): request bytes 0, 1 and 2 name path, target and
// lun.
struct InfoTargetAttr_t {
    u8 pathId;
    u8 targetId;
    u8 lun;
    u8 zero;
    u32 deviceState;
    u32 deviceType;
    char deviceIdentifier[64];
};
static_assert(sizeof(InfoTargetAttr_t) == 76, "target attributes");
DFL_FIELD_AT(InfoTargetAttr_t, lun, 2);
DFL_FIELD_AT(InfoTargetAttr_t, deviceState, 4);
DFL_FIELD_AT(InfoTargetAttr_t, deviceType, 8);
DFL_FIELD_AT(InfoTargetAttr_t, deviceIdentifier, 12);

// Performance data (major 10).
#define DFL_INFO_PERF_QUEUES  64
#define DFL_INFO_PERF_TARGETS 256
struct InfoQueuePair_t {
    u32 producer;
    u32 consumer;
};
struct InfoPerfTarget_t {
    u8 pathId;
    u8 targetId;
    u8 lun;
    u8 zero;
    u32 numberOutstandingIOs;
};
struct InfoPerformance_t {
    u32 allHostTagsInUse;
    u32 targetCount;
    u32 isrCount;
    u32 dpcEnterCount;
    u32 dpcExitCount;
    u32 recvCount;
    u32 processCount;
    u32 inboundQueues;
    u32 outboundQueues;
    InfoQueuePair_t inbound[DFL_INFO_PERF_QUEUES];
    InfoQueuePair_t outbound[DFL_INFO_PERF_QUEUES];
    InfoPerfTarget_t target[DFL_INFO_PERF_TARGETS];
};
static_assert(sizeof(InfoPerformance_t) == 3108, "performance data");
DFL_FIELD_AT(InfoPerfTarget_t, numberOutstandingIOs, 4);
DFL_FIELD_AT(InfoPerformance_t, targetCount, 4);
DFL_FIELD_AT(InfoPerformance_t, isrCount, 8);
DFL_FIELD_AT(InfoPerformance_t, dpcEnterCount, 12);
DFL_FIELD_AT(InfoPerformance_t, dpcExitCount, 16);
DFL_FIELD_AT(InfoPerformance_t, recvCount, 20);
DFL_FIELD_AT(InfoPerformance_t, processCount, 24);
DFL_FIELD_AT(InfoPerformance_t, inboundQueues, 28);
DFL_FIELD_AT(InfoPerformance_t, outboundQueues, 32);
DFL_FIELD_AT(InfoPerformance_t, inbound, 36);
DFL_FIELD_AT(InfoPerformance_t, outbound, 548);
DFL_FIELD_AT(InfoPerformance_t, target, 1060);

u32 dfl_config_ioctl_get_hba_state(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_get_fw_version(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_get_dbg_level(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_set_dbg_level(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_list_ports(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_get_port_attr(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_list_phys(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_get_phy_attr(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_list_tgts(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_get_tgt_attr(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_show_performance_param(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
#endif

DFL_END
