// The SSP initiator: commands, completions, events and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_types.h"

DFL_BEGIN

// The SSP command IU that a request body carries (sspCmdIU): the LUN, a
// zero byte, the task attribute, a zero byte, the additional CDB length
// (0) and the CDB.
#define DFL_SSP_IU_LENGTH         28
#define DFL_SSP_IU_LUN            0
#define DFL_SSP_IU_TASK_ATTRIBUTE 9
#define DFL_SSP_IU_CDB_LENGTH     11
#define DFL_SSP_IU_CDB            12
static_assert(sizeof(SasRequestBody_t::sspCmdIU) == DFL_SSP_IU_LENGTH,
              "the body holds one command IU");

// Task attributes of the IU.
#define DFL_SSP_TASK_SIMPLE        0
#define DFL_SSP_TASK_HEAD_OF_QUEUE 1
#define DFL_SSP_TASK_ORDERED       2
#define DFL_SSP_TASK_ACA           4

// ioRequestType of an SSP command: bits 9:8 the data direction (1 in, 2
// out or none), bit 4 copied into the message, bit 0 a command, bit 2 task
// management.
#define DFL_SSP_COMMAND_DATA_IN  0x80000101u
#define DFL_SSP_COMMAND_DATA_OUT 0x80000201u
#define DFL_SSP_TASK_MANAGEMENT  0x80000005u

struct DflRoot_t;
struct Device_t;
struct IORequest_t;

#if !DFL_DUMP_BUILD
// SSP completion messages received, for all adapters together.
extern u32 complete_count;
#endif

// dfl_io_ssp_start, which posts the SSP command or task-management message
// of a request whose body is built, is inline: io/dfl_io_ssp_start.h.

// Outbound opcode 5; the element count bounds the RESPONSE IU that a
// completion may carry past its first element.
u32 dfl_io_ssp_completion(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount);
// The RESPONSE IU of a successful completion, `length` bytes of it within
// the message: SCSI status and sense data.
u32 dfl_io_ssp_data_recvd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pIu, u32 length);

// Outbound opcode 15.
u32 dfl_io_ssp_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 26.
u32 dfl_io_ssp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// SSP_ABORT: flag 0 aborts the given request, 1 everything of the device.
u32 dfl_io_ssp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest);

#if !DFL_DUMP_BUILD
// The answer of a task-management request.
u32 dfl_io_ssp_ini_tm_resp(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pIu);
#endif

DFL_END
