// Adapter initialisation: the DPC arrangement, the controller's reset and
// bring-up with its retries, SAS re-initialisation, the card-table slot and
// the start of the phys.
#include <storport.h>

#include "controller/dfl_drain_inline.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_lifecycle.h"
#include "controller/dfl_mpi.h"
#include "controller/dfl_timer_ops.h"
#include "domain/dfl_port_start.h"
#include "domain/dfl_sweep.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "io/dfl_io.h"
#include "management/dfl_sas_address.h"
#include "osi_callbacks.h"
#include "osi_card.h"
#include "osi_init.h"

// Takes an adapter from reset to started phys, by one path for the dump build and two for the
// normal build, all sharing osi_bring_up_controller for the retries. Each path enables PCI access,
// brings the controller up, refreshes the phy settings, claims a card-table slot and only then
// starts the phys. The normal paths end in osi_enter_first_load and leave the rest to the
// discovery gate, while the dump path polls for discovery itself. Progress is kept in cardFlags
// and initCount, which the gate and the interrupt routine also act on.
DFL_BEGIN

#define OSI_PCI_COMMAND_OFFSET 0x04
// I/O and memory space, bus master, memory write and invalidate, parity
// error response, SERR#.
#define OSI_PCI_COMMAND_BITS        0x157u
#define OSI_BRING_UP_TRIES          3
#define OSI_RESET_PAUSE_US          2000
#define OSI_DUMP_DISCOVERY_PASSES   100
#define OSI_DUMP_DISCOVERY_PAUSE_US 10000

namespace {

void osi_enable_pci_command(DflRoot_t* pDflRoot) {
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    u32 command = hw_pci_config_read32(pHw, OSI_PCI_COMMAND_OFFSET);
    hw_pci_config_write8(pHw, OSI_PCI_COMMAND_OFFSET, command | OSI_PCI_COMMAND_BITS);
}

} // namespace

// Up to three tries: a soft reset before the second, a chip reset before the
// third, each followed by a fresh start of module memory.
BOOLEAN osi_bring_up_controller(DflRoot_t* pDflRoot) {
    // The first try does no reset of its own and relies on the state the caller left. Attempt 1
    // passes 1 to dfl_hw_reset and attempt 2 passes 0, so a complete failure costs two pauses of
    // 2000 us on top of the tries themselves.
    for (u32 attempt = 0; attempt < OSI_BRING_UP_TRIES; attempt++) {
        if (attempt > 0) {
            osi_delay_us(OSI_RESET_PAUSE_US);
            dfl_hw_reset(pDflRoot, attempt == 1 ? 1 : 0);
            memory_reinitialize(pDflRoot);
        }
        // Zero means success here, unlike the BOOLEAN this function returns.
        if (dfl_driver_initialize(pDflRoot) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

// Leaves CARD_FLAG_FIRST_LOAD and CARD_FLAG_CAN_SEND_IO alone: an initialised adapter may still be
// waiting for the gate, which alters both when it opens.
void osi_set_initialized_flags(Card_t* pCard) {
    pCard->cardFlags |= CARD_FLAG_INITIALIZED | CARD_FLAG_HW_RESET_DONE;
    pCard->cardFlags &= ~(CARD_FLAG_RECOVERY_FAILED | CARD_FLAG_IN_RECOVERY | CARD_FLAG_SHUTDOWN);
}

} // namespace

#if DFL_DUMP_BUILD
// The dump stack meets a controller the crashed system left running: no
// reset before the first bring-up. A bus reset runs the same steps after
// its own reset.
BOOLEAN osi_dump_bring_up(Card_t* pCard) {
    DflRoot_t* pDflRoot = &pCard->root;
    osi_enable_pci_command(pDflRoot);
    if (!osi_bring_up_controller(pDflRoot)) {
        DFL_DBG(1, "HwInitialize: dfl_driver_initialize failed.\n");
        return FALSE;
    }
    pCard->chipStatus = 0;
    de8001_sas_reinitialize(pDflRoot);
    dfl_config_ioctl_get_hba_sas_addr(pDflRoot);
    dfl_sasata_refresh_phy_settings(pDflRoot);
    allocate_set_card_index(pCard);
    if (dfl_start_port(pDflRoot) == 1) {
        DFL_DBG(1, "HwInitialize: dfl_start_port failed.\n");
        return FALSE;
    }
    // At most 100 passes with a 10000 us pause each, so about one second of waiting. This build
    // has no interrupt routine or DPC, so the poll at the end of each pass is what moves discovery
    // forward. Running out of passes is not treated as a failure.
    for (u32 pass = 0; pass < OSI_DUMP_DISCOVERY_PASSES; pass++) {
        // In this build the call returns a result, and opens the gate itself before it returns
        // TRUE.
        if (osi_cb_discovery_done(pDflRoot)) {
            break;
        }
        DFL_DBG(2, "---- %d\n", pass);
        osi_delay_us(OSI_DUMP_DISCOVERY_PAUSE_US);
        osi_poll_completions_h(pDflRoot, nullptr);
    }
    osi_set_initialized_flags(pCard);
    osi_cb_buschanged_notify_h(pDflRoot, 0);
    return TRUE;
}

// Checks that the list of free host tags is usable before touching the hardware. It only looks at
// the list head and takes no tag from it.
BOOLEAN HwInitialize_h(PVOID pDeviceExtension) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflListEntry_t* pFreeTags = &pCard->root.ioMgr.freeHostTagList;
    if (dfl_list_empty(pFreeTags)) {
        DFL_DBG(1, "HwInitialize_h: busy, no free host tag value.\n");
        return FALSE;
    }
    if (pFreeTags->flink == nullptr) {
        DFL_DBG(1, "HwInitialize_h: error, get free host tag failed.\n");
        return FALSE;
    }
    return osi_dump_bring_up(pCard);
}
#else
// The result starts as FALSE, so a notification that does not fill it in reads as a refusal.
BOOLEAN osi_enable_passive_initialization(Card_t* pCard, PHW_PASSIVE_INITIALIZE_ROUTINE routine) {
    BOOLEAN result = FALSE;
    StorPortNotification(EnablePassiveInitialization, pCard, routine, &result);
    return result;
}

// HwInitialize ignores the result. If the registration is refused, CARD_FLAG_DPC_ENABLED stays
// clear and HwStorInterrupt goes on draining the queues inline.
BOOLEAN CheckAndSetDPC(Card_t* pCard) {
    return osi_enable_passive_initialization(pCard, HWPassiveInitializationRoutine);
}

void osi_initialize_dpc(Card_t* pCard, PSTOR_DPC pDpc, PHW_DPC_ROUTINE routine) {
    StorPortNotification(InitializeDpc, pCard, pDpc, routine);
}

// The port driver calls this at passive level after HwInitialize has returned, because a DPC can't
// be initialised earlier. The order matters: HwStorInterrupt issues the DPC as soon as it sees the
// flag, so the DPC object must be ready first, and the interrupts are unmasked last.
BOOLEAN HWPassiveInitializationRoutine(PVOID pDeviceExtension) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    osi_initialize_dpc(pCard, &pCard->Dpc, HwDpcRoutine);
    pCard->cardFlags |= CARD_FLAG_DPC_ENABLED;
    dfl_hw_unmask_all_interrupts(&pCard->root);
    return TRUE;
}

namespace {

// Arms the periodic timer, pauses the adapter for the hold time and marks it
// first loading until the gate opens.
void osi_enter_first_load(Card_t* pCard) {
    DflRoot_t* pDflRoot = &pCard->root;
    StorPortNotification(RequestTimerCall, pCard, HwTimer, pDflRoot->dflConfig.UsecsPerTick);
    StorPortPause(pCard, pDflRoot->dflConfig.InitialHoldTime);
    pCard->cardFlags |= CARD_FLAG_FIRST_LOAD;
    dfl_common_set_discovery_done_timer(pDflRoot);
    osi_set_initialized_flags(pCard);
    // Counted last, so HwInitialize still sees 0 on the first run and the gate then sees 1 and
    // rebuilds the device map. After a later re-initialisation the count is 2 or more, and the
    // gate only marks the rebuild as done.
    pCard->initCount++;
}

} // namespace

BOOLEAN HwInitialize(PVOID pDeviceExtension) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflRoot_t* pDflRoot = &pCard->root;
    // Must be called from within the initialise routine, as the port driver accepts the
    // registration only there. HwReInitialize does not repeat it.
    CheckAndSetDPC(pCard);
    osi_delay_us(OSI_RESET_PAUSE_US);
    dfl_hw_reset(pDflRoot, 1);
    osi_enable_pci_command(pDflRoot);
    if (!osi_bring_up_controller(pDflRoot)) {
        DFL_DBG(1, "HwInitialize: dfl_driver_initialize failed.\n");
        osi_cb_log_error(pDflRoot, nullptr, nullptr, SP_BAD_FW_ERROR, 70);
        return FALSE;
    }
    // Cleared only once the controller is up, so a failed bring-up keeps the earlier status.
    pCard->chipStatus = 0;
    de8001_sas_reinitialize(pDflRoot);
    dfl_config_ioctl_get_hba_sas_addr(pDflRoot);
    dfl_sasata_refresh_phy_settings(pDflRoot);
    if (pCard->initCount == 0) {
        dfl_sasata_support_bios_consistent_binding(pDflRoot);
    }
    allocate_set_card_index(pCard);
    DFL_DBG(1, "HwInitialize: pCard->cardIndex = %d.\n", pCard->cardIndex);
    // A return of 1 is the failure value; any other value counts as started.
    if (dfl_start_port(pDflRoot) == 1) {
        DFL_DBG(1, "HwInitialize: dfl_start_port failed.\n");
        osi_cb_log_error(pDflRoot, nullptr, nullptr, SP_REQUEST_TIMEOUT, 109);
        return FALSE;
    }
    osi_enter_first_load(pCard);
    return TRUE;
}

// Runs inside the bus-reset recovery, which has already reset the controller
// and re-initialised module memory.
BOOLEAN HwReInitialize(PVOID pDeviceExtension) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflRoot_t* pDflRoot = &pCard->root;
    DFL_DBG(1, "HwReInitialize: dfl_driver_initialize pCard->index=%d.\n", pCard->cardIndex);
    osi_delay_us(OSI_RESET_PAUSE_US);
    dfl_hw_reset(pDflRoot, 1);
    // The first try in osi_bring_up_controller does not renew module memory, so it has to be done
    // here after the reset.
    memory_reinitialize(pDflRoot);
    osi_enable_pci_command(pDflRoot);
    if (!osi_bring_up_controller(pDflRoot)) {
        DFL_DBG(1, "HwReInitialize: dfl_driver_initialize failed.\n");
        // Ends the recovery as failed: one flag is set and the other cleared, so the adapter no
        // longer counts as recovering. On success osi_enter_first_load clears both.
        pCard->cardFlags |= CARD_FLAG_RECOVERY_FAILED;
        pCard->cardFlags &= ~CARD_FLAG_IN_RECOVERY;
        osi_cb_log_error(pDflRoot, nullptr, nullptr, SP_BAD_FW_ERROR, 281);
        return FALSE;
    }
    pCard->chipStatus = 0;
    dfl_config_ioctl_get_hba_sas_addr(pDflRoot);
    dfl_sasata_refresh_phy_settings(pDflRoot);
    dfl_sasata_support_bios_consistent_binding(pDflRoot);
    allocate_set_card_index(pCard);
    DFL_DBG(1, "HwReInitialize: pCard->cardIndex = %d.\n", pCard->cardIndex);
    if (dfl_start_port(pDflRoot) == 1) {
        DFL_DBG(1, "HwReInitialize: dfl_start_port failed.\n");
        pCard->cardFlags |= CARD_FLAG_RECOVERY_FAILED;
        pCard->cardFlags &= ~CARD_FLAG_IN_RECOVERY;
        osi_cb_log_error(pDflRoot, nullptr, nullptr, SP_REQUEST_TIMEOUT, 307);
        return FALSE;
    }
    osi_enter_first_load(pCard);
    return TRUE;
}

// The DPC drains every outbound queue under the StartIo lock.
void HwDpcRoutine(PSTOR_DPC pDpc, PVOID pDeviceExtension, PVOID pArgument1, PVOID pArgument2) {
    (void)pDpc;
    (void)pArgument1;
    (void)pArgument2;
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflRoot_t* pDflRoot = &pCard->root;
    // The enter count rises before the lock is requested and the exit count before it is released,
    // so an enter count that is ahead means a DPC is waiting for the lock or draining.
    pDflRoot->dpcEnterCount++;
    STOR_LOCK_HANDLE lock;
    // Holding the StartIo lock keeps the port driver from starting new requests during the drain.
    // This lock type needs no context, hence the null, and the handle on the stack must be the one
    // passed to the release.
    osi_acquire_spinlock(pCard, StartIoLock, nullptr, &lock);
    dfl_interrupt_disable(pDflRoot, 0);
    dfl_interrupt_process_vector_inline(pDflRoot, 0);
    pDflRoot->dpcExitCount++;
    osi_release_spinlock(pCard, &lock);
}
#endif

DFL_END
