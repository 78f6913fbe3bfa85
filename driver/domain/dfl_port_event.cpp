// Broadcast, phy error and port events: the hardware events that do not
// bring a link up or down. The chip wants BROADCAST_CHANGE and the phy
// errors acknowledged at once; the port events settle the fate of a port
// whose last phy went down waiting for its link: it comes back and is
// rediscovered, or it is declared gone and torn down.
#include "domain/dfl_port_event.h"

#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_phy_event.h"
#include "domain/dfl_port.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/sata/dfl_io_sata_identify.h"

DFL_BEGIN

namespace {

// HARD_RESET_RECEIVED: port states 0 (the phy is in no port) and 1.
constexpr u32 kPortStateNoPort = 0;

// The phy of an event indexes tables of eight entries; the controller's
// field has four bits.
bool phy_in_range(const char* pCaller, u32 phyId) {
    if (phyId < DFL_MAX_PHYS) {
        return true;
    }
    DFL_DBG(1, "%s: phy id out of range, phyId = %d.\n", pCaller, phyId);
    return false;
}

// The acknowledgement that BROADCAST_CHANGE and the phy errors want at
// once, on the stack: {port, the event's own code, phy}. 0 sent, 1 refused
// (bad phy, a port that is going) or not sent.
u32 ack_now(DflRoot_t* pDflRoot, const char* pName, Port_t* pPort, u32 phyId, u32 portState,
            u32 event) {
    if (!phy_in_range(pName, phyId)) {
        return DFL_FAILURE;
    }
    if (portState == PORT_INVALID) {
        DFL_DBG(1, "%s: Wrong port state with  BROADCAST_CHANGE\n", pName);
        return DFL_FAILURE;
    }
    HwEventAckRecord_t ack;
    ack.pending = 0;
    ack.pPort = pPort;
    ack.event = event;
    ack.phyId = phyId;
    if (dfl_sasata_sas_hw_event_ack_start(pDflRoot, &ack, 0, 0) != DFL_SUCCESS) {
        DFL_DBG(1, "%s: Failing in sending event ACK\n", pName);
        return DFL_FAILURE;
    }
    return DFL_SUCCESS;
}

// A phy error: the handler's start line, then the acknowledgement.
u32 ack_at_once(DflRoot_t* pDflRoot, const char* pName, Port_t* pPort, u32 phyId, u32 portState,
                u32 event) {
    DFL_DBG(4, "%s: Start\n", pName);
    return ack_now(pDflRoot, pName, pPort, phyId, portState, event);
}

// ---- the port timers ---------------------------------------------------------------------------

#if !DFL_DUMP_BUILD
// PORT_RECOVERY_TIMER_TMO and PORT_RESET_TIMER_TMO: the link did not come
// back in time, the port is gone.
u32 port_timer_expired(DflRoot_t* pDflRoot, const char* pName, Port_t* pPort, u32 word0,
                       u32 word2) {
    u32 phyId = dfl_hw_event_phy_id(word0);
    u32 portState = dfl_hw_event_port_state(word2);
    DFL_DBG(3, "%s:start\n", pName);
    DFL_DBG(4, "%s: Start, port state is 0x%02x\n ", pName, portState);
    if (portState == PORT_VALID) {
        return DFL_FAILURE;
    }
    if (pPort == nullptr) {
        DFL_DBG(4, "%s: pPort is null\n", pName);
        return DFL_FAILURE;
    }
    if (!phy_in_range(pName, phyId)) {
        return DFL_FAILURE;
    }
    pPort->portState = portState;
    DFL_DBG(4, "%s: pPort->discoveryState = 0x%02x\n", pName, pPort->discoveryState);
    // As at PORT_INVALID: every device is made non-operational first, so that
    // none in a hard reset keeps the gone port (and its port id) alive.
    return dfl_sasata_phy_port_gone(pDflRoot, pPort, phyId);
}
#endif

// ---- the port back -----------------------------------------------------------------------------

bool in_hard_reset(const Device_t* pDevice) {
    return (pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) != 0;
}

// PORT_RECOVER: the devices take commands again, but those whose hard reset
// is still running.
void devices_recovered(Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (!in_hard_reset(pDevice)) {
            pDevice->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
        }
    }
}

// PORT_RESET_COMPLETE: the port's hard resets are over too; a device left
// non-operational by its reset is made operational in the controller.
void devices_reset_complete(DflRoot_t* pDflRoot, Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (in_hard_reset(pDevice)) {
            pDevice->deviceState &= ~DFL_DEVICE_RESET_ISSUED;
            if (pDevice->deviceState == DFL_DEVICE_STATE_NON_OPERATIONAL) {
                dfl_comm_mpi_set_device_state_cmd(pDflRoot, pDevice, DFL_DEVICE_STATE_OPERATIONAL);
            }
            continue;
        }
        pDevice->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
        if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA) {
            dfl_sasata_set_same_device_state(pDevice, DFL_DEVICE_STATE_OPERATIONAL);
        }
    }
}

// A native SATA disk whose IDENTIFY DEVICE went unanswered, or was lost in
// a reset, is identified again once its link is back: without the data it
// would never be mapped. One that still has a request, on its list or
// waiting to be sent again (its IDENTIFY among them), is left to it.
void identify_again(DflRoot_t* pDflRoot, const char* pName, Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead;) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        p = p->flink;
        if (pDevice->deviceType != DFL_DEVICE_TYPE_SATA || pDevice->registered != 1 ||
            in_hard_reset(pDevice) || pDevice->satDevData.IDDeviceValid == 1 ||
            !dfl_sasata_device_has_no_request(pDflRoot, pDevice)) {
            continue;
        }
        DFL_DBG(3, "%s: identify the disk again.\n", pName);
        if (dfl_io_sata_identify_send(pDflRoot, pDevice) != DFL_SUCCESS) {
            DFL_DBG(2, "%s: dfl_io_sata_identify_send failed.\n", pName);
        }
    }
}

// PORT_RECOVER and PORT_RESET_COMPLETE: the phy rejoins its port, the
// acknowledgement armed at PHY_DOWN is dropped, the devices come back and
// the port is rediscovered now or after the running discovery.
u32 port_back(DflRoot_t* pDflRoot, const char* pName, Port_t* pPort, u32 word0, u32 word2,
              bool resetComplete) {
    u32 phyId = dfl_hw_event_phy_id(word0);
    u32 portState = dfl_hw_event_port_state(word2);
    DFL_DBG(3, "%s: start.\n", pName);
    DFL_DBG(3, "%s: start.\n", pName);
    if (portState == PORT_INVALID) {
        DFL_DBG(3, "%s: portstate == %02x\n", pName, portState);
        return DFL_FAILURE;
    }
    if (pPort == nullptr) {
        DFL_DBG(3, "%s: pPort== null\n", pName);
        return DFL_FAILURE;
    }
    if (!phy_in_range(pName, phyId)) {
        return DFL_FAILURE;
    }
    pPort->phyMap[phyId] = 1;
    pPort->valid = 1;
    pPort->portState = portState;
    Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyId];
    pPhy->phyId = static_cast<u8>(phyId);
    pPhy->pPort = pPort;
    pPhy->phyState = 1;
    pPhy->phyUp = 1;
    pPort->linkRate = dfl_sasata_link_rate_code(dfl_hw_event_link_rate(word0));
    DFL_DBG(4, "%s: linkrate = 0x%02x\n", pName, pPort->linkRate);
    dfl_sasata_phy_notify_spinup(pDflRoot, pPort->attachedIdentify, phyId);
    // The acknowledgement owed for the PHY_DOWN is dropped; a record the
    // tables do not have names nothing.
    u32 owed = pPort->pendingAckPhyId;
    if (owed != DFL_PORT_INVALID_PHY) {
        if (owed < DFL_MAX_PHYS) {
            pDflRoot->sasataMgr.hwEventAckRecords[owed].pending = 0;
        }
        pPort->pendingAckPhyId = DFL_PORT_INVALID_PHY;
    }
    if (resetComplete) {
        devices_reset_complete(pDflRoot, pPort);
    } else {
        devices_recovered(pPort);
    }
    if (pPort->nativeSATAMode) {
        identify_again(pDflRoot, pName, pPort);
        return DFL_SUCCESS;
    }
    // An end device removed while the link was away is not found by the
    // rediscovery, which starts from it: it is added again.
    dfl_sasata_phy_add_direct_again(pDflRoot, pPort);
    if (pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED) {
        DFL_DBG(4, "%s: Trigger discovery now!\n", pName);
        dfl_sasata_discover_restart_dynamic(pDflRoot, pPort);
        return DFL_SUCCESS;
    }
    DFL_DBG(4, "%s: Trigger discovery later!\n", pName);
    pPort->discovery.rediscoverPending = 1;
    return DFL_SUCCESS;
}

} // namespace

u32 dfl_sasata_phy_error_inbound_crc(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState) {
    return ack_at_once(pDflRoot, "dfl_sasata_phy_error_inbound_crc", pPort, phyId, portState,
                       IOP_HW_EVENT_PHY_ERR_INBOUND_CRC);
}

u32 dfl_sasata_phy_error_invalid_dword(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState) {
    return ack_at_once(pDflRoot, "dfl_sasata_phy_error_invalid_dword", pPort, phyId, portState,
                       IOP_HW_EVENT_PHY_ERR_INVALID_DWORD);
}

u32 dfl_sasata_phy_hard_reset_received(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState) {
    if (portState != kPortStateNoPort && portState != PORT_VALID) {
        DFL_DBG(3, "dfl_sasata_phy_hard_reset_received: Wrong port state, should not happen\n");
        return DFL_FAILURE;
    }
    if (portState == PORT_VALID) {
        if (pPort != nullptr) {
            dfl_sasata_port_control(pDflRoot, pPort, DFL_PORT_HARD_RESET, 0, 0);
        }
        return DFL_SUCCESS;
    }
    if (!phy_in_range("dfl_sasata_phy_hard_reset_received", phyId)) {
        return DFL_FAILURE;
    }
    dfl_sasata_phy_local_phy_control(pDflRoot, 0, phyId, DFL_LOCAL_PHY_HARD_RESET);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_start_status(DflRoot_t* pDflRoot, u32 tag, u32 phyId, u32 status) {
    // The tag comes from the controller: only the live PHY_START request it
    // names (an internal controller command) is given back.
    IORequest_t* pIoRequest =
        dfl_comm_live_command_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_PHY_START);
    if (pIoRequest == nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_start_status: error, invalid IORequest_t instance.\n");
        return DFL_FAILURE;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    const char* pText;
    switch (status) {
        case 0:
            pText = "success.";
            break;
        case 1:
            pText = "Invalid phy";
            break;
        case 2:
            pText = "phy not disabled.";
            break;
        case 3:
            pText = "other failture.";
            break;
        default:
            pText = "default, unknow status.";
            break;
    }
    DFL_DBG(4, "dfl_sasata_phy_start_status: phyId= %d, HW_EVENT_PHY_START_STATUS, %s\n", phyId,
            pText);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_port_reset_complete(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    return port_back(pDflRoot, "dfl_sasata_phy_port_reset_complete", pPort, word0, word2, true);
}

#if !DFL_DUMP_BUILD

u32 dfl_sasata_phy_broadcast_change(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState) {
    DFL_DBG(4, "dfl_sasata_phy_broadcast_change: Start\n");
    DFL_DBG(3, "dfl_sasata_phy_broadcast_change: Start\n");
    u32 result = ack_now(pDflRoot, "dfl_sasata_phy_broadcast_change", pPort, phyId, portState,
                         IOP_HW_EVENT_BROADCAST_CHANGE);
    if (portState == PORT_INVALID || phyId >= DFL_MAX_PHYS) {
        return result;
    }
    // The change is acted on whether or not its acknowledgement went out: a
    // lost acknowledgement must not lose the change.
    if (pPort == nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_broadcast_change:pPort is NULL, do nothing\n");
        return result;
    }
    DFL_DBG(4, "dfl_sasata_phy_broadcast_change: pPort->discoveryState=0x%x\n",
            pPort->discoveryState);
    if (pPort->discoveryState != DFL_DISCOVERY_STATE_COMPLETED) {
        DFL_DBG(3, "dfl_sasata_phy_broadcast_change: Trigger discovery later!\n");
        pPort->discovery.rediscoverPending = 1;
        return result;
    }
    DFL_DBG(3, "dfl_sasata_phy_broadcast_change: Trigger discovery now!\n");
    DFL_DBG(3, "dfl_sasata_phy_broadcast_change: pPort->discoveryState == "
               "DFL_DISCOVERY_STATE_COMPLETED; qarvo.\n");
    u32 started = dfl_sasata_discover_restart_dynamic(pDflRoot, pPort);
    return result != DFL_SUCCESS ? result : started;
}

u32 dfl_sasata_phy_error_disparity_error(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                         u32 portState) {
    return ack_at_once(pDflRoot, "dfl_sasata_phy_error_disparity_error", pPort, phyId, portState,
                       IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR);
}

u32 dfl_sasata_phy_error_code_violation(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                        u32 portState) {
    return ack_at_once(pDflRoot, "dfl_sasata_phy_error_code_violation", pPort, phyId, portState,
                       IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION);
}

u32 dfl_sasata_phy_error_loss_dword_synch(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState) {
    return ack_at_once(pDflRoot, "dfl_sasata_phy_error_loss_dword_synch", pPort, phyId, portState,
                       IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH);
}

u32 dfl_sasata_phy_error_phy_reset_failed(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState) {
    return ack_at_once(pDflRoot, "dfl_sasata_phy_error_phy_reset_failed", pPort, phyId, portState,
                       IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED);
}

u32 dfl_sasata_phy_port_recovery_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0,
                                           u32 word2) {
    return port_timer_expired(pDflRoot, "dfl_sasata_phy_port_recovery_timer_tmo", pPort, word0,
                              word2);
}

u32 dfl_sasaata_phy_port_recover(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    return port_back(pDflRoot, "dfl_sasaata_phy_port_recover", pPort, word0, word2, false);
}

u32 dfl_sasata_phy_port_reset_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    return port_timer_expired(pDflRoot, "dfl_sasata_phy_port_reset_timer_tmo", pPort, word0, word2);
}

#endif

DFL_END
