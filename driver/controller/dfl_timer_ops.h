// Operations on the driver layer's software timers.
#pragma once

#include "dfl_build.h"
#include "dfl_timer.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Prepares a timer that is not linked.
void dfl_init_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer);

DFL_END
