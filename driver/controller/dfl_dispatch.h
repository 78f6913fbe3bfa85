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
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_ssp_completion_inline.h"
#include "io/sata/dfl_io_sata.h"

DFL_BEGIN

struct DflRoot_t;

// The two completions, the busiest messages, print no line and go straight
// to their handler, ahead of the table of the other opcodes. Whether the
// opcode was one of them.
static DFL_HOT_INLINE bool dfl_comm_mpi_parse_completion(DflRoot_t* pDflRoot, u8* pPayload,
                                                         u16 opcode, u8 elementCount) {
    switch (opcode) {
        case OPC_OUB_SSP_COMP:
            dfl_io_ssp_completion_inline(pDflRoot, pPayload, elementCount);
            return true;
        case OPC_OUB_SATA_COMP:
            dfl_io_sata_completed_rsp(pDflRoot, pPayload);
            return true;
        default:
            return false;
    }
}

// dfl_comm_mpi_parse_ob_iomb, inline in the drain.
static DFL_HOT_INLINE void dfl_comm_mpi_parse_ob_iomb_inline(DflRoot_t* pDflRoot, u8* pPayload,
                                                             u32 category, u16 opcode,
                                                             u8 elementCount) {
    if (!dfl_comm_mpi_parse_completion(pDflRoot, pPayload, opcode, elementCount)) {
        dfl_comm_mpi_parse_ob_iomb(pDflRoot, pPayload, category, opcode, elementCount);
    }
}

// Decodes a HW_EVENT payload, finds the port it names and calls the handler
// of its event type. The handler's result; 1 for a phy id without a phy
// entry, a bad port id with a port state, or an event type without handler.
u32 dfl_comm_mpi_hw_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);

DFL_END
