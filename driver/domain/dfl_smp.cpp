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

u32 dfl_sasata_smp_request_start(DflRoot_t* pDflRoot, Device_t* pDevice, u32 smpFunction) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_sasata_smp_request_start: device %p, smpFunction 0x%x not sent.\n",
            static_cast<void*>(pDevice), smpFunction);
    return 1;
}

u32 dfl_sasata_smp_further_config_start(DflRoot_t* pDflRoot, expander_t* pExpander) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_sasata_smp_further_config_start: expander %p not configured.\n",
            static_cast<void*>(pExpander));
    return 1;
}

DFL_END
