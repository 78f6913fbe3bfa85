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

// Detail values passed with a completion status. With IOSuccess the detail
// is the SCSI status of the command and with IOUnderRun the residual byte
// count; with the other statuses it is one of these, which tell the OS
// layer what to report to the port driver.
enum {
    IO_DETAIL_NONE = 0,              // any status that carries no detail
    IO_DETAIL_BUSY = 0,              // IOFailed: the port driver retries it as busy
    IO_DETAIL_PARITY_ERROR = 1,      // IOFailed: reported as a parity error
    IO_DETAIL_SELECTION_TIMEOUT = 2, // IOFailed: reported as a selection timeout
    IO_DETAIL_SHUTDOWN_FLUSH = 4,    // IOBusReset: finished by the adapter's shutdown
    // IOFailed: retries used up, the device gone or the answer unusable;
    // reported as a selection timeout.
    IO_DETAIL_GIVEN_UP = 8,
};

// Sense data handed with a completion.
struct DflSenseData_t {
    u8* pData;
    u32 length;
};

DFL_END
