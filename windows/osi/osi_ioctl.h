// The management gateway: SRBs of function IO_CONTROL.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;
struct DflRoot_t;

#if !DFL_DUMP_BUILD
// Checks the SRB_IO_CONTROL header and hands the payload to the
// management dispatcher; completes the SRB or leaves it pending for a
// controller answer. Always 1.
u32 do_ioctl(DflRoot_t* pDflRoot, Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb);
// do_ioctl as a StorPortSynchronizeAccess routine (the SRB is the context).
BOOLEAN do_ioctl_synchronized(PVOID pDeviceExtension, PVOID pContext);
#endif

DFL_END
