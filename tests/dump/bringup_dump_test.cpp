// Bring-up in the crash-dump build: no reset before the first try, so a
// controller the crashed system left running is recovered by the ladder.
#include <gtest/gtest.h>

#include "osi_card.h"
#include "support/bench.h"

using namespace dfl_dump;

namespace {

struct DumpStartCase {
    const char* name;
    model::StartState start;
    const char* cameUp;
    const char* firstFailure;
};

class DumpBringUpTest : public hbatest::DriverTest,
                        public ::testing::WithParamInterface<DumpStartCase> {};

TEST_P(DumpBringUpTest, ComesUpWithTheDumpLayout) {
    model::ControllerConfig config;
    config.firmware.startState = GetParam().start;
    model::Controller& c = bench.addController(config);
    ASSERT_EQ(bench.load(true), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    ASSERT_TRUE(bench.start());
    Card_t* pCard = bench.card<Card_t>();
    EXPECT_EQ(c.firmware().mpiState(), 1u);
    EXPECT_STREQ(c.firmware().cameUp(), GetParam().cameUp);
    if (GetParam().firstFailure[0] != '\0') {
        EXPECT_TRUE(bench.pd().debugContains(GetParam().firstFailure)) << bench.pd().debugText();
    }
    // One queue each way of 16 elements; only its entries are written.
    const model::AppliedConfig& applied = c.firmware().appliedConfig();
    EXPECT_EQ(applied.iq[0].word0, 0x00400010u);
    EXPECT_EQ(applied.oq[0].word0 & 0xFFFF, 16u);
    EXPECT_EQ(pCard->chipStatus, 0u);
    EXPECT_EQ(pCard->root.dflConfig.sasReinitializeFlag & 0xC0, 0xC0);
    EXPECT_NE(pCard->cardFlags & CARD_FLAG_INITIALIZED, 0u);
    EXPECT_EQ(bench.adapter(0).busChanges, (std::vector<UCHAR>{0}));
    EXPECT_EQ(c.errors().text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, DumpBringUpTest,
    ::testing::Values(
        DumpStartCase{"Cold", model::StartState::Cold, "from power-on", ""},
        // Left running with bit 2 of SCRATCH_PAD2 set: the first try sees a
        // wrong state and the soft reset before the second try recovers it.
        DumpStartCase{"LeftRunning", model::StartState::Running, "after soft reset",
                      "dfl_comm_mpi_wait_for_config_table: wrong state failure, scratchPad2"},
        DumpStartCase{"LeftRunningNotReadyForReset", model::StartState::RunningNotReadyForReset,
                      "after soft reset",
                      "dfl_comm_mpi_check_mpi_state_not_initialized: MPI has been initialized or "
                      "in error state.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The dump build prints every phy tuning line at level 4: none shows at its
// default level of 3, all of them at 4.
class DumpTuningLevelTest : public hbatest::DriverTest,
                            public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DumpTuningLevelTest, PhyTuningLinesPrintAtLevelFour) {
    bench.addController({});
    ASSERT_EQ(bench.load(true), STATUS_SUCCESS);
    ASSERT_EQ(gDebgLevel, 3u);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    gDebgLevel = GetParam();
    ASSERT_TRUE(bench.start());
    const char* lines[] = {
        "dfl_comm_mpi_set_phys_g3_with_ssc: SNW3_PHY_Capacities = 0x80001501.\n",
        "dfl_comm_mpi_set_open_retry_interval_reg: set interval to 7 us.\n",
        "dfl_comm_mpi_set_open_retry_interval_reg: orignal interval time of PHY[0] = ",
        "dfl_comm_mpi_stp_idle_time: set phy[7] stp idle time to [35].\n"};
    for (const char* line : lines) {
        EXPECT_EQ(bench.pd().debugContains(line), GetParam() >= 4) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DumpTuningLevelTest, ::testing::Values(3u, 4u));

} // namespace
