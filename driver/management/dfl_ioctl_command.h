// Management commands: a management function that needs the controller
// sends its command on the request embedded in the SRB's extension, with a
// host tag taken by hand and, where data moves, a loan of DMA chunks. The
// SRB then stays pending, on the adapter's list of management requests,
// until the answer (or whoever ends the wait) completes it, once. There is
// no time limit: the request waits for the controller.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

#if !DFL_DUMP_BUILD
// Takes the request embedded in the SRB's extension for a command of
// `requestType` (its kind and inbound opcode): the first free host tag, the
// SRB, queue 0 both ways, no loan, on no list. The port driver does not
// prepare the extension of an IO_CONTROL request, so every field the
// answer relies on is set here. NULL, with the caller's "Get free host tag
// failed" line, when no tag is free.
IORequest_t* dfl_config_ioctl_take_request(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb,
                                           u32 requestType, const char* pCaller);
// Lends `length` zeroed bytes of the dynamic DMA area to the request and
// records the loan in it; 1 when no run of free chunks is long enough.
u32 dfl_config_ioctl_lend(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 length);
// Puts the request on the list of pending management requests: done
// before its command is posted, so that an answer always finds it there.
void dfl_config_ioctl_hold(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// Gives back what the request took (its place on the list, its loan, its
// tag), as a command that could not be sent must.
void dfl_config_ioctl_give_back(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// Ends a pending management request: gives back what it took and completes
// its SRB with `srbStatus`. Nothing of the request or the SRB is written
// after the completion.
void dfl_config_ioctl_complete(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, UCHAR srbStatus);
// Completes every pending management request with `srbStatus` (recovery
// and shutdown, before the tag table is rebuilt); returns how many.
u32 dfl_config_ioctl_complete_all(DflRoot_t* pDflRoot, UCHAR srbStatus);
#endif

// The live request of `requestType` that an answer's tag names: a
// management request waiting on the list, or an internal request of the
// pool; NULL for a tag out of range, free, or bound to any other request.
IORequest_t* dfl_config_ioctl_request_of_tag(DflRoot_t* pDflRoot, u32 tag, u32 requestType);

DFL_END
