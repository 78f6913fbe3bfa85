// The SMP transport.
#include "domain/dfl_smp.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_sasata_smp_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_smp_completed_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_sasata_smp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_smp_abort_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

DFL_END
