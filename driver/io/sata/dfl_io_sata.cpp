// The SATA transport.
#include "io/sata/dfl_io_sata.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_result.h"

DFL_BEGIN

u32 dfl_io_sata_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_io_sata_completed_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_io_sata_event_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_io_sata_event_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_io_sata_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_io_sata_abort_rsp: received, tag=0x%x.\n", dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_io_sata_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest) {
    (void)pDflRoot;
    (void)pIoRequest;
    DFL_DBG(4, "dfl_io_sata_abort: device %p, flag %u.\n", static_cast<void*>(pDevice), flag);
    return 0;
}

u32 dfl_io_sata_put_ncqtag(SataDeviceData_t* pSatDevData, u32 tag) {
    if (tag >= pSatDevData->sataNCQMaxIO || tag >= 32) {
        return 1;
    }
    pSatDevData->ncqTagBitmap &= ~(1u << tag);
    return 0;
}

// The translation arrives with the SATA transport; until then a SATA
// request is refused.
u32 dfl_io_sata_cdb_analyze(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_io_sata_cdb_analyze: request %p refused.\n", static_cast<void*>(pIoRequest));
    return IO_ERROR;
}

u32 dfl_io_sata_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_io_sata_start: request %p refused.\n", static_cast<void*>(pIoRequest));
    return 1;
}

DFL_END
