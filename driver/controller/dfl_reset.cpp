// Controller reset: chip reset, soft reset with its readiness check, and
// the shutdown of the controller when the adapter stops.
#include "controller/dfl_hw.h"
#include "controller/dfl_lifecycle.h"
#include "controller/dfl_mpi.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io_start.h"
#include "management/dfl_ioctl_command.h"
#include "management/dfl_mem_trace.h"

// Resets the controller and takes it down when the adapter stops. dfl_hw_reset picks the chip
// reset (type 0) or the soft reset (type 1) and brackets it with chip status and card flags, which
// carry the outcome because it returns nothing. The chip reset only pulses a bit and waits, while
// the soft reset steps through the chip's blocks and then waits for the firmware to answer in the
// scratch pads. Accesses through SPC_BAR_WINDOW reach whatever address dfl_hw_Bar_Shift selected
// last, so register accesses must stay behind their own shift. dfl_hw_showdown runs the soft reset
// between retiring the configuration table and finishing outstanding requests.
DFL_BEGIN

#define DFL_SOFT_RESET_TOGGLE_POLLS 80000u
#define DFL_SOFT_RESET_READY_POLLS  200000u

static_assert(SPC_NMI_TRIGGER_VALUE <= 0xFFFFu, "the NMI trigger value has 16 bits");

namespace {

// RESET_IN_PROGRESS goes up first because dfl_hw_reset tests it to turn away a second reset.
// HW_RESET_DONE drops to 0 here and is raised again only once a reset has finished.
void set_reset_start_flags(DflRoot_t* pDflRoot) {
    osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_RESET_IN_PROGRESS, 1);
    osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_CAN_SEND_IO, 0);
    osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_IN_RECOVERY, 1);
    osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_RECOVERY_FAILED, 0);
    osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_HW_RESET_DONE, 0);
}

void mask_before_reset(DflRoot_t* pDflRoot) {
#if DFL_DUMP_BUILD
    (void)pDflRoot;
#else
    // Dump builds leave the interrupt mask as it is.
    dfl_hw_mask_all_interrupts(pDflRoot);
#endif
}

// SCRATCH_PAD1 is left out because the callers have already logged it.
void print_scratch_pads(HwMgr_t* pHw, const char* caller) {
    DFL_DBG(4, "%s: SCRATCH_PAD0 = 0x%x, SCRATCH_PAD2 = 0x%x, SCRATCH_PAD3 = 0x%x\n", caller,
            hw_reg_read32(pHw, SCRATCH_PAD0), hw_reg_read32(pHw, SCRATCH_PAD2),
            hw_reg_read32(pHw, SCRATCH_PAD3));
}

// The window must be on SPC_WINDOW_GSM. The soft reset calls this twice, with the GSM in reset and
// again after its release, so the two sets of values can be compared.
void print_gsm_errors(HwMgr_t* pHw) {
    DFL_DBG(4, "dfl_hw_soft_reset: GSM RAM ECC double-bit error = 0x%x\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_GSM_ECC_ERROR));
    DFL_DBG(4, "dfl_hw_soft_reset: GSM read address parity error = 0x%x\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_GSM_READ_ADDR_PARITY_ERROR));
    DFL_DBG(4, "dfl_hw_soft_reset: GSM write address parity error = 0x%x\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_GSM_WRITE_ADDR_PARITY_ERROR));
    DFL_DBG(4, "dfl_hw_soft_reset: GSM write data parity error = 0x%x\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_GSM_WRITE_DATA_PARITY_ERROR));
}

// Turns the zero-on-success result into true. The failure text is used as a format string with the
// address as its one argument, so it must hold exactly one conversion for a u32.
bool shift(HwMgr_t* pHw, u32 address, const char* failure) {
    if (dfl_hw_Bar_Shift(pHw, address) != 0) {
        DFL_DBG(4, failure, address);
        return false;
    }
    return true;
}

const char kShiftFailed[] = "dfl_hw_soft_reset:Shift dfl_hw_Bar_Shift to 0x%x failed\n";

} // namespace

void dfl_hw_chip_reset(DflRoot_t* pDflRoot) {
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    DFL_DBG(4, "dfl_hw_reset: chip reset start.\n");
    // Both writes derive from this one read, so the other bits of the register keep their values
    // through the pulse.
    u32 value = hw_bar_read32(pHw, SPC_BAR_TOP, SPC_TOP_RESET_REGISTER);
    hw_bar_write32(pHw, SPC_BAR_TOP, SPC_TOP_RESET_REGISTER, value & ~SPC_TOP_CHIP_RUNNING);
    osi_delay_us(10);
    hw_bar_write32(pHw, SPC_BAR_TOP, SPC_TOP_RESET_REGISTER, value | SPC_TOP_CHIP_RUNNING);
    osi_delay_us(10);
    // Waits a further 20 x 1000 us = 20 ms. No status is read afterwards; the elapsed time alone
    // ends the chip reset.
    for (u32 i = 0; i < 20; i++) {
        osi_delay_us(1000);
    }
    DFL_DBG(4, "dfl_hw_reset: chip reset end.\n");
}

// Asks whether the firmware has flagged itself ready, and if not, prompts it with an NMI and looks
// once more. The prompt moves the BAR window, so a caller must shift again before using it.
u32 dfl_hw_soft_reset_RDY_check(DflRoot_t* pDflRoot) {
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    if (hw_reg_read32(pHw, SCRATCH_PAD2) & SPC_SP2_SOFT_RESET_READY) {
        DFL_DBG(4, "dfl_hw_soft_reset_RDY_check: firmware is ready for soft reset.\n");
        return DFL_SUCCESS;
    }
    if (dfl_hw_Bar_Shift(pHw, SPC_WINDOW_NMI_TRIGGER) != 0) {
        DFL_DBG(2, "dfl_hw_soft_reset_RDY_check: dfl_hw_Bar_Shift: Shift Bar4 to 0x%x failed\n",
                SPC_WINDOW_NMI_TRIGGER);
        return DFL_FAILURE;
    }
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SOFT_RESET_NMI_TRIGGER, SPC_NMI_TRIGGER_VALUE);
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SOFT_RESET_NMI_TRIGGER, SPC_NMI_TRIGGER_VALUE);
    // The whole 100 x 1 ms is spent before the flag is read again; this is a fixed wait and not a
    // poll.
    for (u32 i = 0; i < 100; i++) {
        osi_delay_us(1000);
    }
    if (hw_reg_read32(pHw, SCRATCH_PAD2) & SPC_SP2_SOFT_RESET_READY) {
        DFL_DBG(4, "dfl_hw_soft_reset_RDY_check: firmware is ready for soft reset.\n");
        return DFL_SUCCESS;
    }
    DFL_DBG(2,
            "dfl_hw_soft_reset_RDY_check: TIMEOUT:MSGU_SCRATCH_PAD1=0x%x, MSGU_SCRATCH_PAD2=0x%x\n",
            hw_reg_read32(pHw, SCRATCH_PAD1), hw_reg_read32(pHw, SCRATCH_PAD2));
    return DFL_FAILURE;
}

// Success needs three answers in turn: the toggle flips in SCRATCH_PAD1, the ready state appears
// there, and the configuration table wait returns 0. A failed step returns at once and does not
// undo the earlier ones.
u32 dfl_hw_soft_reset(DflRoot_t* pDflRoot) {
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    DFL_DBG(4, "dfl_hw_reset: soft reset start.\n");
    // A firmware that isn't ready is only logged, and the reset goes ahead.
    if (dfl_hw_soft_reset_RDY_check(pDflRoot) != 0) {
        DFL_DBG(4, "dfl_hw_soft_reset: firmware is not ready for soft reset.\n");
    }

    // Quiet both processors' NMIs.
    if (!shift(pHw, SPC_WINDOW_IOP_NMI, kShiftFailed)) {
        return DFL_FAILURE;
    }
    DFL_DBG(4, "dfl_hw_soft_reset: MBIC(A) - NMI Enable VPE0 (IOP) = 0x%x\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_NMI_ENABLE_VPE0));
    // The same register offset serves both processors; the window position decides whether this
    // write reaches the IOP or the AAP1.
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_NMI_ENABLE_VPE0, 0);
    if (!shift(pHw, SPC_WINDOW_AAP1_NMI, "dfl_hw_soft_reset:Shift Bar4 to 0x%x failed\n")) {
        return DFL_FAILURE;
    }
    DFL_DBG(4, "dfl_hw_soft_reset: MBIC(A) - NMI Enable VPE0 (AAP1) = 0x%x\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_NMI_ENABLE_VPE0));
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_NMI_ENABLE_VPE0, 0);

    // PCIe event and error interrupts: disabled, pending bits written back.
    struct {
        u32 enable;
        u32 pending;
    } const pcie[] = {{SPC_PCIE_EVENT_ENABLE, SPC_PCIE_EVENT},
                      {SPC_PCIE_ERROR_ENABLE, SPC_PCIE_ERROR}};
    for (const auto& p : pcie) {
        DFL_DBG(4, "dfl_hw_soft_reset: PCIE interrupt enable [0x%x] = 0x%x\n", p.enable,
                hw_bar_read32(pHw, SPC_BAR_TOP, p.enable));
        // The source is disabled before its pending bits are read. Writing back exactly the value
        // read leaves a bit that was clear in that read written as 0.
        hw_bar_write32(pHw, SPC_BAR_TOP, p.enable, 0);
        u32 pending = hw_bar_read32(pHw, SPC_BAR_TOP, p.pending);
        DFL_DBG(4, "dfl_hw_soft_reset: PCIE interrupt [0x%x] = 0x%x\n", p.pending, pending);
        hw_bar_write32(pHw, SPC_BAR_TOP, p.pending, pending);
    }

    // The value expected after the reset is the opposite of the current one: a set toggle must
    // come back clear, a clear one set. It has to be sampled before the processors restart, or the
    // wait below would compare against the new state.
    u32 toggle =
        (hw_reg_read32(pHw, SCRATCH_PAD1) & SPC_SP1_SOFT_RESET_TOGGLE) ^ SPC_SP1_SOFT_RESET_TOGGLE;
    hw_reg_write32(pHw, MSGU_HOST_SCRATCH_PAD0, SPC_SOFT_RESET_SIGNATURE);

    // GSM into reset, with its parity checks off.
    if (!shift(pHw, SPC_WINDOW_GSM, kShiftFailed)) {
        return DFL_FAILURE;
    }
    u32 gsm = hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_GSM_CONFIG_RESET);
    // Clearing these bits holds the GSM in reset until the same mask is set again further down.
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_GSM_CONFIG_RESET, gsm & ~SPC_GSM_RESET_BITS);
    print_gsm_errors(pHw);
    const u32 parityChecks[] = {SPC_GSM_READ_ADDR_PARITY_CHECK, SPC_GSM_WRITE_ADDR_PARITY_CHECK,
                                SPC_GSM_WRITE_DATA_PARITY_CHECK};
    u32 savedParity[3];
    // savedParity[i] belongs to parityChecks[i]; the restore loop relies on the same order and the
    // same count of three.
    for (u32 i = 0; i < 3; i++) {
        savedParity[i] = hw_bar_read32(pHw, SPC_BAR_WINDOW, parityChecks[i]);
        hw_bar_write32(pHw, SPC_BAR_WINDOW, parityChecks[i], 0);
    }
    osi_delay_us(10);

    // Processors, then BDMA and OSSP, into reset; BDMA and OSSP out again.
    if (!shift(pHw, SPC_WINDOW_TOP, kShiftFailed)) {
        return DFL_FAILURE;
    }
    u32 top = hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER);
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER, top & ~SPC_TOP_PROCESSORS);
    // Read again so that the next write keeps the processor bits cleared by the previous one.
    top = hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER);
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER, top & ~SPC_TOP_BDMA_OSSP);
    osi_delay_us(10);
    top = hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER);
    // Sets only the BDMA and OSSP bits. The processors stay in reset until the GSM is back.
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER, top | SPC_TOP_BDMA_OSSP);
    osi_delay_us(10);

    // GSM out of reset, parity checks restored.
    if (!shift(pHw, SPC_WINDOW_GSM, kShiftFailed)) {
        return DFL_FAILURE;
    }
    gsm = hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_GSM_CONFIG_RESET);
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_GSM_CONFIG_RESET, gsm | SPC_GSM_RESET_BITS);
    print_gsm_errors(pHw);
    // The checks return to their saved settings, not to a fixed value, and do so before the
    // processors can run.
    for (u32 i = 0; i < 3; i++) {
        hw_bar_write32(pHw, SPC_BAR_WINDOW, parityChecks[i], savedParity[i]);
    }

    // Processors out of reset.
    if (!shift(pHw, SPC_WINDOW_TOP, kShiftFailed)) {
        return DFL_FAILURE;
    }
    top = hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER);
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_TOP_REGISTER, top | SPC_TOP_PROCESSORS);
    osi_delay_us(10);

    u32 sp1 = 0;
    u32 i = 0;
    // Allows at least 80000 x 10 us = 0.8 s. A match on the last pass breaks with i at 79999, so i
    // equals the limit only on a timeout.
    for (; i < DFL_SOFT_RESET_TOGGLE_POLLS; i++) {
        osi_delay_us(10);
        sp1 = hw_reg_read32(pHw, SCRATCH_PAD1);
        if ((sp1 & SPC_SP1_SOFT_RESET_TOGGLE) == toggle) {
            break;
        }
    }
    if (i == DFL_SOFT_RESET_TOGGLE_POLLS) {
        DFL_DBG(4, "dfl_hw_soft_reset: TIMEOUT:ToggleVal 0x%x, MSGU_SCRATCH_PAD1 = 0x%x\n", toggle,
                sp1);
        print_scratch_pads(pHw, "dfl_hw_soft_reset");
        return DFL_FAILURE;
    }
    // A second budget of at least 200000 x 10 us = 2 s, counted from the moment the toggle
    // flipped.
    for (i = 0; i < DFL_SOFT_RESET_READY_POLLS; i++) {
        osi_delay_us(10);
        sp1 = hw_reg_read32(pHw, SCRATCH_PAD1);
        // Compares with the full mask because a nonzero test would accept a partly set state: with
        // a mask of 0x3, a value of 0x1 must not pass.
        if ((sp1 & SPC_SP_STATE_READY) == SPC_SP_STATE_READY) {
            break;
        }
    }
    if (i == DFL_SOFT_RESET_READY_POLLS) {
        DFL_DBG(4, "dfl_hw_soft_reset: TIMEOUT:MSGU_SCRATCH_PAD1 = 0x%x\n", sp1);
        print_scratch_pads(pHw, "dfl_hw_soft_reset");
        return DFL_FAILURE;
    }
    // Doorbells are cleared before they are unmasked, so one left pending isn't delivered the
    // moment the mask opens.
    hw_reg_write32(pHw, MSGU_ODCR, MSGU_ODCR_CLEAR_ALL);
    hw_reg_write32(pHw, MSGU_ODMR, MSGU_ODMR_UNMASK_ALL);

    if (dfl_comm_mpi_wait_for_config_table(pDflRoot, &pDflRoot->mpiConfigTable) != 0) {
        DFL_DBG(4, "dfl_hw_soft_reset: SPC FW not ready SCRATCH_PAD1 = 0x%x\n",
                hw_reg_read32(pHw, SCRATCH_PAD1));
        DFL_DBG(4, "dfl_hw_soft_reset: SPC FW not ready SCRATCH_PAD2 = 0x%x\n",
                hw_reg_read32(pHw, SCRATCH_PAD2));
        print_scratch_pads(pHw, "dfl_hw_soft_reset");
        return DFL_FAILURE;
    }
    DFL_DBG(4, "dfl_hw_reset: soft reset end.\n");
    return DFL_SUCCESS;
}

// Runs one reset at a time. After either type, CAN_SEND_IO is 0 and IN_RECOVERY is 1, so allowing
// I/O again is left to a later step.
void dfl_hw_reset(DflRoot_t* pDflRoot, u32 resetType) {
    // This early return also skips the trace entry at the end.
    if (osi_cb_get_card_flag(pDflRoot, DFL_CARD_FLAG_RESET_IN_PROGRESS)) {
        DFL_DBG(4, "dfl_hardware_reset : Reset is already in progress : just return.\n");
        return;
    }
    if (resetType == 0) {
        DFL_DBG(4, "dfl_hw_reset: chip reset type\n");
        osi_cb_set_chip_status(pDflRoot, CHIP_STATUS_CHIP_RESET);
        set_reset_start_flags(pDflRoot);
        mask_before_reset(pDflRoot);
        dfl_hw_chip_reset(pDflRoot);
        osi_cb_clear_chip_status(pDflRoot, CHIP_STATUS_CHIP_RESET);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_RESET_IN_PROGRESS, 0);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_HW_RESET_DONE, 1);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_IN_RECOVERY, 1);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_RECOVERY_FAILED, 0);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_CAN_SEND_IO, 0);
    } else if (resetType == 1) {
        DFL_DBG(4, "dfl_hw_reset: soft reset type start.\n");
        osi_cb_set_chip_status(pDflRoot, CHIP_STATUS_SOFT_RESET);
        set_reset_start_flags(pDflRoot);
        mask_before_reset(pDflRoot);
        u32 result = dfl_hw_soft_reset(pDflRoot);
        osi_cb_clear_chip_status(pDflRoot, CHIP_STATUS_SOFT_RESET);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_RESET_IN_PROGRESS, 0);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_IN_RECOVERY, 1);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_RECOVERY_FAILED, 0);
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_CAN_SEND_IO, 0);
        // The only card flag here that depends on the result: a failed soft reset leaves it 0,
        // while RECOVERY_FAILED is 0 either way.
        osi_cb_set_card_flag(pDflRoot, DFL_CARD_FLAG_HW_RESET_DONE, result == 0 ? 1 : 0);
        DFL_DBG(4, "dfl_hw_reset: soft reset type complete.\n");
    } else {
        // An unknown type changes no flag or chip status, but it is still traced below.
        DFL_DBG(4, "dfl_hw_reset: unknown hardware reset opeartion type.\n");
    }
    dfl_config_trace_hardware_reset(pDflRoot, resetType);
}

// The order matters: the configuration table is retired while the firmware can still respond, the
// reset then stops the controller, and only after that are requests finished on its behalf.
void dfl_hw_showdown(DflRoot_t* pDflRoot) {
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    DFL_DBG(4, "dfl_hw_showdown: SCRATCH_PAD0 value = 0x%x\n", hw_reg_read32(pHw, SCRATCH_PAD0));
    DFL_DBG(4, "dfl_hw_showdown: SCRATCH_PAD1 value = 0x%x\n", hw_reg_read32(pHw, SCRATCH_PAD1));
    DFL_DBG(4, "dfl_hw_showdown: SCRATCH_PAD2 value = 0x%x\n", hw_reg_read32(pHw, SCRATCH_PAD2));
    DFL_DBG(4, "dfl_hw_showdown: SCRATCH_PAD3 value = 0x%x\n", hw_reg_read32(pHw, SCRATCH_PAD3));
    // Nothing in this function clears NOT_READY again.
    osi_cb_set_chip_status(pDflRoot, CHIP_STATUS_NOT_READY);
    dfl_comm_mpi_uninit_config_table(pDflRoot);
    dfl_hw_reset(pDflRoot, 1);
    // The controller no longer answers or moves data: what it never
    // answered is finished now, before the lists are emptied.
    dfl_io_complete_all_outstandingio(pDflRoot);
#if !DFL_DUMP_BUILD
    // Waiting ioctls end with a bus reset status, since no answer to them will come; dump builds
    // leave this step out.
    dfl_config_ioctl_complete_all(pDflRoot, SRB_STATUS_BUS_RESET);
#endif
    // Comes last because the completion calls above still need the lists it empties.
    memory_reinitialize(pDflRoot);
    DFL_DBG(4, "dfl_hw_showdown: Shutting down Complete\n");
}

DFL_END
