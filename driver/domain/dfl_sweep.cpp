// Sweeps over every mapped device.
#include "domain/dfl_sweep.h"

#include "dfl_debug.h"

DFL_BEGIN

// Nothing is polled yet: every device counts as ready.
u32 dfl_sasata_check_all_device_ready(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_check_all_device_ready: all devices ready.\n");
    return 1;
}

DFL_END
