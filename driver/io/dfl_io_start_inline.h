// The start of a request in the driver layer, inline where the OS layer
// starts every SCSI request; dfl_io_start is this same step for any other
// caller. A SAS device's command is built and posted here, a SATA device's
// goes to the SCSI-to-ATA translation out of line.
#pragma once

#include "dfl_build.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_types.h"
#include "io/dfl_io.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_ssp_start.h"
#include "io/dfl_io_start.h"

DFL_BEGIN

#if DFL_DUMP_BUILD
#define DFL_DUMP_SSP_SETTLE_US 2000
#endif

// The lines that say why a request's device takes no command (level 3).
void dfl_io_log_unusable(const IORequest_t* pIoRequest);
// Fills a SATA request's body and queues it on its device, or hands it to
// the SCSI-to-ATA translation when the device is idle.
u32 dfl_io_start_sata(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice);

// A device back from its hard resets takes commands whatever its reset
// count: only a success clears the count, and the next reset past the limit
// removes the device. Kept from commands at the limit, it could neither
// serve nor be removed.
static inline bool dfl_io_device_usable(const Device_t* pDevice) {
    return pDevice != nullptr && pDevice->registered == 1 && pDevice->valid == 1 &&
           pDevice->deviceState == DFL_DEVICE_STATE_OPERATIONAL;
}

static inline u8 dfl_io_ssp_task_attribute(u32 taskAttribute) {
    switch (taskAttribute) {
        case TASK_SIMPLE:
            DFL_DBG(4, "dfl_io_start: scsiEx->scsiCmnd.taskAttribute = TASK_SIMPLE.\n");
            return DFL_SSP_TASK_SIMPLE;
        case TASK_ORDERED:
            DFL_DBG(4, "dfl_io_start: scsiEx->scsiCmnd.taskAttribute = TASK_ORDERED.\n");
            return DFL_SSP_TASK_ORDERED;
        case TASK_HEAD_OF_QUEUE:
            DFL_DBG(4, "dfl_io_start: scsiEx->scsiCmnd.taskAttribute = TASK_HEAD_OF_QUEUE.\n");
            return DFL_SSP_TASK_HEAD_OF_QUEUE;
        case TASK_ACA:
            DFL_DBG(4, "dfl_io_start: scsiEx->scsiCmnd.taskAttribute = TASK_ACA.\n");
            return DFL_SSP_TASK_ACA;
        default:
            DFL_DBG(4, "dfl_io_start: scsiEx->scsiCmnd.taskAttribute = default.\n");
            return DFL_SSP_TASK_SIMPLE;
    }
}

// Every byte of the body is written, the IU's as LUN, a zero byte, the task
// attribute, two zero bytes (no additional CDB length) and the CDB.
static inline void dfl_io_build_ssp_body(IORequest_t* pIoRequest) {
    const ScsiRequest_t* pCmnd = pIoRequest->pScsiRequest;
    SasRequestBody_t* pBody = &pIoRequest->sasRequestBody;
    u8 attribute = dfl_io_ssp_task_attribute(pCmnd->taskAttribute);
    u8* pIu = pBody->sspCmdIU;
    osi_memcpy(pIu + DFL_SSP_IU_LUN, pCmnd->lun, sizeof(pCmnd->lun));
    pIu[DFL_SSP_IU_TASK_ATTRIBUTE - 1] = 0;
    pIu[DFL_SSP_IU_TASK_ATTRIBUTE] = attribute;
    pIu[DFL_SSP_IU_TASK_ATTRIBUTE + 1] = 0;
    pIu[DFL_SSP_IU_CDB_LENGTH] = 0;
    osi_memcpy(pIu + DFL_SSP_IU_CDB, pCmnd->cdb, sizeof(pCmnd->cdb));
    pBody->zero = 0;
    pBody->flags = 0;
    pBody->dataLength = pCmnd->dataLength;
    if (pCmnd->dataLength != 0) {
        pBody->sgl = pCmnd->sgl;
    } else {
        osi_memset(&pBody->sgl, 0, sizeof(pBody->sgl));
    }
    DFL_DBG(4, "dfl_io_start: efb_tp_taskAttribute = 0x%x.\n", attribute);
}

static DFL_HOT_INLINE u32 dfl_io_start_ssp(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                           Device_t* pDevice) {
    DFL_DBG(4, "dfl_io_start: SSP request, initialize sasRequestBody.\n");
    dfl_io_build_ssp_body(pIoRequest);
    u32 ioRequestType = pIoRequest->pScsiRequest->dataDirection != DFL_DATA_IN
                            ? DFL_SSP_COMMAND_DATA_OUT
                            : DFL_SSP_COMMAND_DATA_IN;
    DFL_DBG(4, "dfl_io_start: Start a SSP request\n");
    u32 result = dfl_io_ssp_start(pDflRoot, pIoRequest, ioRequestType);
    DFL_DBG(4, "dfl_io_start: dfl_io_ssp_start() returned with status %d\n", result);
    if (result != IO_SUCCESS) {
        pIoRequest->ioStarted = 0;
        pIoRequest->ioCompleted = 0;
        return result;
    }
    dfl_io_list_started(pIoRequest, pDevice, false);
#if DFL_DUMP_BUILD
    osi_delay_us(DFL_DUMP_SSP_SETTLE_US);
    osi_poll_completions_h(pDflRoot, pIoRequest);
#endif
    return IO_SUCCESS;
}

static DFL_HOT_INLINE u32 dfl_io_start_inline(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    DFL_DBG(4, "dfl_io_start: Start.\n");
    Device_t* pDevice = pIoRequest->pDevice;
    if (!dfl_io_device_usable(pDevice)) {
        dfl_io_log_unusable(pIoRequest);
        return IO_NODEVICE;
    }
    switch (pDevice->deviceType) {
        case DFL_DEVICE_TYPE_SAS:
            return dfl_io_start_ssp(pDflRoot, pIoRequest, pDevice);
        case DFL_DEVICE_TYPE_SATA:
            return dfl_io_start_sata(pDflRoot, pIoRequest, pDevice);
        default:
            DFL_DBG(1, "dfl_io_start: Unknown device type, error\n");
            return IO_ERROR;
    }
}

DFL_END
