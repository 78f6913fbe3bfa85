// Controller commands and the answers that end in the controller interface.
#include "controller/dfl_commands.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_comm_mpi_echo_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_comm_mpi_echo_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_comm_port_control_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_comm_port_control_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_comm_mpi_set_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_comm_mpi_set_device_state_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

DFL_END
