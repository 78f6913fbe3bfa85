// The request road from the port driver into the driver layer: the SRB
// extension and scatter-gather list (HwBuildIo), routing by SRB function
// (HwStartIo), the target lookup and per-target limit, and the retry and
// recovery queues.
#include "osi_io.h"

#include <storport.h>

#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_devmap_slot.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"
#include "io/dfl_io_start_inline.h"
#include "io/sata/dfl_io_sata.h"
#include "osi_callbacks.h"
#include "osi_card.h"
#include "osi_ioctl.h"
#include "osi_srb.h"
#include "osi_timer.h"

DFL_BEGIN

#define OSI_SGL_ELEMENT_BYTES 16u
#define OSI_RETRY_LIMIT       3
#define OSI_QUEUED_AGE_LIMIT  DFL_IO_AGE_SECONDS(10)

// ---- HwBuildIo ---------------------------------------------------------------------------------

namespace {

u32 osi_build_SGL(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb) {
    SrbExt_t* pSrbExt = static_cast<SrbExt_t*>(pSrb->SrbExtension);
    ScsiRequest_t* pCmnd = &pSrbExt->scsiCmnd;
    if (pSrb->DataTransferLength == 0) {
        pCmnd->sglVirtualAddr = 0;
        pCmnd->sglCount = 0;
        osi_memset(&pCmnd->sgl, 0, sizeof(pCmnd->sgl));
        DFL_DBG(4, "osi_build_SGL: pSrb->DataTransferLength is 0.\n");
        return DFL_SUCCESS;
    }
    PSTOR_SCATTER_GATHER_LIST pList = StorPortGetScatterGatherList(pCard, pSrb);
    if (pList == nullptr) {
        DFL_DBG(1, "osi_build_SGL: Get SGLs failed.\n");
        pSrb->SrbStatus = SRB_STATUS_ERROR;
        return DFL_FAILURE;
    }
    if (pList->NumberOfElements > gMaxSglElements) {
        DFL_DBG(1, "osi_build_SGL: Too many SGLs, buiding SGLs failed.\n");
        pSrb->SrbStatus = SRB_STATUS_ERROR;
        return DFL_FAILURE;
    }
    for (u32 i = 0; i < pList->NumberOfElements; i++) {
        const STOR_SCATTER_GATHER_ELEMENT& e = pList->List[i];
        if (e.PhysicalAddress.QuadPart == 0) {
            DFL_DBG(1, "osi_build_SGL: Buffer StorPortGetPhysicalAddress failed");
            pSrb->SrbStatus = SRB_STATUS_ERROR;
            return DFL_FAILURE;
        }
        SglElement_t& out = pSrbExt->sglTable[i];
        out.addressLow = e.PhysicalAddress.u.LowPart;
        out.addressHigh = static_cast<u32>(e.PhysicalAddress.u.HighPart);
        out.length = e.Length;
        out.extension = 0;
    }
    pCmnd->sglCount = pList->NumberOfElements;
    if (pList->NumberOfElements == 1) {
        pCmnd->sgl = pSrbExt->sglTable[0];
        pCmnd->sgl.length = pSrb->DataTransferLength;
        pCmnd->sglVirtualAddr = reinterpret_cast<uintptr_t>(pSrb->DataBuffer);
        return DFL_SUCCESS;
    }
    // The controller reads the table itself: all of it must be physically
    // contiguous where the address points.
    ULONG length = 0;
    STOR_PHYSICAL_ADDRESS table =
        StorPortGetPhysicalAddress(pCard, pSrb, pSrbExt->sglTable, &length);
    if (table.QuadPart == 0 || length < pList->NumberOfElements * OSI_SGL_ELEMENT_BYTES) {
        DFL_DBG(1, "osi_build_SGL: Buffer StorPortGetPhysicalAddress failed");
        pSrb->SrbStatus = SRB_STATUS_ERROR;
        return DFL_FAILURE;
    }
    pCmnd->sgl.addressLow = table.u.LowPart;
    pCmnd->sgl.addressHigh = static_cast<u32>(table.u.HighPart);
    pCmnd->sgl.length = pList->NumberOfElements;
    pCmnd->sgl.extension = SGL_EXTENSION_TABLE;
    pCmnd->sglVirtualAddr = reinterpret_cast<uintptr_t>(pSrbExt->sglTable);
    return DFL_SUCCESS;
}

u32 osi_task_attribute(PSCSI_REQUEST_BLOCK pSrb) {
    if ((pSrb->SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE) == 0) {
        return TASK_SIMPLE;
    }
    switch (pSrb->QueueAction) {
        case SRB_SIMPLE_TAG_REQUEST:
            return TASK_SIMPLE;
        case SRB_HEAD_OF_QUEUE_TAG_REQUEST:
            return TASK_HEAD_OF_QUEUE;
        case SRB_ORDERED_QUEUE_TAG_REQUEST:
            return TASK_ORDERED;
        default:
            return 0;
    }
}

u32 osi_init_SrbExt(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb) {
    SrbExt_t* pSrbExt = static_cast<SrbExt_t*>(pSrb->SrbExtension);
    // Everything up to the command block's LUN; the rest of the block is
    // written below and by the scatter-gather step, and the table's entries
    // before use (clearing 4 KiB per request would be most of its cost).
    osi_zero_fixed<offsetof(SrbExt_t, scsiCmnd) + offsetof(ScsiRequest_t, dataLength)>(pSrbExt);
    pSrbExt->pCard = pCard;
    pSrbExt->pSrb = pSrb;
    if (osi_build_SGL(pCard, pSrb) != 0) {
        DFL_DBG(1, "osi_init_SrbExt: Build SGLs failed.\n");
        return DFL_FAILURE;
    }
    ScsiRequest_t* pCmnd = &pSrbExt->scsiCmnd;
    pCmnd->dataLength = pSrb->DataTransferLength;
    pCmnd->reserved = 0;
    osi_memcpy(pCmnd->cdb, pSrb->Cdb, sizeof(pCmnd->cdb));
    pCmnd->dataDirection =
        (pSrb->SrbFlags & SRB_FLAGS_DATA_IN) ? DFL_DATA_IN : DFL_DATA_OUT_OR_NONE;
    pCmnd->taskAttribute = osi_task_attribute(pSrb);
    IORequest_t* pIoRequest = &pSrbExt->ioRequest;
    pIoRequest->internalRequest = 0;
    pIoRequest->pSrb = pSrb;
    pIoRequest->pScsiRequest = pCmnd;
    pIoRequest->valid = 1;
    return DFL_SUCCESS;
}

} // namespace

BOOLEAN HwStorBuildIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    pSrb->ScsiStatus = 0;
    pSrb->SrbStatus = SRB_STATUS_SUCCESS;
    if (pSrb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        return TRUE;
    }
#if DFL_BENCH_ADDED_WORK
    // Built only to test the instruction check: a line on every request,
    // the kind of work the check must notice.
    DFL_DBG(0, "HwStorBuildIo: SRB %p, function 0x%x.\n", static_cast<void*>(pSrb), pSrb->Function);
#endif
    if (osi_init_SrbExt(pCard, pSrb) != 0) {
        DFL_DBG(1, "HwStorBuildIo: Initialze srb extension failed.\n");
        StorPortNotification(RequestComplete, pCard, pSrb);
        return FALSE;
    }
    return TRUE;
}

// ---- starting ----------------------------------------------------------------------------------

namespace {

SrbExt_t* osi_srb_ext(IORequest_t* pIoRequest) {
    return DFL_CONTAINER_OF(pIoRequest, SrbExt_t, ioRequest);
}

// Completes an SRB that the driver layer never finished: off its target,
// status set, back to the port driver.
void osi_complete_here(Card_t* pCard, IORequest_t* pIoRequest, UCHAR srbStatus) {
    SrbExt_t* pSrbExt = osi_srb_ext(pIoRequest);
    PSCSI_REQUEST_BLOCK pSrb = pSrbExt->pSrb;
    osi_unlink_from_target(pIoRequest, pSrbExt);
#if !DFL_DUMP_BUILD
    process_count++;
#endif
    (void)pCard;
    pIoRequest->valid = 0;
    pSrb->SrbStatus = srbStatus;
    StorPortNotification(RequestComplete, pSrbExt->pCard, pSrb);
}

// A device (or, for a SATA device seen through several ports, the head of
// its ring) that may still come back.
bool osi_device_may_return(Device_t* pDevice) {
    if (pDevice == nullptr || !pDevice->valid || !pDevice->registered) {
        return false;
    }
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && pDevice->pSameDeviceHead != nullptr) {
        const Device_t* pHead = pDevice->pSameDeviceHead;
        return pHead->valid && pHead->registered;
    }
    return true;
}

// The dump build has no timer to re-issue the retry and recovery queues: a
// request that must wait is handed back busy for the dump stack to send
// again, never parked. TRUE when it was completed, FALSE when parked.
BOOLEAN osi_wait_or_hand_back(Card_t* pCard, IORequest_t* pIoRequest, DflListEntry_t* pQueue) {
#if DFL_DUMP_BUILD
    (void)pQueue;
    DFL_DBG(3, "osi_start_one_io: no queue restarts in the dump build, request returned busy.\n");
    osi_complete_here(pCard, pIoRequest, SRB_STATUS_BUSY);
    return TRUE;
#else
    (void)pCard;
    dfl_list_insert_tail(pQueue, &pIoRequest->ListNodeIORequest);
    return FALSE;
#endif
}

// A request the driver layer did not take: parked on a queue (FALSE) or
// completed here (TRUE).
BOOLEAN osi_start_refused(Card_t* pCard, IORequest_t* pIoRequest, u32 result) {
    DflRoot_t* pDflRoot = &pCard->root;
    switch (result) {
        case IO_ERROR:
            DFL_DBG(3, "osi_start_one_io: dfl_io_start() returned ERROR, complete this IO.\n");
            osi_complete_here(pCard, pIoRequest, SRB_STATUS_ERROR);
            return TRUE;
        case IO_BUSY:
            if (pCard->cardFlags & CARD_FLAG_IN_RECOVERY) {
                DFL_DBG(3, "osi_start_one_io: in recovery, complete the busy IO.\n");
                osi_complete_here(pCard, pIoRequest, SRB_STATUS_BUSY);
                return TRUE;
            }
            if (pCard->cardFlags & CARD_FLAG_RECOVERY_FAILED) {
                DFL_DBG(3, "osi_start_one_io: recovery failed, complete the busy IO.\n");
                osi_complete_here(pCard, pIoRequest, SRB_STATUS_SELECTION_TIMEOUT);
                return TRUE;
            }
            DFL_DBG(3, "osi_start_one_io: dfl_io_start() returned BUSY and add this iorequest "
                       "to the retry Q\n");
            return osi_wait_or_hand_back(pCard, pIoRequest, &pDflRoot->ioMgr.ioRetryQueue);
        case IO_NODEVICE: {
            Target_t* pTarget = pIoRequest->pTarget;
            if (pTarget != nullptr && osi_device_may_return(pTarget->pDevice)) {
                DFL_DBG(3, "osi_start_one_io: dfl_io_start() returned NO_DEVICE, add this request "
                           "to the recovery Q.\n");
                return osi_wait_or_hand_back(pCard, pIoRequest, &pDflRoot->ioMgr.ioRecoveryQueue);
            }
            DFL_DBG(3, "osi_start_one_io: dfl_io_start() returned NO_DEVICE and the pDevice "
                       "is NULL\n");
            osi_complete_here(pCard, pIoRequest, SRB_STATUS_NO_DEVICE);
            return TRUE;
        }
        default:
            // dfl_io_start has no other result; a request is never left
            // with nobody to finish it.
            DFL_DBG(1, "osi_start_one_io: unknown result 0x%x, complete this IO.\n", result);
            osi_complete_here(pCard, pIoRequest, SRB_STATUS_ERROR);
            return TRUE;
    }
}

// Hands a bound request to the driver layer; one that cannot go now is
// parked on a queue or completed here. TRUE when the request was started or
// its SRB completed, FALSE when it was parked.
DFL_HOT_INLINE BOOLEAN osi_start_one_io(Card_t* pCard, IORequest_t* pIoRequest) {
    DflRoot_t* pDflRoot = &pCard->root;
    u32 result = dfl_io_start_inline(pDflRoot, pIoRequest);
    if (result != IO_SUCCESS) {
        BOOLEAN done = osi_start_refused(pCard, pIoRequest, result);
#if DFL_DUMP_BUILD
        // No interrupt: whatever the controller has posted is fetched after
        // every attempt, one that did not start as well.
        osi_poll_completions_h(pDflRoot, nullptr);
#endif
        return done;
    }
#if DFL_DUMP_BUILD
    // No interrupt: the answer is fetched by polling right away.
    osi_poll_completions_h(pDflRoot, pIoRequest);
#else
    send_count++;
#endif
    return TRUE;
}

// Binds an accepted OS request to its target's device and port.
DFL_HOT_INLINE void osi_bind_request(IORequest_t* pIoRequest, Target_t* pTarget) {
    Device_t* pDevice = pTarget->pDevice;
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && pDevice->pSameDeviceHead != nullptr) {
        pDevice = pDevice->pSameDeviceHead;
    }
    pIoRequest->pTarget = pTarget;
    pIoRequest->pDevice = pDevice;
    pIoRequest->pPortContext = pDevice->pPortContext;
    pIoRequest->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);
    pIoRequest->ncqTag = 0;
    osi_query_system_time(&pIoRequest->timeStampStart);
    pIoRequest->requestType =
        pDevice->deviceType == DFL_DEVICE_TYPE_SAS ? DFL_IO_REQUEST_SSP : DFL_IO_REQUEST_STP;
}

// HwSyncStartIo's work, inline in HwStartIo as well, which runs it for
// every SCSI request once the DPC exists.
DFL_HOT_INLINE BOOLEAN osi_sync_start_io(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb) {
    if (pSrb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        return TRUE;
    }
    DflRoot_t* pDflRoot = &pCard->root;
    SrbExt_t* pSrbExt = static_cast<SrbExt_t*>(pSrb->SrbExtension);
    IORequest_t* pIoRequest = &pSrbExt->ioRequest;
    Target_t* pTarget =
        dfl_devmap_get_target_device(pDflRoot, pSrb->PathId, pSrb->TargetId, pSrb->Lun);
    if (pTarget == nullptr || !pTarget->valid || pTarget->pDevice == nullptr) {
        pSrb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        StorPortNotification(RequestComplete, pCard, pSrb);
        return TRUE;
    }
    if (pTarget->numberOutstandingIOs >= DFL_TARGET_MAX_OUTSTANDING) {
        pSrb->SrbStatus = SRB_STATUS_BUSY;
        StorPortNotification(RequestComplete, pCard, pSrb);
        DFL_DBG(3, "HwSyncStartIo: target<%d, %d,%d> numberOutstandingIOs = %#x.\n", pSrb->PathId,
                pSrb->TargetId, pSrb->Lun, pTarget->numberOutstandingIOs);
        return TRUE;
    }
    dfl_list_insert_tail(&pTarget->outstandingList, &pSrbExt->targetLink);
    pTarget->numberOutstandingIOs++;
#if !DFL_DUMP_BUILD
    recv_count++;
#endif
    osi_bind_request(pIoRequest, pTarget);
    if (pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) {
        osi_start_one_io(pCard, pIoRequest);
        return TRUE;
    }
#if DFL_DUMP_BUILD
    // The dump build has no timer to start parked requests later: it looks
    // at discovery once more, and a request that still may not go is handed
    // back busy for the dump stack to send again.
    osi_poll_completions_h(pDflRoot, nullptr);
    if (osi_cb_discovery_done(pDflRoot) && (pCard->cardFlags & CARD_FLAG_CAN_SEND_IO)) {
        osi_start_one_io(pCard, pIoRequest);
    } else {
        DFL_DBG(2, "HwSyncStartIo_h: discovery not done, request returned busy.\n");
        osi_complete_here(pCard, pIoRequest, SRB_STATUS_BUSY);
    }
#else
    DFL_DBG(2, "HwSyncStartIo: pCard CanSendIO is FALSE. Put SRB %p in retried Q\n",
            static_cast<void*>(pSrb));
    dfl_list_insert_tail(&pDflRoot->ioMgr.ioRetryQueue, &pIoRequest->ListNodeIORequest);
#endif
    return TRUE;
}

} // namespace

BOOLEAN DFL_TWIN(HwSyncStartIo)(PVOID pDeviceExtension, PVOID pContext) {
    return osi_sync_start_io(static_cast<Card_t*>(pDeviceExtension),
                             static_cast<PSCSI_REQUEST_BLOCK>(pContext));
}

// The translation layer writes local answers and reads parameter lists
// itself: through the buffer's system address, which the port driver gives
// for any request (the virtual address the scatter-gather list was built
// from is the controller's table for a split buffer).
void* osi_cb_data_buffer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    PSCSI_REQUEST_BLOCK pSrb = static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb);
    if (pIoRequest->internalRequest || pSrb == nullptr || pSrb->DataBuffer == nullptr ||
        pSrb->DataTransferLength == 0) {
        return nullptr;
    }
    PVOID pAddress = nullptr;
    if (StorPortGetSystemAddress(pDflRoot->pCard, pSrb, &pAddress) != STOR_STATUS_SUCCESS) {
        DFL_DBG(2, "osi_cb_data_buffer: no system address for SRB %p.\n", static_cast<void*>(pSrb));
        return nullptr;
    }
    return pAddress;
}

// ---- HwStartIo ---------------------------------------------------------------------------------

#if DFL_DUMP_BUILD
// The dump stack sends only SCSI requests; anything else is refused rather
// than reported done with nothing done.
BOOLEAN HwStorStartIo_h(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    if (pSrb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        HwSyncStartIo_h(pDeviceExtension, pSrb);
        return TRUE;
    }
    pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, pDeviceExtension, pSrb);
    return TRUE;
}
#else
namespace {

// The line each refused function is printed with.
const char* osi_refused_function_line(UCHAR function) {
    switch (function) {
        case SRB_FUNCTION_RECEIVE_EVENT:
            return "HwStorStartIo: This is a SRB_FUNCTION_RECEIVE_EVENT request.\n";
        case SRB_FUNCTION_SHUTDOWN:
            return "HwStorStartIo: This is a SRB_FUNCTION_SHUTDOWN request.\n";
        case SRB_FUNCTION_FLUSH:
            return "HwStorStartIo: This is a SRB_FUNCTION_FLUSH request.\n";
        case SRB_FUNCTION_ABORT_COMMAND:
            return "HwStorStartIo: This is a SRB_FUNCTION_ABORT_COMMAND request.\n";
        case SRB_FUNCTION_RELEASE_RECOVERY:
            return "HwStorStartIo: This is a SRB_FUNCTION_RELEASE_RECOVERY request.\n";
        case SRB_FUNCTION_RESET_BUS:
            return "HwStorStartIo: This is a SRB_FUNCTION_RESET_BUS request.\n";
        case SRB_FUNCTION_RESET_DEVICE:
            return "HwStorStartIo: This is a SRB_FUNCTION_RESET_DEVICE request.\n";
        case SRB_FUNCTION_TERMINATE_IO:
            return "HwStorStartIo: This is a SRB_FUNCTION_TERMINATE_IO request.\n";
        case SRB_FUNCTION_WMI:
            return "HwStorStartIo: This is a SRB_FUNCTION_WMI request.\n";
        case SRB_FUNCTION_LOCK_QUEUE:
            return "HwStorStartIo: This is a SRB_FUNCTION_LOCK_QUEUE request.\n";
        case SRB_FUNCTION_UNLOCK_QUEUE:
            return "HwStorStartIo: This is a SRB_FUNCTION_UNLOCK_QUEUE request.\n";
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            return "HwStorStartIo: This is a SRB_FUNCTION_RESET_LOGICAL_UNIT request.\n";
        default:
            return "HwStorStartIo: Unknown SRB function.\n";
    }
}

} // namespace

BOOLEAN HwStorStartIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    switch (pSrb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            // Before the DPC exists the request path is serialised with the
            // interrupt's inline drain.
            if ((pCard->cardFlags & CARD_FLAG_DPC_ENABLED) == 0) {
                StorPortSynchronizeAccess(pCard, HwSyncStartIo, pSrb);
                return TRUE;
            }
            return osi_sync_start_io(pCard, pSrb); // always TRUE

        case SRB_FUNCTION_IO_CONTROL:
            // Kept apart from the interrupt's inline drain as well: an answer
            // handled between a command's post and the dispatcher's last
            // writes would be overwritten, and its SRB completed twice.
            if ((pCard->cardFlags & CARD_FLAG_DPC_ENABLED) == 0) {
                StorPortSynchronizeAccess(pCard, do_ioctl_synchronized, pSrb);
            } else {
                do_ioctl(&pCard->root, pCard, pSrb);
            }
            return TRUE;
        default:
            DFL_DBG(1, "%s", osi_refused_function_line(pSrb->Function));
            pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            StorPortNotification(RequestComplete, pCard, pSrb);
            return TRUE;
    }
}

// ---- the retry and recovery queues -------------------------------------------------------------

namespace {

bool osi_request_gone(IORequest_t* pIoRequest) {
    if (pIoRequest->retryCount > OSI_RETRY_LIMIT || pIoRequest->ioAgeTicks > OSI_QUEUED_AGE_LIMIT) {
        return true;
    }
    if (pIoRequest->pDevice == nullptr || !pIoRequest->pDevice->valid) {
        return true;
    }
    return !pIoRequest->internalRequest &&
           (pIoRequest->pTarget == nullptr || !pIoRequest->pTarget->valid);
}

// Gives up, or sends again, an SMP request of the queue. True when the
// request was given up: ending the port's discovery can remove devices and
// flush this queue. Error retries are bounded by the request's own error
// count; the bound here is that of a DISCOVER asked again for a phy that
// shows no address yet, whose completion then goes on without the phy.
bool osi_restart_smp(Card_t* pCard, IORequest_t* pIoRequest) {
    DflRoot_t* pDflRoot = &pCard->root;
    u32 result = 1;
    if (pIoRequest->retryCount <= DFL_SMP_REISSUE_LIMIT) {
        result = dfl_sasata_smp_request_retry(pDflRoot, pIoRequest);
    }
    if (result == 2 || result == 0) {
        return false; // busy: stays queued; sent: now on its device's list
    }
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    Port_t* pPort = pIoRequest->pPortContext;
    if (pPort != nullptr && pPort->discoveryState == DFL_DISCOVERY_STATE_STARTED) {
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return true;
}

void osi_restart_internal(Card_t* pCard, IORequest_t* pIoRequest) {
    if (dfl_io_sata_start(&pCard->root, pIoRequest) != 0) {
        pIoRequest->ioStarted = 0;
        pIoRequest->ioCompleted = 0;
        DFL_DBG(3, "osi_start_queued_io: dfl_io_sata_start() sent identify command failed.\n");
        return;
    }
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    dfl_io_list_started(pIoRequest, pIoRequest->pDevice, true);
}

void osi_restart_os_request(Card_t* pCard, IORequest_t* pIoRequest) {
    Target_t* pTarget = pIoRequest->pTarget;
    Device_t* pDevice = pTarget->pDevice;
    if (pDevice != nullptr && pDevice->deviceType == DFL_DEVICE_TYPE_SATA &&
        pDevice->pSameDeviceHead != nullptr) {
        pIoRequest->pDevice = pDevice->pSameDeviceHead;
    }
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    osi_start_one_io(pCard, pIoRequest);
}

// Handles one queued request. True when the queue may have been flushed
// meanwhile (a device removed), so that the entry after it may be gone.
bool osi_restart_queued(Card_t* pCard, IORequest_t* pIoRequest, bool canSend) {
    // While the gate is closed, OS requests wait without using up their
    // retries: they are not failures of the device.
    if (!canSend && !pIoRequest->internalRequest) {
        return false;
    }
    pIoRequest->retryCount++;
    if ((pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK) == DFL_IO_REQUEST_SMP) {
        return osi_restart_smp(pCard, pIoRequest);
    }
    if (osi_request_gone(pIoRequest)) {
        bool internal = pIoRequest->internalRequest != 0;
        dfl_list_remove(&pIoRequest->ListNodeIORequest);
        dfl_io_done(&pCard->root, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        // An internal request given up (an IDENTIFY) can take its device.
        return internal;
    }
    if (pIoRequest->internalRequest) {
        osi_restart_internal(pCard, pIoRequest);
    } else {
        osi_restart_os_request(pCard, pIoRequest);
    }
    return false;
}

} // namespace

void osi_start_queued_io(Card_t* pCard, DflListEntry_t* pQueue) {
    static u32 sWalkPass = 0;
    if (dfl_list_empty(pQueue)) {
        return;
    }
    dfl_dbg_print_queue_element(pQueue);
    bool canSend = (pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0;
    // Every request of the queue is handled once per walk; those queued
    // again during it carry the walk's mark and wait for the next tick.
    u32 pass = ++sWalkPass == 0 ? ++sWalkPass : sWalkPass;
    for (DflListEntry_t* pLink = pQueue->flink; pLink != pQueue;) {
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        if (pIoRequest->queueWalkPass == pass) {
            pLink = pLink->flink;
            continue;
        }
        pIoRequest->queueWalkPass = pass;
        DflListEntry_t* pNext = pLink->flink;
        pLink = osi_restart_queued(pCard, pIoRequest, canSend) ? pQueue->flink : pNext;
    }
    dfl_dbg_print_queue_element(pQueue);
}
#endif

DFL_END
