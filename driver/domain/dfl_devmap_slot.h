// The slot of (pathId, targetId, lun): every SCSI request looks its target
// up, so the lookup is inline.
#pragma once

#include "dfl_build.h"
#include "dfl_debug.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "dfl_types.h"
#include "domain/dfl_devmap.h"

DFL_BEGIN

// NULL outside the table. Whether a device is mapped there is the caller's
// to check (valid, pDevice).
static DFL_HOT_INLINE Target_t* dfl_devmap_get_target_device(DflRoot_t* pDflRoot, u8 pathId,
                                                             u8 targetId, u8 lun) {
    if (pDflRoot != nullptr && pathId < dfl_devmap_path_count() &&
        targetId < dfl_devmap_target_count() && lun == 0) {
        return &pDflRoot->devmapMgr.targetMap[pathId][targetId];
    }
    DFL_DBG(4, "dfl_devmap_get_target_device: out of range, pahtId=%d, targetId=%d, lun=%d.\n",
            pathId, targetId, lun);
    return nullptr;
}

DFL_END
