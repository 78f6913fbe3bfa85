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

DFL_END
