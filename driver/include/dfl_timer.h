// Software timers of the driver layer, ticked once per periodic timer call.
#pragma once

#include "dfl_build.h"
#include "dfl_list.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

typedef void (*DflTimerCallback_t)(DflRoot_t* pDflRoot, u64 context1, u64 context2, u64 context3);

struct TimerRequest_t {
    u32 timeout;
    u64 timerContext[3];
    DflTimerCallback_t timerCBFunc;
    DflListEntry_t timerLink;
    u32 timerRunning;
};

DFL_END
