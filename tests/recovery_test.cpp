// Bus reset and adapter recovery end to end: every request the adapter
// holds ends once, with a bus reset, after the controller was stopped; the
// adapter comes back through bring-up, phy start, discovery and the gate
// with the same device map; failed soft resets and failed
// re-initialisations, and the bounded retries that follow them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/cdb.h"
#include "osi_card.h"
#include "osi_reset.h"
#include "osi_srb.h"
#include "support/mgmt.h"
#include "support/sata.h"

using hbatest::sasAddress;
using model::rw10;
using standin::SrbRecord;

namespace {

class RecoveryTest : public hbatest::SataTest {
  protected:
    void SetUp() override {
        config.topology.attachSasDisk(0, sasAddress(0));
        config.topology.attachSasDisk(1, sasAddress(1));
        addDisk(4, sataDisk());
    }
    void upAll() {
        ASSERT_NO_FATAL_FAILURE(upSata());
        before = deviceMap();
        ASSERT_EQ(before.size(), 3u);
    }

    // (path, target) of every mapped slot, with the address of its device.
    std::map<std::pair<int, int>, uint64_t> deviceMap() {
        std::map<std::pair<int, int>, uint64_t> out;
        for (Target_t* t : mapped()) {
            out[{t->pathId, t->targetId}] = t->pDevice ? addressOf(t->pDevice) : 0;
        }
        return out;
    }
    Target_t* sasSlot(unsigned n) {
        Device_t* d = device(sasAddress(n));
        return d != nullptr ? d->pTarget : nullptr;
    }
    BOOLEAN resetBus() { return bench.pd().resetBus(bench.adapter(0), 0); }
    unsigned softResets() { return controller().firmware().softResets(); }
    unsigned chipResets() { return controller().firmware().chipResets(); }
    // Time of the last reset the firmware took of that kind.
    uint64_t lastResetTime(model::ResetKind kind) {
        uint64_t at = 0;
        for (const model::ResetRecord& r : controller().firmware().resets()) {
            if (r.kind == kind) {
                at = r.timeUs;
            }
        }
        return at;
    }

    SrbRecord& start(const Target_t* t, std::vector<uint8_t> cdb, uint32_t length, bool dataIn) {
        SrbRecord& r = newScsi(t, std::move(cdb), length, dataIn);
        bench.pd().startSrb(r);
        return r;
    }
    // A write of a pattern and its read-back through the driver.
    void roundTrip(const Target_t* t, uint32_t lba, uint8_t seed) {
        ASSERT_NE(t, nullptr);
        SrbRecord& w = newScsi(t, rw10(0x2A, lba, 8), 4096, false);
        for (size_t i = 0; i < w.data.size(); i++) {
            w.data[i] = static_cast<uint8_t>(i * 13 + seed);
        }
        std::vector<uint8_t> written = w.data;
        runSrb(w);
        ASSERT_TRUE(w.completed());
        EXPECT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
        SrbRecord& r = runSrb(newScsi(t, rw10(0x28, lba, 8), 4096, true));
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data, written);
    }
    void roundTripAll(uint8_t seed) {
        roundTrip(sasSlot(0), 64, seed);
        roundTrip(sasSlot(1), 64, seed + 1);
        roundTrip(slot(0), 64, seed + 2);
    }
    // Every SRB completed exactly once, with a bus reset, and no earlier than `notBefore`.
    void expectBusReset(const std::vector<SrbRecord*>& srbs, uint64_t notBefore) {
        for (SrbRecord* s : srbs) {
            EXPECT_EQ(s->completions, 1u);
            EXPECT_EQ(s->srb.SrbStatus, SRB_STATUS_BUS_RESET);
            EXPECT_GE(s->completedAtUs, notBefore);
        }
    }
    size_t logged(const std::string& line) {
        size_t n = 0;
        for (const std::string& p : bench.pd().debugPrints()) {
            n += p == line;
        }
        return n;
    }

    std::map<std::pair<int, int>, uint64_t> before;
};

TEST_F(RecoveryTest, RunningAdapterEndsEveryRequestOnceAfterTheResetAndComesBackAsAtFirstLoad) {
    upAll();
    DflRoot_t* pRoot = root();
    IoMgr_t* pIo = &pRoot->ioMgr;
    // On the abort queue: a command the disk holds and whose abort it ignores.
    controller().ssp().disk(sasAddress(1)).holdCompletions = true;
    controller().ssp().disk(sasAddress(1)).ignoreAborts = true;
    std::vector<SrbRecord*> srbs;
    srbs.push_back(&start(sasSlot(1), rw10(0x28, 8, 8), 4096, true));
    for (unsigned n = 0; n < 8 && dfl_list_empty(&pIo->ioAbortQueue); n++) {
        ticks(1);
    }
    ASSERT_EQ(hbatest::listLength(&pIo->ioAbortQueue), 1u);
    // On the controller: SSP commands held by the disk, a SATA command held
    // with two more waiting behind it on the device.
    controller().ssp().disk(sasAddress(0)).holdCompletions = true;
    sata().disk(0).holdCompletions = true;
    for (uint32_t i = 0; i < 3; i++) {
        srbs.push_back(&start(sasSlot(0), rw10(0x28, 16 * i, 8), 4096, true));
        srbs.push_back(&start(slot(0), rw10(0x2A, 16 * i, 8), 4096, false));
    }
    run(2000);
    EXPECT_EQ(controller().ssp().outstanding(sasAddress(0)).size(), 3u);
    EXPECT_EQ(sataDevice(0)->numPendingIOs, 3u);
    // On the retry queue: a request that came while requests were held back.
    card()->cardFlags &= ~CARD_FLAG_CAN_SEND_IO;
    srbs.push_back(&start(sasSlot(0), rw10(0x28, 200, 8), 4096, true));
    card()->cardFlags |= CARD_FLAG_CAN_SEND_IO;
    EXPECT_EQ(hbatest::listLength(&pIo->ioRetryQueue), 1u);
    // On the recovery queue: one for a device that cannot take commands now.
    sasSlot(0)->pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    srbs.push_back(&start(sasSlot(0), rw10(0x28, 300, 8), 4096, true));
    EXPECT_EQ(hbatest::listLength(&pIo->ioRecoveryQueue), 1u);
    for (SrbRecord* s : srbs) {
        ASSERT_FALSE(s->completed());
    }

    unsigned soft = softResets();
    uint64_t resetAt = bench.pd().clock().nowUs();
    bench.pd().clearDebug();
    EXPECT_TRUE(resetBus());
    // Ended by the recovery itself, and only once the controller had taken
    // its soft reset.
    EXPECT_GE(softResets(), soft + 1);
    uint64_t firstRecoveryReset = 0;
    for (const model::ResetRecord& r : controller().firmware().resets()) {
        if (r.kind == model::ResetKind::Soft && r.timeUs >= resetAt && firstRecoveryReset == 0) {
            firstRecoveryReset = r.timeUs;
        }
    }
    ASSERT_NE(firstRecoveryReset, 0u);
    expectBusReset(srbs, firstRecoveryReset);
    EXPECT_TRUE(traced("reset bus"));
    EXPECT_EQ(card()->lastBusResetTime,
              bench.pd().systemTime100ns() - (bench.pd().clock().nowUs() - resetAt) * 10);
    EXPECT_EQ(card()->resetFailCount, 0u);
    EXPECT_EQ(card()->reinitFailCount, 0u);
    EXPECT_EQ(card()->initCount, 2u);
    EXPECT_TRUE(card()->cardFlags & CARD_FLAG_FIRST_LOAD);
    EXPECT_FALSE(gateOpen());
    // The controller forgot the commands it held: no late answer.
    EXPECT_TRUE(controller().ssp().outstanding().empty());
    EXPECT_TRUE(dfl_list_empty(&pIo->ioAbortQueue));

    controller().ssp().disk(sasAddress(0)).holdCompletions = false;
    controller().ssp().disk(sasAddress(1)).holdCompletions = false;
    sata().disk(0).holdCompletions = false;
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(deviceMap(), before);
    // The one-time rebuild in BIOS order belongs to the first load only.
    EXPECT_EQ(logged("dfl_sasata_remap_devices_to_devmap: devmap rebuild start.\n."), 0u);
    roundTripAll(1);
    EXPECT_EQ(controller().ssp().release(), 0u);
}

// Requests whose commands still wait in the inbound queue when the reset
// comes: the reset stops the controller before their SRBs are completed,
// so it never moves data into buffers the port driver has got back.
TEST_F(RecoveryTest, ResetRightAfterTheStartsMovesNoDataIntoCompletedBuffers) {
    upAll();
    std::vector<SrbRecord*> srbs;
    for (uint32_t i = 0; i < 6; i++) {
        srbs.push_back(&start(sasSlot(i % 2), rw10(0x28, 8 * i, 8), 4096, true));
    }
    srbs.push_back(&start(slot(0), rw10(0x28, 0, 8), 4096, true));
    EXPECT_TRUE(resetBus());
    expectBusReset(srbs, 0);
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(deviceMap(), before);
    roundTripAll(7);
}

// The recovery's debug lines name the card and each request as eight
// hexadecimal digits: the listing of the queues at the start, and each
// request taken off its list before it is completed.
TEST_F(RecoveryTest, LinesNameTheCardAndEachRequestByEightDigits) {
    upAll();
    controller().ssp().disk(sasAddress(0)).holdCompletions = true;
    SrbRecord& held = start(sasSlot(0), rw10(0x28, 8, 8), 4096, true);
    run(2000);
    card()->cardFlags &= ~CARD_FLAG_CAN_SEND_IO;
    SrbRecord& waiting = start(sasSlot(1), rw10(0x28, 16, 8), 4096, true);
    card()->cardFlags |= CARD_FLAG_CAN_SEND_IO;
    auto request = [](SrbRecord& r) {
        return &reinterpret_cast<SrbExt_t*>(r.extension.data())->ioRequest;
    };
    auto low = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    const IORequest_t* pHeld = request(held);
    const IORequest_t* pWaiting = request(waiting);
    char start[96], listed[160], heldDel[96], waitingDel[96];
    std::snprintf(start, sizeof(start), "HWResetBus_CB: Start. pCard = %#08x, pathId = %d.\n",
                  low(card()), 0);
    std::snprintf(listed, sizeof(listed),
                  "pRequest=0x%08x, ->pDevice=0x%08x, ->pTarget=0x%08x, internalrequest=%s.\n",
                  low(pWaiting), low(pWaiting->pDevice), low(pWaiting->pTarget), "FALSE");
    std::snprintf(heldDel, sizeof(heldDel),
                  "CompleteAllSrb: 0: del pRequest=0x%08x, pTarget=0x%08x.\n", low(pHeld),
                  low(pHeld->pTarget));
    std::snprintf(waitingDel, sizeof(waitingDel),
                  "CompleteAllSrb: 0: del pRequest=0x%08x, pTarget=0x%08x.\n", low(pWaiting),
                  low(pWaiting->pTarget));
    gDebgLevel = 4;
    bench.pd().clearDebug();
    EXPECT_TRUE(resetBus());
    EXPECT_EQ(logged(start), 1u) << bench.pd().debugText();
    EXPECT_EQ(logged(listed), 1u);
    EXPECT_EQ(logged(heldDel), 1u);
    EXPECT_EQ(logged(waitingDel), 1u);
    expectBusReset({&held, &waiting}, 0);
    controller().ssp().disk(sasAddress(0)).holdCompletions = false;
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
}

TEST_F(RecoveryTest, NoOpCasesReturnTrueAndTouchNothing) {
    // Before HwInitialize: nothing to recover.
    bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    unsigned soft = softResets();
    EXPECT_TRUE(resetBus());
    EXPECT_EQ(softResets(), soft);
    EXPECT_EQ(card()->lastBusResetTime, 0u);
    EXPECT_TRUE(bench.start());
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    // A recovery already under way.
    card()->cardFlags |= CARD_FLAG_IN_RECOVERY;
    soft = softResets();
    EXPECT_TRUE(resetBus());
    EXPECT_EQ(softResets(), soft);
    EXPECT_EQ(card()->lastBusResetTime, 0u);
    card()->cardFlags &= ~CARD_FLAG_IN_RECOVERY;
}

// A reset during the first load with nothing outstanding: reset, paused
// again, and the gate opens after discovery; no failure counted.
TEST_F(RecoveryTest, ResetDuringFirstLoadPassesTheGateAgain) {
    for (const Disk& d : disks) {
        model::NodeRef n = config.topology.add(d.disk);
        ASSERT_TRUE(config.topology.attach(d.phy, 1, n));
    }
    bench.addController(config);
    ASSERT_TRUE(bench.bringUp());
    ASSERT_FALSE(gateOpen());
    unsigned pauses = static_cast<unsigned>(bench.adapter(0).pauseTimes.size());
    EXPECT_TRUE(resetBus());
    EXPECT_EQ(bench.adapter(0).pauseTimes.size(), pauses + 1u);
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(mapped().size(), 3u);
    EXPECT_EQ(card()->resetFailCount, 0u);
    EXPECT_EQ(card()->reinitFailCount, 0u);
    EXPECT_EQ(root()->sasataMgr.remapDone, 1u);
}

// Soft resets that fail: once, the second works; twice, a chip reset
// stops the controller before the requests complete, and the adapter
// still comes back.
TEST_F(RecoveryTest, FailedSoftResetsAreRetriedThenReplacedByAChipReset) {
    struct Case {
        unsigned failures;
        unsigned chipResets;
        u32 resetFailCount;
    } const cases[] = {{1, 0, 0}, {2, 1, 1}};
    upAll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        controller().ssp().disk(sasAddress(0)).holdCompletions = true;
        SrbRecord& held = start(sasSlot(0), rw10(0x28, 0, 8), 4096, true);
        run(1000);
        ASSERT_FALSE(held.completed());
        controller().firmware().knobs().softResetsWithoutToggle = softResets() + c.failures;
        unsigned chip = chipResets();
        uint64_t resetAt = bench.pd().clock().nowUs();
        EXPECT_TRUE(resetBus());
        EXPECT_EQ(chipResets(), chip + c.chipResets);
        uint64_t stoppedAt = c.chipResets ? lastResetTime(model::ResetKind::Chip) : resetAt;
        expectBusReset({&held}, stoppedAt);
        EXPECT_EQ(card()->resetFailCount, c.resetFailCount);
        EXPECT_EQ(card()->reinitFailCount, 0u);
        // No hold after a failed reset: the recovery takes no seconds.
        EXPECT_LT(bench.pd().clock().nowUs() - resetAt, 4000000u);
        runUntilGateOpens(40);
        ASSERT_TRUE(gateOpen());
        EXPECT_EQ(deviceMap(), before);
        controller().ssp().disk(sasAddress(0)).holdCompletions = false;
        roundTripAll(static_cast<uint8_t>(c.failures * 3));
    }
}

// Re-initialisations that keep failing: each failure is counted, logged
// (code 10, id 281) and tried again by the timer after as many ticks as
// failures so far; the seventh recovery in a row tells the port driver the
// adapter is busy for good, and the tries stop. Meanwhile requests end
// with a selection time-out instead of waiting.
TEST_F(RecoveryTest, ReinitializationFailingUntilThePortDriverIsToldBusy) {
    bench.pd().registry().setDword(kParameters, "SystemLog", 1);
    upAll();
    controller().firmware().knobs().failNextConfigurations = 1000;
    bench.pd().clearDebug();
    EXPECT_FALSE(resetBus());
    EXPECT_TRUE(card()->cardFlags & CARD_FLAG_RECOVERY_FAILED);
    EXPECT_FALSE(card()->cardFlags & CARD_FLAG_IN_RECOVERY);
    EXPECT_EQ(card()->reinitFailCount, 1u);
    EXPECT_EQ(logged("HWResetBus_CB: HwReInitialize Fail. recoveryFailed == TRUE! \n"), 1u);
    EXPECT_EQ(logged("HWResetBus_CB: HwReInitialize Fail. schedule to try again. \n"), 1u);
    // A request meanwhile ends at once.
    SrbRecord& late =
        runSrb(newScsi(&root()->devmapMgr.targetMap[0][0], rw10(0x28, 0, 8), 4096, true), 1000);
    ASSERT_TRUE(late.completed());
    EXPECT_EQ(late.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);

    for (unsigned n = 0; n < 60 && bench.adapter(0).busyCalls.empty(); n++) {
        ticks(1);
    }
    ASSERT_EQ(bench.adapter(0).busyCalls.size(), 1u);
    EXPECT_EQ(bench.adapter(0).busyCalls[0], 0xFFFFFFFFu);
    EXPECT_EQ(logged("HWResetBus_CB: HwReInitialize Fail. try out. \n"), 1u);
    EXPECT_EQ(logged("HWResetBus_CB: HwReInitialize Fail. schedule to try again. \n"), 6u);
    EXPECT_EQ(card()->reinitFailCount, 6u);
    unsigned logged281 = 0;
    for (const standin::LoggedError& e : bench.adapter(0).errorLog) {
        logged281 += e.errorCode == SP_BAD_FW_ERROR && e.uniqueId == 281;
    }
    EXPECT_EQ(logged281, 7u);
    // No more tries once busy.
    unsigned soft = softResets();
    ticks(30);
    EXPECT_EQ(softResets(), soft);
    // A bus reset the port driver asks for later, once the controller
    // allows, brings the adapter back, and the port driver hears it is ready.
    controller().firmware().knobs().failNextConfigurations = 0;
    EXPECT_TRUE(resetBus());
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    EXPECT_GE(bench.adapter(0).readyCalls, 1u);
    EXPECT_EQ(deviceMap(), before);
    expectNoModelErrors = false;
}

// The timer's retries bring the adapter back once the controller allows:
// two re-initialisations fail (three bring-ups each), the third works.
TEST_F(RecoveryTest, BoundedRetryBringsTheAdapterBackOnceTheControllerAllows) {
    upAll();
    controller().firmware().knobs().failNextConfigurations = 6;
    EXPECT_FALSE(resetBus());
    EXPECT_EQ(card()->reinitFailCount, 1u);
    for (unsigned n = 0; n < 20 && !gateOpen(); n++) {
        ticks(1);
    }
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(card()->reinitFailCount, 0u);
    EXPECT_FALSE(card()->cardFlags & CARD_FLAG_RECOVERY_FAILED);
    EXPECT_TRUE(bench.adapter(0).busyCalls.empty());
    EXPECT_EQ(deviceMap(), before);
    roundTripAll(9);
    expectNoModelErrors = false;
}

TEST_F(RecoveryTest, HoldAfterAResetEndsAtOnceWhenTheResetIsDone) {
    upAll();
    uint64_t t0 = bench.pd().clock().nowUs();
    card()->cardFlags |= CARD_FLAG_HW_RESET_DONE;
    Delay(root(), 5);
    EXPECT_EQ(bench.pd().clock().nowUs(), t0);
    // Otherwise it spins the hold time, and never more than 5 s.
    card()->cardFlags &= ~CARD_FLAG_HW_RESET_DONE;
    Delay(root(), 60);
    EXPECT_EQ(bench.pd().clock().nowUs() - t0, 5000000u);
    card()->cardFlags |= CARD_FLAG_HW_RESET_DONE;
}

// SYNCHRONIZE CACHE(10) commands each SAS disk took, and cache flushes
// each SATA disk took.
struct Flushes {
    std::map<uint64_t, unsigned> sas;
    std::map<int, unsigned> sata;
};

// Stop: every disk's cache is flushed, the controller is shut down and the
// adapter's slot freed; a second stop does nothing; the timer stops. A
// restart brings the adapter back through the gate with the same map,
// without the first load's rebuild; a restart of a running adapter does
// nothing.
TEST_F(RecoveryTest, StopFlushesAndShutsDownAndRestartBringsTheAdapterBack) {
    upAll();
    auto flushes = [this] {
        Flushes f;
        for (const model::SspCommandRecord& c : controller().ssp().commands()) {
            f.sas[c.address] += c.cdb[0] == 0x35;
        }
        for (const model::SataCommandRecord& c : sata().commands()) {
            f.sata[c.disk] += c.fis[2] == 0xEA || c.fis[2] == 0xE7;
        }
        return f;
    };
    Flushes start = flushes();
    u32 index = card()->cardIndex;
    ASSERT_EQ(gCardTable.slots[index].root, root());
    bench.pd().clearDebug();
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiStopAdapter, nullptr),
              ScsiAdapterControlSuccess);
    Flushes stopped = flushes();
    EXPECT_EQ(stopped.sas[sasAddress(0)], start.sas[sasAddress(0)] + 1);
    EXPECT_EQ(stopped.sas[sasAddress(1)], start.sas[sasAddress(1)] + 1);
    EXPECT_EQ(stopped.sata[0], start.sata[0] + 1);
    EXPECT_TRUE(card()->cardFlags & CARD_FLAG_SHUTDOWN);
    EXPECT_FALSE(card()->cardFlags & CARD_FLAG_INITIALIZED);
    EXPECT_FALSE(gateOpen());
    EXPECT_EQ(gCardTable.slots[index].root, nullptr);
    EXPECT_EQ(controller().firmware().mpiState(), 0u) << "MPI terminated, then a soft reset";
    EXPECT_EQ(logged("PortShutdown: showdown success.\n"), 1u);

    size_t posted = controller().queues().consumed().size();
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiStopAdapter, nullptr),
              ScsiAdapterControlSuccess);
    unsigned calls = bench.adapter(0).timerCalls;
    ticks(5);
    EXPECT_EQ(controller().queues().consumed().size(), posted);
    EXPECT_LE(bench.adapter(0).timerCalls, calls + 1) << "the timer stops";

    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiRestartAdapter, nullptr),
              ScsiAdapterControlSuccess);
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(card()->initCount, 2u);
    EXPECT_EQ(deviceMap(), before);
    EXPECT_EQ(logged("dfl_sasata_remap_devices_to_devmap: devmap rebuild start.\n."), 0u);
    EXPECT_EQ(gCardTable.slots[card()->cardIndex].root, root());
    roundTripAll(21);

    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiRestartAdapter, nullptr),
              ScsiAdapterControlSuccess);
    EXPECT_EQ(card()->initCount, 2u);
    EXPECT_TRUE(gateOpen());
}

// A restart whose bring-up fails says so, with the event-log entry of a
// failed initialisation; the supported control types are the three served.
TEST_F(RecoveryTest, RestartThatFailsReportsFailureAndQueryListsTheTypes) {
    bench.pd().registry().setDword(kParameters, "SystemLog", 1);
    upAll();
    ULONG room[2] = {};
    auto* pList = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(room);
    pList->MaxControlType = 3;
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiQuerySupportedControlTypes, pList),
              ScsiAdapterControlSuccess);
    EXPECT_TRUE(pList->SupportedTypeList[0] && pList->SupportedTypeList[1] &&
                pList->SupportedTypeList[2]);
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiSetRunningConfig, nullptr),
              ScsiAdapterControlUnsuccessful);

    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiStopAdapter, nullptr),
              ScsiAdapterControlSuccess);
    controller().firmware().knobs().failNextConfigurations = 3;
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiRestartAdapter, nullptr),
              ScsiAdapterControlUnsuccessful);
    bool logged70 = false;
    for (const standin::LoggedError& e : bench.adapter(0).errorLog) {
        logged70 = logged70 || (e.errorCode == SP_BAD_FW_ERROR && e.uniqueId == 70);
    }
    EXPECT_TRUE(logged70);
    EXPECT_FALSE(card()->cardFlags & CARD_FLAG_INITIALIZED);
    // Once the controller allows, a further restart works.
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiRestartAdapter, nullptr),
              ScsiAdapterControlSuccess);
    runUntilGateOpens(40);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(deviceMap(), before);
    expectNoModelErrors = false;
}

// A management request waiting for the controller's answer is on no
// target's list: the recovery and the stop end it themselves, once, and
// the answer that the controller held back never reaches the request.
class RecoveryMgmtTest : public hbatest::MgmtTest {
  protected:
    static constexpr uint16_t kGetNvmd = 40; // inbound GET_NVMD_DATA
    void SetUp() override { up(); }
};

TEST_F(RecoveryMgmtTest, PendingManagementRequestEndsWithTheRecoveryAndWithTheStop) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "recovery");
        controller().answers().knobs(kGetNvmd).hold = true;
        SrbRecord& r = sendMgmt(hbatest::mgmtPayload(3, 2, 147));
        bench.pd().runFor(10000);
        ASSERT_FALSE(r.completed());
        ASSERT_EQ(hbatest::listLength(&root()->ioMgr.mgmtPendingList), 1u);
        if (stop) {
            EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiStopAdapter, nullptr),
                      ScsiAdapterControlSuccess);
        } else {
            EXPECT_TRUE(bench.pd().resetBus(bench.adapter(0), 0));
        }
        EXPECT_EQ(r.completions, 1u);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUS_RESET);
        EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.mgmtPendingList));
        controller().answers().knobs(kGetNvmd).hold = false;
        if (!stop) {
            // The held answer, let go on the running queues, finds nobody
            // waiting for it.
            controller().answers().release(kGetNvmd);
            run(100000);
            EXPECT_EQ(r.completions, 1u);
            runUntilGateOpens(40);
            ASSERT_TRUE(gateOpen());
        }
    }
}

} // namespace
