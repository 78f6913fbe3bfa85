// Directly attached devices found end to end: the phy-up forms the port,
// the device is added and registered (the REG_DEV bytes as the controller
// got them), the registration answer maps a SAS target and starts the
// port's first full discovery, whose end reports the bus change and lets
// the first-load gate open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_phy_event.h"
#include "domain/dfl_sasata_device.h"
#include "support/domain.h"

using hbatest::DomainTest;
using hbatest::listLength;
using hbatest::sasAddress;

namespace {

const uint64_t kDisk = sasAddress(1);
const uint64_t kExpander = sasAddress(7);

class DomainDiscoveryTest : public DomainTest {
  protected:
    // The REG_DEV commands the controller got, one expected.
    model::ElementRecord onlyRegistration() {
        std::vector<model::ElementRecord> regs = consumed(OPC_INB_DEV_REGIST);
        EXPECT_EQ(regs.size(), 1u);
        return regs.empty() ? model::ElementRecord{} : regs[0];
    }
    static uint64_t regAddress(const model::ElementRecord& e) {
        uint64_t a = 0;
        for (unsigned b = 16; b < 24; b++) {
            a = a << 8 | e.bytes[4 + b];
        }
        return a;
    }
    static bool zeroFrom(const model::ElementRecord& e, unsigned from) {
        for (unsigned b = from; b < 60; b++) {
            if (e.bytes[4 + b] != 0) {
                return false;
            }
        }
        return true;
    }
    unsigned validPorts() {
        unsigned n = 0;
        for (const Port_t& p : root()->sasataMgr.habPorts) {
            n += p.valid;
        }
        return n;
    }
    std::vector<model::PhyControlRecord> phyControls(uint8_t op) {
        std::vector<model::PhyControlRecord> out;
        for (const model::PhyControlRecord& r : domain().phyControls()) {
            if (r.op == op) {
                out.push_back(r);
            }
        }
        return out;
    }
};

TEST_F(DomainDiscoveryTest, SasDiskFormsItsPortRegistersMapsAndIsDiscovered) {
    config.topology.attachSasDisk(2, kDisk);
    up();
    ASSERT_TRUE(gateOpen());
    unsigned portId = portIdOf(2);
    Port_t* pPort = portOf(portId);
    ASSERT_NE(pPort, nullptr);

    // The port.
    const Phy_t& phy = root()->sasataMgr.phys[2];
    EXPECT_EQ(phy.pPort, pPort);
    EXPECT_EQ(phy.phyUp, 1);
    for (unsigned i = 0; i < DFL_MAX_PHYS; i++) {
        EXPECT_EQ(pPort->phyMap[i], i == 2 ? 1 : 0) << i;
    }
    EXPECT_EQ(uint64_t(pPort->sasRemoteAddressHi) << 32 | pPort->sasRemoteAddressLo, kDisk);
    EXPECT_EQ(pPort->sasLocalAddressHi, phy.sasAddressHi);
    EXPECT_EQ(pPort->sasLocalAddressLo, phy.sasAddressLo);
    EXPECT_EQ(pPort->linkRate, 10);
    EXPECT_EQ(pPort->directAttatchedSASEndDevice, 1);
    EXPECT_EQ(pPort->nativeSATAMode, 0);
    EXPECT_EQ(pPort->portState, static_cast<u32>(PORT_VALID));
    EXPECT_EQ(pPort->count, 1u);
    EXPECT_EQ(pPort->registeredDeviceCount, 1u);

    // The device, registered under the controller's handle.
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->deviceType, DFL_DEVICE_TYPE_SAS);
    EXPECT_EQ(d->SASSpecDeviceType, 1);
    EXPECT_EQ(d->targetProtocols, 0x08);
    EXPECT_EQ(d->directlyAttached, 1);
    EXPECT_EQ(d->expDevice, nullptr);
    EXPECT_EQ(d->attachedPhyId, 2u);
    EXPECT_EQ(d->deviceId, 255u) << "the first record handed out is the pool's last";
    EXPECT_EQ(d->pPortContext, pPort);
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(d->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
    const model::DeviceHandle* h = domain().handleOf(kDisk, portId);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->registeredDeviceId, h->handle);
    EXPECT_NE(d->registeredDeviceId, d->deviceId);

    // REG_DEV as it went to the controller.
    model::ElementRecord reg = onlyRegistration();
    EXPECT_EQ(header(reg), 0x81002016u);
    EXPECT_EQ(word(reg, 1), portId);
    EXPECT_EQ(word(reg, 2), 0x1A000003u) << "SAS at 6 Gbit/s, flags 1 and the fixed bit";
    EXPECT_EQ(word(reg, 3), 2000u);
    EXPECT_EQ(regAddress(reg), kDisk);
    EXPECT_EQ(word(reg, 6), 255u << 16);
    EXPECT_TRUE(zeroFrom(reg, 28));

    // PORT_CONTROL: the recovery time, then the reset time.
    const auto& controls = domain().portControls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].op, DFL_PORT_SET_PORT_RECOVERY_TIME);
    EXPECT_EQ(controls[0].param0, 20u);
    EXPECT_EQ(controls[1].op, DFL_PORT_SET_PORT_RESET_TIME);
    EXPECT_EQ(controls[1].param0, 3u);
    EXPECT_EQ(controls[0].portId, portId);

    // The device-map entry.
    std::vector<Target_t*> slots = mapped();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0]->pathId, 0);
    EXPECT_EQ(slots[0]->targetId, 0);
    EXPECT_EQ(slots[0]->pDevice, d);
    EXPECT_EQ(d->pTarget, slots[0]);

    // The first full discovery ran its two stages and ended.
    EXPECT_EQ(pPort->firstDiscoveryStarted, 1u);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(pPort->discovery.discoveryStatus, 2u);
    EXPECT_EQ(pPort->discovery.discoveryType, static_cast<u32>(DFL_DISCOVERY_TYPE_SATA));
    EXPECT_TRUE(
        traced("discover start: discoveryOption:0,deviceId:ff,deviceType:1,discoverytype:0"));
    EXPECT_TRUE(
        traced("discover start: discoveryOption:0,deviceId:ff,deviceType:1,discoverytype:1"));
    // The SSP end device is let spin up on its phy, twenty times.
    std::vector<model::PhyControlRecord> spinups = phyControls(0x10);
    EXPECT_EQ(spinups.size(), 20u);
    for (const model::PhyControlRecord& r : spinups) {
        EXPECT_EQ(r.phy, 2);
    }

    // The bus change reaches the port driver once the gate is open, once.
    ticks(4);
    EXPECT_EQ(bench.adapter(0).busChanges, std::vector<UCHAR>{0});
    EXPECT_EQ(pPort->discovery.devmapChanged, 0u);
    ticks(4);
    EXPECT_EQ(bench.adapter(0).busChanges.size(), 1u);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE)) << "every answer came back";
}

// A directly attached SATA disk is registered as such, identified and
// mapped; its IDENTIFY completion ends its port's discovery and the gate
// opens.
TEST_F(DomainDiscoveryTest, SataDiskIsRegisteredDirectlyIdentifiedAndMapped) {
    config.topology.attachSataDisk(3);
    up();
    ASSERT_TRUE(gateOpen());
    unsigned portId = portIdOf(3);
    Port_t* pPort = portOf(portId);
    ASSERT_NE(pPort, nullptr);
    const Phy_t& phy = root()->sasataMgr.phys[3];
    EXPECT_EQ(pPort->nativeSATAMode, 1);
    EXPECT_EQ(pPort->sasRemoteAddressHi, phy.sasAddressLo + 3);
    EXPECT_EQ(pPort->sasRemoteAddressLo, phy.sasAddressHi);
    const model::SignatureFis& fis = controller().domain().topology().sataDisks[0].signature;
    const u8 signature[5] = {fis[12], fis[4], fis[5], fis[6], fis[7]};
    EXPECT_EQ(std::memcmp(pPort->sataSignature, signature, 5), 0);
    EXPECT_EQ(dfl_sasata_get_sata_device_type(pPort->sataSignature),
              static_cast<u32>(DFL_SATA_DEVICE_TYPE_ATA));

    uint64_t made = uint64_t(phy.sasAddressLo + 3) << 32 | phy.sasAddressHi;
    model::ElementRecord reg = onlyRegistration();
    EXPECT_EQ(word(reg, 1), portId | 3u << 4) << "the phy of a directly attached SATA device";
    EXPECT_EQ(word(reg, 2), 0x2A000002u) << "direct SATA at the port's rate, no flags";
    EXPECT_EQ(word(reg, 3), 2000u);
    EXPECT_EQ(regAddress(reg), made);
    ASSERT_EQ(domain().registrations().size(), 1u);
    EXPECT_EQ(domain().registrations()[0].status, 0u);

    // Registered, identified with one IDENTIFY DEVICE and mapped.
    EXPECT_TRUE(domain().deregistrations().empty());
    EXPECT_EQ(consumed(OPC_INB_SATA_START).size(), 1u);
    Device_t* d = device(made);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->satDevData.IDDeviceValid, 1u);
    ASSERT_EQ(mapped().size(), 1u);
    EXPECT_EQ(mapped()[0]->pDevice, d);
    EXPECT_EQ(freeDevices(), 255u);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(pPort->discovery.discoveryStatus, 2u);
    // A native SATA port gets the reset time only.
    const auto& controls = domain().portControls();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].op, DFL_PORT_SET_PORT_RESET_TIME);
    EXPECT_EQ(controls[0].param0, 3u);
}

TEST_F(DomainDiscoveryTest, WidePortTakesEveryPhyOfItsAddressWithOneDevice) {
    config.topology.attachSasDisk(4, kDisk, 2);
    up();
    ASSERT_TRUE(gateOpen());
    unsigned portId = portIdOf(4);
    EXPECT_EQ(portIdOf(5), portId);
    Port_t* pPort = portOf(portId);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->phyMap[4], 1);
    EXPECT_EQ(pPort->phyMap[5], 1);
    EXPECT_EQ(root()->sasataMgr.phys[4].pPort, pPort);
    EXPECT_EQ(root()->sasataMgr.phys[5].pPort, pPort);
    EXPECT_EQ(validPorts(), 1u);
    EXPECT_EQ(devices().size(), 1u);
    onlyRegistration();
    EXPECT_EQ(domain().portControls().size(), 2u) << "the second phy only widens the port";
    EXPECT_EQ(mapped().size(), 1u);
    // Spin-up goes to the port's lowest phy.
    std::vector<model::PhyControlRecord> spinups = phyControls(0x10);
    EXPECT_EQ(spinups.size(), 20u);
    for (const model::PhyControlRecord& r : spinups) {
        EXPECT_EQ(r.phy, 4);
    }
}

// A SAS_PHY_UP that names no valid port, while its attached address is
// already reached through a port of the same port id, forms no port: it is
// refused with "The path exist" (an error line), and nothing is written or
// sent.
TEST_F(DomainDiscoveryTest, PhyUpOfAnAddressReachedThroughItsPortIdFormsNoPort) {
    config.topology.attachSasDisk(2, kDisk);
    up();
    ASSERT_TRUE(gateOpen());
    Port_t* pPort = portOfPhy(2);
    ASSERT_NE(pPort, nullptr);
    size_t registrations = consumed(OPC_INB_DEV_REGIST).size();
    size_t portControls = consumed(OPC_INB_PORT_CONTROL).size();
    u8 frame[28] = {};
    frame[0] = 0x10; // an SSP end device
    frame[3] = 0x08;
    for (unsigned b = 0; b < 8; b++) {
        frame[12 + b] = static_cast<u8>(kDisk >> (56 - 8 * b));
    }
    // Port id of the disk's port, phy 5, SAS_PHY_UP, 6 Gbit/s; PORT_VALID.
    u32 word0 = pPort->portId | 5u << 4 | 0x04u << 8 | 3u << 28;
    u32 saved = gDebgLevel;
    gDebgLevel = 1;
    EXPECT_EQ(dfl_sasata_phy_sas_phy_up(root(), nullptr, frame, word0, 1), 1u);
    gDebgLevel = saved;
    run(2000);
    EXPECT_TRUE(logged("dfl_sasata_phy_sas_phy_up: The path exist, do not create new port\n"))
        << bench.pd().debugText();
    EXPECT_EQ(root()->sasataMgr.phys[5].phyUp, 0);
    EXPECT_EQ(root()->sasataMgr.phys[5].pPort, nullptr);
    EXPECT_EQ(pPort->phyMap[5], 0);
    EXPECT_EQ(validPorts(), 1u);
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_EQ(consumed(OPC_INB_DEV_REGIST).size(), registrations);
    EXPECT_EQ(consumed(OPC_INB_PORT_CONTROL).size(), portControls);
}

// A directly attached expander is registered, queued and walked: one
// REPORT GENERAL and a DISCOVER of each of its twelve phys, which show only
// the adapter itself (an initiator, no target); the run completes with
// nothing mapped.
TEST_F(DomainDiscoveryTest, DirectExpanderIsWalkedAndTheRunEnds) {
    config.topology.attachExpander(0, 1, kExpander, 12);
    up();
    ASSERT_TRUE(gateOpen());
    Port_t* pPort = portOfPhy(0);
    ASSERT_NE(pPort, nullptr);
    Device_t* d = device(kExpander);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->SASSpecDeviceType, 2);
    EXPECT_EQ(d->registered, 1);
    EXPECT_EQ(d->numberOfPhys, 12);
    ASSERT_NE(d->expander, nullptr);
    EXPECT_EQ(d->expander->pDevice, d);
    EXPECT_EQ(d->expander->inDiscovery, 0);
    EXPECT_EQ(d->expander->discovered, 1);
    EXPECT_TRUE(dfl_list_empty(&pPort->discovery.discoveringExpanderlist));
    EXPECT_EQ(pPort->discovery.pCurrentExpander, nullptr);
    EXPECT_EQ(listLength(&root()->sasataMgr.freeExpanderList), 127u);
    EXPECT_EQ(controller().smp().answered(0x00), 1u);
    EXPECT_EQ(controller().smp().answered(0x10), 12u);
    EXPECT_EQ(controller().smp().answeredTotal(), 13u);
    EXPECT_EQ(devices().size(), 2u) << "the expander and the adapter's own phy";
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_TRUE(mapped().empty()) << "an expander is no target";
    EXPECT_TRUE(phyControls(0x10).empty()) << "no SSP end device to spin up";
    ticks(4);
    EXPECT_TRUE(bench.adapter(0).busChanges.empty()) << "no target device changed";
}

// Port and phy ids index tables of eight; the controller's fields have four
// bits. An id beyond the tables is refused before anything is written.
TEST_F(DomainDiscoveryTest, PhyUpsNamingPortsBeyondTheTablesAreRefused) {
    up();
    ASSERT_TRUE(gateOpen());
    struct Case {
        uint16_t event;
        uint8_t portId;
        uint8_t portState;
        const char* line;
    };
    const Case cases[] = {
        {model::hwevent::kSasPhyUp, 8, 1,
         "dfl_sasata_phy_sas_phy_up: port or phy id out of range, portId = 8, phyId = 1.\n"},
        {model::hwevent::kSasPhyUp, 15, 0,
         "dfl_sasata_phy_sas_phy_up: port or phy id out of range, portId = 15, phyId = 1.\n"},
        {model::hwevent::kSataPhyUp, 9, 0,
         "dfl_sasata_phy_sata_phy_up: port or phy id out of range, portId = 9, phyId = 1.\n"},
    };
    gDebgLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        model::HwEvent e;
        e.portId = c.portId;
        e.phyId = 1;
        e.event = c.event;
        e.linkRate = 4;
        e.portState = c.portState;
        e.body.assign(48, 0);
        e.body[0] = 0x10; // an SSP end device
        e.body[3] = 0x08;
        e.body[12] = 0x50;
        e.body[19] = 0x42;
        domain().rawEvent(e);
        run(1000);
        EXPECT_TRUE(logged(c.line)) << bench.pd().debugText();
        EXPECT_EQ(root()->sasataMgr.phys[1].phyUp, 0);
        EXPECT_EQ(root()->sasataMgr.phys[1].pPort, nullptr);
        for (const Port_t& p : root()->sasataMgr.habPorts) {
            EXPECT_EQ(p.valid, 0);
        }
    }
    gDebgLevel = 0;
    EXPECT_TRUE(consumed(OPC_INB_DEV_REGIST).empty());
    EXPECT_TRUE(consumed(OPC_INB_PORT_CONTROL).empty());
}

// A SAS_PHY_UP whose IDENTIFY frame shows no device forms the port with no
// device and ends its discovery: the first-load gate does not wait for it.
TEST_F(DomainDiscoveryTest, PhyUpWithNoDeviceAttachedFormsAnEmptyPortAndEndsItsDiscovery) {
    bench.addController(config);
    ASSERT_TRUE(bench.bringUp());
    model::HwEvent e;
    e.portId = 2;
    e.phyId = 1;
    e.event = model::hwevent::kSasPhyUp;
    e.linkRate = 4;
    e.portState = 1;
    e.body.assign(28, 0xA5);
    e.body[0] = 0x00; // device type 0: nothing attached
    domain().rawEvent(e);
    runUntilGateOpens(12);
    EXPECT_TRUE(gateOpen());
    Port_t* pPort = portOf(2);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->count, 0u);
    EXPECT_EQ(pPort->phyMap[1], 1);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_TRUE(devices().empty()) << "no record with a made-up address";
    EXPECT_TRUE(consumed(OPC_INB_DEV_REGIST).empty());
    EXPECT_TRUE(consumed(OPC_INB_PORT_CONTROL).empty());
}

// The dispatcher starts only the stage its option and type name. A SATA
// stage asked for before the SAS stage has ended (status not 4), the abort
// option and the undefined values start nothing and give 1; the first two
// are written to the memory trace, the undefined values are not. The
// port's run is left as it was.
TEST_F(DomainDiscoveryTest, DispatcherStartsNothingForWhatNamesNoStageItMayRun) {
    config.topology.attachSasDisk(2, kDisk);
    up();
    ASSERT_TRUE(gateOpen());
    Port_t* pPort = portOfPhy(2);
    ASSERT_NE(pPort, nullptr);
    Device_t* d = device(kDisk);
    ASSERT_NE(d, nullptr);
    struct Case {
        u32 option, type, status;
        const char* text;
        bool traced;
    };
    const Case cases[] = {
        {0, 1, 2, "dfl_sasata_discover_start : should not be exetuted\n", true},
        {1, 1, 0, "dfl_sasata_discover_start : should not be exetuted\n", true},
        {2, 1, 2, "dfl_sasata_discover_start : DFL_DISCOVERY_OPTION_ABORT. \n", true},
        {0, 7, 2, "dfl_sasata_discover_start : undefined discovery type. \n", false},
        {1, 7, 2, "dfl_sasata_discover_start : undefined device type. \n", false},
        {9, 1, 2, "dfl_sasata_discover_start : undefined discover option. \n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char record[128];
        std::snprintf(record, sizeof(record),
                      "discover start: discoveryOption:%x,deviceId:%x,deviceType:1,"
                      "discoverytype:%x",
                      c.option, d->deviceId, c.type);
        auto records = [&] {
            size_t n = 0;
            for (const std::string& t : traceTexts()) {
                n += t == record;
            }
            return n;
        };
        size_t before = records();
        bench.pd().clearDebug();
        pPort->discoveryOption = c.option;
        pPort->discovery.discoveryType = c.type;
        pPort->discovery.discoveryStatus = c.status;
        EXPECT_EQ(dfl_sasata_discover_start(root(), pPort), 1u);
        EXPECT_TRUE(logged(c.text));
        EXPECT_EQ(records() - before, c.traced ? 1u : 0u);
        EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
        EXPECT_TRUE(consumed(OPC_INB_SMP_REQUEST).empty());
        EXPECT_EQ(d->valid, 1);
        EXPECT_EQ(d->pTarget->valid, 1);
    }
}

} // namespace
