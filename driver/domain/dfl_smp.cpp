// The SMP transport: request building and start, the completion filter,
// the error policy, the re-issue and SMP_ABORT.
#include "domain/dfl_smp.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_bytes.h"
#include "dfl_device.h"
#include "dfl_iomb.h"
#include "dfl_io_status.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_expander_walk.h"
#include "domain/dfl_route_config.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"
#include "io/dfl_io_tag.h"

// Builds SMP requests, posts them to the controller and turns their completions into the next step
// of discovery, route configuration or hard reset. A posted request sits on its target expander's
// pending list and is counted in the port's smpOutstanding until dfl_sasata_smp_completed_rsp
// finds it by tag, unlists it and sorts the answer. Accepted answers go to dispatch_accepted;
// failures go to the error policy, which queues the request again with its tag and stored frame,
// or gives up and aborts the discovery, resets the expander or removes the device. A request ends
// through release, so its fields are read into locals beforehand.
DFL_BEGIN

namespace {

// Compared before the counter is raised: failures that find ioErrorRetryCount at 0, 1 or 2 queue
// the request again, and one that finds it at 3 gives up.
constexpr u32 kErrorRetryLimit = 3;
// Response modes (irMode, kept in sglPresent).
constexpr u8 kIrModeDirect = 0;
// The response lies in the port's DMA buffer instead of in the completion itself.
constexpr u8 kIrModeBuffer = 1;

#if DFL_DUMP_BUILD
constexpr u32 kCompletionTagBound = DFL_HOST_TAG_NODES;
#else
// Tags up to 0xFFFF pass. The bound only keeps the lookup in range; the record found is still
// checked for being the right one.
constexpr u32 kCompletionTagBound = 0x10000;
#endif

// An SMP request of the walk, route configuration or hard reset (not an
// abort or a port control), internal and live.
bool is_smp_request(const IORequest_t* pIoRequest, u32 tag) {
    // The record must also carry the tag it was looked up by, so a record that now serves another
    // tag is not taken for this one.
    return pIoRequest->valid == 1 && pIoRequest->internalRequest == 1 &&
           pIoRequest->requestType == DFL_IO_REQUEST_SMP && pIoRequest->hostTag == tag;
}

// The frame built for sending stays in the request. Completion handling reads the function, phy
// and operation from it, and a re-issue posts it again unchanged.
const u8* stored_frame(const IORequest_t* pIoRequest) {
    return pIoRequest->smpRequestBody.smpCmd.SMPCmd;
}

u32 stored_function(const IORequest_t* pIoRequest) {
    return stored_frame(pIoRequest)[SMP_REQ_FUNCTION];
}

// The function is tested first because the operation byte has this meaning only in a PHY CONTROL
// frame. A request that matches is given up at its first failure, without a retry.
bool is_clear_affiliation(const IORequest_t* pIoRequest) {
    return stored_function(pIoRequest) == SMP_PHY_CONTROL &&
           stored_frame(pIoRequest)[SMP_REQ_PHY_OPERATION] == SMP_PHY_OPERATION_CLEAR_AFFILIATION;
}

u32 queue_num_of(const Device_t* pDevice) {
    return dfl_queue_num(pDevice->outboundQueueNum, pDevice->inboundQueueNum);
}

// The request, off whatever list holds it, ends through the request's
// single exit; one that an abort took over (a time-out, its expander's
// removal) ends where every aborted request ends.
void release(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    // Unlinked first, because after either exit below the record no longer belongs to this code
    // and must not be reachable through a list.
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    if (pIoRequest->ioAborted == 1 || pIoRequest->abortAction != 0) {
        dfl_io_done_after_abort(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
        return;
    }
    // IOSuccess is passed even where the SMP answer was bad. fill_request set no completion
    // callback, and acting on the outcome is left to the code around the release call.
    dfl_io_done(pDflRoot, pIoRequest, IOSuccess, IO_DETAIL_NONE, nullptr);
}

// Resets what an earlier use of the pooled record may have left behind. pTarget is the expander
// the frame is sent to; pAbout is the device behind it that the question concerns, and may be
// null. hostTag is not touched, since it comes with the record.
void fill_request(IORequest_t* pIoRequest, Device_t* pTarget, Device_t* pAbout, Port_t* pPort) {
    pIoRequest->valid = 1;
    pIoRequest->internalRequest = 1;
    pIoRequest->requestType = DFL_IO_REQUEST_SMP;
    pIoRequest->pDevice = pTarget;
    pIoRequest->pDeviceToProcess = pAbout;
    pIoRequest->pPortContext = pPort;
    pIoRequest->pTarget = nullptr;
    pIoRequest->pSrb = nullptr;
    pIoRequest->pScsiRequest = nullptr;
    pIoRequest->completionCB = nullptr;
    pIoRequest->inboundQueueIndex = static_cast<u8>(pTarget->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pTarget->outboundQueueNum);
    pIoRequest->retryCount = 0;
    pIoRequest->ioErrorRetryCount = 0;
    pIoRequest->ioAborted = 0;
    pIoRequest->abortCount = 0;
    pIoRequest->abortAction = 0;
    // A starting value; dfl_smp_build_smp_command sets the mode from the length of the expected
    // response.
    pIoRequest->sglPresent = kIrModeDirect;
    dfl_list_clear_link(&pIoRequest->ListNodeIORequest);
}

// Posted: on the target's list, counted on the port.
void mark_posted(IORequest_t* pIoRequest) {
    // The age starts again at each posting, so a re-issued request is not timed out for the time
    // its earlier attempt took.
    pIoRequest->ioAgeTicks = 0;
    dfl_io_list_started(pIoRequest, pIoRequest->pDevice, false);
    // Completion and time-out handling take this off again, and a re-issue adds it anew. A request
    // waiting in the retry queue is therefore not counted.
    pIoRequest->pPortContext->discovery.smpOutstanding++;
}

// The body of each function: its length, the response's length, the
// fields beside the header.
u32 build_body(const IORequest_t* pIoRequest, u32 smpFunction, u8* pFrame, u32* pBodySize,
               u32* pExpectedRspLen) {
    // Writes into pFrame but leaves the header bytes to the caller. A nonzero result means the
    // request cannot be built, and the caller then wipes the partly written frame.
    const Device_t* pDevice = pIoRequest->pDevice;
    const expander_t* pExpander = pDevice->expander;
    const Port_t* pPort = pIoRequest->pPortContext;
    // The masked bits name the function. For PHY CONTROL the bits above them carry the phy
    // operation, which is why the argument is wider than the one byte that goes into the frame.
    switch (smpFunction & DFL_SMP_FUNCTION_MASK) {
        case SMP_REPORT_GENERAL:
            *pBodySize = 0;
            *pExpectedRspLen = SMP_REPORT_GENERAL_RSP_LEN;
            return 0;
        case SMP_DISCOVER:
            *pBodySize = SMP_DISCOVER_BODY_SIZE;
            *pExpectedRspLen = SMP_DISCOVER_RSP_LEN;
            // The phy comes from the expander's own cursor, not from an argument, so the walk has
            // to set discoveringPhyId before it starts the request.
            pFrame[SMP_REQ_PHY_IDENTIFIER] = pExpander->discoveringPhyId;
            return 0;
        case SMP_REPORT_PHY_SATA:
            // Without a device there is no attachedPhyId to ask about.
            // dfl_sasata_smp_request_start leaves it null for a device that is no longer in use.
            if (pIoRequest->pDeviceToProcess == nullptr) {
                DFL_DBG(2, "dfl_smp_build_smp_command: SMP_REPORT_PHY_SATA, pDeviceToProcess is "
                           "NULL\n");
                return 1;
            }
            *pBodySize = SMP_REPORT_PHY_SATA_BODY;
            *pExpectedRspLen = SMP_REPORT_PHY_SATA_RSP_LEN;
            pFrame[SMP_REQ_PHY_IDENTIFIER] =
                static_cast<u8>(pIoRequest->pDeviceToProcess->attachedPhyId);
            return 0;
        case SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION: {
            const RoutingConfig_t* pConfig = &pPort->routingConfig;
            // configPhyIndex is the cursor of the running route configuration. It selects one phy
            // of configPhyIds, and this frame writes one table entry of that phy.
            u8 phy = pConfig->configPhyIds[pConfig->configPhyIndex];
            // Valid entries run from 0 to maxRouteIndexes - 1: with a maximum of 128, entry 127 is
            // written and 128 is refused. A maximum of 0 refuses every entry.
            if (pExpander->routingIndex[phy] >= pExpander->maxRouteIndexes) {
                DFL_DBG(2, "dfl_smp_build_smp_command: routingIndex overflow\n");
                return 1;
            }
            *pBodySize = SMP_CONFIGURE_ROUTE_BODY;
            *pExpectedRspLen = SMP_CONFIGURE_ROUTE_RSP_LEN;
            // The index and the address words are stored big-endian, the byte order of SMP frames,
            // whatever the host's order is.
            dfl_put_be16(pFrame + SMP_REQ_ROUTE_INDEX, pExpander->routingIndex[phy]);
            pFrame[SMP_REQ_PHY_IDENTIFIER] = phy;
            dfl_put_be32(pFrame + SMP_REQ_ROUTED_ADDRESS, pConfig->routeAddrHi);
            dfl_put_be32(pFrame + SMP_REQ_ROUTED_ADDRESS + 4, pConfig->routeAddrLo);
            return 0;
        }
        case SMP_PHY_CONTROL:
            if (pIoRequest->pDeviceToProcess == nullptr) {
                DFL_DBG(2, "dfl_smp_build_smp_command: SMP_PHY_CONTROL, pDeviceToProcess is "
                           "NULL\n");
                return 1;
            }
            *pBodySize = SMP_PHY_CONTROL_BODY;
            *pExpectedRspLen = SMP_PHY_CONTROL_RSP_LEN;
            pFrame[SMP_REQ_PHY_IDENTIFIER] =
                static_cast<u8>(pIoRequest->pDeviceToProcess->attachedPhyId);
            // The operation is shifted down from the upper bits of smpFunction. It stays readable
            // in the stored frame, where the completion finds out which operation was carried out.
            pFrame[SMP_REQ_PHY_OPERATION] =
                static_cast<u8>(smpFunction >> DFL_SMP_PHY_OPERATION_SHIFT);
            return 0;
        // Known functions that this transport does not build. They are refused like unknown ones
        // and differ just in the logged text.
        case SMP_REPORT_MANUFACTURER_INFORMATION:
        case SMP_READ_GPIO_REGISTER:
        case SMP_REPORT_PHY_ERROR_LOG:
        case SMP_REPORT_ROUTE_INFORMATION:
        case SMP_WRITE_GPIO_REGISTER:
        case SMP_PHY_TEST_FUNCTION:
            DFL_DBG(4, "dfl_smp_build_smp_command: Unsupport smp request\n");
            return 1;
        default:
            DFL_DBG(4, "dfl_sasata_smp_request_start: Undefined smpFunction.\n");
            return 1;
    }
}

// "Abort if started": the request goes back; a running discovery of its
// port is aborted.
void release_and_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, bool clearRediscover) {
    // The port is read before release, as the request must not be used afterwards. The request
    // ends before the abort starts, so the abort does not find it among the port's outstanding
    // work.
    Port_t* pPort = pIoRequest->pPortContext;
    release(pDflRoot, pIoRequest);
    if (clearRediscover) {
        // Drops a rediscovery that was waiting for this one to end. Callers pass false where that
        // waiting rediscovery is to survive the failure.
        pPort->discovery.rediscoverPending = 0;
    }
    if (pPort->discoveryState == DFL_DISCOVERY_STATE_STARTED) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
    }
}

// A request the walk may still be waiting for: one of the port's SMP
// requests, not lost with its expander, posted or waiting for its re-issue.
// A PHY CONTROL is nobody's step: no walk goes on from its answer.
bool is_step_of_a_walk(const IORequest_t* pIoRequest) {
    // The PHY CONTROL test reads the stored frame, which is meaningful only for an SMP request, so
    // it comes after the type test.
    return pIoRequest->valid == 1 && pIoRequest->internalRequest == 1 &&
           pIoRequest->requestType == DFL_IO_REQUEST_SMP &&
           stored_function(pIoRequest) != SMP_PHY_CONTROL;
}

// A request whose pDevice is null has lost its expander. Its completion moves no walk on, so it
// must not count as a reason to keep waiting.
bool is_walk_request(const IORequest_t* pIoRequest, const Port_t* pPort) {
    return is_step_of_a_walk(pIoRequest) && pIoRequest->pPortContext == pPort &&
           pIoRequest->pDevice != nullptr;
}

bool list_holds_walk_request(DflListEntry_t* pHead, const Port_t* pPort) {
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        if (is_walk_request(DFL_CONTAINER_OF(p, IORequest_t, ListNodeIORequest), pPort)) {
            return true;
        }
    }
    return false;
}

// Whether anything will still move the port's discovery on: a request of
// the walk, or the walk's discovery or registration timer.
bool walk_moves_on(DflRoot_t* pDflRoot, Port_t* pPort) {
    const Discovery_t* pDiscovery = &pPort->discovery;
    // Either running timer will call back and carry the discovery on, and a request in the retry
    // queue will be sent again. These are tested before the longer search through the devices.
    if (pDiscovery->discoveryTimer.timerRunning || pDiscovery->registrationTimer.timerRunning ||
        list_holds_walk_request(&pDflRoot->ioMgr.ioRetryQueue, pPort)) {
        return true;
    }
    // A posted request hangs on the pending list of the expander it went to, which can be any
    // device of the port, so the whole device list is searched.
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        if (list_holds_walk_request(&dfl_sasata_device_of_port_link(p)->pendingIOs, pPort)) {
            return true;
        }
    }
    return false;
}

// A request that lost its expander (removed while the request was out)
// is answered to nobody: when it was the step the port's discovery waited
// for, nothing else would ever end that discovery, so it is aborted.
void end_walk_left_waiting(DflRoot_t* pDflRoot, Port_t* pPort) {
    // The null test protects the ones after it, and the costly walk_moves_on comes last. A port
    // that is gone or has no started discovery has nothing to end.
    if (pPort == nullptr || !pPort->valid || pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED ||
        walk_moves_on(pDflRoot, pPort)) {
        return;
    }
    DFL_DBG(3, "dfl_sasata_smp_completed_rsp: the walk lost its expander, discovery aborted.\n");
    dfl_sasata_discover_abort(pDflRoot, pPort);
}

// The expander lost its nexus: it is taken out of service and reset.
void reset_expander(DflRoot_t* pDflRoot, Device_t* pDevice, const char* pText) {
    // The state is set before the hard reset is asked for, so code run by the reset already sees
    // the expander as out of service.
    pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    dfl_sasata_hardreset_device(pDflRoot, pDevice);
    DFL_DBG(1,
            "dfl_smp_failed_status_process: %s. pDevice->attachedPhyId = %d, addr = 0x%08x %08x\n",
            pText, pDevice->attachedPhyId, pDevice->sasAddrHi, pDevice->sasAddrLo);
}

// The first directly attached device above the expander is reset.
void reset_directly_attached_above(DflRoot_t* pDflRoot, Device_t* pDevice) {
    // Climbs from the expander itself through expDevice. If B hangs behind A and A is directly
    // attached, a failure at B skips B and resets A. If no such device is in the chain, nothing is
    // reset.
    for (Device_t* p = pDevice; p != nullptr; p = p->expDevice) {
        if (p->directlyAttached) {
            dfl_sasata_hardreset_device(pDflRoot, p);
            return;
        }
    }
}

void print_response(const IORequest_t* pIoRequest, const u8* pResponse, u32 param) {
    DFL_DBG(4,
            "dfl_sasata_smp_completed_rsp: smpFrameType = 0x%02x, smpFunction = 0x%02x, "
            "smpFunctionResult = 0x%02x, hostTag = 0x%x\n",
            pResponse[SMP_RSP_FRAME_TYPE], pResponse[SMP_RSP_FUNCTION], pResponse[SMP_RSP_RESULT],
            pIoRequest->hostTag);
    if (gDebgLevel < 4) {
        return;
    }
    // Only what the first element of the completion carries: param is the
    // controller's word, not a bound of what it wrote.
    u32 length = param;
    // In direct mode the response shares the completion element with its header words, so at most
    // IOMB_PAYLOAD_SIZE - SMP_COMP_RESPONSE bytes can be read from it.
    if (pIoRequest->sglPresent == kIrModeDirect && length > IOMB_PAYLOAD_SIZE - SMP_COMP_RESPONSE) {
        length = IOMB_PAYLOAD_SIZE - SMP_COMP_RESPONSE;
    }
    // Prints whole words. A length of 10 gives the words at 0 and 4 and leaves out the last two
    // bytes.
    for (u32 i = 0; i + 4 <= length; i += 4) {
        DFL_DBG(4, "dfl_sasata_smp_completed_rsp: response word %u = 0x%08x\n", i / 4,
                dfl_be32(pResponse + i));
    }
}

// The device a REPORT PHY SATA asked about is still in use on the port the
// request went out for (its record may have left, or gone to another
// device, while the request was out).
bool asked_device_here(const Device_t* pAbout, const Port_t* pPort) {
    return dfl_sasata_device_in_use(pAbout) && pAbout->pPortContext == pPort;
}

// The response of an accepted answer, by function.
u32 dispatch_accepted(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function,
                      const u8* pResponse) {
    // Taken here because most branches release the request before they call the handler. pResponse
    // stays readable after that: it points into the completion or the port's buffer, not into the
    // request.
    Device_t* pDevice = pIoRequest->pDevice;
    switch (function) {
        case SMP_REPORT_GENERAL: {
            // This handler is given the request itself, so here the release has to wait until it
            // returns.
            u32 result =
                dfl_sasata_smp_report_general_rcvd(pDflRoot, pIoRequest, pDevice, pResponse);
            release(pDflRoot, pIoRequest);
            // resetCount tells the error policy that this expander was already reset for failing
            // REPORT GENERAL. A good answer clears it, so a later failure again gets a reset
            // before the discovery is given up.
            if (result == 0) {
                pDevice->resetCount = 0;
            }
            return result;
        }
        case SMP_DISCOVER: {
            u32 hi = dfl_be32(pResponse + SMP_DISC_ATTACHED_ADDRESS);
            u32 lo = dfl_be32(pResponse + SMP_DISC_ATTACHED_ADDRESS + 4);
            // The type sits in bits 4 to 6: a byte of 0x10 gives 1, an end device, and 0x2A gives
            // 2, an edge expander. Bit 7 is masked away.
            u8 type = (pResponse[SMP_DISC_ATTACHED_TYPE] >> 4) & 0x7;
            // An empty phy is a normal answer. The walk moves to the next phy without creating a
            // device.
            if (type == DFL_SAS_NO_DEVICE) {
                release(pDflRoot, pIoRequest);
                return dfl_sasata_smp_continue_discovery(pDflRoot, pDevice->expander);
            }
            // The phy reports a device but no usable identity yet. The address counts as missing
            // only when both halves are zero; a protocol on either side, initiator or target, is
            // enough.
            if ((hi == 0 && lo == 0) ||
                (pResponse[SMP_DISC_INITIATOR_BITS] == 0 && pResponse[SMP_DISC_TARGET_BITS] == 0)) {
                DFL_DBG(3, "dfl_sasata_smp_completed_rsp: sasAddr is 0\n");
                // Asked again (same tag, same frame) while its own bound lasts;
                // then the walk goes on without the phy.
                if (pIoRequest->retryCount < DFL_SMP_REISSUE_LIMIT) {
                    // Marks the request as waiting instead of in flight. Until it is posted again,
                    // a stray completion with its tag is refused.
                    pIoRequest->ioStarted = 0;
                    dfl_list_insert_tail(&pDflRoot->ioMgr.ioRetryQueue,
                                         &pIoRequest->ListNodeIORequest);
                    return 1;
                }
                DFL_DBG(3, "dfl_sasata_smp_completed_rsp: phy %d shows no address, go on\n",
                        stored_frame(pIoRequest)[SMP_REQ_PHY_IDENTIFIER]);
                release(pDflRoot, pIoRequest);
                return dfl_sasata_smp_continue_discovery(pDflRoot, pDevice->expander);
            }
            release(pDflRoot, pIoRequest);
            // The request is already back when the handler runs, so the next step it starts can
            // use the record.
            return dfl_sasata_smp_discover_rcvd(pDflRoot, pDevice, pResponse);
        }
        case SMP_REPORT_PHY_SATA: {
            // Both pointers are saved before release. The device also has to be tested afresh,
            // because it may have left the port while the question was out.
            Device_t* pAbout = pIoRequest->pDeviceToProcess;
            Port_t* pPort = pIoRequest->pPortContext;
            release(pDflRoot, pIoRequest);
            if (pAbout == nullptr) {
                DFL_DBG(2, "dfl_sasata_smp_completed_rsp: SMP_REPORT_PHY_SATA, but "
                           "pDeviceToProcess is NULL, error\n");
                return 1;
            }
            // The answer has no device to go to, but the SATA stage was waiting for it, so the
            // port is told and can go on.
            if (!asked_device_here(pAbout, pPort)) {
                return dfl_sasata_smp_report_phy_sata_gone(pDflRoot, pPort);
            }
            return dfl_sasata_smp_report_phy_sata_rcvd(pDflRoot, pAbout, pResponse);
        }
        case SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION:
            release(pDflRoot, pIoRequest);
            return dfl_sasata_smp_config_route_info_rcvd(pDflRoot, pDevice);
        case SMP_PHY_CONTROL: {
            Device_t* pAbout = pIoRequest->pDeviceToProcess;
            // The operation comes from the request's own frame and is passed on so the handler
            // knows what this response confirms.
            u8 operation = stored_frame(pIoRequest)[SMP_REQ_PHY_OPERATION];
            release(pDflRoot, pIoRequest);
            if (pAbout == nullptr) {
                DFL_DBG(2, "dfl_sasata_smp_completed_rsp: pDeviceToProcess is NULL, may be it ues "
                           "virtual device for reset\n");
                return 0;
            }
            dfl_sasata_smp_phy_control_rcvd(pDflRoot, pAbout, pResponse, operation);
            return 0;
        }
        default: {
            DFL_DBG(2, "dfl_sasata_smp_completed_rsp: Unknown function code\n");
            DFL_DBG(3, "dfl_sasata_smp_completed_rsp: Unknown function code\n");
            // No handler can carry the walk on from such an answer, so a started discovery is
            // aborted instead of being left waiting.
            release_and_abort(pDflRoot, pIoRequest, false);
            return 1;
        }
    }
}

// These lengths must agree with the ones build_body announces, or good answers would be turned
// into retries. Zero stands for a function without a known length, and the check is then skipped.
u32 expected_length(u32 function) {
    switch (function) {
        case SMP_REPORT_GENERAL:
            return SMP_REPORT_GENERAL_RSP_LEN;
        case SMP_DISCOVER:
            return SMP_DISCOVER_RSP_LEN;
        case SMP_REPORT_PHY_SATA:
            return SMP_REPORT_PHY_SATA_RSP_LEN;
        case SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION:
            return SMP_CONFIGURE_ROUTE_RSP_LEN;
        case SMP_PHY_CONTROL:
            return SMP_PHY_CONTROL_RSP_LEN;
        default:
            return 0;
    }
}

// PHY VACANT: a phy hidden from this initiator. The walk passes over it; a
// SATA device behind it is passed over by the SATA stage. For any other
// function the answer is a failure like any other.
u32 phy_vacant(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function) {
    Device_t* pDevice = pIoRequest->pDevice;
    if (function == SMP_DISCOVER) {
        release(pDflRoot, pIoRequest);
        return dfl_sasata_smp_continue_discovery(pDflRoot, pDevice->expander);
    }
    if (function == SMP_REPORT_PHY_SATA) {
        Device_t* pAbout = pIoRequest->pDeviceToProcess;
        Port_t* pPort = pIoRequest->pPortContext;
        release(pDflRoot, pIoRequest);
        // The SATA stage needs the device to find its next one. Without a usable device it gets
        // the call that works from the port alone.
        if (pAbout == nullptr || !asked_device_here(pAbout, pPort)) {
            return dfl_sasata_smp_report_phy_sata_gone(pDflRoot, pPort);
        }
        return dfl_sasata_smp_report_phy_sata_next(pDflRoot, pPort, pAbout);
    }
    return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
}

// The response of a completion whose controller status is 0.
u32 completed_ok(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function, const u8* pResponse,
                 u32 param) {
    u8 result = pResponse[SMP_RSP_RESULT];
    // The response must name the function that was asked. A mismatch is treated as a failure even
    // when its result byte says accepted.
    if (pResponse[SMP_RSP_FUNCTION] != function || result != SMP_FUNCTION_ACCEPTED) {
        if (result == SMP_PHY_VACANT) {
            return phy_vacant(pDflRoot, pIoRequest, function);
        }
        DFL_DBG(
            3,
            "dfl_sasata_smp_completed_rsp: SMP Response not accepted, smpFunctionResult:0x%02x, "
            "smpFunction = 0x%02x\n",
            result, function);
        if (is_clear_affiliation(pIoRequest)) {
            DFL_DBG(3, "dfl_sasata_smp_completed_rsp: clear SATA affication failed, just abort it, "
                       "do not retry.\n");
            release(pDflRoot, pIoRequest);
            return 0;
        }
        return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
    }
    // Checked before dispatch, so the handlers parse only responses of the full length. A shorter
    // or longer one is asked for again through the error policy.
    u32 expected = expected_length(function);
    if (expected != 0 && param != expected) {
        DFL_DBG(3, "dfl_sasata_smp_completed_rsp: smpFunction = 0x%02x, length %u, expected %u\n",
                function, param, expected);
        return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
    }
    return dispatch_accepted(pDflRoot, pIoRequest, function, pResponse);
}

} // namespace

// ---- sending -----------------------------------------------------------------------------------

u32 dfl_sasata_smp_request_start(DflRoot_t* pDflRoot, Device_t* pDevice, u32 smpFunction) {
    DFL_DBG(4, "dfl_sasata_smp_request_start: Start, smpFunction is 0x%08x.\n", smpFunction);
    // The null checks come before a request is taken from the pool, so these returns have nothing
    // to hand back. Later failures each have to return the record.
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_request_start: NULL pDevice.\n");
        return DFL_FAILURE;
    }
    Port_t* pPort = pDevice->pPortContext;
    if (pPort == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_request_start: pDevice->pPortContext is NULL.\n");
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pIoRequest == nullptr) {
#if DFL_DUMP_BUILD
        DFL_DBG(2, "dfl_sasata_smp_request_start_h: busy, no free iorequest.\n");
#else
        DFL_DBG(2, "dfl_sasata_smp_request_start: busy, no free iorequest.\n");
#endif
        // Kept apart from DFL_FAILURE, so a caller can tell an empty request pool from a request
        // that cannot be made.
        return DFL_BUSY;
    }
    u32 function = smpFunction & DFL_SMP_FUNCTION_MASK;
    Device_t* pTarget = pDevice;
    Device_t* pAbout = nullptr;
    // For these two functions the caller passes the device in question and the frame goes to the
    // expander above it. For the others the passed device is itself the expander.
    if (function == SMP_REPORT_PHY_SATA || function == SMP_PHY_CONTROL) {
        pTarget = pDevice->expDevice;
        if (pTarget == nullptr) {
            DFL_DBG(2, "dfl_sasata_smp_request_start: Need to get attached expander but "
                       "pDevice->expDevice == NULL\n");
            dfl_io_put_iorequest(pDflRoot, pIoRequest);
            return DFL_FAILURE;
        }
        // A record that is not in use is not remembered. build_body then refuses the request, as
        // both functions take the phy number from this device.
        pAbout = dfl_sasata_device_in_use(pDevice) ? pDevice : nullptr;
    }
    if (pTarget->expander == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_request_start: Can not get expander instance\n");
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    // Has to run before the build, which reads pDevice, pPortContext and pDeviceToProcess from the
    // request.
    fill_request(pIoRequest, pTarget, pAbout, pPort);
    SMPReqCmd_t* pPayload = &pIoRequest->smpRequestBody.smpCmd;
    u32 result = dfl_smp_build_smp_command(pDflRoot, pIoRequest, smpFunction, pPayload);
    if (result != DFL_SUCCESS) {
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return result;
    }
    // The payload posted is the one stored inside the request, so dfl_sasata_smp_request_retry can
    // send the same command later without building it again.
    result = dfl_comm_mpi_issue_cmd(pDflRoot, pPayload, IOMB_CATEGORY_SAS_SATA, OPC_INB_SMP_REQUEST,
                                    IOMB_SIZE, queue_num_of(pTarget));
    if (result != DFL_SUCCESS) {
        DFL_DBG(2, "dfl_sasata_smp_request_start: post failed, result %u.\n", result);
        // Put back directly and not through release, since the request was never started or put on
        // a list.
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    // Done after a successful post, so a failed one leaves the pending list and smpOutstanding as
    // they were.
    mark_posted(pIoRequest);
    return DFL_SUCCESS;
}

// Builds the command but does not post it. The request must already name its port and an expander;
// on any refusal after those checks the payload is left zeroed.
u32 dfl_smp_build_smp_command(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 smpFunction,
                              SMPReqCmd_t* pPayload) {
    (void)pDflRoot;
    if (pIoRequest == nullptr || pPayload == nullptr) {
        DFL_DBG(2, "dfl_smp_build_smp_command: Can not get valid parameters from pIoRequest\n");
        return 1;
    }
    if (pIoRequest->pPortContext == nullptr || pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "dfl_smp_build_smp_command: Can not get valid parameters from pIoRequest\n");
        return 1;
    }
    Device_t* pDevice = pIoRequest->pDevice;
    if (pDevice->expander == nullptr) {
        DFL_DBG(2, "dfl_smp_build_smp_command: pIoRequest->pDevice->expander is NULL, error\n");
        return 1;
    }
    // Fields that a function does not set, the reserved ones included, go out as zero, and nothing
    // of an earlier command in this record is sent.
    osi_memset(pPayload, 0, sizeof(*pPayload));
    u8* pFrame = pPayload->SMPCmd;
    u32 bodySize = 0;
    u32 expectedRspLen = 0;
    if (build_body(pIoRequest, smpFunction, pFrame, &bodySize, &expectedRspLen) != 0) {
        osi_memset(pPayload, 0, sizeof(*pPayload));
        return 1;
    }
    DFL_DBG(4, "dfl_smp_build_smp_command: expectedRspLen = %u, smpBodySize = %u\n", expectedRspLen,
            bodySize);
    // The length counts the header too, so REPORT GENERAL, whose body size is 0, is sent as the
    // header alone.
    u32 frameLength = bodySize + SMP_REQUEST_HEADER_SIZE;
    pFrame[SMP_REQ_FRAME_TYPE] = SMP_FRAME_TYPE_REQUEST;
    // The cast keeps the low byte, so the phy operation that PHY CONTROL carries in the upper bits
    // does not reach the function field.
    pFrame[SMP_REQ_FUNCTION] = static_cast<u8>(smpFunction);
    pFrame[2] = 0;
    pFrame[3] = 0;
    SmpRequestBody_t* pBody = &pIoRequest->smpRequestBody;
    // Decided by the response the function should give, not by the request. The choice is stored
    // in sglPresent, and the completion reads it to know where the response lies.
    if (expectedRspLen <= SMP_DIRECT_RESPONSE_MAX) {
        pIoRequest->sglPresent = kIrModeDirect;
        pPayload->IR_IP_OV_res_phyId_DPdLen_res = frameLength << SMP_CMD_DPDLEN_SHIFT;
    } else {
        // A longer response would come in the port's DMA buffer.
        const MemDescriptor_t* pBuffer = &pIoRequest->pPortContext->dmaBuffer;
        pIoRequest->sglPresent = kIrModeBuffer;
        // The virtual address is for this driver to read the response later; the physical address
        // below is what the controller is given to write to.
        pBody->responseVirtAddr = reinterpret_cast<u64>(pBuffer->virtPtr);
        pBody->responsePhysAddrUpper = pBuffer->physAddrUpper;
        pBody->responsePhysAddrLower = pBuffer->physAddrLower;
        pBody->requestLength = frameLength;
        pBody->responseLength = expectedRspLen;
        pPayload->IR_IP_OV_res_phyId_DPdLen_res =
            frameLength << SMP_CMD_DPDLEN_SHIFT | SMP_CMD_FLAG_IR;
        u8* pRaw = reinterpret_cast<u8*>(pPayload);
        dfl_payload_put_word(pRaw, SMP_CMD_RSP_ADDRESS_LOW, pBuffer->physAddrLower);
        dfl_payload_put_word(pRaw, SMP_CMD_RSP_ADDRESS_HIGH, pBuffer->physAddrUpper);
        dfl_payload_put_word(pRaw, SMP_CMD_RSP_LENGTH, expectedRspLen);
    }
    // The tag comes back in the completion and is the way to find this request again. The device
    // handle is the one given at registration.
    pPayload->tag = pIoRequest->hostTag;
    pPayload->deviceId = pDevice->registeredDeviceId;
    DFL_DBG(4, "dfl_smp_build_smp_command: tag = 0x%x, deviceId = 0x%x, word2 = 0x%08x\n",
            pPayload->tag, pPayload->deviceId, pPayload->IR_IP_OV_res_phyId_DPdLen_res);
    for (u32 i = 0; i < SMP_DIRECT_REQUEST_MAX; i += 4) {
        DFL_DBG(4, "dfl_smp_build_smp_command: SMPCmd[%u] = 0x%08x\n", i / 4,
                dfl_payload_word(pFrame, i));
    }
    return 0;
}

// ---- completion --------------------------------------------------------------------------------

u32 dfl_sasata_smp_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, SMP_COMP_TAG);
    u32 status = dfl_payload_word(pPayload, SMP_COMP_STATUS);
    u32 param = dfl_payload_word(pPayload, SMP_COMP_PARAM);
    DFL_DBG(4, "dfl_sasata_smp_completed_rsp: tag = 0x%x, status = 0x%x, param = 0x%x\n", tag,
            status, param);
    // Tested before the lookup, because the tag comes from the controller.
    if (tag >= kCompletionTagBound) {
        DFL_DBG(2, "dfl_sasata_smp_completed_rsp: error, invalid hostTag = %u.\n", tag);
        return 1;
    }
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr || pIoRequest->valid != 1) {
        DFL_DBG(2, "dfl_sasata_smp_completed_rsp: error, pIoRequest == NULL.\n");
        return 1;
    }
    // The tag is the controller's word: only an SMP request in flight is
    // ours to finish; anything else still belongs to whoever holds it.
    if (!is_smp_request(pIoRequest, tag) || pIoRequest->ioStarted != 1) {
        DFL_DBG(2,
                "dfl_sasata_smp_completed_rsp: error, tag 0x%x names no SMP request in flight "
                "(requestType 0x%x, ioStarted %u).\n",
                tag, pIoRequest->requestType, pIoRequest->ioStarted);
        return 1;
    }
    // Cleared at once, so a second completion with the same tag fails the in-flight test above
    // instead of finishing the request twice.
    pIoRequest->ioStarted = 0;
    pIoRequest->ioCompleted = 1;
    Device_t* pDevice = pIoRequest->pDevice;
    // The expander was removed while the request was out, so there is no pending list to leave and
    // no one to hand the answer to. The port is still checked for a discovery left without a next
    // step.
    if (pDevice == nullptr) {
        bool aborted = pIoRequest->ioAborted == 1;
        if (aborted) {
            DFL_DBG(3, "dfl_sasata_smp_completed_rsp: It is an aborted SMP request because of the "
                       "removal of the expander device.\n");
        } else {
            DFL_DBG(2, "dfl_sasata_smp_completed_rsp: Error, should not happen.\n");
        }
        Port_t* pPort = pIoRequest->pPortContext;
        release(pDflRoot, pIoRequest);
        end_walk_left_waiting(pDflRoot, pPort);
        return aborted ? 0 : 1;
    }
    // Done before the answer is sorted, because the outcome may put the request on the retry queue
    // and its link can be in just one list.
    dfl_io_unlist(pIoRequest, pDevice);
    Port_t* pPort = pIoRequest->pPortContext;
    // Without an expander or a valid port there is no walk to carry on, so the request simply ends
    // and its answer is not looked at.
    if (pDevice->expander == nullptr || pPort == nullptr || !pPort->valid) {
        if (pDevice->expander == nullptr) {
            DFL_DBG(2, "dfl_sasata_smp_completed_rsp: pDevice->expander is NULL.\n");
        } else if (pPort == nullptr) {
            DFL_DBG(2, "dfl_sasata_smp_completed_rsp: pPort is NULL.\n");
        } else {
            DFL_DBG(2, "dfl_sasata_smp_completed_rsp: pPort->valid == FALSE.\n");
        }
        release(pDflRoot, pIoRequest);
        return 1;
    }
    // The counterpart of mark_posted. The test keeps the unsigned counter from wrapping below zero
    // if it was cleared in the meantime.
    if (pPort->discovery.smpOutstanding > 0) {
        pPort->discovery.smpOutstanding--;
    }
    // A request given up while it was out (its port lost its link) ends
    // with the status saved for it whatever its answer says, and the walk
    // it belonged to stops as for an aborted answer: an answer that
    // overtook the abort must not walk on over a lost link.
    if (pIoRequest->abortAction == COMPLETE_AFTER_ABORT) {
        DFL_DBG(3,
                "dfl_sasata_smp_completed_rsp: request 0x%x was given up, status = 0x%x, the "
                "walk stops.\n",
                tag, status);
        release_and_abort(pDflRoot, pIoRequest, true);
        return 0;
    }
    const u8* psmpRsp = nullptr;
    if (pIoRequest->sglPresent == kIrModeDirect) {
        psmpRsp = pPayload + SMP_COMP_RESPONSE;
    } else if (pIoRequest->sglPresent == kIrModeBuffer) {
        psmpRsp = reinterpret_cast<const u8*>(pIoRequest->smpRequestBody.responseVirtAddr);
    } else {
        DFL_DBG(3, "dfl_sasata_smp_completed_rsp:error! IR mode :%d.\n", pIoRequest->sglPresent);
        release(pDflRoot, pIoRequest);
        return 1;
    }
    print_response(pIoRequest, psmpRsp, param);
    // Taken from the stored frame, since the response may be missing or wrong. completed_ok
    // compares the response against it.
    u32 function = stored_function(pIoRequest);
    // With a nonzero status the response bytes are not interpreted; the error policy works from
    // the status and the function asked for.
    if (status != 0) {
        DFL_DBG(3,
                "dfl_sasata_smp_completed_rsp: smpFunction = 0x%02x, Status = 0x%08x, error "
                "happened, pIoRequest->hostTag = 0x%x.\n",
                function, status, pIoRequest->hostTag);
        if (is_clear_affiliation(pIoRequest)) {
            DFL_DBG(3, "dfl_sasata_smp_completed_rsp: clear SATA affication failed, just abort it, "
                       "do not retry.\n");
            release(pDflRoot, pIoRequest);
            return 0;
        }
        return dfl_smp_failed_status_process(pDflRoot, pIoRequest, function, status);
    }
    return completed_ok(pDflRoot, pIoRequest, function, psmpRsp, param);
}

// Ends a request whose answer did not come in time. It does by itself what a completion would do:
// leave the pending list, lower the count and end the request.
void dfl_sasata_smp_end_timed_out(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest == nullptr) {
        return;
    }
    DFL_DBG(3, "dfl_sasata_smp_end_timed_out: hostTag = 0x%x\n", pIoRequest->hostTag);
    dfl_io_mark_complete_after_abort(pIoRequest, IOTimeout, IO_DETAIL_NONE);
    dfl_io_unlist(pIoRequest, pIoRequest->pDevice);
    Port_t* pPort = pIoRequest->pPortContext;
    if (pPort != nullptr && pPort->discovery.smpOutstanding > 0) {
        pPort->discovery.smpOutstanding--;
    }
    // An answer that arrives later finds the request no longer in flight and is turned away by the
    // completion's check.
    pIoRequest->ioStarted = 0;
    dfl_io_done_after_abort(pDflRoot, pIoRequest, IOTimeout, IO_DETAIL_NONE);
}

// ---- error policy ------------------------------------------------------------------------------

u32 dfl_smp_failed_status_process(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function,
                                  u32 status) {
    // Sorts a controller error into three outcomes: end the walk, reset a device and end the walk,
    // or pass it to dfl_smp_response_error_process for a retry. Cases that merely log and break
    // take the last one.
    Device_t* pDevice = pIoRequest->pDevice;
    if (pIoRequest->pPortContext == nullptr || pDevice == nullptr) {
        DFL_DBG(2, "dfl_smp_failed_status_process: pPort == NULL || pDevice == NULL, error\n");
        release(pDflRoot, pIoRequest);
        return 1;
    }
    switch (status) {
        case SSA_IO_ABORTED:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_ABORTED\n");
            // This abort was made in order to send the request again, so it goes to the retry path
            // and not to the end of the walk.
            if (pIoRequest->abortAction == RETRY_AFTER_ABORT) {
                return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
            }
            release_and_abort(pDflRoot, pIoRequest, true);
            return 0;
        case SSA_IO_OVERFLOW:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OVERFLOW\n");
            return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
        case SSA_IO_NO_DEVICE:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_NO_DEVICE\n");
            // Retrying cannot help when the controller does not know the device. A waiting
            // rediscovery is kept, as it may find the changed topology.
            release_and_abort(pDflRoot, pIoRequest, false);
            return 0;
        case SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS\n");
            // The reset comes before the request is released. There is no retry, since the
            // connection to the expander is lost.
            reset_expander(pDflRoot, pDevice, "0 : hardreset device");
            release_and_abort(pDflRoot, pIoRequest, false);
            return 0;
        case SSA_IO_PORT_IN_RESET_57:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_PORT_IN_RESET\n");
            reset_expander(pDflRoot, pDevice, "1 : error retry complete, hardreset device");
            release_and_abort(pDflRoot, pIoRequest, false);
            return 0;
        case SSA_IO_OPEN_CNX_ERROR_CONNECTION_RATE_NOT_SUPPORTED:
            DFL_DBG(4, "dfl_smp_failed_status_process: "
                       "SSA_IO_OPEN_CNX_ERROR_CONNECTION_RATE_NOT_SUPPORTED\n");
            // The first such failure finds the count at 0 and is queued, which raises it to 1. If
            // the next attempt fails the same way, the directly attached device above is reset and
            // the walk ends. At 2 or more, reached through other errors in between, the ordinary
            // retry limit applies.
            if (pIoRequest->ioErrorRetryCount != 1) {
                return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
            }
            reset_directly_attached_above(pDflRoot, pDevice);
            release_and_abort(pDflRoot, pIoRequest, true);
            return 0;
        case SSA_IO_ERROR_HW_TIMEOUT:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_ERROR_HW_TIMEOUT\n");
            break;
        case SSA_IO_XFER_ERROR_BREAK:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_XFER_ERROR_BREAK\n");
            break;
        case SSA_IO_XFER_ERROR_PHY_NOT_READY:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_XFER_ERROR_PHY_NOT_READY\n");
            break;
        case SSA_IO_OPEN_CNX_ERROR_PROTOCOL_NOT_SUPPORTED:
            DFL_DBG(4, "dfl_smp_failed_status_process: "
                       "SSA_IO_OPEN_CNX_ERROR_PROTOCOL_NOT_SUPPORTED\n");
            break;
        case SSA_IO_OPEN_CNX_ERROR_ZONE_VIOLATION:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OPEN_CNX_ERROR_ZONE_VIOLATION\n");
            break;
        case SSA_IO_OPEN_CNX_ERROR_BREAK:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OPEN_CNX_ERROR_BREAK\n");
            break;
        case SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION\n");
            break;
        case SSA_IO_OPEN_CNX_ERROR_WRONG_DESTINATION:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OPEN_CNX_ERROR_WRONG_DESTINATION\n");
            break;
        case SSA_IO_XFER_ERROR_RX_FRAME_28:
        case SSA_IO_XFER_ERROR_RX_FRAME:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_XFER_ERROR_RX_FRAME\n");
            break;
        case SSA_IO_ERROR_INTERNAL_SMP_RESOURCE:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_ERROR_INTERNAL_SMP_RESOURCE\n");
            break;
        case SSA_IO_PORT_IN_RESET_56:
        case SSA_IO_PORT_IN_RESET_58:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_PORT_IN_RESET\n");
            break;
        case SSA_IO_OPEN_CNX_ERROR_HW_RESOURCE_BUSY:
            DFL_DBG(4, "dfl_smp_failed_status_process: SSA_IO_OPEN_CNX_ERROR_HW_RESOURCE_BUSY\n");
            break;
        // A status not listed is treated as passing and gets the same retries as the known ones.
        default:
            DFL_DBG(4, "dfl_smp_failed_status_process: Unknown status\n");
            break;
    }
    return dfl_smp_response_error_process(pDflRoot, pIoRequest, function);
}

// Returns 0 both when the request is queued again and when it is given up; 1 means it had no port.
// In either case the request is dealt with and the caller must not touch it again.
u32 dfl_smp_response_error_process(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function) {
    Port_t* pPort = pIoRequest->pPortContext;
    if (pPort == nullptr) {
        DFL_DBG(2, "dfl_smp_response_error_process: pIoRequest->pPortContext is NULL, error\n");
        release(pDflRoot, pIoRequest);
        return 1;
    }
    if (pIoRequest->ioErrorRetryCount < kErrorRetryLimit) {
        DFL_DBG(4, "dfl_smp_response_error_process: pIoRequest->ioErrorRetryCount < 3, retry "
                   "again\n");
        // Sent again with its tag and stored payload by the timer's drain.
        pIoRequest->ioStarted = 0;
        // Unlinked before it is queued, so a request that still hangs on another list does not end
        // up in two.
        dfl_list_remove(&pIoRequest->ListNodeIORequest);
        dfl_list_insert_tail(&pDflRoot->ioMgr.ioRetryQueue, &pIoRequest->ListNodeIORequest);
        pIoRequest->ioErrorRetryCount++;
        return 0;
    }
    DFL_DBG(3, "dfl_smp_response_error_process: smp response error and retry >=3\n");
    const Device_t* pDevice = pIoRequest->pDevice;
    // Without these answers the walk has no next step. For REPORT GENERAL that holds only after an
    // earlier reset of the expander: with resetCount 0 the expander is reset below and the walk
    // tries the next one.
    bool abortDiscovery =
        function == SMP_DISCOVER || function == SMP_REPORT_PHY_SATA ||
        (function == SMP_REPORT_GENERAL && pDevice != nullptr && pDevice->resetCount != 0);
    if (abortDiscovery) {
        release(pDflRoot, pIoRequest);
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 0;
    }
    // Runs before release because it still reads the port, the device and pDeviceToProcess from
    // the request.
    dfl_smp_response_error_further_process(pDflRoot, pIoRequest, function);
    release(pDflRoot, pIoRequest);
    return 0;
}

// What is left to do for a function whose retries are used up and whose failure does not abort the
// discovery at once. It does not end the request; the caller releases it afterwards.
void dfl_smp_response_error_further_process(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                            u32 function) {
    Port_t* pPort = pIoRequest->pPortContext;
    Device_t* pDevice = pIoRequest->pDevice;
    if (pPort == nullptr || pDevice == nullptr) {
        DFL_DBG(2, "dfl_smp_response_error_further_process: pPort == NULL || pDevice == NULL, "
                   "error\n");
        return;
    }
    if (pDevice->expander == nullptr) {
        DFL_DBG(2, "dfl_smp_response_error_further_process: pDevice->expander is NULL, error\n");
        return;
    }
    switch (function) {
        case SMP_REPORT_GENERAL:
            dfl_sasata_hardreset_device(pDflRoot, pDevice);
            DFL_DBG(1,
                    "dfl_smp_response_error_further_process: hardreset device. "
                    "pDevice->attachedPhyId = %d, addr = 0x%08x %08x\n",
                    pDevice->attachedPhyId, pDevice->sasAddrHi, pDevice->sasAddrLo);
            // Tested again, because the hard reset can end in the removal of the device.
            if (pDevice->expander != nullptr) {
                pDevice->expander->inDiscovery = 0;
                // Must happen before the next expander is chosen, or the failed one would still be
                // on the discovering list.
                dfl_list_remove(&pDevice->expander->discoveringLink);
            }
            dfl_sasata_smp_next_expander(
                pDflRoot, pPort, "dfl_smp_response_error_further_process",
                "dfl_smp_response_error_further_process: No more expander in "
                "discoveringExpanderlist.\n");
            return;
        case SMP_PHY_CONTROL: {
            Device_t* pAbout = pIoRequest->pDeviceToProcess;
            if (pAbout == nullptr) {
                DFL_DBG(2, "dfl_smp_response_error_further_process: SMP_PHY_CONTROL, "
                           "pDeviceToProcess is NULL\n");
                return;
            }
            // Cleared before the removal, so the request no longer points at a record that is
            // about to go back to the pool.
            pIoRequest->pDeviceToProcess = nullptr;
            // Either flag marks a record that still stands for a device. With both clear it has
            // already left, and removing it again is skipped.
            if (pAbout->valid || pAbout->dynamicValid) {
                dfl_sasata_discovery_remove_one_device(pDflRoot, pAbout);
            }
            return;
        }
        case SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION:
            DFL_DBG(2, "dfl_sasata_smp_completed_rsp: Unsupported smpFunction = 0x%02x\n",
                    function);
            // The run cannot write this entry: it hands back rather than wait.
            dfl_sasata_route_run_abandoned(pDflRoot, pPort);
            return;
        default:
            DFL_DBG(2,
                    "dfl_smp_response_error_further_process: smpFunction = 0x%02x, nothing "
                    "more\n",
                    function);
            return;
    }
}

// ---- re-issue ----------------------------------------------------------------------------------

#if !DFL_DUMP_BUILD
void dfl_sasata_smp_queued_request_lost(DflRoot_t* pDflRoot, const IORequest_t* pIoRequest) {
    // Notes that a queued step of a walk is lost, but does not judge the walk here. The request is
    // still live at this moment and could be counted as something that moves the walk on, so the
    // check is left to a timer.
    Port_t* pPort = pIoRequest->pPortContext;
    if (!is_step_of_a_walk(pIoRequest) || pPort == nullptr ||
        pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED) {
        return;
    }
    DFL_DBG(3, "dfl_sasata_smp_queued_request_lost: hostTag = 0x%x, portId = %d\n",
            pIoRequest->hostTag, pPort->portId);
    // The mark is kept on the port because the timer gets no context. Several losses on a port
    // collapse into one check, and losses on different ports are found by the same callback.
    pPort->discovery.walkRequestLost = 1;
    dfl_common_set_timer_request(pDflRoot, 1, dfl_sasata_smp_walk_check_timer_cb, 0, 0, 0);
}

void dfl_sasata_smp_walk_check_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                        u64 context3) {
    (void)context1;
    (void)context2;
    (void)context3;
    dfl_common_free_timer_request(pDflRoot, dfl_sasata_smp_walk_check_timer_cb);
    // Looks at each port, since the callback is not told which one lost a request. Unmarked ports
    // are skipped.
    for (Port_t& port : pDflRoot->sasataMgr.habPorts) {
        if (port.discovery.walkRequestLost == 1) {
            // Cleared before the check, so a loss noted while the abort runs is not wiped out and
            // gets its own check.
            port.discovery.walkRequestLost = 0;
            end_walk_left_waiting(pDflRoot, &port);
        }
    }
}

// Posts the stored command again with the same tag and frame. The caller keeps the request on the
// retry queue until this succeeds.
u32 dfl_sasata_smp_request_retry(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_request_retry: pIoRequest is NULL.\n");
        return DFL_FAILURE;
    }
    Device_t* pDevice = pIoRequest->pDevice;
    if (pIoRequest->pPortContext == nullptr || pDevice == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_request_retry: pPortContext or pDevice is NULL.\n");
        return DFL_FAILURE;
    }
    u32 result =
        dfl_comm_mpi_issue_cmd(pDflRoot, &pIoRequest->smpRequestBody.smpCmd, IOMB_CATEGORY_SAS_SATA,
                               OPC_INB_SMP_REQUEST, IOMB_SIZE, queue_num_of(pDevice));
    // The request has not been unlinked yet, so after a failed post it is still in its place in
    // the queue and can be tried again.
    if (result != DFL_SUCCESS) {
        DFL_DBG(2, "dfl_sasata_smp_request_retry: post failed, result %u.\n", result);
        return result;
    }
    // The link must leave the retry queue before mark_posted puts the same link on the expander's
    // pending list.
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    mark_posted(pIoRequest);
    return DFL_SUCCESS;
}
#endif

// ---- abort -------------------------------------------------------------------------------------

u32 dfl_sasata_smp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag,
                         IORequest_t* pIoRequest) {
    // Asks the controller to abort one request or everything of a device, depending on flag. It
    // does not end the aborted requests; their own completions or the time-out handling do that.
    if (flag > SMP_ABORT_SCOPE_ALL || pDevice == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_abort: Error, invalid parameter.\n");
        return DFL_FAILURE;
    }
    // The request is needed only for the single scope, where its tag goes into the command. For
    // the wide scope it may be null.
    if (flag == SMP_ABORT_SCOPE_ONE && pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_abort: Abort single IO error, request NULL.\n");
        return DFL_FAILURE;
    }
    // The abort is a request of its own with its own tag, so its answer can be told apart from the
    // answer of the request it aborts.
    IORequest_t* pAbort =
        dfl_comm_get_device_command_request(pDflRoot, pDevice, DFL_IO_REQUEST_SMP_ABORT);
    if (pAbort == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_abort: busy, no free iorequest.\n");
        return DFL_FAILURE;
    }
    pAbort->pTarget = pDevice->pTarget;
    SMPAbortCmd_t cmd;
    osi_memset(&cmd, 0, sizeof(cmd));
    cmd.tag = pAbort->hostTag;
    cmd.deviceId = pDevice->registeredDeviceId;
    // For the wide scope the tag field stays 0 and has no meaning; the scope field tells the
    // controller what to abort.
    cmd.tagToAbort = flag == SMP_ABORT_SCOPE_ONE ? pIoRequest->hostTag : 0;
    cmd.scope = flag;
    u32 result = dfl_comm_mpi_issue_cmd(pDflRoot, &cmd, IOMB_CATEGORY_SAS_SATA, OPC_INB_SMP_ABORT,
                                        IOMB_SIZE, queue_num_of(pDevice));
    if (result != DFL_SUCCESS) {
        DFL_DBG(2, "dfl_sasata_smp_abort: post failed, result %u.\n", result);
        // Nothing was posted, so no answer will come to return this record and it has to go back
        // here.
        dfl_io_put_iorequest(pDflRoot, pAbort);
    }
    return result;
}

// Ends the abort request itself. Status and scope are logged but decide nothing, and the aborted
// requests are not touched.
u32 dfl_sasata_smp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, SMP_ABORT_RSP_TAG);
    u32 status = dfl_payload_word(pPayload, SMP_ABORT_RSP_STATUS);
    // Keeps the low two bits of the word, so 0x5 is read as scope 1.
    u32 scope = dfl_payload_word(pPayload, SMP_ABORT_RSP_SCOPE) & 0x3;
    DFL_DBG(4, "dfl_sasata_smp_abort_rsp: tag = 0x%x, status = 0x%x, scopeFlag = 0x%x\n", tag,
            status, scope);
    HostTagNode_t* pNode = dfl_io_fetch_host_tag(pDflRoot, tag);
    if (pNode == nullptr) {
        DFL_DBG(4, "dfl_sasata_smp_abort_rsp: dfl_io_fetch_host_tag ruturn NULL.\n");
        return 1;
    }
    IORequest_t* pIoRequest = pNode->pIoRequest;
    if (pIoRequest == nullptr || pIoRequest->valid != 1) {
        DFL_DBG(2, "dfl_sasata_smp_abort_rsp: no valid request for tag 0x%x, tag released.\n", tag);
        // A tag with no request that is also on no list would be lost, so it is given back. One
        // that is still linked is already held by a list and must not be put back a second time.
        if (pIoRequest == nullptr && !dfl_list_linked(&pNode->link)) {
            dfl_io_put_hosttag(pDflRoot, tag);
        }
        return 1;
    }
    // Only the abort request itself goes back: a tag that names another
    // request (an SMP request in flight, an I/O) leaves it to its owner.
    if (pIoRequest->internalRequest != 1 || pIoRequest->requestType != DFL_IO_REQUEST_SMP_ABORT ||
        pIoRequest->hostTag != tag) {
        DFL_DBG(2, "dfl_sasata_smp_abort_rsp: tag 0x%x names no SMP abort (requestType 0x%x).\n",
                tag, pIoRequest->requestType);
        return 1;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return 0;
}

DFL_END
