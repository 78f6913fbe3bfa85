// Helpers of the OS layer's debug lines.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

// A pointer in a line whose text gives it eight hexadecimal digits: its low
// 32 bits, which tell the records of one run apart.
static inline u32 osi_dbg_ptr32(const void* p) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

DFL_END
