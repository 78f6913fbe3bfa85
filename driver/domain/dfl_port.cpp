// Port services and the port-level answers of the controller.
#include "domain/dfl_port.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_commands.h"
#include "controller/dfl_mpi.h"
#include "controller/dfl_opcodes.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iomb.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"

// Manages the life of a port entry in habPorts and exchanges port-level commands with the
// controller. An entry is found or offered by its valid flag, and freeing it empties its lists,
// clears its state and resets its timers, which makes it available again. Both command senders
// follow one path: take a request, put the port in it, post the command, and give the request back
// themselves if the post fails. The answer handlers use the tag in the payload to give the request
// of an answered command back. The re-initialisation answer also updates dflConfig with what the
// controller reports.
DFL_BEGIN

namespace {

#if DFL_DUMP_BUILD
// The dump stack gives the controller time before each port command.
constexpr u32 kDumpPortControlDelayUs = 100000;
#endif

// Unlinks every entry of a list, so that no record keeps a link into a
// port that is being freed.
void empty_list(DflListEntry_t* pHead) {
    // A head with a null flink was never initialised, so there is nothing to walk and it is made a
    // proper empty list instead. Otherwise entries are taken off until the list is empty; they are
    // only unlinked, and the records they belong to are not released here.
    if (pHead->flink == nullptr) {
        dfl_list_init(pHead);
        return;
    }
    while (dfl_list_remove_head(pHead) != nullptr) {
    }
}

void reset_port_timer(DflRoot_t* pDflRoot, TimerRequest_t* pTimer) {
#if DFL_DUMP_BUILD
    (void)pDflRoot;
    (void)pTimer;
#else
    // Only a timer that is on no list is initialised again; one still linked is stopped through
    // dfl_kill_timer_request, so a queued timer is not initialised in place.
    if (dfl_list_linked(&pTimer->timerLink)) {
        dfl_kill_timer_request(pDflRoot, pTimer);
    } else {
        dfl_init_timer_request(pDflRoot, pTimer);
    }
#endif
}

} // namespace

Port_t* dfl_sasata_get_valid_portid_port(DflRoot_t* pDflRoot, u32 portId) {
    for (Port_t& port : pDflRoot->sasataMgr.habPorts) {
        // The valid test is needed besides the id: a cleared entry has portId 0 and would
        // otherwise match a search for port 0.
        if (port.valid == 1 && port.portId == portId) {
            return &port;
        }
    }
    return nullptr;
}

Port_t* dfl_sasata_get_free_port(DflRoot_t* pDflRoot, u32 portId) {
    Port_t* pPorts = pDflRoot->sasataMgr.habPorts;
    // The range test comes first because it guards the index. The entry is not claimed here: until
    // the caller sets valid to 1, a second call can return the same one.
    if (portId < DFL_MAX_PORTS && pPorts[portId].valid == 0) {
        return &pPorts[portId];
    }
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        if (pPorts[i].valid == 0) {
            return &pPorts[i];
        }
    }
    DFL_DBG(4, "dfl_sasata_get_free_port: error, no free port left.\n");
    return nullptr;
}

void dfl_sasata_clear_port_state(Port_t* pPort) {
    // Only the contents of the DMA buffer are zeroed. Its address and length stay in the entry, so
    // the next use of the port finds the same buffer.
    if (pPort->dmaBuffer.virtPtr != 0) {
        osi_memset(reinterpret_cast<void*>(static_cast<uintptr_t>(pPort->dmaBuffer.virtPtr)), 0,
                   pPort->dmaBuffer.totalLength);
    }
    pPort->count = 0;
    pPort->discoveryOption = 0;
    pPort->firstDiscoveryStarted = 0;
    pPort->discoveryState = DFL_DISCOVERY_STATE_IDLE;
    pPort->linkRate = 0;
    pPort->nativeSATAMode = 0;
    pPort->directAttatchedSASEndDevice = 0;
    osi_memset(pPort->sataSignature, 0, sizeof(pPort->sataSignature));
    osi_memset(pPort->phyMap, 0, sizeof(pPort->phyMap));
    pPort->portId = 0;
    pPort->registeredDeviceCount = 0;
    osi_memset(pPort->attachedIdentify, 0, sizeof(pPort->attachedIdentify));
    pPort->sasLocalAddressHi = 0;
    pPort->sasLocalAddressLo = 0;
    pPort->sasRemoteAddressHi = 0;
    pPort->sasRemoteAddressLo = 0;
    // From here on dfl_sasata_get_free_port can hand this entry out and
    // dfl_sasata_get_valid_portid_port no longer finds it.
    pPort->valid = 0;
    pPort->portState = 0;
    // The marker for no owed acknowledgement cannot be 0, because 0 is a real phy number.
    // port_back relies on it to tell whether a record has to be dropped.
    pPort->pendingAckPhyId = DFL_PORT_INVALID_PHY;
}

void dfl_sasata_free_port(DflRoot_t* pDflRoot, Port_t* pPort) {
    if (pPort == nullptr) {
        return;
    }
    // Logged before the clearing, which sets portId to 0.
    DFL_DBG(4, "dfl_sasata_free_port: portIndex = %d, portId = %d\n", pPort->portIndex,
            pPort->portId);
    empty_list(&pPort->portDeviceList);
    dfl_sasata_clear_port_state(pPort);
    Discovery_t* pDiscovery = &pPort->discovery;
    pDiscovery->devmapChanged = 0;
    pDiscovery->deviceRegistrationRetries = 0;
    pDiscovery->notifyBuschangeRetries = 0;
    // The expanders are unlinked from this port's lists below, so the discovery must not keep
    // pointing at one of them.
    pDiscovery->pCurrentExpander = nullptr;
    pDiscovery->smpOutstanding = 0;
    pDiscovery->reportGeneralRetries = 0;
    pDiscovery->rediscoverPending = 0;
    pDiscovery->discoveryStatus = 0;
    pDiscovery->discoveryType = DFL_DISCOVERY_TYPE_SAS;

    empty_list(&pDiscovery->discoveringExpanderlist);
    empty_list(&pPort->routingConfig.furtherConfigList);
    empty_list(&pPort->routingConfig.routeSourceExpList);

    reset_port_timer(pDflRoot, &pDiscovery->discoveryTimer);
    reset_port_timer(pDflRoot, &pDiscovery->registrationTimer);
    reset_port_timer(pDflRoot, &pDiscovery->notifyBuschangeTimer);
    reset_port_timer(pDflRoot, &pPort->spareTimer);
}

u32 dfl_sasata_port_control(DflRoot_t* pDflRoot, Port_t* pPort, u8 operation, u32 param0,
                            u32 param1) {
    DFL_DBG(4, "dfl_sasata_port_control: operation = %d, param0 = 0x%x, param1 = 0x%x\n", operation,
            param0, param1);
    if (pPort == nullptr) {
        DFL_DBG(1, "dfl_sasata_port_control: error, no port.\n");
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest =
        dfl_comm_get_command_request(pDflRoot, DFL_IO_REQUEST_SMP_PORT_CONTROL);
    if (pIoRequest == nullptr) {
        DFL_DBG(1, "dfl_sasata_port_control: busy, no free iorequest.\n");
        return DFL_FAILURE;
    }
    // Ties the request to its port, since the payload carries only the controller's port id.
    pIoRequest->pPortContext = pPort;

#if DFL_DUMP_BUILD
    osi_delay_us(kDumpPortControlDelayUs);
#endif
    u32 payload[IOMB_PAYLOAD_SIZE / 4];
    osi_memset(payload, 0, sizeof(payload));
    payload[0] = pIoRequest->hostTag;
    // The operation goes in bits 8-15 and the port id in bits 0-3: a hard reset (5) of port 3
    // gives 0x503. The mask keeps a larger id from spilling into the neighbouring bits.
    payload[1] = static_cast<u32>(operation) << 8 | (pPort->portId & 0xFu);
    payload[2] = param0;
    payload[3] = param1;
    u32 result = dfl_comm_mpi_issue_cmd(pDflRoot, payload, IOMB_CATEGORY_SAS_SATA,
                                        OPC_INB_PORT_CONTROL, IOMB_SIZE, 0);
    if (result != DFL_SUCCESS) {
        // A command that was not posted gets no answer, so the request has to be given back here
        // or it would be lost.
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        DFL_DBG(1, "dfl_sasata_port_control: error, port control command failed.\n");
        return result;
    }
    return DFL_SUCCESS;
}

u32 dfl_sasata_sas_hw_event_ack_start(DflRoot_t* pDflRoot, const HwEventAckRecord_t* pAck,
                                      u32 param0, u32 param1) {
    DFL_DBG(4, "dfl_sasata_sas_hw_event_ack_start: started.\n\n");
    if (pAck == nullptr) {
        DFL_DBG(1, "dfl_sasata_sas_hw_event_ack_start: error, no acknowledgement record.\n");
        return DFL_FAILURE;
    }
    Port_t* pPort = pAck->pPort;
    // The port's validity only selects the log line. The acknowledgement is sent for an invalid or
    // NULL port as well.
    if (pPort != nullptr && pPort->valid == 1) {
        DFL_DBG(4, "dfl_sasata_sas_hw_event_ack_start: enent=%x, param=%x, portId=%x\n",
                pAck->event, pAck->phyId, pPort->portId);
    } else {
        DFL_DBG(4, "dfl_sasata_sas_hw_event_ack_start: enent=%x, param=%x, port is invalid\n",
                pAck->event, pAck->phyId);
    }
    IORequest_t* pIoRequest =
        dfl_comm_get_command_request(pDflRoot, DFL_IO_REQUEST_CMD_HW_EVENT_ACK);
    if (pIoRequest == nullptr) {
        DFL_DBG(1, "dfl_sasata_sas_hw_event_ack_start: error, unable to get IORequest.\n");
        // Differs from dfl_sasata_port_control, which reports a lack of requests as DFL_FAILURE;
        // here the caller can tell it from a missing record.
        return DFL_BUSY;
    }
    pIoRequest->inboundQueueIndex = 0;
    pIoRequest->outboundQueueIndex = 0;
    // The request keeps the port but not pAck, which may lie on the caller's stack, as it does in
    // ack_now.
    pIoRequest->pPortContext = pPort;
    u32 result = dfl_comm_mpi_sas_hw_event_ack_cmd(pDflRoot, pIoRequest, pAck, param0, param1);
    if (result != DFL_SUCCESS) {
        DFL_DBG(1,
                "dfl_sasata_sas_hw_event_ack_start: error, dfl_comm_mpi_sas_hw_event_ack_cmd() = "
                "0x%x.\n",
                result);
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return result;
    }
    return DFL_SUCCESS;
}

u32 dfl_sasata_sas_reinitialize_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DflConfig_t* pConfig = &pDflRoot->dflConfig;
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, 4);
    DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: tag = 0x%x, status = 0x%x\n", tag, status);

    if (status != 0) {
        // Marks the answer as arrived and withdraws an earlier success, leaving the other bits
        // alone: 0xC0 becomes 0x40. The configuration values keep what they had.
        pConfig->sasReinitializeFlag = static_cast<u8>(
            (pConfig->sasReinitializeFlag | DFL_SAS_REINIT_ANSWERED) & ~DFL_SAS_REINIT_SUCCEEDED);
    } else {
        u32 options = dfl_payload_word(pPayload, 8);
        DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: response's resetFlag = 0x%x\n", options);
        // Each option bit says whether its value in the answer counts. A clear bit leaves the
        // configured value unchanged.
        if (options & SAS_REINIT_VALID_REMAP_OPEN_REJECT) {
            pConfig->RemapOpenRejectNoDestination = 1;
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: RemapOpenRejectNoDestination = %u\n",
                    pConfig->RemapOpenRejectNoDestination);
        }
        if (options & SAS_REINIT_VALID_MAX_PORTS) {
            // Only the low byte is stored. The port searches above cover the whole of habPorts
            // whatever this value is.
            pConfig->MaxPorts = static_cast<u8>(dfl_payload_word(pPayload, 12));
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: MaxPorts = %u\n", pConfig->MaxPorts);
        }
        u32 retries = dfl_payload_word(pPayload, 16);
        if (options & SAS_REINIT_VALID_OPEN_REJECT_CMD) {
            // One word carries both retry counts, commands in the high half and data in the low
            // half: 0x00050003 means 5 command retries and 3 data retries.
            pConfig->OpenRejectCmdRetries = static_cast<u16>(retries >> 16);
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: OpenRejectCmdRetries = %u\n",
                    pConfig->OpenRejectCmdRetries);
        }
        if (options & SAS_REINIT_VALID_OPEN_REJECT_DATA) {
            pConfig->OpenRejectDataRetries = static_cast<u16>(retries & 0xFFFF);
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: OpenRejectDataRetries = %u\n",
                    pConfig->OpenRejectDataRetries);
        }
        if (options & SAS_REINIT_VALID_SATA_HOL_TIMEOUT) {
            pConfig->SataHeadOfLineTimeout =
                static_cast<u16>(dfl_payload_word(pPayload, 20) & 0xFFFF);
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: SataHeadOfLineTimeout = %u\n",
                    pConfig->SataHeadOfLineTimeout);
        }
        // Set after the options are stored, so a reader that sees both bits finds the values
        // already in place. From 0 the flag becomes 0xC0.
        pConfig->sasReinitializeFlag = static_cast<u8>(
            pConfig->sasReinitializeFlag | DFL_SAS_REINIT_ANSWERED | DFL_SAS_REINIT_SUCCEEDED);
        DFL_DBG(3,
                "dfl_sasata_sas_reinitialize_rsp: sasReinitializeFlag = %#x. bit6-finished, "
                "bit7-success.\n",
                pConfig->sasReinitializeFlag);
    }

    // The result tells only whether the tag named a re-initialisation request. A refusal by the
    // controller shows in sasReinitializeFlag, not in the return value.
    return dfl_comm_put_answered_request(pDflRoot, tag, DFL_IO_REQUEST_CMD_SAS_REINITIALIZE,
                                         "dfl_sasata_sas_reinitialize_rsp",
                                         "a SAS re-initialisation");
}

u32 dfl_sasata_sas_hw_event_ack_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    DFL_DBG(4, "dfl_sasata_sas_hw_event_ack_rsp: tag = 0x%x, status = 0x%x\n", tag,
            dfl_payload_word(pPayload, 4));
    // The status is logged and nothing more: a refused acknowledgement is not sent again from
    // here, and its request is given back like that of an accepted one.
    return dfl_comm_put_answered_request(pDflRoot, tag, DFL_IO_REQUEST_CMD_HW_EVENT_ACK,
                                         "dfl_sasata_sas_hw_event_ack_rsp", "an acknowledgement");
}

u32 dfl_sasata_noop_rsp(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    return DFL_SUCCESS;
}

DFL_END
