// The periodic timer: software timers, the retry and recovery queues, the
// recycling of aborted requests and the request-timeout check, and the
// start of the bus-reset recovery when the controller is left unusable.
#include <storport.h>

#include "controller/dfl_hw.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata.h"
#include "osi_callbacks.h"
#include "osi_card.h"
#include "osi_debug.h"
#include "osi_timer.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD

#define OSI_SATA_TIMEOUT_SECONDS 6
#define OSI_SSP_TIMEOUT_SECONDS  4
#define OSI_SMP_TIMEOUT_SECONDS  3
#define OSI_SMP_TIMEOUT_RETRIES  3

static void osi_arm_timer(Card_t* pCard) {
    StorPortNotification(RequestTimerCall, pCard, HwTimer, pCard->root.dflConfig.UsecsPerTick);
}

// Aborts a started request that ran too long and parks it on the abort
// queue, to be finished with IOTimeout by its completion or the recycling.
static void osi_abort_timed_out(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pIoRequest) {
    u32 r = dfl_io_abort_to_queue(pDflRoot, pDevice, pIoRequest, IOTimeout, IO_DETAIL_NONE);
    DFL_DBG(4, "HwTimerPendingIoTimeoutCheck: IoRequest timeout, abort it. retVal = %d\n", r);
    DFL_DBG(4, "HwTimerPendingIoTimeoutCheck: pIoRequest->hostTag = 0x%x\n", pIoRequest->hostTag);
}

static void osi_check_sata_device(DflRoot_t* pDflRoot, Device_t* pDevice, u64 tickUs) {
    bool first = true;
    DflListEntry_t* pHead = &pDevice->pendingIOs;
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
        DflListEntry_t* pNext = pLink->flink;
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        pLink = pNext;
        if (pIoRequest->valid != 1) {
            DFL_DBG(4, "HwTimerPendingIoTimeoutCheck: invalid IoRequest.\n");
            continue;
        }
        bool head = first;
        first = false;
        if (pIoRequest->ioAgeTicks < DFL_IO_AGE_SECONDS(OSI_SATA_TIMEOUT_SECONDS)) {
            pIoRequest->ioAgeTicks += tickUs;
            continue;
        }
        if (head) {
            // Only the head is with the controller.
            if (pIoRequest->internalRequest) {
                pIoRequest->abortAction = RETRY_AFTER_ABORT;
                dfl_io_request_abort(pDflRoot, pIoRequest);
            } else {
                // It leaves the device here: its NCQ tag with it.
                dfl_io_sata_release_ncqtag(pIoRequest, pDevice);
                osi_abort_timed_out(pDflRoot, pDevice, pIoRequest);
            }
            continue;
        }
        dfl_io_sata_release_ncqtag(pIoRequest, pDevice);
        dfl_list_remove(&pIoRequest->ListNodeIORequest);
        if (pDevice->numPendingIOs > 0) {
            pDevice->numPendingIOs--;
        }
        if (pIoRequest->internalRequest) {
            DFL_DBG(3,
                    "HwTimerPendingIoTimeoutCheck: SATA, should not happen, pIoRequest=0x%08x, "
                    "command=0x%x.\n",
                    osi_dbg_ptr32(pIoRequest), pIoRequest->sataRequestBody.fis[SATA_FIS_COMMAND]);
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        } else {
            // Storport sees a busy request and sends it again.
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_BUSY, nullptr);
        }
    }
}

// Returns false when the check started the bus-reset recovery.
static bool osi_check_sas_device(DflRoot_t* pDflRoot, Device_t* pDevice, u64 tickUs) {
    DflListEntry_t* pHead = &pDevice->pendingIOs;
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
        DflListEntry_t* pNext = pLink->flink;
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        pLink = pNext;
        if (pIoRequest->valid != 1) {
            DFL_DBG(4, "HwTimerPendingIoTimeoutCheck: invalid IoRequest.\n");
            continue;
        }
        switch (pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK) {
            case DFL_IO_REQUEST_SSP:
                if (pIoRequest->ioAgeTicks >= DFL_IO_AGE_SECONDS(OSI_SSP_TIMEOUT_SECONDS)) {
                    osi_abort_timed_out(pDflRoot, pDevice, pIoRequest);
                } else {
                    pIoRequest->ioAgeTicks += tickUs;
                }
                break;
            case DFL_IO_REQUEST_SMP:
                if (pIoRequest->ioAgeTicks <= DFL_IO_AGE_SECONDS(OSI_SMP_TIMEOUT_SECONDS)) {
                    pIoRequest->ioAgeTicks += tickUs;
                    break;
                }
                // Its retries spent, or its aborts: an answer lost with no
                // request left to abort would end it without a word to its
                // walk, which would wait for good. The reset starts over.
                if (pIoRequest->ioErrorRetryCount >= OSI_SMP_TIMEOUT_RETRIES ||
                    pIoRequest->abortCount >= DFL_IO_ABORT_LIMIT) {
                    DFL_DBG(1, "HwTimerPendingIoTimeoutCheck: smp report general timeout, reset "
                               "bus.\n");
                    dfl_sasata_smp_end_timed_out(pDflRoot, pIoRequest);
                    HWResetBus_CB(pDflRoot->pCard, 0);
                    return false;
                }
                pIoRequest->abortAction = RETRY_AFTER_ABORT;
                dfl_io_request_abort(pDflRoot, pIoRequest);
                break;
            default:
                DFL_DBG(4, "HwTimerPendingIoTimeoutCheck: Unknown request type for SAS device\n");
                break;
        }
    }
    return true;
}

// Every started request ages by the tick's length; its limit is tested
// first, and it ages only while no limit was reached.
void HwTimerPendingIoTimeoutCheck(DflRoot_t* pDflRoot) {
    u64 tickUs = pDflRoot->dflConfig.UsecsPerTick;
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deviceList;
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
        DflListEntry_t* pNext = pLink->flink;
        Device_t* pDevice = DFL_CONTAINER_OF(pLink, Device_t, deviceListLink);
        pLink = pNext;
        if (pDevice->deviceType != DFL_DEVICE_TYPE_SAS) {
            osi_check_sata_device(pDflRoot, pDevice, tickUs);
        } else if (!osi_check_sas_device(pDflRoot, pDevice, tickUs)) {
            return;
        }
    }
}

// A drain that stopped on its bound may have left messages whose doorbell
// it cleared: the DPC (or, before it exists, an inline drain) takes them.
static void osi_drain_what_was_left(Card_t* pCard) {
    HwMgr_t* pHwMgr = &pCard->root.hwMgr;
    if (pHwMgr->drainCutShort == 0) {
        return;
    }
    pHwMgr->drainCutShort = 0;
    DFL_DBG(2, "HwTimer: the last drain stopped on its bound, draining again.\n");
    if (pCard->cardFlags & CARD_FLAG_DPC_ENABLED) {
        osi_issue_dpc(pCard, &pCard->Dpc, nullptr, nullptr);
    } else {
        dfl_interrupt_poll_all_vectors(&pCard->root);
    }
}

// A controller left without a working reset, or a failed recovery: the
// recovery runs again. One that fails waits as many ticks as recoveries
// have failed in a row before the next try, and the tries end when the
// port driver has been told that the adapter is busy for good; one that
// works has armed the timer itself.
static void osi_timer_recover(Card_t* pCard, bool synchronized) {
    if (pCard->recoveryWaitTicks > 0) {
        pCard->recoveryWaitTicks--;
        osi_arm_timer(pCard);
        return;
    }
    BOOLEAN recovered = FALSE;
    if (synchronized) {
        DFL_DBG(1, "HwSyncTimer: card recovery failed, reset the bus. not realized yet.\n");
        recovered = HWResetBus_CB(pCard, 0);
    } else {
        DFL_DBG(1, "HwTimer: card recovery failed, reset the bus. not realized yet.\n");
        recovered = HwStorResetBus(pCard, 0);
    }
    if (!recovered && pCard->recoveryWaitTicks > 0) {
        osi_arm_timer(pCard);
    }
}

// The tick body; `synchronized` when it already runs inside
// StorPortSynchronizeAccess, so that the recovery is not synchronised twice.
static void osi_timer_tick(Card_t* pCard, bool synchronized) {
    DflRoot_t* pDflRoot = &pCard->root;
    if (pCard->cardFlags & CARD_FLAG_SHUTDOWN) {
        DFL_DBG(1, "HwTimer: card flag is shut down.\n");
        return;
    }
    if (pCard->cardFlags & (CARD_FLAG_RESET_IN_PROGRESS | CARD_FLAG_IN_RECOVERY)) {
        osi_arm_timer(pCard);
        DFL_DBG(1, "HwTimer: hba card is in reseting.\n");
        return;
    }
    if ((pCard->cardFlags & CARD_FLAG_HW_RESET_DONE) == 0 ||
        (pCard->cardFlags & CARD_FLAG_RECOVERY_FAILED)) {
        osi_timer_recover(pCard, synchronized);
        return;
    }
    osi_drain_what_was_left(pCard);
    dfl_timer_process(pDflRoot);
    dfl_sasata_send_owed_deregistrations(pDflRoot);
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    if (!dfl_list_empty(&pIoMgr->ioRetryQueue)) {
        DFL_DBG(4, "HwTimer: retry IO requests queued on ioRetryQueue.\n");
        osi_start_queued_io(pCard, &pIoMgr->ioRetryQueue);
    }
    if (!dfl_list_empty(&pIoMgr->ioRecoveryQueue)) {
        osi_start_queued_io(pCard, &pIoMgr->ioRecoveryQueue);
    }
    dfl_io_recycle_iorequests(pDflRoot);
    HwTimerPendingIoTimeoutCheck(pDflRoot);
    osi_arm_timer(pCard);
}

BOOLEAN HwSyncTimer(PVOID pDeviceExtension, PVOID pContext) {
    (void)pContext;
    osi_timer_tick(static_cast<Card_t*>(pDeviceExtension), true);
    return TRUE;
}

void HwTimer(PVOID pDeviceExtension) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    // Before the DPC exists the tick is serialised with the interrupt's
    // inline drain.
    if ((pCard->cardFlags & CARD_FLAG_DPC_ENABLED) == 0) {
        StorPortSynchronizeAccess(pCard, HwSyncTimer, nullptr);
        return;
    }
    osi_timer_tick(pCard, false);
}

#endif

DFL_END
