// The SATA disks behind the controller model, driven through its queues
// without the driver: IDENTIFY DEVICE built from each disk's template, the
// data commands on the sparse store through direct and table lists, the
// write cache and its flush, the non-data commands and the state they
// change, device errors as a returned FIS, the checkers of what a host may
// send a SATA disk, and the faults, events and aborts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "model/host_rig.h"
#include "model/topology.h"
#include "support/model_rig.h"
#include "support/iomb_bytes.h"

using namespace model;

using hbatest::be32;
using hbatest::kHba;
using hbatest::phyStart;
using hbatest::wordBytes;

namespace {

// A directly attached SATA disk's registration: the made-up address of its phy.
std::vector<uint8_t> regSata(uint32_t tag, unsigned port, unsigned phy) {
    // Swaps the two halves of the address: the low word of kHba plus the phy goes on top and the
    // high word below. The sum is made in 32 bits, so adding the phy can't carry into the other
    // half.
    uint64_t address = uint64_t(uint32_t(kHba) + phy) << 32 | uint32_t(kHba >> 32);
    // Word 1 packs the port in the low four bits and the phy above it, so port 0 with phy 1 gives
    // 0x10. The address words are put in big-endian order, while the other words stay as they are.
    return wordBytes({tag, port | phy << 4, 2u | 0x2Au << 24, 2000,
                      be32(static_cast<uint32_t>(address >> 32)),
                      be32(static_cast<uint32_t>(address)), uint32_t(phy + 1) << 16});
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++) {
        // A linear congruential step that relies on unsigned wraparound. The byte is taken from
        // bits 16 to 23 because the lowest bits of such a generator repeat after very few steps.
        // The same seed gives the same data, so a failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        v[k] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

using Fis = std::array<uint8_t, 20>;

Fis fis(uint8_t command) {
    Fis f{};
    // Type 0x27 is the host-to-device register FIS, and 0x80 in the next byte marks it as a
    // command rather than a device control update. The checker tests spoil exactly these two
    // bytes.
    f[0] = 0x27;
    f[1] = 0x80;
    f[2] = command;
    return f;
}

// A 48-bit command: LBA bytes 4-6 and 8-10, count 12-13 (features 3 and 11 for FPDMA).
Fis ext(uint8_t command, uint64_t lba, uint16_t count) {
    Fis f = fis(command);
    f[4] = uint8_t(lba);
    f[5] = uint8_t(lba >> 8);
    f[6] = uint8_t(lba >> 16);
    // Bit 6 of the device byte selects LBA addressing. The LBA is split around it: 0x12345678 puts
    // 78, 56 and 34 in bytes 4 to 6 and 12 in byte 8.
    f[7] = 0x40;
    f[8] = uint8_t(lba >> 24);
    f[9] = uint8_t(lba >> 32);
    f[10] = uint8_t(lba >> 40);
    // FPDMA commands carry the sector count in the feature bytes, because the standard gives the
    // count field to the NCQ tag. The tag isn't written here; callers put it in bits 16 and up of
    // word3.
    if (command == 0x60 || command == 0x61) {
        f[3] = uint8_t(count);
        f[11] = uint8_t(count >> 8);
    } else {
        f[12] = uint8_t(count);
        f[13] = uint8_t(count >> 8);
    }
    return f;
}

// A SATA_START as a host lays it.
struct Sata {
    uint32_t tag = 1;
    uint32_t handle = 0;
    uint32_t length = 0;
    uint32_t word3 = 0x1000;
    // The default is CHECK POWER MODE, which moves no data and so fits the zero length, the empty
    // list and the default word3. A test that sets just a tag and a handle sends a valid command.
    Fis f = fis(0xE5);
    std::array<uint32_t, 4> sgl{};

    std::vector<uint8_t> payload() const {
        // The layout is 60 bytes: four words, the FIS at bytes 16 to 35, zeros up to 43, then the
        // four list words at 44 to 59. The resize must come before the copies, as they write past
        // the first 16 bytes.
        std::vector<uint8_t> p = wordBytes({tag, handle, length, word3});
        p.resize(60, 0);
        std::copy(f.begin(), f.end(), p.begin() + 16);
        for (int k = 0; k < 4; k++) {
            hbatest::putWord(p, 44 + 4 * k, sgl[k]);
        }
        return p;
    }
};

struct Comp {
    uint32_t tag = 0, status = 0, param = 0;
    std::vector<uint8_t> fis;
    explicit Comp(const TakenMessage& m) : tag(m.word(0)), status(m.word(1)), param(m.word(2)) {
        // With status 0 a nonzero param is the length of a returned FIS, 20 bytes from byte 12 on.
        // With another status it can mean something else, such as the 512 of the controller fault
        // test, so check the status before trusting the fis field.
        if (param != 0 && m.payload.size() >= 32) {
            fis.assign(m.payload.begin() + 12, m.payload.begin() + 32);
        }
    }
    // Gives 0 when no FIS came back. A 0 is therefore no proof of success; tests for success check
    // param.
    uint8_t error() const { return fis.size() > 3 ? fis[3] : 0; }
};

Topology domain() {
    Topology t;
    SataDisk a; // NCQ, 48-bit, DMA, write cache on: the defaults
    a.serial = "SN-A-0001";
    a.model = "MODEL A";
    a.sectors = 4096;
    // The order of the add calls fixes the indices used throughout: disk 0 is the modern one and
    // disk 1 the old one. media(k), handles[k] and the phy numbers in the fixture all follow it.
    t.attach(0, 1, t.add(std::move(a)));
    SataDisk old; // 28-bit, no NCQ, no DMA, removable, write cache off
    old.ncq = false;
    old.lba48 = false;
    old.dma = false;
    old.removable = true;
    old.writeCache = false;
    old.sectors = 2048;
    t.attach(1, 1, t.add(std::move(old)));
    return t;
}

struct SataRig : hbatest::ModelRig {
    // config is static because it is called to build the base class, before this object's own
    // members exist.
    SataRig() : ModelRig(config()) {
        // Setup uses EXPECT, not ASSERT: the fatal form returns from the function and can't be
        // used in a constructor. A failed setup is reported and the test body still runs.
        EXPECT_EQ(rig.bringUp(), 0);
        rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0);
        for (unsigned phy = 0; phy < 2; phy++) {
            EXPECT_TRUE(rig.postInbound(0, kInboundPhyStart, phyStart(0x100 + phy, phy)));
        }
        rig.stall(5000);
        rig.drain(0);
        for (unsigned phy = 0; phy < 2; phy++) {
            // The port number is assigned when the link comes up, so it has to be read after the
            // stall and the drain. Registering before that would leave no port to name.
            unsigned port = static_cast<unsigned>(c().domain().phy(phy).portId);
            EXPECT_TRUE(rig.postInbound(0, kInboundDevRegist, regSata(0x200 + phy, port, phy)));
        }
        rig.stall(1000);
        for (const TakenMessage& m : rig.drain(0)) {
            EXPECT_EQ(m.word(1), 0u) << "registration " << std::hex << m.word(0);
            // Handles are stored in the order the responses arrive, and handles[k] is used as disk
            // k. The registrations are posted in phy order, and the indices depend on the answers
            // keeping that order.
            handles.push_back(m.word(2));
        }
        // Keeps later indexing in bounds if a registration gave no answer; the absent handle
        // becomes 0 and the commands sent to it fail visibly.
        handles.resize(2);
        c().errors().clear();
    }
    static ControllerConfig config() {
        ControllerConfig cfg;
        cfg.interruptMode = InterruptMode::Legacy;
        cfg.topology = domain();
        return cfg;
    }
    SataTargets& sata() { return c().sata(); }
    // The configured disk with its medium, which is the store that a flush reaches. The live
    // state, such as dirty sectors, standby and ejection, sits in sata().disk(k).ata instead.
    SataDisk& media(unsigned k) { return c().domain().mutableTopology().sataDisks[k]; }

    // A failed ASSERT leaves just this helper. The calling test goes on, so it normally notices by
    // a message that never comes.
    void send(const Sata& s) { ASSERT_TRUE(rig.postInbound(0, kInboundSataStart, s.payload())); }
    void abort(uint32_t tag, uint32_t handle, uint32_t abortTag, uint32_t scope) {
        std::vector<uint8_t> p = wordBytes({tag, handle, abortTag, scope});
        p.resize(60, 0);
        ASSERT_TRUE(rig.postInbound(0, kInboundSataAbort, p));
    }
    // One command alone on disk k; a data command gets a direct buffer.
    Comp one(Sata s, unsigned k = 0, uint64_t* dataAt = nullptr) {
        s.handle = handles[k];
        // A result of 0 leaves dataAt untouched, as for a command without data. A list that the
        // caller laid beforehand, as write does, has to survive this call, or the disk would
        // receive other bytes than the caller filled in.
        uint64_t a = bufferFor(s.sgl, s.length, 0xEE);
        if (a != 0 && dataAt != nullptr) {
            *dataAt = a;
        }
        send(s);
        return Comp(onlyMessage(kOutboundSataComp));
    }
    Comp nonData(const Fis& f, unsigned k = 0) {
        Sata s;
        s.f = f;
        return one(s, k);
    }
    std::array<uint8_t, 512> identify(unsigned k = 0) {
        Sata s;
        s.f = fis(0xEC);
        s.word3 = 0x1500;
        s.length = 512;
        uint64_t at = 0;
        Comp c = one(s, k, &at);
        EXPECT_EQ(c.status, 0u);
        EXPECT_EQ(c.param, 0u);
        std::array<uint8_t, 512> d{};
        std::vector<uint8_t> got = bytes(at, 512);
        std::copy(got.begin(), got.end(), d.begin());
        return d;
    }
    Comp write(unsigned k, uint8_t command, uint32_t word3, uint64_t lba,
               const std::vector<uint8_t>& data, uint8_t ncqTag = 0) {
        Sata s;
        // The size must be a whole number of sectors. The division drops a remainder, and the
        // length would then disagree with the count in the FIS, which the model reports as a bad
        // command.
        s.f = ext(command, lba, static_cast<uint16_t>(data.size() / media(k).sectorSize));
        // The NCQ tag goes above the protocol bits: tag 3 with 0x1E00 gives 0x31E00.
        s.word3 = word3 | uint32_t(ncqTag) << 16;
        s.length = static_cast<uint32_t>(data.size());
        uint64_t a = buffer(data.size());
        fill(a, data);
        s.sgl = direct(a, s.length);
        return one(s, k);
    }
    std::vector<uint8_t> read(unsigned k, uint8_t command, uint32_t word3, uint64_t lba,
                              uint16_t sectors, Comp* comp = nullptr) {
        Sata s;
        s.f = ext(command, lba, sectors);
        s.word3 = word3;
        s.length = sectors * media(k).sectorSize;
        uint64_t at = 0;
        Comp c = one(s, k, &at);
        if (comp != nullptr) {
            *comp = c;
        }
        // Returns the buffer even when the command failed, so the bytes mean something only after
        // a good completion. Pass comp to see how it ended.
        return bytes(at, s.length);
    }
};

uint16_t word(const std::array<uint8_t, 512>& d, unsigned w) {
    // Words of the IDENTIFY data are little-endian, while ataString below takes the high byte of a
    // word first, since ATA stores two characters per word that way round.
    return static_cast<uint16_t>(d[2 * w] | d[2 * w + 1] << 8);
}

std::string ataString(const std::array<uint8_t, 512>& d, unsigned first, unsigned words) {
    std::string s;
    for (unsigned w = first; w < first + words; w++) {
        s += static_cast<char>(d[2 * w + 1]);
        s += static_cast<char>(d[2 * w]);
    }
    return s;
}

// ---- IDENTIFY DEVICE ------------------------------------------------------------------------

struct TemplateCase {
    const char* name;
    std::function<void(SataDisk&)> set;
    std::vector<std::pair<unsigned, uint16_t>> words; // word, value
};

TEST(ModelSataIdentify, TemplateFieldsLandInTheirWords) {
    // Each case lists just the words its change affects. Word 75 holds the queue depth less one,
    // so 32 gives 31 and 8 gives 7. A disk above the 28-bit limit reports 0x0FFFFFFF in words 60
    // and 61, with the true count in words 100 to 103, lowest word first. The world wide name runs
    // the other way, highest word first.
    const TemplateCase cases[] = {
        {"defaults",
         [](SataDisk&) {},
         {{0, 0x0040},
          {49, 0x0300},
          {60, 0x0000},
          {61, 0x0020},
          {75, 31},
          {76, 0x010E},
          {82, 0x4061},
          {83, 0x7400},
          {85, 0x4061},
          {86, 0x3400},
          {87, 0x4002},
          {88, 0x207F},
          {100, 0x0000},
          {101, 0x0020},
          {102, 0},
          {103, 0},
          {106, 0x4000}}},
        {"no NCQ, 28-bit, no DMA",
         [](SataDisk& d) {
             // Without NCQ, word 76 loses bit 8 (0x010E to 0x000E). Without 48-bit addressing,
             // word 83 loses bits 10 and 13 (0x7400 to 0x5000), the second being the EXT flush,
             // and words 100 on report 0.
             d.ncq = false;
             d.lba48 = false;
             d.dma = false;
         },
         {{49, 0x0200}, {75, 0}, {76, 0x000E}, {83, 0x5000}, {86, 0x1000}, {88, 0}, {101, 0}}},
        {"queue depth 8", [](SataDisk& d) { d.queueDepth = 8; }, {{75, 7}}},
        {"above 2^32 sectors",
         [](SataDisk& d) { d.sectors = 0x1234567890ull; },
         {{60, 0xFFFF}, {61, 0x0FFF}, {100, 0x7890}, {101, 0x3456}, {102, 0x0012}, {103, 0}}},
        {"world wide name",
         [](SataDisk& d) { d.wwn = 0x5000C500A1B2C3D4ull; },
         {{87, 0x4102}, {108, 0x5000}, {109, 0xC500}, {110, 0xA1B2}, {111, 0xC3D4}}},
        {"removable", [](SataDisk& d) { d.removable = true; }, {{0, 0x0080}, {82, 0x4065}}},
        {"4096-byte sectors",
         [](SataDisk& d) { d.sectorSize = 4096; },
         {{106, 0x5000}, {117, 2048}, {118, 0}}},
        {"caches and SMART off",
         [](SataDisk& d) {
             // Word 82 says what the disk supports and stays 0x4061; word 85 says what is enabled
             // and drops to 0x4000. The difference 0x61 is write cache, look-ahead and SMART.
             d.writeCache = false;
             d.lookAhead = false;
             d.smart = false;
         },
         {{82, 0x4061}, {85, 0x4000}}},
    };
    for (const TemplateCase& k : cases) {
        SCOPED_TRACE(k.name);
        SataDisk disk;
        // 0x200000 sectors split into 0x0000 in word 60 and 0x0020 in word 61. It is set before
        // the case's own change, so a case can replace it.
        disk.sectors = 0x200000;
        disk.serial = "S1";
        k.set(disk);
        AtaDeviceState state;
        std::array<uint8_t, 512> d = AtaDevice(disk, state).identify();
        for (const auto& w : k.words) {
            EXPECT_EQ(word(d, w.first), w.second) << "word " << w.first;
        }
        uint8_t sum = 0;
        for (uint8_t b : d) {
            // The wraparound at 256 is wanted: byte 510 holds the signature 0xA5, and the last
            // byte is chosen so that all 512 add up to 0 modulo 256.
            sum = static_cast<uint8_t>(sum + b);
        }
        EXPECT_EQ(d[510], 0xA5);
        EXPECT_EQ(sum, 0) << "checksum";
    }
}

TEST(ModelSataIdentify, StringsAreStoredTheAtaWayAndSpacePadded) {
    SataDisk disk;
    disk.serial = "WD-123";
    disk.model = "HBASIM SATA DISK";
    disk.firmware = "FW01.2";
    AtaDeviceState state;
    std::array<uint8_t, 512> d = AtaDevice(disk, state).identify();
    EXPECT_EQ(d[20], 'D') << "the first character is the high byte of word 10";
    EXPECT_EQ(d[21], 'W');
    // Ten words hold 20 characters, so the six of the serial number are followed by 14 spaces. The
    // firmware field has 8 characters and the model field 40.
    EXPECT_EQ(ataString(d, 10, 10), "WD-123              ");
    EXPECT_EQ(ataString(d, 23, 4), "FW01.2  ");
    EXPECT_EQ(ataString(d, 27, 20), std::string("HBASIM SATA DISK") + std::string(24, ' '));
}

TEST(ModelSataIdentify, AnswersThroughTheQueuesWithTheLiveState) {
    SataRig r;
    std::array<uint8_t, 512> d = r.identify(0);
    EXPECT_EQ(ataString(d, 10, 10), "SN-A-0001           ");
    EXPECT_EQ(word(d, 85) & 0x20, 0x20);
    // SET FEATURES changes what the next IDENTIFY reports.
    Fis off = fis(0xEF);
    // Subcommand 0x82 in the features byte turns the write cache off. It shows as bit 5 of word
    // 85, which must be set before and clear after.
    off[3] = 0x82;
    EXPECT_EQ(r.nonData(off).param, 0u);
    EXPECT_EQ(word(r.identify(0), 85) & 0x20, 0);
    Fis smartOff = fis(0xB0);
    smartOff[3] = 0xD9;
    // SMART commands need 0x4F and 0xC2 in the middle and high LBA bytes. Without them the disk
    // aborts the command, as the device error test shows.
    smartOff[5] = 0x4F;
    smartOff[6] = 0xC2;
    EXPECT_EQ(r.nonData(smartOff).param, 0u);
    EXPECT_EQ(word(r.identify(0), 85) & 0x01, 0);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// ---- data ------------------------------------------------------------------------------------

TEST(ModelSataData, EveryProtocolWritesAndReadsTheStore) {
    struct Case {
        const char* name;
        unsigned disk;
        uint8_t write, read;
        uint32_t writeWord, readWord;
    };
    const Case cases[] = {
        {"FPDMA", 0, 0x61, 0x60, 0x1E00, 0x1D00},
        {"DMA EXT", 0, 0x35, 0x25, 0x1A00, 0x1900},
        {"PIO EXT", 0, 0x34, 0x24, 0x1600, 0x1500},
    };
    // One rig serves all three protocols. The LBA advances by 16 for 8 sectors written, and each
    // round has a new seed, so data left by an earlier protocol can't satisfy a later read.
    SataRig r;
    uint64_t lba = 10;
    uint32_t seed = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> data = pattern(8 * 512, seed++);
        Comp w = r.write(k.disk, k.write, k.writeWord, lba, data, k.write == 0x61 ? 3 : 0);
        EXPECT_EQ(w.status, 0u);
        EXPECT_EQ(w.param, 0u);
        Comp c(TakenMessage{});
        EXPECT_EQ(r.read(k.disk, k.read, k.readWord, lba, 8, &c), data);
        EXPECT_EQ(c.param, 0u);
        lba += 16;
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelSataData, WritesWaitInTheWriteCacheUntilAFlush) {
    SataRig r;
    std::vector<uint8_t> data = pattern(1024, 7);
    ASSERT_EQ(r.write(0, 0x35, 0x1A00, 100, data).param, 0u);
    std::vector<uint8_t> medium(1024);
    // Reads the medium directly, past the cache. The sectors were never written there, so the
    // sparse store yields zeros, while the same range read through a command gives the new data.
    // Two sectors of 512 bytes make two dirty entries.
    r.media(0).data.read(100 * 512, medium.size(), medium.data());
    EXPECT_EQ(medium, std::vector<uint8_t>(1024, 0)) << "still in the cache";
    EXPECT_EQ(r.sata().disk(0).ata.dirty.size(), 2u);
    EXPECT_EQ(r.read(0, 0x25, 0x1900, 100, 2), data) << "reads see the cache";
    EXPECT_EQ(r.nonData(fis(0xEA)).param, 0u);
    r.media(0).data.read(100 * 512, medium.size(), medium.data());
    EXPECT_EQ(medium, data);
    EXPECT_TRUE(r.sata().disk(0).ata.dirty.empty());
    // FUA writes go to the medium at once.
    std::vector<uint8_t> fua = pattern(512, 8);
    Sata s;
    s.f = ext(0x61, 200, 1);
    // Adds bit 7, forced unit access, to the LBA bit 0x40 that ext sets. The write must then reach
    // the medium without a flush.
    s.f[7] = 0xC0;
    s.word3 = 0x1E00;
    s.length = 512;
    uint64_t a = r.buffer(512);
    r.fill(a, fua);
    s.sgl = r.direct(a, 512);
    ASSERT_EQ(r.one(s).param, 0u);
    std::vector<uint8_t> sector(512);
    r.media(0).data.read(200 * 512, 512, sector.data());
    EXPECT_EQ(sector, fua);
}

TEST(ModelSataData, TableListsSpreadTheData) {
    SataRig r;
    std::vector<uint8_t> data = pattern(4 * 512, 3);
    // The pieces of 1000 and 1048 bytes add up to four sectors but meet inside the second one
    // (bytes 512 to 1023). The model must carry on within a sector when it moves to the next list
    // element.
    uint64_t a = r.buffer(1000), b = r.buffer(1048);
    r.fill(a, std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    r.fill(b, std::vector<uint8_t>(data.begin() + 1000, data.end()));
    Sata s;
    s.f = ext(0x61, 40, 4);
    s.word3 = 0x1E00;
    s.length = 2048;
    s.sgl = r.table({{a, 1000}, {b, 1048}});
    Comp c = r.one(s);
    EXPECT_EQ(c.param, 0u);
    EXPECT_EQ(r.sata().commands().back().sglElements, 2u);
    EXPECT_TRUE(r.sata().commands().back().sglTable);
    EXPECT_EQ(r.read(0, 0x60, 0x1D00, 40, 4), data);
}

// ---- non-data commands and device errors -----------------------------------------------------

TEST(ModelSataCommands, NonDataCommandsChangeTheDiskState) {
    SataRig r;
    // A reference to the live state, so the checks below see what each command changed without
    // fetching it again.
    AtaDeviceState& a = r.sata().disk(0).ata;
    EXPECT_EQ(r.nonData(fis(0xE2)).param, 0u);
    EXPECT_TRUE(a.standby);
    EXPECT_EQ(r.nonData(fis(0xE5)).param, 0u) << "CHECK POWER MODE returns no FIS";
    // READ VERIFY checks sectors without moving data, so it goes through nonData although it
    // carries an LBA and a count.
    Fis verify = ext(0x42, 1, 1);
    EXPECT_EQ(r.nonData(verify).param, 0u);
    EXPECT_FALSE(a.standby) << "a media command spins the disk up";
    EXPECT_EQ(a.verifies, 1u);
    // The removable disk ejects, and then has no medium.
    AtaDeviceState& b = r.sata().disk(1).ata;
    EXPECT_EQ(r.nonData(fis(0xDA), 1).param, 0u);
    EXPECT_EQ(r.nonData(fis(0xED), 1).param, 0u);
    EXPECT_TRUE(b.ejected);
    // The same media status command succeeded before the eject. Now it returns a 20-byte FIS with
    // error 0x02, no medium.
    Comp nm = r.nonData(fis(0xDA), 1);
    EXPECT_EQ(nm.param, 20u);
    EXPECT_EQ(nm.error(), 0x02);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelSataCommands, DeviceErrorsComeBackAsAReturnedFis) {
    SataRig r;
    // Marks two sectors bad from LBA 50. The verify of 48 to 51 must report 50, the first bad one,
    // and not its own start.
    r.sata().addMediumError(0, 50, 2);
    struct Case {
        const char* name;
        Fis f;
        unsigned disk;
        uint8_t error;
        uint64_t lba;
    };
    Fis smartBad = fis(0xB0);
    smartBad[3] = 0xD8;
    Fis features = fis(0xEF);
    features[3] = 0x66;
    // Error 0x04 is a command abort, 0x10 an address not found and 0x40 uncorrectable data. The
    // disk has 4096 sectors, so the last LBA is 4095; a verify of two sectors from there runs off
    // the end and reports its starting LBA.
    const Case cases[] = {
        {"unknown command", fis(0x91), 0, 0x04, 0},
        {"EXT command on a 28-bit disk", ext(0x42, 1, 1), 1, 0x04, 0},
        {"MEDIA EJECT on a fixed disk", fis(0xED), 0, 0x04, 0},
        {"SMART without its signature", smartBad, 0, 0x04, 0},
        {"unknown SET FEATURES", features, 0, 0x04, 0},
        {"verify past the end", ext(0x42, 4095, 2), 0, 0x10, 4095},
        {"verify over a bad sector", ext(0x42, 48, 4), 0, 0x40, 50},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Comp c = r.nonData(k.f, k.disk);
        // Status stays 0: the controller did its part, and the failure is told by the FIS alone. A
        // host that looks at the status only would take these commands as done.
        EXPECT_EQ(c.status, 0u);
        ASSERT_EQ(c.param, 20u);
        ASSERT_EQ(c.fis.size(), 20u);
        EXPECT_EQ(c.fis[0], 0x34);
        EXPECT_EQ(c.fis[2], 0x51);
        EXPECT_EQ(c.fis[3], k.error);
        // Compares the low 24 bits of the LBA, which is enough because the expected addresses in
        // the table all fit.
        EXPECT_EQ(uint64_t(c.fis[4]) | uint64_t(c.fis[5]) << 8 | uint64_t(c.fis[6]) << 16, k.lba);
    }
    Comp unc(TakenMessage{});
    r.read(0, 0x25, 0x1900, 49, 2, &unc);
    EXPECT_EQ(unc.error(), 0x40);
    Comp fpdma(TakenMessage{});
    r.read(1, 0x60, 0x1D00, 0, 1, &fpdma);
    EXPECT_EQ(fpdma.error(), 0x04) << "FPDMA on a disk without NCQ";
    // Errors answered by the disk are not mistakes of the host, so the model's own error list has
    // to stay empty.
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// ---- what a host may send --------------------------------------------------------------------

TEST(ModelSataCheckers, ASecondCommandBesideANonNcqOneIsAnError) {
    SataRig r;
    // The held command stays outstanding, which keeps the disk busy. The second one has another
    // tag, so the error can't come from a tag used twice.
    r.sata().addFault(0, SataFault::held());
    Sata first;
    first.handle = r.handles[0];
    first.f = fis(0xE7);
    r.send(first);
    r.run();
    ASSERT_EQ(r.sata().outstanding(0u).size(), 1u);
    Sata second = first;
    second.tag = 2;
    r.send(second);
    r.run();
    EXPECT_EQ(r.c().errors().count(ErrorKind::SataCommandOverlap), 1u) << r.c().errors().text();
    r.c().errors().clear();
    // Once it is answered the disk takes the next one.
    r.sata().release();
    r.run();
    Sata third = first;
    third.tag = 3;
    r.send(third);
    r.run();
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelSataCheckers, NcqTagsMustDifferWhileOutstanding) {
    SataRig r;
    r.sata().disk(0).holdCompletions = true;
    auto queuedRead = [&](uint32_t tag, uint8_t ncq) {
        Sata s;
        s.tag = tag;
        s.handle = r.handles[0];
        // The host tag doubles as the LBA, so the reads touch different sectors. The third read
        // reuses NCQ tag 1 under a new host tag, which leaves the NCQ tag as the one conflict.
        s.f = ext(0x60, tag, 1);
        s.word3 = 0x1D00 | uint32_t(ncq) << 16;
        s.length = 512;
        s.sgl = r.direct(r.buffer(512), 512);
        r.send(s);
        r.run();
    };
    queuedRead(1, 0);
    queuedRead(2, 1);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
    queuedRead(3, 1);
    EXPECT_EQ(r.c().errors().count(ErrorKind::NcqTagInUse), 1u) << r.c().errors().text();
}

TEST(ModelSataCheckers, MalformedCommandsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Sata&, SataRig&)> spoil;
    };
    const Case cases[] = {
        {"non-data with a length", [](Sata& s, SataRig&) { s.length = 512; }},
        {"non-data with an SGL", [](Sata& s, SataRig& r) { s.sgl = r.direct(r.buffer(512), 512); }},
        {"internal flush with a length",
         [](Sata& s, SataRig&) {
             s.word3 = 0;
             s.length = 8;
         }},
        {"FIS type", [](Sata& s, SataRig&) { s.f[0] = 0x34; }},
        {"command bit", [](Sata& s, SataRig&) { s.f[1] = 0x00; }},
        {"NCQ tag on a non-data command", [](Sata& s, SataRig&) { s.word3 |= 5u << 16; }},
        {"protocol against the command", [](Sata& s, SataRig&) { s.word3 = 0x1900; }},
        {"reserved protocol bits", [](Sata& s, SataRig&) { s.word3 |= 0x10; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a new rig, so an error counted for one can't satisfy the next. The base
        // command is a valid cache flush and the case spoils one aspect of it.
        SataRig r;
        Sata s;
        s.handle = r.handles[0];
        s.f = fis(0xE7);
        k.spoil(s, r);
        r.send(s);
        r.run();
        EXPECT_GE(r.c().errors().count(ErrorKind::BadCommand), 1u) << r.c().errors().text();
    }
    // A data length other than what the command moves.
    SataRig r;
    Sata s;
    s.handle = r.handles[0];
    s.f = ext(0x25, 0, 2);
    s.word3 = 0x1900;
    // Two sectors need 1024 bytes. The list is cut to the same 512 as the length, so the two agree
    // with each other and the mismatch with the FIS count is the single error.
    s.length = 512;
    s.sgl = r.direct(r.buffer(1024), 512);
    r.send(s);
    r.run();
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 1u) << r.c().errors().text();
}

// ---- faults, events and aborts ---------------------------------------------------------------

TEST(ModelSataFaults, StatusesErrorsAndRefusalsOnRequest) {
    SataRig r;
    r.sata().addFault(0, SataFault::controller(3, 512).onCommand(0x25));
    // Acts on two IDENTIFY commands and is then used up, so the third gets real data. Each fault
    // here is tied to one opcode and doesn't disturb the other commands.
    r.sata().addFault(0, SataFault::error(0x04, 2).onCommand(0xEC));
    r.sata().addFault(0, SataFault::error(0x04).onCommand(0xEA));
    Comp under(TakenMessage{});
    r.read(0, 0x25, 0x1900, 0, 2, &under);
    EXPECT_EQ(under.status, 3u);
    EXPECT_EQ(under.param, 512u);
    for (int n = 0; n < 2; n++) {
        Sata s;
        s.f = fis(0xEC);
        s.word3 = 0x1500;
        s.length = 512;
        Comp c = r.one(s);
        EXPECT_EQ(c.param, 20u);
        EXPECT_EQ(c.error(), 0x04);
    }
    EXPECT_EQ(r.identify(0)[510], 0xA5) << "the third IDENTIFY is answered";
    // A flush that fails leaves the cache dirty.
    ASSERT_EQ(r.write(0, 0x35, 0x1A00, 1, pattern(512, 1)).param, 0u);
    EXPECT_EQ(r.nonData(fis(0xEA)).error(), 0x04);
    // The sector stays dirty after the failed flush. If the model dropped it, a later flush would
    // report success for data that never reached the medium.
    EXPECT_EQ(r.sata().disk(0).ata.dirty.size(), 1u);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelSataFaults, EventsAndAbortsEndHeldCommands) {
    SataRig r;
    r.sata().addFault(0, SataFault::raise(14).onCommand(0xE5));
    Sata s;
    s.tag = 0x33;
    s.handle = r.handles[0];
    r.send(s);
    std::vector<TakenMessage> m = r.run();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].opcode, kOutboundSataEvent);
    EXPECT_EQ(m[0].word(0), 0x33u);
    EXPECT_EQ(m[0].word(1), 14u);
    EXPECT_EQ(m[0].word(2), static_cast<uint32_t>(r.c().domain().phy(0).portId));
    EXPECT_EQ(m[0].word(3), r.handles[0]);
    // An event doesn't finish its command. The command stays outstanding until the host aborts it,
    // so a host that only notes the event leaks it.
    ASSERT_EQ(r.sata().outstanding().size(), 1u);
    r.abort(0x44, r.handles[0], 0x33, 0);
    m = r.run();
    // The abort gives two messages in a fixed order: first the aborted command's own completion
    // with status 1, then the abort response with status 0.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].opcode, kOutboundSataComp);
    EXPECT_EQ(m[0].word(0), 0x33u);
    EXPECT_EQ(m[0].word(1), 1u);
    EXPECT_EQ(m[1].opcode, kOutboundSataAbortRsp);
    EXPECT_EQ(m[1].word(0), 0x44u);
    EXPECT_EQ(m[1].word(1), 0u);
    // Scope 1 ends every held command of the device; nothing left: scope 0 finds nothing.
    r.sata().disk(0).holdCompletions = true;
    for (uint32_t tag = 1; tag <= 3; tag++) {
        Sata q;
        q.tag = tag;
        q.handle = r.handles[0];
        q.f = ext(0x60, tag, 1);
        q.word3 = 0x1D00 | tag << 16;
        q.length = 512;
        q.sgl = r.direct(r.buffer(512), 512);
        r.send(q);
    }
    r.run();
    r.abort(0x45, r.handles[0], 0, 1);
    m = r.run();
    // Three completions for the held reads plus the abort response. The tag argument is 0 here,
    // since scope 1 goes by device and not by tag.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(r.sata().aborts().back().aborted, 3u);
    r.abort(0x46, r.handles[0], 0x99, 0);
    m = r.run();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].word(1), 1u) << "scope 0 found nothing";
    EXPECT_TRUE(r.sata().raiseEvent(r.handles[1], 35));
    m = r.run();
    ASSERT_EQ(m.size(), 1u);
    // No command belongs to this event, so its tag word is 0. A host must not look that up as one
    // of its own tags.
    EXPECT_EQ(m[0].word(0), 0u);
    EXPECT_EQ(m[0].word(1), 35u);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// ---- the topology file -----------------------------------------------------------------------

TEST(ModelSataTopology, TemplateKeysAreRead) {
    TopologyParse p =
        parseTopology("phy 0 sata-disk ncq=no lba48=no dma=no wwn=5000c500000000a1 removable "
                      "write-cache=no look-ahead=no smart=no sector-size=4096 capacity=1GiB\n"
                      "phy 1 sata-disk queue-depth=4\n");
    ASSERT_TRUE(p.ok) << p.error;
    const SataDisk& a = p.topology.sataDisks[0];
    EXPECT_FALSE(a.ncq);
    EXPECT_FALSE(a.lba48);
    EXPECT_FALSE(a.dma);
    EXPECT_EQ(a.wwn, 0x5000C500000000A1ull);
    EXPECT_TRUE(a.removable);
    EXPECT_FALSE(a.writeCache);
    EXPECT_FALSE(a.lookAhead);
    EXPECT_FALSE(a.smart);
    EXPECT_EQ(a.sectorSize, 4096u);
    // A capacity of 1 GiB is turned into sectors of the configured size: 2^30 / 4096 = 262144.
    EXPECT_EQ(a.sectors, (1ull << 30) / 4096);
    const SataDisk& b = p.topology.sataDisks[1];
    EXPECT_TRUE(b.ncq);
    EXPECT_EQ(b.queueDepth, 4u);
    // Keys left out of a line keep the defaults of the disk, and what the first line turned off
    // must not carry over to the second.
    EXPECT_TRUE(b.lba48 && b.dma && b.writeCache && b.lookAhead && b.smart);
    // The depths 0 and 33 lie just outside the range 1 to 32. The other two have a word that is
    // neither yes nor no, and a name of two hex digits where sixteen were accepted above.
    for (const char* bad : {"phy 0 sata-disk queue-depth=0", "phy 0 sata-disk queue-depth=33",
                            "phy 0 sata-disk ncq=maybe", "phy 0 sata-disk wwn=12"}) {
        EXPECT_FALSE(parseTopology(bad).ok) << bad;
    }
}

} // namespace
