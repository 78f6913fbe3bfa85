// The topology file's marks of how disks come up and its timed events:
// parsed into the topology and the event list, refused with their line
// numbers when they do not fit, and acted on by the domain model end to
// end (a cable that starts pulled, pulled and plugged by address).
#include <gtest/gtest.h>

#include <string>

#include "model/topology.h"
#include "support/domain.h"

using model::TopologyEvent;
using model::TopologyParse;

namespace {

// Feeds small topology texts to parseTopology and checks the result: disk marks and time-sorted
// events when a text fits, a line number and message when it does not. The parsing tests look only
// at the returned TopologyParse. The last test puts a parsed topology into the domain's config,
// brings the domain up, then plugs and pulls by address with direct calls, so the marks are also
// seen through the devices found.
TEST(ModelTopologyEvents, MarksAndEventsAreRead) {
    // The first event names an address declared three lines further down, so an address can be
    // matched only after the later lines are read. The events are also written out of time order.
    TopologyParse p =
        model::parseTopology("event at 30.5 s: plug 5000c500000000a4\n"
                             "phy 0 sas-disk address=5000c500000000a1 spin-up=3\n"
                             "phy 1 sas-disk address=5000c500000000a2 no-medium\n"
                             "phy 2-3 sas-disk address=5000c500000000a4 absent\n"
                             "event at 12 s: pull 5000c500000000a1 # later lines may follow\n"
                             "event at 0.000001 s: pull 5000c500000000a2\n");
    ASSERT_TRUE(p.ok) << p.error;
    const model::SasDisk& slow = p.topology.sasDisks.at(0);
    // One spin-up mark sets two fields: the disk starts stopped, and the number after the equals
    // sign is kept as the count.
    EXPECT_TRUE(slow.startsStopped);
    EXPECT_EQ(slow.spinUpCommands, 3u);
    EXPECT_FALSE(slow.noMedium);
    EXPECT_TRUE(p.topology.sasDisks.at(1).noMedium);
    EXPECT_FALSE(p.topology.sasDisks.at(1).startsStopped);
    EXPECT_FALSE(p.topology.unplugged[0]);
    // The range 2-3 puts one address on two phys, and absent marks both of them.
    EXPECT_TRUE(p.topology.unplugged[2]);
    EXPECT_TRUE(p.topology.unplugged[3]);
    ASSERT_EQ(p.events.size(), 3u);
    // Times are whole microseconds and the list is sorted by them: 0.000001 s gives 1, 12 s gives
    // 12000000 and 30.5 s gives 30500000.
    EXPECT_EQ(p.events[0].atUs, 1u);
    EXPECT_EQ(p.events[0].action, TopologyEvent::Action::Pull);
    EXPECT_EQ(p.events[0].address, 0x5000c500000000a2u);
    EXPECT_EQ(p.events[1].atUs, 12000000u);
    // Sorting does not lose the place in the text: lines count from 1, and the 12 s event stands
    // on the fifth.
    EXPECT_EQ(p.events[1].line, 5u);
    EXPECT_EQ(p.events[2].atUs, 30500000u);
    EXPECT_EQ(p.events[2].action, TopologyEvent::Action::Plug);
    EXPECT_STREQ(model::topologyActionName(p.events[2].action), "plug");
}

// Behind an expander a disk can start pulled too: the expander's phy shows
// nothing until an event plugs the disk in.
TEST(ModelTopologyEvents, DiskBehindAnExpanderCanStartPulledAndBeNamedByEvents) {
    TopologyParse p = model::parseTopology("phy 0 expander name=e address=500605b000000100\n"
                                           "e phy 3 sas-disk address=5000c500000000a1 absent\n"
                                           "e phy 4 sas-disk address=5000c500000000a2\n"
                                           "event at 2 s: plug 5000c500000000a1\n"
                                           "event at 3 s: pull 5000c500000000a2\n");
    ASSERT_TRUE(p.ok) << p.error;
    // The expander's own cable is in. The missing disk is marked on the expander's phy 3, not in
    // unplugged, which is indexed by controller phy.
    EXPECT_FALSE(p.topology.unplugged[0]);
    EXPECT_TRUE(p.topology.expanders.at(0).phys.at(3).absent);
    EXPECT_FALSE(p.topology.expanders.at(0).phys.at(4).absent);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0].address, 0x5000c500000000a1u);
    EXPECT_EQ(p.events[1].action, TopologyEvent::Action::Pull);
}

// One refused text: name becomes the test's suffix, line is the line to be blamed, and says is a
// piece of the message, not all of it.
struct BadEvent {
    const char* name;
    const char* text;
    unsigned line;
    const char* says;
};

class ModelTopologyEventErrorTest : public testing::TestWithParam<BadEvent> {};

TEST_P(ModelTopologyEventErrorTest, IsRefusedWithItsLineNumber) {
    const BadEvent& k = GetParam();
    TopologyParse p = model::parseTopology(k.text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.line, k.line) << p.error;
    EXPECT_NE(p.error.find(k.says), std::string::npos) << p.error;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ModelTopologyEventErrorTest,
    testing::Values(
        BadEvent{"NoAt", "event 12 s: pull 5000c500000000a1", 1, "'event at T s:"},
        BadEvent{"NoSeconds", "event at 12: pull 5000c500000000a1", 1, "'s:' expected"},
        BadEvent{"BadTime", "event at soon s: pull 5000c500000000a1", 1, "not a number"},
        BadEvent{"TooManyDecimals", "event at 1.0000001 s: pull 5000c500000000a1", 1,
                 "six decimals"},
        BadEvent{"UnknownAction", "event at 1 s: shake 5000c500000000a1", 1, "unknown event"},
        BadEvent{"NoAddress", "event at 1 s: pull", 1, "'pull ADDRESS'"},
        BadEvent{"BadAddress", "event at 1 s: pull 5000", 1, "16 hexadecimal digits"},
        BadEvent{"UnknownAddress",
                 "phy 0 sas-disk address=5000c500000000a1\nevent at 1 s: pull 5000c500000000ff", 2,
                 "no device has address 5000c500000000ff"},
        BadEvent{"SpinUpNotANumber", "phy 0 sas-disk address=5000c500000000a1 spin-up=slow", 1,
                 "not a number"}),
    [](const testing::TestParamInfo<BadEvent>& info) { return info.param.name; });

class TopologyEventDomainTest : public hbatest::DomainTest {};

// A disk whose cable starts pulled is not found until it is plugged in;
// pulled, it goes (PHY_DOWN with PORT_INVALID) and the driver removes it.
TEST_F(TopologyEventDomainTest, AbsentDiskIsPluggedInAndPulledOut) {
    TopologyParse p = model::parseTopology("phy 1 sas-disk address=5000c500000000b1\n"
                                           "phy 4 sas-disk address=5000c500000000b2 absent\n");
    ASSERT_TRUE(p.ok) << p.error;
    // Set before up(), so the domain comes up with the cable of phy 4 already out.
    config.topology = p.topology;
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_NE(device(0x5000c500000000b1), nullptr);
    EXPECT_EQ(device(0x5000c500000000b2), nullptr);
    EXPECT_FALSE(domain().phy(4).connected);
    // An address that no device has is reported by false.
    EXPECT_FALSE(domain().pull(0x5000c500000000ff));
    ASSERT_TRUE(domain().plug(0x5000c500000000b2));
    run(5000);
    ASSERT_NE(device(0x5000c500000000b2), nullptr);
    EXPECT_NE(device(0x5000c500000000b2)->pTarget, nullptr);
    // The second argument delays the removal: the disk is still there after 500000 and gone after
    // 1100000 in all.
    ASSERT_TRUE(domain().pull(0x5000c500000000b1, 1000000));
    run(500000);
    EXPECT_NE(device(0x5000c500000000b1), nullptr) << "not yet";
    run(600000);
    EXPECT_EQ(device(0x5000c500000000b1), nullptr);
    bool invalid = false;
    for (const model::EventRecord& e : domain().events()) {
        invalid =
            invalid || (e.event.event == 0x07 && e.event.phyId == 1 && e.event.portState == 8);
    }
    EXPECT_TRUE(invalid);
}

} // namespace
