// Controller commands that belong to no single protocol, and the answers
// that end in the controller interface: ECHO, PORT_CONTROL and
// SET_DEVICE_STATE.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Answer handlers, called by the outbound dispatcher with the message's
// payload: 0 when the answer found its request, 1 otherwise.
u32 dfl_comm_mpi_echo_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_comm_port_control_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_comm_mpi_set_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload);

DFL_END
