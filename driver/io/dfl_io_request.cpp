// Request completion, abort and the recycling of aborted requests.
#include "io/dfl_io_request.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_iomb.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io.h"
#include "io/dfl_io_done_inline.h"
#include "io/dfl_io_tag.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_start.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_identify.h"
#include "management/dfl_mem_trace.h"

DFL_BEGIN

// Both abort messages are posted with a declared size of 64 bytes.
#define DFL_IO_ABORT_SIZE 64
// Aborted requests older than this (100 ns units) are finished.
#define DFL_IO_RECYCLE_AGE (7ull * 10000000ull)

u32 dfl_io_done(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail,
                const DflSenseData_t* pSense) {
    return dfl_io_done_inline(pDflRoot, pIoRequest, status, detail, pSense);
}

u32 dfl_io_done_internal(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status) {
    DFL_DBG(4, "dfl_io_done: internalRequest\n");
    Device_t* pDevice = pIoRequest->pDevice;
    // A failed IDENTIFY DEVICE to a directly attached SATA device ends its
    // port's discovery, so that the first-load gate does not wait for it. It
    // is known by what it is, not by a body byte a pool record may still
    // hold from its last use.
    if (status != IOSuccess && pDevice != nullptr && pDevice->directlyAttached &&
        pDevice->deviceType == DFL_DEVICE_TYPE_SATA && dfl_io_sata_is_identify(pIoRequest)) {
        Port_t* pPort = pIoRequest->pPortContext;
        if (dfl_sasata_device_in_use(pDevice) && pDevice->registered) {
            // Not the disk's refusal (that removed it): the command timed
            // out or the controller ended it. The link is reset, and the
            // reset's end identifies the disk again; the reset budget
            // bounds the tries, and past it the reset removes the disk.
            dfl_sasata_hardreset_device(pDflRoot, pDevice);
        }
        if (pPort != nullptr) {
            dfl_sasata_discovery_mark_ended(pPort);
        }
        osi_cb_discovery_done(pDflRoot);
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return DFL_SUCCESS;
}

u32 dfl_io_done_after_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail) {
    if (pIoRequest != nullptr && pIoRequest->abortAction == COMPLETE_AFTER_ABORT) {
        status = pIoRequest->savedStatus;
        detail = pIoRequest->savedDetail;
    }
    DFL_DBG(4, "dfl_io_done_after_abort: hostTag = 0x%x, status = %u, detail = %u\n",
            pIoRequest != nullptr ? pIoRequest->hostTag : 0, status, detail);
    return dfl_io_done(pDflRoot, pIoRequest, status, detail, nullptr);
}

void dfl_io_mark_complete_after_abort(IORequest_t* pIoRequest, u32 status, u32 detail) {
    pIoRequest->abortAction = COMPLETE_AFTER_ABORT;
    pIoRequest->savedStatus = status;
    pIoRequest->savedDetail = detail;
}

u32 dfl_io_issue_abort(DflRoot_t* pDflRoot, Device_t* pDevice, const IORequest_t* pAbort,
                       u16 opcode, u32 flag, const IORequest_t* pAborted) {
    u8 payload[IOMB_PAYLOAD_SIZE];
    osi_memset(payload, 0, sizeof(payload));
    dfl_payload_put_word(payload, DFL_IO_MSG_TAG, pAbort->hostTag);
    dfl_payload_put_word(payload, DFL_IO_CMD_DEVICE_ID, pDevice->registeredDeviceId);
    dfl_payload_put_word(payload, DFL_IO_ABORT_TAG_TO_ABORT, flag == 0 ? pAborted->hostTag : 0);
    dfl_payload_put_word(payload, DFL_IO_ABORT_SCOPE, flag);
    return dfl_comm_mpi_issue_cmd(
        pDflRoot, payload, IOMB_CATEGORY_SAS_SATA, opcode, DFL_IO_ABORT_SIZE,
        dfl_queue_num(pDevice->outboundQueueNum, pDevice->inboundQueueNum));
}

bool dfl_io_retry_left(const IORequest_t* pIoRequest) {
    return pIoRequest->ioErrorRetryCount < DFL_IO_RETRY_BUDGET &&
           pIoRequest->retryCount < DFL_IO_RETRY_BUDGET &&
           pIoRequest->ioAgeTicks < DFL_IO_AGE_SECONDS(DFL_IO_RETRY_AGE_SECONDS);
}

u32 dfl_io_request_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest == nullptr || pIoRequest->pDevice == nullptr) {
        DFL_DBG(4, "dfl_io_request_abort: invalid pIoRequest or pDevice.\n");
        return DFL_FAILURE;
    }
    if (pIoRequest->abortCount >= DFL_IO_ABORT_LIMIT) {
        // Off its device's list first: a finished request must not stay
        // linked. dfl_io_done gives its tag back.
        dfl_io_unlist(pIoRequest, pIoRequest->pDevice);
        dfl_io_done_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
        return DFL_SUCCESS;
    }
    pIoRequest->abortCount++;
    u32 kind = pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK;
    DFL_DBG(4, "dfl_io_request_abort: requestType kind 0x%x.\n", kind >> 28);
    u32 result = 0;
    Device_t* pDevice = pIoRequest->pDevice;
    switch (kind) {
        case DFL_IO_REQUEST_SSP:
        case DFL_IO_REQUEST_SSP_TM:
            result = dfl_io_ssp_abort(pDflRoot, pDevice, 0, pIoRequest);
            DFL_DBG(4, "dfl_io_request_abort: abort SSP request, retVal = %d.\n", result);
            break;
        case DFL_IO_REQUEST_STP:
            result = dfl_io_sata_abort(pDflRoot, pDevice, 0, pIoRequest);
            DFL_DBG(4, "dfl_io_request_abort: abort STP request, retVal = %d.\n", result);
            break;
        case DFL_IO_REQUEST_SMP:
            result = dfl_sasata_smp_abort(pDflRoot, pDevice, 0, pIoRequest);
            DFL_DBG(4, "dfl_io_request_abort: abort SMP request, retVal = %d.\n", result);
            break;
        default:
            // Nothing to abort inside the controller, but the attempt is
            // noted like any other.
            DFL_DBG(4, "dfl_io_request_abort: unknown request type.\n");
            break;
    }
    dfl_config_trace_request_abort(pDflRoot, kind >> 28);
    return result;
}

u32 dfl_io_abort_to_queue(DflRoot_t* pDflRoot, Device_t* pOwner, IORequest_t* pIoRequest,
                          u32 status, u32 detail) {
    dfl_io_mark_complete_after_abort(pIoRequest, status, detail);
    u32 result = dfl_io_request_abort(pDflRoot, pIoRequest);
    if (pIoRequest->ioCompleted) {
        return result; // the abort limit finished it
    }
    pIoRequest->ioAborted = 1;
    pIoRequest->pDevice = nullptr;
    dfl_io_unlist(pIoRequest, pOwner);
    dfl_list_insert_tail(&pDflRoot->ioMgr.ioAbortQueue, &pIoRequest->ListNodeIORequest);
    return result;
}

// The age counts from when the request started, in 64 bits so that it
// never wraps back to young.
void dfl_io_recycle_iorequests(DflRoot_t* pDflRoot) {
    u64 now = 0;
    osi_query_system_time(&now);
    DflListEntry_t* pHead = &pDflRoot->ioMgr.ioAbortQueue;
    for (DflListEntry_t* pLink = pHead->flink; pLink != pHead;) {
        DflListEntry_t* pNext = pLink->flink;
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pLink, IORequest_t, ListNodeIORequest);
        u64 age = now >= pIoRequest->timeStampStart ? now - pIoRequest->timeStampStart : 0;
        DFL_DBG(3,
                "dfl_io_recycle_iorequests: pIoRequest=%p, pIoRequest->pDevice=%p, "
                "pIoRequest->pTarget=%p\n",
                static_cast<void*>(pIoRequest), static_cast<void*>(pIoRequest->pDevice),
                static_cast<void*>(pIoRequest->pTarget));
        DFL_DBG(3,
                "dfl_io_recycle_iorequests: currentTime=0x%llx, timeStampStart=0x%llx, "
                "timePassed=%llu, limit=%llu\n",
                static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(pIoRequest->timeStampStart),
                static_cast<unsigned long long>(age),
                static_cast<unsigned long long>(DFL_IO_RECYCLE_AGE));
        if (age > DFL_IO_RECYCLE_AGE) {
            if (pIoRequest->internalRequest == 1) {
                DFL_DBG(3, "dfl_io_recycle_iorequests: internal Request, pIoRequest=%p, IO done.\n",
                        static_cast<void*>(pIoRequest));
            } else {
                DFL_DBG(3, "dfl_io_recycle_iorequests: external equest, pIoRequest=%p, IO done.\n",
                        static_cast<void*>(pIoRequest));
            }
            dfl_list_remove(&pIoRequest->ListNodeIORequest);
            dfl_io_done_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
        }
        pLink = pNext;
    }
}

DFL_END
