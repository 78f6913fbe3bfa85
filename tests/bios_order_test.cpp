// The one-time rebuild of the device map in the BIOS's order on trees of
// expanders, end to end: each port in phy order, its directly attached
// device, then its expanders breadth first and each expander phy by phy,
// SAS and SATA disks alike; the slots that BIOS and registry records
// reserve; and the target numbers the disks keep across a bus reset and a
// rediscovery, a SATA disk behind an expander included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "domain/dfl_sweep.h"
#include "model/nvmd.h"
#include "support/expanders.h"

using hbatest::expanderAddress;
using hbatest::ExpanderTest;
using hbatest::sasAddress;

namespace {

const uint64_t kRoot = expanderAddress(0);
const uint64_t kChild = expanderAddress(1);
// The disks, by the slot the BIOS order gives them on the tree below
// (without records): D0 on phy 0, then behind the root expander S1, D1,
// D2, then behind the child D3, S2, D4, then the SATA disk on phy 6.
const uint64_t kD0 = sasAddress(60);
const uint64_t kS1 = sasAddress(61);
const uint64_t kD1 = sasAddress(62);
const uint64_t kD2 = sasAddress(63);
const uint64_t kD3 = sasAddress(64);
const uint64_t kS2 = sasAddress(65);
const uint64_t kD4 = sasAddress(66);
const uint64_t kDirectSata = 0; // the disk on phy 6, which has no address of its own

class BiosOrderTest : public ExpanderTest {
  protected:
    // Phy 0: the SAS disk D0, whose link comes up last. Phys 2 and 3: a
    // wide port to the root expander (12 phys, 0 and 1 facing the adapter):
    // the child expander on its phy 2, S1 on 4, D1 on 5, D2 on 7. The child
    // (8 phys, phy 0 up): D3 on 1, S2 on 3, D4 on 5. Phy 6: a SATA disk.
    // D1 and D3 answer their registrations late, so that discovery maps
    // them after the others.
    void tree() {
        config.topology.attachSasDisk(0, kD0);
        config.domain.linkUpDelayUs[0] = 300000;
        model::NodeRef r = rootExpander(kRoot, 12, 2, 2);
        model::NodeRef c = childExpander(r, 2, kChild, 8);
        sataDiskBehind(r, 4, kS1);
        sasDiskBehind(r, 5, kD1);
        sasDiskBehind(r, 7, kD2);
        sasDiskBehind(c, 1, kD3);
        sataDiskBehind(c, 3, kS2);
        sasDiskBehind(c, 5, kD4);
        unsigned serial = 0;
        for (model::SataDisk& s : config.topology.sataDisks) {
            s.serial = "SERIAL-" + std::to_string(serial++);
        }
        config.topology.attachSataDisk(6);
        config.topology.sataDisks.back().serial = "SERIAL-DIRECT";
        config.domain.registrationDelayUs[kD1] = 200000;
        config.domain.registrationDelayUs[kD3] = 150000;
    }
    // Up on the tree, the BIOS block listing `bios` (none: a block of no disks).
    void upOnTree(const std::vector<uint64_t>& bios = {}) {
        tree();
        // A SATA disk behind an expander is reset at its registration and
        // comes into use with the rediscovery its expander's broadcast starts.
        phyResetBroadcasts = true;
        upWith(
            [&](model::Controller& c) {
                c.nvmd().stores().twiDevice(0, 0xAE) = model::biosSasInfoBlock(bios, 0xA55AAA55u);
            },
            60);
        ASSERT_TRUE(gateOpen());
        ticks(10);
    }
    Device_t* directSata() {
        for (Device_t* d : devices()) {
            if (d->deviceType == DFL_DEVICE_TYPE_SATA && d->directlyAttached) {
                return d;
            }
        }
        return nullptr;
    }
    Device_t* disk(uint64_t address) {
        return address == kDirectSata ? directSata() : device(address);
    }
    // (path, target) of each disk, in the order of `disks`; (-1, -1) unmapped.
    std::vector<std::pair<int, int>> slots(const std::vector<uint64_t>& disks) {
        std::vector<std::pair<int, int>> out;
        for (uint64_t a : disks) {
            Device_t* d = disk(a);
            const Target_t* t = d != nullptr ? d->pTarget : nullptr;
            if (t != nullptr && t->valid && t->pDevice == d) {
                out.push_back({t->pathId, t->targetId});
            } else {
                out.push_back({-1, -1});
            }
        }
        return out;
    }
    static std::vector<std::pair<int, int>> path0(const std::vector<int>& targets) {
        std::vector<std::pair<int, int>> out;
        for (int t : targets) {
            out.push_back({0, t});
        }
        return out;
    }
    size_t printed(const std::string& line) {
        size_t n = 0;
        for (const std::string& p : bench.pd().debugPrints()) {
            n += p == line;
        }
        return n;
    }
    // A bus reset through the port driver, and the adapter's way back
    // through discovery and the gate.
    void resetAndComeBack() {
        ASSERT_TRUE(bench.pd().resetBus(bench.adapter(0), 0));
        runUntilGateOpens(60);
        ASSERT_TRUE(gateOpen());
        ticks(10);
    }

    const std::vector<uint64_t> all = {kD0, kS1, kD1, kD2, kD3, kS2, kD4, kDirectSata};
    static constexpr const char* kRebuildStart =
        "dfl_sasata_remap_devices_to_devmap: devmap rebuild start.\n.";
};

// Without records: each port in the order of its first phy, the directly
// attached disk, then the root expander phy by phy (the adapter's own phys
// and the child passed over), then the child (its upstream phy passed
// over); SAS and SATA disks by phy, whatever order discovery mapped them
// in; the expanders themselves take no slot. The rebuild runs once.
TEST_F(BiosOrderTest, RebuildMapsTheTreeBreadthFirstPhyByPhy) {
    upOnTree();
    EXPECT_EQ(root()->sasataMgr.remapDone, 1u);
    EXPECT_EQ(printed(kRebuildStart), 1u);
    EXPECT_EQ(slots(all), path0({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(mapped().size(), 8u);
    EXPECT_EQ(device(kRoot)->pTarget, nullptr);
    EXPECT_EQ(device(kChild)->pTarget, nullptr);
    EXPECT_TRUE(logged("dfl_sasata_remap_port_devices: add expander device.\n"));
    for (uint64_t a : {kD0, kD1, kD2, kD3, kD4, kS1, kS2}) {
        EXPECT_TRUE(writeAndReadBack(a, 8)) << std::hex << a;
    }
    ticks(20);
    EXPECT_EQ(printed(kRebuildStart), 1u) << "once only";
}

// A BIOS block listing D4 and S2 (a SATA disk behind the child, by its
// address): they sit at (0, 0) and (0, 1); the others fill (0, 2) on in
// the traversal order.
TEST_F(BiosOrderTest, BiosDisksBehindExpandersKeepTheBiosNumbers) {
    upOnTree({kD4, kS2});
    EXPECT_EQ(slots(all), path0({2, 3, 4, 5, 6, 1, 0, 7}));
    EXPECT_EQ(root()->devmapMgr.targetMap[0][1].persistentBingding, 1);
    EXPECT_TRUE(writeAndReadBack(kS2, 16));
    EXPECT_TRUE(writeAndReadBack(kD4, 16));
}

// Registry records reserve their slots behind expanders too, with no BIOS
// block at all: D3 behind the child at (0, 5) by its address (written
// with 0x and capitals), S1 behind the root at (0, 9) by its serial number
// alone; the other disks fill (0, 0) on in the traversal order. Both keep
// their slots across a bus reset.
TEST_F(BiosOrderTest, RegistryBindingsBehindExpandersReserveTheirSlots) {
    char id[24];
    std::snprintf(id, sizeof(id), "0x%016llX", static_cast<unsigned long long>(kD3));
    bench.pd().registry().setString(hbatest::kPersistentBindingKey, "0:5:0", id);
    bench.pd().registry().setString(hbatest::kPersistentBindingKey, "0:9:0",
                                    "SERIAL-0            ");
    tree();
    phyResetBroadcasts = true;
    upWith(
        [](model::Controller& c) {
            c.nvmd().stores().twiDevice(0, 0xAE) = model::biosSasInfoBlock({kD1}, 0x12345678u);
        },
        60);
    ASSERT_TRUE(gateOpen());
    ticks(10);
    EXPECT_TRUE(logged("dfl_sasata_support_bios_consistent_binding: status=1\n"))
        << "the BIOS block is unreadable";
    const std::vector<std::pair<int, int>> expected = path0({0, 9, 1, 2, 5, 3, 4, 6});
    EXPECT_EQ(slots(all), expected);
    EXPECT_EQ(root()->devmapMgr.targetMap[0][5].persistentBingding, 1);
    EXPECT_EQ(root()->devmapMgr.targetMap[0][9].persistentBingding, 1);
    EXPECT_TRUE(writeAndReadBack(kD3, 48));
    EXPECT_TRUE(writeAndReadBack(kS1, 48));
    ASSERT_NO_FATAL_FAILURE(resetAndComeBack());
    EXPECT_EQ(slots(all), expected);
}

// After a bus reset every disk comes back to its slot: the SAS disks by
// their addresses, the SATA disks by their names, and the BIOS-bound SATA
// disk behind the child, whose record the BIOS block gives its address
// again, through that address and then by its name. The rebuild is not
// run again. A second reset changes nothing either.
TEST_F(BiosOrderTest, BusResetKeepsEveryTargetNumber) {
    upOnTree({kD4, kS2});
    const std::vector<std::pair<int, int>> before = slots(all);
    ASSERT_EQ(before, path0({2, 3, 4, 5, 6, 1, 0, 7}));
    for (unsigned reset = 1; reset <= 2; reset++) {
        SCOPED_TRACE(reset);
        ASSERT_NO_FATAL_FAILURE(resetAndComeBack());
        EXPECT_EQ(card()->initCount, 1u + reset);
        EXPECT_EQ(slots(all), before);
        EXPECT_EQ(mapped().size(), 8u);
        EXPECT_EQ(printed(kRebuildStart), 1u) << "the rebuild belongs to the first load";
    }
    EXPECT_TRUE(writeAndReadBack(kS2, 24));
    EXPECT_TRUE(writeAndReadBack(kD1, 24));
}

// An expander of 255 phys (the most its phy count can tell): the disks on
// its phys past 127 are mapped like the others, in phy order, each once.
TEST_F(BiosOrderTest, ExpanderWithPhysPast127IsMappedInPhyOrder) {
    const unsigned kPhys[] = {3, 127, 128, 129, 200, 254};
    model::NodeRef r = rootExpander(kRoot, 255);
    std::vector<uint64_t> disks;
    for (unsigned i = 0; i < sizeof(kPhys) / sizeof(kPhys[0]); i++) {
        uint64_t a = sasAddress(70 + i);
        if (i % 2 == 1) {
            sataDiskBehind(r, kPhys[i], a);
            config.topology.sataDisks.back().serial = "WIDE-" + std::to_string(i);
        } else {
            sasDiskBehind(r, kPhys[i], a);
        }
        disks.push_back(a);
    }
    // Discovery maps the disk on phy 3 last.
    config.domain.registrationDelayUs[disks[0]] = 200000;
    phyResetBroadcasts = true;
    up(false, 80);
    ASSERT_TRUE(gateOpen());
    ticks(10);
    EXPECT_EQ(device(kRoot)->numberOfPhys, 255);
    EXPECT_EQ(slots(disks), path0({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(mapped().size(), disks.size());
    EXPECT_TRUE(logged("dfl_sasata_remap_port_devices: phy mapping index = [253], skiped.\n"));
    EXPECT_FALSE(logged("dfl_sasata_remap_port_devices: phy mapping index = [254], skiped.\n"));
    for (uint64_t a : disks) {
        EXPECT_TRUE(writeAndReadBack(a, 40)) << std::hex << a;
    }
}

// A rediscovery finds the BIOS-bound SATA disk moved from the child to
// phy 9 of the root expander, where it shows another address: it is found
// by its model and serial number and keeps its slot; the others keep
// theirs. Before and after a bus reset, which files its slot under its
// BIOS address again until the disk is found by it.
class BiosOrderMoveTest : public BiosOrderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BiosOrderMoveTest, SataDiskMovedBehindAnotherExpanderKeepsItsNumber) {
    upOnTree({kD4, kS2});
    const std::vector<std::pair<int, int>> before = slots(all);
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(resetAndComeBack());
        ASSERT_EQ(slots(all), before);
    }
    const uint64_t kMoved = sasAddress(67);
    model::Topology& t = domain().mutableTopology();
    model::Expander& r = t.expanders[0];
    model::Expander& c = t.expanders[1];
    ASSERT_EQ(c.phys[3].link.to.kind, model::NodeKind::SataDisk);
    r.phys[9].link = c.phys[3].link;
    c.phys[3].link = model::Link{};
    t.sataDisks[r.phys[9].link.to.index].address = kMoved;
    domain().broadcastChange(2);
    ticks(20);
    EXPECT_EQ(device(kS2), nullptr) << "gone from its old place";
    ASSERT_NE(device(kMoved), nullptr);
    std::vector<uint64_t> now = all;
    now[5] = kMoved;
    EXPECT_EQ(slots(now), before);
    EXPECT_TRUE(writeAndReadBack(kMoved, 32));
}

INSTANTIATE_TEST_SUITE_P(Resets, BiosOrderMoveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "AfterABusReset" : "AfterTheFirstLoad";
                         });

} // namespace
