// Local phy control and the answers to device registration and
// deregistration.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Local phy operations. The last two are sent as asked; nothing in the
// driver asks for them.
#define DFL_LOCAL_PHY_LINK_RESET     0x01
#define DFL_LOCAL_PHY_HARD_RESET     0x02
#define DFL_LOCAL_PHY_ERROR_COUNTERS 0x03
#define DFL_LOCAL_PHY_NOTIFY_SPINUP  0x10
#define DFL_LOCAL_PHY_OPERATION_12   0x12
#define DFL_LOCAL_PHY_OPERATION_20   0x20

// REG_DEV answer statuses.
#define FAILURE_OUT_OF_RESOURCE           1
#define FAILURE_DEVICE_ALREADY_REGISTERED 2
#define FAILURE_INVALID_PHY_ID            3
#define FAILURE_PHY_ID_ALREADY_REGISTERED 4
#define FAILURE_PORT_ID_OUT_OF_RANGE      5
#define FAILURE_PORT_NOT_VALID_STATE      6
#define FAILURE_DEVICE_TYPE_NOT_VALID     7
// DEREG_DEV answer status: the controller does not know the handle.
#define DFL_INVALID_HANDLE 2

// Outbound opcode 7.
u32 dfl_sasata_phy_local_phy_control_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 10.
u32 dfl_sasata_phy_device_registration_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 11.
u32 dfl_sasata_phy_deregister_device_handle_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Asks the chip for an operation on one of its phys (LOCAL_PHY_CNTRL), or
// for operation 3 reads the phy's error counters: 0 sent or done, 1 refused
// or failed, 2 no free request.
u32 dfl_sasata_phy_local_phy_control(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32 operation);

// A directly attached SSP end device, as its IDENTIFY address frame shows
// it, is let spin up: local phy operation 0x10 on the phy, twenty times in
// a row, results not looked at. Anything else is sent nothing.
void dfl_sasata_phy_notify_spinup(DflRoot_t* pDflRoot, const u8* pAttachedIdentify, u32 phyId);

DFL_END
