// The device map: slot initialisation, lookup, and mapping and unmapping of
// devices.
#include "domain/dfl_devmap.h"

#include "controller/dfl_lifecycle.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_binding.h"
#include "management/dfl_mem_trace.h"

DFL_BEGIN

namespace {

// The part of every re-initialisation and reset: the slot is free, its
// requests are gone, and what it remembers of its binding stays.
void free_slot(Target_t* pTarget) {
    pTarget->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    pTarget->numberOutstandingIOs = 0;
    dfl_list_init(&pTarget->outstandingList);
    pTarget->pDevice = nullptr;
    pTarget->valid = 0;
    pTarget->sweepReady = 0;
}

} // namespace

void dfl_devmap_memory_initialize(DflRoot_t* pDflRoot) {
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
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

// The binding fields stay: the binding index is not re-initialised either,
// so devices found again after a controller reset return to their slots.
void dfl_devmap_memory_reinitialize(DflRoot_t* pDflRoot) {
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            free_slot(&pDflRoot->devmapMgr.targetMap[p][t]);
        }
    }
}

#if !DFL_DUMP_BUILD
// The record link and identifier are left for the rebuild to set again.
void dfl_devmap_reset(DflRoot_t* pDflRoot) {
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[p][t];
            free_slot(pTarget);
            dfl_list_clear_link(&pTarget->bindingLink);
        }
    }
}
#endif

Target_t* dfl_devmap_add_to_target(DflRoot_t* pDflRoot, Device_t* pDevice) {
    if (pDflRoot == nullptr || pDevice == nullptr) {
        DFL_DBG(4, "dfl_devmap_add_to_target: invalid input parameters.\n");
        return nullptr;
    }
    Target_t* pTarget = nullptr;
    if (dfl_config_get_free_target(pDflRoot, pDevice, &pTarget) == nullptr) {
        DFL_DBG(4, "dfl_devmap_add_to_target: error, unable to get a free Target_t instance.\n");
        return nullptr;
    }

    pTarget->pDevice = pDevice;
    pTarget->valid = 1;
    pTarget->deviceState = pDevice->deviceState;
    pDevice->pTarget = pTarget;

    // The slot remembers the device by name (a SAS device's name is its
    // address); this cannot fail for a device and a full-size field.
    dfl_config_convert_device_identifier_to_string(pTarget->deviceIdentifier,
                                                   DFL_IDENTIFIER_BY_NAME,
                                                   sizeof(pTarget->deviceIdentifier), pDevice);
    if (dfl_config_add_target_to_binding_table(pDflRoot, pTarget) != 0) {
        DFL_DBG(4, "dfl_devmap_add_to_target: add target to binding table failed.\n");
    }

    DFL_DBG(4,
            "dfl_devmap_add_to_target: add to devmap success, Target->pathId=%d, targetId=%d, "
            "lun=%d.\n",
            pTarget->pathId, pTarget->targetId, pTarget->lun);
    dfl_config_trace_register_target(pDflRoot, pTarget->pathId, pTarget->targetId, pTarget->lun);
    return pTarget;
}

// The caller has completed the slot's requests first.
u32 dfl_devmap_remove_target(DflRoot_t* pDflRoot, Target_t* pTarget) {
    if (pDflRoot == nullptr || pTarget == nullptr) {
        DFL_DBG(4, "dfl_devmap_remove_target: error, invalid input parameters.\n");
        return DFL_FAILURE;
    }
    pTarget->valid = 0;
    return DFL_SUCCESS;
}

DFL_END
