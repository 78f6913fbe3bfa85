// Result codes shared by the driver layer.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

// Operations of the driver layer.
enum {
    DFL_SUCCESS = 0,
    DFL_FAILURE = 1,
    DFL_BUSY = 2,
};

// Start results of dfl_io_start.
enum {
    IO_SUCCESS = 0,
    IO_ERROR = 1,
    IO_BUSY = 2,
    IO_NODEVICE = 3,
};

// Completion statuses passed to dfl_io_done.
enum {
    IOSuccess = 0,
    IOOverRun = 1,
    IOUnderRun = 2,
    IOFailed = 3,
    IOEdcError = 4,
    IOBusReset = 5,
    IONoDevice = 6,
    IOTimeout = 7,
};

// Sense data handed with a completion.
struct DflSenseData_t {
    u8* pData;
    u32 length;
};

DFL_END
