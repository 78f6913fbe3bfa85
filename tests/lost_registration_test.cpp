// Registration answers the controller never sends, end to end: a port whose
// directly attached device (SAS disk, SATA disk, expander) is never answered
// waits for the answer as long as discovery waits for any registration
// (the three-second registration timer, six more times), then ends its
// discovery without the device, so that the first-load gate opens and the
// other ports' disks serve; an answer that comes after that gives its handle
// back, and one that comes within the wait starts the port's discovery as
// usual.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "support/expanders.h"

using hbatest::ExpanderTest;
using hbatest::sasAddress;

namespace {

using namespace hbatest::tree;

class LostRegistrationTest : public ExpanderTest {
  protected:
    // Takes the next registration answer whose handle the controller gave
    // the device of `address` (a directly attached SATA disk, for which the
    // controller makes its address up: 0): lost when `lateUs` is 0, else
    // posted that much later.
    void holdAnswerOf(uint64_t address, uint64_t lateUs) {
        controller().queues().setInterceptor(
            [this, address, lateUs](unsigned& queue, model::OutboundMessage& m) {
                if (taken || m.opcode != OPC_OUB_DEV_REGIST || m.payload.size() < 12) {
                    return true;
                }
                uint32_t handle = 0;
                std::memcpy(&handle, m.payload.data() + 8, 4);
                auto h = domain().handles().find(handle);
                if (h == domain().handles().end() ||
                    (address != 0 ? h->second.address != address : h->second.deviceType != 2)) {
                    return true;
                }
                taken = true;
                takenHandle = handle;
                takenAddress = h->second.address;
                if (lateUs != 0) {
                    controller().queues().postAfter(lateUs, queue, m);
                }
                return false;
            });
    }
    void upHolding(uint64_t address, uint64_t lateUs, unsigned ticks = 60) {
        bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
        bench.addController(config);
        holdAnswerOf(address, lateUs);
        ASSERT_TRUE(bench.bringUp(false));
        start = bench.pd().clock().nowUs();
        // The end of phy 1's discovery, to a tenth of a tick.
        for (unsigned n = 0; n < ticks * 10 && ended == 0; n++) {
            run(root()->dflConfig.UsecsPerTick / 10);
            Port_t* pPort = portOfPhy(1);
            if (pPort != nullptr && pPort->discoveryState == DFL_DISCOVERY_STATE_COMPLETED) {
                ended = bench.pd().clock().nowUs();
            }
        }
        runUntilGateOpens(ticks);
    }
    size_t deregistrationsOf(uint32_t handle) {
        size_t n = 0;
        for (const model::DeregistrationRecord& r : domain().deregistrations()) {
            n += r.handle == handle ? 1 : 0;
        }
        return n;
    }
    bool taken = false;
    uint32_t takenHandle = 0;
    uint64_t takenAddress = 0;
    uint64_t start = 0, ended = 0;
};

struct AttachedCase {
    const char* name;
    model::NodeKind kind; // SasDisk, SataDisk or Expander (with a disk behind it)
};

class LostAttachedRegistrationTest : public LostRegistrationTest,
                                     public testing::WithParamInterface<AttachedCase> {
  protected:
    // The device under test on phy 1; a SAS disk on phy 3 beside it.
    uint64_t attach() {
        config.topology.attachSasDisk(3, kD2);
        switch (GetParam().kind) {
            case model::NodeKind::SataDisk:
                config.topology.attachSataDisk(1);
                return 0;
            case model::NodeKind::Expander: {
                model::NodeRef r = rootExpander(kRoot, 6, 1);
                sasDiskBehind(r, 4, kD1);
                return kRoot;
            }
            default:
                config.topology.attachSasDisk(1, kD1);
                return kD1;
        }
    }
};

// The answer never comes: the port waits 3,000,000 microseconds seven
// times (about 28 s with one-second ticks), then ends its discovery without
// the device; the gate opens and the disk of the other port serves. (The
// port's first discovery was never started and the gate never opened.)
TEST_P(LostAttachedRegistrationTest, PortEndsItsDiscoveryAfterTheRegistrationWait) {
    uint64_t address = attach();
    upHolding(address, 0);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(gateOpen()) << "the gate waits for a port whose registration was lost";
    ASSERT_NE(ended, 0u);
    EXPECT_GE(ended - start, 21000000u) << "seven waits of three seconds at least";
    EXPECT_LE(ended - start, 30000000u) << "seven waits of four ticks at most";
    EXPECT_TRUE(logged("dfl_sasata_device_registration_timer_cb: "
                       "pDiscovery->deviceRegistrationRetries = 6.\n"));
    EXPECT_TRUE(logged("dfl_sasata_device_registration_timer_cb: retry failed.\n"));
    Port_t* pPort = portOfPhy(1);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(pPort->count, 0u) << "the device is given up";
    EXPECT_EQ(device(takenAddress), nullptr);
    EXPECT_EQ(device(kD1), nullptr) << "nothing behind it either";
    EXPECT_TRUE(writeAndReadBack(kD2, 5));
}

// The answer comes after the wait was given up: the handle it carries goes
// back to the controller, and the record and the request it held return to
// their pools.
TEST_P(LostAttachedRegistrationTest, AnswerAfterTheWaitGivesItsHandleBack) {
    uint64_t address = attach();
    size_t requests = 0;
    upHolding(address, 40000000);
    ASSERT_TRUE(gateOpen());
    requests = freeRequests();
    size_t records = freeDevices();
    run(15000000);
    ASSERT_NE(takenHandle, 0u);
    EXPECT_EQ(deregistrationsOf(takenHandle), 1u);
    EXPECT_EQ(domain().handles().count(takenHandle), 0u) << "the controller keeps the handle";
    EXPECT_EQ(device(takenAddress), nullptr);
    EXPECT_EQ(freeDevices(), records + 1);
    EXPECT_EQ(freeRequests(), requests + 1);
    EXPECT_TRUE(writeAndReadBack(kD2, 6));
}

// An answer that is only late (10 s, within the wait) starts the port's
// discovery as usual, and the wait ends with it.
TEST_P(LostAttachedRegistrationTest, AnswerWithinTheWaitStartsTheDiscovery) {
    uint64_t address = attach();
    upHolding(address, 10000000);
    ASSERT_TRUE(gateOpen());
    ticks(40);
    EXPECT_FALSE(logged("dfl_sasata_device_registration_timer_cb: retry failed.\n"));
    Device_t* d = device(takenAddress);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(d->registeredDeviceId, takenHandle);
    EXPECT_EQ(portOfPhy(1)->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    if (GetParam().kind != model::NodeKind::SataDisk) {
        EXPECT_EQ(portOfPhy(1)->firstDiscoveryStarted, 1u);
        EXPECT_TRUE(writeAndReadBack(kD1, 7));
    } else {
        EXPECT_NE(d->pTarget, nullptr) << "identified and mapped";
    }
    EXPECT_TRUE(writeAndReadBack(kD2, 7));
}

INSTANTIATE_TEST_SUITE_P(Attached, LostAttachedRegistrationTest,
                         testing::Values(AttachedCase{"SasDisk", model::NodeKind::SasDisk},
                                         AttachedCase{"SataDisk", model::NodeKind::SataDisk},
                                         AttachedCase{"Expander", model::NodeKind::Expander}),
                         [](const testing::TestParamInfo<AttachedCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

struct BehindCase {
    const char* name;
    model::NodeKind kind; // SasDisk or SataDisk behind the expander
};

class LostRegistrationBehindTest : public LostRegistrationTest,
                                   public testing::WithParamInterface<BehindCase> {
  protected:
    // An expander on phy 1 with a SAS disk and the disk under test, a SAS
    // disk on phy 6.
    void attach() {
        model::NodeRef r = rootExpander(kRoot, 6, 1);
        sasDiskBehind(r, 4, kD1);
        if (GetParam().kind == model::NodeKind::SataDisk) {
            sataDiskBehind(r, 3, kD3);
        } else {
            sasDiskBehind(r, 3, kD3);
        }
        config.topology.attachSasDisk(6, kD2);
    }
    bool slotMaps(uint64_t address) {
        for (Target_t* t : mapped()) {
            if (t->pDevice != nullptr && addressOf(t->pDevice) == address) {
                return true;
            }
        }
        return false;
    }
};

// A disk behind an expander whose registration answer never comes: the
// walk goes on without waiting for it, and the bus-change check (1,000,000
// microseconds, five more times) gives it up with the SATA disks it could
// not identify, its slot with it; the bus change is reported without it.
// (It stayed unregistered for good, in the slot the first-load remap gave
// it.)
TEST_P(LostRegistrationBehindTest, DiskIsGivenUpByTheBusChangeCheck) {
    attach();
    upHolding(kD3, 0);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(gateOpen());
    ticks(15);
    EXPECT_TRUE(logged("dfl_sasata_notify_buschange_timer_cb: Retry more than 5 times, nofify"));
    EXPECT_TRUE(logged(
        "dfl_sasata_notify_buschange_timer_cb: registration never answered, remove the device\n"));
    EXPECT_EQ(device(kD3), nullptr);
    EXPECT_FALSE(slotMaps(kD3));
    EXPECT_FALSE(bench.adapter(0).busChanges.empty());
    EXPECT_TRUE(writeAndReadBack(kD1, 8));
    EXPECT_TRUE(writeAndReadBack(kD2, 8));
}

// The answer comes after the disk was given up: its handle goes back.
TEST_P(LostRegistrationBehindTest, AnswerAfterTheDiskWasGivenUpGivesItsHandleBack) {
    attach();
    upHolding(kD3, 30000000);
    ASSERT_TRUE(gateOpen());
    ticks(15);
    ASSERT_EQ(device(kD3), nullptr);
    size_t records = freeDevices();
    ticks(20);
    EXPECT_EQ(deregistrationsOf(takenHandle), 1u);
    EXPECT_EQ(domain().handles().count(takenHandle), 0u);
    EXPECT_EQ(freeDevices(), records + 1);
    EXPECT_TRUE(writeAndReadBack(kD1, 9));
}

INSTANTIATE_TEST_SUITE_P(Behind, LostRegistrationBehindTest,
                         testing::Values(BehindCase{"SasDisk", model::NodeKind::SasDisk},
                                         BehindCase{"SataDisk", model::NodeKind::SataDisk}),
                         [](const testing::TestParamInfo<BehindCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// A gone port whose deregistration answers never come: once they have been
// waited for as long as a registration answer is (seven waits of three
// seconds), the port counts them given back, acknowledges its PHY_DOWN
// ({port, 7, phy}) and is freed, so that its port id serves the disk when
// it is plugged in again. Eight times over, on a controller with eight
// port ids. (The gone port waited for its last answer for good, its port
// id with it: by the seventh replug no port id was left and the disk could
// not come back.)
TEST_F(LostRegistrationTest,
       GonePortWhoseDeregistrationAnswerNeverComesIsFreedAndTheDiskComesBack) {
    config.domain.autoPortTimeouts = true;
    config.topology.attachSasDisk(1, kD1);
    config.topology.attachSasDisk(2, kD2);
    up(false, 40);
    ASSERT_TRUE(gateOpen());
    for (unsigned cycle = 0; cycle < 8; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Device_t* d = device(kD1);
        ASSERT_NE(d, nullptr);
        Port_t* pPort = d->pPortContext;
        u32 portId = pPort->portId;
        size_t acks = domain().acks().size();
        controller().answers().knobs(OPC_INB_DEREG_DEV).dropNext = 1;
        domain().unplug(1, model::PortState::LostComm);
        ticks(10);
        EXPECT_EQ(device(kD1), nullptr) << "the port is gone";
        EXPECT_EQ(domain().acks().size(), acks) << "acknowledged while its answer is waited for";
        ticks(20);
        ASSERT_EQ(domain().acks().size(), acks + 1);
        const model::AckRecord& ack = domain().acks().back();
        EXPECT_EQ(ack.portId, portId);
        EXPECT_EQ(ack.phyId, 1u);
        EXPECT_EQ(ack.event, 7u);
        EXPECT_TRUE(domain().owedAcks().empty());
        EXPECT_EQ(pPort->valid, 0u) << "the port is freed";
        domain().replug(1);
        ticks(10);
        EXPECT_TRUE(writeAndReadBack(kD1, 10 + cycle));
    }
    EXPECT_TRUE(writeAndReadBack(kD2, 20));
}

} // namespace
