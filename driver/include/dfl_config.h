// The adapter's settings: defaults, overridden by the registry at driver
// entry (normal build) and copied into every adapter at discovery.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

// A persistent binding record: reserves device-map slot (path, target, lun)
// for the device whose identifier matches.
struct BindingEntry_t {
    u8 pathId;
    u8 targetId;
    u8 lun;
    u8 valid;
    char identifier[64];
};

// Settings of one phy, from the registry subkey PhyParms<n>.
struct DflPhyParms_t {
    u32 sasAddressHigh;
    u32 sasAddressLow;
    u16 LinkRate;
    u16 Mode;
    u16 StpIdleTime;
};

// Bits of sasReinitializeFlag: options to send with SAS re-initialisation,
// then the two answer bits.
#define DFL_SAS_REINIT_MAX_PORTS         0x01
#define DFL_SAS_REINIT_REMAP_OPEN_REJECT 0x02
#define DFL_SAS_REINIT_OPEN_REJECT_CMD   0x04
#define DFL_SAS_REINIT_OPEN_REJECT_DATA  0x08
#define DFL_SAS_REINIT_SATA_HOL_TIMEOUT  0x10
#define DFL_SAS_REINIT_ANSWERED          0x40
#define DFL_SAS_REINIT_SUCCEEDED         0x80

struct DflConfig_t {
    u16 NumberOfRequests;
    u16 LoginWaitTime;
    u16 InitialHoldTime;
    u16 DeviceRemovalWaitTime;
    u16 DebugLevel;
    u16 MaxTargets;
    u32 UsecsPerTick;
    u16 EnableEDC;
    u16 MaxActiveIO;
    u32 physicalBreaks;
    u8 mainConfigWord24[4];
    u8 eventLogOptions;
    u16 NumInboundQueues;
    u16 NumOutboundQueues;
    u32 IBQueueNumElements;
    u32 IBQueueElementSize;
    u32 OBQueueNumElements;
    u32 OBQueueElementSize;
    u32 TraceBufferSize;
    u8 TraceDestination;
    u32 TraceMask;
    u16 EventLogOption1;
    u16 EventLogOption2;
    u32 SystemLog;
    u8 IBQueuePriority[DFL_MAX_QUEUES];
    u8 OBQueueInterruptCount[DFL_MAX_QUEUES];
    u16 OBQueueInterruptDelay[DFL_MAX_QUEUES];
    u8 OBQueueInterruptEnable[DFL_MAX_QUEUES];
    u32 resetHoldTime;
    u32 portRecoveryTime;
    u32 aap1EventLogSize;
    u32 iopEventLogSize;
    u32 interruptVectorInfo;
    DflPhyParms_t phyParms[DFL_MAX_PHYS];
    u32 numPhys;
    u16 HwIntCoalControl;
    u16 HwIntCoalTimer;
    u16 IntReassertionOpt;
    u8 MaxPorts;
    u8 RemapOpenRejectNoDestination;
    u16 OpenRejectCmdRetries;
    u16 OpenRejectDataRetries;
    u16 SataHeadOfLineTimeout;
    u8 sasReinitializeFlag;
    BindingEntry_t persistentBinding[DFL_BINDING_RECORDS];
};

// Limits of the queue configuration tables: a depth fits 16 bits, an element
// size 14 bits, and an element holds at least one 64-byte message.
#define DFL_QUEUE_DEPTH_MIN        2u
#define DFL_QUEUE_DEPTH_MAX        0xFFFFu
#define DFL_QUEUE_ELEMENT_SIZE_MIN 64u
#define DFL_QUEUE_ELEMENT_SIZE_MAX 0x3FFFu
// An inbound queue holds what the bring-up posts before the controller
// takes any of it (a phy start for each phy, then their registrations and
// port controls): the depth of the crash-dump build's queue.
#define DFL_INBOUND_DEPTH_MIN 16u

// The periodic timer: the port driver's timer is served at the system
// clock's granularity, so a period below 10 ms is not kept; above 2 s the
// first-load gate's re-checks and the request time-outs (3 to 7 s) would
// come many seconds late.
#define DFL_CONFIG_TICK_MIN_US 10000u
#define DFL_CONFIG_TICK_MAX_US 2000000u

// The part of the one uncached block that the sized settings may take
// together: the queue rings, the memory trace and the device and expander
// pools. The port driver must find the block physically contiguous.
#define DFL_CONFIG_SIZED_SHARE_MAX 0x2000000u

#if DFL_DUMP_BUILD
// Limits that only dump-build code reads, set with the dump defaults.
extern u32 gDumpPortCount;
extern u32 gDumpDmaChunkSize;
extern u32 gDumpDmaChunkQuota;
extern u32 gDumpPathCount;
extern u32 gDumpTargetCount;
extern u32 gDumpInboundQueues;
extern u32 gDumpOutboundQueues;
extern u32 gDumpHostTagBound;
#endif

DFL_END
