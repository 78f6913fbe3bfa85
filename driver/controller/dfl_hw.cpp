// The hardware module: PCI configuration writes, the window onto controller
// memory, the interrupt operations and the outbound drain.
#include "controller/dfl_hw.h"
#include "controller/dfl_drain_inline.h"
#include "controller/dfl_interrupt.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_lifecycle.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"

DFL_BEGIN

#define DFL_HW_WINDOW_SHIFT_POLLS 1000000u

void hw_pci_config_write8(HwMgr_t* pHwMgr, u32 offset, u32 value) {
    u32 written =
        osi_pci_config_write32(pHwMgr->pCard, pHwMgr->busNumber, pHwMgr->slotNumber, offset, value);
    if (written < 4) {
        DFL_DBG(1, "hw_pci_config_write8: set value [0x%x] to PCI config offset [0x%x] failed.\n",
                value, offset);
    }
}

u32 dfl_hw_Bar_Shift(HwMgr_t* pHwMgr, u32 controllerAddress) {
    DFL_DBG(4, "dfl_hw_Bar_Shift: start to shift [0x%x].\n", controllerAddress);
    hw_bar_write32(pHwMgr, SPC_BAR_TOP, SPC_IBW_AXI_TRANSLATION_LOW, controllerAddress);
    u32 value = 0;
    for (u32 i = 0; i < DFL_HW_WINDOW_SHIFT_POLLS; i++) {
        osi_stall_execution(1);
        value = hw_bar_read32(pHwMgr, SPC_BAR_TOP, SPC_IBW_AXI_TRANSLATION_LOW);
        if (value == controllerAddress) {
            DFL_DBG(4, "dfl_hw_Bar_Shift: end.\n");
            return DFL_SUCCESS;
        }
    }
    DFL_DBG(4, "siBar4Shift: TIMEOUT: SPC_IBW_AXI_TRANSLATION_LOW = 0x%x\n", value);
    return DFL_FAILURE;
}

void dfl_hw_unmask_all_interrupts(DflRoot_t* pDflRoot) {
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODMR, MSGU_ODMR_UNMASK_ALL);
}

void dfl_hw_mask_all_interrupts(DflRoot_t* pDflRoot) {
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODMR, MSGU_ODMR_MASK_ALL);
}

// ---- interrupt operations ----------------------------------------------------------------------

u32 dfl_hw_odr_is_our_interrupt(DflRoot_t* pDflRoot, u32 vector) {
    (void)vector;
    return (hw_reg_read32(&pDflRoot->hwMgr, MSGU_ODR) & MSGU_ODR_OUTBOUND_WORK) ? 1 : 0;
}

// Masks before clearing, so the doorbell cannot fire again while the DPC drains.
void dfl_hw_odr_disable_interrupt(DflRoot_t* pDflRoot, u32 vector) {
    (void)vector;
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODMR, MSGU_ODMR_MASK_ALL);
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODCR, MSGU_ODCR_CLEAR_ALL);
}

// Clears before unmasking: a message posted after the clear rings the
// doorbell again. One posted between the last look at the queues and the
// clear is caught by the look that follows the enable.
void dfl_hw_odr_enable_interrupt(DflRoot_t* pDflRoot, u32 vector) {
    (void)vector;
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODCR, MSGU_ODCR_CLEAR_ALL);
    hw_reg_write32(&pDflRoot->hwMgr, MSGU_ODMR, MSGU_ODMR_UNMASK_ALL);
}

u32 dfl_hw_msix_is_our_interrupt(DflRoot_t* pDflRoot, u32 vector) {
    (void)pDflRoot;
    (void)vector;
    return 1;
}

void dfl_hw_msix_disable_interrupt(DflRoot_t* pDflRoot, u32 vector) {
    dfl_hw_msix_disable_inline(pDflRoot, vector);
}

void dfl_hw_msix_enable_interrupt(DflRoot_t* pDflRoot, u32 vector) {
    dfl_hw_msix_enable_inline(pDflRoot, vector);
}

// ---- module lifecycle --------------------------------------------------------------------------

void dfl_hw_memory_initialize(DflRoot_t* pDflRoot) {
    HwMgr_t* pHwMgr = &pDflRoot->hwMgr;
    pHwMgr->pCard = pDflRoot->pCard;
    u32 vectors = pHwMgr->vectorsAllocated & 0xFF;
    if (vectors == 0) {
        vectors = 1;
    }
    u32& info = pDflRoot->dflConfig.interruptVectorInfo;
    info = (info & ~0xFF00u) | (vectors << 8);
    // The count alone decides, not the interrupt mode.
    if (vectors == 1) {
        pHwMgr->interruptOps.isOurInterrupt = dfl_hw_odr_is_our_interrupt;
        pHwMgr->interruptOps.disableInterrupt = dfl_hw_odr_disable_interrupt;
        pHwMgr->interruptOps.enableInterrupt = dfl_hw_odr_enable_interrupt;
    } else {
        pHwMgr->interruptOps.isOurInterrupt = dfl_hw_msix_is_our_interrupt;
        pHwMgr->interruptOps.disableInterrupt = dfl_hw_msix_disable_interrupt;
        pHwMgr->interruptOps.enableInterrupt = dfl_hw_msix_enable_interrupt;
    }
}

void dfl_hw_memory_reinitialize(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
}

// ---- interrupt path and the outbound drain -----------------------------------------------------

u32 dfl_interrupt_handler(DflRoot_t* pDflRoot, u32 vector) {
    return dfl_interrupt_handler_inline(pDflRoot, vector);
}

#if DFL_DUMP_BUILD
u32 obprocessed = 0;
u32 obdispatched = 0;
u32 obdraining = 0;

bool dfl_interrupt_draining() {
    return obdraining != 0;
}

void dfl_interrupt_process_vector(DflRoot_t* pDflRoot, u32 vector) {
    (void)vector;
    for (u32 q = 0; q < dfl_outbound_queue_count(pDflRoot); q++) {
        dfl_drain_outbound_queue(pDflRoot, q);
    }
}

// The dump build polls vector 0 once and leaves it masked.
void dfl_interrupt_poll_all_vectors(DflRoot_t* pDflRoot) {
    dfl_interrupt_process_vector(pDflRoot, 0);
}
#else
namespace {

u32 dfl_vector_count(DflRoot_t* pDflRoot) {
    u32 vectors = (pDflRoot->dflConfig.interruptVectorInfo >> 8) & 0xFF;
    return vectors ? vectors : 1;
}

} // namespace

void dfl_interrupt_drain_again(DflRoot_t* pDflRoot, u32 vector) {
    DflInterruptOps_t* pOps = &pDflRoot->hwMgr.interruptOps;
    for (u32 pass = 1; pass < DFL_HW_DRAIN_PASSES; pass++) {
        pOps->disableInterrupt(pDflRoot, vector);
        dfl_drain_all_outbound_queues(pDflRoot);
        pOps->enableInterrupt(pDflRoot, vector);
        if (!dfl_outbound_work_left(pDflRoot)) {
            return;
        }
    }
    // Still flooded: leave the vector enabled. The doorbell of what is left
    // may be cleared already, so the next tick drains again.
    pOps->disableInterrupt(pDflRoot, vector);
    pOps->enableInterrupt(pDflRoot, vector);
    pDflRoot->hwMgr.drainCutShort = 1;
}

void dfl_interrupt_process_vector(DflRoot_t* pDflRoot, u32 vector) {
    dfl_interrupt_process_vector_inline(pDflRoot, vector);
}

void dfl_interrupt_poll_all_vectors(DflRoot_t* pDflRoot) {
    for (u32 v = 0; v < dfl_vector_count(pDflRoot); v++) {
        dfl_interrupt_process_vector(pDflRoot, v);
    }
}
#endif

void dfl_interrupt_delayed_handler(DflRoot_t* pDflRoot, u32 outboundQueueIndex) {
    dfl_drain_outbound_queue(pDflRoot, outboundQueueIndex);
}

DFL_END
