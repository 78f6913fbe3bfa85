// Operations on the driver layer's software timers. A timer armed with T
// ticks runs its callback on the (T + 1)th tick after it was armed, and on
// every later tick until it is stopped, freed or re-armed. Embedded timers
// (four in every port) are armed with the low-level calls; pool timers are
// handed out by callback, at most one armed per callback. The dump build has
// no timers: only the one-shot device-ready check.
#pragma once

#include "dfl_build.h"
#include "dfl_list.h"
#include "dfl_timer.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Prepares a timer that is not linked: count, callback and context words 0,
// links NULL; timerRunning is left alone.
void dfl_init_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer);

#if DFL_DUMP_BUILD

// Runs the spin-up sweep once; sets allDeviceReady when every device is ready.
void dfl_common_check_device_ready(DflRoot_t* pDflRoot);

#else

// One tick over the root's timerList. A callback may stop, free or re-arm
// any timer, itself included: every timer still armed is ticked once, a
// timer stopped by a callback is not ticked any more, and one armed during
// the tick starts counting on the next tick.
void dfl_timer_process(DflRoot_t* pDflRoot);

// Sets count, callback and context words; does not link.
void dfl_setup_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer, u32 ticks,
                             DflTimerCallback_t callback, u64 context1, u64 context2, u64 context3);
// Appends the timer to the list (the root's timerList) and marks it running.
void dfl_start_timer_request(DflRoot_t* pDflRoot, DflListEntry_t* pTimerList,
                             TimerRequest_t* pTimer);
// Stops a linked timer: unlinks it and clears it.
void dfl_kill_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer);

// Pool timers: 0 armed or re-armed (an armed timer of the same callback only
// gets the new count), 1 NULL callback, 2 no free pool entry.
u32 dfl_common_set_timer_request(DflRoot_t* pDflRoot, u32 ticks, DflTimerCallback_t callback,
                                 u64 context1, u64 context2, u64 context3);
// 0 stopped; 1 no pool timer with this callback, or a NULL callback.
u32 dfl_common_free_timer_request(DflRoot_t* pDflRoot, DflTimerCallback_t callback);

// The first-load gate's re-checks: discovery done after 2 ticks, the
// device-ready poll every 5 ticks, for at most this many spin-up sweeps
// that leave a target unready.
#define DFL_DEVICE_READY_SWEEP_LIMIT 3
u32 dfl_common_set_discovery_done_timer(DflRoot_t* pDflRoot);
u32 dfl_common_set_device_ready_timer(DflRoot_t* pDflRoot);
void dfl_common_discovery_done_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                        u64 context3);
void dfl_common_device_ready_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                      u64 context3);

#endif

DFL_END
