// Changes behind expanders end to end: the expander that sees a disk come
// or go broadcasts BROADCAST_CHANGE to the ports that reach it, the driver
// acknowledges it and walks the tree again (a dynamic run), registers and
// maps what is new, removes what is gone, each exactly once, routes a new
// address into the table-routed ancestors, and tells the port driver of
// the bus change once the map has settled. A broadcast that arrives while
// a run is walking the tree is kept and answered by a second run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/cdb.h"
#include "model/sata_answer.h"
#include "support/expanders.h"

using hbatest::expanderAddress;
using hbatest::ExpanderTest;
using hbatest::listLength;
using hbatest::sasAddress;

namespace {

const uint64_t kRoot = expanderAddress(0);
const uint64_t kA = expanderAddress(1);
const uint64_t kD0 = sasAddress(0x10); // on the root
const uint64_t kD1 = sasAddress(0x11); // behind A, stays
const uint64_t kD2 = sasAddress(0x12); // behind A, pulled
const uint64_t kD3 = sasAddress(0x13); // behind A, starts pulled and is plugged in
const uint64_t kS4 = sasAddress(0x14); // a SATA disk behind A, starts pulled
const uint64_t kD5 = sasAddress(0x15); // on the root, starts pulled

constexpr uint16_t kBroadcastChange = 0x09;
constexpr UCHAR kNoDevice = 0x08;
constexpr UCHAR kSelectionTimeout = 0x0A;

class ExpanderRediscoveryTest : public ExpanderTest {
  protected:
    // R on controller phy 0 (12 phys, its table configured from outside)
    // with D0 on its phy 1, A on its table phy 2 and D5 on its phy 3 with
    // its cable pulled; A (8 phys) holds D1 on phy 1, D2 on phy 3, and D3
    // on phy 5 and the SATA disk S4 on phy 6 with their cables pulled.
    void tree() {
        model::NodeRef r = rootExpander(kRoot);
        configurable(r);
        sasDiskBehind(r, 1, kD0);
        sasDiskBehind(r, 3, kD5);
        config.topology.expanders[r.index].phys[3].absent = true;
        a = childExpander(r, 2, kA, 8);
        sasDiskBehind(a, 1, kD1);
        sasDiskBehind(a, 3, kD2);
        sasDiskBehind(a, 5, kD3);
        sataDiskBehind(a, 6, kS4);
        config.topology.expanders[a.index].phys[5].absent = true;
        config.topology.expanders[a.index].phys[6].absent = true;
    }
    void upOnTree() {
        tree();
        // A SATA disk's phy is reset through its expander at registration;
        // the expander's broadcast once the link is back brings it into use.
        phyResetBroadcasts = true;
        up();
        ASSERT_TRUE(gateOpen());
        port = portOfPhy(0);
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
        // The first load's own bus change is told a tick after the gate opens.
        ticks(3);
        registrations = domain().registrations().size();
        deregistrations = domain().deregistrations().size();
        busChanges = bench.adapter(0).busChanges.size();
        traces = traceCount("register target:");
    }

    size_t traceCount(const std::string& prefix) {
        std::vector<std::string> t = traceTexts();
        return static_cast<size_t>(std::count_if(
            t.begin(), t.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    size_t registrationsOf(uint64_t address) {
        const auto& r = domain().registrations();
        return static_cast<size_t>(std::count_if(
            r.begin() + static_cast<long>(registrations), r.end(),
            [&](const model::RegistrationRecord& x) { return x.address == address; }));
    }
    size_t deregistrationsOf(uint32_t handle) {
        const auto& r = domain().deregistrations();
        return static_cast<size_t>(std::count_if(
            r.begin() + static_cast<long>(deregistrations), r.end(),
            [&](const model::DeregistrationRecord& x) { return x.handle == handle; }));
    }
    size_t broadcastsPosted() {
        size_t n = 0;
        for (const model::EventRecord& e : domain().events()) {
            n += e.event.event == kBroadcastChange ? 1 : 0;
        }
        return n;
    }
    size_t broadcastAcks() {
        size_t n = 0;
        for (const model::AckRecord& r : domain().acks()) {
            n += r.event == kBroadcastChange && r.expected ? 1 : 0;
        }
        return n;
    }
    uint32_t handleOf(uint64_t address) {
        const model::DeviceHandle* h = domain().handleOf(address, port->portId);
        return h != nullptr ? h->handle : 0;
    }
    // Runs tick by tick until the port driver hears of a bus change (true)
    // or `limit` ticks have run; the map is looked at the moment it hears.
    bool runUntilBusChange(unsigned limit) {
        for (unsigned n = 0; n < limit * 10; n++) {
            run(root()->dflConfig.UsecsPerTick / 10);
            if (bench.adapter(0).busChanges.size() > busChanges) {
                return true;
            }
        }
        return false;
    }
    // One read through the port driver to a slot, by its numbers.
    UCHAR readStatus(UCHAR path, UCHAR target) {
        Target_t t{};
        t.pathId = path;
        t.targetId = target;
        standin::SrbRecord& r = scsi(&t, model::rw10(0x28, 0, 1), 512, true);
        EXPECT_TRUE(finish(r));
        return r.srb.SrbStatus;
    }

    size_t logMark() { return bench.pd().debugText().size(); }
    bool loggedSince(size_t mark, const std::string& text) {
        return bench.pd().debugText().find(text, mark) != std::string::npos;
    }
    // The expanders' answers are kept back from the `answered`-th SMP
    // request on (counted from the adapter's start), until releaseSmp().
    void holdSmpAfter(unsigned answered) {
        model::AnswerKnobs& k = controller().answers().knobs(kInboundSmpRequest);
        k.after = answered;
        k.hold = true;
    }
    void releaseSmp() {
        controller().answers().knobs(kInboundSmpRequest).hold = false;
        controller().answers().release(kInboundSmpRequest);
    }
    size_t heldSmp() { return controller().answers().held(kInboundSmpRequest); }
    // A disk plugged in on a root phy the running walk has passed: its
    // broadcast comes while the walk goes on, which finishes without it;
    // the second run that the kept broadcast starts finds it.
    void plugBehindTheWalk() {
        for (unsigned n = 0; n < 100 && heldSmp() == 0; n++) {
            run(10000);
        }
        ASSERT_EQ(heldSmp(), 1u);
        ASSERT_EQ(smpLog().back(), "D 100.5") << "the walk is past the root's phy 3";
        ASSERT_NE(port, nullptr);
        size_t mark = logMark();
        ASSERT_TRUE(domain().plug(kD5));
        run(10000);
        EXPECT_TRUE(
            loggedSince(mark, "dfl_sasata_phy_broadcast_change: Trigger discovery later!\n"));
        EXPECT_EQ(port->discovery.rediscoverPending, 1u);
        EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_STARTED));
        releaseSmp();
        run(100000);
        EXPECT_TRUE(loggedSince(mark, "dfl_sasata_sata_discover_done: Broadcast change happened "
                                      "during discovery"));
    }

    static constexpr uint16_t kInboundSmpRequest = 18;
    model::NodeRef a;
    Port_t* port = nullptr;
    size_t registrations = 0, deregistrations = 0, busChanges = 0, traces = 0;
};

// A disk plugged in behind the lower expander and another pulled out at
// the same moment: the broadcast is acknowledged, one dynamic rediscovery
// (or a second one for a second broadcast) registers and maps the new
// disk once, routes it into the root's table, removes the pulled one
// once, and the bus change is told once, with the map already settled.
// The new disk serves I/O at its slot; a request to the pulled disk's old
// slot ends with selection timeout; the others keep their slots.
TEST_F(ExpanderRediscoveryTest, DiskAddedAndDiskPulledTwoLevelsDownAreEachHandledOnce) {
    upOnTree();
    ASSERT_NE(device(kD2), nullptr);
    ASSERT_NE(device(kD2)->pTarget, nullptr);
    EXPECT_EQ(device(kD3), nullptr);
    Target_t* slot0 = device(kD0)->pTarget;
    Target_t* slot1 = device(kD1)->pTarget;
    Target_t* pulledSlot = device(kD2)->pTarget;
    UCHAR pulledPath = pulledSlot->pathId, pulledTarget = pulledSlot->targetId;
    uint32_t pulledHandle = handleOf(kD2);
    ASSERT_NE(pulledHandle, 0u);
    size_t broadcasts = broadcastsPosted();

    ASSERT_TRUE(domain().pull(kD2));
    ASSERT_TRUE(domain().plug(kD3));
    ASSERT_TRUE(runUntilBusChange(12)) << "no bus change after the rediscovery";
    // The port driver hears of it once the map holds the new disk and no
    // longer the pulled one.
    EXPECT_EQ(device(kD2), nullptr);
    ASSERT_NE(device(kD3), nullptr);
    ASSERT_NE(device(kD3)->pTarget, nullptr);
    EXPECT_EQ(device(kD3)->pTarget->pDevice, device(kD3));
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(port->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));

    ticks(8);
    EXPECT_GT(broadcastsPosted(), broadcasts) << "the expander reports the change";
    EXPECT_EQ(broadcastAcks(), broadcastsPosted()) << "each broadcast acknowledged once";
    EXPECT_EQ(bench.adapter(0).busChanges.size(), busChanges + 1) << "one bus change";
    EXPECT_EQ(registrationsOf(kD3), 1u);
    EXPECT_EQ(deregistrationsOf(pulledHandle), 1u);
    EXPECT_EQ(domain().deregistrations().size(), deregistrations + 1) << "nothing else goes";
    EXPECT_EQ(traceCount("register target:"), traces + 1) << "one new slot";
    EXPECT_TRUE(!pulledSlot->valid || pulledSlot->pDevice == device(kD3));
    EXPECT_EQ(device(kD0)->pTarget, slot0);
    EXPECT_EQ(device(kD1)->pTarget, slot1);
    EXPECT_EQ(mapped().size(), 3u);

    std::vector<uint64_t> rootRoutes = routes(kRoot, 2);
    EXPECT_EQ(std::count(rootRoutes.begin(), rootRoutes.end(), kD3), 1)
        << "the new address is written into the root's table once";
    EXPECT_TRUE(writeAndReadBack(kD3, 9));
    EXPECT_TRUE(writeAndReadBack(kD1, 9));
    if (!(pulledSlot->valid && pulledSlot->pDevice == device(kD3))) {
        EXPECT_EQ(readStatus(pulledPath, pulledTarget), kSelectionTimeout);
    }
}

// The expander reports the change as the model's link layer makes it:
// the pulled disk's phy shows nothing attached, the change count moves,
// and the ports that reach the expander get the broadcast.
TEST_F(ExpanderRediscoveryTest, PulledDiskBehindAnExpanderIsReportedByItsExpander) {
    upOnTree();
    size_t broadcasts = broadcastsPosted();
    uint16_t count = domain().topology().expanders[a.index].changeCount;
    ASSERT_TRUE(domain().pull(kD2));
    EXPECT_TRUE(domain().topology().expanders[a.index].phys[3].absent);
    EXPECT_EQ(domain().topology().expanders[a.index].changeCount, count + 1);
    EXPECT_EQ(broadcastsPosted(), broadcasts + 1);
    EXPECT_FALSE(domain().pull(0x5000C5000000FFFFull)) << "no device has that address";
    ASSERT_TRUE(domain().pull(kD2)) << "pulled again: nothing changes";
    EXPECT_EQ(broadcastsPosted(), broadcasts + 1);
    ticks(6);
    EXPECT_EQ(device(kD2), nullptr);
}

// A SATA disk plugged in behind the lower expander is found by the
// rediscovery, asked with REPORT PHY SATA, identified and mapped; pulled
// again, it goes with its slot.
TEST_F(ExpanderRediscoveryTest, SataDiskPluggedInAndPulledOutBehindTheLowerExpander) {
    upOnTree();
    ASSERT_TRUE(domain().plug(kS4));
    ASSERT_TRUE(runUntilBusChange(12));
    Device_t* s = device(kS4);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->pTarget, nullptr);
    EXPECT_EQ(registrationsOf(kS4), 1u);
    EXPECT_TRUE(writeAndReadBack(kS4, 3));
    uint32_t handle = handleOf(kS4);
    busChanges = bench.adapter(0).busChanges.size();
    ASSERT_TRUE(domain().pull(kS4));
    ASSERT_TRUE(runUntilBusChange(12));
    EXPECT_EQ(device(kS4), nullptr);
    EXPECT_EQ(deregistrationsOf(handle), 1u);
    EXPECT_EQ(mapped().size(), 3u);
}

// Pulled and plugged back in, each disk behind the lower expander, SAS or
// SATA, is removed once and found again by the next rediscovery: one new
// registration, the slot it had, and the data written before the pull.
TEST_F(ExpanderRediscoveryTest, DiskPulledAndPluggedBackIsFoundAgainAtItsSlot) {
    upOnTree();
    ASSERT_TRUE(domain().plug(kS4));
    ASSERT_TRUE(runUntilBusChange(12));
    for (uint64_t address : {kD2, kS4}) {
        SCOPED_TRACE(address == kS4 ? "SATA" : "SAS");
        Device_t* d = device(address);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->pTarget, nullptr);
        UCHAR path = d->pTarget->pathId, target = d->pTarget->targetId;
        ASSERT_TRUE(writeAndReadBack(address, 7));
        uint32_t handle = handleOf(address);
        registrations = domain().registrations().size();
        deregistrations = domain().deregistrations().size();
        busChanges = bench.adapter(0).busChanges.size();
        ASSERT_TRUE(domain().pull(address));
        ASSERT_TRUE(runUntilBusChange(12)) << "no bus change after the pull";
        EXPECT_EQ(device(address), nullptr);
        EXPECT_EQ(deregistrationsOf(handle), 1u);
        busChanges = bench.adapter(0).busChanges.size();
        ASSERT_TRUE(domain().plug(address));
        ASSERT_TRUE(runUntilBusChange(12)) << "no bus change after the plug";
        ticks(8);
        d = device(address);
        ASSERT_NE(d, nullptr) << "found again";
        ASSERT_NE(d->pTarget, nullptr) << "mapped again";
        EXPECT_EQ(d->pTarget->pathId, path);
        EXPECT_EQ(d->pTarget->targetId, target);
        EXPECT_EQ(registrationsOf(address), 1u);
        EXPECT_NE(handleOf(address), 0u);
        EXPECT_EQ(mapped().size(), 4u);
        EXPECT_TRUE(readsBack(address, 7)) << "the disk kept its data";
        EXPECT_TRUE(writeAndReadBack(address, 8));
    }
}

// A SATA disk behind an expander whose IDENTIFY DEVICE goes unanswered is
// removed when the bus-change wait gives up on it; the disk may well be
// there, so the port is walked again, and the disk found, registered and
// identified anew (a few times in a row at most). One that refuses
// IDENTIFY with an error is let go: looking again would only repeat it.
struct UnansweredIdentifyCase {
    const char* name;
    unsigned droppedAnswers; // SATA answers the controller drops, the first from the plug on
    bool refused;            // the disk answers every IDENTIFY with an error
    size_t registrations;    // of the disk from its plug on
    bool mapped;
};

constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kAbort = 0x04; // the ATA error register's ABRT

class SataIdentifyBehindAnExpanderTest
    : public ExpanderRediscoveryTest,
      public ::testing::WithParamInterface<UnansweredIdentifyCase> {};

TEST_P(SataIdentifyBehindAnExpanderTest, UnansweredIsLookedForAgainAndRefusedIsLetGo) {
    const UnansweredIdentifyCase& c = GetParam();
    upOnTree();
    // An answer lost inside the controller: the aborts of its command find nothing.
    controller().answers().knobs(model::kInboundSataStart).dropNext = c.droppedAnswers;
    if (c.refused) {
        controller().sata().addFault(0,
                                     model::SataFault::error(kAbort, 0).onCommand(kIdentifyDevice));
    }
    ASSERT_TRUE(domain().plug(kS4));
    // The bus-change wait gives up after its retries, a second apiece; each
    // new walk starts over.
    ticks(200);
    controller().answers().knobs(model::kInboundSataStart).dropNext = 0;
    EXPECT_EQ(registrationsOf(kS4), c.registrations);
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    Device_t* d = device(kS4);
    if (!c.mapped) {
        EXPECT_TRUE(d == nullptr || d->pTarget == nullptr);
        EXPECT_EQ(mapped().size(), 3u) << "the other disks stay";
        return;
    }
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->pTarget, nullptr);
    EXPECT_EQ(mapped().size(), 4u);
    EXPECT_NE(handleOf(kS4), 0u);
    EXPECT_TRUE(writeAndReadBack(kS4, 11));
}

INSTANTIATE_TEST_SUITE_P(Cases, SataIdentifyBehindAnExpanderTest,
                         ::testing::Values(
                             // The first IDENTIFY's answer lost: one more walk finds the disk,
                             // which serves.
                             UnansweredIdentifyCase{"LostOnce", 1, false, 2, true},
                             // Every answer lost: three walks more, then the port lets it go.
                             UnansweredIdentifyCase{"LostAlways", 1000, false, 4, false},
                             // Every IDENTIFY refused: no walk more.
                             UnansweredIdentifyCase{"Refused", 0, true, 1, false}),
                         [](const ::testing::TestParamInfo<UnansweredIdentifyCase>& info) {
                             return std::string(info.param.name);
                         });

// A request to the pulled disk sent before the driver hears of the change
// meets the expander's refusal to open a connection and waits to be
// retried; the rediscovery then removes the disk, whose flush ends the
// request with no device; a request to the slot afterwards finds no
// target (selection timeout).
TEST_F(ExpanderRediscoveryTest, RequestWaitingForThePulledDiskEndsWithItsRemoval) {
    upOnTree();
    Target_t* slot = device(kD2)->pTarget;
    domain().knobs().withholdEvents = true;
    ASSERT_TRUE(domain().pull(kD2));
    standin::SrbRecord& r = scsi(slot, model::rw10(0x28, 0, 1), 512, true);
    bench.pd().startSrb(r);
    run(500000);
    EXPECT_FALSE(r.completed()) << "retried while the disk may come back";
    domain().knobs().withholdEvents = false;
    EXPECT_EQ(domain().releaseWithheldEvents(), 1u);
    for (unsigned n = 0; n < 100 && !r.completed(); n++) {
        run(100000);
    }
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, kNoDevice) << "flushed with its removed device";
    EXPECT_EQ(device(kD2), nullptr);
    EXPECT_EQ(readStatus(slot->pathId, slot->targetId), kSelectionTimeout) << "the slot is gone";
}

} // namespace

namespace {

// A broadcast while the first (full) run walks the tree: the run ends
// without the disk plugged in behind it, the kept broadcast starts a
// dynamic run that finds and maps it, and the first-load gate opens once
// that run is over.
TEST_F(ExpanderRediscoveryTest, BroadcastDuringTheFirstFullWalkIsAnsweredByASecondRun) {
    tree();
    phyResetBroadcasts = true;
    bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    bench.addController(config);
    controller().smp().knobs().broadcastOnPhyReset = phyResetBroadcasts;
    holdSmpAfter(6); // REPORT GENERAL and DISCOVER of the root's phys 0-4
    ASSERT_TRUE(bench.bringUp(false));
    for (unsigned n = 0; n < 200 && (port = portOfPhy(0)) == nullptr; n++) {
        run(10000);
    }
    plugBehindTheWalk();
    runUntilGateOpens(20);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(port->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));
    EXPECT_EQ(port->discovery.rediscoverPending, 0u);
    ASSERT_NE(device(kD5), nullptr);
    ASSERT_NE(device(kD5)->pTarget, nullptr);
    EXPECT_EQ(registrationsOf(kD5), 1u);
    EXPECT_EQ(mapped().size(), 4u);
    EXPECT_TRUE(writeAndReadBack(kD5, 5));
}

// The same during a dynamic run: the disk pulled before it is removed by
// it, the disk plugged in behind its walk is found by the second run, and
// the port driver hears of one bus change.
TEST_F(ExpanderRediscoveryTest, BroadcastDuringADynamicWalkIsAnsweredByASecondRun) {
    upOnTree();
    uint32_t pulledHandle = handleOf(kD2);
    holdSmpAfter(controller().answers().commands(kInboundSmpRequest) + 6);
    ASSERT_TRUE(domain().pull(kD2));
    plugBehindTheWalk();
    ASSERT_TRUE(runUntilBusChange(15));
    ticks(8);
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(port->discovery.rediscoverPending, 0u);
    EXPECT_EQ(device(kD2), nullptr);
    EXPECT_EQ(deregistrationsOf(pulledHandle), 1u);
    ASSERT_NE(device(kD5), nullptr);
    ASSERT_NE(device(kD5)->pTarget, nullptr);
    EXPECT_EQ(registrationsOf(kD5), 1u);
    EXPECT_EQ(bench.adapter(0).busChanges.size(), busChanges + 1);
    EXPECT_EQ(broadcastAcks(), broadcastsPosted());
    EXPECT_EQ(mapped().size(), 3u);
    EXPECT_TRUE(writeAndReadBack(kD5, 5));
}

} // namespace

// ---- the port that leads to the expanders -------------------------------------------------------

namespace {

class ExpanderPortTest : public ExpanderRediscoveryTest {
  protected:
    void SetUp() override {
        // What follows a lost link is the test's to script.
        config.domain.autoPortTimeouts = false;
    }
    void upWithSlots() {
        upOnTree();
        for (uint64_t d : {kD0, kD1, kD2}) {
            ASSERT_NE(device(d), nullptr);
            slots.push_back(device(d)->pTarget);
        }
        devicesUp = devices().size();
        expandersFree = listLength(&root()->sasataMgr.freeExpanderList);
    }
    size_t acksOf(uint16_t event) {
        size_t n = 0;
        for (const model::AckRecord& r : domain().acks()) {
            n += r.event == event && r.expected ? 1 : 0;
        }
        return n;
    }
    size_t reportGenerals() { return controller().smp().answered(0x00); }
    // D0, D1 and D2 back at the slots they had, and serving I/O.
    void disksServeAtTheirSlots() {
        const uint64_t disks[] = {kD0, kD1, kD2};
        for (size_t i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            Device_t* d = device(disks[i]);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
            EXPECT_EQ(d->pTarget, slots[i]);
            EXPECT_TRUE(writeAndReadBack(disks[i], 11));
        }
    }

    std::vector<Target_t*> slots;
    size_t devicesUp = 0, expandersFree = 0;
};

struct ExpanderPortCase {
    const char* name;
    model::PortState lost;
};

class ExpanderPortTimeoutTest : public ExpanderPortTest,
                                public testing::WithParamInterface<ExpanderPortCase> {};

// The port to the root expander does not come back: its timer declares it
// gone, and the expanders and every device behind them go, each
// deregistered once, with their slots and expander records; the PHY_DOWN
// is acknowledged once. When the link comes back the tree is walked anew
// and the disks are back at the slots they had.
TEST_P(ExpanderPortTimeoutTest, ExpandersAndEverythingBehindThemGo) {
    upWithSlots();
    size_t registered = 0;
    for (Device_t* d : devices()) {
        registered += d->registered ? 1 : 0;
    }
    domain().unplug(0, GetParam().lost);
    run(5000);
    ASSERT_EQ(port->valid, 1) << "the port waits for its link";
    domain().expirePortTimer(0);
    run(20000);
    EXPECT_TRUE(devices().empty());
    EXPECT_TRUE(mapped().empty());
    EXPECT_EQ(domain().deregistrations().size(), deregistrations + registered)
        << "each registered device once";
    EXPECT_EQ(listLength(&root()->sasataMgr.freeExpanderList), expandersFree + 2);
    EXPECT_EQ(acksOf(0x07), 1u) << "the PHY_DOWN";
    EXPECT_EQ(port->valid, 0);
    EXPECT_EQ(freeDevices(), 256u);

    size_t walks = reportGenerals();
    domain().replug(0);
    ticks(8);
    port = portOfPhy(0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(reportGenerals(), walks + 2) << "both expanders walked again";
    EXPECT_EQ(devices().size(), devicesUp);
    disksServeAtTheirSlots();
}

INSTANTIATE_TEST_SUITE_P(Timers, ExpanderPortTimeoutTest,
                         testing::Values(ExpanderPortCase{"Recovery", model::PortState::LostComm},
                                         ExpanderPortCase{"Reset", model::PortState::InReset}),
                         [](const testing::TestParamInfo<ExpanderPortCase>& i) {
                             return i.param.name;
                         });

class ExpanderPortBackTest : public ExpanderPortTest,
                             public testing::WithParamInterface<ExpanderPortCase> {};

// The link to the root expander comes back in time (PORT_RECOVER or
// PORT_RESET_COMPLETE): nothing is removed or deregistered, the owed
// acknowledgement is dropped, the tree is walked again by a dynamic run,
// every device is operational at its slot and serves I/O, and a request
// that waited meanwhile completes.
TEST_P(ExpanderPortBackTest, TreeIsWalkedAgainAndKeepsItsSlots) {
    upWithSlots();
    domain().unplug(0, GetParam().lost);
    run(5000);
    ASSERT_NE(device(kD1)->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    standin::SrbRecord& r = scsi(slots[1], model::rw10(0x28, 0, 1), 512, true);
    bench.pd().startSrb(r);
    run(1000);
    EXPECT_FALSE(r.completed());
    size_t walks = reportGenerals();
    domain().replug(0);
    ticks(6);
    EXPECT_EQ(port->valid, 1);
    EXPECT_EQ(port->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(reportGenerals(), walks + 2) << "both expanders walked again";
    EXPECT_EQ(domain().deregistrations().size(), deregistrations);
    EXPECT_EQ(acksOf(0x07), 0u);
    EXPECT_EQ(port->pendingAckPhyId, 255u);
    EXPECT_EQ(devices().size(), devicesUp);
    for (unsigned n = 0; n < 40 && !r.completed(); n++) {
        run(100000);
    }
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    disksServeAtTheirSlots();
}

INSTANTIATE_TEST_SUITE_P(
    Events, ExpanderPortBackTest,
    testing::Values(ExpanderPortCase{"Recover", model::PortState::LostComm},
                    ExpanderPortCase{"ResetComplete", model::PortState::InReset}),
    [](const testing::TestParamInfo<ExpanderPortCase>& i) { return i.param.name; });

// Phy errors on the expander's port are acknowledged once each with their
// own code and change nothing: no walk, no device lost.
TEST_F(ExpanderPortTest, PhyErrorsAreAcknowledgedAndChangeNothing) {
    upWithSlots();
    size_t walks = controller().smp().answeredTotal();
    for (uint16_t code : {0x0C, 0x12, 0x13, 0x14, 0x15, 0x16}) {
        SCOPED_TRACE(code);
        domain().phyError(0, code);
        run(5000);
        EXPECT_EQ(acksOf(code), 1u);
    }
    ticks(3);
    EXPECT_EQ(controller().smp().answeredTotal(), walks);
    EXPECT_EQ(devices().size(), devicesUp);
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    disksServeAtTheirSlots();
}

} // namespace

namespace {

// A SATA disk behind the lower expander is still in its hard reset (the
// expander's broadcast that would end it never comes) when the port to the
// root expander times out: it goes with everything else, nothing keeps
// the gone port alive, the PHY_DOWN is acknowledged once, and the tree
// comes back when the link does.
TEST_P(ExpanderPortTimeoutTest, SataDiskInHardResetGoesWithThePort) {
    tree();
    config.topology.expanders[a.index].phys[6].absent = false;
    phyResetBroadcasts = false;
    up();
    ASSERT_TRUE(gateOpen());
    port = portOfPhy(0);
    ASSERT_NE(port, nullptr);
    ticks(3);
    Device_t* s = device(kS4);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->deviceState & DFL_DEVICE_RESET_ISSUED, 0u) << "its reset is not over";
    deregistrations = domain().deregistrations().size();
    domain().unplug(0, GetParam().lost);
    run(5000);
    domain().expirePortTimer(0);
    run(20000);
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(acksOf(0x07), 1u);
    EXPECT_EQ(port->valid, 0);
    EXPECT_EQ(freeDevices(), 256u);
    domain().replug(0);
    ticks(8);
    ASSERT_NE(portOfPhy(0), nullptr);
    EXPECT_NE(device(kD1), nullptr);
    EXPECT_NE(device(kS4), nullptr);
    EXPECT_TRUE(writeAndReadBack(kD1, 12));
}

} // namespace
