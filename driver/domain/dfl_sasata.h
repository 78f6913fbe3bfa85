// The domain module: ports, phys, the device and expander pools and the
// deferred hardware-event acknowledgements.
#pragma once

#include "dfl_build.h"
#include "dfl_device.h"
#include "dfl_list.h"
#include "dfl_memory.h"
#include "dfl_types.h"

DFL_BEGIN

struct SasataMgr_t {
    DflListEntry_t freeDeviceList;
    DflListEntry_t freeExpanderList;
    DflListEntry_t deviceList;
    DflListEntry_t expanderList;
    // Removed devices whose DEREG_DEV found no free request or queue
    // element: sent again until it goes out, so that the controller never
    // keeps a stale handle.
    DflListEntry_t deregistrationsOwed;
    MemDescriptor_t memDevices;
    MemDescriptor_t memExpanders;
    Port_t habPorts[DFL_MAX_PORTS];
    Phy_t phys[DFL_MAX_PHYS];
    HwEventAckRecord_t hwEventAckRecords[DFL_MAX_PHYS];
#if !DFL_DUMP_BUILD
    u32 remapDone;
#endif
};

// Records are placed at their natural alignment so that they can be read
// and written as records.
#define DFL_SASATA_DEVICE_ALIGNMENT   alignof(Device_t)
#define DFL_SASATA_EXPANDER_ALIGNMENT alignof(expander_t)
#define DFL_SASATA_DMA_ALIGNMENT      4

#if DFL_DUMP_BUILD
// The dump build's devices live in a static array, not in the block.
extern Device_t gDumpDevices[DFL_DUMP_DEVICES];
#endif

DFL_END
