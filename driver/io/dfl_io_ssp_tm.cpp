// The SSP initiator beside the command path: events about outstanding
// requests, aborts inside the controller, the task-management functions
// QUERY TASK and ABORT TASK with the policy on their answers, and the
// internal commands of the device sweeps.
#include "controller/dfl_comm.h"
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
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_ssp_start.h"
#include "io/dfl_io_start.h"
#include "io/dfl_io_tag.h"

// Turns an event on a live SSP request into one of four courses: ignore it, ask the target about
// the task, reset the device, or abort the command and end it. The question goes out as a
// task-management request, and its answer returns through the SSP completion to the policy here,
// which may send ABORT TASK and then have the controller abort the command. Time passes between
// these steps, so a later step finds the command again by its host tag and checks the record. A
// failed post of an abort or task-management request returns its record to the pool at once; a
// sweep command's record stays with its caller.
DFL_BEGIN

namespace {

// Task-management requests go out with this tmFlags.
constexpr u32 kTmFlags = 2;
// A task-management answer without usable response data: the function
// failed. Outside the range of response codes.
constexpr u32 kTmResponseUnusable = 0x100;

constexpr u32 kFrameCopyLimit = 4096;

// Flags word of the internal commands: bits 9:8 name the direction, 2
// being "data out or none".
constexpr u32 kInternalFlagsNone = 0;
constexpr u32 kInternalFlagsNoData = 0x200;

// The registered device the controller names by its handle.
Device_t* device_of_handle(DflRoot_t* pDflRoot, u32 handle) {
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deviceList;
    // The list is circular with its head as end mark, so an empty list ends the loop at once and
    // gives null.
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = DFL_CONTAINER_OF(p, Device_t, deviceListLink);
        // The flag is tested along with the handle so that a number left in a record that is not
        // registered cannot match.
        if (pDevice->registered && pDevice->registeredDeviceId == handle) {
            return pDevice;
        }
    }
    return nullptr;
}

// An event names an SSP command or a task-management request that is live
// and holds the tag; anything else the tag may name belongs to another
// answer.
IORequest_t* event_request(DflRoot_t* pDflRoot, u32 tag) {
    // The table is indexed without a bound check: the caller must have refused tags at or above
    // dfl_io_host_tag_bound() first, as dfl_io_ssp_event_rsp does.
    IORequest_t* pIoRequest = pDflRoot->ioMgr.hostTagNodes[tag].pIoRequest;
    // The node may still point at a request that has given the tag back. Such a request has
    // hostTag 0 or a newer tag, so the comparison with its own field tells a current holder from a
    // former one.
    if (pIoRequest == nullptr || !pIoRequest->valid || pIoRequest->hostTag != tag) {
        return nullptr;
    }
    if (pIoRequest->requestType != DFL_IO_REQUEST_SSP &&
        pIoRequest->requestType != DFL_IO_REQUEST_SSP_TM) {
        return nullptr;
    }
    return pIoRequest;
}

// The device stopped answering: non-operational, and hard reset.
void reset_device(DflRoot_t* pDflRoot, Device_t* pDevice, const char* pCaller) {
    // The state changes before the reset starts, so whatever the reset runs already sees the
    // device as non-operational.
    pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    dfl_sasata_hardreset_device(pDflRoot, pDevice);
    DFL_DBG(1, "%s: hardreset device. pDevice->attachedPhyId = %d, addr = 0x%08x %08x\n", pCaller,
            pDevice->attachedPhyId, pDevice->sasAddrHi, pDevice->sasAddrLo);
}

// An event is no completion: the controller still holds the command and
// may still move its data. The request ends with `status` once the
// controller gives it back after an abort; one being aborted already keeps
// the ending its abort chose.
void end_after_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail) {
    if (pIoRequest->ioAborted) {
        DFL_DBG(2, "dfl_io_ssp_event_rsp: request is being aborted, it ends with its abort.\n");
        return;
    }
    // The device is taken from the request and not from the event, because one caller comes here
    // just when the event's handle matched no device.
    dfl_io_abort_to_queue(pDflRoot, pIoRequest->pDevice, pIoRequest, status, detail);
}

} // namespace

// ---- events ------------------------------------------------------------------------------------

void dfl_io_ssp_hardreset(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pIoRequest,
                          u32 flushStatus) {
    reset_device(pDflRoot, pDevice, "dfl_io_ssp_event_rsp");
    if (pIoRequest != nullptr) {
        dfl_io_done(pDflRoot, pIoRequest, IOBusReset, IO_DETAIL_NONE, nullptr);
    }
    // A device that used up its resets was removed, and flushed with it.
    if (dfl_sasata_device_in_use(pDevice)) {
        // The record stays readable after a removal, which is why it can be asked whether it is in
        // use. Without that test the flush would run on a device that is already gone.
        dfl_io_complete_one_device_all_io(pDflRoot, pDevice, flushStatus);
    }
}

// The checks go from tag to request to device to event code, so the event tables are consulted
// only for a live request and a registered device. The tables are tried in order: ignored, retry,
// reset. Failure is also the result when the event was acted on by aborting the command.
u32 dfl_io_ssp_event_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, DFL_IO_MSG_TAG);
    u32 event = dfl_payload_word(pPayload, DFL_IO_EVENT_TYPE);
    // The port is only logged; the device is found by its handle alone.
    u32 portId = dfl_payload_word(pPayload, DFL_IO_EVENT_PORT_ID);
    u32 deviceId = dfl_payload_word(pPayload, DFL_IO_EVENT_DEVICE);
    DFL_DBG(3, "dfl_io_ssp_event_rsp: SSP EVENT  = 0x%02x\n", event);
    DFL_DBG(4,
            "dfl_io_ssp_event_rsp: Start, tag = 0x%02x, event = 0x%02x, portId = 0x%02x, deviceId "
            "= 0x%02x\n",
            tag, event, portId, deviceId);
    if (tag >= dfl_io_host_tag_bound()) {
        DFL_DBG(2, "dfl_io_ssp_event_rsp: error, invalid hostTag = %u.\n", tag);
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest = event_request(pDflRoot, tag);
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_event_rsp: error, pIoRequest == NULL.\n");
        return DFL_FAILURE;
    }
    // The query or reset goes to the device the event names, not to the request's own link. The
    // answer to a query later looks for a command on that same device, so a command linked to
    // another one would not be found then.
    Device_t* pDevice = device_of_handle(pDflRoot, deviceId);
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_event_rsp: No device found\n");
        end_after_abort(pDflRoot, pIoRequest, IONoDevice, IO_DETAIL_NONE);
        return DFL_FAILURE;
    }
    DFL_DBG(3, "dfl_io_ssp_event_rsp: event = 0x%02x, io request hostTag = 0x%x\n", event,
            pIoRequest->hostTag);
    // Nothing on the request changes: it stays outstanding and ends with its own completion.
    if (dfl_in_table(DFL_SSP_EVENT_IGNORED, event)) {
        DFL_DBG(1, "dfl_io_ssp_event_rsp: event type = 0x%x.\n", event);
        DFL_DBG(4, "dfl_io_ssp_event_rsp: Ignore event type\n");
        return DFL_SUCCESS;
    }
    if (dfl_in_table(DFL_SSP_EVENT_RETRY, event)) {
        DFL_DBG(1, "dfl_io_ssp_event_rsp: event type = 0x%x.\n", event);
        // A request already being aborted keeps the ending its abort chose.
        if (pIoRequest->ioAborted) {
            DFL_DBG(2, "dfl_io_ssp_event_rsp: request is being aborted, no task query.\n");
            return DFL_SUCCESS;
        }
        // The action is noted on the command itself, not on the query, before the query goes out.
        // It stays set even if the target answers that it still holds the task and the command
        // goes on running.
        pIoRequest->abortAction = RETRY_AFTER_ABORT;
        DFL_DBG(2, "dfl_io_ssp_event_rsp: send SAS_TM_QUERY_TASK command.\n");
        dfl_io_ssp_ini_tm_start(pDflRoot, pDevice, SAS_TM_QUERY_TASK, pIoRequest->hostTag);
        return DFL_SUCCESS;
    }
    if (dfl_in_table(DFL_SSP_EVENT_RESET, event)) {
        DFL_DBG(1, "dfl_io_ssp_event_rsp: event type = 0x%x.\n", event);
        // No request is passed, so the one the event names gets no ending of its own: it is
        // flushed with IOFailed like the device's others.
        dfl_io_ssp_hardreset(pDflRoot, pDevice, nullptr, IOFailed);
        return DFL_SUCCESS;
    }
    DFL_DBG(3, "dfl_io_ssp_event_rsp: Unknown event\n");
    // An event in none of the three tables costs the command but not the device: the command is
    // aborted and ends with IOFailed, and no reset follows.
    end_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
    return DFL_FAILURE;
}

// ---- aborts ------------------------------------------------------------------------------------

u32 dfl_io_ssp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest) {
    DFL_DBG(4, "dfl_io_ssp_abort: pDevice = %p, pAbortedRequest = %p,         flag = %d\n",
            static_cast<void*>(pDevice), static_cast<void*>(pIoRequest), flag);
    if ((flag != DFL_IO_ABORT_SCOPE_ONE && flag != DFL_IO_ABORT_SCOPE_DEVICE) ||
        pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_abort: Error, invalid parameter.\n");
        return DFL_FAILURE;
    }
    // Only the single-request scope needs a request; a device-wide abort may come with null.
    if (flag == DFL_IO_ABORT_SCOPE_ONE && pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_abort: Abort single IO error, request NULL.\n");
        return DFL_FAILURE;
    }
    // The record comes from the pool with a host tag, which is kept here. dfl_io_ssp_ini_tm_start
    // gives that tag back instead, because dfl_io_ssp_start takes one of its own.
    IORequest_t* pAbort = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pAbort == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_abort: busy, no free iorequest.\n");
        return DFL_FAILURE;
    }
    pAbort->internalRequest = 1;
    // dfl_io_ssp_abort_rsp accepts an answer only for a live request of this type, so type and
    // valid must both be set before the message is posted.
    pAbort->requestType = DFL_IO_REQUEST_SSP_ABORT;
    pAbort->pDevice = pDevice;
    pAbort->pTarget = pDevice->pTarget;
    pAbort->pPortContext = pDevice->pPortContext;
    // The queue numbers are cut to 8 bits, so they must stay below 256: 300 would select queue 44.
    pAbort->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pAbort->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);
    pAbort->valid = 1;
    u32 result = dfl_io_issue_abort(pDflRoot, pDevice, pAbort, OPC_INB_SSP_ABORT, flag, pIoRequest);
    DFL_DBG(2, "dfl_io_ssp_abort: errState = 0x%x\n", result);
    // After a failed post no answer will come to return the record, so it goes back here. After a
    // good post it belongs to the pending answer and must not be touched.
    if (result != 0) {
        dfl_io_put_iorequest(pDflRoot, pAbort);
        DFL_DBG(2, "dfl_io_ssp_abort: error, port control command failed.\n");
    }
    return result;
}

// Only logged: the aborted requests end through their own completions.
u32 dfl_io_ssp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, DFL_IO_MSG_TAG);
    u32 status = dfl_payload_word(pPayload, DFL_IO_ABORT_RSP_STATUS);
    u32 scope = dfl_payload_word(pPayload, DFL_IO_ABORT_RSP_SCOPE);
    DFL_DBG(4, "dfl_io_ssp_abort_rsp: HTAG=0x%x, status=0x%x, scp=0x%x\n", tag, status, scope);
    // The tag is the controller's word: only a live abort request of ours
    // that holds it goes back.
    IORequest_t* pAbort =
        dfl_comm_live_command_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_SSP_ABORT);
    if (pAbort == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_abort_rsp: Bad Response IOMB!!! pRequest is NULL. TAG=0x%x\n", tag);
        return DFL_FAILURE;
    }
    // The status plays no part: an abort the controller refused gives its record back too, or the
    // pool would shrink with every refusal.
    dfl_io_put_iorequest(pDflRoot, pAbort);
    return DFL_SUCCESS;
}

// ---- task management ---------------------------------------------------------------------------

u32 dfl_io_ssp_ini_tm_start(DflRoot_t* pDflRoot, Device_t* pDevice, u8 taskMgntFunction,
                            u32 managedTag) {
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_io_ssp_ini_tm_start: error, no io request data structures.\n");
        return DFL_FAILURE;
    }
    // dfl_io_ssp_start binds a fresh tag.
    dfl_io_put_hosttag(pDflRoot, pIoRequest->hostTag);
    // When no tag is free, dfl_io_ssp_start returns busy without writing this field. The zero
    // keeps the record from going back to the pool still naming a tag that another request may
    // hold by then.
    pIoRequest->hostTag = 0;
    // An internal request keeps its tag through the completion, where an OS request gives its own
    // back at once.
    pIoRequest->internalRequest = 1;
    pIoRequest->requestType = DFL_IO_REQUEST_SSP_TM;
    pIoRequest->pDevice = pDevice;
    pIoRequest->pTarget = nullptr;
    pIoRequest->pPortContext = pDevice->pPortContext;
    pIoRequest->pSrb = nullptr;
    pIoRequest->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);
    pIoRequest->valid = 1;
    pIoRequest->abortAction = 0;
    pIoRequest->abortCount = 0;
    pIoRequest->ioAgeTicks = 0;
    pIoRequest->retryCount = 0;
    pIoRequest->ioErrorRetryCount = 0;
    TaskMgmtRequestBody_t* pBody = &pIoRequest->tmRequestBody;
    osi_memset(pBody, 0, sizeof(*pBody));
    pBody->taskMgntFunction = taskMgntFunction;
    if (taskMgntFunction == SAS_TM_ABORT_TASK || taskMgntFunction == SAS_TM_QUERY_TASK) {
        // The tag is cut to 16 bits, and the answer's handler looks the command up by this stored
        // value, so tags must stay below 65536 for the two to agree.
        pBody->prevIoRequestHostTag = static_cast<u16>(managedTag);
    }
    // dfl_io_ssp_build_task shifts these two bits left by 3. With bit 4 of the request type clear,
    // as in 0x80000005, the flags word becomes (2 & 3) << 3 = 0x10.
    pBody->tmFlags = kTmFlags;
    DFL_DBG(4, "dfl_io_ssp_ini_tm_start: taskMgntFunction =  %#x.\n", taskMgntFunction);
    u32 result = dfl_io_ssp_start(pDflRoot, pIoRequest, DFL_SSP_TASK_MANAGEMENT);
    if (result != 0) {
        pIoRequest->ioStarted = 0;
        pIoRequest->ioCompleted = 0;
        // dfl_io_ssp_start has already given back any tag it bound, so only the record is left to
        // return.
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        DFL_DBG(2, "dfl_io_ssp_ini_tm_start: send task management command failed.\n");
        return result;
    }
    // The request is listed on the device only once it is posted, so the failure path above has
    // nothing to unlist. The completion takes it off again before the answer is judged.
    dfl_io_list_started(pIoRequest, pDevice, false);
    DFL_DBG(4, "dfl_io_ssp_ini_tm_start: send task management command success.\n");
    return DFL_SUCCESS;
}

#if !DFL_DUMP_BUILD

namespace {

// The SSP command a task-management request is about, while it still
// holds the tag and still goes to that device.
IORequest_t* managed_request(DflRoot_t* pDflRoot, u32 managedTag, const Device_t* pDevice) {
    if (managedTag >= dfl_io_host_tag_bound()) {
        return nullptr;
    }
    IORequest_t* pIoRequest = pDflRoot->ioMgr.hostTagNodes[managedTag].pIoRequest;
    // The command may have completed since the question was sent. A tag that is free again, or
    // that now belongs to another device or another kind of request, gives null, and the caller
    // then has nothing to abort.
    if (pIoRequest == nullptr || !pIoRequest->valid || pIoRequest->hostTag != managedTag ||
        pIoRequest->pDevice != pDevice || pIoRequest->requestType != DFL_IO_REQUEST_SSP) {
        return nullptr;
    }
    return pIoRequest;
}

// The response code of a task-management answer. The function succeeded
// in the sense of an answer only when the controller delivered the
// exchange (status 0) and the IU carries response data that the message
// holds whole; otherwise the function failed.
u32 tm_response_code(const u8* pIu, u32 status, u32 length, u8* pResponse) {
    // The field fills bytes 20 to 23, so it can be read once the 24-byte header is there; a
    // shorter message counts as length 0.
    u32 responseLength =
        length >= DFL_SSP_IU_HEADER ? dfl_be32(pIu + DFL_SSP_IU_RESPONSE_LENGTH) : 0;
    DFL_DBG(4, "dfl_io_ssp_ini_tm_resp: *(bit32 *)(pSSPRespInfoUint->responsedataLen) =  %d.\n",
            responseLength);
    // The header test comes before the read of byte 10 and keeps length - 24 from wrapping below
    // zero. At least 4 bytes of response data are needed, since the code is byte 3. With length 28
    // and responseLength 4 the answer is usable and the code is byte 27 of the IU; with length 27
    // the same answer is refused.
    if (status != SSA_IO_SUCCESS || length < DFL_SSP_IU_HEADER ||
        (pIu[DFL_SSP_IU_DATAPRES] & 3u) != DFL_SSP_DATAPRES_RESPONSE ||
        responseLength <= DFL_SSP_RESPONSE_CODE_OFFSET ||
        responseLength > length - DFL_SSP_IU_HEADER) {
        DFL_DBG(2, "dfl_io_ssp_ini_tm_resp: no usable response data, status = 0x%x, length = %u.\n",
                status, length);
        return kTmResponseUnusable;
    }
    // The copy is capped at the caller's buffer: of 200 bytes of response data the first 128 are
    // kept, which still include the code.
    u32 copy = responseLength < DFL_SSP_RESPONSE_BUFFER ? responseLength : DFL_SSP_RESPONSE_BUFFER;
    dfl_sasata_copy_frame_bytes(pIu, DFL_SSP_IU_HEADER, pResponse, copy);
    return pResponse[DFL_SSP_RESPONSE_CODE_OFFSET];
}

// A null command means it has ended meanwhile and needs no abort. The device is checked because
// one caller has just reset it, and a reset can remove the device and flush its requests.
void tm_abort_managed(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pManaged) {
    if (pManaged == nullptr || !dfl_sasata_device_in_use(pDevice)) {
        return;
    }
    DFL_DBG(3, "dfl_io_ssp_ini_tm_resp: prevIoRequestHostTag = 0x%x\n", pManaged->hostTag);
    DFL_DBG(2, "dfl_io_ssp_ini_tm_resp: send SAS_TM_ABORT_TASK command.\n");
    dfl_io_ssp_ini_tm_start(pDflRoot, pDevice, SAS_TM_ABORT_TASK, pManaged->hostTag);
}

// Code 0x08 leaves the command alone, 0x00 leads to ABORT TASK, and anything else, including the
// 0x100 of an unusable answer, resets the device before ABORT TASK is sent.
void tm_query_answered(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pManaged, u32 code) {
    DFL_DBG(3, "dfl_io_ssp_ini_tm_resp: pTaskMgntReq->taskMgntFunction =  SAS_TM_QUERY_TASK.\n");
    if (code == SAS_TASK_MANAGEMENT_FUNCTION_SUCCEEDED) {
        // The target holds the task: it keeps waiting for its completion.
        DFL_DBG(2, "dfl_io_ssp_ini_tm_resp: SAS_TASK_MANAGEMENT_FUNCTION_SUCCEEDED.\n");
        return;
    }
    // The controller still has the command open while the target does not know it, so waiting for
    // a completion would be in vain. The command is cleared in two steps: ABORT TASK now, and the
    // controller's own abort when that is answered.
    if (code == SAS_TASK_MANAGEMENT_FUNCTION_COMPLETE) {
        DFL_DBG(2, "dfl_io_ssp_ini_tm_resp: SAS_TASK_MANAGEMENT_FUNCTION_COMPLETE.\n");
        tm_abort_managed(pDflRoot, pDevice, pManaged);
        return;
    }
    DFL_DBG(2, "dfl_io_ssp_ini_tm_resp: not excepted response %#x.\n", code);
    reset_device(pDflRoot, pDevice, "dfl_io_ssp_ini_tm_resp");
    tm_abort_managed(pDflRoot, pDevice, pManaged);
}

} // namespace

// The completion has already checked the request and its device and taken the request off its
// list. Only `length` bytes at pIu may be read, and that can be 0, as it is for a failed status.
u32 dfl_io_ssp_ini_tm_resp(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pIu, u32 status,
                           u32 length) {
    DFL_DBG(3, "dfl_io_ssp_ini_tm_resp: response statue = 0x%x\n",
            length > DFL_SSP_IU_STATUS ? pIu[DFL_SSP_IU_STATUS] : 0u);
    u8 response[DFL_SSP_RESPONSE_BUFFER];
    // An unusable answer leaves the buffer unwritten, and the log below still reads its byte 3;
    // cleared, it shows 0.
    osi_memset(response, 0, sizeof(response));
    u32 code = tm_response_code(pIu, status, length, response);
    const TaskMgmtRequestBody_t* pBody = &pIoRequest->tmRequestBody;
    Device_t* pDevice = pIoRequest->pDevice;
    // The command is looked up before the policy runs, because the policy may reset the device.
    IORequest_t* pManaged = managed_request(pDflRoot, pBody->prevIoRequestHostTag, pDevice);
    DFL_DBG(4,
            "dfl_io_ssp_ini_tm_resp: pTaskMgntReq->taskMgntFunction =  0x%x; respData[3] = 0x%x.\n",
            pBody->taskMgntFunction, response[DFL_SSP_RESPONSE_CODE_OFFSET]);
    if (pBody->taskMgntFunction == SAS_TM_QUERY_TASK) {
        tm_query_answered(pDflRoot, pDevice, pManaged, code);
    } else {
        DFL_DBG(3, "dfl_io_ssp_ini_tm_resp: pTaskMgntReq->taskMgntFunction =  %#x.\n",
                pBody->taskMgntFunction);
        // Whatever the target answered, the controller aborts the task.
        if (pBody->taskMgntFunction == SAS_TM_ABORT_TASK && pManaged != nullptr) {
            DFL_DBG(3, "dfl_io_ssp_ini_tm_resp: prevIoRequestHostTag = 0x%x\n", pManaged->hostTag);
            // ABORT TASK reaches only the target; the controller still holds the command and its
            // tag until it aborts the command itself.
            dfl_io_request_abort(pDflRoot, pManaged);
        }
    }
    // This comes last because pBody points into the request being finished. IOSuccess means only
    // that the exchange is over: the target's answer has been acted on above and is not passed on.
    dfl_io_done(pDflRoot, pIoRequest, IOSuccess, IO_DETAIL_NONE, nullptr);
    return DFL_SUCCESS;
}

#endif

// A refused copy is silent, so a caller that reads the destination afterwards must have filled it
// beforehand. A length of 4095 is copied, 4096 is not. That the source really holds offset +
// length bytes is the caller's duty.
void dfl_sasata_copy_frame_bytes(const u8* pSource, u32 offset, u8* pDestination, u32 length) {
    if (pSource == nullptr || length >= kFrameCopyLimit) {
        return;
    }
    osi_memcpy(pDestination, pSource + offset, length);
}

// ---- internal commands of the sweeps -----------------------------------------------------------

namespace {

// The command goes on the device's own queues: a pool record carries the
// queue pair of its last use.
u32 send_internal(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pIoRequest, const u8* pCdb,
                  u32 cdbLength, u32 flags) {
    // The record may carry anything from its last use, so the links, retry counts and abort marks
    // are all set anew before the post.
    pIoRequest->pTarget = pDevice->pTarget;
    pIoRequest->pDevice = pDevice;
    pIoRequest->pPortContext = pDevice->pPortContext;
    pIoRequest->pSrb = nullptr;
    pIoRequest->requestType = DFL_IO_REQUEST_SSP;
    // This mark, with the SSP type, lets the completion hand the answer to dfl_io_ssp_sweep_answer
    // before it reaches the unlisting step, which an unlisted request does not need.
    pIoRequest->internalRequest = 1;
    pIoRequest->sglPresent = 1;
    pIoRequest->pScsiRequest = nullptr;
    pIoRequest->valid = 1;
    pIoRequest->completionCB = nullptr;
    pIoRequest->ioAborted = 0;
    pIoRequest->abortAction = 0;
    pIoRequest->abortCount = 0;
    pIoRequest->ioStarted = 1;
    pIoRequest->ioCompleted = 0;
    pIoRequest->ioAgeTicks = 0;
    pIoRequest->retryCount = 0;
    pIoRequest->ioErrorRetryCount = 0;
    pIoRequest->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);

    SasRequestBody_t* pBody = &pIoRequest->sasRequestBody;
    osi_memset(pBody, 0, sizeof(*pBody));
    // The CDB starts at byte 12 of the 28-byte IU, so cdbLength may be at most 16; the commands
    // here use 6 or 10. The bytes cleared above address LUN 0 with the simple task attribute and
    // pad the rest of the CDB.
    osi_memcpy(pBody->sspCmdIU + DFL_SSP_IU_CDB, pCdb, cdbLength);

    u8 payload[IOMB_PAYLOAD_SIZE];
    // Unlike dfl_io_ssp_build_command, this code writes no scatter-gather element. Bytes 44 to 59
    // are still part of the 60 posted, so they must be cleared to form an empty element.
    osi_memset(payload, 0, sizeof(payload));
    // No tag is bound here: the one the record brought from the pool is used, and the completion
    // finds the request through it.
    dfl_payload_put_word(payload, 0, pIoRequest->hostTag);
    dfl_payload_put_word(payload, DFL_SSP_CMD_DEVICE, pDevice->registeredDeviceId);
    dfl_payload_put_word(payload, DFL_SSP_CMD_DATA_LENGTH, 0);
    dfl_payload_put_word(payload, DFL_SSP_CMD_FLAGS, flags);
    osi_memcpy(payload + DFL_SSP_CMD_IU, pBody->sspCmdIU, DFL_SSP_IU_LENGTH);
    // On a nonzero result no completion follows and the record is not returned here; it remains
    // the caller's.
    return dfl_comm_mpi_issue_cmd(
        pDflRoot, payload, IOMB_CATEGORY_SAS_SATA, OPC_INB_SSP_START, DFL_SSP_CMD_SIZE,
        dfl_queue_num(pIoRequest->outboundQueueIndex, pIoRequest->inboundQueueIndex));
}

// START STOP UNIT: IMMED (byte 1 bit 0) and START (byte 4 bit 0).
constexpr u8 kStartUnitCdb[] = {SCSI_OP_START_STOP_UNIT, 0x01, 0x00, 0x00, 0x01, 0x00};
// SYNCHRONIZE CACHE(10) from LBA 0 over 0 blocks: the whole medium.
constexpr u8 kSynchronizeCacheCdb[] = {SCSI_OP_SYNCHRONIZE_CACHE_10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 kTestUnitReadyCdb[] = {SCSI_OP_TEST_UNIT_READY, 0, 0, 0, 0, 0};

} // namespace

u32 dfl_io_sas_internal_test_unit_ready(DflRoot_t* pDflRoot, Device_t* pDevice,
                                        IORequest_t* pIoRequest) {
    // The flags word is 0 here, while the other two commands send 0x200, which is 2 in bits 9:8.
    // The data length is 0 for all three.
    u32 result = send_internal(pDflRoot, pDevice, pIoRequest, kTestUnitReadyCdb,
                               sizeof(kTestUnitReadyCdb), kInternalFlagsNone);
    DFL_DBG(4, "dfl_io_sas_internal_test_unit_ready: returned with status %d\n", result);
    return result;
}

u32 dfl_io_sas_internal_start_stop_unit(DflRoot_t* pDflRoot, Device_t* pDevice,
                                        IORequest_t* pIoRequest) {
    // With IMMED set the target answers once it has accepted the command, so a good completion
    // does not yet mean that the unit is ready.
    u32 result = send_internal(pDflRoot, pDevice, pIoRequest, kStartUnitCdb, sizeof(kStartUnitCdb),
                               kInternalFlagsNoData);
    DFL_DBG(4, "dfl_io_sas_internal_start_stop_unit: returned with status %d\n", result);
    return result;
}

u32 dfl_io_sas_internal_synchronize_cache_10(DflRoot_t* pDflRoot, Device_t* pDevice,
                                             IORequest_t* pIoRequest) {
    // IMMED is clear in this CDB, so the target answers only after the cache is written out, and
    // the request may stay outstanding for long.
    return send_internal(pDflRoot, pDevice, pIoRequest, kSynchronizeCacheCdb,
                         sizeof(kSynchronizeCacheCdb), kInternalFlagsNoData);
}

DFL_END
