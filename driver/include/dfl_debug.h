// The driver's debug printer. Every line begins with the emitting function's
// name and a colon; it prints when gDebgLevel is at least the line's level
// (1 errors, 2 warnings and notable events, 3 progress, 4 detail).
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

extern u32 gDebgLevel;

// Cold: the compiler keeps the calls out of the way of the code around them.
u32 osi_dbg_print(const char* format, ...) __attribute__((format(printf, 1, 2), cold));

#define DFL_DBG(level, ...)                                                                        \
    do {                                                                                           \
        if (gDebgLevel >= (u32)(level)) {                                                          \
            osi_dbg_print(__VA_ARGS__);                                                            \
        }                                                                                          \
    } while (0)

DFL_END
