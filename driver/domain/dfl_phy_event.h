// Phy up and phy down: the hardware events that form, widen and break ports.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Port_t;

// SAS_PHY_UP: pPort is the valid port with the event's port id, or NULL;
// pIdentifyFrame the attached device's 28-byte IDENTIFY address frame.
u32 dfl_sasata_phy_sas_phy_up(DflRoot_t* pDflRoot, Port_t* pPort, u8* pIdentifyFrame, u32 word0,
                              u32 word2);
// SATA_PHY_UP: pFis is the device's 20-byte register device-to-host FIS.
u32 dfl_sasata_phy_sata_phy_up(DflRoot_t* pDflRoot, u32 phyId, u8* pFis, Port_t* pPort, u32 portId,
                               u32 word2, u32 linkRate);
u32 dfl_sasata_phy_sata_spinup_hold(DflRoot_t* pDflRoot, u32 phyId);
u32 dfl_sasata_phy_down(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2);

// The event's 4-bit link rate as a SAS link-rate code: 1 gives 8, 2 gives 9,
// anything else 10.
u8 dfl_sasata_link_rate_code(u32 linkRate);

// A device the controller says is gone was removed while its port stays
// up: the port may well still reach it. A SAS port whose directly attached
// device went has it added again from its IDENTIFY frame a tick later (the
// registration answer maps it); otherwise the port is discovered again, now or after
// the running discovery. Ports without a phy up, ports that are gone and
// native SATA ports are left alone.
void dfl_sasata_phy_look_again(DflRoot_t* pDflRoot, Port_t* pPort);
// A SAS port whose end device is missing (removed while the port stayed)
// has it added again from its IDENTIFY frame, a tick later in the normal
// build, once a phy of the port is up then.
void dfl_sasata_phy_add_direct_again(DflRoot_t* pDflRoot, Port_t* pPort);
#if !DFL_DUMP_BUILD
// The timer of the devices to add again: every SAS port whose end device is
// missing while a phy is up has it added.
void dfl_sasata_phy_add_again_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                       u64 context3);
#endif

// The port whose last phy this was is gone: every device non-operational,
// the PHY_DOWN acknowledgement owed (sent, and the port freed, once its
// devices are gone), the running discovery ended and the devices removed.
// phyId is below 8. 0.
u32 dfl_sasata_phy_port_gone(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId);

DFL_END
