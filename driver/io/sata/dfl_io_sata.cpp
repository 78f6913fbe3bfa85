// The SATA transport: the command message with its ATA protocol word, FIS
// and scatter-gather element; the completion by controller status with the
// retry and reset classes; the device's next request; SATA events; SATA_ABORT
// and its answer; the stop-adapter sweep's cache flush.
#include "io/sata/dfl_io_sata.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_io_status.h"
#include "dfl_iomb.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata_translate.h"

// Posts SATA commands to the controller and turns its answers into requests that are finished,
// sent again or aborted. The head of a device's pending list is taken off, given an NCQ tag if its
// type is FPDMA, posted and listed again as started. The completion finds it by host tag, unlists
// it, returns the NCQ tag, acts on the status, and only then starts the next head. Events and
// abort answers join the same cycle, by aborting a request, resetting the device or starting its
// next head. The device's pending list, NCQ bitmap and deviceState are the state these paths
// share.
DFL_BEGIN

namespace {

// SATA command payload.
constexpr u32 kCmdProtocol = 12;
// A byte offset into the u8 payload; the FIS is copied there as raw bytes and not put word by
// word.
constexpr u32 kCmdFis = 16;
constexpr u32 kSataStartSize = 60;

// SATA completion and event payloads.
constexpr u32 kCompFis = 12;
// Four bytes after kCompFis, so the completion callback gets the first FIS word and what follows
// it as two pointers into one payload.
constexpr u32 kCompFisData = 16;

// Keeps bits 15:8 of requestType, protocol and direction, and drops the kind in the top bits:
// 0x20001D00 becomes 0x1D00.
constexpr u32 kProtocolMask = 0xFF00u;
constexpr u32 kRequestBit4 = 0x10u;
constexpr u32 kNcqTagShift = 16;

bool is_fpdma(u32 requestType) {
    return requestType == DFL_SATA_REQUEST_FPDMA_IN || requestType == DFL_SATA_REQUEST_FPDMA_OUT;
}

// The types that put a protocol in the command word but need no NCQ tag. FPDMA is tested apart by
// is_fpdma, and the flush falls to the default, so its word has no protocol bits.
bool carries_protocol(u32 requestType) {
    switch (requestType) {
        case DFL_SATA_REQUEST_NON_DATA:
        case DFL_SATA_REQUEST_PIO_IN:
        case DFL_SATA_REQUEST_PIO_OUT:
        case DFL_SATA_REQUEST_DMA_IN:
        case DFL_SATA_REQUEST_DMA_OUT:
            return true;
        default:
            return false;
    }
}

// A command that moves no data carries neither a length nor a list, whatever
// the request's body held before.
bool moves_data(u32 requestType) {
    return requestType != DFL_SATA_REQUEST_NON_DATA && requestType != DFL_SATA_REQUEST_FLUSH;
}

// Packs flags bit 0, the NCQ tag and the protocol into one word. With DFL_SATA_REQUEST_FPDMA_IN,
// tag 5 and flags 1 the parts are 0x01000000, 0x00050000 and 0x1D00, together 0x01051D00. For
// types other than FPDMA the caller passes tag 0, which leaves the tag field empty.
u32 protocol_word(const IORequest_t* pIoRequest, u32 ncqTag) {
    u32 type = pIoRequest->requestType;
    u32 word = (pIoRequest->sataRequestBody.flags & 1u) << 24;
    if (is_fpdma(type) || carries_protocol(type)) {
        word |= ncqTag << kNcqTagShift | (type & kProtocolMask) | ((type & kRequestBit4) ? 4u : 0u);
    }
    return word;
}

void build_command(u8* pPayload, const IORequest_t* pIoRequest, u32 word) {
    const SataRequestBody_t* pBody = &pIoRequest->sataRequestBody;
    bool data = moves_data(pIoRequest->requestType);
    // The caller's payload is an uninitialized local array, so it is cleared first; fields not
    // written below, such as the list of a command without data, then go out as zero.
    osi_memset(pPayload, 0, IOMB_PAYLOAD_SIZE);
    // The controller's answer carries this tag back, and request_of_answer compares it with the
    // request's hostTag, so it must be set before the command is built.
    dfl_payload_put_word(pPayload, DFL_IO_MSG_TAG, pIoRequest->hostTag);
    dfl_payload_put_word(pPayload, DFL_IO_CMD_DEVICE_ID, pIoRequest->pDevice->registeredDeviceId);
    dfl_payload_put_word(pPayload, DFL_IO_CMD_DATA_LENGTH, data ? pBody->dataLength : 0);
    dfl_payload_put_word(pPayload, kCmdProtocol, word);
    osi_memcpy(pPayload + kCmdFis, pBody->fis, SATA_FIS_LENGTH);
    if (data && pIoRequest->sglPresent) {
        dfl_io_put_sgl(pPayload, &pBody->sgl);
    }
}

// A SATA command request: a request of the SATA kind other than an abort.
bool is_sata_command(const IORequest_t* pIoRequest) {
    // An abort has the same kind bits as a command, so the mask alone would let it through and it
    // has to be excluded by its full type.
    return (pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK) == DFL_IO_REQUEST_STP &&
           pIoRequest->requestType != DFL_SATA_REQUEST_ABORT;
}

// The live SATA command request a controller answer names by its tag.
IORequest_t* request_of_answer(DflRoot_t* pDflRoot, u32 tag) {
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    // The stored hostTag must equal the answer's tag because dfl_io_sata_completed_rsp zeroes it
    // when it gives the tag back. A second answer for a finished command with a nonzero tag then
    // no longer matches.
    if (pIoRequest == nullptr || pIoRequest->hostTag != tag || !pIoRequest->valid ||
        !is_sata_command(pIoRequest)) {
        return nullptr;
    }
    return pIoRequest;
}

} // namespace

// ---- NCQ tags ----------------------------------------------------------------------------------

u32 dfl_io_sata_get_ncqtag(SataDeviceData_t* pSatDevData, u32* pTag) {
    // The device's own limit, capped at the ATA limit so that the shift below stays inside the
    // bitmap. A depth of 0 skips the loop and fails, and on failure *pTag is left as it was.
    u32 depth = pSatDevData->sataNCQMaxIO < ATA_NCQ_TAGS ? pSatDevData->sataNCQMaxIO : ATA_NCQ_TAGS;
    for (u32 tag = 0; tag < depth; tag++) {
        // With a depth of 32 and a bitmap of 0xB, tags 0, 1 and 3 are taken, so tag 2 is handed
        // out and the bitmap becomes 0xF.
        if ((pSatDevData->ncqTagBitmap & (1u << tag)) == 0) {
            pSatDevData->ncqTagBitmap |= 1u << tag;
            *pTag = tag;
            return DFL_SUCCESS;
        }
    }
    return DFL_FAILURE;
}

// Clearing a tag that is free already also succeeds. A double return is therefore not noticed here
// and could free a tag that another request has since been given; ncqTagHeld in the request is
// what prevents that.
u32 dfl_io_sata_put_ncqtag(SataDeviceData_t* pSatDevData, u32 tag) {
    if (tag >= pSatDevData->sataNCQMaxIO || tag >= ATA_NCQ_TAGS) {
        return DFL_FAILURE;
    }
    pSatDevData->ncqTagBitmap &= ~(1u << tag);
    return DFL_SUCCESS;
}

void dfl_io_sata_release_ncqtag(IORequest_t* pIoRequest, Device_t* pDevice) {
    if (pIoRequest->ncqTagHeld == 0) {
        return;
    }
    // Cleared before the return, and also when there is no device, so a second call on the same
    // request does nothing.
    pIoRequest->ncqTagHeld = 0;
    if (pDevice != nullptr) {
        dfl_io_sata_put_ncqtag(&pDevice->satDevData, pIoRequest->ncqTag);
    }
}

// ---- the command -------------------------------------------------------------------------------

u32 dfl_io_sata_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    Device_t* pDevice = pIoRequest->pDevice;
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_start: pDevice = NULL\n");
        return IO_NODEVICE;
    }
    u32 ncqTag = 0;
    bool fpdma = is_fpdma(pIoRequest->requestType);
    if (fpdma) {
        // The tag is part of the protocol word, so it is taken before the message is built. When
        // none is free the request holds nothing, and IO_BUSY lets the next-request step park it
        // for a retry.
        if (dfl_io_sata_get_ncqtag(&pDevice->satDevData, &ncqTag) != 0) {
            DFL_DBG(3, "dfl_io_sata_start: no free NCQ tag.\n");
            return IO_BUSY;
        }
        // Tag and flag are kept in the request because the completion, an event or the failed post
        // below has to give the tag back later.
        pIoRequest->ncqTag = ncqTag;
        pIoRequest->ncqTagHeld = 1;
    }
    u8 payload[IOMB_PAYLOAD_SIZE];
    build_command(payload, pIoRequest, protocol_word(pIoRequest, ncqTag));
    u32 result = dfl_comm_mpi_issue_cmd(
        pDflRoot, payload, IOMB_CATEGORY_SAS_SATA, OPC_INB_SATA_START, kSataStartSize,
        dfl_queue_num(pDevice->outboundQueueNum, pDevice->inboundQueueNum));
    if (result != 0) {
        DFL_DBG(3, "dfl_io_sata_start: dfl_comm_mpi_issue_cmd() returned with status %d\n", result);
        // A message that was not posted gets no completion, so this is the place to return the
        // tag; otherwise each failed post would cost the device one tag.
        dfl_io_sata_release_ncqtag(pIoRequest, pDevice);
    }
    return result;
}

// ---- the next request of a device --------------------------------------------------------------

namespace {

// An internal request goes only to a device that is registered, operational
// and in use.
u32 dfl_io_sata_start_internal(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    // The caller handles IO_NODEVICE by the device's state: a request for a device that is not
    // operational waits on the recovery queue, any other one ends as failed.
    Device_t* pDevice = pIoRequest->pDevice;
    if (pDevice == nullptr || !pDevice->registered ||
        pDevice->deviceState != DFL_DEVICE_STATE_OPERATIONAL ||
        !dfl_sasata_device_in_use(pDevice)) {
        DFL_DBG(3, "dfl_io_sata_start_next_io_for_device: return IO_NODEVICE.\n");
        return IO_NODEVICE;
    }
    return dfl_io_sata_start(pDflRoot, pIoRequest);
}

// A request that cannot go now waits on a queue of the timer's; the dump
// build has no timer, so it goes back to the dump stack as busy instead.
void dfl_io_sata_park(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, DflListEntry_t* pQueue) {
#if DFL_DUMP_BUILD
    (void)pQueue;
    dfl_io_done(pDflRoot, pIoRequest, IOFailed,
                pIoRequest->internalRequest ? IO_DETAIL_GIVEN_UP : IO_DETAIL_BUSY, nullptr);
#else
    (void)pDflRoot;
    // The request must be off its device's list by now, since ListNodeIORequest is the one link
    // for both lists. ioStarted is cleared so that a later pass does not take it for a command in
    // flight.
    pIoRequest->ioStarted = 0;
    dfl_list_insert_tail(pQueue, &pIoRequest->ListNodeIORequest);
#endif
}

// What becomes of a head that did not go to the controller.
void dfl_io_sata_not_started(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                             u32 result) {
    // The request is off the pending list here, so each branch must park it or end it, or it would
    // be lost. IO_NODEVICE on an operational device and IO_ERROR of an internal request both reach
    // the last branch and end as given up.
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    if (result == IO_BUSY) {
        dfl_io_sata_park(pDflRoot, pIoRequest, &pIoMgr->ioRetryQueue);
    } else if (result == IO_NODEVICE && pDevice->deviceState != DFL_DEVICE_STATE_OPERATIONAL) {
        dfl_io_sata_park(pDflRoot, pIoRequest, &pIoMgr->ioRecoveryQueue);
    } else if (result == IO_ERROR && pIoRequest->internalRequest == 0) {
        // Refused as it would be at its start: an error, not a lost device.
        dfl_io_done(pDflRoot, pIoRequest, IOEdcError, IO_DETAIL_NONE, nullptr);
    } else {
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
    }
}

} // namespace

u32 dfl_io_sata_start_next_io_for_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    // A missing or invalid device counts as success with nothing to start, so callers may pass the
    // device of a request without checking it first.
    if (pDevice == nullptr || !pDevice->valid) {
        DFL_DBG(3, "dfl_io_sata_start_next_io_for_device: invalid pDevice=%p.\n",
                static_cast<void*>(pDevice));
        return DFL_SUCCESS;
    }
    // Each pass takes one head off. The loop goes on after a local answer or a request that could
    // not start, and stops at the first command the controller accepts, which keeps one command in
    // flight.
    while (!dfl_list_empty(&pDevice->pendingIOs)) {
        IORequest_t* pHead =
            DFL_CONTAINER_OF(pDevice->pendingIOs.flink, IORequest_t, ListNodeIORequest);
        // Testing the head is enough, because a started request is put back at the front of the
        // list and the waiting ones stay behind it.
        if (pHead->ioStarted == 1) {
            return DFL_SUCCESS; // in flight already
        }
        // Off the list while it is handled: a local answer hands the SRB,
        // and the link in its extension, back to the port driver.
        dfl_io_unlist(pHead, pDevice);
        // Internal requests bring a finished FIS and skip the translation of a CDB; the others are
        // translated and sent by dfl_io_sata_cdb_analyze.
        u32 result = pHead->internalRequest ? dfl_io_sata_start_internal(pDflRoot, pHead)
                                            : dfl_io_sata_cdb_analyze(pDflRoot, pHead);
        if (result == IO_SUCCESS) {
            if (pHead->ioCompleted == 1) {
                continue; // answered locally
            }
            // Back at the head, where the started test above holds the requests behind it until
            // the completion unlists this one.
            dfl_io_list_started(pHead, pDevice, true);
            return DFL_SUCCESS;
        }
        dfl_io_sata_not_started(pDflRoot, pHead, pDevice, result);
    }
    return DFL_SUCCESS;
}

// ---- completion --------------------------------------------------------------------------------

namespace {

// The request goes back to the head of its device's list and is sent again
// by the next-request step.
void dfl_io_sata_requeue(IORequest_t* pIoRequest, Device_t* pDevice) {
    // This count is what dfl_io_sata_reset_class compares with its limit of two. ioStarted is
    // cleared after the listing, so the next-request step sees a head it may send.
    pIoRequest->ioErrorRetryCount++;
    dfl_io_list_started(pIoRequest, pDevice, true);
    pIoRequest->ioStarted = 0;
}

void dfl_io_sata_retry_or_fail(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                               u32 failure) {
    // The retry only lists the request again; the command goes out when dfl_io_sata_completed_rsp
    // calls the next-request step after the status is handled. With no retry left the request ends
    // here with the caller's failure code.
    if (dfl_io_retry_left(pIoRequest)) {
        dfl_io_sata_requeue(pIoRequest, pDevice);
    } else {
        dfl_io_done(pDflRoot, pIoRequest, failure,
                    failure == IOFailed ? IO_DETAIL_GIVEN_UP : IO_DETAIL_NONE, nullptr);
    }
}

void dfl_io_sata_aborted(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice) {
    DFL_DBG(3, "dfl_io_sata_completed_rsp: SSA_IO_ABORTED, tag 0x%x\n", pIoRequest->hostTag);
    // abortAction was chosen when the abort was asked for: send the command again, end it with the
    // saved status and detail, or, with neither recorded, end it as failed.
    switch (pIoRequest->abortAction) {
        case RETRY_AFTER_ABORT:
            dfl_io_sata_retry_or_fail(pDflRoot, pIoRequest, pDevice, IOFailed);
            break;
        case COMPLETE_AFTER_ABORT:
            dfl_io_done(pDflRoot, pIoRequest, pIoRequest->savedStatus, pIoRequest->savedDetail,
                        nullptr);
            break;
        default:
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
            break;
    }
}

// The reset class: two error retries, then a hard reset of the device
// (unless one was issued already), and every request of the device ends.
void dfl_io_sata_reset_class(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                             u32 status) {
    DFL_DBG(1,
            "dfl_io_sata_completed_rsp: status = 0x%x, pDevice = %p, deviceState = %d, "
            "ioErrorRetryCount = %d\n",
            status, static_cast<void*>(pDevice), pDevice->deviceState,
            pIoRequest->ioErrorRetryCount);
    DFL_DBG(1, "  pRequest-> SATA commnad = 0x%x\n",
            pIoRequest->sataRequestBody.fis[SATA_FIS_COMMAND]);
    // Counts 0 and 1 go to the retry, so the third such failure, at count 2, is the one that
    // resets the device. If dfl_io_retry_left refuses earlier, the request ends with IOBusReset
    // and no reset is issued.
    if (pIoRequest->ioErrorRetryCount < 2) {
        dfl_io_sata_retry_or_fail(pDflRoot, pIoRequest, pDevice, IOBusReset);
        return;
    }
    if (pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) {
        DFL_DBG(1, "dfl_io_sata_completed_rsp: reset command has been issued, do wait to retry in "
                   "next step.\n");
    } else {
        // Just some of the reset statuses also take the device out of operation; from then on
        // dfl_io_sata_start_internal refuses internal requests for it.
        if (dfl_in_table(DFL_SATA_RESET_NON_OPERATIONAL, status)) {
            pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
        }
        dfl_sasata_hardreset_device(pDflRoot, pDevice);
        DFL_DBG(1,
                "dfl_io_sata_completed_rsp: 1 : hardreset device. pDevice->attachedPhyId = %d, "
                "addr = 0x%08x %08x\n",
                pDevice->attachedPhyId, pDevice->sasAddrHi, pDevice->sasAddrLo);
    }
    // The completion took this request off the device's list already, so it is ended on its own
    // before the device's other requests are.
    dfl_io_done(pDflRoot, pIoRequest, IOBusReset, IO_DETAIL_NONE, nullptr);
    dfl_io_complete_one_device_all_io(pDflRoot, pDevice, IOBusReset);
}

// Expects a request that is off the pending list and holds no NCQ tag, since a branch may end it
// or list it again. The retry table is searched before the reset table, so a status found in both
// would be retried.
void dfl_io_sata_by_status(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                           u32 status, u32 param, u8* pPayload) {
    if (status == SSA_IO_SUCCESS) {
        // A success shows that the device answers, so its reset count starts again from zero.
        pDevice->resetCount = 0;
        DFL_DBG(4, "dfl_io_sata_completed_rsp: IO success, param = 0x%08x.\n", param);
        if (pIoRequest->completionCB == nullptr) {
            DFL_DBG(2, "dfl_io_sata_completed_rsp: pRequest->completionCB is NULL.\n");
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
            return;
        }
        // A nonzero param means the payload holds a FIS: with param 20 the callback gets pointers
        // to bytes 12 and 16, with param 0 two null pointers. They point into the controller's
        // message and not into a copy.
        u8* pFis = param != 0 ? pPayload + kCompFis : nullptr;
        u8* pFisData = param != 0 ? pPayload + kCompFisData : nullptr;
        pIoRequest->completionCB(pDflRoot, pIoRequest, status, pFis, param, pFisData);
    } else if (status == SSA_IO_ABORTED) {
        dfl_io_sata_aborted(pDflRoot, pIoRequest, pDevice);
    } else if (status == SSA_IO_UNDERFLOW) {
        // Here param travels as the detail of the result, where the other branches pass an
        // IO_DETAIL code.
        dfl_io_done(pDflRoot, pIoRequest, IOUnderRun, param, nullptr);
    } else if (status == SSA_IO_NO_DEVICE) {
        dfl_io_done(pDflRoot, pIoRequest, IONoDevice, IO_DETAIL_NONE, nullptr);
    } else if (dfl_in_table(DFL_SATA_RETRY_STATUSES, status)) {
        DFL_DBG(3, "dfl_io_sata_completed_rsp: status = %#x.\n", status);
        dfl_io_sata_retry_or_fail(pDflRoot, pIoRequest, pDevice, IOFailed);
    } else if (dfl_in_table(DFL_SATA_RESET_STATUSES, status)) {
        dfl_io_sata_reset_class(pDflRoot, pIoRequest, pDevice, status);
    } else {
        DFL_DBG(3, "dfl_io_sata_completed_rsp: Unknown status errorcode[0x%02x].\n", status);
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
    }
}

// The sweep's flush records its answer in the device's target and goes back
// to the pool.
void dfl_io_sata_flush_answer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                              u32 status, u32 param) {
    Target_t* pTarget = pDevice->pTarget;
    if (pDevice->valid && pTarget != nullptr && pTarget->valid) {
        // Set for every answer, good or bad, while sweepReady also needs a success with param 0. A
        // failed flush thus counts as answered but not as ready.
        pTarget->sweepAnswered = 1;
        if (status == SSA_IO_SUCCESS && param == 0) {
            pTarget->sweepReady = 1;
        }
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
}

bool dfl_io_sata_is_sweep_flush(const IORequest_t* pIoRequest) {
    // DFL_SATA_REQUEST_FLUSH is no more than the bare kind value, so the internal mark and the FIS
    // command are checked as well.
    u8 command = pIoRequest->sataRequestBody.fis[SATA_FIS_COMMAND];
    return pIoRequest->internalRequest == 1 && pIoRequest->requestType == DFL_SATA_REQUEST_FLUSH &&
           (command == ATA_FLUSH_CACHE_EXT || command == ATA_FLUSH_CACHE);
}

} // namespace

u32 dfl_io_sata_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, DFL_IO_MSG_TAG);
    u32 status = dfl_payload_word(pPayload, DFL_IO_COMP_STATUS);
    u32 param = dfl_payload_word(pPayload, DFL_IO_COMP_PARAM);
    DFL_DBG(4, "dfl_io_sata_completed_rsp: tag = 0x%x, status = 0x%x, param = 0x%x\n", tag, status,
            param);
    if (dfl_io_fetch_host_tag(pDflRoot, tag) == nullptr) {
        DFL_DBG(3, "dfl_io_sata_completed_rsp: error, invalid hostTag = %u.\n", tag);
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest = request_of_answer(pDflRoot, tag);
    if (pIoRequest == nullptr) {
        DFL_DBG(3, "dfl_io_sata_completed_rsp: invalid request.\n");
        return DFL_FAILURE;
    }
    // The tag of an ordinary request is returned before the device is looked at, so all the paths
    // below find it done. An internal request keeps its tag here.
    if (pIoRequest->internalRequest != 1) {
        dfl_io_put_hosttag(pDflRoot, tag);
        pIoRequest->hostTag = 0;
    }
    Device_t* pDevice = pIoRequest->pDevice;
    if (pDevice == nullptr || !pDevice->valid) {
        // Without a valid device a request that nobody marked as aborted is unexpected: it is
        // unlisted, gives up its NCQ tag and ends as failed, and no next request is started.
        if (!pIoRequest->ioAborted) {
            DFL_DBG(1, "dfl_io_sata_completed_rsp: pDevice is NULL and ioAborted is FALSE, should "
                       "not happen.\n");
            dfl_io_unlist(pIoRequest, pDevice);
            dfl_io_sata_release_ncqtag(pIoRequest, pDevice);
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
            return DFL_FAILURE;
        }
        // Marked by a flush or a time-out: it ends as the marking chose.
        bool answered = status == SSA_IO_SUCCESS && param == 0;
        // Only a success with param 0 offers IOSuccess; a success that brings a FIS, with a
        // nonzero param, offers IONoDevice like a failure does.
        dfl_io_unlist(pIoRequest, pDevice);
        dfl_io_done_after_abort(pDflRoot, pIoRequest, answered ? IOSuccess : IONoDevice,
                                IO_DETAIL_NONE);
        return DFL_SUCCESS;
    }
    // This must come before the status handling: the flush has no completionCB, and
    // dfl_io_sata_by_status would end even a successful one as IOFailed.
    if (dfl_io_sata_is_sweep_flush(pIoRequest)) {
        dfl_io_sata_flush_answer(pDflRoot, pIoRequest, pDevice, status, param);
        return DFL_SUCCESS;
    }
    // Returned before the status is handled, because a retry takes a fresh tag in
    // dfl_io_sata_start and a finished request may no longer be touched.
    dfl_io_sata_release_ncqtag(pIoRequest, pDevice);
    u32 pending = pDevice->numPendingIOs;
    if (dfl_io_unlist(pIoRequest, pDevice)) {
        DFL_DBG(4, "dfl_io_sata_completed_rsp: 1: del pRequest=%p, pDevice=%p, pendingIOs = %d.\n",
                static_cast<void*>(pIoRequest), static_cast<void*>(pDevice), pending);
    }
    // Must run before the next-request step: a retry puts this request back at the head, and the
    // call after it then sends it ahead of those that waited.
    dfl_io_sata_by_status(pDflRoot, pIoRequest, pDevice, status, param, pPayload);
    dfl_io_sata_start_next_io_for_device(pDflRoot, pDevice);
    return DFL_SUCCESS;
}

// ---- events ------------------------------------------------------------------------------------

namespace {

// Walks a circular list that ends when it is back at its head, so an empty list gives null at
// once. The first device with the handle is returned whether or not it is valid.
Device_t* dfl_io_sata_device_of_handle(DflRoot_t* pDflRoot, u32 handle) {
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = DFL_CONTAINER_OF(p, Device_t, deviceListLink);
        if (pDevice->registeredDeviceId == handle) {
            return pDevice;
        }
    }
    return nullptr;
}

// An SRB the controller may still hold, and move data for: an event is no
// completion, so it ends once the controller gives the command back after
// its abort. The next command goes when the abort is answered, or now when
// none could be sent or the abort limit ended the request here.
void dfl_io_sata_event_aborts(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pOwner) {
    dfl_io_sata_release_ncqtag(pIoRequest, pOwner);
    // Read before the call below, which may end the request when the limit is reached; the request
    // must not be looked at after that.
    bool lastAbort = pIoRequest->abortCount >= DFL_IO_ABORT_LIMIT;
    if (dfl_io_abort_to_queue(pDflRoot, pOwner, pIoRequest, IONoDevice, IO_DETAIL_NONE) != 0 ||
        lastAbort) {
        dfl_io_sata_start_next_io_for_device(pDflRoot, pOwner);
    }
}

// A request an event leaves without a device to act on: it leaves its
// device as a completion would, and the requests behind it go on. One
// being aborted already ends as its abort chose.
void dfl_io_sata_event_ends(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    // The request is null for an event that names none, which leaves nothing to end.
    if (pIoRequest == nullptr || pIoRequest->ioAborted) {
        return;
    }
    Device_t* pOwner = pIoRequest->pDevice;
    // Only a started command of the port driver on a usable device takes the abort path, where it
    // stays alive until the controller gives it back. Waiting and internal requests, and those
    // without a usable device, are ended right below.
    if (pIoRequest->ioStarted == 1 && !pIoRequest->internalRequest && pOwner != nullptr &&
        dfl_sasata_device_in_use(pOwner)) {
        dfl_io_sata_event_aborts(pDflRoot, pIoRequest, pOwner);
        return;
    }
    dfl_io_unlist(pIoRequest, pOwner);
    dfl_io_sata_release_ncqtag(pIoRequest, pOwner);
    // The controller may still hold the command: the next one goes when the
    // abort of this one is answered, or now when no abort can be sent.
    bool aborting = pOwner != nullptr && dfl_sasata_device_in_use(pOwner) &&
                    dfl_io_sata_abort(pDflRoot, pOwner, 0, pIoRequest) == 0;
    // Done after the abort has been issued, because dfl_io_sata_abort still needs the request to
    // name the command.
    dfl_io_done(pDflRoot, pIoRequest, IONoDevice, IO_DETAIL_NONE, nullptr);
    if (!aborting) {
        dfl_io_sata_start_next_io_for_device(pDflRoot, pOwner);
    }
}

// Unlike the reset class of a completion, this resets at once, without counting retries. The state
// changes first, so the device no longer counts as operational while its requests are being ended
// with IOBusReset.
void dfl_io_sata_event_reset(DflRoot_t* pDflRoot, Device_t* pDevice, u32 event) {
    DFL_DBG(2, "dfl_io_sata_event_rsp: SATA event = 0x%x.\n", event);
    pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    dfl_sasata_hardreset_device(pDflRoot, pDevice);
    dfl_io_complete_one_device_all_io(pDflRoot, pDevice, IOBusReset);
}

} // namespace

u32 dfl_io_sata_event_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, DFL_IO_MSG_TAG);
    u32 event = dfl_payload_word(pPayload, DFL_IO_EVENT_TYPE);
    u32 portId = dfl_payload_word(pPayload, DFL_IO_EVENT_PORT_ID);
    u32 handle = dfl_payload_word(pPayload, DFL_IO_EVENT_DEVICE);
    DFL_DBG(3, "dfl_io_sata_event_rsp: event = 0x%x, tag = 0x%x, portId = %d, deviceId = 0x%x\n",
            event, tag, portId, handle);
    IORequest_t* pIoRequest = nullptr;
    // For the one event type that names no request the tag is not looked up, and pIoRequest stays
    // null.
    if (event != DFL_SATA_EVENT_WITHOUT_REQUEST) {
        if (dfl_io_fetch_host_tag(pDflRoot, tag) == nullptr) {
            DFL_DBG(2, "dfl_io_sata_event_rsp: error, invalid hostTag = %u.\n", tag);
            return DFL_FAILURE;
        }
        pIoRequest = request_of_answer(pDflRoot, tag);
        if (pIoRequest == nullptr) {
            DFL_DBG(2, "dfl_io_sata_event_rsp: error, pIoRequest == NULL.\n");
            return DFL_FAILURE;
        }
    }
    // The device comes from the event's handle and not from the request, as there may be no
    // request.
    Device_t* pDevice = dfl_io_sata_device_of_handle(pDflRoot, handle);
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_event_rsp: No device found\n");
        dfl_io_sata_event_ends(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    // The request, if there is one, is left in flight and ends through its own completion.
    if (dfl_in_table(DFL_SATA_EVENT_IGNORED, event)) {
        DFL_DBG(2, "dfl_io_sata_event_rsp: Ignore event type\n");
        return DFL_SUCCESS;
    }
    if (dfl_in_table(DFL_SATA_EVENT_RETRY, event)) {
        DFL_DBG(2, "dfl_io_sata_event_rsp: SATA event = 0x%x.\n", event);
        // Chosen before the abort is asked for, since dfl_io_sata_aborted reads it when the
        // command comes back as SSA_IO_ABORTED. An internal request is never marked for a retry.
        pIoRequest->abortAction = dfl_io_retry_left(pIoRequest) && !pIoRequest->internalRequest
                                      ? RETRY_AFTER_ABORT
                                      : COMPLETE_AFTER_ABORT;
        dfl_io_request_abort(pDflRoot, pIoRequest);
        dfl_io_sata_event_reset(pDflRoot, pDevice, event);
        return DFL_SUCCESS;
    }
    if (dfl_in_table(DFL_SATA_EVENT_RESET, event)) {
        dfl_io_sata_event_reset(pDflRoot, pDevice, event);
        return DFL_SUCCESS;
    }
    DFL_DBG(2, "dfl_io_sata_event_rsp: Unknown event\n");
    // An event found in none of the tables still ends the request it names, so that request does
    // not hold up the ones behind it.
    dfl_io_sata_event_ends(pDflRoot, pIoRequest);
    return DFL_FAILURE;
}

// ---- abort -------------------------------------------------------------------------------------

u32 dfl_io_sata_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest) {
    DFL_DBG(4, "dfl_io_sata_abort: pDevice = %p, pAbortedRequest = %p, flag = %d\n",
            static_cast<void*>(pDevice), static_cast<void*>(pIoRequest), flag);
    if (flag > 1 || pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_abort: Error, invalid parameter.\n");
        return DFL_FAILURE;
    }
    // A request is required only with flag 0; flag 1 covers the whole device, and pIoRequest may
    // then be null.
    if (flag == 0 && pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_io_sata_abort: Abort single IO error, request NULL.\n");
        return DFL_FAILURE;
    }
    // The abort is a command of its own with its own request and tag, so it can fail for lack of a
    // free one while the command it aims at is untouched.
    IORequest_t* pAbort =
        dfl_comm_get_device_command_request(pDflRoot, pDevice, DFL_SATA_REQUEST_ABORT);
    if (pAbort == nullptr) {
        DFL_DBG(2, "dfl_io_sata_abort: busy, no free iorequest.\n");
        return DFL_FAILURE;
    }
    pAbort->pTarget = pDevice->pTarget;
    u32 result =
        dfl_io_issue_abort(pDflRoot, pDevice, pAbort, OPC_INB_SATA_ABORT, flag, pIoRequest);
    if (result != 0) {
        // No answer will come for an abort that was not sent, so its request goes back here; after
        // a successful send dfl_io_sata_abort_rsp gives it back.
        dfl_io_put_iorequest(pDflRoot, pAbort);
        DFL_DBG(2, "dfl_io_sata_abort: error, issue SATA_ABORT command failed.\n");
    }
    return result;
}

// The aborted commands end through their own completions, which come
// first; once the abort is answered the device holds none of them, and a
// request that waited behind one can go.
u32 dfl_io_sata_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, DFL_IO_MSG_TAG);
    // Status and scope are only logged: whatever the controller reports, the abort counts as over
    // and the device's next request may go.
    u32 status = dfl_payload_word(pPayload, DFL_IO_ABORT_RSP_STATUS);
    u32 scope = dfl_payload_word(pPayload, DFL_IO_ABORT_RSP_SCOPE);
    DFL_DBG(4, "dfl_io_sata_abort_rsp: HTAG=0x%x, status=0x%x, scp=0x%x\n", tag, status, scope);
    // The lookup asks for the abort type, so a tag that belongs to an ordinary command is not
    // taken for an abort.
    IORequest_t* pAbort =
        dfl_comm_live_command_request_of_tag(pDflRoot, tag, DFL_SATA_REQUEST_ABORT);
    if (pAbort == nullptr) {
        DFL_DBG(2, "dfl_io_sata_abort_rsp: Bad Response IOMB!!! pRequest is NULL. TAG=0x%x\n", tag);
        return DFL_FAILURE;
    }
    // Read before the request returns to the pool, after which its fields may belong to another
    // user.
    Device_t* pDevice = pAbort->pDevice;
    dfl_io_put_iorequest(pDflRoot, pAbort);
    if (dfl_sasata_device_in_use(pDevice)) {
        dfl_io_sata_start_next_io_for_device(pDflRoot, pDevice);
    }
    return DFL_SUCCESS;
}

// ---- the stop-adapter sweep's flush -----------------------------------------------------------

u32 dfl_io_sata_internal_synchronize_cache_10(DflRoot_t* pDflRoot, Device_t* pDevice,
                                              IORequest_t* pIoRequest) {
    // The request comes from the pool with the values of its last use, so the fields that the
    // start and completion paths read are set anew. hostTag is not among them and must already be
    // valid.
    pIoRequest->pTarget = pDevice->pTarget;
    pIoRequest->pDevice = pDevice;
    pIoRequest->pPortContext = pDevice->pPortContext;
    pIoRequest->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);
    pIoRequest->requestType = DFL_SATA_REQUEST_FLUSH;
    pIoRequest->internalRequest = 1;
    pIoRequest->pScsiRequest = nullptr;
    pIoRequest->valid = 1;
    // No callback is needed, since the completion hands this request to dfl_io_sata_flush_answer
    // before it would look for one.
    pIoRequest->completionCB = nullptr;
    pIoRequest->ioAborted = 0;
    pIoRequest->abortAction = 0;
    pIoRequest->abortCount = 0;
    // Marked as started although it never joins the pending list: the flush is posted directly and
    // does not wait behind the device's other commands.
    pIoRequest->ioStarted = 1;
    pIoRequest->ioCompleted = 0;
    pIoRequest->ioAgeTicks = 0;
    pIoRequest->retryCount = 0;
    pIoRequest->ioErrorRetryCount = 0;
    // A 1 left from an earlier use would make a later release free an NCQ tag that this request
    // never took.
    pIoRequest->ncqTagHeld = 0;
    // A command without data: no length and no list, whatever the record
    // carried in its last use.
    SataRequestBody_t* pBody = &pIoRequest->sataRequestBody;
    pIoRequest->sglPresent = 0;
    osi_memset(&pBody->sgl, 0, sizeof(pBody->sgl));
    pBody->dataLength = 0;
    // With flags 0 and the flush type, protocol_word gives 0 for the whole word.
    pBody->flags = 0;
    pBody->pSatDevData = &pDevice->satDevData;
    // The FIS command follows the device's addressing: the EXT form with 48-bit support, the plain
    // one without. Both are accepted by dfl_io_sata_is_sweep_flush.
    dfl_io_sata_fis(pIoRequest,
                    pDevice->satDevData.sat48BitSupport ? ATA_FLUSH_CACHE_EXT : ATA_FLUSH_CACHE);
    // If the start fails, the request is not returned to the pool here, so it remains with the
    // caller.
    return dfl_io_sata_start(pDflRoot, pIoRequest);
}

DFL_END
