// The device map: 8 paths of 256 targets (dump build 1 of 64).
#pragma once

#include "dfl_build.h"
#include "dfl_list.h"
#include "dfl_target.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

struct DevmapMgr_t {
    Target_t targetMap[DFL_DEVMAP_PATHS][DFL_DEVMAP_TARGETS];
    DflListEntry_t sweepList;
    u32 allDeviceReady;
};

Target_t* dfl_devmap_get_target_device(DflRoot_t* pDflRoot, u8 pathId, u8 targetId, u8 lun);

DFL_END
