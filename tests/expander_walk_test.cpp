// The expander walk end to end: REPORT GENERAL and DISCOVER of every phy,
// breadth first over the expanders in the order they were found, each new
// address routed into the table-routed ancestors that must learn it before
// the walk goes on, then the SATA stage's REPORT PHY SATA; and the walk
// through an expander that is configuring, phys hidden by zoning, a phy
// that shows no address for a while, an expander without phys and a wide
// link of more phys than the link tables hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/dfl_smp.h"
#include "support/expanders.h"

using hbatest::ExpanderTest;
using hbatest::listLength;
using hbatest::sasAddress;

namespace {

using namespace hbatest::tree;

using Log = std::vector<std::string>;

std::string hex16(uint64_t a) {
    char b[24];
    std::snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(a & 0xFFFFF));
    return b;
}

class ExpanderWalkTest : public ExpanderTest {
  protected:
    // R on phy 0 (12 phys): D1 on 1, A on 2 (8 phys: D2 on 3, B on 5 (8
    // phys: D3 on 2)), C on 4 (8 phys: D4 on 1). Every expander's table is
    // configured from outside; children hang on table phys.
    void sampleTree() {
        model::NodeRef r = rootExpander(kRoot);
        configurable(r);
        sasDiskBehind(r, 1, kD1);
        model::NodeRef a = childExpander(r, 2, kA, 8);
        configurable(a);
        sasDiskBehind(a, 3, kD2);
        model::NodeRef b = childExpander(a, 5, kB, 8);
        configurable(b);
        sasDiskBehind(b, 2, kD3);
        model::NodeRef c = childExpander(r, 4, kC, 8);
        configurable(c);
        sasDiskBehind(c, 1, kD4);
    }
    static Log discovers(const char* e, unsigned from, unsigned to) {
        Log out;
        for (unsigned p = from; p < to; p++) {
            out.push_back(std::string("D ") + e + "." + std::to_string(p));
        }
        return out;
    }
    static void append(Log& log, const Log& more) {
        log.insert(log.end(), more.begin(), more.end());
    }
    static std::string cri(const char* e, unsigned phy, uint64_t address) {
        return std::string("CRI ") + e + "." + std::to_string(phy) + "=" + hex16(address);
    }
};

// The sample tree: the expanders in the order they were found, every phy
// of each in order, one request at a time; each address found below a
// table phy is written into the ancestors above, nearest first, before the
// next DISCOVER; every disk answers I/O, which the model lets through only
// along route tables that hold its address.
TEST_F(ExpanderWalkTest, SampleTreeIsWalkedBreadthFirstAndRoutedBeforeTheWalkGoesOn) {
    sampleTree();
    up();
    ASSERT_TRUE(gateOpen());
    Log want = {"RG 100"};
    append(want, discovers("100", 0, 12));
    want.push_back("RG 200");
    append(want, discovers("200", 0, 4));
    want.push_back(cri("100", 2, kD2));
    append(want, discovers("200", 4, 6));
    want.push_back(cri("100", 2, kB));
    append(want, discovers("200", 6, 8));
    want.push_back("RG 400");
    append(want, discovers("400", 0, 2));
    want.push_back(cri("100", 4, kD4));
    append(want, discovers("400", 2, 8));
    want.push_back("RG 300");
    append(want, discovers("300", 0, 3));
    want.push_back(cri("200", 5, kD3));
    want.push_back(cri("100", 2, kD3));
    append(want, discovers("300", 3, 8));
    EXPECT_EQ(smpLog(), want);

    EXPECT_EQ(routes(kRoot, 2), (std::vector<uint64_t>{kD2, kB, kD3}));
    EXPECT_EQ(routes(kRoot, 4), (std::vector<uint64_t>{kD4}));
    EXPECT_EQ(routes(kA, 5), (std::vector<uint64_t>{kD3}));
    EXPECT_TRUE(routes(kRoot, 1).empty()) << "a disk on the phy itself needs no route";
    for (uint64_t disk : {kD1, kD2, kD3, kD4}) {
        EXPECT_TRUE(writeAndReadBack(disk, 7)) << std::hex << disk;
    }
    EXPECT_EQ(mapped().size(), 4u);
    // The driver's own books: one entry per address and expander.
    Device_t* r = device(kRoot);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->expander->routedCount, 4u);
    EXPECT_EQ(r->expander->routingIndex[2], 3);
    EXPECT_EQ(r->expander->routingIndex[4], 1);
    Device_t* b = device(kB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->expDevice, device(kA));
    EXPECT_EQ(b->expander->linkCount, 1);
    EXPECT_EQ(b->expander->parentPhyIds[0], 5);
    EXPECT_EQ(b->expander->linkPhyIds[0], 0);
    EXPECT_EQ(b->expander->parentRoutingAttribute, SMP_ROUTING_TABLE);
    EXPECT_EQ(device(kA)->expander->upstreamExpander, r->expander);
}

// Without the routes the same I/O does not get through: the model's
// routing is real, so the test above proves the tables.
TEST_F(ExpanderWalkTest, ADiskBehindATablePhyWithoutItsRouteIsNotReached) {
    sampleTree();
    up();
    ASSERT_TRUE(gateOpen());
    ASSERT_TRUE(writeAndReadBack(kD3, 1));
    model::Expander& r = controller().domain().mutableTopology().expanders[0];
    std::replace(r.phys[2].routes.begin(), r.phys[2].routes.end(), kD3, uint64_t{0});
    EXPECT_FALSE(writeAndReadBack(kD3, 1));
    EXPECT_TRUE(writeAndReadBack(kD2, 1));
}

// SATA disks behind expanders are asked REPORT PHY SATA in the SATA stage,
// through the expander above each, in the order of the port's device list
// (the last found first).
TEST_F(ExpanderWalkTest, SataStageAsksEachSataDiskThroughItsExpanderLastFoundFirst) {
    model::NodeRef r = rootExpander(kRoot);
    sataDiskBehind(r, 3, sasAddress(11));
    model::NodeRef a = childExpander(r, 5, kA, 8, 1, model::kRouteTable);
    sataDiskBehind(a, 2, sasAddress(12));
    sataDiskBehind(r, 7, sasAddress(13));
    up();
    Log rps;
    for (const std::string& s : smpLog()) {
        if (s.rfind("RPS", 0) == 0) {
            rps.push_back(s);
        }
    }
    EXPECT_EQ(rps, (Log{"RPS 200.2", "RPS 100.7", "RPS 100.3"}));
    // The frame: function 0x12, the disk's phy at byte 9, nothing else.
    for (const model::SmpRecord& q : taken(SMP_REPORT_PHY_SATA)) {
        EXPECT_EQ(q.frame.size(), 12u);
        EXPECT_EQ(q.result, 0);
        EXPECT_EQ(q.param, 56u);
    }
    Device_t* d = device(sasAddress(12));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->satDevData.satSignature[0], 1) << "sector count";
    EXPECT_EQ(d->satDevData.satSignature[1], 1) << "LBA low";
    EXPECT_EQ(d->satDevData.satSignature[2], 0);
}

// SAS and SATA disks behind one expander and behind a table-routed child:
// each SATA disk is identified once over STP with its own handle, mapped
// as a SATA device, and carries I/O through the SCSI-to-ATA translation;
// the one behind the child is reached only along the route the walk wrote.
TEST_F(ExpanderWalkTest, SataDisksBehindExpandersAreIdentifiedMappedAndCarryIo) {
    const uint64_t kS1 = sasAddress(11), kS2 = sasAddress(12);
    model::NodeRef r = rootExpander(kRoot);
    configurable(r);
    sasDiskBehind(r, 1, kD1);
    sataDiskBehind(r, 3, kS1);
    model::NodeRef a = childExpander(r, 5, kA, 8);
    configurable(a);
    sataDiskBehind(a, 2, kS2);
    sasDiskBehind(a, 4, kD2);
    // Each SATA disk's phy is reset through its expander at registration;
    // the expander's broadcast once the link is back brings it into use.
    phyResetBroadcasts = true;
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(mapped().size(), 4u);
    EXPECT_EQ(routes(kRoot, 5), (std::vector<uint64_t>{kS2, kD2}));
    for (uint64_t s : {kS1, kS2}) {
        SCOPED_TRACE(hex16(s));
        Device_t* d = device(s);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->deviceType, 2u) << "a SATA device";
        EXPECT_EQ(d->directlyAttached, 0);
        EXPECT_EQ(d->satDevData.IDDeviceValid, 1);
        ASSERT_NE(d->pTarget, nullptr);
        unsigned identifies = 0;
        for (const model::SataCommandRecord& c : controller().sata().commands()) {
            if (c.handle == d->registeredDeviceId && c.fis[2] == 0xEC) {
                identifies++;
                EXPECT_TRUE(c.executed);
            }
        }
        EXPECT_EQ(identifies, 1u) << "one IDENTIFY DEVICE over STP";
    }
    for (uint64_t disk : {kD1, kS1, kS2, kD2}) {
        EXPECT_TRUE(writeAndReadBack(disk, 9)) << hex16(disk);
    }
    model::Expander& root = controller().domain().mutableTopology().expanders[0];
    std::replace(root.phys[5].routes.begin(), root.phys[5].routes.end(), kS2, uint64_t{0});
    EXPECT_FALSE(writeAndReadBack(kS2, 9)) << "STP opens only along the route";
    EXPECT_TRUE(writeAndReadBack(kS1, 9));
}

// An expander that reports "configuring" is asked again through the
// discovery timer; the fifth such answer walks a directly attached one
// anyway.
TEST_F(ExpanderWalkTest, ConfiguringExpanderIsAskedAgainAndWalkedOnTheFifthAnswer) {
    model::NodeRef r = rootExpander(kRoot, 4);
    sasDiskBehind(r, 2, kD1);
    upWith([&](model::Controller& mc) { mc.smp().configuring(kRoot, 2); }, 40);
    EXPECT_EQ(controller().smp().answered(SMP_REPORT_GENERAL), 3u);
    EXPECT_NE(device(kD1), nullptr);
    EXPECT_TRUE(writeAndReadBack(kD1, 3));
}

TEST_F(ExpanderWalkTest, ExpanderConfiguringForEverIsWalkedOnceItsRetriesAreOver) {
    model::NodeRef r = rootExpander(kRoot, 4);
    sasDiskBehind(r, 2, kD1);
    upWith([&](model::Controller& mc) { mc.smp().configuring(kRoot, 0, true); }, 60);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(controller().smp().answered(SMP_REPORT_GENERAL), 5u);
    EXPECT_EQ(controller().smp().answered(SMP_DISCOVER), 4u);
    EXPECT_NE(device(kD1), nullptr);
}

// A child that stays configuring behind a subtractive phy is given up
// after its fifth answer: hard reset through its parent, and the walk goes
// on with the next expander.
TEST_F(ExpanderWalkTest, ChildConfiguringForEverBehindASubtractivePhyIsResetAndPassedOver) {
    model::NodeRef r = rootExpander(kRoot, 8);
    childExpander(r, 3, kA, 8, 1, model::kRouteSubtractive);
    model::NodeRef c = childExpander(r, 5, kC, 8);
    sasDiskBehind(c, 2, kD4);
    upWith([&](model::Controller& mc) { mc.smp().configuring(kA, 0, true); }, 80);
    ASSERT_TRUE(gateOpen());
    Log log = smpLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "RG 200"), 5);
    EXPECT_NE(std::find(log.begin(), log.end(), "PC 100.3"), log.end())
        << "the hard reset goes to the parent's phy";
    EXPECT_NE(std::find(log.begin(), log.end(), "RG 400"), log.end());
    EXPECT_TRUE(writeAndReadBack(kD4, 1));
}

// A phy hidden by zoning answers PHY VACANT: no error, the walk takes the
// next phy.
TEST_F(ExpanderWalkTest, VacantPhyIsPassedOverWithoutError) {
    model::NodeRef r = rootExpander(kRoot, 6);
    sasDiskBehind(r, 2, kD1);
    sasDiskBehind(r, 3, kD2);
    config.topology.expanders[r.index].phys[2].vacant = true;
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(smpLog(),
              (Log{"RG 100", "D 100.0", "D 100.1", "D 100.2", "D 100.3", "D 100.4", "D 100.5"}));
    EXPECT_EQ(device(kD1), nullptr);
    EXPECT_TRUE(writeAndReadBack(kD2, 1));
}

// A phy that never shows an address is asked again (same tag, same
// frame) within its own bound, then passed over: the walk goes on and the
// port's other devices stay.
TEST_F(ExpanderWalkTest, PhyShowingAddressZeroIsAskedAgainThenFoundOrPassedOver) {
    model::NodeRef r = rootExpander(kRoot, 4);
    sasDiskBehind(r, 1, kD1);
    sasDiskBehind(r, 2, kD2);
    upWith(
        [&](model::Controller& mc) {
            model::SmpFault f;
            f.function = SMP_DISCOVER;
            f.phy = 2;
            f.addressZero = true;
            f.count = 0; // for ever
            mc.smp().addFault(f);
        },
        40);
    ASSERT_TRUE(gateOpen());
    std::vector<uint32_t> tags;
    for (const model::SmpRecord& q : taken(SMP_DISCOVER, 2)) {
        tags.push_back(q.tag);
    }
    ASSERT_EQ(tags.size(), 6u) << "sent once and asked again five times";
    for (uint32_t tag : tags) {
        EXPECT_EQ(tag, tags[0]);
    }
    EXPECT_EQ(device(kD2), nullptr);
    EXPECT_NE(device(kD1), nullptr) << "the port's devices stay";
    EXPECT_TRUE(logged("dfl_sasata_smp_completed_rsp: sasAddr is 0\n"));
    EXPECT_TRUE(writeAndReadBack(kD1, 1));
    EXPECT_EQ(smpLog().back(), "D 100.3") << "the walk went on";
}

// One that shows an address after two answers without is found.
TEST_F(ExpanderWalkTest, PhyShowingAddressZeroForAWhileIsFoundWhenItShowsOne) {
    model::NodeRef r = rootExpander(kRoot, 4);
    sasDiskBehind(r, 2, kD2);
    upWith(
        [&](model::Controller& mc) {
            model::SmpFault f;
            f.function = SMP_DISCOVER;
            f.phy = 2;
            f.addressZero = true;
            f.count = 2;
            mc.smp().addFault(f);
        },
        40);
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(writeAndReadBack(kD2, 1));
}

// An expander that reports no phys has nothing to walk: the walk goes
// straight to the next expander, no DISCOVER is sent to it.
TEST_F(ExpanderWalkTest, ExpanderWithoutPhysIsPassedToTheNextExpander) {
    model::NodeRef r = rootExpander(kRoot, 6);
    childExpander(r, 2, kA, 4);
    model::NodeRef c = childExpander(r, 4, kC, 4);
    sasDiskBehind(c, 2, kD4);
    upWith([&](model::Controller& mc) { mc.smp().expander(kA).reportedPhys = 0; }, 40);
    ASSERT_TRUE(gateOpen());
    Log log = smpLog();
    auto rgA = std::find(log.begin(), log.end(), "RG 200");
    ASSERT_NE(rgA, log.end());
    ASSERT_NE(rgA + 1, log.end());
    EXPECT_EQ(*(rgA + 1), "RG 400") << "no DISCOVER for the expander without phys";
    EXPECT_EQ(device(kA)->expander->discovered, 1);
    EXPECT_TRUE(writeAndReadBack(kD4, 2));
}

// A wide link of more phys than the link tables hold (16): the link is
// recorded up to the table's size, the rest logged, the child walked once.
TEST_F(ExpanderWalkTest, WideLinkOfMoreThanSixteenPhysIsCappedAndLogged) {
    model::NodeRef r = rootExpander(kRoot, 24);
    model::NodeRef a = childExpander(r, 2, kA, 24, 20, model::kRouteTable);
    sasDiskBehind(a, 21, kD2);
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* d = device(kA);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->expander->linkCount, 16);
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_EQ(d->expander->parentPhyIds[i], 2 + i);
        EXPECT_EQ(d->expander->linkPhyIds[i], i);
    }
    EXPECT_TRUE(logged("dfl_sasata_smp_discover_process: expander 0x500605b0 00000200 has more "
                       "than 16 links to its parent, phy 18 not recorded\n"));
    Log log = smpLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "RG 200"), 1);
    EXPECT_TRUE(writeAndReadBack(kD2, 2));
}

// An expander's DISCOVER of its own phy towards its parent shows the
// parent, which keeps the phy it hangs on and the rate of that link: R on
// the adapter's phy 3, A on R's phy 2 (its own phy 6 facing R), B on A's
// phy 5 (its own phy 4 facing A), a disk on R's phy 4. The BIOS-order
// rebuild, which places each expander's devices by their phys, then maps
// every disk, and each one answers I/O.
TEST_F(ExpanderWalkTest, ParentSeenFromAChildsUplinkKeepsThePhyItHangsOn) {
    model::NodeRef r = rootExpander(kRoot, 8, 3, 1);
    model::NodeRef a = childExpander(r, 2, kA, 8, 1, model::kRouteTable, 6);
    sasDiskBehind(a, 3, kD2);
    model::NodeRef b = childExpander(a, 5, kB, 8, 1, model::kRouteTable, 4);
    sasDiskBehind(b, 2, kD3);
    sasDiskBehind(r, 4, kD1);
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* pRoot = device(kRoot);
    Device_t* pA = device(kA);
    Device_t* pB = device(kB);
    ASSERT_NE(pRoot, nullptr);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(pRoot->attachedPhyId, 3u);
    EXPECT_EQ(pRoot->sasDeviceData.phyIdentifier, 3);
    EXPECT_EQ(pA->attachedPhyId, 2u);
    EXPECT_EQ(pA->sasDeviceData.phyIdentifier, 2);
    EXPECT_EQ(pB->attachedPhyId, 5u);
    EXPECT_EQ(pA->expander->linkPhyIds[0], 6);
    EXPECT_EQ(pB->expander->linkPhyIds[0], 4);
    EXPECT_EQ(mapped().size(), 3u);
    for (uint64_t disk : {kD1, kD2, kD3}) {
        ASSERT_NE(device(disk), nullptr) << std::hex << disk;
        EXPECT_NE(device(disk)->pTarget, nullptr) << std::hex << disk;
        EXPECT_TRUE(writeAndReadBack(disk, 4)) << std::hex << disk;
    }
}

// A SATA disk that leaves while its REPORT PHY SATA is out (its
// registration is refused late, the expander holds the answer until the
// request times out and is sent again) does not stop the SATA stage: the
// stage goes on, the run ends, the first-load gate opens and the other
// disk is identified, mapped and answers I/O. (The broadcast after the
// other disk's phy reset finds the refused one again.)
TEST_F(ExpanderWalkTest, SataDiskGoneWhileItsReportPhySataIsOutDoesNotStopTheStage) {
    const uint64_t kS1 = sasAddress(11);
    const uint64_t kS2 = sasAddress(12);
    model::NodeRef r = rootExpander(kRoot, 8);
    sataDiskBehind(r, 2, kS1);
    sataDiskBehind(r, 3, kS2);
    config.domain.registrationDelayUs[kS1] = 1000000;
    model::RegistrationKnob refused;
    refused.status = 1;
    refused.times = 1;
    config.domain.registration[kS1] = refused;
    // S2's phy is reset through the expander at registration; the
    // expander's broadcast once the link is back brings it into use.
    phyResetBroadcasts = true;
    upWith(
        [&](model::Controller& mc) {
            model::SmpFault held = model::SmpFault::withheld(kRoot, SMP_REPORT_PHY_SATA);
            held.phy = 2;
            mc.smp().addFault(held);
        },
        40);
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(logged("dfl_sasata_smp_report_phy_sata_rcvd: the device asked about is gone, the "
                       "SATA stage goes on.\n"));
    Device_t* pS2 = device(kS2);
    ASSERT_NE(pS2, nullptr);
    EXPECT_EQ(pS2->pPortContext->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_NE(pS2->pTarget, nullptr);
    EXPECT_TRUE(writeAndReadBack(kS2, 4));
}

} // namespace
