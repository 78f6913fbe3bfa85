// The periodic timer.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_list.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;
struct DflRoot_t;

#if !DFL_DUMP_BUILD
BOOLEAN HwSyncTimer(PVOID pDeviceExtension, PVOID pContext);
void HwTimerPendingIoTimeoutCheck(DflRoot_t* pDflRoot);
// Re-issues a queue of requests waiting to be started.
void osi_start_queued_io(Card_t* pCard, DflListEntry_t* pQueue);
#endif

DFL_END
