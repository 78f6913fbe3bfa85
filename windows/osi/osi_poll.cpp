// The dump build's polled wait for completions: no interrupt, no DPC.
#include "controller/dfl_hw.h"
#include "dfl_debug.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"

DFL_BEGIN

#if DFL_DUMP_BUILD
#define OSI_POLL_PASSES   50
#define OSI_POLL_PAUSE_US 10000

// Waits until the awaited request has completed, or, without one, until a
// drain found a message: a drain that found the queues empty is no reason
// to stop waiting. The passes are bounded.
void osi_poll_completions_h(DflRoot_t* pDflRoot, const IORequest_t* pAwaited) {
    for (u32 pass = 0; pass < OSI_POLL_PASSES; pass++) {
        u32 before = obdispatched;
        dfl_interrupt_poll_all_vectors(pDflRoot);
        bool arrived = pAwaited != nullptr ? pAwaited->ioCompleted != 0 : obdispatched != before;
        if (obprocessed == 1 && arrived) {
            DFL_DBG(4, "obprocessed==TRUE Break!!!");
            return;
        }
        osi_delay_us(OSI_POLL_PAUSE_US);
    }
}
#endif

DFL_END
