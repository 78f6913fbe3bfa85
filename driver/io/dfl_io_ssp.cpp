// The SSP initiator: the command message, its completion by controller
// status with the retry budget, and the RESPONSE IU.
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_ssp_start.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_io_status.h"
#include "dfl_iomb.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_scsi.h"
#include "dfl_target.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_phy_event.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/dfl_io_done_inline.h"
#include "io/dfl_io_ssp_completion_inline.h"
#include "io/dfl_io_tag.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"

// Turns what the controller reports about SSP commands into the end, the retry or the reset of the
// request. Failed statuses are sorted by dfl_io_ssp_by_error_status, a RESPONSE IU is unpacked by
// dfl_io_ssp_data_recvd, and a request that has lost its device ends in dfl_io_ssp_orphan. Answers
// to the spin-up sweep's own commands are diverted by dfl_io_ssp_sweep_answer, which records them
// in the target and recycles the request. Once one of these has taken a request, the caller must
// treat it as gone: it may be finished, back in the pool or waiting on the retry queue.
DFL_BEGIN

#if !DFL_DUMP_BUILD
u32 complete_count = 0;
#endif

namespace {

// SSP completion payload.
constexpr u32 kCompStatus = DFL_SSP_COMP_STATUS;
constexpr u32 kCompParam = DFL_SSP_COMP_PARAM;
constexpr u32 kCompIu = DFL_SSP_COMP_IU;

// RESPONSE IU.
constexpr u32 kIuHeader = DFL_SSP_IU_HEADER;
constexpr u32 kIuDataPres = DFL_SSP_IU_DATAPRES;
constexpr u32 kIuStatus = DFL_SSP_IU_STATUS;
constexpr u32 kIuSenseLength = DFL_SSP_IU_SENSE_LENGTH;
constexpr u32 kIuResponseLength = DFL_SSP_IU_RESPONSE_LENGTH;
constexpr u32 kIuResponseBuffer = DFL_SSP_RESPONSE_BUFFER;
constexpr u32 kIuSenseBuffer = 256;
// Caps the sense passed on, below the size of the copy buffer: of 300 sense bytes,
// dfl_io_ssp_data_recvd copies 256 and reports 252.
constexpr u32 kIuSenseLimit = 252;
constexpr u8 kResponseCodeSucceeded = SAS_TASK_MANAGEMENT_FUNCTION_SUCCEEDED;

// What a TEST UNIT READY of the spin-up sweep answered with CHECK CONDITION
// leads to, by the sense's ASC and ASCQ.
constexpr u16 kSweepStartFirst[] = {
    dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_CAUSE_NOT_REPORTABLE),
    dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_INIT_REQUIRED),
    dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_MANUAL_INTERVENTION),
    dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_FORMAT_IN_PROGRESS),
    dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_NOTIFY_REQUIRED),
};

} // namespace

// Bytes a RESPONSE IU can occupy in a completion that spans elementCount queue elements. The
// header and the offset of the IU are subtracted once for the whole message, not per element, and
// a count of 0 is taken as 1.
u32 dfl_io_ssp_iu_room(const DflRoot_t* pDflRoot, u8 elementCount) {
    u32 elements = elementCount == 0 ? 1u : elementCount;
    u32 elementSize = pDflRoot->dflConfig.OBQueueElementSize;
    // Raising a too small configured size, 0 included, keeps the unsigned subtraction below from
    // starting at 0 and wrapping to a huge room.
    if (elementSize < IOMB_SIZE) {
        elementSize = IOMB_SIZE;
    }
    return elements * elementSize - IOMB_HEADER_SIZE - kCompIu;
}

// ---- completion --------------------------------------------------------------------------------

namespace {

// Requeue within the retry budget; the timer's pass restarts it with a
// fresh host tag. The dump build has no such pass: the request goes back
// as busy, for the dump stack to send again.
void dfl_io_ssp_requeue(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
#if DFL_DUMP_BUILD
    // Looks at the two counts but not at the age, unlike dfl_io_retry_left, and does not raise
    // ioErrorRetryCount.
    if (pIoRequest->ioErrorRetryCount < DFL_IO_RETRY_BUDGET &&
        pIoRequest->retryCount < DFL_IO_RETRY_BUDGET) {
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_BUSY, nullptr);
        return;
    }
#else
    // With a budget of 3, a request whose ioErrorRetryCount starts at 0 is queued at counts 0, 1
    // and 2; the fourth error ends it. A high retryCount or too great an age ends it sooner.
    if (dfl_io_retry_left(pIoRequest)) {
        pIoRequest->ioStarted = 0;
        // The abort queue links requests through this same node, so the request must be off every
        // other list that uses it before it gets here.
        dfl_list_insert_tail(&pDflRoot->ioMgr.ioRetryQueue, &pIoRequest->ListNodeIORequest);
        pIoRequest->ioErrorRetryCount++;
        return;
    }
#endif
    dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
}

} // namespace

// Ends a request whose pDevice is NULL, the state dfl_io_abort_to_queue leaves behind. Returns
// DFL_FAILURE only when the request was not marked aborted.
u32 dfl_io_ssp_orphan(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 param) {
    DFL_DBG(4, "dfl_io_ssp_completion: pDevice is NULL and pRequest->ioAborted is %s\n",
            pIoRequest->ioAborted ? "TRUE" : "FALSE");
    // Unlinked before it is finished, so that the queue it was parked on does not keep pointing at
    // a record that may be reused.
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    if (!pIoRequest->ioAborted) {
        DFL_DBG(1, "dfl_io_ssp_completion: pDevice is NULL and ioAborted is FALSE, should not "
                   "happen.\n");
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        return DFL_FAILURE;
    }
    DFL_DBG(4, "dfl_io_ssp_completion: del pRequest=%p since abort pDevice=NULL.\n",
            static_cast<void*>(pIoRequest));
    // Success here means that the command ran to its end despite the abort. The statuses given
    // below count only for a request not marked COMPLETE_AFTER_ABORT; a marked one, as
    // dfl_io_abort_to_queue makes it, ends with its saved status either way.
    if (status == SSA_IO_SUCCESS && param == 0) {
        dfl_io_done_after_abort(pDflRoot, pIoRequest, IONoDevice, IO_DETAIL_NONE);
    } else {
        dfl_io_done_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
    }
    return DFL_SUCCESS;
}

namespace {

// Sense data of a TEST UNIT READY answer, when the IU holds it whole.
const u8* dfl_io_ssp_sweep_sense(const u8* pIu, u32 length, u32* pSenseLength) {
    if (length < kIuHeader) {
        return nullptr;
    }
    u32 senseLength = dfl_be32(pIu + kIuSenseLength);
    u32 responseLength = dfl_be32(pIu + kIuResponseLength);
    u32 room = length - kIuHeader;
    // Comparing the sense with what the response leaves over avoids a sum that could wrap. With a
    // room of 40 and a response of 8, up to 32 sense bytes fit.
    if (responseLength > room || senseLength > room - responseLength) {
        return nullptr;
    }
    *pSenseLength = senseLength < kIuSenseLimit ? senseLength : kIuSenseLimit;
    // Points into the caller's IU, behind the response data; nothing is copied, so it is good only
    // as long as the payload is.
    return pIu + kIuHeader + responseLength;
}

// Sets what the sweep should do next for this target. A failed controller status changes nothing
// here, though dfl_io_ssp_sweep_answer still notes that an answer came.
void dfl_io_ssp_sweep_tur(Target_t* pTarget, u32 status, const u8* pIu, u32 length) {
    if (status != SSA_IO_SUCCESS) {
        return;
    }
    // A completion too short to hold a status byte, such as one of length 0, counts as GOOD.
    u8 scsiStatus = length > kIuStatus ? pIu[kIuStatus] : SCSI_STAT_GOOD;
    if (scsiStatus == SCSI_STAT_GOOD) {
        pTarget->sweepReady = 1;
        return;
    }
    if (scsiStatus != SCSI_STAT_CHECK_CONDITION) {
        DFL_DBG(3, "dfl_io_ssp_completion:scsi_status = 0x%02x\n", scsiStatus);
        // Statuses such as BUSY plan no further command and leave sweepReady as it was.
        pTarget->sweepNextCommand = DFL_SWEEP_NONE;
        return;
    }
    pTarget->sweepReady = 0;
    u32 senseLength = 0;
    const u8* pSense = dfl_io_ssp_sweep_sense(pIu, length, &senseLength);
    // Without whole sense data the cause is unknown, so the previously planned command stays.
    if (pSense == nullptr) {
        return;
    }
    u16 ascAscq = dfl_scsi_sense_asc_ascq(pSense, senseLength);
    // These causes call for a START STOP UNIT before the disk is asked again.
    if (dfl_in_table(kSweepStartFirst, ascAscq)) {
        // Becoming ready must match in ASC and ASCQ, while a power-on or reset matches by ASC
        // alone: the shift drops the ASCQ, so 0x2900 and 0x2903 both leave 0x29. Either way the
        // disk is simply asked again.
        pTarget->sweepNextCommand = DFL_SWEEP_START_STOP_UNIT;
    } else if (ascAscq == dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_BECOMING_READY) ||
               (ascAscq >> 8) == SCSI_SENSE_POWER_ON_RESET.asc) {
        pTarget->sweepNextCommand = DFL_SWEEP_TEST_UNIT_READY;
    } else {
        pTarget->sweepNextCommand = DFL_SWEEP_NONE;
    }
}

} // namespace

// Returns true when the answer was one of the sweep's and has been consumed; the request is then
// back in the pool. On false nothing was changed and the caller completes the request as usual.
bool dfl_io_ssp_sweep_answer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                             u32 status, const u8* pIu, u32 length) {
    // The kind is tested before the CDB byte is read, because sasRequestBody is to be read as an
    // SSP command only for an SSP request; task management is excluded too.
    if (pIoRequest->internalRequest != 1 ||
        (pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK) != DFL_IO_REQUEST_SSP) {
        return false;
    }
    u8 opcode = pIoRequest->sasRequestBody.sspCmdIU[DFL_SSP_IU_CDB];
    if (opcode != SCSI_OP_TEST_UNIT_READY && opcode != SCSI_OP_START_STOP_UNIT &&
        opcode != SCSI_OP_SYNCHRONIZE_CACHE_10) {
        return false;
    }
    Target_t* pTarget = pDevice->pTarget;
    // If the target has gone, the answer is dropped, but the request is still recycled below.
    if (pTarget != nullptr && pTarget->valid) {
        if (opcode == SCSI_OP_TEST_UNIT_READY) {
            dfl_io_ssp_sweep_tur(pTarget, status, pIu, length);
        } else if (opcode == SCSI_OP_START_STOP_UNIT) {
            // Followed by a TEST UNIT READY whatever the status, since that command's answer tells
            // whether the start worked.
            pTarget->sweepNextCommand = DFL_SWEEP_TEST_UNIT_READY;
        } else if (status == SSA_IO_SUCCESS &&
                   (length <= kIuStatus || pIu[kIuStatus] == SCSI_STAT_GOOD)) {
            pTarget->sweepReady = 1;
        }
        // Set for failed commands too, so that a sweep can tell an answered command from one still
        // under way.
        pTarget->sweepAnswered = 1;
    }
    // The pool moves poolListNode only; the link to the device's list is a separate node and has
    // to be taken off first.
    dfl_io_unlist(pIoRequest, pDevice);
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return true;
}

namespace {

// Decides by abortAction what becomes of a command the controller reports as aborted.
void dfl_io_ssp_aborted(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 tag) {
    DFL_DBG(3, "dfl_IO_ssp_completion: SSA_IO_ABORTED IOMB Tag 0x%x\n", tag);
    switch (pIoRequest->abortAction) {
        case RETRY_AFTER_ABORT:
            // Chooses the log line only; dfl_io_ssp_requeue makes its own check and either queues
            // the request or ends it.
            if (dfl_io_retry_left(pIoRequest)) {
                DFL_DBG(3, "dfl_IO_ssp_completion: RETRY_AFTER_ABORT: retry. \n");
            } else {
                DFL_DBG(3, "dfl_IO_ssp_completion: RETRY_AFTER_ABORT: completed with error. \n");
            }
            dfl_io_ssp_requeue(pDflRoot, pIoRequest);
            break;
        case COMPLETE_AFTER_ABORT:
            DFL_DBG(3, "dfl_IO_ssp_completion: COMPLETE_AFTER_ABORT: completed with error. \n");
            // The status given here is replaced by the one saved in the request; in the default
            // case below, the same arguments take effect as they stand.
            dfl_io_done_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
            break;
        default:
            DFL_DBG(3, "dfl_IO_ssp_completion: IO aborted, completed with error. \n");
            dfl_io_done_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
            break;
    }
}

} // namespace

// Sends the request down exactly one path for its status; the tests run in order, so a status
// found in both tables would be retried, not reset. param is used for an underflow only, where it
// becomes the detail.
void dfl_io_ssp_by_error_status(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                                u32 tag, u32 status, u32 param) {
    if (status == SSA_IO_ABORTED) {
        dfl_io_ssp_aborted(pDflRoot, pIoRequest, tag);
    } else if (status == SSA_IO_UNDERFLOW) {
        DFL_DBG(3, "dfl_IO_ssp_completion: SSA_IO_UNDERFLOW\n");
        dfl_io_done(pDflRoot, pIoRequest, IOUnderRun, param, nullptr);
    } else if (status == SSA_IO_NO_DEVICE) {
        DFL_DBG(3, "dfl_IO_ssp_completion: SSA_IO_NO_DEVICE\n");
        dfl_io_done(pDflRoot, pIoRequest, IONoDevice, IO_DETAIL_NONE, nullptr);
        // The controller may say so of a disk its port still reaches: once
        // removed, it is looked for again, or it would be lost for good.
        Port_t* pPort = pDevice->pPortContext;
        // pPort was read before this call, so that the new search need not touch pDevice after its
        // removal.
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        dfl_sasata_phy_look_again(pDflRoot, pPort);
    } else if (dfl_in_table(DFL_SSP_RETRY_STATUSES, status)) {
        DFL_DBG(3, "dfl_IO_ssp_completion: IO response status = 0x%x.\n", status);
        dfl_io_ssp_requeue(pDflRoot, pIoRequest);
    } else if (dfl_in_table(DFL_SSP_RESET_STATUSES, status)) {
        DFL_DBG(3, "dfl_IO_ssp_completion: IO response status = 0x%x.\n", status);
        // The request is handed to the reset together with IOBusReset instead of being finished
        // here.
        dfl_io_ssp_hardreset(pDflRoot, pDevice, pIoRequest, IOBusReset);
    } else {
        DFL_DBG(3, "dfl_IO_ssp_completion: Unknown status 0x%x\n", status);
        // A status in neither table is not retried, whatever is left of the budget.
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
    }
}

u32 dfl_io_ssp_completion(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount) {
    return dfl_io_ssp_completion_inline(pDflRoot, pPayload, elementCount);
}

// ---- the RESPONSE IU ---------------------------------------------------------------------------

namespace {

// Only writes the log; a status not listed prints nothing and is still handled by the caller.
void dfl_io_ssp_log_scsi_status(u8 scsiStatus) {
    switch (scsiStatus) {
        case SCSI_STAT_GOOD:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_GOOD\n");
            break;
        case SCSI_STAT_CHECK_CONDITION:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_CHECK_CONDITION\n");
            break;
        case SCSI_STAT_BUSY:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_BUSY\n");
            break;
        case SCSI_STAT_RESV_CONFLICT:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_RESV_CONFLICT\n");
            break;
        case SCSI_STAT_TASK_SET_FULL:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_TASK_SET_FULL\n");
            break;
        case SCSI_STAT_ACA_ACTIVE:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_ACA_ACTIVE\n");
            break;
        case SCSI_STAT_TASK_ABORTED:
            DFL_DBG(4, "dfl_io_ssp_data_recvd: SCSI_STAT_TASK_ABORTED\n");
            break;
        default:
            break;
    }
}

// A spin-up notice from a directly attached disk asks the chip to let the
// disk spin up on its phy.
void dfl_io_ssp_notify_spinup(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pSense,
                              u32 senseLength) {
    // The length must exceed the offset of the ASCQ, so that this byte was really received before
    // it is compared.
    if (senseLength <= SCSI_SENSE_ASCQ_OFFSET ||
        dfl_scsi_sense_asc_ascq(pSense, senseLength) !=
            dfl_scsi_asc_ascq(SCSI_SENSE_NOT_READY_NOTIFY_REQUIRED)) {
        return;
    }
    DFL_DBG(4, "dfl_io_sas_completed: Sending notfify spinup\n");
    // phyIdentifier is used as one of the controller's own phys, which fits only a disk attached
    // without an expander.
    if (pDevice != nullptr && pDevice->directlyAttached) {
        dfl_sasata_phy_local_phy_control(pDflRoot, 0, pDevice->sasDeviceData.phyIdentifier,
                                         DFL_LOCAL_PHY_HARD_RESET);
    }
}

} // namespace

// Unpacks the IU and finishes the request once on each path. The return value is DFL_SUCCESS even
// for a malformed IU; the failure is carried by the status given to dfl_io_done.
u32 dfl_io_ssp_data_recvd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pIu, u32 length) {
    DFL_DBG(4, "dfl_io_ssp_data_recvd: Start\n");
    // Guards the fixed header fields read below and keeps length - kIuHeader from wrapping.
    if (length < kIuHeader) {
        DFL_DBG(3, "dfl_io_ssp_data_recvd: First IOInfoLen does not match!!!\n");
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        return DFL_SUCCESS;
    }
    // Only the two low bits select the format, so 0x12 is read as 2, sense data.
    u8 dataPres = pIu[kIuDataPres] & 3u;
    u8 scsiStatus = pIu[kIuStatus];
    DFL_DBG(4, "dfl_io_ssp_data_recvd: data_status = 0x%x, scsi_status = 0x%x\n", dataPres,
            scsiStatus);
    dfl_io_ssp_log_scsi_status(scsiStatus);
    // Each length is checked on its own against what is left, so that two
    // large values cannot wrap into a small sum.
    u32 senseLength = dfl_be32(pIu + kIuSenseLength);
    u32 responseLength = dfl_be32(pIu + kIuResponseLength);
    u32 room = length - kIuHeader;
    // With a room of 40, a response of 24 leaves 16, so a sense of 20 fails the request.
    if (responseLength > room || senseLength > room - responseLength) {
        DFL_DBG(4, "dfl_io_sas_completed: second IOInfoLen does not match!!!\n");
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        return DFL_SUCCESS;
    }
    u8 response[kIuResponseBuffer];
    u8 sense[kIuSenseBuffer];
    // Lengths that fit the IU may still exceed the local buffers, so the copies are cut to size.
    u32 responseCopy = responseLength < kIuResponseBuffer ? responseLength : kIuResponseBuffer;
    u32 senseCopy = senseLength < kIuSenseBuffer ? senseLength : kIuSenseBuffer;
    osi_memcpy(response, pIu + kIuHeader, responseCopy);
    // The source offset uses the full responseLength, not responseCopy: the sense starts behind
    // the whole response even when that was cut.
    osi_memcpy(sense, pIu + kIuHeader + responseLength, senseCopy);
    switch (dataPres) {
        case 0:
            DFL_DBG(4, "dfl_io_sas_completed: no data\n");
            // IOSuccess says that the exchange with the disk worked; the disk's own verdict, such
            // as BUSY, travels as the detail.
            dfl_io_done(pDflRoot, pIoRequest, IOSuccess, scsiStatus, nullptr);
            break;
        case 1: {
            // The code is the fourth response byte. A shorter response gets 0xFF, which ends the
            // request as failed.
            u8 code = responseCopy > 3 ? response[3] : 0xFF;
            DFL_DBG(4, "dfl_io_sas_completed: response data, resp_code = 0x%02x\n", code);
            DFL_DBG(4, "dfl_io_sas_completed: response data \n");
            dfl_io_done(pDflRoot, pIoRequest, code == kResponseCodeSucceeded ? IOSuccess : IOFailed,
                        scsiStatus, nullptr);
            break;
        }
        case 2: {
            DFL_DBG(4, "dfl_io_sas_completed: sense data \n");
            u32 kept = senseCopy < kIuSenseLimit ? senseCopy : kIuSenseLimit;
            // Done before the request is finished, because pDevice is read from it.
            dfl_io_ssp_notify_spinup(pDflRoot, pIoRequest->pDevice, sense, kept);
            // Refers to the sense array on this stack frame, so it is valid only during the
            // dfl_io_done call.
            DflSenseData_t senseData = {sense, kept};
            dfl_io_done(pDflRoot, pIoRequest, IOSuccess, scsiStatus, &senseData);
            break;
        }
        // Reached for the value 3 alone, as the mask leaves nothing higher.
        default:
            DFL_DBG(3, "dfl_io_sas_completed: unknown data status!!!\n");
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, scsiStatus, nullptr);
            break;
    }
    return DFL_SUCCESS;
}

DFL_END
