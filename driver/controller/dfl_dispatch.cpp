// The outbound dispatcher: every message taken from an outbound queue goes
// to the handler of its opcode.
#include "controller/dfl_comm.h"
#include "dfl_debug.h"
#include "dfl_root.h"

DFL_BEGIN

void dfl_comm_mpi_parse_ob_iomb(DflRoot_t* pDflRoot, u8* pPayload, u32 category, u16 opcode,
                                u8 elementCount) {
    (void)pDflRoot;
    (void)pPayload;
    (void)elementCount;
    DFL_DBG(2, "dfl_comm_mpi_parse_ob_iomb: unhandled opcode 0x%x, category %u.\n", opcode,
            category);
}

DFL_END
