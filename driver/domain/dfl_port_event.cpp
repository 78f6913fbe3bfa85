// Broadcast, phy error and port events.
#include "domain/dfl_port_event.h"

#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_sasata_phy_error_inbound_crc(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_error_inbound_crc: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_hard_reset_received(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_hard_reset_received: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_error_invalid_dword(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_error_invalid_dword: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_start_status(DflRoot_t* pDflRoot, u32 tag, u32 phyId, u32 status) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_start_status: received, tag=0x%x, phyId=%u, status=0x%x.\n", tag,
            phyId, status);
    return 0;
}

u32 dfl_sasata_phy_port_reset_complete(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_port_reset_complete: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return 0;
}

#if !DFL_DUMP_BUILD

u32 dfl_sasata_phy_broadcast_change(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_broadcast_change: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_error_disparity_error(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                         u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_error_disparity_error: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_error_code_violation(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                        u32 portState) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_error_code_violation: received, pPort=%p, phyId=%u, portState=0x%x.\n",
            static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_error_loss_dword_synch(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState) {
    (void)pDflRoot;
    DFL_DBG(
        4, "dfl_sasata_phy_error_loss_dword_synch: received, pPort=%p, phyId=%u, portState=0x%x.\n",
        static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_error_phy_reset_failed(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState) {
    (void)pDflRoot;
    DFL_DBG(
        4, "dfl_sasata_phy_error_phy_reset_failed: received, pPort=%p, phyId=%u, portState=0x%x.\n",
        static_cast<void*>(pPort), phyId, portState);
    return 0;
}

u32 dfl_sasata_phy_port_recovery_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0,
                                           u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_port_recovery_timer_tmo: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return 0;
}

u32 dfl_sasaata_phy_port_recover(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasaata_phy_port_recover: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return 0;
}

u32 dfl_sasata_phy_port_reset_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_port_reset_timer_tmo: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return 0;
}

#endif

DFL_END
