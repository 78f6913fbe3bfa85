// The dump build's polled wait for completions: no interrupt, no DPC.
#include "controller/dfl_hw.h"
#include "dfl_debug.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "domain/dfl_sasata_device.h"

DFL_BEGIN

#if DFL_DUMP_BUILD
#define OSI_POLL_PASSES   50
#define OSI_POLL_PAUSE_US 10000

// Waits until the awaited request has completed, the passes bounded: a
// drain that found the queues empty is no reason to stop waiting for it.
// Without an awaited request one drain is enough: those callers pace their
// own loops.
void osi_poll_completions_h(DflRoot_t* pDflRoot, const IORequest_t* pAwaited) {
    for (u32 pass = 0; pass < OSI_POLL_PASSES; pass++) {
        dfl_interrupt_poll_all_vectors(pDflRoot);
        // The drain may have given back requests a deregistration waits for.
        dfl_sasata_send_owed_deregistrations(pDflRoot);
        bool arrived = pAwaited == nullptr || pAwaited->ioCompleted != 0;
        if (obprocessed == 1 && arrived) {
            DFL_DBG(4, "obprocessed==TRUE Break!!!");
            return;
        }
        osi_delay_us(OSI_POLL_PAUSE_US);
    }
}
#endif

DFL_END
