// The start of an SSP command or task-management request: its message
// built from the request body and posted. Inline: dfl_io_start runs it for
// every SCSI command to a SAS device.
#pragma once

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_opcodes.h"
#include "dfl_build.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iomb.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_types.h"
#include "io/dfl_io.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_tag.h"

DFL_BEGIN

// Sizes the two messages are posted with; the command payload's offsets
// are the SSP initiator's (io/dfl_io_ssp.h).
#define DFL_SSP_SIZE_COMMAND DFL_SSP_CMD_SIZE
#define DFL_SSP_SIZE_TASK    20

// Task-management payload.
#define DFL_SSP_TM_MANAGED_TAG 8
#define DFL_SSP_TM_FUNCTION    12
#define DFL_SSP_TM_LUN         16
#define DFL_SSP_TM_FLAGS       24

// Every byte of the payload is written, so it needs no clearing first: a
// command without data carries a zero scatter-gather element.
static_assert(DFL_SSP_CMD_IU + DFL_SSP_IU_LENGTH == DFL_SSP_CMD_SGL &&
                  DFL_SSP_CMD_SGL + sizeof(SglElement_t) == IOMB_PAYLOAD_SIZE,
              "the command fields fill the payload");

// What an ioRequestType asks for.
enum DflSspType_t { DFL_SSP_COMMAND, DFL_SSP_TASK, DFL_SSP_REFUSED };

static inline DflSspType_t dfl_io_ssp_type(u32 ioRequestType) {
    switch (ioRequestType) {
        case DFL_SSP_COMMAND_DATA_IN:
        case DFL_SSP_COMMAND_DATA_OUT:
        case 0x80000001u:
        case 0x80000111u:
        case 0x80000211u:
            return DFL_SSP_COMMAND;
        case DFL_SSP_TASK_MANAGEMENT:
        case 0x80000015u:
            return DFL_SSP_TASK;
        default:
            return DFL_SSP_REFUSED;
    }
}

static inline void dfl_io_ssp_build_command(u8* pPayload, const IORequest_t* pIoRequest,
                                            u32 ioRequestType) {
    static const SglElement_t kNoData = {0, 0, 0, 0};
    const SasRequestBody_t* pBody = &pIoRequest->sasRequestBody;
    const SglElement_t* pSgl = pBody->dataLength != 0 ? &pBody->sgl : &kNoData;
    u32 flags = (ioRequestType & 0x300u) | ((ioRequestType >> 4) & 1u) << 2 | (pBody->flags & 3u);
    dfl_payload_put_word(pPayload, DFL_IO_MSG_TAG, pIoRequest->hostTag);
    dfl_payload_put_word(pPayload, DFL_SSP_CMD_DEVICE, pIoRequest->pDevice->registeredDeviceId);
    dfl_payload_put_word(pPayload, DFL_SSP_CMD_DATA_LENGTH, pBody->dataLength);
    dfl_payload_put_word(pPayload, DFL_SSP_CMD_FLAGS, flags);
    osi_memcpy(pPayload + DFL_SSP_CMD_IU, pBody->sspCmdIU, DFL_SSP_IU_LENGTH);
    dfl_io_put_sgl(pPayload, pSgl);
}

// The controller knows a device by the handle it gave at registration; the
// task-management message names the device the same way as every other.
static inline void dfl_io_ssp_build_task(u8* pPayload, const IORequest_t* pIoRequest,
                                         u32 ioRequestType) {
    const TaskMgmtRequestBody_t* pBody = &pIoRequest->tmRequestBody;
    osi_memset(pPayload, 0, IOMB_PAYLOAD_SIZE);
    dfl_payload_put_word(pPayload, DFL_IO_MSG_TAG, pIoRequest->hostTag);
    dfl_payload_put_word(pPayload, DFL_IO_CMD_DEVICE_ID, pIoRequest->pDevice->registeredDeviceId);
    dfl_payload_put_word(pPayload, DFL_SSP_TM_MANAGED_TAG, pBody->prevIoRequestHostTag);
    dfl_payload_put_word(pPayload, DFL_SSP_TM_FUNCTION, pBody->taskMgntFunction);
    osi_memcpy(pPayload + DFL_SSP_TM_LUN, pBody->lun, sizeof(pBody->lun));
    u32 flags = ((ioRequestType >> 4) & 1u) << 2 | (pBody->tmFlags & 3u) << 3;
    dfl_payload_put_word(pPayload, DFL_SSP_TM_FLAGS, flags);
}

// Posts the SSP command or task-management message of a request whose body
// is built: 0 posted, 1 refused type or transport error, 2 no host tag or
// no free queue element.
static DFL_HOT_INLINE u32 dfl_io_ssp_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                           u32 ioRequestType) {
    DFL_DBG(4, "dfl_io_ssp_start: Start, ioRequestType = 0x%08x.\n", ioRequestType);
    u32 queueNum = dfl_queue_num(pIoRequest->outboundQueueIndex, pIoRequest->inboundQueueIndex);
    DflSspType_t type = dfl_io_ssp_type(ioRequestType);
    if (type == DFL_SSP_REFUSED) {
        DFL_DBG(1, "dfl_io_ssp_start: Unknown request type\n");
        return IO_ERROR;
    }
    HostTagNode_t* pNode = dfl_io_get_hosttag(pDflRoot);
    if (pNode == nullptr) {
        DFL_DBG(1, "dfl_io_ssp_start: Get free host tag failed, return busy.\n");
        return IO_BUSY;
    }
    pNode->pIoRequest = pIoRequest;
    pIoRequest->hostTag = pNode->hostTag;
    u8 payload[IOMB_PAYLOAD_SIZE];
    u16 opcode = OPC_INB_SSP_START;
    u16 size = DFL_SSP_SIZE_COMMAND;
    if (type == DFL_SSP_TASK) {
        dfl_io_ssp_build_task(payload, pIoRequest, ioRequestType);
        opcode = OPC_INB_SSP_INI_TM_START;
        size = DFL_SSP_SIZE_TASK;
    } else {
        DFL_DBG(4, "dfl_io_ssp_start: The CDB length is less than 16 bytes.\n");
        dfl_io_ssp_build_command(payload, pIoRequest, ioRequestType);
    }
    u32 result =
        dfl_comm_mpi_issue_cmd(pDflRoot, payload, IOMB_CATEGORY_SAS_SATA, opcode, size, queueNum);
    DFL_DBG(4, "dfl_io_ssp_start: dfl_comm_mpi_issue_cmd() returned with status %d\n", result);
    if (result != 0) {
        // The tag goes back and the request forgets it: it is no longer ours.
        dfl_io_put_hosttag(pDflRoot, pIoRequest->hostTag);
        pIoRequest->hostTag = 0;
    }
    return result;
}

DFL_END
