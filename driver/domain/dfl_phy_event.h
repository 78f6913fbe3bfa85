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

DFL_END
