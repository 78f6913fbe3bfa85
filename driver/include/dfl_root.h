// The driver-layer root: all per-adapter state of the driver layer, inside
// the device extension.
#pragma once

#include "controller/dfl_comm.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_mpi.h"
#include "dfl_build.h"
#include "dfl_config.h"
#include "dfl_list.h"
#include "dfl_timer.h"
#include "dfl_types.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_sasata.h"
#include "io/dfl_io.h"

// Most managers are embedded by value, so code handed a DflRoot_t pointer reaches the I/O, device
// map and configuration state directly, while the card is reached through a pointer.
DFL_BEGIN

struct Card_t;

struct DflRoot_t {
    Card_t* pCard;
    HwMgr_t hwMgr;
    DflConfig_t dflConfig;
    MpiConfigTable_t mpiConfigTable;
    u32 bindingCount;
    u32 bindingCapacity;
    DflListEntry_t bindingTable[DFL_BINDING_BUCKETS];
    SasataMgr_t sasataMgr;
    IoMgr_t ioMgr;
    DevmapMgr_t devmapMgr;
    CommMgr_t commMgr;
    u32 isrCount;
    u32 dpcEnterCount;
    u32 dpcExitCount;
#if !DFL_DUMP_BUILD
    // Timer state is absent from a dump build, so code that uses these two fields needs the same
    // guard.
    DflListEntry_t timerList;
    TimerRequest_t timerPool[DFL_TIMER_POOL_SIZE];
#endif
};

DFL_END
