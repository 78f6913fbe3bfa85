// The SATA transport: commands, completions, events and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Outbound opcode 13.
u32 dfl_io_sata_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 14.
u32 dfl_io_sata_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 27.
u32 dfl_io_sata_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

struct Device_t;
struct IORequest_t;
struct SataDeviceData_t;

// SATA_ABORT: flag 0 aborts the given request, 1 everything of the device.
u32 dfl_io_sata_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest);
// Gives an NCQ tag back; 1 when the tag is not below the device's depth.
u32 dfl_io_sata_put_ncqtag(SataDeviceData_t* pSatDevData, u32 tag);

// Translates and sends the SCSI command of the device's head request: 0
// sent or answered locally, else a start result.
u32 dfl_io_sata_cdb_analyze(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// Sends a built SATA request: 0 sent.
u32 dfl_io_sata_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

DFL_END
