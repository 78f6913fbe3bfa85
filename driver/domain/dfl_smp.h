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

DFL_END
