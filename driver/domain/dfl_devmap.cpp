// The device map: slot initialisation and lookup.
#include "domain/dfl_devmap.h"

#include "controller/dfl_lifecycle.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_root.h"

DFL_BEGIN

namespace {

u32 path_count() {
#if DFL_DUMP_BUILD
    return gDumpPathCount < DFL_DEVMAP_PATHS ? gDumpPathCount : DFL_DEVMAP_PATHS;
#else
    return DFL_DEVMAP_PATHS;
#endif
}

u32 target_count() {
#if DFL_DUMP_BUILD
    return gDumpTargetCount < DFL_DEVMAP_TARGETS ? gDumpTargetCount : DFL_DEVMAP_TARGETS;
#else
    return DFL_DEVMAP_TARGETS;
#endif
}

} // namespace

void dfl_devmap_memory_initialize(DflRoot_t* pDflRoot) {
    for (u32 p = 0; p < path_count(); p++) {
        for (u32 t = 0; t < target_count(); t++) {
            Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[p][t];
            pTarget->pathId = static_cast<u8>(p);
            pTarget->targetId = static_cast<u8>(t);
            pTarget->lun = 0;
            pTarget->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
            pTarget->sweepReady = 0;
            dfl_list_clear_link(&pTarget->bindingLink);
            dfl_list_init(&pTarget->outstandingList);
        }
    }
    dfl_list_init(&pDflRoot->devmapMgr.sweepList);
}

// The binding fields stay: the binding index is not re-initialised either.
void dfl_devmap_memory_reinitialize(DflRoot_t* pDflRoot) {
    for (u32 p = 0; p < path_count(); p++) {
        for (u32 t = 0; t < target_count(); t++) {
            Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[p][t];
            pTarget->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
            pTarget->numberOutstandingIOs = 0;
            dfl_list_init(&pTarget->outstandingList);
            pTarget->pDevice = nullptr;
            pTarget->valid = 0;
            pTarget->sweepReady = 0;
        }
    }
}

Target_t* dfl_devmap_get_target_device(DflRoot_t* pDflRoot, u8 pathId, u8 targetId, u8 lun) {
    if (pDflRoot != nullptr && pathId < path_count() && targetId < target_count() && lun == 0) {
        return &pDflRoot->devmapMgr.targetMap[pathId][targetId];
    }
    DFL_DBG(4, "dfl_devmap_get_target_device: out of range, pahtId=%d, targetId=%d, lun=%d.\n",
            pathId, targetId, lun);
    return nullptr;
}

DFL_END
