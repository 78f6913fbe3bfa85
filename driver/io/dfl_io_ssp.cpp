// The SSP initiator.
#include "io/dfl_io_ssp.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_io_ssp_completion(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_io_ssp_completion: received, tag=0x%x, elementCount=%u.\n",
            dfl_payload_word(pPayload, 0), elementCount);
    return 0;
}

u32 dfl_io_ssp_event_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_io_ssp_event_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_io_ssp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_io_ssp_abort_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

DFL_END
