// Software timers of the driver layer.
#include "controller/dfl_timer_ops.h"

#include "dfl_list.h"

DFL_BEGIN

void dfl_init_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer) {
    (void)pDflRoot;
    pTimer->timeout = 0;
    pTimer->timerCBFunc = nullptr;
    pTimer->timerContext[0] = 0;
    pTimer->timerContext[1] = 0;
    pTimer->timerContext[2] = 0;
    dfl_list_clear_link(&pTimer->timerLink);
}

DFL_END
