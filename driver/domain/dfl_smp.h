// The SMP transport: requests to expanders, their completions and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Outbound opcode 6.
u32 dfl_sasata_smp_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 34.
u32 dfl_sasata_smp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

struct Device_t;
struct IORequest_t;

// SMP_ABORT: flag 0 aborts the given request, 1 everything of the device.
u32 dfl_sasata_smp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest);

// Re-issues a queued SMP request: 0 sent (now on its device's list), 1
// error, 2 busy.
u32 dfl_sasata_smp_request_retry(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

struct Port_t;
// Ends a port's SAS discovery stage; flag 1 for an error.
void dfl_sasata_sas_discover_done(DflRoot_t* pDflRoot, Port_t* pPort, u32 flag);

DFL_END
