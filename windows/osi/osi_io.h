// The request road from the port driver into the driver layer.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;

#if !DFL_DUMP_BUILD
// Requests accepted, started and completed by the OS layer, for all
// adapters together; they serve debug prints and the performance report.
extern u32 recv_count;
extern u32 send_count;
extern u32 process_count;

void RegisterIfSpecialDev(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb);
#endif

DFL_END
