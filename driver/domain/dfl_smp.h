// The SMP transport: requests to expanders, their completions and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "domain/dfl_discovery.h"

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

// Sends an SMP request (smpFunction bits 0-15 the function, bits 16-23 the
// PHY CONTROL phy operation) for the device: 0 posted, 1 error, 2 no free
// request. Not built yet: nothing is sent and the result is 1.
u32 dfl_sasata_smp_request_start(DflRoot_t* pDflRoot, Device_t* pDevice, u32 smpFunction);

struct expander_t;
// Starts the multiple-route configuration of an expander: 0 the first
// request was sent, 1 nothing sent. Not built yet: 1.
u32 dfl_sasata_smp_further_config_start(DflRoot_t* pDflRoot, expander_t* pExpander);

DFL_END
