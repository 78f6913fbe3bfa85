// The first-load gate, called at the end of every port's discovery run and
// by the gate's own re-check timers.
#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD
// The gate does not hold the adapter back yet.
void osi_cb_discovery_done(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    DFL_DBG(4, "osi_cb_discovery_done: called.\n");
}
#endif

DFL_END
