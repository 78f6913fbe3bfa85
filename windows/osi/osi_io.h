// The request road from the port driver into the driver layer.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;
struct IORequest_t;
struct SrbExt_t;

// Takes the SRB's extension off its target's list of outstanding requests
// and lowers the target's count with it; an extension on no list changes
// nothing.
void osi_unlink_from_target(IORequest_t* pIoRequest, SrbExt_t* pSrbExt);

#if !DFL_DUMP_BUILD
// Requests accepted, started and completed by the OS layer, for all
// adapters together; they serve debug prints and the performance report.
extern u32 recv_count;
extern u32 send_count;
extern u32 process_count;

void RegisterIfSpecialDev(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb);
#endif

DFL_END
