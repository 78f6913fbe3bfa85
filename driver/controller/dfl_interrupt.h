// The interrupt check, inline in the interrupt routine, which runs it for
// every interrupt; dfl_interrupt_handler is this same step for any other
// caller.
#pragma once

#include "controller/dfl_hw.h"
#include "dfl_build.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "dfl_types.h"

DFL_BEGIN

// The multi-vector operations, inline where the interrupt path calls them;
// dfl_hw_msix_disable_interrupt and dfl_hw_msix_enable_interrupt are these
// same steps for the table.
static DFL_HOT_INLINE void dfl_hw_msix_disable_inline(DflRoot_t* pDflRoot, u32 vector) {
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_MSIX_VECTOR_CONTROL(vector), 1);
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODCR, 1u << (vector & 31));
}

static DFL_HOT_INLINE void dfl_hw_msix_enable_inline(DflRoot_t* pDflRoot, u32 vector) {
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_MSIX_VECTOR_CONTROL(vector), 0);
}

// The interrupt operations of the adapter's mode: the multi-vector ones run
// inline, any other through the table.
static DFL_HOT_INLINE u32 dfl_interrupt_is_ours(DflRoot_t* pDflRoot, u32 vector) {
    DflInterruptOps_t* pOps = &pDflRoot->hwMgr.interruptOps;
    if (pOps->isOurInterrupt == dfl_hw_msix_is_our_interrupt) {
        return 1;
    }
    return pOps->isOurInterrupt(pDflRoot, vector);
}

static DFL_HOT_INLINE void dfl_interrupt_disable(DflRoot_t* pDflRoot, u32 vector) {
    DflInterruptOps_t* pOps = &pDflRoot->hwMgr.interruptOps;
    if (pOps->disableInterrupt == dfl_hw_msix_disable_interrupt) {
        dfl_hw_msix_disable_inline(pDflRoot, vector);
    } else {
        pOps->disableInterrupt(pDflRoot, vector);
    }
}

static DFL_HOT_INLINE void dfl_interrupt_enable(DflRoot_t* pDflRoot, u32 vector) {
    DflInterruptOps_t* pOps = &pDflRoot->hwMgr.interruptOps;
    if (pOps->enableInterrupt == dfl_hw_msix_enable_interrupt) {
        dfl_hw_msix_enable_inline(pDflRoot, vector);
    } else {
        pOps->enableInterrupt(pDflRoot, vector);
    }
}

// 1 ours (and now disabled), 0 not ours.
static DFL_HOT_INLINE u32 dfl_interrupt_handler_inline(DflRoot_t* pDflRoot, u32 vector) {
    if (!dfl_interrupt_is_ours(pDflRoot, vector)) {
        return 0;
    }
    dfl_interrupt_disable(pDflRoot, vector);
    return 1;
}

DFL_END
