// Ports that lose their links: PHY_DOWN by port state, the gone port whose
// devices are removed and deregistered and whose PHY_DOWN is acknowledged
// once, when no device and no registration is left, and the port coming back and being
// discovered again. End to end against the controller model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "support/domain.h"

using hbatest::DomainTest;
using hbatest::listLength;
using hbatest::sasAddress;
using model::PortState;

namespace {

const uint64_t kDisk = sasAddress(2);
const uint64_t kExpander = sasAddress(8);

class PortLossTest : public DomainTest {
  protected:
    void SetUp() override {
        // What follows a lost link is the test's to script.
        config.domain.autoPortTimeouts = false;
    }
    void upWithDisk(unsigned phy, unsigned phys = 1) {
        config.topology.attachSasDisk(phy, kDisk, phys);
        up();
        ASSERT_TRUE(gateOpen());
        disk = device(kDisk);
        ASSERT_NE(disk, nullptr);
        port = disk->pPortContext;
        portId = port->portId;
        handle = disk->registeredDeviceId;
        slot = disk->pTarget;
        ASSERT_NE(slot, nullptr);
        // The port driver hears of the disk first.
        ticks(3);
        ASSERT_EQ(bench.adapter(0).busChanges.size(), 1u);
    }
    // Up with an expander on phy 0 and a disk on its phy 3; the expander's
    // device, with its expander record.
    void upWithExpander(Device_t** ppExpander) {
        ASSERT_NO_FATAL_FAILURE(
            attachBehindExpander(kExpander, model::NodeKind::SasDisk, kDisk, 3));
        up();
        *ppExpander = device(kExpander);
        ASSERT_NE(*ppExpander, nullptr);
        ASSERT_NE((*ppExpander)->expander, nullptr);
    }
    std::vector<model::AckRecord> phyDownAcks() {
        std::vector<model::AckRecord> out;
        for (const model::AckRecord& a : domain().acks()) {
            if (a.event == IOP_HW_EVENT_PHY_DOWN) {
                out.push_back(a);
            }
        }
        return out;
    }
    const HwEventAckRecord_t& ackRecord(unsigned phy) {
        return root()->sasataMgr.hwEventAckRecords[phy];
    }
    static bool idle(const HwEventAckRecord_t& a) {
        return a.pending == 0 && a.pPort == nullptr && a.event == 0 && a.phyId == 255;
    }
    static bool untouched(const HwEventAckRecord_t& a) {
        return a.pending == 0 && a.pPort == nullptr;
    }

    Device_t* disk = nullptr;
    Port_t* port = nullptr;
    unsigned portId = 0;
    u32 handle = 0;
    Target_t* slot = nullptr;
};

struct PhyDownCase {
    const char* name;
    PortState state;
    bool removed;
    u32 deviceState; // when not removed
    bool ackArmed;   // the phy's record names the port, not yet pending
};

class PhyDownTest : public PortLossTest, public ::testing::WithParamInterface<PhyDownCase> {};

TEST_P(PhyDownTest, TheLastPhyActsOnTheDevicesByPortState) {
    const PhyDownCase& c = GetParam();
    upWithDisk(1);
    domain().unplug(1, c.state);
    run(5000);
    const Phy_t& phy = root()->sasataMgr.phys[1];
    EXPECT_EQ(phy.pPort, nullptr);
    EXPECT_EQ(phy.phyUp, 0);
    if (c.removed) {
        EXPECT_EQ(device(kDisk), nullptr);
        EXPECT_EQ(slot->valid, 0);
        EXPECT_EQ(port->valid, 0) << "freed once its PHY_DOWN was acknowledged";
        ASSERT_EQ(domain().deregistrations().size(), 1u);
        EXPECT_EQ(domain().deregistrations()[0].handle, handle);
        ASSERT_EQ(phyDownAcks().size(), 1u);
        EXPECT_TRUE(phyDownAcks()[0].expected);
        EXPECT_EQ(phyDownAcks()[0].phyId, 1);
        EXPECT_EQ(phyDownAcks()[0].portId, portId);
        EXPECT_TRUE(idle(ackRecord(1)));
        EXPECT_EQ(freeDevices(), 256u);
        ticks(3);
        EXPECT_EQ(bench.adapter(0).busChanges.size(), 2u) << "the found disk, then the lost one";
        return;
    }
    ASSERT_EQ(device(kDisk), disk);
    EXPECT_EQ(disk->deviceState, c.deviceState);
    EXPECT_EQ(disk->registered, 1);
    EXPECT_EQ(slot->valid, 1);
    EXPECT_EQ(port->valid, 1);
    EXPECT_EQ(port->portState, static_cast<u32>(c.state));
    EXPECT_TRUE(domain().deregistrations().empty());
    EXPECT_TRUE(phyDownAcks().empty());
    const HwEventAckRecord_t& a = ackRecord(1);
    if (c.ackArmed) {
        EXPECT_EQ(a.pPort, port);
        EXPECT_EQ(a.event, static_cast<u32>(IOP_HW_EVENT_PHY_DOWN));
        EXPECT_EQ(a.phyId, 1u);
        EXPECT_EQ(a.pending, 0u) << "it waits for the port's time-out or its return";
    } else {
        EXPECT_TRUE(untouched(a));
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, PhyDownTest,
    ::testing::Values(
        PhyDownCase{"Valid", PortState::Valid, false, DFL_DEVICE_STATE_OPERATIONAL, false},
        PhyDownCase{"LostComm", PortState::LostComm, false, DFL_DEVICE_STATE_LOSTCOMM, true},
        PhyDownCase{"InReset", PortState::InReset, false, DFL_DEVICE_STATE_PORT_IN_RESET, true},
        PhyDownCase{"Invalid", PortState::Invalid, true, 0, false}),
    [](const ::testing::TestParamInfo<PhyDownCase>& info) { return info.param.name; });

// A wide port that loses one of its links keeps its devices; the last
// link's PHY_DOWN acts on them, and the acknowledgement names that phy.
TEST_F(PortLossTest, WidePortLosesALinkThenItsLast) {
    upWithDisk(4, 2);
    domain().unplug(4, PortState::Invalid);
    run(5000);
    EXPECT_TRUE(logged("dfl_sasata_phy_down: This phy belongs to port.\n"));
    EXPECT_EQ(port->phyMap[4], 0);
    EXPECT_EQ(port->phyMap[5], 1);
    ASSERT_EQ(device(kDisk), disk);
    EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    EXPECT_TRUE(phyDownAcks().empty());

    domain().unplug(5, PortState::Invalid);
    run(5000);
    EXPECT_EQ(device(kDisk), nullptr);
    ASSERT_EQ(phyDownAcks().size(), 1u);
    EXPECT_EQ(phyDownAcks()[0].phyId, 5);
}

// The port's last device removed, the port still waits for the controller
// to give back the registration: the acknowledgement goes out, and the
// port is freed, with the deregistration's answer, once.
TEST_F(PortLossTest, GonePortIsAcknowledgedOnceWhenItsRegistrationsAreGivenBack) {
    upWithDisk(1);
    controller().answers().knobs(OPC_INB_DEREG_DEV).delayUs = 50000;
    domain().unplug(1, PortState::Invalid);
    run(5000);
    EXPECT_EQ(device(kDisk), nullptr) << "removed";
    EXPECT_EQ(consumed(OPC_INB_DEREG_DEV).size(), 1u);
    EXPECT_TRUE(phyDownAcks().empty()) << "not before the deregistration is answered";
    EXPECT_EQ(port->valid, 1);
    EXPECT_EQ(port->pendingAckPhyId, 1u);
    EXPECT_EQ(port->registeredDeviceCount, 1u);
    run(100000);
    ASSERT_EQ(phyDownAcks().size(), 1u) << "acknowledged once";
    EXPECT_TRUE(phyDownAcks()[0].expected);
    EXPECT_EQ(phyDownAcks()[0].phyId, 1);
    EXPECT_EQ(port->valid, 0);
    EXPECT_EQ(port->pendingAckPhyId, 255u);
    EXPECT_EQ(port->registeredDeviceCount, 0u);
    EXPECT_TRUE(domain().handles().empty());
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A removed device's deregistration that the controller answers with an
// error (the handle unknown to it, or another failure): the driver gave the
// handle up with the device, so the gone port no longer waits for it; its
// acknowledgement goes out once, and the port and its id are freed.
class RefusedDeregistrationTest : public PortLossTest, public ::testing::WithParamInterface<u32> {};

TEST_P(RefusedDeregistrationTest, StillLetsTheGonePortGo) {
    upWithDisk(1);
    controller().answers().knobs(OPC_INB_DEREG_DEV).status = GetParam();
    domain().unplug(1, PortState::Invalid);
    run(5000);
    EXPECT_EQ(device(kDisk), nullptr) << "removed";
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(domain().deregistrations()[0].handle, handle);
    EXPECT_EQ(domain().deregistrations()[0].status, GetParam());
    EXPECT_TRUE(traced("deregister device error: State:" + std::to_string(GetParam())));
    ASSERT_EQ(phyDownAcks().size(), 1u) << "acknowledged once";
    EXPECT_TRUE(phyDownAcks()[0].expected);
    EXPECT_EQ(phyDownAcks()[0].phyId, 1);
    EXPECT_EQ(port->valid, 0);
    EXPECT_EQ(port->registeredDeviceCount, 0u);
    EXPECT_TRUE(idle(ackRecord(1)));
    EXPECT_EQ(disk->registered, 0);
    EXPECT_EQ(disk->registeredDeviceId, 0u);
    EXPECT_EQ(freeDevices(), 256u);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
    EXPECT_EQ(domain().port(portId).phase, model::PortPhase::Free) << "the port id is free again";
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedDeregistrationTest, ::testing::Values(2u, 1u),
                         [](const ::testing::TestParamInfo<u32>& i) {
                             return i.param == 2 ? "InvalidHandle" : "OtherFailure";
                         });

// A gone port whose acknowledgement finds the pool empty keeps it owed:
// the port stays until a request is free, then the acknowledgement goes
// out once and the port is freed.
TEST_F(PortLossTest, AcknowledgementWithoutAFreeRequestGoesOutOnceOneIsFree) {
    config.topology.attachSasDisk(0, kDisk, 1);
    bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    bench.addController(config);
    // The disk's registration is still unanswered when the port goes: no
    // registration holds the port, which may go at once.
    controller().answers().knobs(OPC_INB_DEV_REGIST).hold = true;
    ASSERT_TRUE(bench.bringUp(false));
    runUntilGateOpens(3);
    Port_t* pPort = portOfPhy(0);
    ASSERT_NE(pPort, nullptr);
    std::vector<IORequest_t*> taken;
    while (IORequest_t* pIoRequest = dfl_io_get_iorequest(root(), nullptr)) {
        taken.push_back(pIoRequest);
    }
    domain().unplug(0, PortState::Invalid);
    ticks(3);
    EXPECT_TRUE(phyDownAcks().empty());
    EXPECT_EQ(pPort->valid, 1) << "kept while its acknowledgement is owed";
    EXPECT_EQ(pPort->pendingAckPhyId, 0u);
    EXPECT_EQ(ackRecord(0).pending, 1);
    dfl_io_put_iorequest(root(), taken.back());
    taken.pop_back();
    ticks(2);
    ASSERT_EQ(phyDownAcks().size(), 1u);
    EXPECT_TRUE(phyDownAcks()[0].expected);
    EXPECT_EQ(phyDownAcks()[0].phyId, 0);
    EXPECT_EQ(pPort->valid, 0);
    EXPECT_TRUE(idle(ackRecord(0)));
    for (IORequest_t* pIoRequest : taken) {
        dfl_io_put_iorequest(root(), pIoRequest);
    }
    controller().answers().release(OPC_INB_DEV_REGIST);
    ticks(5);
    EXPECT_EQ(phyDownAcks().size(), 1u) << "sent once";
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A port lost while its only device still waits for its registration
// answer ends before its first discovery began: the first-load gate, which
// had nothing else to wait for, opens; the late answer changes nothing.
class PortLostBeforeDiscoveryTest : public PortLossTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(PortLostBeforeDiscoveryTest, LetsTheGateOpen) {
    if (GetParam()) {
        config.topology.attachExpander(0, 1, kExpander, 12);
    } else {
        config.topology.attachSasDisk(0, kDisk, 1);
    }
    bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    bench.addController(config);
    controller().answers().knobs(OPC_INB_DEV_REGIST).delayUs = 8000000;
    ASSERT_TRUE(bench.bringUp(false));
    runUntilGateOpens(3);
    ASSERT_FALSE(gateOpen());
    Port_t* pPort = portOfPhy(0);
    ASSERT_NE(pPort, nullptr);
    ASSERT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_IDLE));
    domain().unplug(0, PortState::Invalid);
    ticks(30);
    EXPECT_EQ(pPort->valid, 0);
    EXPECT_TRUE(gateOpen());
    EXPECT_LE(phyDownAcks().size(), 1u);
    EXPECT_TRUE(mapped().empty());
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Attached, PortLostBeforeDiscoveryTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Expander" : "SasDisk";
                         });

// After the port is gone and acknowledged the link comes back: a new port,
// the device registered again, discovered and mapped to the slot it had.
TEST_F(PortLossTest, PortComesBackAndIsDiscoveredAgain) {
    upWithDisk(1);
    u8 path = slot->pathId, target = slot->targetId;
    domain().unplug(1, PortState::Invalid);
    run(5000);
    ASSERT_EQ(device(kDisk), nullptr);
    domain().replug(1);
    run(5000);
    Device_t* again = device(kDisk);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->registered, 1);
    ASSERT_NE(again->pTarget, nullptr);
    EXPECT_EQ(again->pTarget->pathId, path);
    EXPECT_EQ(again->pTarget->targetId, target);
    Port_t* pPort = again->pPortContext;
    // The phy keeps the adapter's configured address through the loss.
    EXPECT_EQ(pPort->sasLocalAddressHi, root()->dflConfig.phyParms[1].sasAddressHigh);
    EXPECT_EQ(pPort->sasLocalAddressLo, root()->dflConfig.phyParms[1].sasAddressLow);
    EXPECT_EQ(pPort->firstDiscoveryStarted, 1u);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(pPort->registeredDeviceCount, 1u);
    EXPECT_EQ(consumed(OPC_INB_DEV_REGIST).size(), 2u);
    ticks(3);
    EXPECT_EQ(bench.adapter(0).busChanges.size(), 3u) << "found, lost, found again";
}

// A PHY_DOWN with the port still valid leaves the devices; the link's
// return widens the port again and registers nothing.
TEST_F(PortLossTest, LinkBackOnAValidPortOnlyRejoinsThePort) {
    upWithDisk(1);
    domain().unplug(1, PortState::Valid);
    run(5000);
    domain().replug(1);
    run(5000);
    EXPECT_EQ(port->phyMap[1], 1);
    EXPECT_EQ(root()->sasataMgr.phys[1].pPort, port);
    EXPECT_EQ(device(kDisk), disk);
    EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    EXPECT_EQ(consumed(OPC_INB_DEV_REGIST).size(), 1u);
    EXPECT_TRUE(logged("dfl_sasata_phy_sas_phy_up: wide port, pPort->portState = 0x01.\n"));
}

// A device whose hard reset is in progress when its port is declared gone
// goes with the port: otherwise its registration would never be given
// back, the PHY_DOWN never acknowledged and the port never freed.
TEST_F(PortLossTest, DeviceInHardResetIsRemovedWithItsGonePort) {
    upWithDisk(1);
    ASSERT_EQ(dfl_sasata_hardreset_device(root(), disk), 0u);
    run(200);
    // The reset link does not come back: the port's reset timer runs out.
    domain().unplug(1, PortState::InReset);
    run(5000);
    EXPECT_EQ(disk->deviceState & DFL_DEVICE_RESET_ISSUED,
              static_cast<u32>(DFL_DEVICE_RESET_ISSUED));
    domain().expirePortTimer(1);
    run(5000);
    EXPECT_EQ(device(kDisk), nullptr);
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(domain().deregistrations()[0].handle, handle);
    ASSERT_EQ(phyDownAcks().size(), 1u);
    EXPECT_TRUE(phyDownAcks()[0].expected);
    EXPECT_EQ(port->valid, 0);
    EXPECT_EQ(freeDevices(), 256u);
}

// A removal that finds the internal pool empty owes its DEREG_DEV: the
// record is held, and the deregistration goes out on the first tick after
// a request is free, so that the controller keeps no stale handle.
TEST_F(PortLossTest, DeregistrationWithoutAFreeRequestGoesOutOnceOneIsFree) {
    upWithDisk(1);
    std::vector<IORequest_t*> taken;
    while (IORequest_t* pIoRequest = dfl_io_get_iorequest(root(), nullptr)) {
        taken.push_back(pIoRequest);
    }
    domain().unplug(1, PortState::Invalid);
    ticks(2);
    EXPECT_EQ(device(kDisk), nullptr) << "removed from the domain";
    EXPECT_TRUE(domain().deregistrations().empty());
    EXPECT_EQ(domain().handles().size(), 1u);
    EXPECT_EQ(freeDevices(), 255u) << "the record waits for its deregistration";
    EXPECT_TRUE(phyDownAcks().empty());
    EXPECT_EQ(port->valid, 1) << "the gone port waits for the registration";
    dfl_io_put_iorequest(root(), taken.back());
    taken.pop_back();
    ticks(2);
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(domain().deregistrations()[0].handle, handle);
    EXPECT_EQ(domain().deregistrations()[0].status, 0u);
    EXPECT_TRUE(domain().handles().empty());
    EXPECT_EQ(freeDevices(), 256u);
    // The answer of the late deregistration still counts on the port.
    ASSERT_EQ(phyDownAcks().size(), 1u);
    EXPECT_EQ(port->valid, 0);
    for (IORequest_t* pIoRequest : taken) {
        dfl_io_put_iorequest(root(), pIoRequest);
    }
    ticks(2);
    EXPECT_EQ(domain().deregistrations().size(), 1u) << "sent once";
}

// When the port's devices are gone but a registration is still held, the
// deregistration answer that releases the last one sends the owed
// acknowledgement and frees the port.
TEST_F(PortLossTest, LastDeregistrationOfAGonePortSendsItsAcknowledgement) {
    upWithDisk(1);
    domain().unplug(1, PortState::LostComm);
    run(5000);
    // The controller declares the port gone; the driver hears of it late.
    domain().knobs().withholdEvents = true;
    domain().expirePortTimer(1);
    run(1000);
    // The port gone, its acknowledgement owed; its device leaves on its own.
    port->portState = PORT_INVALID;
    port->pendingAckPhyId = 1;
    HwEventAckRecord_t& a = root()->sasataMgr.hwEventAckRecords[1];
    a.pending = 1;
    dfl_sasata_discovery_remove_one_device(root(), disk);
    EXPECT_EQ(port->count, 0u);
    EXPECT_EQ(port->registeredDeviceCount, 1u);
    EXPECT_EQ(port->valid, 1) << "not yet: its registration is still held";
    EXPECT_TRUE(phyDownAcks().empty());
    run(5000);
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    ASSERT_EQ(phyDownAcks().size(), 1u);
    EXPECT_TRUE(phyDownAcks()[0].expected);
    EXPECT_EQ(phyDownAcks()[0].phyId, 1);
    EXPECT_EQ(port->valid, 0);
    EXPECT_TRUE(idle(a));
    EXPECT_TRUE(traced("deregister device: eventPhyId:1"));
}

// Two SATA disks, each seen through two ports behind two expanders, their
// paths as the expander walk added them (port A first).
class SataPathsTest : public PortLossTest {
  protected:
    void upWithPaths() {
        model::NodeRef e1 = config.topology.attachExpander(0, 1, sasAddress(30), 12);
        model::NodeRef e2 = config.topology.attachExpander(1, 1, sasAddress(31), 12);
        for (unsigned i = 0; i < 2; i++) {
            model::SataDisk disk;
            disk.address = kSata[i];
            model::NodeRef n = config.topology.add(disk);
            ASSERT_TRUE(config.topology.attachBehind(e1.index, 2 + i, 1, n));
            ASSERT_TRUE(config.topology.attachBehind(e2.index, 2 + i, 1, n));
        }
        up();
        Port_t* pPorts[2] = {portOfPhy(0), portOfPhy(1)};
        ASSERT_NE(pPorts[0], nullptr);
        ASSERT_NE(pPorts[1], nullptr);
        for (unsigned p = 0; p < 2; p++) {
            for (unsigned i = 0; i < 2; i++) {
                for (Device_t* d : devices()) {
                    if (addressOf(d) == kSata[i] && d->pPortContext == pPorts[p]) {
                        paths[p][i] = d;
                    }
                }
                ASSERT_NE(paths[p][i], nullptr);
                ASSERT_EQ(paths[p][i]->directlyAttached, 0);
            }
        }
        run(5000);
        for (unsigned i = 0; i < 2; i++) {
            EXPECT_EQ(paths[0][i]->pSameDeviceHead, paths[0][i]) << "the first path heads its ring";
            EXPECT_EQ(paths[1][i]->pSameDeviceHead, paths[0][i]);
            for (unsigned p = 0; p < 2; p++) {
                ASSERT_EQ(paths[p][i]->registered, 1);
                paths[p][i]->deviceState = DFL_DEVICE_STATE_OPERATIONAL; // resets done
            }
        }
    }
    const uint64_t kSata[2] = {sasAddress(20), sasAddress(21)};
    Device_t* paths[2][2] = {};
};

// When one port loses communication, its paths lose it too, and each
// disk's paths on the other port take a head from that disk's own ring.
TEST_F(SataPathsTest, LostCommGivesEachDisksOtherPathsAHeadOfTheirOwn) {
    upWithPaths();
    domain().unplug(0, PortState::LostComm);
    run(5000);
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(paths[0][i]->deviceState, static_cast<u32>(DFL_DEVICE_STATE_LOSTCOMM));
        EXPECT_EQ(paths[1][i]->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
        EXPECT_EQ(paths[1][i]->pSameDeviceHead, paths[1][i]) << "a head from its own ring";
    }
}

// When one port's reset completes, each disk's paths through the other
// port, which waited with it, are in service again too.
TEST_F(SataPathsTest, ResetCompleteBringsBackEveryPathOfTheDisks) {
    upWithPaths();
    domain().unplug(0, PortState::InReset);
    run(5000);
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(paths[0][i]->deviceState, static_cast<u32>(DFL_DEVICE_STATE_PORT_IN_RESET));
        ASSERT_EQ(paths[1][i]->deviceState, static_cast<u32>(DFL_DEVICE_STATE_PORT_IN_RESET));
    }
    domain().replug(0);
    run(5000);
    EXPECT_TRUE(logged("dfl_sasata_phy_port_reset_complete: start.\n"));
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(paths[1][i]->deviceState, 1u) << "the path through the other port";
    }
}

// Removing a ring's head makes the next record the head of the others;
// the other disk's ring is left alone.
TEST_F(SataPathsTest, RemovedHeadHandsItsRingToTheNextPath) {
    upWithPaths();
    dfl_sasata_discovery_remove_one_device(root(), paths[0][0]);
    EXPECT_EQ(paths[1][0]->pSameDeviceHead, paths[1][0]);
    EXPECT_EQ(paths[1][0]->sameDeviceLink.flink, &paths[1][0]->sameDeviceLink) << "alone now";
    EXPECT_EQ(paths[1][1]->pSameDeviceHead, paths[0][1]);
    run(5000);
}

// Removing a path that was never mapped flushes nothing of its ring head:
// the head's own internal requests carry no target either, and are not
// the removed path's.
TEST_F(SataPathsTest, RemovedUnmappedPathLeavesTheHeadsInternalRequestsAlone) {
    upWithPaths();
    Device_t* pHead = paths[0][0];
    // The walk mapped the second path with the first one's IDENTIFY data;
    // out of the map again, it is a path whose data never arrived.
    ASSERT_NE(paths[1][0]->pTarget, nullptr);
    dfl_devmap_remove_target(root(), paths[1][0]->pTarget);
    paths[1][0]->pTarget = nullptr;
    IORequest_t* pOwn = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(pOwn, nullptr);
    pOwn->internalRequest = 1;
    pOwn->valid = 1;
    pOwn->requestType = DFL_IO_REQUEST_STP;
    pOwn->pDevice = pHead;
    ASSERT_EQ(pOwn->pTarget, nullptr);
    dfl_list_insert_tail(&pHead->pendingIOs, &pOwn->ListNodeIORequest);
    dfl_sasata_discovery_remove_one_device(root(), paths[1][0]);
    EXPECT_EQ(pOwn->valid, 1);
    EXPECT_TRUE(dfl_list_linked(&pOwn->ListNodeIORequest));
    EXPECT_EQ(pOwn->pDevice, pHead);
    dfl_list_remove(&pOwn->ListNodeIORequest);
    dfl_io_put_iorequest(root(), pOwn);
    run(5000);
}

// The acknowledgement records are indexed by phy: a port that names no
// phy of the tables owes nothing, and nothing beyond the table is touched.
TEST_F(PortLossTest, OwedAcknowledgementOfAPhyBeyondTheTableIsNotSent) {
    up();
    for (u32 phy : {8u, 12u, 254u, 255u}) {
        SCOPED_TRACE(phy);
        Port_t* pPort = &root()->sasataMgr.habPorts[3];
        pPort->valid = 1;
        pPort->portState = PORT_INVALID;
        pPort->pendingAckPhyId = phy;
        SasataMgr_t before = root()->sasataMgr;
        dfl_sasata_discovery_remove_devices(root(), pPort);
        run(1000);
        EXPECT_TRUE(consumed(OPC_INB_SAS_HW_EVENT_ACK).empty());
        EXPECT_EQ(pPort->valid, 1) << "not freed: nothing was acknowledged";
        EXPECT_EQ(std::memcmp(before.hwEventAckRecords, root()->sasataMgr.hwEventAckRecords,
                              sizeof(before.hwEventAckRecords)),
                  0);
        EXPECT_EQ(before.remapDone, root()->sasataMgr.remapDone);
        EXPECT_EQ(logged("no acknowledgement record of phy " + std::to_string(phy)), phy != 255);
        dfl_sasata_free_port(root(), pPort);
    }
}

// A port that loses its last link while its walk has SMP requests out
// stops the walk: each request is marked to end, whichever path ends it,
// with the status saved for it (the expander out of reach), not with the
// status its own answer would carry.
TEST_F(PortLossTest, LinkLossDuringTheWalkSavesTheStatusOfItsSmpRequests) {
    Device_t* expander = nullptr;
    ASSERT_NO_FATAL_FAILURE(upWithExpander(&expander));
    Port_t* pPort = expander->pPortContext;
    // The walk of the expander, one SMP request of it out.
    pPort->discoveryState = DFL_DISCOVERY_STATE_STARTED;
    pPort->discovery.pCurrentExpander = expander->expander;
    IORequest_t* pSmp = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(pSmp, nullptr);
    pSmp->valid = 1;
    pSmp->internalRequest = 1;
    pSmp->requestType = DFL_IO_REQUEST_SMP;
    pSmp->pDevice = expander;
    pSmp->abortAction = RETRY_AFTER_ABORT;
    pSmp->savedStatus = IOSuccess;
    pSmp->savedDetail = 0;
    dfl_list_insert_tail(&expander->pendingIOs, &pSmp->ListNodeIORequest);
    domain().unplug(0, PortState::LostComm);
    run(5000);
    EXPECT_EQ(pSmp->abortAction, 1) << "COMPLETE_AFTER_ABORT";
    EXPECT_EQ(pSmp->savedStatus, 6u) << "IONoDevice";
    EXPECT_EQ(pSmp->savedDetail, 0u);
    dfl_list_remove(&pSmp->ListNodeIORequest);
    dfl_io_put_iorequest(root(), pSmp);
    pPort->discovery.pCurrentExpander = nullptr;
}

// Removing an expander leaves no device pointing at its freed record.
TEST_F(PortLossTest, RemovedExpanderLeavesItsChildrenWithoutAParent) {
    Device_t* expander = nullptr;
    ASSERT_NO_FATAL_FAILURE(upWithExpander(&expander));
    // The child as the expander walk added it.
    Device_t* pChild = device(kDisk);
    ASSERT_NE(pChild, nullptr);
    ASSERT_EQ(pChild->expDevice, expander);
    ASSERT_TRUE(dfl_list_linked(&pChild->siblingLink));
    ASSERT_EQ(pChild->registered, 1);

    expander_t* pRecord = expander->expander;
    dfl_sasata_discovery_remove_one_device(root(), expander);
    EXPECT_EQ(device(kExpander), nullptr);
    EXPECT_EQ(pRecord->pDevice, nullptr);
    EXPECT_EQ(listLength(&root()->sasataMgr.freeExpanderList), 128u);
    ASSERT_EQ(device(kDisk), pChild);
    EXPECT_EQ(pChild->expDevice, nullptr);
    EXPECT_FALSE(dfl_list_linked(&pChild->siblingLink));
    dfl_sasata_discovery_remove_one_device(root(), pChild);
    EXPECT_EQ(device(kDisk), nullptr);
    run(2000);
}

} // namespace
