// Directly attached devices found by the crash-dump build: the whole road
// from phy-up to the device map runs within the initialisation's polled
// discovery, which opens the gate before HwInitialize returns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_sasata_device.h"
#include "model/cdb.h"
#include "model/queues.h"
#include "model/ssp_answer.h"
#include "osi_card.h"
#include "support/bench.h"

using namespace dfl_dump;

#include "support/disks.h"
#include "support/domain.h"

using hbatest::DiskTest;
using hbatest::DomainTest;
using hbatest::sasAddress;

namespace {

const uint64_t kDisk = sasAddress(4);

class DumpDomainTest : public DomainTest {
  protected:
    // The dump build reads no registry and prints at level 3.
    void SetUp() override { debugLevel = 0; }
    void upDump() {
        bench.addController(config);
        ASSERT_TRUE(bench.bringUp(/*dump=*/true));
    }
};

// With nothing attached the polled discovery runs its passes and returns:
// a drain that finds the queues empty ends each poll, so the whole
// initialisation takes about its 100 pauses of 10 ms, not minutes.
TEST_F(DumpDomainTest, NothingAttachedBringsUpWithinItsBoundedPasses) {
    uint64_t start = bench.pd().clock().nowUs();
    upDump();
    uint64_t took = bench.pd().clock().nowUs() - start;
    EXPECT_LT(took, 5000000u) << took << " us of virtual time";
    EXPECT_TRUE(mapped().empty());
}

TEST_F(DumpDomainTest, SasDiskIsFoundMappedAndTheGateOpenWithinInitialisation) {
    config.topology.attachSasDisk(1, kDisk);
    upDump();
    EXPECT_TRUE(gateOpen()) << "discovery ended within the polled wait";
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(d->deviceId, 99u) << "the last of the dump build's 100 records";
    Port_t* pPort = d->pPortContext;
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    std::vector<Target_t*> slots = mapped();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0]->pathId, 0);
    EXPECT_EQ(slots[0]->targetId, 0);
    EXPECT_EQ(slots[0]->pDevice, d);
    std::vector<model::ElementRecord> regs = consumed(OPC_INB_DEV_REGIST);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(word(regs[0], 1), portIdOf(1));
    EXPECT_EQ(word(regs[0], 2), 0x1A000003u);
    EXPECT_EQ(word(regs[0], 6), 99u << 16);
    EXPECT_EQ(domain().portControls().size(), 2u);
    // Twenty spin-up notices in a row meet the dump build's 16-element
    // inbound queue: what does not fit is not sent, and its request goes back.
    size_t refused = 0;
    for (const std::string& line : bench.pd().debugPrints()) {
        refused += line == "dfl_sasata_phy_local_phy_control: can not send the command.\n";
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(consumed(OPC_INB_LOCAL_PHY_CNTRL).size() + refused, 20u);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
    EXPECT_EQ(bench.adapter(0).busChanges, std::vector<UCHAR>{0});
}

// The dump build identifies a directly attached SATA disk too: mapped, its
// port's discovery over and the gate open.
TEST_F(DumpDomainTest, SataDiskIsIdentifiedMappedAndTheGateOpens) {
    config.topology.attachSataDisk(2);
    upDump();
    EXPECT_TRUE(gateOpen());
    ASSERT_EQ(devices().size(), 1u);
    ASSERT_EQ(domain().registrations().size(), 1u);
    EXPECT_EQ(domain().registrations()[0].deviceType, 2);
    EXPECT_TRUE(domain().deregistrations().empty());
    Device_t* d = devices()[0];
    EXPECT_EQ(d->satDevData.IDDeviceValid, 1u);
    EXPECT_EQ(mapped().size(), 1u);
    EXPECT_TRUE(logged("dfl_io_sata_identify_CB: set dev finished\n"));
    Port_t* pPort = portOfPhy(2);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
}

// The dump build runs no dynamic discovery: a refused registration of the
// directly attached disk, already registered or not, ends its port's
// discovery all the same, and the dump stack may send I/O.
class DumpRefusedTest : public DumpDomainTest, public ::testing::WithParamInterface<u32> {};

TEST_P(DumpRefusedTest, RefusedRegistrationEndsThePortsDiscovery) {
    model::RegistrationKnob knob;
    knob.status = GetParam();
    config.domain.registration[kDisk] = knob;
    config.topology.attachSasDisk(1, kDisk);
    upDump();
    EXPECT_TRUE(gateOpen());
    EXPECT_TRUE(devices().empty());
    Port_t* pPort = portOfPhy(1);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    if (GetParam() == FAILURE_DEVICE_ALREADY_REGISTERED) {
        // The handle it holds goes back.
        ASSERT_EQ(domain().deregistrations().size(), 1u);
        EXPECT_EQ(domain().deregistrations()[0].handle, domain().registrations()[0].handle);
    } else {
        EXPECT_TRUE(domain().deregistrations().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, DumpRefusedTest,
                         ::testing::Values(FAILURE_OUT_OF_RESOURCE,
                                           FAILURE_DEVICE_ALREADY_REGISTERED,
                                           FAILURE_DEVICE_TYPE_NOT_VALID));

// A read of the disk the dump build found, through its device map.
class DumpDiscoveredIoTest : public DiskTest {};

TEST_F(DumpDiscoveredIoTest, DiscoveredDiskAnswersARead) {
    up(/*dump=*/true);
    Target_t* t = mapDisk(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(controller().answers().commands(OPC_INB_DEV_REGIST), 1u) << "discovery's own";
    controller().domain().mutableTopology().sasDisks.at(0).data.write(
        7 * 512, 4, reinterpret_cast<const uint8_t*>("DUMP"));
    standin::SrbRecord& r = run(newScsi(t, model::rw10(0x28, 7, 1), 512, /*dataIn=*/true));
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(r.data.data(), "DUMP", 4), 0);
}

// Nothing re-issues the retry or recovery queues in the dump build: a read
// that must wait (a transport error within its retry budget, a device not
// yet operational again) is handed back busy, once, for the dump stack to
// send again, and no queue keeps it.
struct DumpWaitCase {
    const char* name;
    std::function<void(model::Controller&, Target_t*)> arrange;
};

class DumpWaitingReadTest : public DumpDiscoveredIoTest,
                            public ::testing::WithParamInterface<DumpWaitCase> {};

TEST_P(DumpWaitingReadTest, IsHandedBackBusyNotParked) {
    up(/*dump=*/true);
    Target_t* t = mapDisk(0);
    ASSERT_NE(t, nullptr);
    GetParam().arrange(controller(), t);
    standin::SrbRecord& r = run(newScsi(t, model::rw10(0x28, 7, 1), 512, /*dataIn=*/true));
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.completions, 1u);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUSY);
    EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioRetryQueue));
    EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioRecoveryQueue));
    EXPECT_EQ(t->numberOutstandingIOs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DumpWaitingReadTest,
    ::testing::Values(DumpWaitCase{"TransportErrorWithinTheBudget",
                                   [](model::Controller& c, Target_t*) {
                                       c.ssp().addFault(hbatest::diskAddress(0),
                                                        model::SspFault::controller(14, 0, 1));
                                   }},
                      DumpWaitCase{"DeviceNotOperational",
                                   [](model::Controller&, Target_t* t) {
                                       t->pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Every start attempt is followed by a drain, one that did not start as
// well: what the controller posted meanwhile is fetched before the request
// is handed back.
TEST_F(DumpDiscoveredIoTest, ARefusedStartStillFetchesWhatTheControllerPosted) {
    up(/*dump=*/true);
    Target_t* t = mapDisk(0);
    ASSERT_NE(t, nullptr);
    t->pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    model::OutboundMessage m;
    m.opcode = OPC_OUB_GENERAL_EVENT;
    m.payload.assign(16, 0);
    controller().queues().postAfter(0, 0, m);
    bench.pd().runFor(100);
    const model::OutboundQueueState& ob = controller().queues().outbound(0);
    ASSERT_NE(ob.producer, ob.consumer) << "posted and not yet fetched";
    standin::SrbRecord& r = newScsi(t, model::rw10(0x28, 7, 1), 512, /*dataIn=*/true);
    bench.pd().startSrb(r);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUSY);
    EXPECT_EQ(ob.consumer, ob.producer);
    t->pDevice->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
}

} // namespace
