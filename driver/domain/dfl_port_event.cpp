// Broadcast, phy error and port events.
#include "domain/dfl_port_event.h"

#include "controller/dfl_commands.h"
#include "dfl_debug.h"
#include "dfl_iorequest.h"
#include "dfl_result.h"
#include "io/dfl_io.h"

DFL_BEGIN

u32 dfl_sasata_phy_error_inbound_crc(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_error_inbound_crc: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_hard_reset_received(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_hard_reset_received: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_error_invalid_dword(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_error_invalid_dword: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_start_status(DflRoot_t* pDflRoot, u32 tag, u32 phyId, u32 status) {
    // The tag comes from the controller: only the PHY_START request it names
    // (an internal controller command) is given back.
    IORequest_t* pIoRequest =
        dfl_comm_command_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_PHY_START);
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
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_port_reset_complete: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return DFL_SUCCESS;
}

#if !DFL_DUMP_BUILD

u32 dfl_sasata_phy_broadcast_change(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_broadcast_change: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_error_disparity_error(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                         u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_error_disparity_error: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_error_code_violation(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                        u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_error_code_violation: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_error_loss_dword_synch(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState) {
    (void)pDflRoot;
    DFL_DBG(
        4, "dfl_sasata_phy_error_loss_dword_synch: received, pPort=%p, phyId=%u, portState=0x%x.\n",
        static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_error_phy_reset_failed(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState) {
    (void)pDflRoot;
    DFL_DBG(
        4, "dfl_sasata_phy_error_phy_reset_failed: received, pPort=%p, phyId=%u, portState=0x%x.\n",
        static_cast<void*>(pPort), phyId, portState);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_port_recovery_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0,
                                           u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_port_recovery_timer_tmo: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return DFL_SUCCESS;
}

u32 dfl_sasaata_phy_port_recover(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasaata_phy_port_recover: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_port_reset_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_port_reset_timer_tmo: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return DFL_SUCCESS;
}

#endif

DFL_END
