// The hardware events that do not bring a link up or down, end to end
// against the controller model: phy errors and BROADCAST_CHANGE
// acknowledged with their own codes, a broadcast starting a dynamic
// discovery now or after the running one, a hard reset received, the port
// recovery and reset time-outs declaring a port gone, and PORT_RECOVER and
// PORT_RESET_COMPLETE bringing a port and its disk back into service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_port_event.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "model/cdb.h"
#include "model/ssp_answer.h"
#include "support/disks.h"
#include "support/domain.h"

using hbatest::DomainTest;
using hbatest::sasAddress;
using model::HwEvent;
using model::PortState;
using model::SspFault;

namespace {

const uint64_t kDisk = sasAddress(4);
constexpr unsigned kPhy = 2;

class PortEventTest : public DomainTest {
  protected:
    void SetUp() override { config.domain.autoPortTimeouts = false; }
    void upWithDisk(uint8_t rates = model::kAllRates) {
        model::SasDisk d;
        d.address = kDisk;
        model::NodeRef n = config.topology.add(d);
        ASSERT_TRUE(config.topology.attach(kPhy, 1, n, 0, rates));
        up();
        ASSERT_TRUE(gateOpen());
        disk = device(kDisk);
        ASSERT_NE(disk, nullptr);
        port = disk->pPortContext;
        slot = disk->pTarget;
        ASSERT_NE(slot, nullptr);
        controller().ssp().clearRecords();
        domain().clearRecords();
    }
    std::vector<model::AckRecord> acksOf(uint16_t event) {
        std::vector<model::AckRecord> out;
        for (const model::AckRecord& a : domain().acks()) {
            if (a.event == event) {
                out.push_back(a);
            }
        }
        return out;
    }
    unsigned phyOps(uint8_t op) { return hbatest::phyOperations(domain(), op); }
    // A READ through the port driver, started.
    standin::SrbRecord& startRead() {
        standin::SrbRecord& r =
            hbatest::newScsiSrb(bench, slot, model::rw16(0x88, 8, 1), 512, true);
        bench.pd().startSrb(r);
        return r;
    }
    void waitFor(standin::SrbRecord& r, uint64_t limitUs) {
        for (uint64_t t = 0; t < limitUs && !r.completed(); t += 1000) {
            run(1000);
        }
    }
    HwEvent event(uint16_t type, uint8_t portState, uint8_t phy = kPhy) {
        HwEvent e;
        e.portId = static_cast<uint8_t>(port->portId);
        e.phyId = phy;
        e.event = type;
        e.portState = portState;
        e.linkRate = 4;
        return e;
    }

    Device_t* disk = nullptr;
    Port_t* port = nullptr;
    Target_t* slot = nullptr;
};

// ---- acknowledged at once ----------------------------------------------------------------------

// Each phy error is acknowledged once, with its own code, on its phy and
// port, and changes nothing else.
TEST_F(PortEventTest, PhyErrorsAreAcknowledgedWithTheirOwnCodes) {
    upWithDisk();
    for (uint16_t code : {0x0C, 0x12, 0x13, 0x14, 0x15, 0x16}) {
        SCOPED_TRACE(code);
        domain().clearRecords();
        Port_t before = *port;
        u32 state = disk->deviceState;
        domain().phyError(kPhy, code);
        run(2000);
        std::vector<model::AckRecord> acks = acksOf(code);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_TRUE(acks[0].expected);
        EXPECT_EQ(acks[0].phyId, kPhy);
        EXPECT_EQ(acks[0].portId, port->portId);
        EXPECT_EQ(domain().acks().size(), 1u);
        EXPECT_EQ(disk->deviceState, state);
        EXPECT_EQ(port->discoveryState, before.discoveryState);
        EXPECT_EQ(port->discoveryOption, before.discoveryOption);
    }
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A port that is going (PORT_INVALID) is not acknowledged; an event of a
// port the driver does not know is acknowledged with port id 0.
TEST_F(PortEventTest, AcknowledgementByPortState) {
    upWithDisk();
    for (uint16_t code : {0x09, 0x0C, 0x16}) {
        SCOPED_TRACE(code);
        domain().clearRecords();
        domain().rawEvent(event(code, 8));
        run(2000);
        EXPECT_TRUE(domain().acks().empty());
        HwEvent stray = event(code, 1, 6);
        stray.portId = 6;
        domain().rawEvent(stray);
        run(2000);
        ASSERT_EQ(domain().acks().size(), 1u);
        EXPECT_EQ(domain().acks()[0].portId, 0);
        EXPECT_EQ(domain().acks()[0].phyId, 6);
        EXPECT_TRUE(domain().acks()[0].expected);
    }
}

// Phy ids of 8 and more index no table: the handlers refuse them before
// anything is touched or sent.
TEST_F(PortEventTest, PhyIdsBeyondTheTablesAreRefused) {
    upWithDisk();
    SasataMgr_t before = root()->sasataMgr;
    size_t acks = consumed(OPC_INB_SAS_HW_EVENT_ACK).size();
    size_t phyControls = consumed(OPC_INB_LOCAL_PHY_CNTRL).size();
    for (u32 phy : {8u, 15u}) {
        u32 word0 = port->portId | phy << 4;
        EXPECT_EQ(dfl_sasata_phy_broadcast_change(root(), port, phy, PORT_VALID), 1u);
        EXPECT_EQ(dfl_sasata_phy_error_code_violation(root(), port, phy, PORT_VALID), 1u);
        EXPECT_EQ(dfl_sasata_phy_hard_reset_received(root(), nullptr, phy, 0), 1u);
        EXPECT_EQ(dfl_sasaata_phy_port_recover(root(), port, word0, PORT_VALID), 1u);
        EXPECT_EQ(dfl_sasata_phy_port_reset_complete(root(), port, word0, PORT_VALID), 1u);
        EXPECT_EQ(dfl_sasata_phy_port_reset_timer_tmo(root(), port, word0, PORT_INVALID), 1u);
        EXPECT_EQ(dfl_sasata_phy_port_recovery_timer_tmo(root(), port, word0, PORT_INVALID), 1u);
    }
    run(2000);
    EXPECT_EQ(consumed(OPC_INB_SAS_HW_EVENT_ACK).size(), acks);
    EXPECT_EQ(consumed(OPC_INB_LOCAL_PHY_CNTRL).size(), phyControls);
    EXPECT_EQ(std::memcmp(before.phys, root()->sasataMgr.phys, sizeof(before.phys)), 0);
    EXPECT_EQ(std::memcmp(before.hwEventAckRecords, root()->sasataMgr.hwEventAckRecords,
                          sizeof(before.hwEventAckRecords)),
              0);
    EXPECT_EQ(port->valid, 1);
    EXPECT_EQ(device(kDisk), disk);
}

// A port back whose owed acknowledgement names a phy beyond the tables
// drops it without touching any record.
TEST_F(PortEventTest, PortBackWithAnOwedPhyBeyondTheTables) {
    upWithDisk();
    SasataMgr_t before = root()->sasataMgr;
    port->pendingAckPhyId = 200;
    EXPECT_EQ(dfl_sasaata_phy_port_recover(root(), port, port->portId | kPhy << 4, PORT_VALID), 0u);
    run(5000);
    EXPECT_EQ(port->pendingAckPhyId, 255u);
    EXPECT_EQ(std::memcmp(before.hwEventAckRecords, root()->sasataMgr.hwEventAckRecords,
                          sizeof(before.hwEventAckRecords)),
              0);
}

// ---- broadcast ---------------------------------------------------------------------------------

// On a port whose discovery completed, a broadcast starts a dynamic one at
// once; the disk is seen again and stays mapped where it was.
TEST_F(PortEventTest, BroadcastOnACompletedPortRediscoversNow) {
    upWithDisk();
    domain().broadcastChange(kPhy);
    run(5000);
    EXPECT_TRUE(logged("dfl_sasata_phy_broadcast_change: Trigger discovery now!\n"));
    EXPECT_EQ(acksOf(0x09).size(), 1u);
    EXPECT_EQ(port->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    char text[128];
    std::snprintf(text, sizeof(text),
                  "discover start: discoveryOption:1,deviceId:%x,deviceType:1,discoverytype:0",
                  disk->deviceId);
    EXPECT_TRUE(traced(text));
    EXPECT_EQ(device(kDisk), disk);
    EXPECT_EQ(disk->pTarget, slot);
    EXPECT_EQ(slot->valid, 1);
}

// A broadcast before the port's first discovery began is kept for later:
// the first (full) run ends in a dynamic one.
TEST_F(PortEventTest, BroadcastBeforeTheFirstDiscoveryIsNotLost) {
    config.topology.attachSasDisk(kPhy, kDisk);
    bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    bench.addController(config);
    controller().answers().knobs(OPC_INB_DEV_REGIST).delayUs = 300000;
    ASSERT_TRUE(bench.bringUp(false));
    run(100000);
    Port_t* pPort = portOfPhy(kPhy);
    ASSERT_NE(pPort, nullptr);
    ASSERT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_IDLE));
    domain().broadcastChange(kPhy);
    run(5000);
    EXPECT_TRUE(logged("dfl_sasata_phy_broadcast_change: Trigger discovery later!\n"));
    EXPECT_EQ(pPort->discovery.rediscoverPending, 1u);
    runUntilGateOpens(20);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(pPort->discovery.rediscoverPending, 0u);
    EXPECT_EQ(pPort->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));
    // Each run starts its SAS stage and then its SATA stage.
    std::vector<std::string> starts;
    for (const std::string& t : traceTexts()) {
        if (t.rfind("discover start:", 0) == 0) {
            starts.push_back(t.substr(0, t.find(',')));
        }
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::string>{"discover start: discoveryOption:0",
                                                "discover start: discoveryOption:0",
                                                "discover start: discoveryOption:1",
                                                "discover start: discoveryOption:1"}))
        << "the full run, then the dynamic one";
}

// A broadcast whose acknowledgement cannot be sent is not lost: the
// rediscovery starts all the same.
TEST_F(PortEventTest, BroadcastWhoseAcknowledgementFailsStillRediscovers) {
    upWithDisk();
    std::vector<IORequest_t*> taken;
    while (IORequest_t* p = dfl_io_get_iorequest(root(), nullptr)) {
        taken.push_back(p);
    }
    domain().broadcastChange(kPhy);
    run(5000);
    EXPECT_TRUE(logged("dfl_sasata_phy_broadcast_change: Failing in sending event ACK\n"));
    EXPECT_TRUE(logged("dfl_sasata_phy_broadcast_change: Trigger discovery now!\n"));
    EXPECT_EQ(port->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    for (IORequest_t* p : taken) {
        dfl_io_put_iorequest(root(), p);
    }
    // The acknowledgement is owed for good; the test ends the controller's wait.
    domain().firmwareRestarted();
}

// ---- hard reset received, phy start status -----------------------------------------------------

// With the phy in a port the port is hard reset (PORT_CONTROL operation 5),
// which the controller completes with PORT_RESET_COMPLETE; without one the
// phy is (local phy control operation 2); any other port state does nothing.
TEST_F(PortEventTest, HardResetReceivedResetsThePortOrThePhy) {
    upWithDisk();
    domain().hardResetReceived(kPhy);
    run(5000);
    ASSERT_EQ(domain().portControls().size(), 1u);
    EXPECT_EQ(domain().portControls()[0].op, 5);
    EXPECT_EQ(domain().portControls()[0].portId, port->portId);
    EXPECT_EQ(domain().portControls()[0].param0, 0u);
    EXPECT_EQ(device(kDisk), disk);
    EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    EXPECT_EQ(port->valid, 1);

    domain().clearRecords();
    domain().rawEvent(event(0x0D, 0, 6));
    run(5000);
    EXPECT_EQ(phyOps(2), 1u);
    ASSERT_EQ(domain().phyControls().size(), 1u);
    EXPECT_EQ(domain().phyControls()[0].phy, 6);

    domain().clearRecords();
    domain().rawEvent(event(0x0D, 2));
    run(5000);
    EXPECT_TRUE(domain().phyControls().empty());
    EXPECT_TRUE(domain().portControls().empty());
}

// PHY_START_STATUS gives back only the live PHY_START request its tag names.
TEST_F(PortEventTest, PhyStartStatusReleasesOnlyAPhyStartRequest) {
    upWithDisk();
    IORequest_t* pOther = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(pOther, nullptr);
    pOther->internalRequest = 1;
    pOther->valid = 1;
    pOther->requestType = DFL_IO_REQUEST_CMD_REG_DEV;
    HwEvent e = event(0x11, 0);
    e.param = pOther->hostTag;
    domain().rawEvent(e, 0, false);
    run(2000);
    EXPECT_EQ(pOther->valid, 1);
    EXPECT_EQ(dfl_io_request_of_tag(root(), pOther->hostTag), pOther);
    pOther->requestType = DFL_IO_REQUEST_CMD_PHY_START;
    domain().rawEvent(e, 0, false);
    run(2000);
    EXPECT_EQ(dfl_io_request_of_tag(root(), e.param), nullptr);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// ---- the port timers ---------------------------------------------------------------------------

// A port whose link does not come back is declared gone by its timer: its
// disk is removed and deregistered, the PHY_DOWN acknowledged once, the
// port freed; when the link comes back later, the disk is found again.
struct TimeoutCase {
    const char* name;
    PortState lost;
};

class PortTimeoutTest : public PortEventTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PortTimeoutTest, DeclaresThePortGone) {
    const TimeoutCase& c = GetParam();
    upWithDisk();
    u32 handle = disk->registeredDeviceId;
    domain().unplug(kPhy, c.lost);
    run(5000);
    domain().expirePortTimer(kPhy);
    run(5000);
    EXPECT_TRUE(logged(std::string(c.name) + ":start\n"));
    EXPECT_EQ(device(kDisk), nullptr);
    EXPECT_EQ(slot->valid, 0);
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(domain().deregistrations()[0].handle, handle);
    ASSERT_EQ(acksOf(IOP_HW_EVENT_PHY_DOWN).size(), 1u);
    EXPECT_TRUE(acksOf(IOP_HW_EVENT_PHY_DOWN)[0].expected);
    EXPECT_EQ(port->valid, 0);
    EXPECT_EQ(freeDevices(), 256u);

    domain().replug(kPhy);
    run(5000);
    Device_t* again = device(kDisk);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->registered, 1);
    ASSERT_NE(again->pTarget, nullptr);
    EXPECT_EQ(again->pTarget, slot) << "the slot it had";
}

// A device in hard reset when its port times out goes with the port:
// nothing keeps the gone port alive, and the next phy up on its port id
// adds the disk again.
TEST_P(PortTimeoutTest, DeviceInHardResetGoesWithItsPort) {
    const TimeoutCase& c = GetParam();
    upWithDisk();
    ASSERT_EQ(dfl_sasata_hardreset_device(root(), disk), 0u);
    run(200);
    domain().unplug(kPhy, c.lost);
    run(5000);
    ASSERT_NE(disk->deviceState & DFL_DEVICE_RESET_ISSUED, 0u);
    domain().expirePortTimer(kPhy);
    run(5000);
    // The reset bounced the link: whichever timer runs out declares the port gone.
    EXPECT_TRUE(logged("_timer_tmo: Start, port state is 0x08\n "));
    EXPECT_EQ(device(kDisk), nullptr);
    ASSERT_EQ(acksOf(IOP_HW_EVENT_PHY_DOWN).size(), 1u);
    EXPECT_TRUE(acksOf(IOP_HW_EVENT_PHY_DOWN)[0].expected);
    EXPECT_EQ(port->valid, 0);
    domain().replug(kPhy);
    run(5000);
    ASSERT_NE(device(kDisk), nullptr);
    EXPECT_EQ(device(kDisk)->registered, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, PortTimeoutTest,
    ::testing::Values(TimeoutCase{"dfl_sasata_phy_port_recovery_timer_tmo", PortState::LostComm},
                      TimeoutCase{"dfl_sasata_phy_port_reset_timer_tmo", PortState::InReset}),
    [](const ::testing::TestParamInfo<TimeoutCase>& i) {
        return i.param.lost == PortState::LostComm ? "Recovery" : "Reset";
    });

// ---- the port back -----------------------------------------------------------------------------

// A port that lost its link comes back: the phy rejoins it at the event's
// rate, the directly attached SSP disk is let spin up (twenty local phy
// operations 0x10), the disk is operational again, the acknowledgement
// owed for the PHY_DOWN is dropped and the port rediscovered.
struct BackCase {
    const char* name;
    PortState lost;
};

class PortBackTest : public PortEventTest, public ::testing::WithParamInterface<BackCase> {};

TEST_P(PortBackTest, PortAndDiskComeBack) {
    const BackCase& c = GetParam();
    upWithDisk(model::kRate3G);
    domain().unplug(kPhy, c.lost);
    run(5000);
    ASSERT_NE(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    // A request meanwhile waits on the recovery queue.
    standin::SrbRecord& r = startRead();
    run(1000);
    EXPECT_FALSE(r.completed());
    domain().replug(kPhy);
    run(5000);
    EXPECT_TRUE(logged(std::string(c.name) + ": Trigger discovery now!\n"));
    EXPECT_EQ(port->phyMap[kPhy], 1);
    EXPECT_EQ(port->linkRate, 9) << "3 Gbit/s";
    EXPECT_EQ(root()->sasataMgr.phys[kPhy].pPort, port);
    EXPECT_EQ(root()->sasataMgr.phys[kPhy].phyUp, 1);
    EXPECT_EQ(phyOps(0x10), 40u) << "twenty at the port's return, twenty in its rediscovery";
    EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    EXPECT_EQ(port->pendingAckPhyId, 255u);
    EXPECT_EQ(root()->sasataMgr.hwEventAckRecords[kPhy].pending, 0u);
    EXPECT_EQ(port->discoveryOption, static_cast<u32>(DFL_DISCOVERY_OPTION_DYNAMIC));
    EXPECT_EQ(port->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_TRUE(acksOf(IOP_HW_EVENT_PHY_DOWN).empty());
    waitFor(r, 3000000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // A time-out arriving after the port came back tears it down again.
    domain().knobs().withholdEvents = true;
    domain().unplug(kPhy, c.lost);
    domain().expirePortTimer(kPhy);
    domain().knobs().withholdEvents = false;
    domain().releaseWithheldEvents();
    run(5000);
    EXPECT_EQ(device(kDisk), nullptr);
    EXPECT_EQ(acksOf(IOP_HW_EVENT_PHY_DOWN).size(), 1u);
    EXPECT_EQ(port->valid, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Events, PortBackTest,
    ::testing::Values(BackCase{"dfl_sasaata_phy_port_recover", PortState::LostComm},
                      BackCase{"dfl_sasata_phy_port_reset_complete", PortState::InReset}),
    [](const ::testing::TestParamInfo<BackCase>& i) {
        return i.param.lost == PortState::LostComm ? "Recover" : "ResetComplete";
    });

// A directly attached SATA disk's port comes back: the disk is operational
// again and serves, and the native SATA port is not rediscovered.
class SataPortBackTest : public PortEventTest, public ::testing::WithParamInterface<BackCase> {};

TEST_P(SataPortBackTest, DiskComesBackWithoutARediscovery) {
    const BackCase& c = GetParam();
    config.topology.attachSataDisk(kPhy);
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* sata = nullptr;
    for (Device_t* d : devices()) {
        sata = d->deviceType == DFL_DEVICE_TYPE_SATA ? d : sata;
    }
    ASSERT_NE(sata, nullptr);
    ASSERT_NE(sata->pTarget, nullptr);
    Port_t* pPort = sata->pPortContext;
    ASSERT_EQ(pPort->nativeSATAMode, 1);
    domain().unplug(kPhy, c.lost);
    run(5000);
    ASSERT_NE(sata->deviceState, 1u);
    bench.pd().clearDebug();
    domain().replug(kPhy);
    run(5000);
    EXPECT_TRUE(logged(std::string(c.name) + ": start.\n"));
    EXPECT_EQ(sata->deviceState, 1u);
    EXPECT_EQ(pPort->phyMap[kPhy], 1);
    EXPECT_EQ(pPort->pendingAckPhyId, 255u);
    EXPECT_FALSE(logged(std::string(c.name) + ": Trigger discovery now!\n"));
    EXPECT_FALSE(logged(std::string(c.name) + ": Trigger discovery later!\n"));
    EXPECT_EQ(phyOps(0x10), 0u) << "no SSP target to spin up";
    standin::SrbRecord& r =
        hbatest::newScsiSrb(bench, sata->pTarget, model::rw16(0x88, 8, 1), 512, true);
    bench.pd().startSrb(r);
    waitFor(r, 3000000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SataPortBackTest,
    ::testing::Values(BackCase{"dfl_sasaata_phy_port_recover", PortState::LostComm},
                      BackCase{"dfl_sasata_phy_port_reset_complete", PortState::InReset}),
    [](const ::testing::TestParamInfo<BackCase>& i) {
        return i.param.lost == PortState::LostComm ? "Recover" : "ResetComplete";
    });

// PORT_RESET_COMPLETE ends the hard resets of the port's devices: a device
// left non-operational by its reset is made operational in the controller
// (SET_DEVICE_STATE 1); one whose state is already 1 only loses the flag.
TEST_F(PortEventTest, ResetCompleteEndsTheHardResets) {
    upWithDisk();
    for (bool nonOperational : {true, false}) {
        SCOPED_TRACE(nonOperational);
        domain().clearRecords();
        disk->deviceState =
            (nonOperational ? DFL_DEVICE_STATE_NON_OPERATIONAL : DFL_DEVICE_STATE_OPERATIONAL) |
            DFL_DEVICE_RESET_ISSUED;
        domain().rawEvent(event(IOP_HW_EVENT_PORT_RESET_COMPLETE, 1));
        run(5000);
        EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
        EXPECT_EQ(domain().deviceStates().size(), nonOperational ? 1u : 0u);
        if (nonOperational) {
            EXPECT_EQ(domain().deviceStates()[0].handle, disk->registeredDeviceId);
            EXPECT_EQ(domain().deviceStates()[0].state, 1u);
        }
    }
    // PORT_RECOVER leaves a device whose reset is running as it is.
    disk->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL | DFL_DEVICE_RESET_ISSUED;
    domain().rawEvent(event(IOP_HW_EVENT_PORT_RECOVER, 1));
    run(5000);
    EXPECT_EQ(disk->deviceState, DFL_DEVICE_STATE_NON_OPERATIONAL | DFL_DEVICE_RESET_ISSUED);
    // And a port that is going does not come back.
    domain().rawEvent(event(IOP_HW_EVENT_PORT_RESET_COMPLETE, 8));
    run(5000);
    EXPECT_TRUE(logged("dfl_sasata_phy_port_reset_complete: portstate == 08\n"));
}

// ---- the disk serves again ---------------------------------------------------------------------

// A disk hard reset three times, with no success in between, still takes
// commands once its port's reset completes; the success clears its count.
// (Kept from commands at the limit, it could neither serve nor be removed.)
TEST_F(PortEventTest, DiskBackFromItsThirdResetServes) {
    upWithDisk();
    for (unsigned n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        controller().ssp().addFault(kDisk, SspFault::controller(19));
        standin::SrbRecord& r = startRead();
        waitFor(r, 5000000);
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUS_RESET);
        run(100000);
        EXPECT_EQ(disk->resetCount, n);
        EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    }
    standin::SrbRecord& r = startRead();
    waitFor(r, 5000000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(disk->resetCount, 0);
}

// A disk hard reset by the driver after a connection-loss status serves
// I/O again once its port's reset completes; requests that arrived while
// it was down waited on the recovery queue and go out then.
TEST_F(PortEventTest, DiskResetAfterAConnectionLossServesAgain) {
    config.domain.bounceUs = 1500000;
    upWithDisk();
    for (uint32_t status : {19u, 57u}) {
        SCOPED_TRACE(status);
        controller().ssp().addFault(kDisk, SspFault::controller(status));
        standin::SrbRecord& first = startRead();
        run(5000);
        ASSERT_TRUE(first.completed());
        EXPECT_EQ(first.srb.SrbStatus, SRB_STATUS_BUS_RESET);
        EXPECT_GE(phyOps(2), 1u) << "the disk's phy was hard reset";
        std::vector<standin::SrbRecord*> waiting;
        for (int i = 0; i < 3; i++) {
            waiting.push_back(&startRead());
        }
        run(5000);
        for (standin::SrbRecord* w : waiting) {
            EXPECT_FALSE(w->completed()) << "the disk is still in its reset";
        }
        EXPECT_FALSE(dfl_list_empty(&root()->ioMgr.ioRecoveryQueue));
        for (standin::SrbRecord* w : waiting) {
            waitFor(*w, 5000000);
            ASSERT_TRUE(w->completed());
            EXPECT_EQ(w->srb.SrbStatus, SRB_STATUS_SUCCESS);
        }
        EXPECT_EQ(disk->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
        EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioRecoveryQueue));
        domain().clearRecords();
        run(2000000);
    }
}

// The controller says a disk is not there (SSA_IO_NO_DEVICE) while its
// port still reaches it: the disk is removed, then found again, mapped and
// serving: a directly attached one added again through its phy (when the
// port lost its link meanwhile, once the link is back), one behind an
// expander by the port's rediscovery. (Removed alone, it was lost for
// good.)
struct LookAgainCase {
    const char* name;
    bool behindExpander;
    bool linkLostMeanwhile; // the port loses its link before the disk is added again
};

class LookAgainTest : public hbatest::DomainTest,
                      public ::testing::WithParamInterface<LookAgainCase> {
  protected:
    void SetUp() override { config.domain.autoPortTimeouts = false; }
};

TEST_P(LookAgainTest, DiskTheControllerCallsGoneIsFoundAgain) {
    const uint64_t expander = 0x500605B000000A00ull;
    if (GetParam().behindExpander) {
        attachBehindExpander(expander, model::NodeKind::SasDisk, kDisk, 3);
    } else {
        model::SasDisk d;
        d.address = kDisk;
        ASSERT_TRUE(config.topology.attach(kPhy, 1, config.topology.add(d)));
    }
    up();
    ASSERT_TRUE(gateOpen());
    ASSERT_NE(device(kDisk), nullptr);
    Target_t* before = device(kDisk)->pTarget;
    ASSERT_NE(before, nullptr);
    uint32_t handle = device(kDisk)->registeredDeviceId;
    controller().ssp().addFault(kDisk, SspFault::controller(7));
    standin::SrbRecord& r = hbatest::newScsiSrb(bench, before, model::rw16(0x88, 8, 1), 512, true);
    bench.pd().startSrb(r);
    run(1000000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_NO_DEVICE);
    bool deregistered = false;
    for (const model::DeregistrationRecord& d : domain().deregistrations()) {
        deregistered = deregistered || d.handle == handle;
    }
    EXPECT_TRUE(deregistered) << "the disk was removed";
    if (GetParam().linkLostMeanwhile) {
        domain().unplug(kPhy, PortState::LostComm);
        ticks(3);
        EXPECT_EQ(device(kDisk), nullptr);
        domain().replug(kPhy); // PORT_RECOVER
        run(5000);
    }
    ticks(3); // a directly attached one is registered again a tick later
    Device_t* again = device(kDisk);
    ASSERT_NE(again, nullptr) << "and found again";
    EXPECT_EQ(again->registered, 1);
    EXPECT_NE(again->registeredDeviceId, handle);
    ASSERT_NE(again->pTarget, nullptr);
    EXPECT_TRUE(again->pTarget->valid);
    standin::SrbRecord& next =
        hbatest::newScsiSrb(bench, again->pTarget, model::rw16(0x88, 8, 1), 512, true);
    bench.pd().startSrb(next);
    run(1000000);
    ASSERT_TRUE(next.completed());
    EXPECT_EQ(next.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Attachments, LookAgainTest,
                         ::testing::Values(LookAgainCase{"Direct", false, false},
                                           LookAgainCase{"DirectBackWithItsLink", false, true},
                                           LookAgainCase{"BehindAnExpander", true, false}),
                         [](const ::testing::TestParamInfo<LookAgainCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
