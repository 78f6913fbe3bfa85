// Bus reset and adapter recovery, shutdown and adapter control.
//
// Every request the controller may still answer or move data for is
// completed only once the controller has been stopped (reset, or shut
// down): a buffer handed back to the port driver must be out of the
// controller's reach.
#include "osi_reset.h"

#include <storport.h>

#include "controller/dfl_hw.h"
#include "controller/dfl_lifecycle.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_sweep.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_start.h"
#include "management/dfl_ioctl_command.h"
#include "management/dfl_mem_trace.h"
#include "osi_callbacks.h"
#include "osi_card.h"
#include "osi_debug.h"
#include "osi_init.h"
#include "osi_io.h"
#include "osi_srb.h"

DFL_BEGIN

// Soft resets tried by one recovery.
#define OSI_RESET_TRIES 2
// Re-initialisations that may fail in a row before the port driver is told
// that the adapter is busy for good.
#define OSI_REINIT_FAIL_LIMIT 5
// The hold after a reset never spins longer than this.
#define OSI_RESET_HOLD_MAX_SECONDS 5
// Shutdown: drains that wait for the controller's outstanding answers.
#define OSI_SHUTDOWN_POLLS   5
#define OSI_SHUTDOWN_POLL_US 1000

namespace {

// Unlinks the request from the list it waits on before it is completed:
// nothing of an SRB's extension may be written once the SRB is back with
// the port driver.
void osi_complete_one(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail) {
    if (dfl_io_unlist(pIoRequest, pIoRequest->pDevice)) {
        DFL_DBG(4, "CompleteAllSrb: 0: del pRequest=0x%08x, pTarget=0x%08x.\n",
                osi_dbg_ptr32(pIoRequest), osi_dbg_ptr32(pIoRequest->pTarget));
    }
    dfl_io_done(pDflRoot, pIoRequest, status, detail, nullptr);
}

} // namespace

void CompleteAllSrb(DflRoot_t* pDflRoot, u32 status) {
    for (u32 path = 0; path < dfl_devmap_path_count(); path++) {
        for (u32 target = 0; target < dfl_devmap_target_count(); target++) {
            DflListEntry_t* pHead = &pDflRoot->devmapMgr.targetMap[path][target].outstandingList;
            for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
                // Completion unlinks the current entry: keep the next first.
                DflListEntry_t* pNext = pLink->flink;
                SrbExt_t* pSrbExt = DFL_CONTAINER_OF(pLink, SrbExt_t, targetLink);
                IORequest_t* pIoRequest = &pSrbExt->ioRequest;
                pLink = pNext;
                if (pIoRequest->valid != 1) {
                    DFL_DBG(2, "CompleteAllSrb: Invalid outstanding IO.\n");
                    continue;
                }
                u32 kind = pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK;
                if (pIoRequest->internalRequest == 0 &&
                    (kind == DFL_IO_REQUEST_SSP || kind == DFL_IO_REQUEST_STP)) {
                    osi_complete_one(pDflRoot, pIoRequest, status, IO_DETAIL_NONE);
                }
            }
        }
    }
}

#if DFL_DUMP_BUILD
// The dump stack's reset: the controller is soft-reset first, so that it
// neither answers nor moves data for the requests any more; then the
// driver layer finishes every request it holds (its tags and list links go
// with them) and the adapter is brought up again as at its start. Only then
// may the port driver complete what is left: nothing the driver layer
// still holds, so no SRB completes twice.
BOOLEAN HwStorResetBus(PVOID pDeviceExtension, ULONG PathId) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflRoot_t* pDflRoot = &pCard->root;
    DFL_DBG(3, "HwStorResetBus: Start\n");
    if (pCard->cardFlags & CARD_FLAG_INITIALIZED) {
        dfl_hw_reset(pDflRoot, 1);
        CompleteAllSrb(pDflRoot, IOBusReset);
        memory_reinitialize(pDflRoot);
        if (!osi_dump_bring_up(pCard)) {
            DFL_DBG(1, "HwStorResetBus: the adapter did not come back.\n");
        }
    }
    StorPortCompleteRequest(pCard, static_cast<UCHAR>(PathId), SP_UNTAGGED, SP_UNTAGGED,
                            SRB_STATUS_BUS_RESET);
    return TRUE;
}
#else

void Delay(DflRoot_t* pDflRoot, u32 seconds) {
    Card_t* pCard = pDflRoot->pCard;
    if (seconds > OSI_RESET_HOLD_MAX_SECONDS) {
        seconds = OSI_RESET_HOLD_MAX_SECONDS;
    }
    u32 step = pDflRoot->dflConfig.UsecsPerTick;
    u32 steps = 0;
    if (step == 0) {
        step = 1000;
        steps = seconds * 1000;
    } else {
        steps = static_cast<u32>(static_cast<u64>(seconds) * 1000000u / step);
    }
    DFL_DBG(4, "Delay: do chip/soft reset hold time = [%d] seconds.\n", seconds);
    for (u32 i = 0; i < steps; i++) {
        if (pCard->cardFlags & CARD_FLAG_HW_RESET_DONE) {
            return;
        }
        osi_delay_us(step);
    }
}

namespace {

const char* osi_yes_no(bool value) {
    return value ? "TRUE" : "FALSE";
}

void osi_print_queue(DflListEntry_t* pHead) {
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead; pLink = pLink->flink) {
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        DFL_DBG(1, "pRequest=0x%08x, ->pDevice=0x%08x, ->pTarget=0x%08x, internalrequest=%s.\n",
                osi_dbg_ptr32(pIoRequest), osi_dbg_ptr32(pIoRequest->pDevice),
                osi_dbg_ptr32(pIoRequest->pTarget), osi_yes_no(pIoRequest->internalRequest != 0));
    }
}

// What the adapter holds when the reset starts: path 0 and the queues.
void osi_print_reset_state(DflRoot_t* pDflRoot) {
    if (gDebgLevel < 1) {
        return;
    }
    for (u32 target = 0; target < dfl_devmap_target_count(); target++) {
        const Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[0][target];
        DFL_DBG(1, "<0, %d, 0>, vaild=%s; outstanding IO num = %d; identify=%s\n", target,
                osi_yes_no(pTarget->valid != 0), pTarget->numberOutstandingIOs,
                osi_yes_no(pTarget->pDevice != nullptr));
    }
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    DflListEntry_t* queues[] = {&pIoMgr->ioRetryQueue, &pIoMgr->ioRecoveryQueue,
                                &pIoMgr->ioAbortQueue};
    for (DflListEntry_t* pQueue : queues) {
        if (!dfl_list_empty(pQueue)) {
            osi_print_queue(pQueue);
        }
    }
}

// Up to two soft resets; the hold follows a reset that worked (it ends at
// once then) and none that failed, so that a dead controller does not keep
// the adapter's interrupt excluded for seconds. True when one worked.
bool osi_soft_reset(Card_t* pCard) {
    DflRoot_t* pDflRoot = &pCard->root;
    for (u32 attempt = 0; attempt < OSI_RESET_TRIES; attempt++) {
        dfl_hw_reset(pDflRoot, 1);
        if (pCard->cardFlags & (CARD_FLAG_HW_RESET_DONE | CARD_FLAG_RESET_IN_PROGRESS)) {
            Delay(pDflRoot, pDflRoot->dflConfig.resetHoldTime);
            return true;
        }
    }
    return false;
}

// Every request the adapter held ends with a bus reset, the controller
// being stopped: OS requests on the targets' lists and management
// requests waiting for an answer that can no longer come.
void osi_complete_everything(DflRoot_t* pDflRoot) {
    CompleteAllSrb(pDflRoot, IOBusReset);
    u32 management = dfl_config_ioctl_complete_all(pDflRoot, SRB_STATUS_BUS_RESET);
    if (management != 0) {
        DFL_DBG(2, "HWResetBus_CB: %d management request(s) ended by the reset.\n", management);
    }
}

void osi_arm_recovery_retry(Card_t* pCard) {
    pCard->recoveryWaitTicks = pCard->reinitFailCount;
}

} // namespace

BOOLEAN HWResetBus_CB(PVOID pDeviceExtension, ULONG PathId) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflRoot_t* pDflRoot = &pCard->root;
    DFL_DBG(1, "HWResetBus_CB: Start. pCard = %#08x, pathId = %d.\n", osi_dbg_ptr32(pCard),
            static_cast<u32>(PathId));
    osi_print_reset_state(pDflRoot);
    if ((pCard->cardFlags & CARD_FLAG_INITIALIZED) == 0) {
        DFL_DBG(2, "HWResetBus_CB: the HBA card hasn't been initialized, return TRUE.\n");
        return TRUE;
    }
    if (pCard->cardFlags & CARD_FLAG_IN_RECOVERY) {
        DFL_DBG(2, "HWResetBus_CB: the HBA card in recovery now, return TRUE.\n");
        return TRUE;
    }
    dfl_config_trace_reset_bus(pDflRoot);
    osi_query_system_time(&pCard->lastBusResetTime);
    pCard->cardFlags &=
        ~(CARD_FLAG_RECOVERY_FAILED | CARD_FLAG_IN_RECOVERY | CARD_FLAG_HW_RESET_DONE |
          CARD_FLAG_RESET_IN_PROGRESS | CARD_FLAG_CAN_SEND_IO);
    pCard->recoveryWaitTicks = 0;

    if (osi_soft_reset(pCard)) {
        pCard->resetFailCount = 0;
        DFL_DBG(4, "HWResetBus_CB: dfl_hardware_reset successs. \n");
    } else {
        DFL_DBG(1, "HWResetBus_CB: dfl_hardware_reset Fail. Set busy forever! \n");
        DFL_DBG(1, "HWResetBus_CB: dfl_hardware_reset Fail. schedule to try again. \n");
        pCard->resetFailCount++;
        // A controller that took no soft reset may still be running: a chip
        // reset stops it, and the re-initialisation finds out whether it
        // comes back.
        DFL_DBG(1, "HWResetBus_CB: soft resets failed, chip reset.\n");
        dfl_hw_reset(pDflRoot, 0);
    }
    osi_complete_everything(pDflRoot);
    memory_reinitialize(pDflRoot);

    if (HwReInitialize(pCard)) {
        pCard->reinitFailCount = 0;
        if ((pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) == 0) {
            DFL_DBG(4, "HWResetBus_CB: set timer to mointor canSendIo flag.. \n");
        }
        DFL_DBG(4, "HWResetBus_CB: finished, return TRUE. \n");
        return TRUE;
    }
    DFL_DBG(1, "HWResetBus_CB: HwReInitialize Fail. recoveryFailed == TRUE! \n");
    if (pCard->reinitFailCount > OSI_REINIT_FAIL_LIMIT) {
        DFL_DBG(1, "HWResetBus_CB: HwReInitialize Fail. try out. \n");
        StorPortBusy(pCard, 0xFFFFFFFF);
        // A later recovery that works tells the port driver it is ready.
        pCard->cardFlags |= CARD_FLAG_READY_NOTIFY;
        return FALSE;
    }
    DFL_DBG(1, "HWResetBus_CB: HwReInitialize Fail. schedule to try again. \n");
    pCard->reinitFailCount++;
    osi_arm_recovery_retry(pCard);
    return FALSE;
}

namespace {

struct ResetBusContext_t {
    ULONG pathId;
    BOOLEAN result;
};

BOOLEAN SyncHwResetBus_CB(PVOID pDeviceExtension, PVOID pContext) {
    ResetBusContext_t* pReset = static_cast<ResetBusContext_t*>(pContext);
    DFL_DBG(1, "HwStorResetBus: HWResetBus_CB() is called from SyncHwResetBus_CB().\n");
    pReset->result = HWResetBus_CB(pDeviceExtension, pReset->pathId);
    return TRUE;
}

} // namespace

BOOLEAN HwStorResetBus(PVOID pDeviceExtension, ULONG PathId) {
    DFL_DBG(3,
            "HwStorResetBus: Start, recv_count = %d, send_count = %d, complete_count=%d, "
            "process_count =%d.\n",
            recv_count, send_count, complete_count, process_count);
    ResetBusContext_t reset = {PathId, TRUE};
    StorPortSynchronizeAccess(pDeviceExtension, SyncHwResetBus_CB, &reset);
    return reset.result;
}
#endif

// ---- shutdown ----------------------------------------------------------------------------------

u32 PortShutdown(Card_t* pCard) {
    DflRoot_t* pDflRoot = &pCard->root;
    pCard->cardFlags &= ~(CARD_FLAG_INITIALIZED | CARD_FLAG_CAN_SEND_IO);
    pCard->cardFlags |= CARD_FLAG_SHUTDOWN | CARD_FLAG_FIRST_LOAD;
    u32 outstanding = dfl_io_get_outstanding_io_count(pDflRoot);
    for (u32 i = 0; i < OSI_SHUTDOWN_POLLS && outstanding != 0; i++) {
        dfl_interrupt_poll_all_vectors(pDflRoot);
        osi_delay_us(OSI_SHUTDOWN_POLL_US);
        outstanding = dfl_io_get_outstanding_io_count(pDflRoot);
    }
    if (outstanding != 0) {
        DFL_DBG(2, "PortShutdown: Some outstanding IO had not been completed from SPC.\n");
    }
    // The controller is shut down before what it never answered is
    // completed (the shutdown does both, in that order).
    dfl_hw_showdown(pDflRoot);
    if (pCard->cardFlags & CARD_FLAG_SHUTDOWN) {
        DFL_DBG(2, "PortShutdown: showdown success.\n");
        return 0;
    }
    DFL_DBG(2, "PortShutdown: showdown failed.\n");
    return 1;
}

// ---- adapter control ---------------------------------------------------------------------------

namespace {

#if DFL_DUMP_BUILD
#define OSI_CONTROL_LEVEL 4
#else
#define OSI_CONTROL_LEVEL 1
#endif

SCSI_ADAPTER_CONTROL_STATUS osi_query_control_types(Card_t* pCard, PVOID Parameters) {
    DFL_DBG(OSI_CONTROL_LEVEL,
            "HwStorAdapterControl: ScsiQuerySupportedControlTypes processed,  pCard->cardIndex = "
            "%d.\n",
            pCard->cardIndex);
    PSCSI_SUPPORTED_CONTROL_TYPE_LIST pList =
        static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
    if (pList == nullptr) {
        return ScsiAdapterControlSuccess;
    }
    // The list has MaxControlType entries; those past it are not ours to write.
    const SCSI_ADAPTER_CONTROL_TYPE supported[] = {ScsiQuerySupportedControlTypes, ScsiStopAdapter,
                                                   ScsiRestartAdapter};
    for (SCSI_ADAPTER_CONTROL_TYPE type : supported) {
        if (static_cast<ULONG>(type) < pList->MaxControlType) {
            pList->SupportedTypeList[type] = TRUE;
        }
    }
    return ScsiAdapterControlSuccess;
}

SCSI_ADAPTER_CONTROL_STATUS osi_stop_adapter(Card_t* pCard) {
#if !DFL_DUMP_BUILD
    DFL_DBG(3,
            "HwStorAdapterControl: recv_count = %d, send_count = %d, complete_count=%d, "
            "process_count =%d.\n",
            recv_count, send_count, complete_count, process_count);
#endif
    DFL_DBG(OSI_CONTROL_LEVEL,
            "HwStorAdapterControl: ScsiStopAdapter Called,  pCard->cardIndex = %d.\n",
            pCard->cardIndex);
    if ((pCard->cardFlags & CARD_FLAG_INITIALIZED) && !(pCard->cardFlags & CARD_FLAG_SHUTDOWN)) {
        dfl_sasata_sync_cache_all_devices(&pCard->root);
        free_card_index(pCard);
        PortShutdown(pCard);
    } else {
        DFL_DBG(4, "HwStorAdapterControl: ScsiStopAdapter: initalized= FALSE/shutdown=TRUE, return "
                   "success.\n");
    }
    return ScsiAdapterControlSuccess;
}

// A restart that does not bring the adapter up says so: the port driver
// must not send requests to an adapter that is not there.
SCSI_ADAPTER_CONTROL_STATUS osi_restart_adapter(Card_t* pCard) {
    DFL_DBG(1, "HwStorAdapterControl: ScsiRestartAdapter called, pCard->cardIndex = %d.\n",
            pCard->cardIndex);
    if (pCard->cardFlags & CARD_FLAG_INITIALIZED) {
        DFL_DBG(4, "HwStorAdapterControl: the HBA card has been initialized.\n");
        return ScsiAdapterControlSuccess;
    }
#if DFL_DUMP_BUILD
    BOOLEAN up = HwInitialize_h(pCard);
#else
    BOOLEAN up = HwInitialize(pCard);
#endif
    if (!up) {
        DFL_DBG(1, "HwStorAdapterControl: ScsiRestartAdapter: the adapter did not come back.\n");
        return ScsiAdapterControlUnsuccessful;
    }
    return ScsiAdapterControlSuccess;
}

} // namespace

SCSI_ADAPTER_CONTROL_STATUS HwStorAdapterControl(PVOID pDeviceExtension,
                                                 SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                 PVOID Parameters) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    switch (ControlType) {
        case ScsiQuerySupportedControlTypes:
            return osi_query_control_types(pCard, Parameters);
        case ScsiStopAdapter:
            return osi_stop_adapter(pCard);
        case ScsiRestartAdapter:
            return osi_restart_adapter(pCard);
        default:
            DFL_DBG(4, "HwStorAdapterControl: default. return ScsiAdapterControlUnsuccessful.\n");
            return ScsiAdapterControlUnsuccessful;
    }
}

DFL_END
