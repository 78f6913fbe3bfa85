// The two ends of every request of the driver layer, and the operations
// that finish many requests at once.
#pragma once

#include "dfl_build.h"
#include "dfl_result.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct IORequest_t;

// The single exit of a request: an OS request goes back to the OS layer,
// an internal one to the pool. 0, or 1 for a NULL request.
u32 dfl_io_done(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail,
                const DflSenseData_t* pSense);

// The retry budget of a request after an error completion or event: it may
// go again while both its retry counts are below the budget and it is
// younger than the age limit.
#define DFL_IO_RETRY_BUDGET      3
#define DFL_IO_RETRY_AGE_SECONDS 10
bool dfl_io_retry_left(const IORequest_t* pIoRequest);

// How a request that an abort took over ends, whichever path ends it: its
// own completion or the abort's, the abort limit, or the recycling of the
// abort queue. A request marked COMPLETE_AFTER_ABORT (by a time-out or a
// flush of its device) ends with the status and detail saved when it was
// marked: a timed-out command reaches the port driver as a command timeout,
// never as a vanished device. Any other ends with the status and detail its
// path gives. Every transport (SSP, SATA, SMP) ends aborted requests here.
u32 dfl_io_done_after_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail);
// Marks a request that an abort takes over COMPLETE_AFTER_ABORT with the
// status and detail it is to end with, whichever path ends it.
void dfl_io_mark_complete_after_abort(IORequest_t* pIoRequest, u32 status, u32 detail);

// Takes a started request that the controller may still hold away from its
// device (`pOwner`, whose list holds it): marked to end with `status` and
// `detail`, aborted inside the controller and parked on the abort queue, so
// that it ends only once the controller gives it back (its completion) or
// the recycling of the abort queue gives up on it; never while the
// controller may still move its data. The abort limit may end it here. The
// result of the abort.
u32 dfl_io_abort_to_queue(DflRoot_t* pDflRoot, Device_t* pOwner, IORequest_t* pIoRequest,
                          u32 status, u32 detail);

// Sends one abort for the request on its device; after DFL_IO_ABORT_LIMIT
// the request is failed instead. 1 for a request without device.
#define DFL_IO_ABORT_LIMIT 5
u32 dfl_io_request_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// Posts the abort message (SSP_ABORT or SATA_ABORT) of an abort request:
// its tag, the device's handle, the tag of the request to abort (scope 0)
// or 0 (scope 1, every request of the device), the scope. The post's result.
u32 dfl_io_issue_abort(DflRoot_t* pDflRoot, Device_t* pDevice, const IORequest_t* pAbort,
                       u16 opcode, u32 flag, const IORequest_t* pAborted);

// Finishes requests that stayed on the abort queue too long.
void dfl_io_recycle_iorequests(DflRoot_t* pDflRoot);

DFL_END
