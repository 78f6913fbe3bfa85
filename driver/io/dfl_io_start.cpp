// Request start, and the flushes of one device or of everything.
#include "io/dfl_io_start.h"
#include "io/dfl_io_start_inline.h"

#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_scsi.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_ssp_start.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_translate.h"

// Accepts SATA requests for a device and ends requests in bulk when one device or the whole driver
// layer is flushed. The start step in the inline header hands SATA requests to dfl_io_start_sata,
// which translates one at once if the device's pending list is empty and otherwise parks it at the
// tail. That list, its count numPendingIOs and the ioStarted flag are the state shared by both
// halves: the start sets them, and the one-device flush reads ioStarted to choose between
// finishing a request and waiting for the controller. A request has a single list node, so it
// waits on one list at a time. The flush of everything leaves its requests linked, so the lists
// must be rebuilt afterwards.
DFL_BEGIN

#define DFL_SATA_PENDING_LIMIT 255

#if DFL_DUMP_BUILD
#define DFL_DUMP_FIRST_SATA_US 3000000
u32 gDumpFirstSataIo = 1;
#endif

namespace {

// Prepares the body before it is known whether the request is sent now or parked, so a parked
// request already carries what its later start needs.
void dfl_io_build_sata_body(IORequest_t* pIoRequest, Device_t* pDevice) {
    const ScsiRequest_t* pCmnd = pIoRequest->pScsiRequest;
    SataRequestBody_t* pBody = &pIoRequest->sataRequestBody;
    pBody->reserved[0] = 0;
    pBody->reserved[1] = 0;
    pBody->pSatDevData = &pDevice->satDevData;
    pBody->dataLength = pCmnd->dataLength;
    if (pCmnd->dataLength != 0) {
        pBody->sgl = pCmnd->sgl;
        pIoRequest->sglPresent = 1;
    } else {
        // A command without data gets a zeroed scatter list, so nothing left in the request from
        // earlier use can be taken for a buffer.
        osi_memset(&pBody->sgl, 0, sizeof(pBody->sgl));
        pIoRequest->sglPresent = 0;
    }
}

} // namespace

#if DFL_DUMP_BUILD
namespace {

// The dump stack's first SATA request gives the device time to settle. A
// request still on the device's list gets that time and a drain to finish:
// it is never reported done for a disk that did not answer it.
void dfl_io_dump_first_sata(DflRoot_t* pDflRoot, Device_t* pDevice) {
    if (gDumpFirstSataIo != 1) {
        return;
    }
    // Cleared before the delay and the poll, so a SATA start made from within them would not wait
    // a second time.
    gDumpFirstSataIo = 0;
    DFL_DBG(3, "dfl_io_start_h: pDevice->numPendingIOs=%d", pDevice->numPendingIOs);
    osi_delay_us(DFL_DUMP_FIRST_SATA_US);
    // The poll may or may not empty the list. Nothing is decided here: the caller tests the list
    // again and queues behind whatever is still on it.
    if (!dfl_list_empty(&pDevice->pendingIOs)) {
        osi_poll_completions_h(pDflRoot, nullptr);
        DFL_DBG(3, "dfl_io_start_h: pDevice->numPendingIOs=%d", pDevice->numPendingIOs);
    }
    DFL_DBG(3, "dfl_io_start_h: first io\n");
}

} // namespace
#endif

// The device pointer is tested because a null device is one of the reasons a request is refused
// and ends up here.
void dfl_io_log_unusable(const IORequest_t* pIoRequest) {
    const Device_t* pDevice = pIoRequest->pDevice;
    DFL_DBG(3, "dfl_io_start: Invalid device\n");
    if (pDevice != nullptr) {
        DFL_DBG(3,
                "dfl_io_start: pDevice=%p, registered=%d, valid=%d, deviceState=%d, "
                "resetCount=%d\n",
                static_cast<const void*>(pDevice), pDevice->registered, pDevice->valid,
                pDevice->deviceState, pDevice->resetCount);
    }
    DFL_DBG(3, "dfl_io_start: pIoRequest=%p, pTarget=%p, requestType=0x%x\n",
            static_cast<const void*>(pIoRequest), static_cast<const void*>(pIoRequest->pTarget),
            pIoRequest->requestType);
}

// IO_SUCCESS means the request was accepted, not that it was sent: it may be parked, answered
// locally or on its way. With any other result the request was put on no list here and the count
// is unchanged.
u32 dfl_io_start_sata(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice) {
    DFL_DBG(4, "dfl_io_start: SATA request, initialize sataRequestBody.\n");
    dfl_io_build_sata_body(pIoRequest, pDevice);
#if DFL_DUMP_BUILD
    dfl_io_dump_first_sata(pDflRoot, pDevice);
#endif
    if (!dfl_list_empty(&pDevice->pendingIOs)) {
        // The limit is tested before the insert: at 254 pending the request is parked and the
        // count becomes 255, and the next one gets IO_BUSY with the list untouched. An empty list
        // skips this test.
        if (pDevice->numPendingIOs >= DFL_SATA_PENDING_LIMIT) {
            DFL_DBG(3, "dfl_io_start: list not empty, and IO busy.\n");
            return IO_BUSY;
        }
#if DFL_DUMP_BUILD
        DFL_DBG(3, "dfl_io_start: list not empty, and insert the IO to pending queue.\n");
#else
        DFL_DBG(4, "dfl_io_start: list not empty, and insert the IO to pending queue.\n");
#endif
        // A flush relies on this zero: it tells that the controller never saw the request, so it
        // can be finished at once instead of waiting for an answer.
        pIoRequest->ioStarted = 0;
        pIoRequest->ioCompleted = 0;
        dfl_list_insert_tail(&pDevice->pendingIOs, &pIoRequest->ListNodeIORequest);
        pDevice->numPendingIOs++;
        return IO_SUCCESS;
    }
    DFL_DBG(4, "dfl_io_start: Start a SATA IO request\n");
    u32 result = dfl_io_sata_cdb_analyze(pDflRoot, pIoRequest);
    if (result != IO_SUCCESS) {
#if DFL_DUMP_BUILD
        DFL_DBG(2, "dfl_io_start_h: failed to send IO request.\n");
#else
        DFL_DBG(2, "dfl_io_start: failed to send IO request.\n");
#endif
        // Both flags are reset because the translation may have changed them before it failed; the
        // request goes back to the caller as one that was never sent.
        pIoRequest->ioStarted = 0;
        pIoRequest->ioCompleted = 0;
        return result;
    }
    // A finished request must stay off the pending list, where it would be counted and would hold
    // up later requests although no answer is due for it.
    if (pIoRequest->ioStarted == 0 && pIoRequest->ioCompleted == 1) {
        return IO_SUCCESS; // answered locally and already finished
    }
#if DFL_DUMP_BUILD
    // The dump build polls for the answer inside the translation: a command
    // of several steps (a stop's flush, then STANDBY) may have put itself
    // back at the head of the list already. A second insert would link it
    // twice and start it over and over.
    if (dfl_list_linked(&pIoRequest->ListNodeIORequest)) {
        return IO_SUCCESS;
    }
#endif
    DFL_DBG(4, "dfl_io_start: sucess to send IO request.\n");
    // Inserted at the head, so a sent request stands before any that wait unsent. This call also
    // sets ioStarted and raises numPendingIOs.
    dfl_io_list_started(pIoRequest, pDevice, true);
    return IO_SUCCESS;
}

u32 dfl_io_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_start_inline(pDflRoot, pIoRequest);
}

// ---- counts and flushes ------------------------------------------------------------------------

u32 dfl_io_get_outstanding_io_count(DflRoot_t* pDflRoot) {
    u32 count = 0;
    for (u32 path = 0; path < dfl_devmap_path_count(); path++) {
        for (u32 target = 0; target < dfl_devmap_target_count(); target++) {
            const Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[path][target];
            // The counter of an unused slot is ignored. With two valid targets at 3 and 2 and an
            // invalid one still showing 7, the result is 5.
            if (pTarget->valid) {
                count += pTarget->numberOutstandingIOs;
            }
        }
    }
    return count;
}

namespace {

// Finishes the OS requests of one list with a bus reset without unlinking
// them: the caller re-initialises the modules, which empties every list.
void dfl_io_finish_listed(DflRoot_t* pDflRoot, DflListEntry_t* pHead, const char* pName) {
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
        // Taken before the request is finished, so the walk does not read the link of a request
        // that has already been handed back. The next request itself must still be on the list
        // afterwards.
        DflListEntry_t* pNext = pLink->flink;
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        // Internal requests and those not marked valid have no OS request to answer, so they are
        // only logged.
        if (pIoRequest->valid == 1 && pIoRequest->internalRequest == 0) {
            dfl_io_done(pDflRoot, pIoRequest, IOBusReset, IO_DETAIL_SHUTDOWN_FLUSH, nullptr);
        } else {
            DFL_DBG(2, "dfl_io_complete_all_outstandingio: %s, pRequest = %p.\n", pName,
                    static_cast<void*>(pIoRequest));
        }
        pLink = pNext;
    }
}

} // namespace

// Covers the pending list of each device that has one of the target protocols, then the three
// queues of the I/O manager. As a request sits on one list at a time, it is not finished twice.
void dfl_io_complete_all_outstandingio(DflRoot_t* pDflRoot) {
    DflListEntry_t* pDevices = &pDflRoot->sasataMgr.deviceList;
    // The device's link is read after its requests are finished, so devices must stay on this list
    // during the walk.
    for (DflListEntry_t* pLink = pDevices->flink; pLink != pDevices; pLink = pLink->flink) {
        Device_t* pDevice = DFL_CONTAINER_OF(pLink, Device_t, deviceListLink);
        if (pDevice->targetProtocols & DFL_TARGET_PROTOCOLS) {
            dfl_io_finish_listed(pDflRoot, &pDevice->pendingIOs, "pendingIOs");
        }
    }
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    dfl_io_finish_listed(pDflRoot, &pIoMgr->ioRetryQueue, "ioRetryQueue");
    dfl_io_finish_listed(pDflRoot, &pIoMgr->ioRecoveryQueue, "ioRecoveryQueue");
    dfl_io_finish_listed(pDflRoot, &pIoMgr->ioAbortQueue, "ioAbortQueue");
}

namespace {

// The request will be finished with the flush's status, by the flush itself
// or, when the controller still holds it, by its completion.
void dfl_io_mark_flushed(IORequest_t* pIoRequest, u32 status) {
    dfl_io_mark_complete_after_abort(pIoRequest, status, IO_DETAIL_NONE);
    pIoRequest->ioAborted = 1;
    // The device may be removed while the request waits for its completion, so the tie is cut
    // here. Anything that needs the device through the request has to run before this.
    pIoRequest->pDevice = nullptr;
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
}

// Matching by target also catches requests issued through another device entry of the same target.
// Without the null test, a request with no target would match any device that has none either.
bool dfl_io_belongs_to(const IORequest_t* pIoRequest, const Device_t* pDevice) {
    return pIoRequest->pDevice == pDevice ||
           (pIoRequest->pTarget != nullptr && pIoRequest->pTarget == pDevice->pTarget);
}

// Finishes each match at once, whatever its ioStarted says, and leaves numPendingIOs alone, unlike
// the flush of a pending list.
void dfl_io_flush_queue(DflRoot_t* pDflRoot, DflListEntry_t* pHead, Device_t* pDevice, u32 status) {
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
        DflListEntry_t* pNext = pLink->flink;
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        if (dfl_io_belongs_to(pIoRequest, pDevice)) {
            // Unlinks the request before it is finished, so dfl_io_done gets one that is on no
            // list. The walk goes on from the link saved above.
            dfl_io_mark_flushed(pIoRequest, status);
#if !DFL_DUMP_BUILD
            dfl_sasata_smp_queued_request_lost(pDflRoot, pIoRequest);
#endif
            dfl_io_done(pDflRoot, pIoRequest, status, IO_DETAIL_NONE, nullptr);
        }
        pLink = pNext;
    }
}

// A started request waits on the abort queue for the controller's answer;
// one that never went out is finished now.
void dfl_io_flush_listed_request(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pOwner,
                                 u32 status) {
    // Read before the request is marked, so the choice below rests on the state it had while
    // listed.
    bool started = pIoRequest->ioStarted == 1;
    // The owner is passed separately and the tag goes back first, because marking clears the
    // request's own device pointer.
    dfl_io_sata_release_ncqtag(pIoRequest, pOwner);
    dfl_io_mark_flushed(pIoRequest, status);
    // pOwner must be the device whose list held the request, or the wrong count drops; the test
    // keeps it from passing below zero. With one started and one waiting request, the count goes
    // from 2 to 0, the first moves to the abort queue and the second is finished with the status.
    if (pOwner->numPendingIOs > 0) {
        pOwner->numPendingIOs--;
    }
    if (started) {
        dfl_list_insert_tail(&pDflRoot->ioMgr.ioAbortQueue, &pIoRequest->ListNodeIORequest);
    } else {
        dfl_io_done(pDflRoot, pIoRequest, status, IO_DETAIL_NONE, nullptr);
    }
}

} // namespace

#if !DFL_DUMP_BUILD
namespace {

// The protocol bits are tested independently, so a device with several of them gets an abort for
// each. The arguments 1 and null ask for the whole device, where the head-list flush passes 0 and
// one request.
void dfl_io_abort_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    if (pDevice->targetProtocols & DFL_PROTOCOL_SSP) {
        DFL_DBG(3, "dfl_io_complete_one_device_all_io: Send SSP_ABORT command\n");
        dfl_io_ssp_abort(pDflRoot, pDevice, 1, nullptr);
    }
    if (pDevice->targetProtocols & DFL_PROTOCOL_SMP) {
        DFL_DBG(3, "dfl_io_complete_one_device_all_io: Send SMP_ABORT command\n");
        dfl_sasata_smp_abort(pDflRoot, pDevice, 1, nullptr);
    }
    if (pDevice->targetProtocols & (DFL_PROTOCOL_STP | DFL_PROTOCOL_SATA)) {
        DFL_DBG(3, "dfl_io_complete_one_device_all_io: Send STP_ABORT command\n");
        dfl_io_sata_abort(pDflRoot, pDevice, 1, nullptr);
    }
}

// Pass 0 shows the queues before the retry queue is flushed, pass 1 after that and before the
// recovery queue is.
void dfl_io_print_queues(DflRoot_t* pDflRoot, u32 pass) {
    DFL_DBG(3, "dfl_io_complete_one_device_all_io: %u: print ioRetryQueue.\n", pass);
    dfl_dbg_print_queue_element(&pDflRoot->ioMgr.ioRetryQueue);
    DFL_DBG(3, "dfl_io_complete_one_device_all_io: %u: print ioRecoveryQueue.\n", pass);
    dfl_dbg_print_queue_element(&pDflRoot->ioMgr.ioRecoveryQueue);
}

} // namespace
#endif

namespace {

// The requests of a device seen through another port wait on the ring
// head's list; a started one is aborted on its own first.
void dfl_io_flush_from_head(DflRoot_t* pDflRoot, Device_t* pDevice, u32 status) {
    Device_t* pHead = pDevice->pSameDeviceHead;
    // When the device is its own head, the caller has already flushed this list; with no head or
    // an empty list there is nothing to do.
    if (pHead == nullptr || pHead == pDevice || dfl_list_empty(&pHead->pendingIOs)) {
        DFL_DBG(3, "dfl_iocomplete_one_device_all_io: pSATADeviceHead=%p.\n",
                static_cast<void*>(pHead));
        return;
    }
    DflListEntry_t* pList = &pHead->pendingIOs;
    for (DflListEntry_t* pLink = pList->flink; pLink != pList;) {
        DflListEntry_t* pNext = pLink->flink;
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        // Requests that carry no target (internal ones) are the head's own.
        if (pIoRequest->pTarget != nullptr && pIoRequest->pTarget == pDevice->pTarget) {
            // The abort must come before the flush below, which clears the request's device and
            // moves it to the abort queue. A request that was never sent needs no abort.
            if (pIoRequest->ioStarted == 1) {
                dfl_io_sata_abort(pDflRoot, pDevice, 0, pIoRequest);
            }
            // The head is passed as owner because its list held the request, so its count has to
            // drop. Requests of other targets stay on the list untouched.
            dfl_io_flush_listed_request(pDflRoot, pIoRequest, pHead, status);
        }
        pLink = pNext;
    }
}

} // namespace

// Works from the shared queues inward: retry queue, recovery queue, the device's own list, then
// the ring head's list. Started requests can still be on the abort queue when this returns, so the
// caller cannot take them as finished.
void dfl_io_complete_one_device_all_io(DflRoot_t* pDflRoot, Device_t* pDevice, u32 status) {
    if (pDevice == nullptr) {
        return;
    }
    DFL_DBG(3, "dfl_io_complete_one_device_all_io: pDevice=%p, pTarget=%p.\n",
            static_cast<void*>(pDevice), static_cast<void*>(pDevice->pTarget));
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
#if !DFL_DUMP_BUILD
    dfl_io_print_queues(pDflRoot, 0);
#endif
    DFL_DBG(3, "dfl_io_complete_one_device_all_io: Complete the IOs in the retry Q\n");
    dfl_io_flush_queue(pDflRoot, &pIoMgr->ioRetryQueue, pDevice, status);
#if !DFL_DUMP_BUILD
    dfl_io_print_queues(pDflRoot, 1);
#endif
    DFL_DBG(3, "dfl_io_complete_one_device_all_io: Complete the IOs in the recovery Q\n");
    dfl_io_flush_queue(pDflRoot, &pIoMgr->ioRecoveryQueue, pDevice, status);
#if !DFL_DUMP_BUILD
    // Sent while the started requests are still listed and still name their device; the walk below
    // removes both ties.
    dfl_io_abort_device(pDflRoot, pDevice);
    DFL_DBG(3, "dfl_io_complete_one_device_all_io: complete pDevice->pendingIOs commands.\n");
#else
    DFL_DBG(4, "dfl_io_complete_one_device_all_io: complete pDevice->pendingIOs commands.\n");
#endif
    DflListEntry_t* pList = &pDevice->pendingIOs;
    // No ownership test is needed, as whatever is on this list is counted on this device. Each
    // pass unlinks its request, so the next link is saved first.
    for (DflListEntry_t* pLink = pList->flink; pLink != pList;) {
        DflListEntry_t* pNext = pLink->flink;
        dfl_io_flush_listed_request(
            pDflRoot, DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest), pDevice, status);
        pLink = pNext;
    }
    dfl_io_flush_from_head(pDflRoot, pDevice, status);
}

DFL_END
