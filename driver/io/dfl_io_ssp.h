// The SSP initiator: commands, completions, events and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct IORequest_t;

#if !DFL_DUMP_BUILD
// SSP completion messages received, for all adapters together.
extern u32 complete_count;
#endif

// Posts the SSP command or task-management message of a request whose body
// is built: 0 posted, 1 refused type or transport error, 2 no host tag or
// no free queue element.
u32 dfl_io_ssp_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 ioRequestType);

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
