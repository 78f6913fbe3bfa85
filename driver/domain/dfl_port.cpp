// Port services and the port-level answers of the controller.
#include "domain/dfl_port.h"

#include "controller/dfl_opcodes.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_root.h"
#include "io/dfl_io.h"

DFL_BEGIN

namespace {

// Option-valid bits of word 2 of the SAS re-initialisation answer.
constexpr u32 kReinitSataHolValid = 1u << 25;
constexpr u32 kReinitRemapOpenReject = 1u << 26;
constexpr u32 kReinitOpenRejectDataValid = 1u << 27;
constexpr u32 kReinitOpenRejectCmdValid = 1u << 28;
constexpr u32 kReinitMaxPortsValid = 1u << 29;

} // namespace

Port_t* dfl_sasata_get_valid_portid_port(DflRoot_t* pDflRoot, u32 portId) {
    for (Port_t& port : pDflRoot->sasataMgr.habPorts) {
        if (port.valid == 1 && port.portId == portId) {
            return &port;
        }
    }
    return nullptr;
}

u32 dfl_sasata_sas_reinitialize_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DflConfig_t* pConfig = &pDflRoot->dflConfig;
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, 4);
    DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: tag = 0x%x, status = 0x%x\n", tag, status);

    if (status != 0) {
        pConfig->sasReinitializeFlag = static_cast<u8>(
            (pConfig->sasReinitializeFlag | DFL_SAS_REINIT_ANSWERED) & ~DFL_SAS_REINIT_SUCCEEDED);
    } else {
        u32 options = dfl_payload_word(pPayload, 8);
        DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: response's resetFlag = 0x%x\n", options);
        if (options & kReinitRemapOpenReject) {
            pConfig->RemapOpenRejectNoDestination = 1;
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: RemapOpenRejectNoDestination = %u\n",
                    pConfig->RemapOpenRejectNoDestination);
        }
        if (options & kReinitMaxPortsValid) {
            pConfig->MaxPorts = static_cast<u8>(dfl_payload_word(pPayload, 12));
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: MaxPorts = %u\n", pConfig->MaxPorts);
        }
        u32 retries = dfl_payload_word(pPayload, 16);
        if (options & kReinitOpenRejectCmdValid) {
            pConfig->OpenRejectCmdRetries = static_cast<u16>(retries >> 16);
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: OpenRejectCmdRetries = %u\n",
                    pConfig->OpenRejectCmdRetries);
        }
        if (options & kReinitOpenRejectDataValid) {
            pConfig->OpenRejectDataRetries = static_cast<u16>(retries & 0xFFFF);
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: OpenRejectDataRetries = %u\n",
                    pConfig->OpenRejectDataRetries);
        }
        if (options & kReinitSataHolValid) {
            pConfig->SataHeadOfLineTimeout =
                static_cast<u16>(dfl_payload_word(pPayload, 20) & 0xFFFF);
            DFL_DBG(3, "dfl_sasata_sas_reinitialize_rsp: SataHeadOfLineTimeout = %u\n",
                    pConfig->SataHeadOfLineTimeout);
        }
        pConfig->sasReinitializeFlag = static_cast<u8>(
            pConfig->sasReinitializeFlag | DFL_SAS_REINIT_ANSWERED | DFL_SAS_REINIT_SUCCEEDED);
        DFL_DBG(3,
                "dfl_sasata_sas_reinitialize_rsp: sasReinitializeFlag = %#x. bit6-finished, "
                "bit7-success.\n",
                pConfig->sasReinitializeFlag);
    }

    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr) {
        DFL_DBG(2,
                "dfl_sasata_sas_reinitialize_rsp: Bad Response IOMB!!! pRequest is NULL. "
                "TAG=0x%x\n",
                tag);
        return 1;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return 0;
}

u32 dfl_sasata_sas_hw_event_ack_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    DFL_DBG(4, "dfl_sasata_sas_hw_event_ack_rsp: tag = 0x%x, status = 0x%x\n", tag,
            dfl_payload_word(pPayload, 4));
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr) {
        DFL_DBG(2,
                "dfl_sasata_sas_hw_event_ack_rsp: Bad Response IOMB!!! pRequest is NULL. "
                "TAG=0x%x\n",
                tag);
        return 1;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return 0;
}

u32 dfl_sasata_noop_rsp(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    return 0;
}

DFL_END
