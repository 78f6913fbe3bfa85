// The controller model's reset state machine, driven with the register
// sequences a host performs: the start states, the chip reset, the soft
// reset with its toggle and its ready delays, the NMI that readies the
// firmware for a soft reset, the boot faults, and the record of which reset
// preceded the last bring-up.
#include <gtest/gtest.h>

#include <string>

#include "model/host_rig.h"

using namespace model;

namespace {

// The shift binds tighter than the OR, so 0x24 lands in bits 26 to 31 as 0x90000000 and the table
// offset fills the bits below. The boot cases reuse this value wherever the pad still has to show
// where the table lies.
constexpr uint32_t kSp0Ready = mpi::kMainTable | 0x24u << 26;

// Takes the register straight from the controller object. Tests that count or time host reads go
// through rig.read or rig.poll instead, so use this one for a look at the state, not to play the
// host.
uint32_t sp(HostRig& rig, uint32_t offset) {
    return rig.c().msgu(offset);
}

ControllerConfig withFirmware(const FirmwareConfig& fw) {
    ControllerConfig config;
    config.firmware = fw;
    return config;
}

// ---- start states ---------------------------------------------------------------------------

struct StartCase {
    const char* name;
    StartState start;
    // The expected SCRATCH_PAD2: 3 is the two ready bits, and 7 adds bit 2 (value 4), which says
    // that the firmware is ready for a soft reset.
    uint32_t sp2;
    uint32_t mpiState;
};

class ModelStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ModelStartTest, ScratchPadsTableAndMpiStateMatchTheStartState) {
    FirmwareConfig fw;
    fw.startState = GetParam().start;
    // No time is advanced after construction, so the firmware has to be Ready as soon as the rig
    // exists. Start states are applied while the controller is built, not by a boot that the test
    // waits for.
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(sp(rig, SCRATCH_PAD0), kSp0Ready);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), 3u);
    EXPECT_EQ(sp(rig, SCRATCH_PAD2), GetParam().sp2);
    EXPECT_EQ(sp(rig, SCRATCH_PAD3), 0u);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, mpi::kMainTable), 0x584D4C54u);
    EXPECT_EQ(rig.gst(), GetParam().mpiState);
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Ready);
    EXPECT_EQ(rig.read(SPC_BAR_TOP, top::kResetRegister), top::kChipRunning);
    EXPECT_EQ(rig.c().chipMemory(chip::kTopRegister), chip::kTopRegisterInitial);
    EXPECT_EQ(rig.c().chipMemory(chip::kSmod0), chip::kSmod0Initial);
    // Holds for the running start states too: cameUp tells of a bring-up made on this controller
    // object, and a state left over from before is not one.
    EXPECT_STREQ(rig.c().firmware().cameUp(), "not brought up");
    EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();
}

// The two running states differ in SCRATCH_PAD2 alone, 7 against 3, while both report MPI state 1.
// A host therefore can't take a running MPI as a sign that bit 2 is set.
INSTANTIATE_TEST_SUITE_P(Start, ModelStartTest,
                         ::testing::Values(StartCase{"Cold", StartState::Cold, 3, 0},
                                           StartCase{"LeftRunning", StartState::Running, 7, 1},
                                           StartCase{"LeftRunningNotReadyForReset",
                                                     StartState::RunningNotReadyForReset, 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A controller left running fails the first bring-up at the state checks,
// and comes up after a soft reset.
TEST(ModelReset, LeftRunningControllerNeedsASoftResetBeforeBringUp) {
    // The second start state lacks bit 2 of SCRATCH_PAD2, yet the same softReset call has to
    // succeed for both. The failed first bring-up must not be recorded as a host error, since the
    // list is still expected to be empty at the end.
    for (StartState start : {StartState::Running, StartState::RunningNotReadyForReset}) {
        FirmwareConfig fw;
        fw.startState = start;
        HostRig rig(withFirmware(fw));
        EXPECT_EQ(rig.bringUp(), 1);
        EXPECT_EQ(rig.softReset(), 0);
        EXPECT_EQ(rig.bringUp(), 0);
        EXPECT_STREQ(rig.c().firmware().cameUp(), "after soft reset");
        EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();
    }
}

// ---- soft reset -----------------------------------------------------------------------------

TEST(ModelReset, SoftResetTogglesReadiesAndForgetsTheConfiguration) {
    HostRig rig;
    ASSERT_EQ(rig.bringUp(), 0);
    EXPECT_EQ(sp(rig, SCRATCH_PAD2) & 4, 4u) << "ready for soft reset once MPI is up";
    // Makes the outbound doorbell nonzero first. Without this the later check that the reset
    // clears MSGU_ODR would pass even if the reset left the register alone.
    rig.c().raiseOutbound(0);
    ASSERT_NE(rig.c().msgu(MSGU_ODR), 0u);

    ASSERT_EQ(rig.softReset(), 0);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), 4u | 3u) << "bit 2 toggled from 0";
    EXPECT_EQ(sp(rig, SCRATCH_PAD2), 3u) << "bit 2 clear until MPI is initialised";
    EXPECT_EQ(rig.gst(), 0u);
    EXPECT_EQ(rig.c().msgu(MSGU_ODR), 0u);
    EXPECT_EQ(rig.c().msgu(MSGU_HOST_SCRATCH_PAD0), 0u) << "the firmware took the signature";
    // The queues lose their configuration with the reset, so a host has to run bringUp again
    // before it can post anything.
    EXPECT_FALSE(rig.c().queues().outbound(0).configured);
    EXPECT_EQ(rig.c().chipMemory(chip::kTopRegister), chip::kTopRegisterInitial);
    EXPECT_EQ(rig.c().chipMemory(chip::kIopNmiEnable), chip::kNmiEnableInitial);

    // bringUp adds no entry to this record, so a bring-up followed by one soft reset gives a size
    // of 1.
    const auto& resets = rig.c().firmware().resets();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].kind, ResetKind::Soft);
    EXPECT_TRUE(resets[0].recognised);

    // The second soft reset toggles back.
    ASSERT_EQ(rig.softReset(), 0);
    // Bit 2 goes from 1 back to 0, so 7 becomes 3. A host must compare against the bit's earlier
    // value and can't wait for a fixed one. There is no bring-up between the two resets, so a
    // controller with uninitialised MPI has to accept the sequence as well.
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), 3u);
    EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();
}

// Splits the soft reset into its two waits. softResetSequence returns the value that bit 2 will
// take, and the test then polls by hand in steps of 1 us, so that the number of polls equals the
// microseconds passed.
TEST(ModelReset, SoftResetTimingFollowsTheDelays) {
    FirmwareConfig fw;
    fw.softToggleUs = 1000;
    fw.softBootUs = 3000;
    HostRig rig(withFirmware(fw));
    uint32_t toggle = rig.softResetSequence();
    // The reset is stamped with the present time, so the sequence ends at the trigger and spends
    // no time after it. The poll counts below can therefore be read as delays from that moment.
    EXPECT_EQ(rig.c().firmware().resets().back().timeUs, rig.clock.nowUs());
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Booting);
    EXPECT_EQ(rig.poll(SPC_BAR_MSGU, SCRATCH_PAD1, 4, toggle, 2000, 1), 1000u);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD1) & 3, 0u) << "toggled, not yet ready";
    // The boot delay runs from the toggle and not from the trigger: 1000 us have passed already
    // and 3000 more are needed, which puts readiness 4000 us after the reset.
    EXPECT_EQ(rig.poll(SPC_BAR_MSGU, SCRATCH_PAD1, 3, 3, 5000, 1), 3000u);
    EXPECT_EQ(rig.waitForTable(), 0);
}

struct ToggleCase {
    const char* name;
    // The host read of SCRATCH_PAD1 on which the toggled bit first shows. This replaces a delay in
    // time, so a case can sit exactly on the last poll.
    unsigned toggleOnRead;
    int result;
};

class ModelToggleTest : public ::testing::TestWithParam<ToggleCase> {};

// The host polls SCRATCH_PAD1 80,000 times for the toggle.
TEST_P(ModelToggleTest, ToggleShowsOnTheConfiguredRead) {
    FirmwareConfig fw;
    fw.toggleOnSp1Read = GetParam().toggleOnRead;
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(rig.softReset(), GetParam().result);
}

// The two large values are neighbours on purpose: with 80000 the host's last read still sees the
// toggle and softReset returns 0, with 80001 it would need one read more and returns 1.
INSTANTIATE_TEST_SUITE_P(Toggle, ModelToggleTest,
                         ::testing::Values(ToggleCase{"FirstPoll", 1, 0},
                                           ToggleCase{"LastPoll", 80000, 0},
                                           ToggleCase{"AfterTheLastPoll", 80001, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelReset, SoftResetThatDoesNotToggleStillBootsAndAChipResetRecovers) {
    FirmwareConfig fw;
    fw.softResetsWithoutToggle = 1;
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(rig.softReset(), 1) << "the toggle wait runs out";
    EXPECT_EQ(sp(rig, SCRATCH_PAD1) & 4, 0u);
    // The firmware booted although the host gave up, so a failed softReset doesn't mean a dead
    // controller. Here the toggle bit stays 0 while the state is Ready, and the second call shows
    // that the same sequence works again.
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Ready);
    EXPECT_EQ(rig.softReset(), 0) << "only the first soft reset misses the toggle";
}

TEST(ModelReset, RefusedSoftResetHaltsUntilAChipReset) {
    FirmwareConfig fw;
    // All ones is the largest unsigned count, so the refusals can't run out during the test and a
    // chip reset is left as the way back.
    fw.softResetsRefused = ~0u;
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(rig.softReset(), 1);
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Halted);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), 0u);
    EXPECT_FALSE(rig.c().firmware().resets().back().recognised);
    // A refusal is the firmware's doing, so the reset is recorded as not recognised but no host
    // error is raised. The test with the missing signature ends in the same Halted state and does
    // count an error.
    EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();

    rig.chipReset();
    EXPECT_EQ(rig.bringUp(), 0);
    EXPECT_STREQ(rig.c().firmware().cameUp(), "after chip reset");
}

// Faults in the host's sequence: each undoes one step right after the host
// made it, and the model names it.
struct SequenceCase {
    const char* name;
    unsigned range;
    uint32_t window; // the window translation of the step
    uint32_t offset;
    uint32_t restore; // the value put back (through the chip memory view)
    const char* message;
};

class ModelResetSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ModelResetSequenceTest, OutOfOrderStepIsAResetSequenceError) {
    // Both settings must report the broken step. They differ in what follows: with the error state
    // on, softReset must fail and SCRATCH_PAD1 must show it; with it off, the result is left
    // unchecked.
    for (bool errorState : {false, true}) {
        FirmwareConfig fw;
        fw.resetSequenceErrorState = errorState;
        HostRig rig(withFirmware(fw));
        const SequenceCase& k = GetParam();
        bool undone = false;
        rig.c().setWriteHook([&](unsigned range, uint32_t offset, uint32_t) {
            // The window offset alone is ambiguous: 0x418 is used under translation 0x60000 and
            // again under 0x70000. Comparing the translation as well keeps the IOP case from
            // undoing the AAP1 step. The undone flag limits the hook to the first match.
            if (undone || range != k.range || offset != k.offset ||
                (range == SPC_BAR_WINDOW && rig.c().windowTranslation() != k.window)) {
                return;
            }
            undone = true;
            // Window translation plus offset gives the chip address, for example 0x60000 + 0x418 =
            // 0x60418. Writing through the chip memory view leaves the host's own window setting
            // as it was, so the rest of the sequence runs on undisturbed.
            rig.c().setChipMemory(k.window + k.offset, k.restore);
        });
        int result = rig.softReset();
        // Proves that the host really made the step. If the sequence or an offset changed, the
        // hook would never match, and the checks below would then be judging an undisturbed reset.
        ASSERT_TRUE(undone);
        ASSERT_GE(rig.c().errors().count(ErrorKind::ResetSequence), 1u);
        EXPECT_NE(rig.c().errors().text().find(k.message), std::string::npos)
            << rig.c().errors().text();
        if (errorState) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(sp(rig, SCRATCH_PAD1) & 3, 2u) << "AAP error state";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequence, ModelResetSequenceTest,
    ::testing::Values(
        SequenceCase{"IopNmiLeftEnabled", SPC_BAR_WINDOW, 0x60000, 0x418, 1, "IOP NMI enable"},
        SequenceCase{"Aap1NmiLeftEnabled", SPC_BAR_WINDOW, 0x70000, 0x418, 1, "AAP1 NMI enable"},
        SequenceCase{"GsmBitsLeftSet", SPC_BAR_WINDOW, chip::kGsm, 0, 0x3B00,
                     "GSM configuration bits 0x3B00 still set"},
        SequenceCase{"ParityCheckLeftOn", SPC_BAR_WINDOW, chip::kGsm, 0x40, 3,
                     "parity check enable at 0x700040 not zeroed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelReset, SoftResetWithoutSignatureDoesNotToggle) {
    HostRig rig;
    // Replaces the signature after any host write to that register, so the reset trigger finds
    // 0x12345678 there. The value reappears in the error text, which shows that the model reports
    // what it read.
    rig.c().setWriteHook([&](unsigned range, uint32_t offset, uint32_t) {
        if (range == SPC_BAR_MSGU && offset == MSGU_HOST_SCRATCH_PAD0) {
            rig.c().setMsgu(MSGU_HOST_SCRATCH_PAD0, 0x12345678);
        }
    });
    EXPECT_EQ(rig.softReset(), 1);
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Halted);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1) & 4, 0u);
    EXPECT_FALSE(rig.c().firmware().resets().back().recognised);
    ASSERT_EQ(rig.c().errors().count(ErrorKind::ResetSequence), 1u);
    EXPECT_NE(rig.c().errors().text().find("without the soft-reset signature in "
                                           "MSGU_HOST_SCRATCH_PAD0 (0x12345678)"),
              std::string::npos)
        << rig.c().errors().text();
}

// ---- the NMI that readies the firmware for a soft reset ---------------------------------------

struct NmiCase {
    const char* name;
    bool never;
    uint32_t value;
    bool ready;
};

class ModelNmiTest : public ::testing::TestWithParam<NmiCase> {};

TEST_P(ModelNmiTest, TriggerSetsScratchPad2Bit2AfterTheDelay) {
    FirmwareConfig fw;
    fw.nmiNeverWorks = GetParam().never;
    fw.nmiUs = 20000;
    HostRig rig(withFirmware(fw));
    ASSERT_EQ(sp(rig, SCRATCH_PAD2) & 4, 0u);
    // Moves the window so that offset 0x80C0 reaches chip address 0x6A80C0. The start time is
    // taken after this call, so any time spent on the shift stays out of the measured delay.
    ASSERT_TRUE(rig.shift(0x6A0000));
    uint64_t written = rig.clock.nowUs();
    rig.write(SPC_BAR_WINDOW, 0x80C0, GetParam().value);
    // The second write happens at the same clock time as the first, so the delay is still 20000
    // us. It matters for the error count: a wrong value is reported once per write, which gives 2.
    rig.write(SPC_BAR_WINDOW, 0x80C0, GetParam().value);
    unsigned polls = rig.poll(SPC_BAR_MSGU, SCRATCH_PAD2, 4, 4, 10000);
    if (GetParam().ready) {
        EXPECT_EQ(written + 20000, rig.clock.nowUs());
        // The poll interval defaults to 10 us here, so 20000 us take 2000 polls. A return of 0
        // means that the limit of 10000 polls ran out, which is what the other two cases expect.
        EXPECT_EQ(polls, 2000u);
    } else {
        EXPECT_EQ(polls, 0u);
    }
    EXPECT_EQ(rig.c().errors().count(ErrorKind::NmiTrigger),
              GetParam().value == SPC_NMI_TRIGGER_VALUE ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Nmi, ModelNmiTest,
                         ::testing::Values(NmiCase{"Works", false, SPC_NMI_TRIGGER_VALUE, true},
                                           NmiCase{"NeverWorks", true, SPC_NMI_TRIGGER_VALUE,
                                                   false},
                                           NmiCase{"WrongValue", false, 0x1234, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- chip reset -----------------------------------------------------------------------------

TEST(ModelReset, ChipResetReturnsEverythingToPowerOn) {
    FirmwareConfig fw;
    fw.chipBootUs = 25000;
    HostRig rig(withFirmware(fw));
    // Leaves the toggle bit at 1, so that reading 3 after the chip reset proves the bit went back
    // to 0. The window shift, the chip memory change and the raised doorbell below likewise give
    // the reset something to undo.
    ASSERT_EQ(rig.softReset(), 0); // SCRATCH_PAD1 bit 2 now 1
    ASSERT_EQ(rig.bringUp(), 0);
    ASSERT_TRUE(rig.shift(0x30000));
    rig.c().setChipMemory(0x31074, 0x80001501);
    rig.c().raiseOutbound(0);

    uint32_t value = rig.read(SPC_BAR_TOP, top::kResetRegister);
    // Clearing the running bit puts the chip in reset and setting it again lets it go; the other
    // bits are written back as read. The registers must already be zero while the chip is held,
    // before any boot has begun.
    rig.write(SPC_BAR_TOP, top::kResetRegister, value & ~top::kChipRunning);
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::HeldInChipReset);
    EXPECT_EQ(rig.c().windowTranslation(), 0u);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), 0u);
    EXPECT_EQ(sp(rig, SCRATCH_PAD2), 0u);
    EXPECT_EQ(rig.c().msgu(MSGU_ODR), 0u);
    EXPECT_FALSE(rig.c().queues().inbound(0).configured);

    // While held, nothing else may be written.
    rig.write(SPC_BAR_MSGU, IBDB, 1);
    EXPECT_EQ(rig.c().errors().count(ErrorKind::WrongState), 1u);
    // Drops the expected error, so that the final check of an empty list covers everything after
    // the hold.
    rig.c().errors().clear();

    rig.stall(10);
    uint64_t released = rig.clock.nowUs();
    rig.write(SPC_BAR_TOP, top::kResetRegister, value | top::kChipRunning);
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Booting);
    // Stops 1 us short of the boot delay: at 24999 us the pad must still read 0, and at 25000 it
    // reads 3. The 10 us spent in reset don't count, because the delay starts at the release.
    rig.stall(24999);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD1), 0u);
    rig.stall(1);
    EXPECT_EQ(rig.clock.nowUs(), released + 25000);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD1), 3u) << "ready, toggle bit back to 0";
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD2), 3u);
    EXPECT_EQ(rig.c().chipMemory(0x31074), chip::kPhyCapabilitiesInitial);
    EXPECT_EQ(rig.gst(), 0u);

    ASSERT_EQ(rig.bringUp(), 0);
    const BringUpOrigin& origin = rig.c().firmware().lastBringUp();
    EXPECT_EQ(origin.lastReset, ResetKind::Chip);
    // Both counts run from power-on. The soft reset made before the chip reset is still included,
    // though the chip reset is the one named as last.
    EXPECT_EQ(origin.chipResets, 1u);
    EXPECT_EQ(origin.softResets, 1u);
    EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();
}

TEST(ModelReset, LastBringUpRecordsThePrecedingReset) {
    struct Case {
        const char* steps; // c chip reset, s soft reset
        const char* cameUp;
        unsigned chip, soft;
    };
    // The mixed strings separate the last reset from the totals: "css" and "sc" both hold a chip
    // reset, but cameUp follows the final letter. An empty string makes no reset and must report
    // power-on with both counts at 0.
    for (const Case& k :
         {Case{"", "from power-on", 0, 0}, Case{"s", "after soft reset", 0, 1},
          Case{"c", "after chip reset", 1, 0}, Case{"css", "after soft reset", 1, 2},
          Case{"sc", "after chip reset", 1, 1}}) {
        HostRig rig;
        for (const char* p = k.steps; *p; p++) {
            if (*p == 'c') {
                rig.chipReset();
            } else {
                ASSERT_EQ(rig.softReset(), 0) << k.steps;
            }
        }
        ASSERT_EQ(rig.bringUp(), 0) << k.steps;
        EXPECT_STREQ(rig.c().firmware().cameUp(), k.cameUp) << k.steps;
        EXPECT_EQ(rig.c().firmware().lastBringUp().chipResets, k.chip) << k.steps;
        EXPECT_EQ(rig.c().firmware().lastBringUp().softResets, k.soft) << k.steps;
    }
}

// ---- boot faults ----------------------------------------------------------------------------

struct BootCase {
    const char* name;
    BootOutcome outcome;
    // Used by the WrongState outcome. The other rows pass 0 here and still expect their own pad
    // values, so these fields don't override them.
    uint32_t wrongSp1, wrongSp2;
    uint32_t sp0, sp1, sp2, sp3;
};

class ModelBootFaultTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(ModelBootFaultTest, ScratchPadsShowTheFaultAndTheTableWaitFails) {
    const BootCase& k = GetParam();
    FirmwareConfig fw;
    fw.bootOutcome = k.outcome;
    fw.wrongStateSp1 = k.wrongSp1;
    fw.wrongStateSp2 = k.wrongSp2;
    fw.aapErrorCode = 0xA0A0;
    fw.iopErrorCode = 0x1010;
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(sp(rig, SCRATCH_PAD0), k.sp0);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), k.sp1);
    EXPECT_EQ(sp(rig, SCRATCH_PAD2), k.sp2);
    EXPECT_EQ(sp(rig, SCRATCH_PAD3), k.sp3);
    uint64_t before = rig.clock.nowUs();
    EXPECT_EQ(rig.waitForTable(), 1);
    // Error and wrong states fail at once; a firmware that never comes up
    // costs the whole wait.
    EXPECT_EQ(rig.clock.nowUs() - before, k.outcome == BootOutcome::NeverReady ? 1000000u : 0u);
    // Writing the doorbell now is a host fault.
    rig.write(SPC_BAR_MSGU, IBDB, 1);
    EXPECT_EQ(rig.c().errors().count(ErrorKind::WrongState), 1u);
}

// In the two wrong states 0x13 is 3 plus a stray bit 4, so the ready bits are set and the wait
// must still refuse. The AAP error puts its code in pad 0 in place of the table offset; the IOP
// error uses pad 3 and leaves pad 0 intact.
INSTANTIATE_TEST_SUITE_P(
    Boot, ModelBootFaultTest,
    ::testing::Values(
        BootCase{"AapError", BootOutcome::AapError, 0, 0, 0xA0A0, 2, 3, 0},
        BootCase{"IopError", BootOutcome::IopError, 0, 0, kSp0Ready, 3, 2, 0x1010},
        BootCase{"Sp1AboveFifteen", BootOutcome::WrongState, 0x13, 3, kSp0Ready, 0x13, 3, 0},
        BootCase{"Sp2StrayBit", BootOutcome::WrongState, 3, 0x13, kSp0Ready, 3, 0x13, 0},
        BootCase{"NeverReady", BootOutcome::NeverReady, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelReset, BootOutcomesApplyPerBootAndAChipResetCanHeal) {
    FirmwareConfig fw;
    // Entry 0 is the boot at power-on, entry 1 the boot after the first soft reset and entry 2 the
    // one after the second.
    fw.bootOutcomes = {BootOutcome::Ready, BootOutcome::IopError, BootOutcome::Ready};
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(rig.softReset(), 1) << "boot 1 ends in the IOP error";
    EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Error);
    EXPECT_EQ(rig.softReset(), 0) << "boot 2 is ready";

    FirmwareConfig stuck;
    stuck.bootOutcome = BootOutcome::NeverReady;
    // The list covers the first boot alone. Later boots fall back to bootOutcome, so the soft
    // reset ends in NeverReady, and chipResetHeals is what lets the boot after the chip reset
    // succeed.
    stuck.bootOutcomes = {BootOutcome::Ready};
    stuck.chipResetHeals = true;
    HostRig healed(withFirmware(stuck));
    EXPECT_EQ(healed.softReset(), 1);
    healed.chipReset();
    EXPECT_EQ(healed.bringUp(), 0);
}

// The table wait reads SCRATCH_PAD1 once, then polls up to 100,000 times.
TEST(ModelReset, ReadyOnTheConfiguredPoll) {
    // One read plus 100,000 polls makes 100,001 chances. Ready on the last of them gives 0; one
    // read later the host has already given up, which gives 1.
    for (auto [reads, result] : {std::pair{100001u, 0}, std::pair{100002u, 1}}) {
        FirmwareConfig fw;
        fw.readyOnSp1Read = reads;
        HostRig rig(withFirmware(fw));
        EXPECT_EQ(rig.c().firmware().state(), FirmwareState::Booting);
        EXPECT_EQ(rig.waitForTable(), result) << reads;
    }
    HostRig rig;
    // Counts host reads from this call: the first two return 0 and the third shows the firmware
    // ready. rig.read is needed here because the reads themselves drive the boot.
    rig.c().firmware().rebootAfterReads(3);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD1), 0u);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD1), 0u);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD1), 3u);
}

TEST(ModelReset, EnterErrorHookStopsTheFirmware) {
    HostRig rig;
    ASSERT_EQ(rig.bringUp(), 0);
    // Throws a working firmware into the error state without a reset. The inbound queue loses its
    // configuration at once, and the error code in pad 0 is compared with the configured knob, so
    // the test holds for whatever default that knob has.
    rig.c().firmware().enterError(BootOutcome::AapError);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1) & 3, 2u);
    EXPECT_EQ(sp(rig, SCRATCH_PAD0), rig.c().firmware().knobs().aapErrorCode);
    EXPECT_FALSE(rig.c().queues().inbound(0).configured);
    EXPECT_EQ(rig.softReset(), 0) << "a soft reset brings it back";
}

TEST(ModelReset, ScratchPadsBelongToTheFirmware) {
    HostRig rig;
    for (uint32_t offset : {SCRATCH_PAD0, SCRATCH_PAD1, SCRATCH_PAD2, SCRATCH_PAD3, MSGU_ODR}) {
        // All ones would change each of these registers visibly if the write took effect. The
        // model must refuse the five writes and count one error for each.
        rig.write(SPC_BAR_MSGU, offset, 0xFFFFFFFF);
    }
    EXPECT_EQ(rig.c().errors().count(ErrorKind::ControllerRegister), 5u);
    EXPECT_EQ(sp(rig, SCRATCH_PAD1), 3u);
    EXPECT_EQ(rig.c().msgu(MSGU_ODR), 0u);
}

} // namespace
