// The driver layer's software timers on a discovered adapter: tick
// semantics, the pool of timers handed out by callback, the first-load
// gate's two re-check timers, and a tick whose callbacks stop, free and
// re-arm timers while the tick walks the list.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "controller/dfl_lifecycle.h"
#include "controller/dfl_timer_ops.h"
#include "osi_card.h"
#include "support/found.h"

namespace {

std::vector<TimerRequest_t*> listed(DflListEntry_t* pHead) {
    std::vector<TimerRequest_t*> timers;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        timers.push_back(DFL_CONTAINER_OF(p, TimerRequest_t, timerLink));
    }
    return timers;
}

bool cleared(const TimerRequest_t& t) {
    return t.timeout == 0 && t.timerCBFunc == nullptr && t.timerRunning == 0 &&
           t.timerContext[0] == 0 && t.timerContext[1] == 0 && t.timerContext[2] == 0 &&
           t.timerLink.flink == nullptr && t.timerLink.blink == nullptr;
}

// What the callbacks of a test saw: (tick, timer id) per call, and the
// context words of each call. Context word 1 of every test timer points
// here, context word 2 is the timer's id.
struct Recorder {
    int tick = 0;
    std::vector<std::pair<int, int>> calls;
    std::vector<std::vector<u64>> contexts;
    // Run once, at a timer's first call.
    std::map<int, std::function<void()>> actions;

    std::vector<int> ticksOf(int id) const {
        std::vector<int> ticks;
        for (auto& c : calls) {
            if (c.second == id) {
                ticks.push_back(c.first);
            }
        }
        return ticks;
    }
};

void record(u64 context1, u64 context2, u64 context3) {
    Recorder* r = reinterpret_cast<Recorder*>(context1);
    int id = static_cast<int>(context2);
    r->calls.emplace_back(r->tick, id);
    r->contexts.push_back({context1, context2, context3});
    auto it = r->actions.find(id);
    if (it != r->actions.end()) {
        std::function<void()> action = std::move(it->second);
        r->actions.erase(it);
        action();
    }
}

void recordingCb(DflRoot_t*, u64 c1, u64 c2, u64 c3) {
    record(c1, c2, c3);
}

// Distinct callbacks for pool timers (the pool holds one timer per callback).
template <int N>
void poolCb(DflRoot_t*, u64 c1, u64 c2, u64 c3) {
    record(c1, c2, c3);
}

template <int... N>
std::vector<DflTimerCallback_t> poolCallbacks(std::integer_sequence<int, N...>) {
    return {poolCb<N>...};
}
const std::vector<DflTimerCallback_t> kPoolCbs =
    poolCallbacks(std::make_integer_sequence<int, 11>{});

using hbatest::listLength;

class TimerTest : public hbatest::FoundAdapterTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FoundAdapterTest::SetUp());
        for (TimerRequest_t& t : timers) {
            dfl_init_timer_request(root, &t);
            t.timerRunning = 0;
        }
    }
    void TearDown() override {
        gDebgLevel = 0;
        FoundAdapterTest::TearDown();
    }

    // Arms test timer `id` (its own record) with the recording callback.
    TimerRequest_t* arm(int id, u32 ticks) {
        TimerRequest_t* t = &timers[id];
        if (dfl_list_linked(&t->timerLink)) {
            dfl_kill_timer_request(root, t);
        }
        dfl_setup_timer_request(root, t, ticks, recordingCb, ctx(), static_cast<u64>(id), 0);
        dfl_start_timer_request(root, &root->timerList, t);
        return t;
    }
    u32 armPool(int n, u32 ticks, u64 c3 = 0) {
        return dfl_common_set_timer_request(root, ticks, kPoolCbs[n], ctx(), 100 + n, c3);
    }
    u64 ctx() { return reinterpret_cast<u64>(&rec); }

    void tick(int n = 1) {
        for (int i = 0; i < n; i++) {
            rec.tick++;
            dfl_timer_process(root);
        }
    }
    size_t armed() { return listLength(&root->timerList); }
    int poolEntriesWith(DflTimerCallback_t f) {
        int n = 0;
        for (const TimerRequest_t& t : root->timerPool) {
            n += t.timerCBFunc == f;
        }
        return n;
    }

    Recorder rec;
    TimerRequest_t timers[8];
};

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; i++) {
        v.push_back(i);
    }
    return v;
}

// ---- tick semantics ------------------------------------------------------------------------

// A timer armed with T ticks runs on tick T+1, then on every tick until it
// is stopped; pool and embedded timers alike.
TEST_F(TimerTest, ArmedTimersFireOnTickTPlusOneThenEveryTickUntilStopped) {
    for (u32 T : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(T);
        rec = Recorder();
        ASSERT_EQ(armPool(0, T), 0u);
        arm(1, T);
        tick(8);
        EXPECT_EQ(rec.ticksOf(100), range(T + 1, 8));
        EXPECT_EQ(rec.ticksOf(1), range(T + 1, 8));

        EXPECT_EQ(dfl_common_free_timer_request(root, kPoolCbs[0]), 0u);
        dfl_kill_timer_request(root, &timers[1]);
        tick(2);
        EXPECT_EQ(rec.calls.size(), 2 * (8 - T));
        EXPECT_EQ(armed(), 0u);
        EXPECT_TRUE(cleared(timers[1]));
        for (const TimerRequest_t& t : root->timerPool) {
            EXPECT_TRUE(cleared(t));
        }
    }
}

TEST_F(TimerTest, CallbacksGetTheirThreeContextWords) {
    ASSERT_EQ(armPool(3, 0, 0xFEEDFACECAFEBEEFull), 0u);
    tick();
    ASSERT_EQ(rec.contexts.size(), 1u);
    EXPECT_EQ(rec.contexts[0], (std::vector<u64>{ctx(), 103, 0xFEEDFACECAFEBEEFull}));
}

TEST_F(TimerTest, CountingTimersTraceTheirCountAtLevelFour) {
    gDebgLevel = 4;
    arm(0, 2);
    bench.pd().clearDebug();
    tick();
    EXPECT_TRUE(bench.pd().debugContains("dfl_timer_process: timeout = 1.\n"));
}

// A linked timer that is not running, or has no callback, is unlinked and
// cleared when its count reaches 0, and nothing is called.
TEST_F(TimerTest, LinkedTimersThatCannotRunAreUnlinkedAtZero) {
    struct Case {
        const char* what;
        u32 running;
        DflTimerCallback_t callback;
    };
    for (const Case& c : {Case{"not running", 0, recordingCb}, Case{"no callback", 1, nullptr}}) {
        SCOPED_TRACE(c.what);
        TimerRequest_t* t = arm(0, 1);
        TimerRequest_t* other = arm(1, 3);
        t->timerRunning = c.running;
        t->timerCBFunc = c.callback;
        tick();
        EXPECT_TRUE(dfl_list_linked(&t->timerLink));
        EXPECT_EQ(t->timeout, 0u);
        tick();
        EXPECT_TRUE(cleared(*t));
        EXPECT_EQ(listed(&root->timerList), std::vector<TimerRequest_t*>{other});
        EXPECT_TRUE(rec.calls.empty());
        dfl_kill_timer_request(root, other);
    }
}

// ---- the pool ------------------------------------------------------------------------------

TEST_F(TimerTest, ReArmingAPoolCallbackResetsItsCountWithoutASecondEntry) {
    ASSERT_EQ(armPool(0, 5, 7), 0u);
    arm(1, 100);
    tick(3);
    ASSERT_EQ(dfl_common_set_timer_request(root, 2, kPoolCbs[0], 1, 2, 3), 0u);
    EXPECT_EQ(poolEntriesWith(kPoolCbs[0]), 1);
    EXPECT_EQ(armed(), 2u);
    tick(4);
    // Re-armed after tick 3 with 2 ticks: runs on tick 6, with its first context.
    EXPECT_EQ(rec.ticksOf(100), (std::vector<int>{6, 7}));
    EXPECT_EQ(rec.contexts[0], (std::vector<u64>{ctx(), 100, 7}));
}

TEST_F(TimerTest, FullPoolRefusesANewCallback) {
    for (int n = 0; n < 10; n++) {
        ASSERT_EQ(armPool(n, 3), 0u) << n;
    }
    std::vector<TimerRequest_t*> before = listed(&root->timerList);
    gDebgLevel = 4;
    bench.pd().clearDebug();
    EXPECT_EQ(armPool(10, 1), 2u);
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_common_set_timer_request: no free TimerRequest_t instance was found.\n"));
    EXPECT_EQ(listed(&root->timerList), before);
    EXPECT_EQ(poolEntriesWith(kPoolCbs[10]), 0);
    // Re-arming a callback that holds an entry needs no free one.
    EXPECT_EQ(armPool(4, 0), 0u);
    // Once an entry is freed, the new callback gets it.
    ASSERT_EQ(dfl_common_free_timer_request(root, kPoolCbs[2]), 0u);
    EXPECT_EQ(armPool(10, 1), 0u);
    EXPECT_EQ(poolEntriesWith(kPoolCbs[10]), 1);
    EXPECT_EQ(armed(), 10u);
}

TEST_F(TimerTest, FreeingOrArmingWithoutAPoolTimerIsRefused) {
    ASSERT_EQ(armPool(0, 4), 0u);
    std::vector<TimerRequest_t*> before = listed(&root->timerList);
    gDebgLevel = 4;
    bench.pd().clearDebug();
    EXPECT_EQ(dfl_common_free_timer_request(root, kPoolCbs[1]), 1u);
    EXPECT_EQ(dfl_common_free_timer_request(root, nullptr), 1u);
    EXPECT_EQ(dfl_common_set_timer_request(root, 1, nullptr, 0, 0, 0), 1u);
    EXPECT_TRUE(
        bench.pd().debugContains("dfl_common_set_timer_request: invalid callback routine.\n"));
    EXPECT_EQ(listed(&root->timerList), before);
    EXPECT_EQ(before.front()->timeout, 4u);
    EXPECT_EQ(before.front()->timerCBFunc, kPoolCbs[0]);
}

// ---- the first-load gate's timers ----------------------------------------------------------

// The gate runs from the timer: with the adapter first loading and no phy
// up, it opens as soon as the callback calls it.
TEST_F(TimerTest, DiscoveryDoneTimerRunsOnceOnTheThirdTick) {
    gDebgLevel = 4;
    root->pCard->cardFlags |= CARD_FLAG_FIRST_LOAD;
    ASSERT_EQ(dfl_common_set_discovery_done_timer(root), 0u);
    ASSERT_EQ(dfl_common_set_discovery_done_timer(root), 0u);
    EXPECT_EQ(poolEntriesWith(dfl_common_discovery_done_timer_cb), 1);
    for (int t = 1; t <= 5; t++) {
        tick();
        EXPECT_EQ((root->pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0, t >= 3) << t;
    }
    EXPECT_EQ(poolEntriesWith(dfl_common_discovery_done_timer_cb), 0);
    EXPECT_EQ(armed(), 0u);
}

TEST_F(TimerTest, DeviceReadyTimerSweepsOnTheSixthTickAndOpensTheGate) {
    gDebgLevel = 4;
    root->pCard->cardFlags |= CARD_FLAG_FIRST_LOAD;
    root->devmapMgr.allDeviceReady = 0;
    ASSERT_EQ(dfl_common_set_device_ready_timer(root), 0u);
    for (int t = 1; t <= 7; t++) {
        bench.pd().clearDebug();
        tick();
        EXPECT_EQ(bench.pd().debugContains("dfl_sasata_check_all_device_ready"), t == 6) << t;
        EXPECT_EQ((root->pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0, t >= 6) << t;
        EXPECT_EQ(root->devmapMgr.allDeviceReady, t >= 6 ? 1u : 0u) << t;
    }
    EXPECT_EQ(armed(), 0u);
}

// ---- callbacks that change the list during a tick -------------------------------------------

// Every timer below is due (count 0) unless said otherwise, and armed in
// the order of its id, so that timer i+1 follows timer i on the list.

TEST_F(TimerTest, CallbackStoppingTheNextTimer) {
    arm(0, 0);
    arm(1, 0);
    arm(2, 1);
    rec.actions[0] = [&] { dfl_kill_timer_request(root, &timers[1]); };
    tick(2);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {2, 2}}));
    EXPECT_TRUE(cleared(timers[1]));
    EXPECT_EQ(listed(&root->timerList), (std::vector<TimerRequest_t*>{&timers[0], &timers[2]}));
}

TEST_F(TimerTest, CallbackStoppingItself) {
    arm(0, 0);
    arm(1, 0);
    rec.actions[0] = [&] { dfl_kill_timer_request(root, &timers[0]); };
    tick(2);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {2, 1}}));
    EXPECT_TRUE(cleared(timers[0]));
}

TEST_F(TimerTest, CallbackStoppingTheLastTimer) {
    arm(0, 0);
    arm(1, 0);
    arm(2, 0);
    rec.actions[1] = [&] { dfl_kill_timer_request(root, &timers[2]); };
    tick();
    EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
    EXPECT_EQ(armed(), 2u);
}

// Stopping every timer, walking the list the way the device removal does
// (keeping the next link first), or by their records.
TEST_F(TimerTest, CallbackStoppingEveryTimer) {
    struct Case {
        const char* what;
        bool byList;
    };
    for (const Case& c : {Case{"through the list", true}, Case{"by record", false}}) {
        SCOPED_TRACE(c.what);
        rec = Recorder();
        for (int i = 0; i < 4; i++) {
            arm(i, i == 3 ? 2 : 0);
        }
        ASSERT_EQ(armPool(0, 0), 0u);
        rec.actions[1] = [&, c] {
            if (c.byList) {
                DflListEntry_t* pHead = &root->timerList;
                for (DflListEntry_t *p = pHead->flink, *next = p->flink; p != pHead;
                     p = next, next = p->flink) {
                    dfl_kill_timer_request(root, DFL_CONTAINER_OF(p, TimerRequest_t, timerLink));
                }
            } else {
                for (TimerRequest_t& t : timers) {
                    dfl_kill_timer_request(root, &t);
                }
                dfl_common_free_timer_request(root, kPoolCbs[0]);
            }
        };
        tick(3);
        EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
        EXPECT_EQ(armed(), 0u);
        EXPECT_EQ(root->timerList.flink, &root->timerList);
        EXPECT_EQ(root->timerList.blink, &root->timerList);
        for (const TimerRequest_t& t : timers) {
            EXPECT_TRUE(cleared(t));
        }
    }
}

// A timer armed during a tick, new or stopped and armed again, waits for
// the next tick; one that loops on itself with 0 ticks runs once per tick.
TEST_F(TimerTest, TimersArmedDuringATickStartCountingOnTheNext) {
    arm(0, 0);
    arm(1, 0);
    arm(2, 2);
    rec.actions[0] = [&] {
        arm(1, 0); // the next timer, stopped and armed again
        arm(3, 0); // a new timer
        arm(4, 1);
    };
    // Timer 1 then stops and arms itself with 0 ticks at every call.
    std::function<void()> loop = [&] {
        arm(1, 0);
        rec.actions[1] = loop;
    };
    rec.actions[1] = loop;
    tick(3);
    EXPECT_EQ(rec.ticksOf(0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rec.ticksOf(1), (std::vector<int>{2, 3}));
    EXPECT_EQ(rec.ticksOf(2), (std::vector<int>{3}));
    EXPECT_EQ(rec.ticksOf(3), (std::vector<int>{2, 3}));
    EXPECT_EQ(rec.ticksOf(4), (std::vector<int>{3}));
    // Timers armed during the first tick follow those that were armed before it.
    EXPECT_EQ(
        listed(&root->timerList),
        (std::vector<TimerRequest_t*>{&timers[0], &timers[2], &timers[3], &timers[4], &timers[1]}));
}

// Re-arming a pool callback keeps the entry's place: one the tick has not
// reached yet must not lose a count to it, one already passed neither.
TEST_F(TimerTest, PoolTimerReArmedInPlaceDuringATickStartsCountingOnTheNext) {
    ASSERT_EQ(armPool(0, 0), 0u);
    ASSERT_EQ(armPool(1, 0), 0u);
    ASSERT_EQ(armPool(2, 0), 0u);
    rec.actions[100] = [&] { armPool(1, 1); }; // ahead of the tick
    rec.actions[102] = [&] { armPool(0, 1); }; // behind it
    tick(4);
    EXPECT_EQ(rec.ticksOf(100), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(rec.ticksOf(101), (std::vector<int>{3, 4}));
    EXPECT_EQ(rec.ticksOf(102), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(armed(), 3u);
}

// The device-ready pattern: the callback frees its pool timer and arms its
// callback again, taking a pool entry anew during the tick.
TEST_F(TimerTest, PoolCallbackFreeingAndReArmingItselfRunsOncePerTick) {
    ASSERT_EQ(armPool(0, 0), 0u);
    arm(1, 0);
    std::function<void()> again = [&] {
        dfl_common_free_timer_request(root, kPoolCbs[0]);
        ASSERT_EQ(armPool(0, 0), 0u);
        rec.actions[100] = again;
    };
    rec.actions[100] = again;
    tick(3);
    EXPECT_EQ(rec.ticksOf(100), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rec.ticksOf(1), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(poolEntriesWith(kPoolCbs[0]), 1);
    EXPECT_EQ(armed(), 2u);
}

// A callback whose work re-initialises module memory (as a controller
// reset does) empties the list under the tick: the tick ends there.
TEST_F(TimerTest, CallbackReinitialisingModuleMemoryEndsTheTick) {
    ASSERT_EQ(armPool(0, 0), 0u);
    Port_t* ports = root->sasataMgr.habPorts;
    TimerRequest_t* portTimers[] = {&ports[0].discovery.discoveryTimer,
                                    &ports[0].discovery.registrationTimer, &ports[3].spareTimer};
    for (int i = 0; i < 3; i++) {
        dfl_setup_timer_request(root, portTimers[i], 0, recordingCb, ctx(), 10 + i, 0);
        dfl_start_timer_request(root, &root->timerList, portTimers[i]);
    }
    ASSERT_EQ(armPool(1, 0), 0u);
    rec.actions[100] = [&] { memory_reinitialize(root); };
    tick(2);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 100}}));
    EXPECT_EQ(armed(), 0u);
    for (const TimerRequest_t& t : root->timerPool) {
        EXPECT_TRUE(cleared(t));
    }
    for (TimerRequest_t* t : portTimers) {
        EXPECT_FALSE(dfl_list_linked(&t->timerLink));
    }
}

} // namespace
