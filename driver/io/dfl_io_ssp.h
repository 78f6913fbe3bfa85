// The SSP initiator: commands, completions, events and aborts.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Outbound opcode 5; the element count bounds the RESPONSE IU that a
// completion may carry past its first element.
u32 dfl_io_ssp_completion(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount);
// Outbound opcode 15.
u32 dfl_io_ssp_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 26.
u32 dfl_io_ssp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

DFL_END
