// Route tables written by discovery: each address found below a table phy
// of an expander whose table is configured from outside goes into every
// such ancestor, on each phy of the link, at that phy's next index; an
// expander whose own phys towards its parent are table-routed learns the
// addresses reached through its parent after the run. The model opens a
// connection only along route tables that hold the address, so every disk
// that answers I/O proves its routes; a table too small or a write that
// keeps failing leaves the address out and the walk goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/dfl_smp.h"
#include "support/expanders.h"

using hbatest::expanderAddress;
using hbatest::ExpanderTest;
using hbatest::sasAddress;

namespace {

using namespace hbatest::tree;

using Addresses = std::vector<uint64_t>;

class RouteConfigTest : public ExpanderTest {
  protected:
    uint64_t disk(unsigned child, unsigned i) { return sasAddress(100 + 10 * child + i); }
    // The port's SAS address as the expander's phy towards the adapter shows it.
    uint64_t adapterAddress() { return domain().phy(0).localAddress; }
    size_t cri() { return controller().smp().answered(SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION); }
};

// Two levels: R configured from outside on a wide link of four phys, four
// children on table-routed wide links of two phys, six disks each. Each
// disk's address is written into both phys of its child's link, at
// indexes 0-5 in the order the walk found them, and nowhere else; every
// disk answers I/O.
TEST_F(RouteConfigTest, TwoLevelTreeTablesHoldExactlyTheAddressesBehindEachLink) {
    model::NodeRef r = rootExpander(kRoot, 16, 0, 4);
    configurable(r, 16);
    for (unsigned c = 0; c < 4; c++) {
        model::NodeRef e = childExpander(r, 4 + 2 * c, expanderAddress(10 + c), 10, 2);
        for (unsigned i = 0; i < 6; i++) {
            sasDiskBehind(e, 2 + i, disk(c, i));
        }
    }
    up();
    ASSERT_TRUE(gateOpen());
    for (unsigned c = 0; c < 4; c++) {
        Addresses want;
        for (unsigned i = 0; i < 6; i++) {
            want.push_back(disk(c, i));
        }
        EXPECT_EQ(routes(kRoot, 4 + 2 * c), want) << c;
        EXPECT_EQ(routes(kRoot, 5 + 2 * c), want) << c;
        EXPECT_TRUE(routes(expanderAddress(10 + c), 0).empty());
    }
    for (unsigned p : {0u, 1u, 2u, 3u, 12u}) {
        EXPECT_TRUE(routes(kRoot, p).empty()) << p;
    }
    EXPECT_EQ(cri(), 48u) << "one write per address and phy";
    Device_t* root = device(kRoot);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->expander->routedCount, 24u) << "each address booked once";
    for (unsigned c = 0; c < 4; c++) {
        for (unsigned i = 0; i < 6; i++) {
            EXPECT_TRUE(writeAndReadBack(disk(c, i), 9)) << c << "." << i;
        }
    }
}

// The driver books each address once per expander in a table of 256
// entries: the 257th address is still written, but no longer booked, and
// the run goes on.
TEST_F(RouteConfigTest, RoutedAddressTableStopsAt256EntriesWithAMessage) {
    bench.pd().registry().setDword(kParameters, "MaxTargets", 512);
    model::NodeRef r = rootExpander(kRoot, 18);
    configurable(r, 16);
    for (unsigned c = 0; c < 17; c++) {
        model::NodeRef e = childExpander(r, 1 + c, expanderAddress(10 + c), 17);
        for (unsigned i = 0; i < 16; i++) {
            sasDiskBehind(e, 1 + i, 0x5000C50000D00000ull + 16 * c + i);
        }
    }
    up(false, 60);
    ASSERT_TRUE(gateOpen());
    Device_t* root = device(kRoot);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->expander->routedCount, 256u);
    EXPECT_EQ(cri(), 272u);
    EXPECT_TRUE(logged("dfl_sasata_smp_config_route_info_rcvd: routed address table of expander "
                       "0x500605b0 00000100 is full, 0x5000c500 00d00100 not booked\n"));
    EXPECT_EQ(routes(kRoot, 17).size(), 16u) << "written all the same";
}

// An ancestor whose table is not configured from outside is passed over;
// the address goes into the next one up that must learn it.
TEST_F(RouteConfigTest, AncestorNotConfiguredFromOutsideIsPassedOver) {
    model::NodeRef r = rootExpander(kRoot, 8);
    configurable(r);
    model::NodeRef a = childExpander(r, 2, kA, 8);
    model::NodeRef b = childExpander(a, 5, kB, 8);
    sasDiskBehind(b, 3, kD3);
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(routes(kRoot, 2), (Addresses{kB, kD3}));
    EXPECT_TRUE(routes(kA, 5).empty());
    EXPECT_TRUE(writeAndReadBack(kD3, 4));
}

// An address already in the ancestor's table (the same disk seen through
// a second link of its expander) is not written again.
TEST_F(RouteConfigTest, AddressTheAncestorHoldsStartsNoRun) {
    model::NodeRef r = rootExpander(kRoot, 8);
    configurable(r);
    model::NodeRef a = childExpander(r, 2, kA, 8);
    model::SasDisk d;
    d.address = kD2;
    model::NodeRef n = config.topology.add(d);
    ASSERT_TRUE(config.topology.attachBehind(a.index, 3, 2, n));
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(routes(kRoot, 2), (Addresses{kD2}));
    EXPECT_EQ(cri(), 1u);
    EXPECT_TRUE(writeAndReadBack(kD2, 4));
}

// A table of two entries per phy and three disks behind it: the third
// write is refused before it is sent ("routingIndex overflow"), the run is
// given up and the walk goes on; the two routed disks answer, the third
// cannot be reached.
TEST_F(RouteConfigTest, TableTooSmallLeavesTheAddressOutAndTheWalkGoesOn) {
    model::NodeRef r = rootExpander(kRoot, 8);
    configurable(r, 2);
    model::NodeRef a = childExpander(r, 2, kA, 8);
    sasDiskBehind(a, 3, kD1);
    sasDiskBehind(a, 4, kD2);
    sasDiskBehind(a, 5, kD3);
    sasDiskBehind(r, 6, kD4);
    up(false, 60); // the spin-up sweep waits for the disk it cannot reach
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(logged("dfl_smp_build_smp_command: routingIndex overflow\n"));
    EXPECT_EQ(routes(kRoot, 2), (Addresses{kD1, kD2}));
    EXPECT_EQ(cri(), 2u);
    EXPECT_TRUE(writeAndReadBack(kD1, 2));
    EXPECT_TRUE(writeAndReadBack(kD2, 2));
    EXPECT_TRUE(writeAndReadBack(kD4, 2));
    EXPECT_FALSE(writeAndReadBack(kD3, 2));
    EXPECT_EQ(device(kD3)->pPortContext->discoveryState,
              static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
}

// A write that keeps failing is retried three times, then the run is given
// up and the walk goes on with the next address.
TEST_F(RouteConfigTest, WriteThatKeepsFailingIsGivenUpAndTheWalkGoesOn) {
    model::NodeRef r = rootExpander(kRoot, 8);
    configurable(r);
    model::NodeRef a = childExpander(r, 2, kA, 8);
    sasDiskBehind(a, 3, kD1);
    sasDiskBehind(a, 4, kD2);
    upWith([&](model::Controller& mc) {
        mc.smp().addFault(model::SmpFault::functionResult(
            kRoot, SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION, SMP_SMP_FUNCTION_FAILED, 4));
    });
    ASSERT_TRUE(gateOpen());
    size_t writesOfD1 = 0;
    for (const model::SmpRecord& q : taken(0x90)) {
        writesOfD1 += routedAddress(q) == kD1;
    }
    EXPECT_EQ(writesOfD1, 4u) << "sent once, retried three times";
    EXPECT_EQ(routes(kRoot, 2), (Addresses{kD2}));
    EXPECT_FALSE(writeAndReadBack(kD1, 2));
    EXPECT_TRUE(writeAndReadBack(kD2, 2));
}

// An expander whose own phy towards its parent is table-routed, with a
// table configured from outside, learns on that phy, after the run, every
// address reached through its parent: the parent's other devices (the
// adapter's phy among them) in the parent's phy order, then those found
// through them, each once.
TEST_F(RouteConfigTest, TableRoutedUplinkLearnsWhatIsReachedThroughTheParent) {
    model::NodeRef r = rootExpander(kRoot, 8);
    sasDiskBehind(r, 1, kD1);
    model::NodeRef a = childExpander(r, 3, kA, 8, 1, model::kRouteTable, 1);
    sasDiskBehind(r, 5, kD2);
    model::NodeRef b = childExpander(a, 4, kB, 6, 1, model::kRouteTable, 0);
    sasDiskBehind(a, 6, kD3);
    sasDiskBehind(b, 2, kD4);
    configurable(a);
    configurable(b);
    config.topology.expanders[a.index].phys[1].routing = model::kRouteTable;
    config.topology.expanders[b.index].phys[0].routing = model::kRouteTable;
    up();
    ASSERT_TRUE(gateOpen());
    run(100000);
    EXPECT_EQ(routes(kA, 1), (Addresses{adapterAddress(), kD1, kD2}));
    EXPECT_EQ(routes(kB, 0), (Addresses{kRoot, kD3, adapterAddress(), kD1, kD2}));
    // The walk's own write into A's table phy towards B.
    EXPECT_EQ(routes(kA, 4), (Addresses{kD4}));
    for (uint64_t d : {kD1, kD2, kD3, kD4}) {
        EXPECT_TRUE(writeAndReadBack(d, 5)) << std::hex << d;
    }
    Port_t* pPort = device(kRoot)->pPortContext;
    EXPECT_TRUE(dfl_list_empty(&pPort->routingConfig.furtherConfigList));
    EXPECT_TRUE(dfl_list_empty(&pPort->routingConfig.routeSourceExpList));
    EXPECT_EQ(pPort->routingConfig.pCurrentConfiguringExp, nullptr);
}

} // namespace
