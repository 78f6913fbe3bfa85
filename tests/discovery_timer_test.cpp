// The waits of discovery: an expander whose registration answer is late is
// waited for (discovery timer, then the registration timer, three seconds
// each) and walked once it is registered; one that never registers is
// given up after its retries, ending the SAS stage in error; and the bus
// change is reported once, after the device map has settled.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_smp.h"
#include "support/expanders.h"

using hbatest::ExpanderTest;
using hbatest::sasAddress;

namespace {

using namespace hbatest::tree;

class DiscoveryTimerTest : public ExpanderTest {
  protected:
    // R with A on phy 2 (D2 behind it) and D1 on phy 4.
    void tree() {
        model::NodeRef r = rootExpander(kRoot, 6);
        model::NodeRef a = childExpander(r, 2, kA, 6);
        sasDiskBehind(a, 3, kD2);
        sasDiskBehind(r, 4, kD1);
    }
    uint64_t firstRequestTime(uint8_t function, uint64_t expander) {
        for (const model::SmpRecord& q : controller().smp().requests()) {
            if (q.function == function && q.expander == expander) {
                return q.timeUs;
            }
        }
        return 0;
    }
    uint64_t registrationAnswerTime(uint64_t address) {
        for (const model::ElementRecord& e : controller().queues().posted()) {
            if ((hbatest::header(e) & 0xFFF) == OPC_OUB_DEV_REGIST &&
                controller().domain().handleOf(address, 0) != nullptr &&
                hbatest::payloadWord(e, 2) == controller().domain().handleOf(address, 0)->handle) {
                return e.timeUs;
            }
        }
        return 0;
    }
};

// A's registration answer comes 5 s late: the walk reaches A unregistered,
// the discovery timer (fourth tick) finds it still unregistered and hands
// over to the registration timer, whose expiry after the answer walks it.
TEST_F(DiscoveryTimerTest, LateRegistrationAnswerIsWaitedForThenTheExpanderIsWalked) {
    tree();
    config.domain.registrationDelayUs[kA] = 5000000;
    up(false, 40);
    ASSERT_TRUE(gateOpen());
    uint64_t answered = registrationAnswerTime(kA);
    uint64_t asked = firstRequestTime(SMP_REPORT_GENERAL, kA);
    uint64_t walkEnd = firstRequestTime(SMP_DISCOVER, kRoot);
    ASSERT_NE(answered, 0u);
    ASSERT_NE(asked, 0u);
    EXPECT_GT(asked, answered) << "asked only once registered";
    // The discovery timer (3 ticks, fourth expiry) then the registration
    // timer (the same): REPORT GENERAL 8 s or so after the walk reached A.
    EXPECT_GE(asked - walkEnd, 6000000u);
    EXPECT_LE(asked - walkEnd, 9000000u);
    EXPECT_TRUE(logged("dfl_sasata_discovery_timer_cb: pDevice->registered = FALSE.\n"));
    EXPECT_TRUE(writeAndReadBack(kD2, 3));
    EXPECT_TRUE(writeAndReadBack(kD1, 3));
}

// A registration answer that never comes: the registration timer waits six
// more times, then the SAS stage ends in error and the port's devices are
// removed; the first-load gate opens all the same.
TEST_F(DiscoveryTimerTest, RegistrationThatNeverComesEndsTheStageAfterItsRetries) {
    tree();
    config.domain.registrationDelayUs[kA] = 3600000000ull;
    up(false, 60);
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(logged("dfl_sasata_device_registration_timer_cb: retry failed.\n"));
    EXPECT_TRUE(logged("dfl_sasata_device_registration_timer_cb: "
                       "pDiscovery->deviceRegistrationRetries = 6.\n"));
    EXPECT_EQ(device(kRoot), nullptr) << "all devices of the port removed";
    EXPECT_EQ(firstRequestTime(SMP_REPORT_GENERAL, kA), 0u);
    // The late answer is for a device gone: its handle is given back.
    expectNoModelErrors = true;
}

// A's registration is refused (out of resource) while the walk waits for
// it: A is removed, and the wait ends as for a registration that never
// comes, the SAS stage in error. (The removal stopped the walk's timer with
// A's other timers, and the port's discovery waited for good: the first-load
// gate never opened.)
TEST_F(DiscoveryTimerTest, RegistrationRefusedWhileTheWalkWaitsEndsTheStage) {
    tree();
    config.domain.registrationDelayUs[kA] = 5000000;
    config.domain.registration[kA] = model::RegistrationKnob{1, false, 0};
    up(false, 60);
    EXPECT_TRUE(
        logged("dfl_sasata_phy_device_registration_rsp: error, FAILURE_OUT_OF_RESOURCE.\n"));
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(device(kA), nullptr);
    EXPECT_EQ(firstRequestTime(SMP_REPORT_GENERAL, kA), 0u);
    EXPECT_EQ(device(kRoot), nullptr) << "the stage ended in error";
}

// The bus change is reported once, when every target of the run is
// mapped, after the first-load gate has opened.
TEST_F(DiscoveryTimerTest, BusChangeIsReportedOnceAfterTheMapSettles) {
    tree();
    model::NodeRef r{model::NodeKind::Expander, 0};
    sasDiskBehind(r, 5, kD3);
    up(false, 40);
    ASSERT_TRUE(gateOpen());
    ticks(10);
    const auto& changes = bench.adapter(0).busChanges;
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(mapped().size(), 3u);
    EXPECT_TRUE(logged("dfl_sasata_notify_buschange_timer_cb: Notify buschange\n"));
}

// With a late registration the map settles later: still one report.
TEST_F(DiscoveryTimerTest, BusChangeAfterALateRegistrationIsReportedOnce) {
    tree();
    config.domain.registrationDelayUs[kD2] = 2500000;
    up(false, 40);
    ASSERT_TRUE(gateOpen());
    ticks(10);
    EXPECT_EQ(bench.adapter(0).busChanges.size(), 1u);
    EXPECT_EQ(mapped().size(), 2u);
}

// A SATA target still registering when the bus-change timer checks the map
// is not sent IDENTIFY DEVICE: its record has no handle of its own yet. The
// check waits for it, then reports the change without it.
TEST_F(DiscoveryTimerTest, BusChangeCheckSendsNoIdentifyToAnUnregisteredSataRecord) {
    tree();
    model::NodeRef r{model::NodeKind::Expander, 0};
    sataDiskBehind(r, 5, sasAddress(9));
    config.domain.registrationDelayUs[sasAddress(9)] = 30000000;
    up(false, 40);
    ASSERT_TRUE(gateOpen());
    Device_t* sata = device(sasAddress(9));
    ASSERT_NE(sata, nullptr);
    ASSERT_EQ(sata->registered, 0);
    ticks(8);
    EXPECT_EQ(sata->registered, 0);
    char line[96];
    std::snprintf(line, sizeof(line), "dfl_io_sata_identify_send: pDevice = %p",
                  static_cast<void*>(sata));
    EXPECT_FALSE(logged(line)) << "IDENTIFY for a record without its handle";
    EXPECT_TRUE(consumed(23).empty()) << "no SATA command at all";
    EXPECT_TRUE(logged("dfl_sasata_notify_buschange_timer_cb: Keep retry\n"));
    EXPECT_EQ(bench.adapter(0).busChanges.size(), 1u);
}

// The discovery timer waits 3,000,000 microseconds in whole ticks of the
// periodic timer and fires on the tick after its last: an expander that
// answers "configuring" is asked REPORT GENERAL again that long after its
// answer, whatever the tick length.
struct TickCase {
    u32 usecsPerTick;
    uint64_t minGapUs; // ticks x tick length
    uint64_t maxGapUs; // one tick more, and the answer's way back
};

class DiscoveryTimerTickTest : public DiscoveryTimerTest,
                               public testing::WithParamInterface<TickCase> {};

TEST_P(DiscoveryTimerTickTest, ConfiguringExpanderIsAskedAgainWhenTheDiscoveryTimerExpires) {
    bench.pd().registry().setDword(kParameters, "UsecsPerTick", GetParam().usecsPerTick);
    model::NodeRef r = rootExpander(kRoot, 4);
    sasDiskBehind(r, 2, kD1);
    upWith([&](model::Controller& mc) { mc.smp().configuring(kRoot, 2); },
           40000000 / GetParam().usecsPerTick);
    ASSERT_TRUE(gateOpen());
    std::vector<uint64_t> asked;
    for (const model::SmpRecord& q : controller().smp().requests()) {
        if (q.function == SMP_REPORT_GENERAL && q.expander == kRoot) {
            asked.push_back(q.timeUs);
        }
    }
    ASSERT_EQ(asked.size(), 3u) << "two configuring answers, then the walk";
    for (size_t i = 1; i < asked.size(); i++) {
        EXPECT_GT(asked[i] - asked[i - 1], GetParam().minGapUs) << i;
        EXPECT_LE(asked[i] - asked[i - 1], GetParam().maxGapUs) << i;
    }
    EXPECT_TRUE(writeAndReadBack(kD1, 3));
}

INSTANTIATE_TEST_SUITE_P(TickLengths, DiscoveryTimerTickTest,
                         testing::Values(TickCase{1000000, 3000000, 4100000},
                                         TickCase{500000, 3000000, 3600000},
                                         TickCase{2000000, 2000000, 4100000},
                                         TickCase{400000, 2800000, 3300000}),
                         [](const testing::TestParamInfo<TickCase>& i) {
                             return "Usecs" + std::to_string(i.param.usecsPerTick);
                         });

} // namespace
