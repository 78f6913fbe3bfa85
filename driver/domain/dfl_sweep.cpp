// Sweeps over every mapped device.
#include "domain/dfl_sweep.h"

#include "dfl_debug.h"
#include "dfl_result.h"

DFL_BEGIN

// Nothing is polled yet: every device counts as ready.
u32 dfl_sasata_check_all_device_ready(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_check_all_device_ready: all devices ready.\n");
    return 1;
}

// Without the BIOS's disk list there is nothing to bind or reorder.
u32 dfl_sasata_support_bios_consistent_binding(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_support_bios_consistent_binding: no BIOS information.\n");
    return DFL_FAILURE;
}

void dfl_sasata_remap_devices_to_devmap(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_remap_devices_to_devmap: device map kept as discovered.\n");
}

DFL_END
