// IDENTIFY DEVICE end to end: the message, the data stored and the flags
// derived from each word, the device map and the bus change after it, the
// retries and final failure of a directly attached disk; and START STOP UNIT
// and SYNCHRONIZE CACHE of SATA disks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <functional>

#include "controller/dfl_opcodes.h"
#include "io/dfl_io.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_identify.h"
#include "model/ata_device.h"
#include "domain/dfl_devmap.h"
#include "model/cdb.h"
#include "osi_card.h"
#include "support/disks.h"
#include "support/sata.h"

using hbatest::SataTest;
using model::SataFault;
using standin::SrbRecord;

namespace {

class SataIdentifyTest : public SataTest {};

// Follows one IDENTIFY from the message in the inbound queue to its effects: the stored data, the
// target in the device map, the port's finished discovery, the bus change and the resources given
// back.
TEST_F(SataIdentifyTest, DirectDiskIsIdentifiedMappedAndItsBusChangeReported) {
    addDisk(4, sataDisk());
    upSata();
    std::vector<model::ElementRecord> starts = sataStarts();
    ASSERT_EQ(starts.size(), 1u) << "one IDENTIFY";
    const model::ElementRecord& e = starts[0];
    EXPECT_EQ(word(e, 1), handle(0));
    EXPECT_EQ(word(e, 2), 512u);
    EXPECT_EQ(word(e, 3), 0x00001500u);
    // A host-to-device register FIS: type 0x27, the command bit 0x80, then the opcode 0xEC for
    // IDENTIFY DEVICE. The other 17 bytes have to be zero, since all 20 are compared.
    std::vector<uint8_t> fis(20, 0);
    fis[0] = 0x27;
    fis[1] = 0x80;
    fis[2] = 0xEC;
    EXPECT_EQ(hbatest::payloadBytes(e, 16, 20), fis);
    EXPECT_EQ(word(e, 13), 512u);
    EXPECT_EQ(word(e, 14), 0u);
    Device_t* d = sataDevice(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->satDevData.IDDeviceValid, 1u);
    ASSERT_NE(d->pTarget, nullptr);
    EXPECT_TRUE(d->pTarget->valid);
    // The stored copy reads in order; everything else as received.
    model::AtaDeviceState state;
    std::array<uint8_t, 512> sent = model::identifyData(media(0), state);
    // Offset 54 is word 27, where the model name starts, and offset 20 below is word 10, the
    // serial number. ATA strings carry the first character of each pair in the word's high byte,
    // so "HBASIM" travels as "BHSAMI" and has to be swapped to read like this.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->satDevData.identifyData + 54), 17),
              "HBASIM SATA MODEL");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->satDevData.identifyData + 20), 6),
              "SN0001");
    // From byte 100 (word 50) to the end, 412 bytes, the block must match what the disk sent, so
    // the swapping may not reach past the strings.
    EXPECT_EQ(std::memcmp(d->satDevData.identifyData + 100, sent.data() + 100, 412), 0);
    Port_t* pPort = portOfPhy(4);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->discoveryState, u32{DFL_DISCOVERY_STATE_COMPLETED});
    // The count is taken after discovery has completed, so only a bus change reported during the
    // next two ticks can satisfy the check.
    size_t changes = bench.adapter(0).busChanges.size();
    ticks(2);
    EXPECT_GT(bench.adapter(0).busChanges.size(), changes) << "the bus change, a tick later";
    EXPECT_EQ(freeRequests(), size_t{DFL_IO_POOL_SIZE}) << "the request went back";
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 0u) << "and its DMA loan";
}

// The parameter is the number of times in a row that the disk refuses IDENTIFY.
class SataRefusedIdentifyTest : public SataTest, public ::testing::WithParamInterface<unsigned> {};

// The disk refuses IDENTIFY (a returned FIS) as often as the parameter
// says: three more tries, then the disk is dropped and its port's
// discovery ends all the same.
TEST_P(SataRefusedIdentifyTest, IsTriedThreeMoreTimesThenTheDiskIsDropped) {
    unsigned refusals = GetParam();
    addDisk(4, sataDisk());
    // The fault is armed through the callback because the first IDENTIFY goes out during bring-up.
    // Error 0x04 is the ATA abort bit, and the fault strikes only opcode 0xEC.
    upSata(false, [refusals](model::Controller& c) {
        c.sata().addFault(0, SataFault::error(0x04, refusals).onCommand(0xEC));
    });
    bool mapped = refusals <= 3;
    // The first send plus at most three retries: 1 refusal gives 2 sends, 3 give 4, and 4 also
    // give 4 because the fourth refusal ends the tries.
    EXPECT_EQ(sataStarts().size(), std::min(refusals, 3u) + 1);
    // The local flag hides the fixture's method of the same name, hence the explicit this.
    EXPECT_EQ(this->mapped().size(), mapped ? 1u : 0u);
    EXPECT_EQ(domain().deregistrations().size(), mapped ? 0u : 1u) << "the handle went back";
    EXPECT_EQ(freeRequests(), size_t{DFL_IO_POOL_SIZE});
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 0u);
}

// One refusal is the simple retry, 3 is the last count the disk survives, and 4 is the first that
// drops it.
INSTANTIATE_TEST_SUITE_P(Refusals, SataRefusedIdentifyTest, ::testing::Values(1u, 3u, 4u));

// An IDENTIFY the disk never answers, or that the controller ends, is no
// refusal of the disk's: its link is reset and, once the port's reset
// completes, the disk is identified again, mapped and serves. (Dropping it
// lost a disk that is there for good.)
struct UnansweredCase {
    // Becomes the end of the test's name, so it must be unique and made of characters GoogleTest
    // accepts there, without spaces.
    const char* name;
    // Arms the fault on the model controller during bring-up, before the first IDENTIFY is sent.
    std::function<void(model::Controller&)> fault;
};

class SataUnansweredIdentifyTest : public SataTest,
                                   public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(SataUnansweredIdentifyTest, DiskIsResetIdentifiedAgainAndServes) {
    addDisk(4, sataDisk());
    upSata(false, GetParam().fault);
    // Recovery needs the timer, so time is moved on tick by tick until the disk is mapped. After
    // 40 ticks the loop gives up, and the checks below then fail on the empty map.
    for (unsigned n = 0; n < 40 && mapped().empty(); n++) {
        ticks(1);
    }
    Device_t* d = sataDevice(0);
    ASSERT_NE(d, nullptr) << "the disk is not dropped";
    EXPECT_EQ(d->satDevData.IDDeviceValid, 1u);
    ASSERT_EQ(mapped().size(), 1u);
    // Only minimums are checked here, as the cases differ in how often they strike: one loses a
    // single answer, another fails three commands in a row.
    EXPECT_GE(hbatest::phyOperations(domain(), 2), 1u) << "its link was reset";
    EXPECT_GE(sataStarts().size(), 2u) << "IDENTIFY sent again";
    // Unlike a disk that refuses too often, this one keeps its handle through the recovery.
    EXPECT_TRUE(domain().deregistrations().empty());
    // A READ(16) of one 512-byte block at LBA 8 shows that the disk takes ordinary I/O again, not
    // merely that it is back in the map.
    standin::SrbRecord& r = scsi(0, model::rw16(0x88, 8, 1), 512, true);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// In none of these cases does the disk return a FIS with an error, which is what separates them
// from the refusals tested above.
INSTANTIATE_TEST_SUITE_P(
    Faults, SataUnansweredIdentifyTest,
    ::testing::Values(UnansweredCase{"AnswerDropped",
                                     [](model::Controller& c) {
                                         c.answers().knobs(model::kInboundSataStart).dropNext = 1;
                                     }},
                      UnansweredCase{"UnknownEvent",
                                     [](model::Controller& c) {
                                         c.sata().addFault(0, SataFault::raise(99).onCommand(0xEC));
                                     }},
                      UnansweredCase{"ConnectionLostThrice",
                                     [](model::Controller& c) {
                                         c.sata().addFault(
                                             0, SataFault::controller(19, 0, 3).onCommand(0xEC));
                                     }}),
    [](const ::testing::TestParamInfo<UnansweredCase>& i) { return std::string(i.param.name); });

// The flags each IDENTIFY word sets.
TEST_F(SataIdentifyTest, FlagsFollowTheirWords) {
    // One row: set alters the default model disk, the model builds its IDENTIFY block from the
    // result, and check looks at the flags the driver derives from that block. The parser is
    // called directly, with no adapter brought up.
    struct Case {
        const char* name;
        std::function<void(model::SataDisk&)> set;
        std::function<void(const SataDeviceData_t&)> check;
    };
    const Case cases[] = {
        {"defaults", [](model::SataDisk&) {},
         [](const SataDeviceData_t& s) {
             EXPECT_EQ(s.satNCQ, 1u);
             EXPECT_EQ(s.sataNCQMaxIO, 32u);
             EXPECT_EQ(s.sat48BitSupport, 1u);
             EXPECT_EQ(s.satDMASupport, 1u);
             EXPECT_EQ(s.satDMAEnabled, 1u);
             EXPECT_EQ(s.satWriteCacheEnabled, 1u);
             EXPECT_EQ(s.satLookAheadEnabled, 1u);
             EXPECT_EQ(s.satSMARTEnabled, 1u);
             EXPECT_EQ(s.satWWNSupport, 0u);
             EXPECT_EQ(s.satRemovableMedia, 0u);
             // 0x100000 is 1,048,576 sectors, or 512 MiB at 512 bytes each.
             EXPECT_EQ(s.MaxUserAddrSectors, 0x100000u);
         }},
        {"no NCQ, 28-bit, no DMA",
         [](model::SataDisk& d) {
             d.ncq = false;
             d.lba48 = false;
             d.dma = false;
         },
         [](const SataDeviceData_t& s) {
             EXPECT_EQ(s.satNCQ, 0u);
             EXPECT_EQ(s.sat48BitSupport, 0u);
             EXPECT_EQ(s.satDMASupport, 0u);
             EXPECT_EQ(s.satDMAEnabled, 0u);
         }},
        {"depth 4, WWN, removable, caches and SMART off",
         [](model::SataDisk& d) {
             // IDENTIFY word 75 holds the depth minus one, so a depth of 4 is announced as 3 and
             // has to come back as 4.
             d.queueDepth = 4;
             d.wwn = 0x5000C500AABBCCDDull;
             d.removable = true;
             d.writeCache = false;
             d.lookAhead = false;
             d.smart = false;
         },
         [](const SataDeviceData_t& s) {
             EXPECT_EQ(s.sataNCQMaxIO, 4u);
             EXPECT_EQ(s.satWWNSupport, 1u);
             // Declaring the medium removable is expected to raise both this flag and the media
             // status flag after it.
             EXPECT_EQ(s.satRemovableMedia, 1u);
             EXPECT_EQ(s.satMediaStatusEnabled, 1u);
             EXPECT_EQ(s.satWriteCacheEnabled, 0u);
             EXPECT_EQ(s.satLookAheadEnabled, 0u);
             EXPECT_EQ(s.satSMARTEnabled, 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::SataDisk disk = sataDisk();
        c.set(disk);
        model::AtaDeviceState state;
        std::array<uint8_t, 512> id = model::AtaDevice(disk, state).identify();
        // The record starts zeroed, so a flag that reads 1 was set by the call. The format state
        // is preset to 2 for the opposite reason: it has to be seen returning to 0.
        SataDeviceData_t s{};
        s.satFormatState = 2;
        dfl_io_set_sata_devInfo(&s, id.data());
        EXPECT_EQ(s.satFormatState, 0u);
        c.check(s);
    }
    // Word 75 all ones still gives 32 tags.
    std::array<uint8_t, 512> id{};
    // Bytes 150 and 151 are word 75. Its low five bits hold the depth minus one, so 0xFFFF counts
    // as 31 + 1 = 32; without the mask the upper bits would leak into the depth. The rest of the
    // block is zero, so the depth is worked out even when NCQ is not announced.
    id[150] = 0xFF;
    id[151] = 0xFF;
    SataDeviceData_t s{};
    dfl_io_set_sata_devInfo(&s, id.data());
    EXPECT_EQ(s.sataNCQMaxIO, 32u);
}

// The flags' decisions print at level 4, not below.
TEST_F(SataIdentifyTest, FlagDecisionsPrintAtLevelFour) {
    model::AtaDeviceState state;
    model::SataDisk disk = sataDisk();
    std::array<uint8_t, 512> id = model::AtaDevice(disk, state).identify();
    for (u32 level : {3u, 4u}) {
        SCOPED_TRACE(level);
        gDebgLevel = level;
        // Earlier output is cleared on each pass, so a match can only come from the call below and
        // not from a previous level.
        bench.pd().clearDebug();
        SataDeviceData_t s{};
        dfl_io_set_sata_devInfo(&s, id.data());
        // Checks both directions at once: at level 3 the line must be absent and at level 4
        // present. The default disk has NCQ and 48-bit addressing, so both decisions are taken.
        EXPECT_EQ(logged("dfl_io_set_sata_devInfo: device supports NCQ\n"), level == 4);
        EXPECT_EQ(logged("dfl_io_set_sata_devInfo: support 48 bit addressing\n"), level == 4);
    }
    // The level is a global that outlives the fixture, so it is put back before another test runs.
    gDebgLevel = 0;
}

// A second IDENTIFY is sent to a disk that already has its data. The callback finds IDDeviceValid
// set, leaves the data and the map as they are, and still gives its request back, which the
// unchanged free count shows.
TEST_F(SataIdentifyTest, SecondCompletionForAnIdentifiedDiskChangesNothing) {
    addDisk(4, sataDisk());
    upSata();
    Device_t* d = sataDevice(0);
    size_t free = freeRequests();
    ASSERT_EQ(dfl_io_sata_identify_send(root(), d), 0u);
    run(2000);
    EXPECT_EQ(freeRequests(), free);
    EXPECT_TRUE(logged("dfl_io_sata_identify_CB: IDDeviceValid has been set yet\n"));
    EXPECT_EQ(mapped().size(), 1u);
}

// An IDENTIFY DEVICE asked for while the disk has a command in flight
// waits behind it: the disk takes one command at a time.
TEST_F(SataIdentifyTest, IdentifyWaitsBehindTheCommandInFlight) {
    addDisk(4, sataDisk());
    upSata();
    Device_t* d = sataDevice(0);
    size_t free = freeRequests();
    // 0x60 is the NCQ read that the READ(10) below turns into on this disk. Holding it keeps one
    // command in flight for as long as the test needs.
    sata().addFault(0, SataFault::held().onCommand(0x60));
    SrbRecord& r = newScsi(slot(0), model::rw10(0x28, 1, 1), 512, true);
    bench.pd().startSrb(r);
    run(2000);
    ASSERT_EQ(sata().outstanding(0u).size(), 1u);
    // Taken once the READ has reached the disk, so anything recorded after this mark is the
    // IDENTIFY and not the READ.
    size_t before = mark();
    // A return of 0 means the request was accepted, not that it was sent: here it is queued behind
    // the READ.
    ASSERT_EQ(dfl_io_sata_identify_send(root(), d), 0u);
    run(2000);
    EXPECT_EQ(mark(), before) << "nothing beside the READ";
    // Completing the READ is what lets the waiting IDENTIFY go out; nothing else prompts it here.
    sata().release(0u);
    run(2000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    std::vector<model::SataCommandRecord> after = commandsSince(before);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].fis[2], 0xEC);
    // Only bits 8 to 15 are compared. They match word 3 of the direct disk's IDENTIFY, 0x00001500,
    // so waiting in the queue does not change how the command is sent.
    EXPECT_EQ(after[0].protocolWord & 0xFF00, 0x1500u);
    EXPECT_EQ(freeRequests(), free);
}

// ---- START STOP UNIT and SYNCHRONIZE CACHE -----------------------------------------------------

class SataPowerTest : public SataTest {
  protected:
    // The two disks differ in addressing so that the tables below can check both opcode families:
    // disk 0 takes the 48-bit commands and disk 1 the 28-bit ones.
    void SetUp() override {
        addDisk(0, sataDisk(true, true, true)); // 48-bit
        model::SataDisk old = sataDisk(false, false, true);
        addDisk(1, old); // 28-bit
        upSata();
    }
    // Returns the opcodes, byte 2 of each FIS, in the order they reached the disks since the given
    // mark. Comparing the whole list therefore checks order and count as well as content.
    std::vector<uint8_t> commands(size_t from) {
        std::vector<uint8_t> out;
        for (const model::SataCommandRecord& c : commandsSince(from)) {
            out.push_back(c.fis[2]);
        }
        return out;
    }
};

// A stop becomes a cache flush (0xEA, or 0xE7 for 28-bit) followed by STANDBY (0xE2), so cached
// writes reach the medium before the disk spins down. A start becomes a READ VERIFY (0x42 or
// 0x40), which makes the disk spin up without moving data. IMMED changes none of these lists.
TEST_F(SataPowerTest, StopStartAndSynchronizeCacheSendWhatTheyAskWithOrWithoutImmed) {
    struct Case {
        const char* name;
        unsigned disk;
        std::vector<uint8_t> cdb;
        std::vector<uint8_t> sent;
    };
    const Case cases[] = {
        {"stop, 48-bit", 0, {0x1B, 0, 0, 0, 0, 0}, {0xEA, 0xE2}},
        {"stop with IMMED", 0, {0x1B, 1, 0, 0, 0, 0}, {0xEA, 0xE2}},
        {"stop, 28-bit", 1, {0x1B, 0, 0, 0, 0, 0}, {0xE7, 0xE2}},
        {"start, 48-bit", 0, {0x1B, 0, 0, 0, 1, 0}, {0x42}},
        {"start, 28-bit", 1, {0x1B, 0, 0, 0, 1, 0}, {0x40}},
        {"SYNCHRONIZE CACHE(10)", 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xEA}},
        {"SYNCHRONIZE CACHE(10) with IMMED", 1, {0x35, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {0xE7}},
        {"SYNCHRONIZE CACHE(16) with IMMED",
         0,
         {0x91, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0xEA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = mark();
        SrbRecord& r = scsi(c.disk, c.cdb);
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(commands(from), c.sent);
    }
    // Two of the three stops in the table went to disk 0, the plain one and the one with IMMED;
    // the third went to disk 1.
    EXPECT_EQ(sata().disk(0).ata.standbys, 2u);
    // The start's READ VERIFY: LBA 1, one sector, device byte 0x40.
    size_t from = mark();
    // The 28-bit disk is used, so the address and count sit in the low FIS bytes alone. Using at()
    // below turns a missing command into a test failure instead of a read past the end.
    scsi(1, {0x1B, 0, 0, 0, 1, 0});
    model::SataCommandRecord v = commandsSince(from).at(0);
    EXPECT_EQ(v.fis[4], 1);
    EXPECT_EQ(v.fis[7], 0x40);
    EXPECT_EQ(v.fis[12], 1);
    EXPECT_EQ(v.protocolWord, 0x1000u);
}

// Only 0xE2 is held, so the flush finishes by itself and the stop is caught in its second command.
// The READ must not complete until that STANDBY is released, and then both succeed.
TEST_F(SataPowerTest, StandbyRunsAloneAtTheHead) {
    // A read sent while the stop's STANDBY runs waits for it.
    sata().addFault(0, SataFault::held().onCommand(0xE2));
    SrbRecord& stop = newScsi(slot(0), {0x1B, 0, 0, 0, 0, 0}, 0, false);
    bench.pd().startSrb(stop);
    run(2000);
    ASSERT_EQ(sata().outstanding(0u).size(), 1u);
    SrbRecord& r = newScsi(slot(0), model::rw10(0x28, 1, 1), 512, true);
    bench.pd().startSrb(r);
    run(2000);
    EXPECT_FALSE(r.completed()) << "waits behind the STANDBY";
    sata().release(0u);
    run(2000);
    EXPECT_EQ(stop.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// Each expected sense packs three bytes: 0x052400 is key 5, code 0x24, qualifier 0, an invalid
// field in the CDB. An empty sent list means the command was refused before anything reached the
// disk.
TEST_F(SataPowerTest, RefusalsAndFailuresAnswerWithSense) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<uint8_t> cdb;
        uint32_t sense; // key << 16 | asc << 8 | ascq
        std::vector<uint8_t> sent;
    };
    const Case cases[] = {
        {"load", [] {}, {0x1B, 0, 0, 0, 3, 0}, 0x052400, {}},
        {"eject of a fixed disk", [] {}, {0x1B, 0, 0, 0, 2, 0}, 0x052400, {}},
        {"NACA", [] {}, {0x1B, 0, 0, 0, 0, 4}, 0x052400, {}},
        {"SYNCHRONIZE CACHE(16) with LINK",
         [] {},
         {0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         0x052400,
         {}},
        {"flush failing at the disk",
         [this] { sata().addFault(0, SataFault::error(0x01).onCommand(0xEA)); },
         {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0x030C00,
         {0xEA}},
        {"stop whose flush is aborted",
         [this] { sata().addFault(0, SataFault::error(0x04).onCommand(0xEA)); },
         {0x1B, 0, 0, 0, 0, 0},
         0x0B0000,
         {0xEA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are armed row by row, just before their command. Two rows fail the same opcode
        // 0xEA with different errors, and each command has to meet its own.
        c.arrange();
        size_t from = mark();
        SrbRecord& r = scsi(0, c.cdb);
        ASSERT_TRUE(r.completed());
        // The autosense bit tells the system that the sense buffer is filled in; the SCSI status
        // 0x02 is CHECK CONDITION.
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.srb.ScsiStatus, 0x02);
        EXPECT_EQ(senseCode(r), c.sense);
        EXPECT_EQ(commands(from), c.sent);
    }
}

TEST_F(SataPowerTest, StandbyThatCannotBeSentIsACommandSequenceError) {
    // While the flush runs the inbound queue is made to look full, so the
    // STANDBY that follows it cannot be posted.
    sata().addFault(0, SataFault::held().onCommand(0xEA));
    SrbRecord& stop = newScsi(slot(0), {0x1B, 0, 0, 0, 0, 0}, 0, false);
    bench.pd().startSrb(stop);
    run(2000);
    ASSERT_EQ(sata().outstanding(0u).size(), 1u);
    releaseWithInboundQueueFull(0u);
    ASSERT_TRUE(stop.completed());
    EXPECT_EQ(stop.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    // Key 0x0B is an aborted command and code 0x2C a command sequence error. The flush itself
    // succeeded, so no error from the disk is available to report.
    EXPECT_EQ(senseCode(stop), 0x0B2C00u);
    std::vector<uint8_t> s = sense(stop);
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[0], 0x70);
    EXPECT_EQ(s[7], 11);
    EXPECT_EQ(s[15], 0x00);
    EXPECT_EQ(sata().disk(0).ata.standbys, 0u);
    // A TEST UNIT READY sent afterwards completes, so the failed stop has not left the disk's
    // queue blocked.
    EXPECT_EQ(scsi(0, {0x00, 0, 0, 0, 0, 0}).srb.SrbStatus, SRB_STATUS_SUCCESS)
        << "the disk goes on";
}

} // namespace

namespace {

// The stop-adapter sweep's flush of a SATA disk: on a pool record that
// carried data in its last use, it goes out with no length and no list,
// and its answer marks the disk's target.
TEST_F(SataIdentifyTest, SweepFlushCarriesNoDataAndMarksTheTarget) {
    addDisk(4, sataDisk());
    upSata();
    Device_t* d = sataDevice(0);
    IORequest_t* pRequest = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(pRequest, nullptr);
    // Imitates what an earlier data command leaves in a pool record. Unless the flush clears these
    // fields, a 4096-byte length and a stale address would go out with a command that moves no
    // data.
    pRequest->sglPresent = 1;
    pRequest->sataRequestBody.dataLength = 4096;
    pRequest->sataRequestBody.sgl = {0x1000, 0x1, 4096, 0};
    // Counted after the record was taken, so its return shows as free + 1 at the end.
    size_t free = freeRequests();
    // Both marks are cleared first, so finding them set proves that this flush's answer did it.
    d->pTarget->sweepAnswered = 0;
    d->pTarget->sweepReady = 0;
    ASSERT_EQ(dfl_io_sata_internal_synchronize_cache_10(root(), d, pRequest), 0u);
    run(2000);
    // The disk's IDENTIFY from bring-up is in the list too; the flush is the last entry.
    std::vector<model::ElementRecord> starts = sataStarts();
    const model::ElementRecord& e = starts.back();
    EXPECT_EQ(word(e, 2), 0u) << "no length";
    EXPECT_EQ(word(e, 3), 0u) << "no protocol";
    EXPECT_EQ(hbatest::payloadBytes(e, 44, 16), std::vector<uint8_t>(16, 0)) << "no list";
    EXPECT_EQ(hbatest::payloadBytes(e, 16, 3), (std::vector<uint8_t>{0x27, 0x80, 0xEA}));
    EXPECT_EQ(d->pTarget->sweepAnswered, 1u);
    EXPECT_EQ(d->pTarget->sweepReady, 1u);
    EXPECT_EQ(freeRequests(), free + 1) << "back to the pool";
}

// The parameter says whether the second path has finished its registration when IDENTIFY is sent.
class SataIdentifyPathsTest : public SataIdentifyTest, public testing::WithParamInterface<bool> {};

// A SATA disk seen through two paths: one IDENTIFY fills both records and
// maps both; a path whose registration is not answered yet takes neither
// (it has no handle to serve with; its registration answer brings both).
// (It was mapped unregistered, and stayed so when its answer never came.)
TEST_P(SataIdentifyPathsTest, OneIdentifyServesEveryRegisteredPathOfTheDisk) {
    addDisk(4, sataDisk());
    upSata();
    Device_t* head = sataDevice(0);
    DflListEntry_t* pFree = dfl_list_remove_head(&root()->sasataMgr.freeDeviceList);
    ASSERT_NE(pFree, nullptr);
    Device_t* other = DFL_CONTAINER_OF(pFree, Device_t, freeLink);
    // The copy brings along the first path's list links, pending queue and target. These still
    // point at the first record or its neighbours, so each must be reset before the copy joins a
    // list, or both records would corrupt the same lists.
    std::memcpy(static_cast<void*>(other), head, sizeof(Device_t));
    dfl_list_init(&other->pendingIOs);
    other->numPendingIOs = 0;
    other->pTarget = nullptr;
    other->attachedPhyId = 5;
    // An address one higher keeps the two paths apart in lookups by address.
    other->sasAddrLo = head->sasAddrLo + 1;
    other->freeLink = {nullptr, nullptr};
    other->deviceListLink = {nullptr, nullptr};
    other->portLink = {nullptr, nullptr};
    other->siblingLink = {nullptr, nullptr};
    other->sameDeviceLink = {nullptr, nullptr};
    other->satDevData.IDDeviceValid = 0;
    other->registered = GetParam() ? 1 : 0;
    other->pSameDeviceHead = head;
    dfl_list_insert_tail(&root()->sasataMgr.deviceList, &other->deviceListLink);
    // The first path's own link serves as the head of the list of paths, so it has to be
    // initialised before the second path is added to it.
    dfl_list_init(&head->sameDeviceLink);
    dfl_list_insert_tail(&head->sameDeviceLink, &other->sameDeviceLink);
    // Cleared so that the coming answer is treated as a first one. Left set, the callback would
    // stop at its "has been set yet" check and never reach the second path.
    head->satDevData.IDDeviceValid = 0;
    size_t before = sataStarts().size();
    ASSERT_EQ(dfl_io_sata_identify_send(root(), head), 0u);
    run(2000);
    EXPECT_EQ(sataStarts().size(), before + 1) << "one IDENTIFY";
    if (GetParam()) {
        EXPECT_EQ(other->satDevData.IDDeviceValid, 1u);
        EXPECT_EQ(std::memcmp(other->satDevData.identifyData, head->satDevData.identifyData, 512),
                  0);
        EXPECT_EQ(other->satDevData.satNCQ, 1u);
        ASSERT_NE(other->pTarget, nullptr) << "the second path is mapped too";
        // Both paths lead to one disk, yet each has a target slot of its own in the map.
        EXPECT_NE(other->pTarget, head->pTarget);
    } else {
        EXPECT_EQ(other->satDevData.IDDeviceValid, 0u);
        EXPECT_EQ(other->pTarget, nullptr) << "a path still registering is mapped";
        EXPECT_NE(head->pTarget, nullptr);
    }
    // The test's own record leaves the way it came.
    dfl_list_remove(&other->sameDeviceLink);
    dfl_list_remove(&other->deviceListLink);
    if (other->pTarget != nullptr) {
        dfl_devmap_remove_target(root(), other->pTarget);
    }
    other->pTarget = nullptr;
    dfl_list_insert_tail(&root()->sasataMgr.freeDeviceList, &other->freeLink);
}

INSTANTIATE_TEST_SUITE_P(OtherPath, SataIdentifyPathsTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             // Names the two runs by what the parameter means, in place of a bare
                             // index.
                             return std::string(i.param ? "Registered" : "StillRegistering");
                         });

} // namespace
