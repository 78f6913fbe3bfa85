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

// Sends one abort for the request on its device; after five the request
// is failed instead. 1 for a request without device.
u32 dfl_io_request_abort(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// Finishes requests that stayed on the abort queue too long.
void dfl_io_recycle_iorequests(DflRoot_t* pDflRoot);

DFL_END
