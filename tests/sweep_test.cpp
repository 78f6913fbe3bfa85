// Operations on the whole device map, end to end against the controller
// model: the spin-up sweep that holds the first-load gate until the SAS
// disks are ready (and no longer than a bounded number of sweeps), the
// cache-flush sweep of adapter stop, and the BIOS-consistent numbering:
// the slots binding records reserve and the one-time rebuild of the map in
// the order in which the BIOS numbers the disks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "domain/dfl_binding.h"
#include "domain/dfl_sweep.h"
#include "io/dfl_io.h"
#include "model/ata_device.h"
#include "model/cdb.h"
#include "model/nvmd.h"
#include "model/sata_answer.h"
#include "model/ssp_answer.h"
#include "support/disks.h"
#include "support/domain.h"
#include "support/scsi_srb.h"

using hbatest::DomainTest;
using hbatest::sasAddress;
using model::Sense;
using model::SspFault;
using model::SspHold;

namespace {

const char kBindingKey[] =
    "HKEY_LOCAL_"
    "MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters\\PersistentBinding";

uint64_t disk(unsigned i) {
    return sasAddress(40 + i);
}

class SweepTest : public DomainTest {
  protected:
    model::SspTargets& ssp() { return controller().ssp(); }
    // Attaches disks 0 .. n-1 on phys 0 .. n-1.
    void attachDisks(unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            config.topology.attachSasDisk(i, disk(i));
        }
    }
    // Brings the adapter up with the faults set before the first command.
    void upWithFaults(const std::vector<std::pair<uint64_t, SspFault>>& faults,
                      unsigned ticks = 20) {
        bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
        bench.addController(config);
        for (const auto& f : faults) {
            ssp().addFault(f.first, f.second);
        }
        ASSERT_TRUE(bench.bringUp(false));
        runUntilGateOpens(ticks);
    }
    std::vector<uint8_t> opcodesTo(uint64_t address) {
        std::vector<uint8_t> out;
        for (const model::SspCommandRecord& c : ssp().commands()) {
            if (c.address == address) {
                out.push_back(c.cdb[0]);
            }
        }
        return out;
    }
    unsigned hardResets() { return hbatest::phyOperations(domain(), 2); }
    Target_t* slotOf(uint64_t address) {
        Device_t* d = device(address);
        return d != nullptr ? d->pTarget : nullptr;
    }
    // How often a reserved slot is linked in the bucket of its record.
    unsigned linksInItsBucket(const Target_t* pSlot) {
        DflListEntry_t* pBucket =
            &root()->bindingTable[dfl_config_identifier_hash_key(pSlot->pBindingEntry->identifier)];
        unsigned links = 0;
        for (DflListEntry_t* p = pBucket->flink; p != pBucket; p = p->flink) {
            links += p == &pSlot->bindingLink;
        }
        return links;
    }
    // Writes one block to a disk through the port driver.
    void writeBlock(uint64_t address) {
        Target_t* t = slotOf(address);
        ASSERT_NE(t, nullptr);
        standin::SrbRecord& r = hbatest::newScsiSrb(bench, t, model::rw16(0x8A, 3, 1), 512, false);
        bench.pd().startSrb(r);
        for (int i = 0; i < 100 && !r.completed(); i++) {
            run(1000);
        }
        ASSERT_TRUE(r.completed());
        ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
};

// ---- spin-up sweep -----------------------------------------------------------------------------

// A disk that comes up stopped is sent START STOP UNIT (IMMED, START) when
// its TEST UNIT READY asks for it, then polled until it is ready; a healthy
// disk needs one TEST UNIT READY. The gate opens once both are ready.
TEST_F(SweepTest, StoppedDiskIsStartedAndPolledUntilReady) {
    model::SasDisk slow;
    slow.address = disk(0);
    slow.startsStopped = true;
    slow.spinUpCommands = 2;
    config.topology.attach(0, 1, config.topology.add(slow));
    config.topology.attachSasDisk(1, disk(1));
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(opcodesTo(disk(0)), (std::vector<uint8_t>{0x00, 0x1B, 0x00, 0x00, 0x00}));
    EXPECT_EQ(opcodesTo(disk(1)), (std::vector<uint8_t>{0x00}));
    for (const model::SspCommandRecord& c : ssp().commands()) {
        EXPECT_EQ(c.dataLength, 0u);
        if (c.cdb[0] == 0x1B) {
            EXPECT_EQ(std::vector<uint8_t>(c.cdb.begin(), c.cdb.begin() + 6),
                      (std::vector<uint8_t>{0x1B, 0x01, 0x00, 0x00, 0x01, 0x00}));
            EXPECT_EQ(c.directionWord, 0x200u);
        } else {
            EXPECT_EQ(c.directionWord, 0u);
        }
    }
    EXPECT_EQ(ssp().disk(disk(0)).unit.starts, 1u);
    EXPECT_EQ(root()->devmapMgr.allDeviceReady, 1u);
    EXPECT_EQ(root()->devmapMgr.readySweeps, 0u) << "one sweep found both ready";
    EXPECT_EQ(hardResets(), 0u);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// What a TEST UNIT READY answer leads to, by its sense: START STOP UNIT
// (04/00, 02, 03, 04, 11), TEST UNIT READY again (04/01, 29/xx, or a
// controller status), or nothing more (any other sense or status), which
// settles the target: it does not hold the gate and is not reset.
struct TurCase {
    const char* name;
    SspFault fault;
    std::vector<uint8_t> opcodes;
};

class TurAnswerTest : public SweepTest, public ::testing::WithParamInterface<TurCase> {};

TEST_P(TurAnswerTest, DecidesTheNextCommand) {
    const TurCase& c = GetParam();
    config.topology.attachSasDisk(3, disk(3));
    SspFault f = c.fault;
    upWithFaults({{disk(3), f.onOpcode(0x00)}});
    ASSERT_TRUE(gateOpen()) << "within the first sweep";
    run(100000);
    EXPECT_EQ(opcodesTo(disk(3)), c.opcodes);
    EXPECT_EQ(hardResets(), 0u);
    EXPECT_EQ(root()->devmapMgr.readySweeps, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TurAnswerTest,
    ::testing::Values(TurCase{"NotReportable", SspFault::check(2, 0x04, 0x00), {0, 0x1B, 0}},
                      TurCase{"InitRequired", SspFault::check(2, 0x04, 0x02), {0, 0x1B, 0}},
                      TurCase{"Manual", SspFault::check(2, 0x04, 0x03), {0, 0x1B, 0}},
                      TurCase{"Formatting", SspFault::check(2, 0x04, 0x04), {0, 0x1B, 0}},
                      TurCase{"NotifyRequired", SspFault::check(2, 0x04, 0x11), {0, 0x1B, 0}},
                      TurCase{"BecomingReady", SspFault::check(2, 0x04, 0x01, 3), {0, 0, 0, 0}},
                      TurCase{"PowerOnReset", SspFault::check(6, 0x29, 0x00), {0, 0}},
                      TurCase{"BusReset", SspFault::check(6, 0x29, 0x02), {0, 0}},
                      TurCase{"ControllerStatus", SspFault::controller(14), {0, 0}},
                      TurCase{"NoMedium", SspFault::check(2, 0x3A, 0x00, 0), {0}},
                      TurCase{"HardwareError", SspFault::check(4, 0x44, 0x00, 0), {0}},
                      TurCase{"Busy", SspFault::status(0x08, 0), {0}}),
    [](const ::testing::TestParamInfo<TurCase>& i) { return i.param.name; });

// A target whose device is in a hard reset, and whose answer asked for
// nothing more (02/3A/00), stays in the sweep and is sent TEST UNIT READY
// again, as the reset may yet bring it back; here the second one finds it
// ready.
TEST_F(SweepTest, TargetInAHardResetIsPolledAgainAfterAnAnswerThatAsksForNothing) {
    config.topology.attachSasDisk(3, disk(3));
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* d = device(disk(3));
    ASSERT_NE(d, nullptr);
    Target_t* t = d->pTarget;
    ASSERT_NE(t, nullptr);
    ssp().clearRecords();
    ssp().addFault(disk(3), SspFault::check(2, 0x3A, 0x00, 1).onOpcode(0x00));
    t->sweepReady = 0;
    u32 state = d->deviceState;
    d->deviceState = state | DFL_DEVICE_RESET_ISSUED;
    EXPECT_EQ(dfl_sasata_check_all_device_ready(root()), 1u);
    d->deviceState = state;
    EXPECT_EQ(opcodesTo(disk(3)), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(t->sweepReady, 1u);
    EXPECT_EQ(hardResets(), 0u) << "a reset in progress is not started again";
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A disk without a medium (the topology's no-medium mark) answers every
// TEST UNIT READY with 02/3A/00: it leaves the sweep after one command and
// the gate opens at once.
TEST_F(SweepTest, DiskWithoutMediumDoesNotHoldTheGate) {
    model::SasDisk empty;
    empty.address = disk(0);
    empty.noMedium = true;
    config.topology.attach(0, 1, config.topology.add(empty));
    up(false, 12);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(opcodesTo(disk(0)), (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(hardResets(), 0u);
    EXPECT_TRUE(logged("dfl_sasata_check_all_device_ready: <0, 0, 0> answers, not ready, nothing "
                       "to send.\n"));
}

// A disk whose TEST UNIT READY never completes is waited for 121 times
// 50 ms per sweep, then hard reset; after three such sweeps the gate opens
// anyway, so that one dead disk does not hold every request of the adapter.
TEST_F(SweepTest, DiskThatNeverAnswersIsResetAndTheGateOpensWithinTheBound) {
    attachDisks(2);
    upWithFaults({{disk(0), SspFault::held(SspHold::Forever, 0).onOpcode(0x00)}}, 200);
    ASSERT_TRUE(gateOpen());
    run(10000);
    EXPECT_EQ(root()->devmapMgr.readySweeps, 3u);
    EXPECT_EQ(hardResets(), 3u) << "one reset per sweep";
    EXPECT_EQ(opcodesTo(disk(0)), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
    EXPECT_EQ(opcodesTo(disk(1)), (std::vector<uint8_t>{0x00})) << "ready targets are not polled "
                                                                   "again";
    EXPECT_TRUE(logged("dfl_common_device_ready_timer_cb: 3 sweeps without every target ready, "
                       "the gate goes on.\n"));
    // 121 waits of 50 ms and a 200 ms pause per pass: about half a minute per sweep.
    EXPECT_LT(bench.pd().clock().nowUs(), 150000000u);
}

// A sweep run by hand: a target that keeps answering "becoming ready" is
// given 100 commands, then reset, and the sweep reports 0.
TEST_F(SweepTest, TargetOutOfAttemptsIsResetAndTheSweepReportsNotReady) {
    attachDisks(1);
    up();
    ASSERT_TRUE(gateOpen());
    ssp().clearRecords();
    domain().clearRecords();
    slotOf(disk(0))->sweepReady = 0;
    ssp().addFault(disk(0), SspFault::check(2, 0x04, 0x01, 0).onOpcode(0x00));
    EXPECT_EQ(dfl_sasata_check_all_device_ready(root()), 0u);
    run(1000);
    EXPECT_EQ(opcodesTo(disk(0)).size(), 100u);
    EXPECT_EQ(hardResets(), 1u);
    EXPECT_EQ(slotOf(disk(0))->sweepRetries, 100u);
    // A target already found ready is not polled again.
    ssp().disk(disk(0)).faults.clear();
    run(3000000);
    slotOf(disk(0))->sweepReady = 1;
    ssp().clearRecords();
    EXPECT_EQ(dfl_sasata_check_all_device_ready(root()), 1u);
    EXPECT_TRUE(ssp().commands().empty());
}

// ---- flush sweep -------------------------------------------------------------------------------

// The flush sweep sends SYNCHRONIZE CACHE(10) over the whole medium to
// every mapped disk once; the disks' write caches are written out.
TEST_F(SweepTest, FlushReachesEveryDiskOnce) {
    attachDisks(3);
    up();
    ASSERT_TRUE(gateOpen());
    for (unsigned i = 0; i < 3; i++) {
        writeBlock(disk(i));
        ASSERT_EQ(ssp().disk(disk(i)).unit.cachedBlocks, 1u);
    }
    ssp().clearRecords();
    dfl_sasata_sync_cache_all_devices(root());
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(opcodesTo(disk(i)), (std::vector<uint8_t>{0x35}));
        EXPECT_EQ(ssp().disk(disk(i)).unit.syncs, 1u);
        EXPECT_EQ(ssp().disk(disk(i)).unit.cachedBlocks, 0u);
        EXPECT_EQ(slotOf(disk(i))->sweepReady, 1u);
    }
    for (const model::SspCommandRecord& c : ssp().commands()) {
        EXPECT_EQ(c.directionWord, 0x200u);
        EXPECT_EQ(c.dataLength, 0u);
        EXPECT_EQ(std::vector<uint8_t>(c.cdb.begin(), c.cdb.begin() + 10),
                  std::vector<uint8_t>({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(dfl_list_empty(&root()->devmapMgr.sweepList));
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// SAS and SATA disks alike: one SYNCHRONIZE CACHE(10) to each SAS disk, one
// FLUSH CACHE EXT to the SATA disk, each disk's write cache written out.
TEST_F(SweepTest, FlushReachesSasAndSataDisksOnce) {
    attachDisks(2);
    config.topology.attachSataDisk(4);
    up();
    ASSERT_TRUE(gateOpen());
    Device_t* pSata = nullptr;
    for (Device_t* d : devices()) {
        if (d->deviceType == DFL_DEVICE_TYPE_SATA) {
            pSata = d;
        }
    }
    ASSERT_NE(pSata, nullptr);
    ASSERT_NE(pSata->pTarget, nullptr) << "identified and mapped";
    for (const model::SataCommandRecord& c : controller().sata().commands()) {
        EXPECT_NE(c.fis[2], 0xEA) << "no flush before the stop";
    }
    for (uint64_t a : {disk(0), disk(1)}) {
        writeBlock(a);
    }
    standin::SrbRecord& w =
        hbatest::newScsiSrb(bench, pSata->pTarget, model::rw16(0x8A, 9, 1), 512, false);
    bench.pd().startSrb(w);
    hbatest::waitForSrb(bench, w);
    ASSERT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
    model::AtaDeviceState& ata = controller().sata().disk(0).ata;
    ASSERT_FALSE(ata.dirty.empty());
    unsigned flushes = ata.flushes;
    ssp().clearRecords();
    size_t sataCommands = controller().sata().commands().size();
    dfl_sasata_sync_cache_all_devices(root());
    run(1000);
    EXPECT_EQ(ata.flushes, flushes + 1);
    EXPECT_TRUE(ata.dirty.empty());
    const std::deque<model::SataCommandRecord>& sata = controller().sata().commands();
    ASSERT_EQ(sata.size(), sataCommands + 1);
    EXPECT_EQ(sata.back().fis[2], 0xEA);
    EXPECT_EQ(sata.back().dataLength, 0u);
    for (uint64_t a : {disk(0), disk(1)}) {
        EXPECT_EQ(opcodesTo(a), (std::vector<uint8_t>{0x35}));
        EXPECT_EQ(ssp().disk(a).unit.cachedBlocks, 0u);
    }
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// With fewer free requests than disks the sweep reaches the rest in later
// passes; with none at all it still returns, having sent nothing.
TEST_F(SweepTest, FlushWithAShortOrEmptyPool) {
    attachDisks(4);
    up();
    ASSERT_TRUE(gateOpen());
    for (size_t keep : {2u, 0u}) {
        SCOPED_TRACE(keep);
        ssp().clearRecords();
        std::vector<IORequest_t*> taken;
        while (freeRequests() > keep) {
            taken.push_back(dfl_io_get_iorequest(root(), nullptr));
        }
        uint64_t start = bench.pd().clock().nowUs();
        dfl_sasata_sync_cache_all_devices(root());
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(opcodesTo(disk(i)).size(), keep != 0 ? 1u : 0u) << i;
        }
        EXPECT_LT(bench.pd().clock().nowUs() - start, 5000000u);
        EXPECT_TRUE(dfl_list_empty(&root()->devmapMgr.sweepList));
        for (IORequest_t* p : taken) {
            dfl_io_put_iorequest(root(), p);
        }
    }
}

// A disk that never answers its flush is waited for at most 21 times 50 ms;
// the others are flushed, and the sweep ends.
TEST_F(SweepTest, FlushGivesUpOnADiskThatNeverAnswers) {
    attachDisks(2);
    up();
    ASSERT_TRUE(gateOpen());
    ssp().clearRecords();
    ssp().addFault(disk(0), SspFault::held(SspHold::Forever, 0).onOpcode(0x35));
    uint64_t start = bench.pd().clock().nowUs();
    dfl_sasata_sync_cache_all_devices(root());
    EXPECT_EQ(opcodesTo(disk(0)), (std::vector<uint8_t>{0x35}));
    EXPECT_EQ(opcodesTo(disk(1)), (std::vector<uint8_t>{0x35}));
    EXPECT_EQ(slotOf(disk(0))->sweepReady, 0u);
    EXPECT_LT(slotOf(disk(0))->sweepCountdown, 0);
    EXPECT_EQ(slotOf(disk(1))->sweepReady, 1u);
    EXPECT_LT(bench.pd().clock().nowUs() - start, 3000000u);
}

// ---- BIOS-consistent numbering -----------------------------------------------------------------

std::string identifierOf(uint64_t address) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(address));
    return text;
}

// A registry binding reserves its slot: the disk configured at 0:5:0 lands
// there, the other disks fill the slots from 0:0 on.
TEST_F(SweepTest, RegistryBindingReservesItsSlot) {
    attachDisks(2);
    bench.pd().registry().setString(kBindingKey, "0:5:0", identifierOf(disk(1)));
    up();
    ASSERT_TRUE(gateOpen());
    ASSERT_NE(slotOf(disk(1)), nullptr);
    EXPECT_EQ(slotOf(disk(1))->pathId, 0);
    EXPECT_EQ(slotOf(disk(1))->targetId, 5);
    EXPECT_EQ(slotOf(disk(1))->persistentBingding, 1);
    EXPECT_EQ(slotOf(disk(0))->targetId, 0);
    EXPECT_FALSE(logged("dfl_sasata_support_bios_consistent_binding: status="))
        << "a BIOS block of no disks, the registry's record all the same";
    // Applied again, as after a re-initialisation: no slot is linked twice.
    u32 count = root()->bindingCount;
    EXPECT_EQ(dfl_sasata_support_bios_consistent_binding(root()), 0u);
    EXPECT_EQ(root()->bindingCount, count);
    EXPECT_EQ(linksInItsBucket(&root()->devmapMgr.targetMap[0][5]), 1u);
}

// A BIOS block listing two disks reserves (0, 0) and (0, 1) for them, in
// the BIOS's order and not the discovery's; the other disks fill (0, 2)
// and (0, 3) in the order of the rebuild's traversal.
TEST_F(SweepTest, BiosDisksKeepTheBiosNumbers) {
    attachDisks(4);
    if (debugLevel != 0) {
        bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    }
    bench.addController(config);
    controller().nvmd().stores().twiDevice(0, 0xAE) =
        model::biosSasInfoBlock({disk(3), disk(1)}, 0xA55AAA55u);
    ASSERT_TRUE(bench.bringUp(false));
    runUntilGateOpens(20);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(root()->sasataMgr.remapDone, 1u);
    const unsigned expected[] = {2, 1, 3, 0};
    for (unsigned i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        Target_t* t = slotOf(disk(i));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->pathId, 0);
        EXPECT_EQ(t->targetId, expected[i]);
        EXPECT_EQ(t->pDevice, device(disk(i)));
    }
    EXPECT_EQ(mapped().size(), 4u);
}

// After a bus reset the BIOS names its two disks the other way round: the
// re-initialisation's binding moves each reserved slot to the bucket of
// the record that now names it (their addresses end in other bytes), and
// the count of linked slots stays 2.
TEST_F(SweepTest, BiosOrderChangedAtABusResetCountsEachSlotOnce) {
    const uint64_t disks[] = {sasAddress(50) + 0x11, sasAddress(51) + 0x22};
    config.topology.attachSasDisk(0, disks[0]);
    config.topology.attachSasDisk(1, disks[1]);
    bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    bench.addController(config);
    controller().nvmd().stores().twiDevice(0, 0xAE) =
        model::biosSasInfoBlock({disks[1], disks[0]}, 0xA55AAA55u);
    ASSERT_TRUE(bench.bringUp(false));
    runUntilGateOpens(20);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(root()->bindingCount, 2u);
    controller().nvmd().stores().twiDevice(0, 0xAE) =
        model::biosSasInfoBlock({disks[0], disks[1]}, 0xA55AAA55u);
    ASSERT_TRUE(bench.pd().resetBus(bench.adapter(0), 0));
    runUntilGateOpens(60);
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(root()->bindingCount, 2u);
    unsigned links = 0;
    for (const DflListEntry_t& bucket : root()->bindingTable) {
        for (const DflListEntry_t* p = bucket.flink; p != &bucket; p = p->flink) {
            links++;
        }
    }
    EXPECT_EQ(links, 2u);
    for (unsigned t = 0; t < 2; t++) {
        SCOPED_TRACE(t);
        Target_t* pSlot = &root()->devmapMgr.targetMap[0][t];
        ASSERT_NE(pSlot->pBindingEntry, nullptr);
        char name[32];
        std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(disks[t]));
        EXPECT_STREQ(pSlot->pBindingEntry->identifier, name);
        EXPECT_EQ(linksInItsBucket(pSlot), 1u);
        EXPECT_EQ(slotOf(disks[t]), pSlot) << "the disk the BIOS now names there";
    }
}

// The one-time rebuild maps the directly attached disks again in phy
// order, whatever the order discovery found them in; a reserved slot stays
// with its disk, and the others fill the free slots in that order.
TEST_F(SweepTest, RebuildPutsDirectlyAttachedDisksInPhyOrder) {
    attachDisks(4);
    config.domain.linkUpDelayUs[0] = 300000; // the disk on phy 0 is found last
    bench.pd().registry().setString(kBindingKey, "0:2:0", identifierOf(disk(3)));
    up();
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(logged("dfl_sasata_remap_devices_to_devmap: devmap rebuild start.\n."));
    EXPECT_EQ(root()->sasataMgr.remapDone, 1u);
    const unsigned expected[] = {0, 1, 3, 2};
    for (unsigned i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        Target_t* t = slotOf(disk(i));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->pathId, 0);
        EXPECT_EQ(t->targetId, expected[i]);
        EXPECT_EQ(t->valid, 1);
        EXPECT_EQ(t->pDevice, device(disk(i)));
    }
    EXPECT_EQ(mapped().size(), 4u);
}

// Requests that the port driver sends once the first-load pause has run
// out wait for the gate on the slots discovery gave. The rebuild renumbers
// the slots; each waiting request moves with the disk it was sent for, so
// that it is carried out there and every slot's list of outstanding
// requests still holds exactly what its count says: here the write sent to
// disk 1 at (0, 0), which the rebuild gives to disk 0.
TEST_F(SweepTest, RequestsWaitingForTheGateMoveWithTheirDisksInTheRebuild) {
    attachDisks(3);
    config.domain.linkUpDelayUs[0] = 300000; // disk 0 is found last
    bench.pd().registry().setDword(kParameters, "InitialHoldTime", 2);
    // Disk 2 never answers its TEST UNIT READY: the gate opens late.
    upWithFaults({{disk(2), SspFault::held(SspHold::Forever, 0).onOpcode(0x00)}}, 0);
    run(5000000);
    ASSERT_FALSE(gateOpen());
    Target_t* pBefore = slotOf(disk(1));
    ASSERT_NE(pBefore, nullptr);
    ASSERT_EQ(pBefore->targetId, 0) << "found first";
    ssp().addFault(disk(1), SspFault::held(SspHold::UntilReleased, 0).onOpcode(0x8A));
    standin::SrbRecord& w =
        hbatest::newScsiSrb(bench, pBefore, model::rw16(0x8A, 3, 1), 512, false);
    bench.pd().startSrb(w);
    run(1000);
    ASSERT_FALSE(w.completed()) << "waits for the gate";
    runUntilGateOpens(200);
    ASSERT_TRUE(gateOpen());
    ASSERT_EQ(slotOf(disk(0))->targetId, 0);
    ASSERT_EQ(slotOf(disk(1))->targetId, 1);
    run(100000);
    EXPECT_EQ(opcodesTo(disk(1)).back(), 0x8A) << "written on the disk it was sent for";
    EXPECT_EQ(ssp().outstanding(disk(1)).size(), 1u);
    // A request to disk 0, in its new slot, held by the disk too.
    ssp().addFault(disk(0), SspFault::held(SspHold::UntilReleased, 0).onOpcode(0x88));
    standin::SrbRecord& r =
        hbatest::newScsiSrb(bench, slotOf(disk(0)), model::rw16(0x88, 3, 1), 512, true);
    bench.pd().startSrb(r);
    run(10000);
    ASSERT_FALSE(r.completed());
    auto expectSlots = [&](unsigned disk0, unsigned disk1) {
        EXPECT_EQ(hbatest::listLength(&slotOf(disk(0))->outstandingList), disk0);
        EXPECT_EQ(slotOf(disk(0))->numberOutstandingIOs, disk0);
        EXPECT_EQ(hbatest::listLength(&slotOf(disk(1))->outstandingList), disk1);
        EXPECT_EQ(slotOf(disk(1))->numberOutstandingIOs, disk1);
    };
    expectSlots(1, 1);
    ssp().release(disk(1));
    hbatest::waitForSrb(bench, w);
    EXPECT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(w.completions, 1u);
    expectSlots(1, 0);
    ssp().release(disk(0));
    hbatest::waitForSrb(bench, r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    expectSlots(0, 0);
}

// A port whose link is lost (LOSTCOMM) when the rebuild runs has no phy up,
// so the rebuild's phy order passes it by; its disk, still registered, is
// mapped after the ports the phys give, instead of staying without a slot
// for good (a disk that is reported again is not mapped again), and keeps
// that slot when the port comes back. The sweep's hard reset of that disk
// has no link to go out on, so nothing of it stays behind: once the port
// is back, the disk serves reads and writes, the one that waited for the
// link among them. (Left in a reset that never ends, it served no request
// again.)
TEST_F(SweepTest, DiskOfAPortWaitingForItsLinkKeepsASlotThroughTheRebuild) {
    attachDisks(3);
    config.domain.autoPortTimeouts = false;
    // Disk 2 never answers its TEST UNIT READY: the gate opens late.
    upWithFaults({{disk(2), SspFault::held(SspHold::Forever, 0).onOpcode(0x00)}}, 0);
    run(5000000);
    ASSERT_FALSE(gateOpen());
    domain().unplug(1, model::PortState::LostComm);
    run(5000);
    runUntilGateOpens(200);
    ASSERT_TRUE(gateOpen());
    ASSERT_NE(device(disk(1)), nullptr);
    EXPECT_EQ(device(disk(1))->registered, 1);
    EXPECT_TRUE(logged("dfl_sasata_hardreset_device: no link up, no reset issued\n"));
    EXPECT_EQ(device(disk(1))->deviceState, 3u) << "waiting for its link, with no reset";
    EXPECT_EQ(device(disk(1))->resetCount, 0);
    EXPECT_TRUE(logged("dfl_sasata_remap_devices_to_devmap: port[1] has no link up, its devices "
                       "after the others.\n"));
    const unsigned expected[] = {0, 2, 1};
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(slotOf(disk(i)), nullptr);
        EXPECT_EQ(slotOf(disk(i))->targetId, expected[i]);
        EXPECT_EQ(slotOf(disk(i))->valid, 1);
    }
    // A read while the link is away waits for it.
    standin::SrbRecord& r =
        hbatest::newScsiSrb(bench, slotOf(disk(1)), model::rw16(0x88, 3, 1), 512, true);
    bench.pd().startSrb(r);
    run(1000);
    EXPECT_FALSE(r.completed());
    domain().replug(1);
    ticks(5);
    ASSERT_NE(slotOf(disk(1)), nullptr);
    EXPECT_EQ(slotOf(disk(1))->targetId, 2);
    EXPECT_EQ(slotOf(disk(1))->valid, 1);
    EXPECT_EQ(mapped().size(), 3u);
    EXPECT_TRUE(logged("dfl_sasaata_phy_port_recover: start.\n"));
    hbatest::waitForSrb(bench, r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(device(disk(1))->deviceState, 1u);
    writeBlock(disk(1));
    EXPECT_EQ(opcodesTo(disk(1)).back(), 0x8A);
}

} // namespace
