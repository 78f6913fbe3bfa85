// The outbound dispatcher and the hardware-event dispatcher. Every message
// taken from an outbound queue goes through dfl_comm_mpi_parse_ob_iomb
// (declared with the queue operations in dfl_comm.h), which calls the
// handler of its opcode; a HW_EVENT message goes on to
// dfl_comm_mpi_hw_event_rsp, which calls the domain handler of its event
// type. Handlers run inside the drain and must not keep the payload pointer
// after they return: the drain clears the element when it releases it.
#pragma once

#include "controller/dfl_comm.h"
#include "controller/dfl_opcodes.h"
#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Decodes a HW_EVENT payload, finds the port it names and calls the handler
// of its event type. The handler's result; 1 for a phy id without a phy
// entry, a bad port id with a port state, or an event type without handler.
u32 dfl_comm_mpi_hw_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);

DFL_END
