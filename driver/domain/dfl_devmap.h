// The device map: 8 paths of 256 targets (dump build 1 of 64). Every usable
// end device is bound to one slot, whose (path, target, lun) is the address
// the port driver sends requests to. The choice of the slot belongs to the
// binding index (domain/dfl_binding.h).
#pragma once

#include "dfl_build.h"
#include "dfl_config.h"
#include "dfl_list.h"
#include "dfl_target.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;

struct DevmapMgr_t {
    Target_t targetMap[DFL_DEVMAP_PATHS][DFL_DEVMAP_TARGETS];
    DflListEntry_t sweepList;
    u32 allDeviceReady;
    // Spin-up sweeps the device-ready timer ran without finding every
    // target ready; the first-load gate waits for a bounded number of them.
    u32 readySweeps;
};

// The part of the table in use: the whole table in the normal build, the
// configured paths and targets (never more than the table) in the dump build.
static inline u32 dfl_devmap_path_count() {
#if DFL_DUMP_BUILD
    return gDumpPathCount < DFL_DEVMAP_PATHS ? gDumpPathCount : DFL_DEVMAP_PATHS;
#else
    return DFL_DEVMAP_PATHS;
#endif
}

static inline u32 dfl_devmap_target_count() {
#if DFL_DUMP_BUILD
    return gDumpTargetCount < DFL_DEVMAP_TARGETS ? gDumpTargetCount : DFL_DEVMAP_TARGETS;
#else
    return DFL_DEVMAP_TARGETS;
#endif
}

// First initialisation and re-initialisation after a controller reset are
// declared with the other module lifecycle calls (controller/dfl_lifecycle.h).

#if !DFL_DUMP_BUILD
// As re-initialisation, and every slot leaves the binding table. Used by the
// rebuild right after the buckets have been emptied.
void dfl_devmap_reset(DflRoot_t* pDflRoot);
#endif

// dfl_devmap_get_target_device, the slot of (pathId, targetId, lun), is
// inline: domain/dfl_devmap_slot.h.

// Maps a device to the slot that the binding index chooses; NULL when no
// slot is usable (the device stays unmapped).
Target_t* dfl_devmap_add_to_target(DflRoot_t* pDflRoot, Device_t* pDevice);

// Unmaps a slot: it keeps its device, identifier and binding so that the
// same device finds it again. 0, or 1 for a missing argument.
u32 dfl_devmap_remove_target(DflRoot_t* pDflRoot, Target_t* pTarget);

DFL_END
