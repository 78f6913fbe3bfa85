// Devices of the domain: add, registration, removal and hard reset.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;

// Removes a device: flushes its requests, unmaps it, deregisters it and
// returns its record to the pool.
void dfl_sasata_discovery_remove_one_device(DflRoot_t* pDflRoot, Device_t* pDevice);

// Hard resets a device through its phys or its expander: 0 issued, 1
// refused or the device removed, else the failing send's code.
u32 dfl_sasata_hardreset_device(DflRoot_t* pDflRoot, Device_t* pDevice);

DFL_END
