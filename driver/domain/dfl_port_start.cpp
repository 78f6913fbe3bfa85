// Starting the phys. The start command arrives with the domain manager;
// until then a phy is reported started and nothing is sent.
#include "domain/dfl_port_start.h"

#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_sasata_port_start(DflRoot_t* pDflRoot, u32 phyId) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_port_start: portIndex = %d\n", phyId);
    return 0;
}

DFL_END
