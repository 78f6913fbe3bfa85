// Controller reset and bring-up end to end: HwInitialize against the model,
// read back from the model's registers, its record of the configuration it
// took, and the trace of register writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_hw.h"
#include "controller/dfl_lifecycle.h"
#include "management/dfl_mem_trace.h"
#include "controller/dfl_mpi.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/regions.h"

using hbatest::DriverTest;
using hbatest::physOf;

namespace {

std::vector<std::string> writes(const std::vector<std::string>& trace) {
    std::vector<std::string> out;
    for (const auto& l : trace) {
        size_t at = l.find(" MMIO-W ");
        if (at != std::string::npos) {
            out.push_back(l.substr(at + 8));
        }
    }
    return out;
}

// True when `expected` appears in `lines` in order (not necessarily adjacent).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const auto& e : expected) {
        auto it = std::find(lines.begin() + at, lines.end(), e);
        if (it == lines.end()) {
            return ::testing::AssertionFailure() << "'" << e << "' missing after write " << at;
        }
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

class BringUpTest : public DriverTest {
  protected:
    model::Controller& controller(const model::ControllerConfig& config = {}) {
        return bench.addController(config);
    }
    Card_t* card() { return bench.card<Card_t>(); }
};

TEST_F(BringUpTest, ColdControllerComesUpAfterTheInitialSoftReset) {
    model::Controller& c = controller();
    ASSERT_TRUE(bench.bringUp());
    Card_t* pCard = card();
    const DflRoot_t& root = pCard->root;

    EXPECT_EQ(c.firmware().mpiState(), 1u);
    EXPECT_STREQ(c.firmware().cameUp(), "after soft reset");
    EXPECT_EQ(pCard->chipStatus, 0u);
    EXPECT_EQ(pCard->cardFlags & (CARD_FLAG_INITIALIZED | CARD_FLAG_HW_RESET_DONE),
              CARD_FLAG_INITIALIZED | CARD_FLAG_HW_RESET_DONE);
    EXPECT_EQ(pCard->cardFlags & (CARD_FLAG_IN_RECOVERY | CARD_FLAG_RESET_IN_PROGRESS), 0u);
    EXPECT_EQ(c.configByte(4) & 0x57, 0x57) << "PCI command bits set";
    EXPECT_EQ(root.mpiConfigTable.signature, MPI_CONFIG_TABLE_SIGNATURE);
    EXPECT_EQ(root.mpiConfigTable.firmwareMajorReleaseNumber, 1);
    EXPECT_EQ(root.mpiConfigTable.numOfPHYs, 8u);

    // What the controller took from the driver's tables.
    const model::AppliedConfig& applied = c.firmware().appliedConfig();
    ASSERT_TRUE(applied.taken);
    EXPECT_EQ(applied.iq[0].word0, 0x00400200u) << "512 elements of 64 bytes, priority 0";
    EXPECT_EQ(applied.iq[0].base, physOf(root.commMgr.inboundQueue[0].memRing));
    EXPECT_EQ(applied.iq[0].ciShadow, physOf(root.commMgr.memIQConsumerIdxShadow));
    EXPECT_EQ(applied.oq[0].word0, 0x40400200u) << "interrupt enabled";
    EXPECT_EQ(applied.oq[0].piShadow, physOf(root.commMgr.memOQProducerIdxShadow));
    for (unsigned i = 1; i < 64; i++) {
        EXPECT_EQ(applied.iq[i].word0, 0u) << i;
        EXPECT_EQ(applied.oq[i].word0, 0u) << i;
    }
    EXPECT_EQ(applied.fatalErrorInterrupt, 0x00000103u);
    EXPECT_EQ(applied.aap1EventLog, physOf(root.commMgr.memAap1EventLog));
    EXPECT_EQ(applied.aap1EventLogSize, 512u * 1024u);
    EXPECT_EQ(applied.aap1EventLogOption, 3u);
    EXPECT_EQ(applied.iopEventLogOption, 3u);
    EXPECT_TRUE(applied.analogTableZeroed);

    // The index registers the controller reported, as the driver records them.
    EXPECT_EQ(root.commMgr.inboundQueue[0].PIPCIBar, 3u);
    EXPECT_EQ(root.commMgr.outboundQueue[0].CIPCIBar, 3u);

    // Phy tuning for firmware 1.8.0, and the window left at 0.
    for (unsigned p = 0; p < 8; p++) {
        EXPECT_EQ(c.firmware().phyRegister(p, model::chip::kPhyCapabilities), 0x80001501u) << p;
        EXPECT_EQ(c.firmware().phyRegister(p, model::chip::kPhyOpenRetry), 7u) << p;
        EXPECT_EQ(c.firmware().phyRegister(p, model::chip::kPhyStpIdle), 35u) << p;
    }
    EXPECT_EQ(c.chipMemory(model::chip::kSmod0), 0x8000C016u);
    EXPECT_EQ(c.windowTranslation(), 0u);

    // SAS re-initialisation answered and successful, its request given back.
    EXPECT_EQ(root.dflConfig.sasReinitializeFlag & 0xC0, 0xC0);
    EXPECT_EQ(c.answers().commands(model::kInboundSasReinitialize), 1u);
    // Every request went back once the phy starts were answered.
    bench.pd().runFor(1000);
    EXPECT_TRUE(dfl_list_empty(&root.ioMgr.allocatedIORequestList));
    EXPECT_EQ(c.errors().text(), "");
}

TEST_F(BringUpTest, SoftResetWritesItsRegistersInOrder) {
    controller();
    bench.pd().trace().setCapture(true);
    ASSERT_TRUE(bench.bringUp());
    const char* sig = "a5c3e10f";
    std::vector<std::string> expected = {
        "0 74 ffffffff", // outbound interrupts masked before the reset
        "1 3258 60000",  // IOP NMI enable
        "2 418 0",
        "1 3258 70000", // AAP1 NMI enable
        "2 418 0",
        "1 3040 0", // PCIe event interrupt enable
        "1 3048 0", // PCIe error interrupt enable
        std::string("0 54 ") + sig,
        "1 3258 700000", // GSM into reset, parity checks off
        "2 0 0",
        "2 38 0",
        "2 40 0",
        "2 48 0",
        "1 3258 0", // processors, then BDMA and OSSP, into reset
        "2 0 20001",
        "2 0 0",
        "2 0 20001",
        "1 3258 700000", // GSM out of reset
        "2 0 3b00",
        "1 3258 0", // processors out of reset
        "2 0 20019",
        "0 40 ffffffff", // doorbell cleared and unmasked
        "0 74 0",
        "0 4 1", // configuration update
    };
    EXPECT_TRUE(inOrder(writes(bench.pd().trace().lines()), expected));
}

struct PhyCapabilityCase {
    const char* name;
    uint8_t major, minor, subMinor;
    uint32_t value;
};

class PhyCapabilityTest : public BringUpTest,
                          public ::testing::WithParamInterface<PhyCapabilityCase> {};

// The phy capability value by firmware version: 0x80001501 from 1.7.19 on,
// whatever the later version's minor number, 0x1501 before it.
TEST_P(PhyCapabilityTest, ValueFollowsTheWholeFirmwareVersion) {
    const PhyCapabilityCase& pc = GetParam();
    model::ControllerConfig config;
    config.firmware.versionMajor = pc.major;
    config.firmware.versionMinor = pc.minor;
    config.firmware.versionSubMinor = pc.subMinor;
    model::Controller& c = controller(config);
    ASSERT_TRUE(bench.bringUp());
    for (unsigned p = 0; p < 8; p++) {
        EXPECT_EQ(c.firmware().phyRegister(p, model::chip::kPhyCapabilities), pc.value) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, PhyCapabilityTest,
                         ::testing::Values(PhyCapabilityCase{"v0_9_0", 0, 9, 0, 0x1501},
                                           PhyCapabilityCase{"v0_9_99", 0, 9, 0x63, 0x1501},
                                           PhyCapabilityCase{"v1_6_30", 1, 6, 0x30, 0x1501},
                                           PhyCapabilityCase{"v1_7_18", 1, 7, 0x12, 0x1501},
                                           PhyCapabilityCase{"v1_7_19", 1, 7, 0x13, 0x80001501},
                                           PhyCapabilityCase{"v1_8_0", 1, 8, 0, 0x80001501},
                                           PhyCapabilityCase{"v2_0_0", 2, 0, 0, 0x80001501},
                                           PhyCapabilityCase{"v3_1_5", 3, 1, 5, 0x80001501}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LadderCase {
    const char* name;
    std::vector<model::BootOutcome> boots; // boot 0 is the start state
    BOOLEAN result;
    const char* cameUp;
    unsigned softResets;
    unsigned chipResets;
};

class LadderTest : public BringUpTest, public ::testing::WithParamInterface<LadderCase> {};

// Bring-up is tried three times: a soft reset before the second try and a
// chip reset before the third.
TEST_P(LadderTest, RetriesWithSoftThenChipReset) {
    using B = model::BootOutcome;
    const LadderCase& lc = GetParam();
    model::ControllerConfig config;
    config.firmware.bootOutcomes = lc.boots;
    (void)B::Ready;
    model::Controller& c = controller(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    gDebgLevel = 1;
    EXPECT_EQ(bench.start(), lc.result);
    EXPECT_STREQ(c.firmware().cameUp(), lc.cameUp);
    EXPECT_EQ(c.firmware().softResets(), lc.softResets);
    EXPECT_EQ(c.firmware().chipResets(), lc.chipResets);
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_comm_mpi_wait_for_config_table: AAP error state and code, ScratchPad1="));
    if (!lc.result) {
        EXPECT_TRUE(bench.pd().debugContains("HwInitialize: dfl_driver_initialize failed.\n"));
        ASSERT_EQ(bench.adapter(0).errorLog.size(), 1u);
        EXPECT_EQ(bench.adapter(0).errorLog[0].errorCode, 10u);
        EXPECT_EQ(bench.adapter(0).errorLog[0].uniqueId, 70u);
    } else {
        EXPECT_TRUE(bench.adapter(0).errorLog.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ladder, LadderTest,
    ::testing::Values(LadderCase{"FailsOnce",
                                 {model::BootOutcome::Ready, model::BootOutcome::AapError,
                                  model::BootOutcome::Ready},
                                 TRUE,
                                 "after soft reset",
                                 2,
                                 0},
                      LadderCase{"FailsTwice",
                                 {model::BootOutcome::Ready, model::BootOutcome::AapError,
                                  model::BootOutcome::AapError, model::BootOutcome::Ready},
                                 TRUE,
                                 "after chip reset",
                                 2,
                                 1},
                      LadderCase{"FailsThreeTimes",
                                 {model::BootOutcome::Ready, model::BootOutcome::AapError,
                                  model::BootOutcome::AapError, model::BootOutcome::AapError},
                                 FALSE,
                                 "not brought up",
                                 2,
                                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The records of the trace written so far, as texts; each must carry its
// place in the sequence.
::testing::AssertionResult traceInSequence(const Card_t* pCard, std::vector<std::string>* pTexts) {
    const auto* pRecords =
        reinterpret_cast<const MemTraceRecord_t*>(pCard->root.commMgr.memTrace.virtPtr);
    pTexts->clear();
    for (u32 i = 0; i < gMemTraceIndex; i++) {
        if (pRecords[i].sequence != i + 1) {
            return ::testing::AssertionFailure()
                   << "record " << i << " has sequence " << pRecords[i].sequence;
        }
        pTexts->push_back(std::string(pRecords[i].text, strnlen(pRecords[i].text, 108)));
    }
    return ::testing::AssertionSuccess();
}

// The trace is host memory that no controller reset touches: the records of
// the reset before a retried bring-up, and of the shutdown, stay in place.
TEST_F(BringUpTest, ResetsAndShutdownKeepTheTraceWrittenBefore) {
    model::ControllerConfig config;
    config.firmware.bootOutcomes = {model::BootOutcome::Ready, model::BootOutcome::AapError,
                                    model::BootOutcome::Ready};
    controller(config);
    ASSERT_TRUE(bench.bringUp());
    Card_t* pCard = card();
    std::vector<std::string> texts;
    ASSERT_TRUE(traceInSequence(pCard, &texts));
    // The soft reset at the start and the one before the second try.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "hardware reset: resetType:1");
    EXPECT_EQ(texts[1], "hardware reset: resetType:1");
    size_t before = texts.size();

    dfl_hw_showdown(&pCard->root);
    ASSERT_TRUE(traceInSequence(pCard, &texts));
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_EQ(texts.back(), "hardware reset: resetType:1") << "the shutdown's reset";
}

// Firmware that never becomes ready fails within the bounded waits, with
// the timeout line.
TEST_F(BringUpTest, FirmwareThatNeverBecomesReadyFailsWithinItsBoundedWait) {
    model::ControllerConfig config;
    config.firmware.bootOutcome = model::BootOutcome::NeverReady;
    model::Controller& c = controller(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    gDebgLevel = 2;
    uint64_t start = bench.pd().clock().nowUs();
    EXPECT_EQ(bench.start(), FALSE);
    uint64_t waited = bench.pd().clock().nowUs() - start;
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_comm_mpi_wait_for_config_table: Timeout!! SCRATCH_PAD1/2 value = "));
    // Three soft-reset waits (0.8 s toggle + 2 s ready) and one-second
    // firmware waits: far below the minutes an unbounded wait would take.
    EXPECT_LT(waited, 20'000'000u);
    EXPECT_EQ(c.firmware().mpiState(), 0u);
}

struct StateCheckCase {
    const char* name;
    void (*configure)(model::FirmwareConfig&);
    const char* message;
};

class StateCheckTest : public BringUpTest, public ::testing::WithParamInterface<StateCheckCase> {};

// Every state check of the bring-up fails the try with its message.
TEST_P(StateCheckTest, RefusesAndReports) {
    model::ControllerConfig config;
    GetParam().configure(config.firmware);
    controller(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    gDebgLevel = 1;
    EXPECT_EQ(bench.start(), FALSE);
    EXPECT_TRUE(bench.pd().debugContains(GetParam().message)) << bench.pd().debugText();
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StateCheckTest,
    ::testing::Values(
        StateCheckCase{
            "IopError",
            [](model::FirmwareConfig& f) { f.bootOutcome = model::BootOutcome::IopError; },
            "dfl_comm_mpi_wait_for_config_table: ScratchPad3 IOP error code 0xc001\n"},
        StateCheckCase{"TableNotInBar5", [](model::FirmwareConfig& f) { f.sp0Bar = 0x18; },
                       "dfl_comm_mpi_wait_for_config_table: PCI BAR is not BAR5, bar=0x18"},
        StateCheckCase{"BadSignature", [](model::FirmwareConfig& f) { f.tableSignature = 0x1234; },
                       "dfl_comm_mpi_wait_for_config_table: Signature value = 0x1234\n"},
        StateCheckCase{"MpiError", [](model::FirmwareConfig& f) { f.gstErrorCode = 5; },
                       "dfl_driver_initialize: MPI Error = 0x5\n"},
        StateCheckCase{"DoorbellNeverClears",
                       [](model::FirmwareConfig& f) { f.configUpdateNeverClears = true; },
                       "dfl_driver_initialize: timeout error for waiting SPC initializing.\n"},
        // Index registers named outside the mapped range are never written.
        StateCheckCase{"ProducerIndexOutsideTheRange",
                       [](model::FirmwareConfig& f) { f.inboundProducerRegs = 0x00F00000; },
                       "dfl_driver_initialize: inbound queue 0 producer index at 0xf00000 is "
                       "outside register range 3.\n"},
        StateCheckCase{"ConsumerIndexOutsideTheRange",
                       [](model::FirmwareConfig& f) { f.outboundConsumerRegs = 0xFFFFFFFE; },
                       "dfl_driver_initialize: outbound queue 0 consumer index at 0xfffffffe is "
                       "outside register range 3.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringUpTest, ResetRequestedWhileOneRunsChangesNothing) {
    controller();
    ASSERT_TRUE(bench.bringUp());
    Card_t* pCard = card();
    bench.pd().trace().setCapture(true);
    pCard->cardFlags |= CARD_FLAG_RESET_IN_PROGRESS;
    u32 flags = pCard->cardFlags;
    u32 chip = pCard->chipStatus;
    u32 traceIndex = gMemTraceIndex;
    dfl_hw_reset(&pCard->root, 1);
    EXPECT_EQ(pCard->cardFlags, flags);
    EXPECT_EQ(pCard->chipStatus, chip);
    EXPECT_EQ(gMemTraceIndex, traceIndex);
    EXPECT_TRUE(writes(bench.pd().trace().lines()).empty());
}

TEST_F(BringUpTest, ChipResetEndsWithResetDoneAndAWarningTrace) {
    model::Controller& c = controller();
    ASSERT_TRUE(bench.bringUp());
    Card_t* pCard = card();
    u32 traceIndex = gMemTraceIndex;
    dfl_hw_reset(&pCard->root, 0);
    EXPECT_EQ(c.firmware().chipResets(), 1u);
    EXPECT_NE(pCard->cardFlags & CARD_FLAG_HW_RESET_DONE, 0u);
    EXPECT_NE(pCard->cardFlags & CARD_FLAG_IN_RECOVERY, 0u);
    EXPECT_EQ(pCard->cardFlags & CARD_FLAG_CAN_SEND_IO, 0u);
    EXPECT_EQ(pCard->chipStatus & CHIP_STATUS_CHIP_RESET, 0u);
    const auto* pRecords =
        reinterpret_cast<const MemTraceRecord_t*>(pCard->root.commMgr.memTrace.virtPtr);
    EXPECT_EQ(gMemTraceIndex, traceIndex + 1);
    EXPECT_EQ(pRecords[traceIndex].kind, MEM_TRACE_WARNING);
    EXPECT_STREQ(pRecords[traceIndex].text, "hardware reset: resetType:0");
    // The controller comes back and takes a configuration again.
    memory_reinitialize(&pCard->root);
    EXPECT_EQ(dfl_driver_initialize(&pCard->root), 0u);
    EXPECT_EQ(c.firmware().mpiState(), 1u);
}

// Shutdown resets the configuration table and soft-resets the controller.
TEST_F(BringUpTest, ShutdownUninitialisesTheTable) {
    model::Controller& c = controller();
    ASSERT_TRUE(bench.bringUp());
    Card_t* pCard = card();
    dfl_hw_showdown(&pCard->root);
    EXPECT_EQ(c.firmware().mpiState(), 0u);
    EXPECT_NE(pCard->chipStatus & CHIP_STATUS_NOT_READY, 0u);
    EXPECT_EQ(c.firmware().softResets(), 2u);
    EXPECT_EQ(c.errors().text(), "");
}

// A queue array that straddles a 4 GiB boundary still gets the right high
// word for each queue's shadow.
TEST_F(BringUpTest, ShadowAddressHighWordCarriesAcrossA4GiBBoundary) {
    bench.pd().registry().setDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
        "NumInboundQueues", 4);
    controller();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    DflRoot_t* pRoot = &card()->root;
    // Pretend the shadow array begins 8 bytes below a 4 GiB boundary.
    MemDescriptor_t& shadow = pRoot->commMgr.memIQConsumerIdxShadow;
    shadow.physAddrUpper = 0x2;
    shadow.physAddrLower = 0xFFFFFFF8u;
    model::Controller& c = bench.controller(0);
    c.firmware().knobs().bootOutcome = model::BootOutcome::Ready;
    dfl_hw_reset(pRoot, 1);
    dfl_comm_mpi_wait_for_config_table(pRoot, &pRoot->mpiConfigTable);
    dfl_comm_mpi_set_iq_cfg_table(pRoot, &pRoot->mpiConfigTable);
    u32 table = (c.msgu(SCRATCH_PAD0) & 0x03FFFFFF) +
                pRoot->mpiConfigTable.inboundQueueConfigurationTableOffset;
    const u32 expectedHigh[4] = {2, 2, 3, 3};
    const u32 expectedLow[4] = {0xFFFFFFF8u, 0xFFFFFFFCu, 0, 4};
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(c.mpiMemory(table + 32 * i + 12), expectedHigh[i]) << i;
        EXPECT_EQ(c.mpiMemory(table + 32 * i + 16), expectedLow[i]) << i;
    }
}

} // namespace

namespace {

// The SAS re-initialisation answer is waited for a few seconds, not hours,
// and without an answer the request and its tag go back to the pool; the
// late answer then finds no request.
TEST_F(BringUpTest, UnansweredSasReinitialisationGivesBackItsRequest) {
    model::ControllerConfig config;
    config.queues.answerLatencyUs = 10;
    model::Controller& c = controller(config);
    c.answers().knobs(model::kInboundSasReinitialize).delayUs = 5'000'000;
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    gDebgLevel = 2;
    uint64_t start = bench.pd().clock().nowUs();
    ASSERT_TRUE(bench.start());
    DflRoot_t* pRoot = &card()->root;
    EXPECT_TRUE(bench.pd().debugContains("de8001_sas_reinitialize: reset timeout failed.\n"));
    EXPECT_LT(bench.pd().clock().nowUs() - start, 4'000'000u);
    EXPECT_EQ(pRoot->dflConfig.sasReinitializeFlag & 0xC0, 0);
    bench.pd().runFor(1000);
    EXPECT_TRUE(dfl_list_empty(&pRoot->ioMgr.allocatedIORequestList));
    // The answer arrives late and is refused as naming no request.
    bench.pd().runFor(3'000'000);
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_sasata_sas_reinitialize_rsp: Bad Response IOMB!!! pRequest is NULL."));
    EXPECT_TRUE(dfl_list_empty(&pRoot->ioMgr.allocatedIORequestList));
}

} // namespace

namespace {

// Firmware left running but not ready for a soft reset gets the NMI
// trigger, the same 16-bit value written twice as a whole word behind the
// window at 0x6A0000, before the soft reset quiets the processors' NMIs.
TEST_F(BringUpTest, FirmwareNotReadyForSoftResetGetsTheNmiTriggerTwice) {
    model::ControllerConfig config;
    config.firmware.startState = model::StartState::RunningNotReadyForReset;
    model::Controller& c = controller(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    bench.pd().trace().setCapture(true);
    gDebgLevel = 4;
    ASSERT_TRUE(bench.start());
    char trigger[32];
    snprintf(trigger, sizeof(trigger), "2 80c0 %x", SPC_NMI_TRIGGER_VALUE);
    EXPECT_TRUE(
        inOrder(writes(bench.pd().trace().lines()),
                {"0 74 ffffffff", "1 3258 6a0000", trigger, trigger, "1 3258 60000", "2 418 0"}));
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_hw_soft_reset_RDY_check: firmware is ready for soft reset.\n"));
    EXPECT_EQ(c.errors().count(model::ErrorKind::NmiTrigger), 0u);
    EXPECT_EQ(c.firmware().mpiState(), 1u);
}

// The host words of every outbound queue entry: the coalescing timeout in
// bits 0-15 of word 7, the count in bits 16-23, the vector byte 0; and the
// controller's HDA word read into its three fields.
TEST_F(BringUpTest, CoalescingAndHdaFieldsTakeTheirBits) {
    model::ControllerConfig config;
    config.firmware.hdaWord = 0x6; // bootstrap pins 2, SEEPROM 1, firmware 0
    model::Controller& c = controller(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    DflRoot_t* pRoot = &card()->root;
    pRoot->dflConfig.OBQueueInterruptDelay[0] = 0xBEEF;
    pRoot->dflConfig.OBQueueInterruptCount[0] = 0x5C;
    ASSERT_TRUE(bench.start());
    const model::AppliedConfig& applied = c.firmware().appliedConfig();
    EXPECT_EQ(applied.oq[0].word28, 0x005CBEEFu);
    EXPECT_EQ(applied.oq[0].coalescingTimeout, 0xBEEF);
    EXPECT_EQ(applied.oq[0].coalescingCount, 0x5C);
    EXPECT_EQ(applied.oq[1].word28, 0u);
    EXPECT_EQ(pRoot->mpiConfigTable.HDABootstrapPins, 2u);
    EXPECT_EQ(pRoot->mpiConfigTable.HDASEEPROM, 1u);
    EXPECT_EQ(pRoot->mpiConfigTable.HDAFirmware, 0u);
}

// The phy tuning lines at their levels: the interval lines at 3, the stp
// idle time lines at 1.
class TuningLevelTest : public BringUpTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TuningLevelTest, OpenRetryIntervalLinesPrintAtLevelThree) {
    controller();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    gDebgLevel = GetParam();
    ASSERT_TRUE(bench.start());
    bool shown = GetParam() >= 3;
    EXPECT_EQ(bench.pd().debugContains(
                  "dfl_comm_mpi_set_open_retry_interval_reg: set interval to 7 us.\n"),
              shown);
    EXPECT_EQ(bench.pd().debugContains(
                  "dfl_comm_mpi_set_open_retry_interval_reg: orignal interval time of PHY[7] = "),
              shown);
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_comm_mpi_stp_idle_time: set phy[7] stp idle time to [35].\n"));
}

INSTANTIATE_TEST_SUITE_P(Levels, TuningLevelTest, ::testing::Values(1u, 2u, 3u));

} // namespace
