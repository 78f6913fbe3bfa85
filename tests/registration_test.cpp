// The answers to device registration and deregistration, local phy
// control and hard reset, end to end against the controller model: every
// registration status, answers that come late, twice or with a tag that is
// not theirs, and the records and counts that only an answer's own request
// may change.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_sasata_device.h"
#include "support/domain.h"

using hbatest::DomainTest;
using hbatest::iombPayload;
using hbatest::sasAddress;
using model::PortState;

namespace {

const uint64_t kDisk = sasAddress(3);
const uint64_t kExpander = sasAddress(9);
const uint64_t kSataBehind = sasAddress(10);
const uint64_t kSasBehind = sasAddress(11);

class RegistrationTest : public DomainTest {
  protected:
    void SetUp() override { config.domain.autoPortTimeouts = false; }
    model::AnswerKnobs& knobs(uint16_t opcode) { return controller().answers().knobs(opcode); }
    // The last command of an opcode, and its tag.
    u32 lastTag(uint16_t opcode) {
        std::vector<model::ElementRecord> c = consumed(opcode);
        return c.empty() ? 0 : word(c.back(), 0);
    }
    bool tagBound(u32 tag) { return root()->ioMgr.hostTagNodes[tag].pIoRequest != nullptr; }
};

// ---- statuses ----------------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    u32 status;
    const char* line;
};

class RegistrationStatusTest : public RegistrationTest,
                               public ::testing::WithParamInterface<StatusCase> {};

// A refused registration of the directly attached disk removes it and ends
// its port's discovery, also when the answer comes after the gate's first
// look: the gate opens, nothing is mapped, and a handle the answer carried
// goes back.
TEST_P(RegistrationStatusTest, RefusedDirectDeviceIsRemovedAndThePortsDiscoveryEnds) {
    const StatusCase& c = GetParam();
    config.topology.attachSasDisk(1, kDisk);
    model::RegistrationKnob knob;
    knob.status = c.status;
    knob.times = 1;
    config.domain.registration[kDisk] = knob;
    bench.addController(config);
    knobs(OPC_INB_DEV_REGIST).delayUs = 3500000; // after the gate's first look, at tick 3
    bench.pd().registry().setDword(kParameters, "DebugLevel", 4);
    ASSERT_TRUE(bench.bringUp());
    runUntilGateOpens(20);
    EXPECT_TRUE(gateOpen()) << "the gate does not wait for a port with nothing left";
    EXPECT_TRUE(logged(c.line)) << bench.pd().debugText();
    EXPECT_EQ(device(kDisk), nullptr);
    EXPECT_TRUE(mapped().empty());
    EXPECT_EQ(freeDevices(), 256u);
    Port_t* pPort = portOfPhy(1);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(pPort->discovery.discoveryStatus, 2u);
    EXPECT_EQ(pPort->firstDiscoveryStarted, 0u);
    EXPECT_TRUE(traced("register error: status:" + [&] {
        char text[16];
        std::snprintf(text, sizeof(text), "%x", c.status);
        return std::string(text);
    }()));
    ASSERT_EQ(domain().registrations().size(), 1u);
    if (c.status == FAILURE_DEVICE_ALREADY_REGISTERED) {
        // Registered already: the handle it holds is given back.
        ASSERT_EQ(domain().deregistrations().size(), 1u);
        EXPECT_EQ(domain().deregistrations()[0].handle, domain().registrations()[0].handle);
        EXPECT_EQ(pPort->registeredDeviceCount, 0u);
    } else {
        EXPECT_TRUE(domain().deregistrations().empty());
        EXPECT_EQ(pPort->registeredDeviceCount, 0u);
    }
    EXPECT_TRUE(domain().handles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RegistrationStatusTest,
    ::testing::Values(
        StatusCase{"OutOfResource", 1,
                   "dfl_sasata_phy_device_registration_rsp: error, FAILURE_OUT_OF_RESOURCE.\n"},
        StatusCase{"AlreadyRegistered", 2,
                   "dfl_sasata_phy_device_registration_rsp: error, "
                   "FAILURE_DEVICE_ALREADY_REGISTERED.\n"},
        StatusCase{"InvalidPhyId", 3,
                   "dfl_sasata_phy_device_registration_rsp: error, FAILURE_INVALID_PHY_ID.\n"},
        StatusCase{"PhyIdAlreadyRegistered", 4,
                   "dfl_sasata_phy_device_registration_rsp: error, "
                   "FAILURE_PHY_ID_ALREADY_REGISTERED.\n"},
        StatusCase{
            "PortIdOutOfRange", 5,
            "dfl_sasata_phy_device_registration_rsp: error, FAILURE_PORT_ID_OUT_OF_RANGE.\n"},
        StatusCase{
            "PortNotValidState", 6,
            "dfl_sasata_phy_device_registration_rsp: error, FAILURE_PORT_NOT_VALID_STATE.\n"},
        StatusCase{"DeviceTypeNotValid", 7,
                   "dfl_sasata_phy_device_registration_rsp: error, "
                   "FAILURE_DEVICE_TYPE_NOT_VALID.\n"},
        StatusCase{"Unknown", 0x63,
                   "dfl_sasata_phy_device_registration_rsp: error, unkonw sataus = 0x63.\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// ---- answers that are not the request's own ----------------------------------------------------

// A second copy of the answer finds its request given back: nothing is
// registered, counted, mapped or discovered twice.
TEST_F(RegistrationTest, AnswerThatComesTwiceChangesNothingTheSecondTime) {
    config.topology.attachSasDisk(1, kDisk);
    bench.addController(config);
    knobs(OPC_INB_DEV_REGIST).duplicates = 1;
    bench.pd().registry().setDword(kParameters, "DebugLevel", 4);
    ASSERT_TRUE(bench.bringUp());
    runUntilGateOpens(20);
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(logged("dfl_sasata_phy_device_registration_rsp: error, pIoRequest == NULL.\n"));
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(d->pPortContext->registeredDeviceCount, 1u);
    EXPECT_EQ(mapped().size(), 1u);
    EXPECT_TRUE(domain().deregistrations().empty());
    EXPECT_EQ(consumed(OPC_INB_SAS_HW_EVENT_ACK).size(), 0u);
    // One full run: the spin-up notices went out once.
    EXPECT_EQ(consumed(OPC_INB_LOCAL_PHY_CNTRL).size(), 20u);
}

TEST_F(RegistrationTest, AnswerWithATagOutsideTheTableIsRefused) {
    config.topology.attachSasDisk(1, kDisk);
    bench.addController(config);
    knobs(OPC_INB_DEV_REGIST).tag = 0x10000;
    bench.pd().registry().setDword(kParameters, "DebugLevel", 4);
    ASSERT_TRUE(bench.bringUp());
    run(20000);
    EXPECT_TRUE(
        logged("dfl_sasata_phy_device_registration_rsp: error, invalid hostTag = 65536.\n"));
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->registered, 0);
    EXPECT_EQ(d->deviceState, static_cast<u32>(DFL_DEVICE_STATE_NON_OPERATIONAL));
    EXPECT_EQ(d->pPortContext->registeredDeviceCount, 0u);
    EXPECT_TRUE(tagBound(lastTag(OPC_INB_DEV_REGIST))) << "its request still waits";
    EXPECT_TRUE(mapped().empty());
}

// Each answer handler takes only a live request of its own command: an
// answer whose tag names another command's request leaves that request
// where it is and touches nothing.
TEST_F(RegistrationTest, AnswersNamingAnotherCommandsRequestAreIgnored) {
    config.topology.attachSasDisk(1, kDisk);
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* d = device(kDisk);
    Port_t* pPort = d->pPortContext;
    // A LOCAL_PHY_CNTRL whose answer the controller keeps back.
    knobs(OPC_INB_LOCAL_PHY_CNTRL).dropNext = 1;
    ASSERT_EQ(dfl_sasata_phy_local_phy_control(root(), 0, 1, DFL_LOCAL_PHY_NOTIFY_SPINUP), 0u);
    run(2000);
    u32 phyTag = lastTag(OPC_INB_LOCAL_PHY_CNTRL);
    ASSERT_TRUE(tagBound(phyTag));
    // A DEREG_DEV whose answer is kept back too.
    knobs(OPC_INB_DEREG_DEV).dropNext = 1;
    Device_t copy = *d;
    size_t free = freeRequests();

    std::vector<u8> reg = iombPayload({phyTag, 0, 0x4777});
    EXPECT_EQ(dfl_sasata_phy_device_registration_rsp(root(), reg.data()), 1u);
    std::vector<u8> dereg = iombPayload({phyTag, 0});
    EXPECT_EQ(dfl_sasata_phy_deregister_device_handle_rsp(root(), dereg.data()), 1u);
    EXPECT_TRUE(tagBound(phyTag));
    EXPECT_EQ(freeRequests(), free);
    EXPECT_EQ(d->registeredDeviceId, copy.registeredDeviceId);
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(pPort->registeredDeviceCount, 1u);
    // Its own answer gives it back.
    std::vector<u8> phy = iombPayload({phyTag, 1u | 0x10u << 8, 0});
    EXPECT_EQ(dfl_sasata_phy_local_phy_control_rsp(root(), phy.data()), 0u);
    EXPECT_FALSE(tagBound(phyTag));
    EXPECT_EQ(freeRequests(), free + 1);
}

// The registration is answered after the device went with its port: the
// handle goes back to the controller, the record to the pool, and nothing
// of the port (freed, or taken again) is touched.
TEST_F(RegistrationTest, LateRegistrationAnswerAfterThePortWentGivesTheHandleBack) {
    config.topology.attachSasDisk(1, kDisk);
    bench.addController(config);
    knobs(OPC_INB_DEV_REGIST).delayUs = 20000;
    ASSERT_TRUE(bench.bringUp());
    run(1000);
    ASSERT_EQ(consumed(OPC_INB_DEV_REGIST).size(), 1u);
    Port_t* pPort = portOfPhy(1);
    ASSERT_NE(pPort, nullptr);
    EXPECT_TRUE(mapped().empty()) << "mapped only once the registration is accepted";
    domain().unplug(1, PortState::Invalid);
    run(5000);
    EXPECT_EQ(device(kDisk), nullptr);
    EXPECT_EQ(pPort->valid, 0) << "gone, acknowledged and freed";
    EXPECT_EQ(freeDevices(), 255u) << "the record waits for its answer";
    gDebgLevel = 2;
    run(50000);
    const std::vector<std::string>& lines = bench.pd().debugPrints();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "dfl_sasata_phy_device_registration_rsp: The port is down and the device "
                        "has been removed\n"),
              lines.end())
        << bench.pd().debugText();
    EXPECT_FALSE(traced("register error"));
    ASSERT_EQ(domain().registrations().size(), 1u);
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(domain().deregistrations()[0].handle, domain().registrations()[0].handle);
    EXPECT_EQ(domain().deregistrations()[0].status, 0u);
    EXPECT_TRUE(domain().handles().empty());
    EXPECT_EQ(freeDevices(), 256u);
    EXPECT_EQ(pPort->valid, 0);
    EXPECT_EQ(pPort->registeredDeviceCount, 0u);
    EXPECT_TRUE(mapped().empty());
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A deregistration answered after the device came back on another port
// (the gone one waits for that answer): the gone port is acknowledged and
// freed, the new port's count and the record's new user keep what they
// have. With a pool of one record the new user is the same record; with
// the default pool it is another one. The same when the controller answers
// the deregistration with an error: the handle was given up with the
// device all the same.
struct LateDeregistrationCase {
    u32 maxTargets;
    u32 status;
};

class LateDeregistrationTest : public RegistrationTest,
                               public ::testing::WithParamInterface<LateDeregistrationCase> {};

TEST_P(LateDeregistrationTest, AnswerLeavesTheRetakenPortAndRecordAlone) {
    u32 maxTargets = GetParam().maxTargets;
    bench.pd().registry().setDword(kParameters, "MaxTargets", maxTargets);
    config.topology.attachSasDisk(1, kDisk);
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* before = device(kDisk);
    ASSERT_NE(before, nullptr);
    Port_t* pPort = before->pPortContext;
    knobs(OPC_INB_DEREG_DEV).delayUs = 50000;
    if (GetParam().status != 0) {
        knobs(OPC_INB_DEREG_DEV).status = GetParam().status;
    }
    domain().unplug(1, PortState::Invalid);
    run(5000);
    ASSERT_EQ(device(kDisk), nullptr);
    domain().replug(1);
    run(5000);
    Device_t* again = device(kDisk);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again == before, maxTargets == 1);
    Port_t* pNew = again->pPortContext;
    ASSERT_NE(pNew, pPort) << "the gone port waits for its deregistration";
    EXPECT_EQ(pPort->valid, 1);
    ASSERT_EQ(again->registered, 1);
    EXPECT_EQ(pNew->registeredDeviceCount, 1u);
    run(100000); // the old deregistration is answered
    ASSERT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(domain().deregistrations()[0].status, GetParam().status);
    EXPECT_EQ(pPort->valid, 0) << "acknowledged and freed";
    size_t acks = 0;
    for (const model::AckRecord& a : domain().acks()) {
        acks += a.event == IOP_HW_EVENT_PHY_DOWN ? 1 : 0;
    }
    EXPECT_EQ(acks, 1u);
    EXPECT_EQ(pNew->registeredDeviceCount, 1u);
    EXPECT_EQ(again->registered, 1);
    EXPECT_EQ(again->valid, 1);
    EXPECT_EQ(again->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    EXPECT_NE(again->registeredDeviceId, 0u);
    ASSERT_NE(again->pTarget, nullptr);
    EXPECT_EQ(again->pTarget->valid, 1);
}

INSTANTIATE_TEST_SUITE_P(Pools, LateDeregistrationTest,
                         ::testing::Values(LateDeregistrationCase{1, 0},
                                           LateDeregistrationCase{256, 0},
                                           LateDeregistrationCase{1, 2},
                                           LateDeregistrationCase{256, 2}),
                         [](const ::testing::TestParamInfo<LateDeregistrationCase>& i) {
                             return "Pool" + std::to_string(i.param.maxTargets) + "Status" +
                                    std::to_string(i.param.status);
                         });

// The DEREG_DEV answers: the device's registration and the port's count go
// on success; an unknown handle named for a device that still holds its
// registration changes nothing.
TEST_F(RegistrationTest, DeregistrationOfAnUnknownHandleChangesNothing) {
    config.topology.attachSasDisk(1, kDisk);
    up();
    Device_t* d = device(kDisk);
    Port_t* pPort = d->pPortContext;
    u32 handle = d->registeredDeviceId;
    d->registeredDeviceId = 0x7777; // a handle the controller does not hold
    expectNoModelErrors = false;
    ASSERT_EQ(dfl_sasata_deregister_dev_handle(root(), d), 0u);
    run(2000);
    EXPECT_TRUE(
        logged("dfl_sasata_phy_deregister_device_handle_rsp: error, DFL_INVALID_HANDLE.\n"));
    EXPECT_TRUE(traced("deregister device error: State:2"));
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(pPort->registeredDeviceCount, 1u);
    d->registeredDeviceId = handle;
}

// ---- local phy control -------------------------------------------------------------------------

TEST_F(RegistrationTest, LocalPhyControlRefusesPhysTheControllerDoesNotHave) {
    up();
    u32 phys = root()->mpiConfigTable.numOfPHYs;
    ASSERT_EQ(phys, 8u);
    EXPECT_EQ(dfl_sasata_phy_local_phy_control(root(), 0, phys, DFL_LOCAL_PHY_HARD_RESET), 1u);
    EXPECT_TRUE(logged("dfl_sasata_phy_local_phy_control: invalid phy ID.\n"));
    EXPECT_EQ(dfl_sasata_phy_local_phy_control(root(), 0, 2, 7), 0u);
    EXPECT_TRUE(logged("dfl_sasata_phy_local_phy_control: Unknown operation\n"));
    run(2000);
    EXPECT_TRUE(consumed(OPC_INB_LOCAL_PHY_CNTRL).empty());
}

TEST_F(RegistrationTest, LocalPhyControlSendsThePhyAndOperationAndTheAnswerGivesTheRequestBack) {
    up();
    size_t free = freeRequests();
    const u32 operations[] = {1, 2, 0x10, 0x12, 0x20};
    for (u32 op : operations) {
        ASSERT_EQ(dfl_sasata_phy_local_phy_control(root(), 0, 6, op), 0u);
    }
    run(5000);
    std::vector<model::ElementRecord> sent = consumed(OPC_INB_LOCAL_PHY_CNTRL);
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(word(sent[i], 1), 6u | operations[i] << 8);
    }
    EXPECT_EQ(freeRequests(), free);
}

// Reading the error counters of a phy whose latch never clears: 100 reads,
// the counters still read, the window back at 0 and LCLK as it was.
TEST_F(RegistrationTest, ErrorCountersAreReadEvenWhenTheLatchNeverClears) {
    up();
    const u32 block = 0x40000 + (1u << 14); // phy 5
    controller().setChipMemory(0x58, 0x41);
    controller().setChipMemory(block + 0x1034, 0x11);
    controller().setChipMemory(block + 0x1044, 0x55);
    size_t writes = controller().firmware().chipWrites().size();
    EXPECT_EQ(dfl_sasata_phy_local_phy_control(root(), 0, 5, DFL_LOCAL_PHY_ERROR_COUNTERS), 1u);
    EXPECT_TRUE(
        logged("dfl_sasata_phy_local_phy_control: Timeout,SPC_COUNTER_CNTL value = 00000001\n"));
    EXPECT_TRUE(logged("dfl_sasata_phy_local_phy_control: INV_DW_COUNT 0x11\n"));
    EXPECT_TRUE(logged("dfl_sasata_phy_local_phy_control: PHY_RESET_COUNT 0x55\n"));
    EXPECT_EQ(controller().windowTranslation(), 0u);
    const auto& all = controller().firmware().chipWrites();
    std::vector<std::pair<u32, u32>> mine;
    for (size_t i = writes; i < all.size(); i++) {
        mine.push_back({all[i].address, all[i].value});
    }
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0], std::make_pair(0x58u, 0x01u)) << "the counter gate opened";
    EXPECT_EQ(mine[1], std::make_pair(block + 0x1030, 1u)) << "latch";
    EXPECT_EQ(mine[2], std::make_pair(0x58u, 0x41u)) << "LCLK restored";
}

// ---- hard reset --------------------------------------------------------------------------------

TEST_F(RegistrationTest, HardResetOfADirectDeviceResetsEveryPhyOfItsPortOnce) {
    config.topology.attachSasDisk(4, kDisk, 2);
    up();
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    size_t before = consumed(OPC_INB_LOCAL_PHY_CNTRL).size();
    EXPECT_EQ(dfl_sasata_hardreset_device(root(), d), 0u);
    EXPECT_EQ(d->deviceState & DFL_DEVICE_RESET_ISSUED, static_cast<u32>(DFL_DEVICE_RESET_ISSUED));
    EXPECT_EQ(d->resetCount, 1);
    EXPECT_EQ(dfl_sasata_hardreset_device(root(), d), 0u) << "in progress: nothing more is sent";
    run(200);
    std::vector<model::ElementRecord> sent = consumed(OPC_INB_LOCAL_PHY_CNTRL);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(word(sent[before], 1), 4u | 2u << 8);
    EXPECT_EQ(word(sent[before + 1], 1), 5u | 2u << 8);
    EXPECT_EQ(d->resetCount, 1);
}

TEST_F(RegistrationTest, FourthHardResetRemovesTheDevice) {
    config.topology.attachSasDisk(1, kDisk);
    up();
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    d->resetCount = 3;
    EXPECT_EQ(dfl_sasata_hardreset_device(root(), d), 1u);
    EXPECT_EQ(device(kDisk), nullptr);
    run(2000);
    EXPECT_EQ(domain().deregistrations().size(), 1u);
    EXPECT_EQ(dfl_sasata_hardreset_device(root(), nullptr), 1u);
    EXPECT_EQ(dfl_sasata_hardreset_device(root(), d), 1u) << "a record not in use";
}

// ---- device add --------------------------------------------------------------------------------

TEST_F(RegistrationTest, AtaSignaturesAreClassifiedInTableOrder) {
    struct Case {
        u8 signature[5];
        u32 type;
    };
    const Case cases[] = {
        {{1, 1, 0x00, 0x00, 0xA0}, DFL_SATA_DEVICE_TYPE_ATA},
        {{1, 1, 0x00, 0x00, 0x00}, DFL_SATA_DEVICE_TYPE_ATA},
        {{1, 1, 0x00, 0x00, 0x10}, DFL_SATA_DEVICE_TYPE_UNKNOWN},
        {{1, 1, 0x14, 0xEB, 0x00}, DFL_SATA_DEVICE_TYPE_ATAPI},
        {{1, 1, 0x14, 0xEB, 0x10}, DFL_SATA_DEVICE_TYPE_ATAPI},
        {{1, 1, 0x69, 0x96, 0x00}, DFL_SATA_DEVICE_TYPE_PORT_MULTIPLIER},
        {{1, 1, 0x69, 0x96, 0xA0}, DFL_SATA_DEVICE_TYPE_UNKNOWN},
        {{1, 1, 0x3C, 0xC3, 0x00}, DFL_SATA_DEVICE_TYPE_SEMB},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DFL_SATA_DEVICE_TYPE_NO_DEVICE},
        {{2, 1, 0x00, 0x00, 0x00}, DFL_SATA_DEVICE_TYPE_UNKNOWN},
        {{0, 0, 0, 0, 0}, DFL_SATA_DEVICE_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dfl_sasata_get_sata_device_type(c.signature), c.type)
            << int(c.signature[0]) << " " << int(c.signature[2]) << " " << int(c.signature[4]);
    }
}

// A SATA disk behind an expander, added as the walk adds it: it registers
// as STP with no flags, whoever held its record before; reported again as
// a SAS device, its record is found by its address and removed.
TEST_F(RegistrationTest, SataDeviceBehindAnExpanderRegistersWithoutFlagsAndIsFoundByItsAddress) {
    ASSERT_NO_FATAL_FAILURE(
        attachBehindExpander(kExpander, model::NodeKind::SataDisk, kSataBehind, 2));
    config.topology.expanders[0].phys[2].vacant = true; // the test adds it in the walk's place
    up();
    Device_t* expander = device(kExpander);
    ASSERT_NE(expander, nullptr);
    Port_t* pPort = expander->pPortContext;
    // The next record's previous user registered with flags.
    Device_t* next = DFL_CONTAINER_OF(root()->sasataMgr.freeDeviceList.flink, Device_t, freeLink);
    next->regDevFlags = 0x31;

    DeviceIdentifyRecord_t record = walkRecord(model::NodeKind::SataDisk, kSataBehind, 2, 9);
    Device_t* d = dfl_sasata_sata_device_add(root(), pPort, &record, nullptr);
    ASSERT_EQ(d, next);
    EXPECT_EQ(d->regDevFlags, 0);
    run(2000);
    const model::RegistrationRecord& r = domain().registrations().back();
    EXPECT_EQ(r.address, kSataBehind);
    EXPECT_EQ(r.flags, 0x2) << "the fixed bit only";
    EXPECT_EQ(r.deviceType, 0) << "STP behind an expander";
    EXPECT_EQ(r.linkRate, 9);
    EXPECT_EQ(r.phyId, 0);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(d->registered, 1);

    record.targetProtocols = 0x08;
    record.sasDeviceType = 1;
    size_t registrations = domain().registrations().size();
    EXPECT_EQ(dfl_sasata_sas_device_add(root(), pPort, &record), nullptr);
    EXPECT_EQ(device(kSataBehind), nullptr) << "the SATA record reported as SAS is removed";
    run(2000);
    EXPECT_EQ(domain().registrations().size(), registrations) << "not registered as SAS";
    EXPECT_EQ(domain().deregistrations().size(), 1u);
}

// A device reported again while its registration is still out (as a walk
// that sees it twice reports it) is registered once: one REG_DEV, one
// count, and the device mapped when the answer comes.
TEST_F(RegistrationTest, DeviceReportedAgainBeforeItsAnswerIsRegisteredOnce) {
    ASSERT_NO_FATAL_FAILURE(
        attachBehindExpander(kExpander, model::NodeKind::SasDisk, kSasBehind, 3));
    config.topology.expanders[0].phys[3].vacant = true; // the test adds it in the walk's place
    up();
    Device_t* expander = device(kExpander);
    ASSERT_NE(expander, nullptr);
    Port_t* pPort = expander->pPortContext;
    u32 countBefore = pPort->registeredDeviceCount;
    size_t sent = consumed(OPC_INB_DEV_REGIST).size();
    controller().answers().knobs(OPC_INB_DEV_REGIST).delayUs = 50000;

    DeviceIdentifyRecord_t record =
        walkRecord(model::NodeKind::SasDisk, kSasBehind, 3, pPort->linkRate);
    Device_t* first = dfl_sasata_sas_device_add(root(), pPort, &record);
    ASSERT_NE(first, nullptr);
    run(1000);
    EXPECT_EQ(dfl_sasata_sas_device_add(root(), pPort, &record), first);
    run(200000);
    EXPECT_EQ(consumed(OPC_INB_DEV_REGIST).size(), sent + 1);
    ASSERT_EQ(device(kSasBehind), first);
    EXPECT_EQ(first->registered, 1);
    EXPECT_NE(first->pTarget, nullptr);
    EXPECT_EQ(pPort->registeredDeviceCount, countBefore + 1);
}

} // namespace
