// Controller commands and the answers that end in the controller interface.
#include "controller/dfl_commands.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"
#include "dfl_iomb.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "io/dfl_io.h"

DFL_BEGIN

u32 dfl_comm_mpi_echo_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    DFL_DBG(3, "dfl_comm_mpi_echo_rsp: HTAG=0x%x\n", tag);
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_comm_mpi_echo_rsp: Bad Response IOMB!!! pRequest is NULL. TAG=0x%x\n", tag);
        return 1;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    osi_memset(pPayload, 0, IOMB_PAYLOAD_SIZE);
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
