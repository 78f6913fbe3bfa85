// Local phy control and the answers to device registration and
// deregistration.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Outbound opcode 7.
u32 dfl_sasata_phy_local_phy_control_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 10.
u32 dfl_sasata_phy_device_registration_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 11.
u32 dfl_sasata_phy_deregister_device_handle_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Asks the chip for an operation on one of its phys: 0 sent or done, 1
// refused or failed, 2 no free request.
u32 dfl_sasata_phy_local_phy_control(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32 operation);

DFL_END
