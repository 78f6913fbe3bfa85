// Devices of the domain. Removal and hard reset arrive with device
// registration; until then no device is ever added, and both only note the
// call.
#include "domain/dfl_sasata_device.h"

#include "dfl_debug.h"

DFL_BEGIN

void dfl_sasata_discovery_remove_one_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_discovery_remove_one_device: pDevice = %p\n",
            static_cast<void*>(pDevice));
}

u32 dfl_sasata_hardreset_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_sasata_hardreset_device: Start, pDevice = %p\n", static_cast<void*>(pDevice));
    return 1;
}

DFL_END
