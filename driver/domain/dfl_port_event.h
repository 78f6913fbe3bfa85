// Broadcast, phy error and port events. The dump build keeps only the
// handlers of inbound CRC errors, received hard resets, phy start status,
// invalid dwords and completed port resets; it only logs the others.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Port_t;

// pPort is the valid port with the event's port id, or NULL.
u32 dfl_sasata_phy_error_inbound_crc(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState);
u32 dfl_sasata_phy_hard_reset_received(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState);
// PHY_START_STATUS: tag is the event parameter, the PHY_START request's tag.
u32 dfl_sasata_phy_start_status(DflRoot_t* pDflRoot, u32 tag, u32 phyId, u32 status);
u32 dfl_sasata_phy_error_invalid_dword(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                       u32 portState);
u32 dfl_sasata_phy_port_reset_complete(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2);

#if !DFL_DUMP_BUILD
u32 dfl_sasata_phy_broadcast_change(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 portState);
u32 dfl_sasata_phy_error_disparity_error(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                         u32 portState);
u32 dfl_sasata_phy_error_code_violation(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                        u32 portState);
u32 dfl_sasata_phy_error_loss_dword_synch(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState);
u32 dfl_sasata_phy_error_phy_reset_failed(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId,
                                          u32 portState);
u32 dfl_sasata_phy_port_recovery_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0,
                                           u32 word2);
u32 dfl_sasaata_phy_port_recover(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2);
u32 dfl_sasata_phy_port_reset_timer_tmo(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2);
#endif

DFL_END
