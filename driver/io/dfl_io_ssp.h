// The SSP initiator: commands, completions, events and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_types.h"
#include "io/dfl_io.h"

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

// SSP command message (inbound 6): payload offsets and size; the command
// IU (DFL_SSP_IU_LENGTH bytes) lies at DFL_SSP_CMD_IU. The tag, the device
// handle, the data length and the element lie where every I/O message
// keeps them (io/dfl_io.h).
#define DFL_SSP_CMD_DEVICE      DFL_IO_CMD_DEVICE_ID
#define DFL_SSP_CMD_DATA_LENGTH DFL_IO_CMD_DATA_LENGTH
#define DFL_SSP_CMD_FLAGS       12
#define DFL_SSP_CMD_IU          16
#define DFL_SSP_CMD_SGL         DFL_IO_CMD_SGL
#define DFL_SSP_CMD_SIZE        60

// SSP completion message (outbound 5): payload offsets.
#define DFL_SSP_COMP_STATUS DFL_IO_COMP_STATUS
#define DFL_SSP_COMP_PARAM  DFL_IO_COMP_PARAM
#define DFL_SSP_COMP_IU     16

// The SSP RESPONSE IU (multi-byte fields big-endian): its 24-byte header,
// then the response data, then the sense data.
#define DFL_SSP_IU_HEADER          24
#define DFL_SSP_IU_DATAPRES        10 // bits 1:0
#define DFL_SSP_IU_STATUS          11
#define DFL_SSP_IU_SENSE_LENGTH    16
#define DFL_SSP_IU_RESPONSE_LENGTH 20
#define DFL_SSP_DATAPRES_NONE      0
#define DFL_SSP_DATAPRES_RESPONSE  1
#define DFL_SSP_DATAPRES_SENSE     2
// Response data: the response code is its byte 3.
#define DFL_SSP_RESPONSE_CODE_OFFSET 3
#define DFL_SSP_RESPONSE_BUFFER      128

// Task-management functions.
#define SAS_TM_ABORT_TASK 0x01
#define SAS_TM_QUERY_TASK 0x80

// Task-management response codes.
#define SAS_TASK_MANAGEMENT_FUNCTION_COMPLETE  0x00 // the target does not hold the task
#define SAS_TASK_MANAGEMENT_FUNCTION_SUCCEEDED 0x08 // the target holds it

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

// ---- events, aborts, task management and internal commands (dfl_io_ssp_tm.cpp) --------------

// The device stops answering: it is marked non-operational and hard
// reset, the request (if any) finished with a bus reset, and the device's
// other requests flushed with `flushStatus` unless the reset removed it.
void dfl_io_ssp_hardreset(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pIoRequest,
                          u32 flushStatus);

// Outbound opcode 15: trouble on an outstanding SSP request. 0 handled, 1 a
// bad message or the request was failed.
u32 dfl_io_ssp_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 26: 0, or 1 when the tag names no abort request of ours.
u32 dfl_io_ssp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// SSP_ABORT: flag 0 aborts the given request, 1 everything of the device.
// 0 posted; 1 bad arguments or no free request; else the transport's result.
u32 dfl_io_ssp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest);

// Sends task-management function `taskMgntFunction` about the request that
// holds `managedTag` to the device: 0 sent, 1 no free request, else the
// result of dfl_io_ssp_start.
u32 dfl_io_ssp_ini_tm_start(DflRoot_t* pDflRoot, Device_t* pDevice, u8 taskMgntFunction,
                            u32 managedTag);

#if !DFL_DUMP_BUILD
// The answer of a task-management request, unlinked already: the
// completion's status and the RESPONSE IU, `length` bytes of it within the
// message. Finishes the request. 0.
u32 dfl_io_ssp_ini_tm_resp(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pIu, u32 status,
                           u32 length);
#endif

// Copies `length` bytes from pSource + offset when the length is below 4096
// and there is a source; else nothing.
void dfl_sasata_copy_frame_bytes(const u8* pSource, u32 offset, u8* pDestination, u32 length);

// The internal commands of the device sweeps, on a request the caller took
// from the pool (it holds a host tag). The request is not listed anywhere;
// its completion records the outcome in the device's target and returns it
// to the pool. The result of the post: 0 posted, 1 error, 2 busy.
u32 dfl_io_sas_internal_test_unit_ready(DflRoot_t* pDflRoot, Device_t* pDevice,
                                        IORequest_t* pIoRequest);
u32 dfl_io_sas_internal_start_stop_unit(DflRoot_t* pDflRoot, Device_t* pDevice,
                                        IORequest_t* pIoRequest);
u32 dfl_io_sas_internal_synchronize_cache_10(DflRoot_t* pDflRoot, Device_t* pDevice,
                                             IORequest_t* pIoRequest);

DFL_END
