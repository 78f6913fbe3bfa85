// The interrupt check, inline in the interrupt routine, which runs it for
// every interrupt; dfl_interrupt_handler is this same step for any other
// caller.
#pragma once

#include "controller/dfl_hw.h"
#include "dfl_build.h"
#include "dfl_root.h"
#include "dfl_types.h"

DFL_BEGIN

// 1 ours (and now disabled), 0 not ours.
static DFL_HOT_INLINE u32 dfl_interrupt_handler_inline(DflRoot_t* pDflRoot, u32 vector) {
    DflInterruptOps_t* pOps = &pDflRoot->hwMgr.interruptOps;
    if (!pOps->isOurInterrupt(pDflRoot, vector)) {
        return 0;
    }
    pOps->disableInterrupt(pDflRoot, vector);
    return 1;
}

DFL_END
