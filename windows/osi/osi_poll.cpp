// The dump build's polled wait for completions: no interrupt, no DPC.
#include "controller/dfl_hw.h"
#include "dfl_debug.h"
#include "dfl_osi.h"

DFL_BEGIN

#if DFL_DUMP_BUILD
#define OSI_POLL_PASSES   50
#define OSI_POLL_PAUSE_US 10000

void osi_poll_completions_h(DflRoot_t* pDflRoot) {
    for (u32 pass = 0; pass < OSI_POLL_PASSES; pass++) {
        dfl_interrupt_poll_all_vectors(pDflRoot);
        if (obprocessed == 1) {
            DFL_DBG(4, "obprocessed==TRUE Break!!!");
            return;
        }
        osi_delay_us(OSI_POLL_PAUSE_US);
    }
}
#endif

DFL_END
