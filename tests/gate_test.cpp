// Adapter initialisation through the first-load gate, the interrupt road
// and the periodic timer, end to end against the model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_lifecycle.h"
#include "controller/dfl_opcodes.h"
#include "controller/dfl_timer_ops.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "model/nvmd.h"
#include "osi_card.h"
#include "osi_init.h"
#include "osi_timer.h"
#include "support/bench.h"

using hbatest::DriverTest;

namespace {

const char kParameters[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters";

class GateTest : public DriverTest {
  protected:
    Card_t* card(unsigned i = 0) { return bench.card<Card_t>(i); }
    bool flag(unsigned i, u32 bit) { return (card(i)->cardFlags & bit) != 0; }
    // Runs whole timer periods until the gate of adapter i opens or `ticks` ran.
    unsigned ticksUntilOpen(unsigned i, unsigned ticks) {
        for (unsigned t = 0; t < ticks; t++) {
            if (flag(i, CARD_FLAG_CAN_SEND_IO)) {
                return bench.adapter(i).timerCalls;
            }
            bench.pd().runFor(card(i)->root.dflConfig.UsecsPerTick);
        }
        return flag(i, CARD_FLAG_CAN_SEND_IO) ? bench.adapter(i).timerCalls : ~0u;
    }
};

TEST_F(GateTest, FlagsAtEachStepAndTheGateOpensOnTheThirdTickWithoutDevices) {
    bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    EXPECT_EQ(card()->cardFlags, 0u);
    EXPECT_EQ(card()->chipStatus, CHIP_STATUS_NOT_READY);

    bench.adapter(0).deferPassiveInitialization = true;
    ASSERT_TRUE(bench.start());
    // Initialised and first loading, paused, not yet sending.
    EXPECT_EQ(card()->cardFlags,
              CARD_FLAG_INITIALIZED | CARD_FLAG_HW_RESET_DONE | CARD_FLAG_FIRST_LOAD);
    EXPECT_EQ(card()->chipStatus, 0u);
    EXPECT_EQ(card()->initCount, 1u);
    EXPECT_TRUE(bench.adapter(0).paused(bench.pd().clock().nowUs()));
    EXPECT_EQ(bench.adapter(0).timerPeriodUs, 1000000u);

    bench.pd().runPassiveInitialization(bench.adapter(0));
    EXPECT_TRUE(flag(0, CARD_FLAG_DPC_ENABLED));

    EXPECT_EQ(ticksUntilOpen(0, 10), 3u);
    EXPECT_EQ(card()->cardFlags, CARD_FLAG_INITIALIZED | CARD_FLAG_HW_RESET_DONE |
                                     CARD_FLAG_DPC_ENABLED | CARD_FLAG_CAN_SEND_IO);
    ASSERT_EQ(bench.adapter(0).resumes.size(), 1u);
    EXPECT_TRUE(bench.adapter(0).resumes[0].result);
    EXPECT_EQ(card()->root.sasataMgr.remapDone, 1u);
    // The timer keeps running after the gate.
    unsigned calls = bench.adapter(0).timerCalls;
    bench.pd().runFor(3000000);
    EXPECT_EQ(bench.adapter(0).timerCalls, calls + 3);
}

// A pause that ran out before the gate's check: the resume reports it, and
// the gate opens all the same instead of re-arming for ever.
TEST_F(GateTest, GateOpensWhenThePauseHadAlreadyEnded) {
    bench.pd().registry().setDword(kParameters, "InitialHoldTime", 1);
    bench.addController();
    ASSERT_TRUE(bench.bringUp());
    EXPECT_EQ(ticksUntilOpen(0, 10), 3u);
    ASSERT_EQ(bench.adapter(0).resumes.size(), 1u);
    EXPECT_FALSE(bench.adapter(0).resumes[0].result);
    EXPECT_FALSE(flag(0, CARD_FLAG_FIRST_LOAD));
}

// After a recovery the adapter pauses again and its gate must open again,
// though the BIOS-order rebuild runs only after the first initialisation.
TEST_F(GateTest, GateOpensAgainAfterARecovery) {
    bench.addController();
    ASSERT_TRUE(bench.bringUp());
    ASSERT_NE(ticksUntilOpen(0, 10), ~0u);
    Card_t* pCard = card();
    dfl_hw_reset(&pCard->root, 1);
    memory_reinitialize(&pCard->root);
    EXPECT_EQ(pCard->root.sasataMgr.remapDone, 0u);
    ASSERT_TRUE(HwReInitialize(pCard));
    EXPECT_EQ(pCard->initCount, 2u);
    EXPECT_TRUE(flag(0, CARD_FLAG_FIRST_LOAD));
    EXPECT_FALSE(flag(0, CARD_FLAG_CAN_SEND_IO));
    unsigned before = bench.adapter(0).timerCalls;
    unsigned opened = ticksUntilOpen(0, 10);
    ASSERT_NE(opened, ~0u) << "the gate never opened after the recovery";
    EXPECT_EQ(opened - before, 3u);
}

TEST_F(GateTest, TwoAdaptersTakeTwoSlotsAndEachOpensItsGate) {
    bench.addController();
    bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    for (unsigned i = 0; i < 2; i++) {
        ASSERT_EQ(bench.find(i), SP_RETURN_FOUND);
        ASSERT_TRUE(bench.start(i));
    }
    EXPECT_EQ(card(0)->cardIndex, 0u);
    EXPECT_EQ(card(1)->cardIndex, 1u);
    EXPECT_EQ(gCardTable.usedMask, 0x3u);
    EXPECT_NE(ticksUntilOpen(0, 10), ~0u);
    EXPECT_NE(ticksUntilOpen(1, 10), ~0u);
}

// The slots of the card table that hold an adapter's root.
std::vector<unsigned> slotsOf(const Card_t* pCard) {
    std::vector<unsigned> slots;
    for (unsigned i = 0; i < 32; i++) {
        if ((gCardTable.usedMask & (1u << i)) && gCardTable.slots[i].root == &pCard->root) {
            slots.push_back(i);
        }
    }
    return slots;
}

// The table's key is the adapter's SAS address, which a re-initialisation
// may read anew: an adapter whose address changed moves to a slot of its new
// address and holds no other, and once stopped it holds none.
TEST_F(GateTest, AnAdapterWhoseKeyChangesHoldsOneSlot) {
    bench.addController();
    ASSERT_TRUE(bench.bringUp());
    ASSERT_NE(ticksUntilOpen(0, 10), ~0u);
    Card_t* pCard = card();
    EXPECT_EQ(slotsOf(pCard), std::vector<unsigned>{0});
    u32 firstHigh = pCard->root.dflConfig.phyParms[0].sasAddressHigh;
    u32 firstLow = pCard->root.dflConfig.phyParms[0].sasAddressLow;
    EXPECT_EQ(gCardTable.slots[0].sasAddressLow, firstLow);
    for (u32 low : {0x55667799u, 0x556677AAu}) {
        // The adapter's EEPROM holds another address: the re-initialisation
        // reads it.
        bench.controller(0).nvmd().stores().twiDevice(0, 0xA8) =
            model::sasAddressBlock(0x5000C50000000000ull | low);
        dfl_hw_reset(&pCard->root, 1);
        memory_reinitialize(&pCard->root);
        ASSERT_TRUE(HwReInitialize(pCard));
        ASSERT_EQ(slotsOf(pCard).size(), 1u);
        EXPECT_EQ(slotsOf(pCard)[0], pCard->cardIndex);
        EXPECT_EQ(gCardTable.slots[pCard->cardIndex].sasAddressLow, low);
        ASSERT_NE(ticksUntilOpen(0, 10), ~0u);
    }
    EXPECT_EQ(pCard->cardIndex, 2u);
    EXPECT_EQ(gCardTable.usedMask, 0x7u) << "released slots keep their address";
    EXPECT_EQ(free_card_index(pCard), 0u);
    EXPECT_TRUE(slotsOf(pCard).empty());
    // The first address comes back: its own slot again.
    pCard->root.dflConfig.phyParms[0].sasAddressHigh = firstHigh;
    pCard->root.dflConfig.phyParms[0].sasAddressLow = firstLow;
    EXPECT_EQ(allocate_set_card_index(pCard), 0u);
    EXPECT_EQ(pCard->cardIndex, 0u);
    EXPECT_EQ(slotsOf(pCard), std::vector<unsigned>{0});
}

// An index that is not the adapter's own slot releases nothing.
TEST_F(GateTest, FreeingReleasesOnlyTheAdaptersOwnSlot) {
    bench.addController();
    bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    for (unsigned i = 0; i < 2; i++) {
        ASSERT_EQ(bench.find(i), SP_RETURN_FOUND);
    }
    ASSERT_TRUE(bench.start(0));
    // The second adapter has no slot yet; its index is the one discovery gave.
    card(1)->cardIndex = 0;
    EXPECT_EQ(free_card_index(card(1)), 0u);
    EXPECT_EQ(slotsOf(card(0)), std::vector<unsigned>{0});
}

// An adapter whose recovery failed keeps its table slot but waits on no
// first load: it must not hold the other adapter's gate closed.
TEST_F(GateTest, AnAdapterThatFailedItsRecoveryDoesNotHoldTheOther) {
    bench.addController();
    model::Controller& second = bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    for (unsigned i = 0; i < 2; i++) {
        ASSERT_EQ(bench.find(i), SP_RETURN_FOUND);
        ASSERT_TRUE(bench.start(i));
        ASSERT_NE(ticksUntilOpen(i, 10), ~0u);
    }
    // The second adapter's controller stops coming up; its recovery fails.
    second.firmware().knobs().bootOutcome = model::BootOutcome::AapError;
    Card_t* pSecond = card(1);
    dfl_hw_reset(&pSecond->root, 1);
    memory_reinitialize(&pSecond->root);
    EXPECT_FALSE(HwReInitialize(pSecond));
    EXPECT_TRUE(flag(1, CARD_FLAG_RECOVERY_FAILED));
    expectNoModelErrors = false;

    // The first adapter recovers and opens its gate.
    Card_t* pFirst = card(0);
    dfl_hw_reset(&pFirst->root, 1);
    memory_reinitialize(&pFirst->root);
    ASSERT_TRUE(HwReInitialize(pFirst));
    EXPECT_NE(ticksUntilOpen(0, 10), ~0u);
}

// ---- the interrupt road ------------------------------------------------------------------------

struct ModeCase {
    const char* name;
    model::InterruptMode mode;
    unsigned msiLog2;
};

class InterruptRoadTest : public GateTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(InterruptRoadTest, AMessageReachesItsHandlerThroughTheDpc) {
    model::ControllerConfig config;
    config.interruptMode = GetParam().mode;
    config.msiEnabledLog2 = GetParam().msiLog2;
    model::Controller& c = bench.addController(config);
    ASSERT_TRUE(bench.bringUp());
    gDebgLevel = 3;
    unsigned dpcs = bench.adapter(0).dpcsRun;
    model::OutboundMessage echo;
    echo.opcode = OPC_OUB_ECHO;
    echo.payload.assign(60, 0);
    echo.payload[0] = 0x42;
    ASSERT_TRUE(c.queues().post(0, echo));
    bench.pd().runFor(100);
    EXPECT_TRUE(bench.pd().debugContains("dfl_comm_mpi_echo_rsp: HTAG=0x42\n"));
    EXPECT_GT(bench.adapter(0).dpcsRun, dpcs);
    EXPECT_EQ(card()->root.dpcEnterCount, card()->root.dpcExitCount);
    EXPECT_GT(card()->root.isrCount, 0u);
    EXPECT_FALSE(bench.adapter(0).startIoLockHeld);
    EXPECT_FALSE(c.interruptAsserted(0)) << "left asserted after the DPC";
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptRoadTest,
                         ::testing::Values(ModeCase{"Legacy", model::InterruptMode::Legacy, 0},
                                           ModeCase{"Msi", model::InterruptMode::Msi, 0},
                                           ModeCase{"MsiFour", model::InterruptMode::Msi, 2},
                                           ModeCase{"Msix", model::InterruptMode::Msix, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before passive initialisation there is no DPC: the interrupt routine
// drains inline.
TEST_F(GateTest, BeforeTheDpcExistsTheInterruptRoutineDrainsInline) {
    model::ControllerConfig config;
    config.interruptMode = model::InterruptMode::Legacy;
    model::Controller& c = bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    bench.adapter(0).deferPassiveInitialization = true;
    ASSERT_TRUE(bench.start());
    c.setMsgu(MSGU_ODMR, 0); // the interrupt is unmasked by the bring-up's reset
    gDebgLevel = 3;
    model::OutboundMessage echo;
    echo.opcode = OPC_OUB_ECHO;
    echo.payload.assign(60, 0);
    echo.payload[0] = 0x43;
    ASSERT_TRUE(c.queues().post(0, echo));
    bench.pd().runFor(100);
    EXPECT_TRUE(bench.pd().debugContains("dfl_comm_mpi_echo_rsp: HTAG=0x43\n"));
    EXPECT_EQ(bench.adapter(0).dpcsRun, 0u);
    EXPECT_GT(card()->root.isrCount, 0u);
}

// ---- the periodic timer
// --------------------------------------------------------------------------

int gTicksSeen = 0;
void countingCallback(DflRoot_t* pDflRoot, u64, u64, u64) {
    gTicksSeen++;
    (void)pDflRoot;
}

TEST_F(GateTest, TheTimerTicksTheSoftwareTimers) {
    bench.addController();
    ASSERT_TRUE(bench.bringUp());
    gTicksSeen = 0;
    ASSERT_EQ(dfl_common_set_timer_request(&card()->root, 1, countingCallback, 0, 0, 0), 0u);
    bench.pd().runFor(4000000);
    EXPECT_EQ(gTicksSeen, 3) << "armed for 1 tick: runs on the 2nd tick and every tick after";
}

// A started request on a device ages by the time that passed, in whole
// seconds, whatever the tick length: with a quarter-second tick an SSP
// command is still aborted after four seconds.
struct AgeCase {
    const char* name;
    u32 usecsPerTick;
};

class RequestAgeTest : public GateTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(RequestAgeTest, AnSspCommandIsAbortedAfterFourSeconds) {
    bench.pd().registry().setDword(kParameters, "UsecsPerTick", GetParam().usecsPerTick);
    bench.addController();
    ASSERT_TRUE(bench.bringUp());
    ASSERT_NE(ticksUntilOpen(0, 20), ~0u);
    DflRoot_t* pRoot = &card()->root;
    // A device with one started SSP command of its own.
    DflListEntry_t* pFree = dfl_list_remove_head(&pRoot->sasataMgr.freeDeviceList);
    ASSERT_NE(pFree, nullptr);
    Device_t* pDevice = DFL_CONTAINER_OF(pFree, Device_t, freeLink);
    pDevice->deviceType = DFL_DEVICE_TYPE_SAS;
    dfl_list_insert_tail(&pRoot->sasataMgr.deviceList, &pDevice->deviceListLink);
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pRoot, nullptr);
    ASSERT_NE(pIoRequest, nullptr);
    pIoRequest->valid = 1;
    pIoRequest->internalRequest = 1;
    pIoRequest->requestType = DFL_IO_REQUEST_SSP;
    pIoRequest->pDevice = pDevice;
    pIoRequest->ioStarted = 1;
    pIoRequest->ioAgeTicks = 0;
    dfl_list_insert_tail(&pDevice->pendingIOs, &pIoRequest->ListNodeIORequest);
    pDevice->numPendingIOs = 1;

    uint64_t start = bench.pd().clock().nowUs();
    while (pIoRequest->ioAborted == 0 && bench.pd().clock().nowUs() - start < 20000000) {
        bench.pd().runFor(GetParam().usecsPerTick);
    }
    ASSERT_EQ(pIoRequest->ioAborted, 1u) << "never timed out";
    uint64_t waited = bench.pd().clock().nowUs() - start;
    EXPECT_GE(waited, 4000000u);
    EXPECT_LE(waited, 6000000u);
    EXPECT_EQ(pIoRequest->savedStatus, static_cast<u32>(IOTimeout));
    EXPECT_EQ(pIoRequest->pDevice, nullptr);
    EXPECT_EQ(pRoot->ioMgr.ioAbortQueue.flink, &pIoRequest->ListNodeIORequest);
    // The abort goes to the controller, which knows no such device (this one
    // was made by hand, without a handle) and says so.
    expectNoModelErrors = false;

    // Nothing answers the abort: seven seconds after it started the request
    // is recycled back to the pool.
    while (!dfl_list_empty(&pRoot->ioMgr.ioAbortQueue) &&
           bench.pd().clock().nowUs() - start < 20000000) {
        bench.pd().runFor(GetParam().usecsPerTick);
    }
    EXPECT_TRUE(dfl_list_empty(&pRoot->ioMgr.ioAbortQueue));
    EXPECT_GE(bench.pd().clock().nowUs() - start, 7000000u);
    EXPECT_EQ(pIoRequest->valid, 0u);
    EXPECT_EQ(bench.controller(0).answers().commands(OPC_INB_SSP_ABORT), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ticks, RequestAgeTest,
                         ::testing::Values(AgeCase{"OneSecond", 1000000},
                                           AgeCase{"QuarterSecond", 250000},
                                           AgeCase{"TwoSeconds", 2000000}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
