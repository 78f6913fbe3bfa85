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

u32 dfl_sasata_smp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag,
                         IORequest_t* pIoRequest) {
    (void)pDflRoot;
    (void)pIoRequest;
    DFL_DBG(4, "dfl_sasata_smp_abort: device %p, flag %u.\n", static_cast<void*>(pDevice), flag);
    return 0;
}

u32 dfl_sasata_smp_request_retry(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_sasata_smp_request_retry: request %p refused.\n",
            static_cast<void*>(pIoRequest));
    return 1;
}

void dfl_sasata_sas_discover_done(DflRoot_t* pDflRoot, Port_t* pPort, u32 flag) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_sasata_sas_discover_done: pPort=%p, flag=%u.\n", static_cast<void*>(pPort),
            flag);
}

DFL_END
