// Software timers of the driver layer.
#include "controller/dfl_timer_ops.h"

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_list.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_sweep.h"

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

#if DFL_DUMP_BUILD

void dfl_common_check_device_ready(DflRoot_t* pDflRoot) {
    if (dfl_sasata_check_all_device_ready(pDflRoot) != 0) {
        DFL_DBG(3, "pDflRoot->devmapMgr.allDeviceReady = TRUE;\n");
        pDflRoot->devmapMgr.allDeviceReady = 1;
    }
}

#else

namespace {

// A tick walks the list with two place holders linked into it: an end mark
// appended before the walk, so that timers armed during the walk (appended
// after it) wait for the next tick, and a cursor kept right after the timer
// being handled, so that the walk goes on from whatever follows the cursor
// once the callback returns, whichever timers the callback stopped. Place
// holders look like stopped timers with zero context words to anyone who
// reads the list, and cannot be stopped.
enum {
    TIMER_MARK_CURSOR = 1,
    TIMER_MARK_END = 2,
};

void timer_mark_callback(DflRoot_t* pDflRoot, u64 context1, u64 context2, u64 context3) {
    (void)pDflRoot;
    (void)context1;
    (void)context2;
    (void)context3;
}

void make_mark(TimerRequest_t* pMark, u32 kind) {
    dfl_init_timer_request(nullptr, pMark);
    pMark->timerRunning = 0;
    pMark->timerCBFunc = timer_mark_callback;
    pMark->timerContext[0] = kind;
}

bool is_mark(const TimerRequest_t* pTimer) {
    return pTimer->timerCBFunc == timer_mark_callback;
}

// Whether a place holder is still where the walk put it: a callback that
// rebuilt the list (a module re-initialisation) leaves it outside.
bool mark_in_place(const TimerRequest_t* pMark) {
    const DflListEntry_t* pLink = &pMark->timerLink;
    return pLink->flink != nullptr && pLink->blink != nullptr && pLink->flink->blink == pLink &&
           pLink->blink->flink == pLink;
}

TimerRequest_t* timer_of(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, TimerRequest_t, timerLink);
}

// Whether the tick under way has still to reach this timer.
bool tick_pending(DflRoot_t* pDflRoot, const TimerRequest_t* pTimer) {
    bool pastCursor = false;
    DflListEntry_t* pHead = &pDflRoot->timerList;
    for (DflListEntry_t* p = pHead->flink; p != pHead && p != nullptr; p = p->flink) {
        TimerRequest_t* pEntry = timer_of(p);
        if (is_mark(pEntry)) {
            if (pEntry->timerContext[0] == TIMER_MARK_END) {
                return false;
            }
            pastCursor = true;
        } else if (pEntry == pTimer) {
            return pastCursor;
        }
    }
    return false;
}

void tick_one(DflRoot_t* pDflRoot, TimerRequest_t* pTimer) {
    if (pTimer->timeout != 0) {
        pTimer->timeout--;
        DFL_DBG(4, "dfl_timer_process: timeout = %d.\n", pTimer->timeout);
        return;
    }
    if (pTimer->timerRunning == 1 && pTimer->timerCBFunc != nullptr) {
        pTimer->timerCBFunc(pDflRoot, pTimer->timerContext[0], pTimer->timerContext[1],
                            pTimer->timerContext[2]);
        return;
    }
    dfl_kill_timer_request(pDflRoot, pTimer);
}

} // namespace

// The place holders live on the stack only for the walk: both are unlinked
// before it returns (or the list they were in was rebuilt without them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
void dfl_timer_process(DflRoot_t* pDflRoot) {
    DflListEntry_t* pHead = &pDflRoot->timerList;
    TimerRequest_t end;
    TimerRequest_t cursor;
    make_mark(&end, TIMER_MARK_END);
    make_mark(&cursor, TIMER_MARK_CURSOR);
    dfl_list_insert_tail(pHead, &end.timerLink);

    DflListEntry_t* pLink = pHead->flink;
    while (pLink != &end.timerLink) {
        // The cursor goes right after the timer (inserting after a link).
        dfl_list_insert_head(pLink, &cursor.timerLink);
        tick_one(pDflRoot, timer_of(pLink));
        if (!mark_in_place(&cursor)) {
            DFL_DBG(1, "dfl_timer_process: timer list rebuilt during the tick, walk ended.\n");
            break;
        }
        pLink = cursor.timerLink.flink;
        dfl_list_remove(&cursor.timerLink);
    }
    if (mark_in_place(&end)) {
        dfl_list_remove(&end.timerLink);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void dfl_setup_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer, u32 ticks,
                             DflTimerCallback_t callback, u64 context1, u64 context2,
                             u64 context3) {
    (void)pDflRoot;
    pTimer->timeout = ticks;
    pTimer->timerCBFunc = callback;
    pTimer->timerContext[0] = context1;
    pTimer->timerContext[1] = context2;
    pTimer->timerContext[2] = context3;
}

void dfl_start_timer_request(DflRoot_t* pDflRoot, DflListEntry_t* pTimerList,
                             TimerRequest_t* pTimer) {
    (void)pDflRoot;
    dfl_list_insert_tail(pTimerList, &pTimer->timerLink);
    pTimer->timerRunning = 1;
}

void dfl_kill_timer_request(DflRoot_t* pDflRoot, TimerRequest_t* pTimer) {
    if (is_mark(pTimer)) {
        return;
    }
    pTimer->timerRunning = 0;
    dfl_list_remove(&pTimer->timerLink);
    dfl_init_timer_request(pDflRoot, pTimer);
}

u32 dfl_common_set_timer_request(DflRoot_t* pDflRoot, u32 ticks, DflTimerCallback_t callback,
                                 u64 context1, u64 context2, u64 context3) {
    if (callback == nullptr) {
        DFL_DBG(4, "dfl_common_set_timer_request: invalid callback routine.\n");
        return DFL_FAILURE;
    }
    TimerRequest_t* pFree = nullptr;
    for (TimerRequest_t& timer : pDflRoot->timerPool) {
        if (timer.timerCBFunc == callback) {
            // Re-armed in place. A tick under way that has yet to reach it
            // takes the extra count, so that it starts counting on the next.
            timer.timeout = ticks;
            if (ticks != 0xFFFFFFFFu && tick_pending(pDflRoot, &timer)) {
                timer.timeout++;
            }
            return DFL_SUCCESS;
        }
        if (pFree == nullptr && timer.timerCBFunc == nullptr && timer.timerRunning == 0) {
            pFree = &timer;
        }
    }
    if (pFree == nullptr) {
        DFL_DBG(4, "dfl_common_set_timer_request: no free TimerRequest_t instance was found.\n");
        return DFL_BUSY;
    }
    dfl_setup_timer_request(pDflRoot, pFree, ticks, callback, context1, context2, context3);
    dfl_start_timer_request(pDflRoot, &pDflRoot->timerList, pFree);
    DFL_DBG(4, "dfl_common_set_timer_request: timer set success; CBFunc = %p\n",
            reinterpret_cast<void*>(callback));
    return DFL_SUCCESS;
}

u32 dfl_common_free_timer_request(DflRoot_t* pDflRoot, DflTimerCallback_t callback) {
    if (callback == nullptr) {
        DFL_DBG(4, "dfl_common_free_timer_request: invalid callback routine.\n");
        return DFL_FAILURE;
    }
    for (TimerRequest_t& timer : pDflRoot->timerPool) {
        if (timer.timerCBFunc == callback) {
            dfl_kill_timer_request(pDflRoot, &timer);
            DFL_DBG(4, "dfl_common_free_timer_request: timer free success; CBFunc = %p\n",
                    reinterpret_cast<void*>(callback));
            return DFL_SUCCESS;
        }
    }
    return DFL_FAILURE;
}

u32 dfl_common_set_discovery_done_timer(DflRoot_t* pDflRoot) {
    return dfl_common_set_timer_request(pDflRoot, 2, dfl_common_discovery_done_timer_cb, 0, 0, 0);
}

u32 dfl_common_set_device_ready_timer(DflRoot_t* pDflRoot) {
    return dfl_common_set_timer_request(pDflRoot, 5, dfl_common_device_ready_timer_cb, 0, 0, 0);
}

void dfl_common_discovery_done_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                        u64 context3) {
    (void)context1;
    (void)context2;
    (void)context3;
    dfl_common_free_timer_request(pDflRoot, dfl_common_discovery_done_timer_cb);
    osi_cb_discovery_done(pDflRoot);
}

void dfl_common_device_ready_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                      u64 context3) {
    (void)context1;
    (void)context2;
    (void)context3;
    dfl_common_free_timer_request(pDflRoot, dfl_common_device_ready_timer_cb);
    DevmapMgr_t* pMap = &pDflRoot->devmapMgr;
    if (dfl_sasata_check_all_device_ready(pDflRoot) != 0) {
        pMap->allDeviceReady = 1;
        osi_cb_discovery_done(pDflRoot);
        return;
    }
    // Targets that never become ready were hard reset by the sweeps; they do
    // not hold every request of the adapter for good.
    if (++pMap->readySweeps >= DFL_DEVICE_READY_SWEEP_LIMIT) {
        DFL_DBG(1,
                "dfl_common_device_ready_timer_cb: %u sweeps without every target ready, the "
                "gate goes on.\n",
                pMap->readySweeps);
        pMap->allDeviceReady = 1;
        osi_cb_discovery_done(pDflRoot);
        return;
    }
    dfl_common_set_device_ready_timer(pDflRoot);
}

#endif

DFL_END
