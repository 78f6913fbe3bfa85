// The SAS disks behind the controller model, driven through its queues
// without the driver: SSP_START checked and answered with SSP_COMP for each
// command family, data moved through direct and table scatter-gather lists
// and read back, the RESPONSE IU of CHECK CONDITION (long ones over several
// elements), underruns and overruns, completions held (256 outstanding on one
// disk), every fault the disks take, SSP_ABORT of one command and of a whole
// device, and what a malformed command or list does.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "model/cdb.h"
#include "model/host_rig.h"
#include "support/iomb_bytes.h"
#include "support/model_rig.h"

using namespace model;

using hbatest::be32;
using hbatest::kHba;
using hbatest::phyStart;
using hbatest::wordBytes;

namespace {

// Phy, port and position in sasDisks agree for the two SAS disks: this one is index 0, which
// media(0) and sasDisks[0] rely on further down.
constexpr uint64_t kDisk = 0x5000C50000000001ull; // phy 0: 2048 blocks of 512 bytes
constexpr uint64_t kBig = 0x5000C500000000B2ull;  // phy 1: more than 2^32 blocks of 4096
constexpr uint64_t kDiskBlocks = 2048;
// 2^32 + 16 blocks, so the last LBA is 0x10000000F. That no longer fits the 32-bit field of READ
// CAPACITY(10), which is what the clamping case needs.
constexpr uint64_t kBigBlocks = 0x100000010ull;
// Direction values for word12, in bits 8 and 9. Both bits together (0x300) are no direction, and
// the DirectionThree case sends exactly that.
constexpr uint32_t kIn = 0x100;
constexpr uint32_t kOut = 0x200;

// The caller must have checked that four bytes are there from `at`; nothing is checked here. The
// casts come before the shifts because a byte of 0x80 or more shifted by 24 would otherwise land
// in the sign bit of an int.
uint32_t getBe32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// High half first, so bytes 00 00 00 01 00 00 00 0F give 0x10000000F. Eight bytes from `at` must
// be present.
uint64_t getBe64(const std::vector<uint8_t>& v, size_t at) {
    return uint64_t(getBe32(v, at)) << 32 | getBe32(v, at + 4);
}

// Builds the device registration payload. Port and phyBits share word 1 (port 2 with phyBits 2
// gives 0x22), and word 2 holds flag bit 0, a bit 1 that is set whatever the flags are, and
// typeRate in its top byte.
std::vector<uint8_t> regDev(uint32_t tag, unsigned port, unsigned phyBits, uint8_t typeRate,
                            uint64_t address, uint16_t deviceId, uint8_t flags) {
    // The address goes high half first and each half passes through be32, because it is big-endian
    // on the wire while the words around it are not. The device id sits in the upper half of the
    // last word.
    return wordBytes({tag, port | phyBits << 4, (flags & 1u) | 2u | uint32_t(typeRate) << 24, 2000,
                      be32(static_cast<uint32_t>(address >> 32)),
                      be32(static_cast<uint32_t>(address)), uint32_t(deviceId) << 16});
}

using Cdb = std::vector<uint8_t>;

using model::rw10;
using model::rw16;

// The block count is not a byte count: the caller sets Ssp::length separately, and the transfer
// cases let the two disagree on purpose to get underruns and overruns.
Cdb read10(uint32_t lba, uint16_t blocks) {
    return rw10(0x28, lba, blocks);
}
Cdb write10(uint32_t lba, uint16_t blocks) {
    return rw10(0x2A, lba, blocks);
}
// The page goes into the CDB even when evpd is false, so that a page code without EVPD can be sent
// and refused. The allocation length is big-endian in bytes 3 and 4.
Cdb inquiry(bool evpd, uint8_t page, uint16_t allocation) {
    return {0x12, uint8_t(evpd ? 1 : 0), page, uint8_t(allocation >> 8), uint8_t(allocation), 0};
}
const Cdb kTur = {0, 0, 0, 0, 0, 0};
// Byte 4 bit 0 is START and byte 1 bit 0 is IMMED. kStopUnit differs by having both clear, and a
// unit it has stopped answers not ready until this command comes.
const Cdb kStartUnit = {0x1B, 0x01, 0, 0, 0x01, 0};
const Cdb kStopUnit = {0x1B, 0x00, 0, 0, 0x00, 0};

// Deterministic bytes to write and compare.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    // A linear congruential generator, so the same seed gives the same bytes, and a shorter result
    // is a prefix of a longer one with that seed. The byte is taken from bits 16-23 because the
    // low bits of such a generator repeat after short periods.
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++) {
        seed = seed * 1103515245u + 12345u;
        v[k] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// An SSP_START as the driver lays it.
struct Ssp {
    // Tags must differ among commands that are outstanding together, on whichever device. One that
    // has been completed may be used again.
    uint32_t tag = 1;
    // 0 stands for the first disk, but only in SspRig::one, which fills it in. send() posts the
    // value as it is, so tests that call send() set the handle themselves.
    uint32_t handle = 0;
    Cdb cdb;
    uint32_t length = 0;
    uint32_t word12 = kOut;
    // With extension 0x80000000 the address is that of a table and the third word counts its
    // entries instead of bytes. With extension 0 the element is the buffer itself.
    std::array<uint32_t, 4> sgl{}; // address low, high, length, extension
    uint8_t attribute = 0;
    uint64_t lun = 0;

    // Lays the fields at fixed offsets: four words at 0, the LUN at 16, the attribute at 25, the
    // CDB at 28 and the scatter-gather element at 44. The payload is 60 bytes, which with the
    // 4-byte header fills one 64-byte element.
    std::vector<uint8_t> payload() const {
        std::vector<uint8_t> p = wordBytes({tag, handle, length, word12});
        // Grow to full size before the writes by index below. The zeros also become the padding of
        // CDBs shorter than 16 bytes and the reserved bytes.
        p.resize(60, 0);
        for (int b = 0; b < 8; b++) {
            // Most significant byte first, unlike the words around it: LUN 0x0001000000000000
            // becomes 00 01 followed by six zero bytes.
            p[16 + b] = uint8_t(lun >> (56 - 8 * b));
        }
        p[25] = attribute;
        // At most 16 bytes may be copied. 28 + 16 = 44 is where the scatter-gather element starts,
        // and it is written after this and would overwrite the tail of a longer CDB.
        std::copy(cdb.begin(), cdb.end(), p.begin() + 28);
        for (int k = 0; k < 4; k++) {
            // The last round (k = 3) writes bytes 56-59, the end of the payload.
            util_put(p, 44 + 4 * k, sgl[k]);
        }
        return p;
    }
    // Writes little-endian, in contrast to the LUN and the CDB fields. The vector must already
    // reach at + 4, as it is not grown here.
    static void util_put(std::vector<uint8_t>& p, size_t at, uint32_t v) {
        for (int b = 0; b < 4; b++) {
            p[at + b] = uint8_t(v >> (8 * b));
        }
    }
};

// SSP_COMP as the host takes it.
struct Comp {
    // The meaning of param depends on status: the length of the RESPONSE IU for status 0, a byte
    // count for underrun (3) and overrun (2), and whatever the fault was given for other injected
    // statuses.
    uint32_t tag = 0, status = 0, param = 0;
    unsigned elements = 0;
    std::vector<uint8_t> iu; // the param bytes from 16 (status 0)
    explicit Comp(const TakenMessage& m)
        : tag(m.word(0)), status(m.word(1)), param(m.word(2)), elements(m.count) {
        // Status 0 with param 0 is plain GOOD and has no IU. For a non-zero status param is no IU
        // length, so iu stays empty and the accessors below fall back to their defaults.
        if (status == 0 && param != 0) {
            // The end is clamped to what was received, so a param larger than the message gives a
            // shorter iu and not a read past it. A param of 42 takes bytes 16 to 57.
            size_t end = std::min<size_t>(m.payload.size(), 16 + size_t(param));
            iu.assign(m.payload.begin() + 16, m.payload.begin() + end);
        }
    }
    // 0xFF means that there is no IU to look at. The mask leaves 0 to 3, so it can't be mistaken
    // for a value that was sent.
    uint8_t dataPres() const { return iu.size() > 10 ? iu[10] & 3 : 0xFF; }
    // Returns 0, which is also GOOD, when there is no IU. A test that must tell the two apart has
    // to look at param as well.
    uint8_t scsiStatus() const { return iu.size() > 11 ? iu[11] : 0; }
    // Cuts the sense bytes out by the lengths the IU itself states, but never past its end. If the
    // IU claims 23 bytes and 18 follow the header, the result is the 18.
    std::vector<uint8_t> sense() const {
        if (iu.size() < 24) {
            return {};
        }
        // Sense length at 16, response data length at 20. Response data comes first in the IU, so
        // with 4 bytes of it the sense would start at 28 and not at 24.
        uint32_t n = getBe32(iu, 16), r = getBe32(iu, 20);
        size_t from = std::min<size_t>(iu.size(), 24 + r);
        size_t to = std::min<size_t>(iu.size(), from + n);
        return std::vector<uint8_t>(iu.begin() + from, iu.begin() + to);
    }
};

// The order of the add() calls fixes the index of each disk in the topology, and the phy of each
// attach() matches the port that SspRig registers it on. Changing either means changing SspRig and
// the uses of index 0.
Topology domain() {
    Topology t;
    // blockSize is left at its default, which the tests take to be 512, for instance where READ
    // CAPACITY is checked and where byte offsets are worked out from LBAs.
    SasDisk a;
    a.address = kDisk;
    a.blocks = kDiskBlocks;
    a.serial = "SN-A-0001";
    t.attach(0, 1, t.add(std::move(a)));
    SasDisk big;
    big.address = kBig;
    big.blockSize = 4096;
    big.blocks = kBigBlocks;
    big.vendor = "VENDOR-B";
    big.product = "BIG DISK";
    t.attach(1, 1, t.add(std::move(big)));
    t.attachSataDisk(2);
    return t;
}

// The controller brought up with the three devices registered: the disk,
// the big disk and a SATA disk (handles in that order).
struct SspRig : hbatest::ModelRig {
    // Uses EXPECT and not ASSERT because a fatal assertion returns from its function, which gtest
    // does not allow in a constructor. A failure here is reported and the test body still runs.
    explicit SspRig(uint64_t seed = 1) : ModelRig(config(seed)) {
        EXPECT_EQ(rig.bringUp(), 0);
        // This write goes with each bringUp: the firmware restart test repeats it after its second
        // one.
        rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0);
        for (unsigned phy = 0; phy < 3; phy++) {
            EXPECT_TRUE(rig.postInbound(0, kInboundPhyStart, phyStart(0x100 + phy, phy)));
        }
        // Lets the phys come up and throws away what they reported. Without this drain those
        // messages would be counted among the three registration answers below.
        rig.stall(5000);
        rig.drain(0);
        // The SATA disk is registered under an address made from kHba with its halves exchanged
        // and the phy number, 2, added to the half that comes first.
        uint64_t sata = uint64_t(uint32_t(kHba) + 2) << 32 | uint32_t(kHba >> 32);
        // The three posts fix the order of the handles, since the answers are stored as they
        // arrive: disk(), big() and sata() read indexes 0, 1 and 2.
        EXPECT_TRUE(rig.postInbound(0, kInboundDevRegist, regDev(0x201, 0, 0, 0x1A, kDisk, 1, 1)));
        EXPECT_TRUE(rig.postInbound(0, kInboundDevRegist, regDev(0x202, 1, 0, 0x1A, kBig, 2, 1)));
        EXPECT_TRUE(rig.postInbound(0, kInboundDevRegist, regDev(0x203, 2, 2, 0x2A, sata, 3, 0)));
        rig.stall(1000);
        std::vector<TakenMessage> answers = rig.drain(0);
        EXPECT_EQ(answers.size(), 3u);
        for (const TakenMessage& m : answers) {
            EXPECT_EQ(m.word(1), 0u) << "registration " << std::hex << m.word(0);
            handles.push_back(m.word(2));
        }
        // Keeps the accessors within the vector if fewer than three answers came. The missing
        // handles are then 0, and the size check above has already failed the test.
        handles.resize(3);
        // Start with an empty error list, so that a test which expects no errors, or an exact
        // count, sees its own commands alone.
        c().errors().clear();
    }
    // Static because it runs to build the argument of the base class, before this object exists.
    // The seed decides which commands a random fault hits.
    static ControllerConfig config(uint64_t seed) {
        ControllerConfig cfg;
        cfg.interruptMode = InterruptMode::Legacy;
        cfg.topology = domain();
        cfg.seed = seed;
        return cfg;
    }
    SspTargets& ssp() { return rig.c().ssp(); }
    // A live view of the medium, so tests can look at stored bytes without going through a READ.
    // The index follows the order of domain().
    const SasDisk& media(unsigned k) { return c().domain().topology().sasDisks[k]; }
    uint32_t disk() const { return handles[0]; }
    uint32_t big() const { return handles[1]; }
    uint32_t sata() const { return handles[2]; }

    // A failed post ends this function only; the calling test goes on and then fails on the
    // missing completion.
    void send(const Ssp& s) { ASSERT_TRUE(rig.postInbound(0, kInboundSspStart, s.payload())); }
    // Scope 0 aborts the one command named by abortTag, and scope 1 whatever is outstanding on the
    // device, with abortTag expected to be 0. Any value can be passed, so the malformed cases go
    // through here too.
    void abort(uint32_t tag, uint32_t handle, uint32_t abortTag, uint32_t scope) {
        std::vector<uint8_t> p = wordBytes({tag, handle, abortTag, scope});
        p.resize(60, 0);
        ASSERT_TRUE(rig.postInbound(0, kInboundSspAbort, p));
    }
    // Runs the model for the given time and converts what arrived, in order. A message with
    // another opcode fails the test, so tests that expect abort or deregistration answers use
    // run() and read the messages themselves.
    std::vector<Comp> completions(uint64_t us = 1000) {
        std::vector<Comp> out;
        for (const TakenMessage& m : run(us)) {
            EXPECT_EQ(m.opcode, kOutboundSspComp);
            out.emplace_back(m);
        }
        return out;
    }
    // One command with a direct buffer of its data length (filled with
    // `fill`), answered alone.
    Comp one(Ssp s, uint64_t* dataAt = nullptr, uint8_t fill = 0) {
        if (s.handle == 0) {
            s.handle = disk();
        }
        // When this returns 0, *dataAt is left as it was, which is why callers start their address
        // at 0. The transfer and controller status tests bring their own element in sgl and look
        // at the buffer behind that one.
        uint64_t a = bufferFor(s.sgl, s.length, fill);
        if (a != 0 && dataAt != nullptr) {
            *dataAt = a;
        }
        send(s);
        return Comp(onlyMessage(kOutboundSspComp));
    }
    // Data-in from a command, as bytes.
    std::vector<uint8_t> dataIn(const Cdb& cdb, uint32_t length, uint32_t handle = 0,
                                Comp* comp = nullptr) {
        uint64_t a = 0;
        Ssp s;
        s.handle = handle;
        s.cdb = cdb;
        s.length = length;
        s.word12 = kIn;
        Comp c = one(s, &a);
        if (comp != nullptr) {
            *comp = c;
        }
        return bytes(a, length);
    }
};

std::string senseText(const Comp& c) {
    std::vector<uint8_t> s = c.sense();
    // The longest text is 57 characters: two numbers of ten digits, four of two, and the words
    // between them. It fits with its terminator.
    char t[64];
    // Sense bytes that are not there print as ff, so a completion without sense shows ff/ff/ff and
    // not a key of 0.
    std::snprintf(t, sizeof(t), "status %u param %u scsi %02x sense %02x/%02x/%02x", c.status,
                  c.param, c.scsiStatus(), s.size() > 2 ? s[2] & 0xF : 0xFF,
                  s.size() > 12 ? s[12] : 0xFF, s.size() > 13 ? s[13] : 0xFF);
    return t;
}

// For fixed-format sense of 18 bytes, the form the disks build from a key, ASC and ASCQ. Sense of
// other lengths would fail on the param check, 24 + 18 = 42.
void expectCheck(const Comp& c, uint8_t key, uint8_t asc, uint8_t ascq) {
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.param, 24u + 18u);
    EXPECT_EQ(c.dataPres(), kDataPresSense);
    EXPECT_EQ(c.scsiStatus(), scsi::kCheckCondition);
    std::vector<uint8_t> s = c.sense();
    // Has to be fatal: the lines below index up to byte 13, and sense() returns an empty vector if
    // no IU came.
    ASSERT_EQ(s.size(), 18u) << senseText(c);
    // The mask drops the VALID bit, so sense with an information field (0xF0) passes as well as
    // sense without (0x70).
    EXPECT_EQ(s[0] & 0x7F, 0x70);
    EXPECT_EQ(s[2] & 0xF, key) << senseText(c);
    EXPECT_EQ(s[12], asc) << senseText(c);
    EXPECT_EQ(s[13], ascq) << senseText(c);
}

// ---- the command families ---------------------------------------------------------------------

struct CommandCase {
    // Also becomes the name of the test instance, so it must be unique in its suite and made of
    // letters and digits.
    const char* name;
    Cdb cdb;
    uint32_t length;
    // Compared only when key is negative. For a CHECK CONDITION case expectCheck sets its own
    // expectation and these columns have no effect.
    uint32_t status, param;            // the controller's
    int key = -1, asc = -1, ascq = -1; // CHECK CONDITION when key >= 0
    // Gets the full buffer of `length` bytes, including the part the disk did not write. Left
    // empty where the buffer does not matter.
    std::function<void(const std::vector<uint8_t>&)> data = {};
    bool big = false;
    uint64_t lun = 0;
};

// gtest finds this through the namespace of the type, so it must stay next to it. Without it a
// failure would print the bytes of the struct.
void PrintTo(const CommandCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspCommandTest : public testing::TestWithParam<CommandCase> {};

// Sends one command to a fresh controller and compares completion and buffer with the table. Since
// no state carries over, the cases can be reordered or run alone.
TEST_P(ModelSspCommandTest, IsAnsweredAsTheDiskDefinesIt) {
    const CommandCase& k = GetParam();
    SspRig r;
    Ssp s;
    s.handle = k.big ? r.big() : r.disk();
    s.cdb = k.cdb;
    s.length = k.length;
    // The table has no direction column, so the direction is derived from the length. Commands
    // that need another one are covered by tests that set word12 themselves.
    s.word12 = k.length != 0 ? kIn : kOut;
    s.lun = k.lun;
    uint64_t at = 0;
    // The buffer starts as 0xEE, so a byte the disk left alone differs from a zero it wrote.
    // Several checks below look for the first 0xEE after the data.
    Comp c = r.one(s, &at, 0xEE);
    if (k.key >= 0) {
        expectCheck(c, uint8_t(k.key), uint8_t(k.asc), uint8_t(k.ascq));
    } else {
        EXPECT_EQ(c.status, k.status) << senseText(c);
        EXPECT_EQ(c.param, k.param) << senseText(c);
    }
    if (k.data) {
        k.data(r.bytes(at, k.length));
    }
    // A command that the disk refuses is still a correct command for the controller, so even the
    // CHECK CONDITION cases must leave the error list empty.
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

void expectPrefix(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    // Fatal, since the next line builds a range of want.size() bytes and would run past the end of
    // a shorter buffer.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + want.size()), want);
}

std::string text(const std::vector<uint8_t>& d, size_t from, size_t n) {
    return std::string(d.begin() + from, d.begin() + from + n);
}

// 20 bytes in all: the length byte 0x12 (18) does not count itself and the page code before it.
// Bit 2 of the third byte is WCE, write cache enabled.
const std::vector<uint8_t> kCachingPage = {0x08, 0x12, 0x04, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0,    0, 0,    0,    0, 0, 0,    0};

INSTANTIATE_TEST_SUITE_P(
    Families, ModelSspCommandTest,
    testing::Values(
        CommandCase{"TestUnitReady", kTur, 0, 0, 0},
        CommandCase{"InquiryStandard", inquiry(false, 0, 36), 36, 0, 0, -1, -1, -1,
                    [](const std::vector<uint8_t>& d) {
                        // Additional length 31 is the 36 bytes minus the five up to and including
                        // that field. Version 0x06 is SPC-4, and 0x02 in byte 7 is CmdQue; the
                        // sg3-utils test reads both back by name.
                        expectPrefix(d, {0x00, 0x00, 0x06, 0x02, 31, 0, 0, 0x02});
                        // Three space-padded fields in a row: vendor in 8 characters, product in
                        // 16 and revision in 4, which makes the 28.
                        EXPECT_EQ(text(d, 8, 28), "HBASIM  SAS-DISK        0001");
                    }},
        CommandCase{"InquiryLongAllocationUnderruns", inquiry(false, 0, 255), 255, 3, 255 - 36},
        CommandCase{"InquiryShortAllocationKeepsTheFullLength", inquiry(false, 0, 8), 8, 0, 0, -1,
                    -1, -1, [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[4], 31); }},
        CommandCase{"InquiryWithoutBufferOverruns", inquiry(false, 0, 36), 0, 2, 36},
        CommandCase{"VpdSupportedPages", inquiry(true, 0x00, 255), 255, 3, 255 - 7, -1, -1, -1,
                    [](const std::vector<uint8_t>& d) {
                        // Four header bytes and three page codes make 7 bytes, hence the residual
                        // of 255 - 7 = 248. The 0xEE behind them shows that the rest of the buffer
                        // was not padded.
                        expectPrefix(d, {0, 0x00, 0, 3, 0x00, 0x80, 0x83, 0xEE});
                    }},
        CommandCase{"VpdSerialNumber", inquiry(true, 0x80, 13), 13, 0, 0, -1, -1, -1,
                    [](const std::vector<uint8_t>& d) {
                        // The length byte is 9, the characters of the serial number. With the
                        // 4-byte header that is 13, exactly the allocation, so this case has no
                        // residual.
                        expectPrefix(d, {0, 0x80, 0, 9});
                        EXPECT_EQ(text(d, 4, 9), "SN-A-0001");
                    }},
        CommandCase{
            "VpdIdentification", inquiry(true, 0x83, 36), 36, 0, 0, -1, -1, -1,
            [](const std::vector<uint8_t>& d) {
                // Three designators follow the header: 4 + 8, 4 + 8 and 4 + 4 bytes, together the
                // 32 of the length field. They start at offsets 4, 16 and 28.
                expectPrefix(d, {0, 0x83, 0, 32, 0x01, 0x03, 0, 8});
                EXPECT_EQ(getBe64(d, 8), kDisk);
                // The second designator names the target port. On this disk it has the same
                // address as the logical unit, so the header bytes are what tells the two apart.
                expectPrefix(std::vector<uint8_t>(d.begin() + 16, d.end()), {0x61, 0x93, 0, 8});
                EXPECT_EQ(getBe64(d, 20), kDisk);
                // The relative target port, number 1, in the last four bytes.
                expectPrefix(std::vector<uint8_t>(d.begin() + 28, d.end()),
                             {0x61, 0x94, 0, 4, 0, 0, 0, 1});
            }},
        CommandCase{"VpdIdentificationTruncatedKeepsItsLength", inquiry(true, 0x83, 4), 4, 0, 0, -1,
                    -1, -1,
                    [](const std::vector<uint8_t>& d) {
                        // The length field still says 32 though only the header fitted. An
                        // initiator that asks for four bytes first learns from it how much to
                        // allocate.
                        expectPrefix(d, {0, 0x83, 0, 32});
                    }},
        CommandCase{"VpdUnsupportedPage", inquiry(true, 0xB0, 64), 64, 0, 0, 5, 0x24, 0},
        CommandCase{"InquiryPageWithoutEvpd", inquiry(false, 0x80, 64), 64, 0, 0, 5, 0x24, 0},
        CommandCase{"ReadCapacity10",
                    {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    8,
                    0,
                    0,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // The field is the last LBA and not the number of blocks, so 2047 for 2048
                        // blocks.
                        EXPECT_EQ(getBe32(d, 0), kDiskBlocks - 1);
                        EXPECT_EQ(getBe32(d, 4), 512u);
                    }},
        CommandCase{"ReadCapacity10ClampsTheLastLba",
                    {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    8,
                    0,
                    0,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // All ones is how the ten-byte command says that the capacity does not
                        // fit. The initiator then has to ask with READ CAPACITY(16), the next
                        // case.
                        EXPECT_EQ(getBe32(d, 0), 0xFFFFFFFFu);
                        EXPECT_EQ(getBe32(d, 4), 4096u);
                    },
                    true},
        CommandCase{"ReadCapacity16",
                    {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                    32,
                    0,
                    0,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // The same disk as above, now with its real last LBA, 0x10000000F, because
                        // this field has 64 bits.
                        EXPECT_EQ(getBe64(d, 0), kBigBlocks - 1);
                        EXPECT_EQ(getBe32(d, 8), 4096u);
                        // The remaining 20 of the 32 bytes must be written as zeros; the 0xEE of
                        // the buffer would fail here.
                        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.end()),
                                  std::vector<uint8_t>(20, 0));
                    },
                    true},
        CommandCase{"ServiceActionInOtherThanReadCapacity",
                    {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                    32,
                    0,
                    0,
                    5,
                    0x24,
                    0},
        CommandCase{"ReadPastTheEnd", read10(kDiskBlocks - 1, 2), 1024, 0, 0, 5, 0x21, 0},
        CommandCase{"Read16AtTheEndWithNoBlocks", rw16(0x88, kDiskBlocks, 0), 0, 0, 0, 5, 0x21, 0},
        CommandCase{"ReadOfNoBlocksMovesNothing", read10(5, 0), 0, 0, 0},
        CommandCase{
            "WriteWithProtectionBits", {0x2A, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 0, 0, 5, 0x24, 0},
        CommandCase{"SynchronizeCache10", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
        CommandCase{"SynchronizeCache16PastTheEnd", rw16(0x91, kDiskBlocks - 10, 100), 0, 0, 0, 5,
                    0x21, 0},
        CommandCase{"ModeSense6Caching",
                    {0x1A, 0, 0x08, 0, 255, 0},
                    255,
                    3,
                    255 - 32,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // 31 is the total of 32 minus the length byte itself: 4 of header, 8 of
                        // block descriptor, 20 of page. The descriptor holds 0x800 (2048) blocks
                        // of 0x200 (512) bytes.
                        expectPrefix(d, {31, 0, 0x10, 8, 0, 0, 0x08, 0x00, 0, 0, 0x02, 0x00});
                        expectPrefix(std::vector<uint8_t>(d.begin() + 12, d.end()), kCachingPage);
                    }},
        CommandCase{"ModeSense10AllPagesLongLba",
                    {0x5A, 0x10, 0x3F, 0, 0, 0, 0, 0x01, 0x00, 0},
                    256,
                    3,
                    256 - 68,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // The length field has two bytes here and does not count them, so 66 for
                        // 68. Byte 4 set to 1 announces the long block descriptor, whose 16 bytes
                        // are in the last two.
                        expectPrefix(d, {0, 66, 0, 0x10, 0x01, 0, 0, 16});
                        // The long descriptor has a 64-bit block count at 8 and the block size at
                        // 20, where the short one packs both into 8 bytes.
                        EXPECT_EQ(getBe64(d, 8), kDiskBlocks);
                        EXPECT_EQ(getBe32(d, 20), 512u);
                        // The pages follow at 8 + 16 = 24 in ascending order of page code, with
                        // 12, 20 and 12 bytes, so the next ones begin at 36 and 56 and the data
                        // ends at 68.
                        EXPECT_EQ(d[24], 0x01);
                        EXPECT_EQ(d[36], 0x08);
                        EXPECT_EQ(d[56], 0x0A);
                        EXPECT_EQ(d[68], 0xEE);
                    }},
        CommandCase{"ModeSense6WithoutBlockDescriptorTruncated",
                    {0x1A, 0x08, 0x08, 0, 6, 0},
                    6,
                    0,
                    0,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // Without the descriptor the total is 4 + 20 = 24, hence 23, and the page
                        // starts at byte 4. The length is again that of the full answer although
                        // six bytes were asked for.
                        expectPrefix(d, {23, 0, 0x10, 0, 0x08, 0x12});
                    }},
        CommandCase{"ModeSenseSavedValues", {0x1A, 0, 0xC8, 0, 255, 0}, 255, 0, 0, 5, 0x39, 0},
        CommandCase{"ModeSenseUnsupportedPage", {0x1A, 0, 0x19, 0, 255, 0}, 255, 0, 0, 5, 0x24, 0},
        CommandCase{"ReportLuns",
                    {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0},
                    16,
                    0,
                    0,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) {
                        // A list length of 8 is one entry, and the entry is LUN 0.
                        EXPECT_EQ(d, std::vector<uint8_t>(
                                         {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
                    }},
        CommandCase{"ReportLunsShortAllocation",
                    {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
                    8,
                    0,
                    0,
                    5,
                    0x24,
                    0},
        CommandCase{
            "RequestSenseWithNothingPending",
            {0x03, 0, 0, 0, 18, 0},
            18,
            0,
            0,
            -1,
            -1,
            -1,
            [](const std::vector<uint8_t>& d) { EXPECT_EQ(d, fixedSense(scsi::kNoSense, 0, 0)); }},
        CommandCase{"FormatUnitIsNotTaken", {0x04, 0, 0, 0, 0, 0}, 0, 0, 0, 5, 0x20, 0},
        CommandCase{"VendorOpcode",
                    {0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    0,
                    0,
                    0,
                    5,
                    0x20,
                    0},
        CommandCase{"NacaIsRefused", {0, 0, 0, 0, 0, 0x04}, 0, 0, 0, 5, 0x24, 0},
        CommandCase{"InquiryOfAnotherLun", inquiry(false, 0, 36), 36, 0, 0, -1, -1, -1,
                    [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[0], 0x7F); }, false,
                    0x0001000000000000ull},
        CommandCase{"TestUnitReadyOfAnotherLun",
                    kTur,
                    0,
                    0,
                    0,
                    5,
                    0x25,
                    0,
                    {},
                    false,
                    0x0001000000000000ull},
        CommandCase{"ReportLunsOfAnotherLun",
                    {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0},
                    16,
                    0,
                    0,
                    -1,
                    -1,
                    -1,
                    [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[3], 8); },
                    false,
                    0x0001000000000000ull}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// ---- data through the scatter-gather list -----------------------------------------------------

TEST(ModelSspData, WrittenThroughATableReadsBackThroughAnyList) {
    // Writes through one list, looks at the medium directly, then reads back through two other
    // lists. Finally the record of the three commands is compared with what was sent.
    SspRig r;
    std::vector<uint8_t> data = pattern(4096, 7);
    // Three fragments in separate regions, of sizes that split blocks.
    uint64_t f1 = r.buffer(1000), f2 = r.buffer(24), f3 = r.buffer(3072);
    // 1000 + 24 + 3072 = 4096. The second block (bytes 512 to 1023) begins in the first fragment
    // and ends in the second, so the model has to join pieces to form it.
    r.fill(f1, std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    r.fill(f2, std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1024));
    r.fill(f3, std::vector<uint8_t>(data.begin() + 1024, data.end()));
    Ssp w;
    w.tag = 0x11;
    w.handle = r.disk();
    w.cdb = write10(100, 8);
    w.length = 4096;
    w.word12 = kOut;
    // Not the default, so that the check of the recorded attribute below can fail if the byte is
    // lost on the way.
    w.attribute = 2;
    w.sgl = r.table({{f1, 1000}, {f2, 24}, {f3, 3072}});
    r.send(w);
    std::vector<Comp> c = r.completions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag, 0x11u);
    EXPECT_EQ(c[0].status, 0u);
    EXPECT_EQ(c[0].param, 0u);

    std::vector<uint8_t> stored(4096);
    // Read past the command path. If writing and reading both misplaced the data in the same way,
    // a READ alone would not show it.
    r.media(0).data.read(100 * 512, stored.size(), stored.data());
    EXPECT_EQ(stored, data);

    // Back through one direct element, with READ(16).
    EXPECT_EQ(r.dataIn(rw16(0x88, 100, 8), 4096), data);

    // One block either side through a table of two fragments: zeros around the data.
    uint64_t g1 = r.buffer(1536, 0xEE), g2 = r.buffer(3584, 0xEE);
    // Ten blocks from LBA 99 in fragments of three and seven blocks. They do not match the
    // fragments of the write, so the read can't depend on how the data was laid out before.
    Ssp rd;
    rd.tag = 0x12;
    rd.handle = r.disk();
    rd.cdb = read10(99, 10);
    rd.length = 5120;
    rd.word12 = kIn;
    rd.sgl = r.table({{g1, 1536}, {g2, 3584}});
    r.send(rd);
    c = r.completions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].status, 0u);
    std::vector<uint8_t> back = r.bytes(g1, 1536);
    std::vector<uint8_t> rest = r.bytes(g2, 3584);
    back.insert(back.end(), rest.begin(), rest.end());
    // Zeros for blocks 99 and 108, which were never written, with the data between them from byte
    // 512. This catches a write that spilled into a neighbouring block.
    std::vector<uint8_t> want(5120, 0);
    std::copy(data.begin(), data.end(), want.begin() + 512);
    EXPECT_EQ(back, want);

    // What the model recorded of the commands.
    const auto& rec = r.ssp().commands();
    // In order of arrival: the write, the READ(16) sent by dataIn, and the table read. The indexes
    // below depend on no other command having been sent in between.
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].tag, 0x11u);
    EXPECT_EQ(rec[0].handle, r.disk());
    EXPECT_EQ(rec[0].address, kDisk);
    EXPECT_EQ(rec[0].directionWord, kOut);
    EXPECT_EQ(rec[0].taskAttribute, 2);
    EXPECT_EQ(rec[0].cdb[0], 0x2A);
    // The lowest byte of the four-byte LBA, which holds all of 100.
    EXPECT_EQ(rec[0].cdb[5], 100);
    EXPECT_EQ(rec[0].dataLength, 4096u);
    EXPECT_TRUE(rec[0].sglTable);
    EXPECT_EQ(rec[0].sglElements, 3u);
    // Counts payload bytes and not whole blocks or elements, so for a command that went through it
    // equals the data length.
    EXPECT_EQ(rec[0].bytesMoved, 4096u);
    EXPECT_EQ(rec[1].directionWord, kIn);
    EXPECT_FALSE(rec[1].sglTable);
    EXPECT_EQ(rec[1].sglElements, 1u);
    EXPECT_EQ(rec[2].sglElements, 2u);
    EXPECT_LT(rec[0].timeUs, rec[2].timeUs);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// ---- cross-checked by sg3-utils where they are installed -------------------------------------

std::string tool(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    // Reads up to 511 characters at a time. A longer line arrives in pieces and is put together by
    // the appending.
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}

// Writes the bytes as one line of hex pairs for the --inhex and --file options and returns the
// path. The stream is closed on return, so the content is on file before the tool starts. The name
// has to differ between uses, or the earlier file is overwritten.
std::string hexFile(const std::vector<uint8_t>& bytes, const std::string& name) {
    std::string path = testing::TempDir() + "ssp_" + name + ".hex";
    std::ofstream f(path);
    for (uint8_t b : bytes) {
        // Two digits, a space and the terminator.
        char t[4];
        std::snprintf(t, sizeof(t), "%02x ", b);
        f << t;
    }
    f << "\n";
    return path;
}

TEST(ModelSspSgUtils, InquiryVpdAndSenseDecodeAsTheyShould) {
    if (tool("which sg_inq sg_vpd sg_decode_sense").find("sg_decode_sense") == std::string::npos) {
        GTEST_SKIP() << "sg3-utils are not installed";
    }
    SspRig r;
    // An independent decoder reads the same bytes the command cases compare, so a mistake shared
    // by the model and its own tests would show here.
    std::string inq = tool("sg_inq --inhex=" + hexFile(r.dataIn(inquiry(false, 0, 36), 36), "std"));
    EXPECT_NE(inq.find("SPC-4"), std::string::npos) << inq;
    EXPECT_NE(inq.find("CmdQue=1"), std::string::npos) << inq;
    EXPECT_NE(inq.find("HBASIM"), std::string::npos) << inq;
    EXPECT_NE(inq.find("SAS-DISK"), std::string::npos) << inq;
    EXPECT_NE(inq.find("0001"), std::string::npos) << inq;

    std::string sn =
        tool("sg_vpd --page=sn --inhex=" + hexFile(r.dataIn(inquiry(true, 0x80, 13), 13), "sn"));
    EXPECT_NE(sn.find("SN-A-0001"), std::string::npos) << sn;

    std::string di =
        tool("sg_vpd --page=di --inhex=" + hexFile(r.dataIn(inquiry(true, 0x83, 36), 36), "di"));
    EXPECT_NE(di.find("0x5000c50000000001"), std::string::npos) << di;
    EXPECT_NE(di.find("Addressed logical unit"), std::string::npos) << di;
    EXPECT_NE(di.find("Target port"), std::string::npos) << di;
    EXPECT_NE(di.find("Relative target port: 0x1"), std::string::npos) << di;

    std::string sp =
        tool("sg_vpd --page=sv --inhex=" + hexFile(r.dataIn(inquiry(true, 0x00, 7), 7), "sv"));
    EXPECT_NE(sp.find("Unit serial number"), std::string::npos) << sp;
    EXPECT_NE(sp.find("Device identification"), std::string::npos) << sp;

    // Blocks 300 and 301 are bad and the read covers 298 to 301. The sense must name the first bad
    // block, 300 or 0x12c, and not the start of the read.
    r.ssp().addMediumError(kDisk, 300, 2);
    // Comp can only be built from a message, so an empty one serves as the placeholder that dataIn
    // overwrites.
    Comp c(TakenMessage{});
    r.dataIn(read10(298, 4), 2048, 0, &c);
    std::string sense = tool("sg_decode_sense --file=" + hexFile(c.sense(), "sense"));
    EXPECT_NE(sense.find("Medium Error"), std::string::npos) << sense;
    EXPECT_NE(sense.find("Unrecovered read error"), std::string::npos) << sense;
    EXPECT_NE(sense.find("0x12c"), std::string::npos) << sense; // the information field: 300
}

// ---- the RESPONSE IU --------------------------------------------------------------------------

struct IuCase {
    const char* name;
    size_t senseBytes; // 18: built from key/ASC/ASCQ; otherwise raw bytes of that length
};

void PrintTo(const IuCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspResponseIuTest : public testing::TestWithParam<IuCase> {};

// Injects sense of several lengths into one TEST UNIT READY and checks that the whole of it
// arrives, even when the message has to run over several queue elements.
TEST_P(ModelSspResponseIuTest, CheckConditionCarriesItsSenseOverAsManyElementsAsItNeeds) {
    const IuCase& k = GetParam();
    SspRig r;
    Sense sense(scsi::kMediumError, 0x11, 0x04);
    std::vector<uint8_t> want = sense.bytes();
    // Any other length skips the key and codes and takes raw bytes, since only transport is tested
    // here. The first byte is set to 0x70 so that it still begins like fixed-format sense.
    if (k.senseBytes != 18) {
        want = pattern(k.senseBytes, 3);
        want[0] = 0x70;
        sense = Sense(want);
    }
    r.ssp().addFault(kDisk, SspFault::check(sense));
    Ssp s;
    s.tag = 0x77;
    s.cdb = kTur;
    Comp c = r.one(s);
    EXPECT_EQ(c.tag, 0x77u);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.param, 24 + want.size());
    // The element count of the header: 4 header bytes, 16 of fields, the IU.
    EXPECT_EQ(c.elements, (4 + 16 + 24 + want.size() + 63) / 64);
    // Fatal because the following lines index into the IU, up to the end of its 24-byte header.
    ASSERT_EQ(c.iu.size(), 24 + want.size());
    EXPECT_EQ(c.iu[10], kDataPresSense);
    EXPECT_EQ(c.iu[11], scsi::kCheckCondition);
    EXPECT_EQ(getBe32(c.iu, 16), want.size());
    // No response data, so the sense starts right after the header at 24.
    EXPECT_EQ(getBe32(c.iu, 20), 0u);
    EXPECT_EQ(std::vector<uint8_t>(c.iu.begin() + 24, c.iu.end()), want);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

INSTANTIATE_TEST_SUITE_P(SenseLengths, ModelSspResponseIuTest,
                         testing::Values(IuCase{"Fixed18", 18}, IuCase{"CrossesAnElement", 40},
                                         IuCase{"Long252", 252}, IuCase{"Longest1000", 1000}),
                         [](const testing::TestParamInfo<IuCase>& info) {
                             return std::string(info.param.name);
                         });

struct MalformedIuCase {
    const char* name;
    IuFault fault;
    // The expected completion param, which here is also the number of IU bytes that must arrive.
    uint32_t param;
    std::function<void(const Comp&)> check;
};

void PrintTo(const MalformedIuCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspMalformedIuTest : public testing::TestWithParam<MalformedIuCase> {};

// The disk is told to send a RESPONSE IU that breaks the rules, and the test makes sure the broken
// form goes out unchanged. A host driver is meant to be tried against these.
TEST_P(ModelSspMalformedIuTest, IsSentAsAsked) {
    const MalformedIuCase& k = GetParam();
    SspRig r;
    r.ssp().addFault(kDisk, SspFault::malformed(k.fault));
    Ssp s;
    s.cdb = kTur;
    Comp c = r.one(s);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.param, k.param);
    // Must hold before the check runs, because the lambdas index fixed positions. Each looks no
    // further than its own param allows, for example byte 27 where 28 arrived.
    ASSERT_EQ(c.iu.size(), k.param);
    k.check(c);
    // Only the one command.
    s.tag = 2;
    // The fault was used up by the first command, so this one gets GOOD: status 0 and no IU.
    c = r.one(s);
    EXPECT_EQ(c.param, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelSspMalformedIuTest,
    testing::Values(MalformedIuCase{"ParamBelowTheHeader",
                                    IuFault{IuFault::Kind::ParamBelowHeader, 16, 1, 0, 0}, 16,
                                    [](const Comp& c) { EXPECT_EQ(c.iu[11], 0); }},
                    MalformedIuCase{"SenseLengthBeyondParam",
                                    IuFault{IuFault::Kind::LengthsBeyondParam, 0, 5, 0, 0}, 42,
                                    [](const Comp& c) {
                                        // The header claims 18 + 5 = 23 bytes of sense, while
                                        // param 42 leaves room for 18. Comp::sense() would return
                                        // the 18.
                                        EXPECT_EQ(c.iu[10], kDataPresSense);
                                        EXPECT_EQ(getBe32(c.iu, 16), 23u);
                                    }},
                    MalformedIuCase{"ResponseData",
                                    IuFault{IuFault::Kind::ResponseData, 0, 0, 0x05, 0}, 28,
                                    [](const Comp& c) {
                                        // Response data is four bytes after the 24-byte header
                                        // with the code in the last of them, hence param 28 and
                                        // the index 27. The sense length is 0, as an IU carries
                                        // one kind or the other.
                                        EXPECT_EQ(c.iu[10], kDataPresResponse);
                                        EXPECT_EQ(getBe32(c.iu, 16), 0u);
                                        EXPECT_EQ(getBe32(c.iu, 20), 4u);
                                        EXPECT_EQ(c.iu[27], 0x05);
                                    }},
                    MalformedIuCase{"DataPres3", IuFault{IuFault::Kind::DataPres3, 0, 0, 0, 0x02},
                                    24,
                                    [](const Comp& c) {
                                        // Both bits set is a value that stands for neither kind of
                                        // data. The IU is the bare header of 24 bytes, and the
                                        // SCSI status in it comes from the fault.
                                        EXPECT_EQ(c.iu[10], 3);
                                        EXPECT_EQ(c.iu[11], 0x02);
                                    }}),
    [](const testing::TestParamInfo<MalformedIuCase>& info) {
        return std::string(info.param.name);
    });

// ---- underrun and overrun ---------------------------------------------------------------------

struct TransferCase {
    const char* name;
    Cdb cdb;
    uint32_t length;
    uint32_t word12;
    uint32_t shortBy; // a short-transfer fault
    // Status 3 is an underrun with param the bytes missing from the buffer's length. Status 2 is
    // an overrun with param the bytes that did not fit.
    uint32_t status, param;
    // What really crossed: the least of what the command asks for and what the buffer holds, less
    // shortBy.
    uint64_t moved;
};

void PrintTo(const TransferCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspTransferTest : public testing::TestWithParam<TransferCase> {};

// Checks the reported residual and then both sides of the transfer, so that neither a wrong count
// nor bytes moved past the count go unnoticed.
TEST_P(ModelSspTransferTest, ResidualsAreReportedAndOnlyWhatMovedMoved) {
    const TransferCase& k = GetParam();
    SspRig r;
    // 16 blocks of known content, twice what the commands address. The half behind them is there
    // to show that nothing was written too far.
    std::vector<uint8_t> old = pattern(8192, 1);
    // Put on the medium directly, before the command, so that the write is not recorded as a
    // command and no fault is spent on it.
    r.c().domain().mutableTopology().sasDisks[0].data.write(0, old.size(), old.data());
    if (k.shortBy != 0) {
        r.ssp().addFault(kDisk, SspFault::shortTransfer(k.shortBy));
    }
    // Another seed than the old content, so the comparison can tell new bytes from old ones.
    std::vector<uint8_t> fresh = pattern(k.length, 9);
    uint64_t at = r.buffer(k.length, 0xEE);
    if (k.word12 == kOut) {
        r.fill(at, fresh);
    }
    Ssp s;
    s.cdb = k.cdb;
    s.length = k.length;
    s.word12 = k.word12;
    // The element is set here because the buffer above has already been filled and its address is
    // needed for the checks afterwards.
    s.sgl = SspRig::direct(at, k.length);
    Comp c = r.one(s);
    EXPECT_EQ(c.status, k.status);
    EXPECT_EQ(c.param, k.param);
    EXPECT_TRUE(c.iu.empty());
    EXPECT_EQ(r.ssp().commands().back().bytesMoved, k.moved);
    std::vector<uint8_t> host = r.bytes(at, k.length);
    std::vector<uint8_t> stored(8192);
    r.media(0).data.read(0, stored.size(), stored.data());
    // For ReadCutShort this is 4096 - 512 = 3584: the first 3584 bytes must be the medium's and
    // the last 512 still 0xEE.
    size_t m = static_cast<size_t>(k.moved);
    if (k.word12 == kIn) {
        // Moved bytes are the medium's; the rest of the buffer is untouched.
        EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + m),
                  std::vector<uint8_t>(old.begin(), old.begin() + m));
        EXPECT_EQ(std::vector<uint8_t>(host.begin() + m, host.end()),
                  std::vector<uint8_t>(k.length - m, 0xEE));
    } else {
        // Moved bytes are on the medium; past them it holds what it held.
        EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + m),
                  std::vector<uint8_t>(fresh.begin(), fresh.begin() + m));
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + m, stored.end()),
                  std::vector<uint8_t>(old.begin() + m, old.end()));
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// The command is eight blocks, 4096 bytes. A buffer of 8192 leaves a residual of 4096, and one of
// 2048 overruns by 2048. TEST UNIT READY moves nothing, so its residual is the whole 512 and the
// medium must be as before.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelSspTransferTest,
    testing::Values(
        TransferCase{"ReadIntoALargerBuffer", read10(0, 8), 8192, kIn, 0, 3, 4096, 4096},
        TransferCase{"ReadIntoASmallerBuffer", read10(0, 8), 2048, kIn, 0, 2, 2048, 2048},
        TransferCase{"ReadCutShort", read10(0, 8), 4096, kIn, 512, 3, 512, 3584},
        TransferCase{"WriteFromALargerBuffer", write10(0, 8), 8192, kOut, 0, 3, 4096, 4096},
        TransferCase{"WriteFromASmallerBuffer", write10(0, 8), 2048, kOut, 0, 2, 2048, 2048},
        TransferCase{"WriteCutShort", write10(0, 8), 4096, kOut, 512, 3, 512, 3584},
        TransferCase{"NoDataWithABuffer", kTur, 512, kOut, 0, 3, 512, 0}),
    [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// ---- held completions -------------------------------------------------------------------------

TEST(ModelSspHold, TwoHundredFiftySixOutstandingThenReleasedInOrder) {
    // Fills one disk with 256 commands and releases them in three ways: the oldest ten, one by tag
    // out of order, then the rest.
    SspRig r;
    r.ssp().disk(kDisk).holdCompletions = true;
    for (uint32_t tag = 1; tag <= 256; tag++) {
        Ssp s;
        s.tag = tag;
        s.handle = r.disk();
        // One block per command at its own LBA and with its own buffer, so no two commands share
        // anything but the disk.
        s.cdb = read10(tag, 1);
        s.length = 512;
        s.word12 = kIn;
        s.sgl = SspRig::direct(r.buffer(512), 512);
        r.send(s);
    }
    // Five milliseconds of model time pass without an answer. This separates commands that are
    // held from ones that are merely slow.
    EXPECT_TRUE(r.completions(5000).empty());
    std::vector<SspOutstanding> out = r.ssp().outstanding(kDisk);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out.front().tag, 1u);
    EXPECT_EQ(out.back().tag, 256u);
    EXPECT_EQ(out.front().hold, SspHold::UntilReleased);

    // Takes the oldest first, so tags 1 to 10 come back, and returns how many it released.
    EXPECT_EQ(r.ssp().release(kDisk, 10), 10u);
    std::vector<Comp> c = r.completions();
    ASSERT_EQ(c.size(), 10u);
    for (uint32_t k = 0; k < 10; k++) {
        EXPECT_EQ(c[k].tag, k + 1);
        EXPECT_EQ(c[k].status, 0u);
    }
    EXPECT_TRUE(r.ssp().releaseTag(200));
    // Once released a tag is no longer outstanding, so asking a second time finds nothing and
    // reports it.
    EXPECT_FALSE(r.ssp().releaseTag(200));
    c = r.completions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag, 200u);

    // 256 - 10 - 1 are left.
    EXPECT_EQ(r.ssp().release(), 245u);
    c = r.completions();
    ASSERT_EQ(c.size(), 245u);
    for (uint32_t k = 0, want = 11; k < c.size(); k++, want++) {
        // Skips the tag released on its own. At k = 189 want reaches 200 and becomes 201, and from
        // there on it stays one ahead to the end.
        want += want == 200;
        EXPECT_EQ(c[k].tag, want);
    }
    EXPECT_TRUE(r.ssp().outstanding().empty());
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelSspHold, QueueDepthAnswersTaskSetFullAndAReusedTagIsABug) {
    SspRig r;
    r.ssp().disk(kDisk).holdCompletions = true;
    // Two commands fill the queue and the third is turned away. That answer is not held back
    // although the disk holds completions, since the command never entered the queue.
    r.ssp().disk(kDisk).queueDepth = 2;
    for (uint32_t tag = 1; tag <= 3; tag++) {
        Ssp s;
        s.tag = tag;
        s.handle = r.disk();
        s.cdb = kTur;
        r.send(s);
    }
    std::vector<Comp> c = r.completions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag, 3u);
    // A bare IU: the 24-byte header with the SCSI status and no sense.
    EXPECT_EQ(c[0].param, 24u);
    EXPECT_EQ(c[0].dataPres(), kDataPresNone);
    EXPECT_EQ(c[0].scsiStatus(), scsi::kTaskSetFull);

    // The other disk is not held; tag 1 is still outstanding on the first.
    Ssp again;
    // Tags identify a command to the whole controller and not to one device. So the same tag is a
    // mistake even on another disk, and is recorded as one, though the command is still completed.
    again.tag = 1;
    again.handle = r.big();
    again.cdb = kTur;
    c.clear();
    r.send(again);
    c = r.completions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 1u) << r.c().errors().text();
}

TEST(ModelSspHold, DelayedAndNeverSentCompletions) {
    // Faults are used up in the order they were added, one command each: tag 1 is delayed, tag 2
    // is never answered and tag 3 runs as usual.
    SspRig r;
    r.ssp().addFault(kDisk, SspFault::delayed(5000));
    r.ssp().addFault(kDisk, SspFault::held(SspHold::Forever));
    Ssp s;
    s.tag = 1;
    s.handle = r.disk();
    s.cdb = kTur;
    r.send(s);
    s.tag = 2;
    r.send(s);
    s.tag = 3;
    r.send(s);
    std::vector<Comp> c = r.completions(1000);
    ASSERT_EQ(c.size(), 1u); // tag 3 had no fault left
    EXPECT_EQ(c[0].tag, 3u);
    EXPECT_EQ(r.ssp().outstanding().size(), 2u);
    EXPECT_EQ(r.ssp().release(), 0u); // neither is held until released
    // With the 1000 us already run this passes the 5000 us of the delay.
    c = r.completions(4100);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag, 1u);
    uint64_t taken = r.ssp().commands()[0].timeUs;
    // answeredUs is empty until a completion is sent. It can be read here because tag 1 has just
    // been taken.
    EXPECT_GE(*r.ssp().commands()[0].answeredUs, taken + 5000);
    // A full second of model time, far beyond any delay in this test, so what is still missing
    // will not come by waiting.
    EXPECT_TRUE(r.completions(1000000).empty());
    ASSERT_EQ(r.ssp().outstanding().size(), 1u);
    EXPECT_EQ(r.ssp().outstanding()[0].tag, 2u);
    EXPECT_EQ(r.ssp().outstanding()[0].hold, SspHold::Forever);
    EXPECT_EQ(r.ssp().commands()[1].disposition, SspDisposition::HeldForever);
}

TEST(ModelSspHold, ADeregisteredDeviceTakesItsHeldCommandsAlong) {
    SspRig r;
    r.ssp().disk(kDisk).holdCompletions = true;
    Ssp s;
    s.handle = r.disk();
    s.cdb = kTur;
    r.send(s);
    // The command has to be taken by the disk before the deregistration is posted, otherwise there
    // would be nothing held to discard.
    r.run();
    ASSERT_EQ(r.ssp().outstanding().size(), 1u);
    ASSERT_TRUE(r.rig.postInbound(0, kInboundDeregDev, wordBytes({0x300, r.disk(), 0})));
    std::vector<TakenMessage> m = r.run();
    // One message, the answer to the deregistration: the held command gets no completion of its
    // own, neither now nor after the release below.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].opcode, kOutboundDeregDev);
    EXPECT_TRUE(r.ssp().outstanding().empty());
    EXPECT_EQ(r.ssp().release(), 0u);
    EXPECT_TRUE(r.run().empty());
    EXPECT_EQ(r.ssp().commands()[0].disposition, SspDisposition::Discarded);
}

TEST(ModelSspHold, AFirmwareRestartForgetsWhatWasOutstanding) {
    // One command held and one delayed, because they end differently: the first waits for a call
    // and the second for the clock. The restart has to drop both.
    SspRig r;
    r.ssp().addFault(kDisk, SspFault::held());
    r.ssp().addFault(kDisk, SspFault::delayed(20000));
    Ssp s;
    s.handle = r.disk();
    s.cdb = kTur;
    r.send(s);
    s.tag = 2;
    r.send(s);
    r.run();
    ASSERT_EQ(r.ssp().outstanding().size(), 2u);
    ASSERT_EQ(r.rig.softReset(), 0);
    ASSERT_EQ(r.rig.bringUp(), 0);
    // The restart undoes the setup of the rig's constructor, so the write that goes with bringUp
    // is needed again.
    r.rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0);
    EXPECT_TRUE(r.ssp().outstanding().empty());
    EXPECT_EQ(r.ssp().release(), 0u);
    // Longer than the 20000 us delay, so a completion left over from before the reset would show
    // up here.
    EXPECT_TRUE(r.run(50000).empty());
    // The command record survives the restart, unlike the outstanding list, and says what became
    // of each command.
    EXPECT_EQ(r.ssp().commands()[0].disposition, SspDisposition::Discarded);
    EXPECT_EQ(r.ssp().commands()[1].disposition, SspDisposition::Discarded);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// ---- faults -----------------------------------------------------------------------------------

struct Step {
    // Opcode 0x2A is looked at by the test to choose the direction; other CDBs with a length are
    // sent as data-in.
    Cdb cdb;
    uint32_t length; // data-in buffer (0 none)
    int key;         // -1: GOOD (status 0, param 0)
    uint8_t asc = 0, ascq = 0;
    // The LBA expected in the information field, given for medium errors. When it is left out the
    // field is not checked.
    std::optional<uint32_t> information = {};
};

struct FaultCase {
    const char* name;
    // Runs once before the first step. It may do nothing, as in StopUnitStopsIt, where a command
    // brings the state about.
    std::function<void(SspTargets&)> set;
    // Run in order against the same disk, so each step sees what the earlier ones used up or
    // changed.
    std::vector<Step> steps;
};

void PrintTo(const FaultCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspFaultTest : public testing::TestWithParam<FaultCase> {};

// Plays the steps one after another, each alone with its own buffer, and compares every answer
// with either GOOD or the given sense.
TEST_P(ModelSspFaultTest, TheDiskAnswersAsTheFaultSays) {
    const FaultCase& k = GetParam();
    SspRig r;
    k.set(r.ssp());
    uint32_t tag = 1;
    for (const Step& step : k.steps) {
        SCOPED_TRACE("step " + std::to_string(tag));
        Ssp s;
        // Counts the steps from 1, so the tag in a trace is also the position of the step in the
        // table.
        s.tag = tag++;
        s.cdb = step.cdb;
        s.length = step.length;
        s.word12 = step.length != 0 ? kIn : kOut;
        // The length alone would make a WRITE look like data-in, which the controller records as a
        // bad command and which would fail the check at the end.
        if (step.cdb[0] == 0x2A) {
            s.word12 = kOut;
        }
        Comp c = r.one(s);
        if (step.key < 0) {
            EXPECT_EQ(c.status, 0u) << senseText(c);
            EXPECT_EQ(c.param, 0u) << senseText(c);
            continue;
        }
        expectCheck(c, uint8_t(step.key), step.asc, step.ascq);
        std::vector<uint8_t> sense = c.sense();
        if (step.information && sense.size() == 18) {
            // 0x70 with the top bit set. Without that bit the four bytes that follow have no
            // meaning.
            EXPECT_EQ(sense[0], 0xF0); // VALID
            EXPECT_EQ(getBe32(sense, 3), *step.information);
        }
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// In the medium error case blocks 100 to 103 are bad. A read of 96-103 must name 100 and a read of
// 102 must name 102, while 0-99 and 104-111 pass. Writing block 100 succeeds but does not mend it,
// so the last read fails again.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModelSspFaultTest,
    testing::Values(
        FaultCase{"CheckConditionForTheNextTwo",
                  [](SspTargets& t) { t.addFault(kDisk, SspFault::check(6, 0x2A, 0x01, 2)); },
                  {{kTur, 0, 6, 0x2A, 0x01}, {kTur, 0, 6, 0x2A, 0x01}, {kTur, 0, -1}}},
        FaultCase{"CheckConditionForOneOpcode",
                  [](SspTargets& t) {
                      // A count of 0 means that the fault is not used up, so both reads fail. The
                      // TEST UNIT READY between them has another opcode and passes.
                      t.addFault(kDisk, SspFault::check(4, 0x44, 0x00, 0).onOpcode(0x28));
                  },
                  {{kTur, 0, -1},
                   {read10(0, 1), 512, 4, 0x44, 0},
                   {kTur, 0, -1},
                   {read10(0, 1), 512, 4, 0x44, 0}}},
        FaultCase{"CheckConditionAfterTwoPass",
                  [](SspTargets& t) {
                      SspFault f = SspFault::check(5, 0x26, 0x00);
                      // The first two matching commands go through, the third takes the fault and
                      // the fourth is past it.
                      f.skip = 2;
                      t.addFault(kDisk, f);
                  },
                  {{kTur, 0, -1}, {kTur, 0, -1}, {kTur, 0, 5, 0x26, 0}, {kTur, 0, -1}}},
        FaultCase{"MediumErrorAtAnLbaRange",
                  [](SspTargets& t) { t.addMediumError(kDisk, 100, 4); },
                  {{read10(96, 8), 4096, 3, 0x11, 0, 100u},
                   {read10(102, 1), 512, 3, 0x11, 0, 102u},
                   {read10(0, 100), 51200, -1},
                   {read10(104, 8), 4096, -1},
                   {write10(100, 1), 512, -1},
                   {read10(100, 1), 512, 3, 0x11, 0, 100u}}},
        FaultCase{"StoppedUntilStartUnit",
                  [](SspTargets& t) { t.stop(kDisk); },
                  {{kTur, 0, 2, 0x04, 0x02},
                   {read10(0, 1), 512, 2, 0x04, 0x02},
                   {inquiry(false, 0, 36), 36, -1},
                   {{0x03, 0, 0, 0, 18, 0}, 18, -1},
                   {kStartUnit, 0, -1},
                   {kTur, 0, -1}}},
        FaultCase{
            "StopUnitStopsIt",
            [](SspTargets&) {},
            {{kStopUnit, 0, -1}, {kTur, 0, 2, 0x04, 0x02}, {kStartUnit, 0, -1}, {kTur, 0, -1}}},
        FaultCase{"BecomingReadyForTwoReports",
                  [](SspTargets& t) { t.notReady(kDisk, Sense(2, 0x04, 0x01), 2); },
                  {{kTur, 0, 2, 0x04, 0x01}, {kTur, 0, 2, 0x04, 0x01}, {kTur, 0, -1}}},
        FaultCase{"NotifyRequiredUntilStart",
                  [](SspTargets& t) { t.notReady(kDisk, Sense(2, 0x04, 0x11)); },
                  {{kTur, 0, 2, 0x04, 0x11},
                   {kTur, 0, 2, 0x04, 0x11},
                   {kStartUnit, 0, -1},
                   {kTur, 0, -1}}},
        FaultCase{"PowerOnResetReportedOnce",
                  [](SspTargets& t) { t.unitAttention(kDisk); },
                  {{inquiry(false, 0, 36), 36, -1}, {kTur, 0, 6, 0x29, 0x00}, {kTur, 0, -1}}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(ModelSspFaults, RequestSenseReturnsAndClearsAUnitAttention) {
    // Here the condition is handed over as data with GOOD status and not as a CHECK CONDITION.
    // Being reported once clears it, so the second command finds no sense.
    SspRig r;
    r.ssp().unitAttention(kDisk, Sense(6, 0x2A, 0x09));
    std::vector<uint8_t> s = r.dataIn({0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(s, fixedSense(6, 0x2A, 0x09));
    EXPECT_EQ(r.dataIn({0x03, 0, 0, 0, 18, 0}, 18), fixedSense(0, 0, 0));
}

struct StatusCase {
    const char* name;
    uint8_t scsiStatus;
};

void PrintTo(const StatusCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspScsiStatusTest : public testing::TestWithParam<StatusCase> {};

// The status comes with dataPres 0 and no bytes after the header. The fault lasts for two
// commands, and the third shows that the disk is back to normal.
TEST_P(ModelSspScsiStatusTest, ComesInAnIuWithoutData) {
    SspRig r;
    r.ssp().addFault(kDisk, SspFault::status(GetParam().scsiStatus, 2));
    for (uint32_t tag = 1; tag <= 3; tag++) {
        uint64_t at = 0;
        Ssp s;
        s.tag = tag;
        s.cdb = read10(0, 1);
        s.length = 512;
        s.word12 = kIn;
        Comp c = r.one(s, &at, 0xEE);
        // The fault is spent, so the read succeeds, and with it the buffer no longer holds 0xEE.
        // The checks below do not apply.
        if (tag == 3) {
            EXPECT_EQ(c.param, 0u);
            break;
        }
        EXPECT_EQ(c.status, 0u);
        EXPECT_EQ(c.param, 24u);
        EXPECT_EQ(c.dataPres(), kDataPresNone);
        EXPECT_EQ(c.scsiStatus(), GetParam().scsiStatus);
        EXPECT_EQ(getBe32(c.iu, 16), 0u);
        EXPECT_EQ(r.bytes(at, 512), std::vector<uint8_t>(512, 0xEE)); // nothing moved
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ModelSspScsiStatusTest,
    testing::Values(StatusCase{"Busy", scsi::kBusy}, StatusCase{"TaskSetFull", scsi::kTaskSetFull},
                    StatusCase{"ReservationConflict", scsi::kReservationConflict},
                    StatusCase{"ConditionMet", scsi::kConditionMet}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(ModelSspFaults, ControllerStatusesComeWithTheirParamAndTheCommandDoesNotRun) {
    const uint32_t statuses[] = {1, 7, 14, 19, 36, 57, 62, 63};
    for (uint32_t st : statuses) {
        SCOPED_TRACE("status " + std::to_string(st));
        // A new rig for each status, so that the page counts start from an empty medium.
        SspRig r;
        r.ssp().addFault(kDisk, SspFault::controller(st, 0x1234));
        Ssp s;
        // A write, because a command that ran in spite of the error would leave a trace on the
        // medium.
        s.cdb = write10(10, 1);
        s.length = 512;
        s.word12 = kOut;
        uint64_t at = r.buffer(512, 0x5A);
        s.sgl = SspRig::direct(at, 512);
        Comp c = r.one(s);
        EXPECT_EQ(c.status, st);
        EXPECT_EQ(c.param, 0x1234u);
        EXPECT_EQ(r.media(0).data.pagesStored(), 0u);
        // The controller answered in place of the disk; the command is recorded but marked as not
        // executed.
        EXPECT_FALSE(r.ssp().commands().back().executed);
        s.tag = 2;
        EXPECT_EQ(r.one(s).status, 0u);
        // The same write under a new tag goes through. One block lies within one page, so the
        // count goes from 0 to 1, which also proves that the zero above meant something.
        EXPECT_EQ(r.media(0).data.pagesStored(), 1u);
    }
}

TEST(ModelSspFaults, RandomFaultsRepeatWithTheSeed) {
    // Gives the outcome of 40 commands as a string, B for BUSY and a dot for GOOD, so two runs can
    // be compared at once and a failure prints the pattern.
    auto run = [](uint64_t seed) {
        SspRig r(seed);
        // Count 0 keeps the fault in place for all 40 commands, and the 500 per mille then decide
        // each one.
        SspFault f = SspFault::status(scsi::kBusy, 0);
        f.perMille = 500;
        r.ssp().addFault(kDisk, f);
        std::string seen;
        for (uint32_t tag = 1; tag <= 40; tag++) {
            Ssp s;
            s.tag = tag;
            s.cdb = kTur;
            seen += r.one(s).param != 0 ? 'B' : '.';
        }
        return seen;
    };
    std::string first = run(5);
    EXPECT_EQ(run(5), first);
    EXPECT_NE(first.find('B'), std::string::npos) << first;
    EXPECT_NE(first.find('.'), std::string::npos) << first;
    // Shows that the seed is really used. A fixed pattern would pass the repeat check above but
    // fail here.
    EXPECT_NE(run(6), first);
}

// ---- SSP_ABORT --------------------------------------------------------------------------------

struct AbortRig : SspRig {
    // Tags 1-3 held on the disk, tag 4 held on the big disk.
    AbortRig() {
        // Both disks hold their completions, so each abort test starts with four commands that can
        // only end by an abort or a release.
        ssp().disk(kDisk).holdCompletions = true;
        ssp().disk(kBig).holdCompletions = true;
        for (uint32_t tag = 1; tag <= 4; tag++) {
            Ssp s;
            s.tag = tag;
            // One command on another device with a tag of its own, to show how far an abort
            // reaches.
            s.handle = tag == 4 ? big() : disk();
            s.cdb = kTur;
            send(s);
        }
        EXPECT_TRUE(run().empty());
    }
};

TEST(ModelSspAbort, OneTagIsCompletedAbortedBeforeTheAbortIsAnswered) {
    AbortRig r;
    r.abort(0x900, r.disk(), 2, 0);
    std::vector<TakenMessage> m = r.run();
    // The order matters to the host: once it has seen the answer to the abort, no completion for
    // that tag can still be on its way, and the tag can be reused.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].opcode, kOutboundSspComp);
    EXPECT_EQ(m[0].word(0), 2u);
    EXPECT_EQ(m[0].word(1), ssa::kAborted);
    EXPECT_EQ(m[0].word(2), 0u);
    EXPECT_EQ(m[1].opcode, kOutboundSspAbortRsp);
    EXPECT_EQ(m[1].word(0), 0x900u);
    EXPECT_EQ(m[1].word(1), kSspAbortDone);
    // The answer repeats the scope: 0 here, 1 in the test of the whole device.
    EXPECT_EQ(m[1].word(2), 0u);
    std::vector<SspOutstanding> left = r.ssp().outstanding();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].tag, 1u);
    EXPECT_EQ(left[1].tag, 3u);
    // Tag 2 was the second command sent, so its record is at index 1.
    EXPECT_EQ(r.ssp().commands()[1].disposition, SspDisposition::Aborted);

    // The same tag again, and a tag of the other disk named with this one: nothing to abort.
    r.abort(0x901, r.disk(), 2, 0);
    // Tag 4 is outstanding, but on the big disk. An abort looks only at the device its handle
    // names and must not find it.
    r.abort(0x902, r.disk(), 4, 0);
    m = r.run();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].opcode, kOutboundSspAbortRsp);
    EXPECT_EQ(m[0].word(1), kSspAbortNotFound);
    EXPECT_EQ(m[1].word(1), kSspAbortNotFound);
    EXPECT_EQ(r.ssp().outstanding().size(), 3u);
    // Not finding the command is an ordinary outcome, since a completion can overtake an abort, so
    // it is not recorded as an error.
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelSspAbort, TheWholeDeviceIncludingWhatIsNeverSentOrDelayed) {
    SspRig r;
    // The three ways a completion can be kept back, one for each tag. An abort of the device has
    // to end them alike.
    r.ssp().addFault(kDisk, SspFault::held(SspHold::Forever));
    r.ssp().addFault(kDisk, SspFault::delayed(50000));
    r.ssp().addFault(kDisk, SspFault::held(SspHold::UntilReleased));
    for (uint32_t tag = 1; tag <= 3; tag++) {
        Ssp s;
        s.tag = tag;
        s.handle = r.disk();
        s.cdb = kTur;
        r.send(s);
    }
    EXPECT_TRUE(r.run().empty());
    r.abort(0x900, r.disk(), 0, 1);
    std::vector<TakenMessage> m = r.run();
    // Three aborted commands in the order they were sent, then the answer to the abort.
    ASSERT_EQ(m.size(), 4u);
    for (uint32_t k = 0; k < 3; k++) {
        EXPECT_EQ(m[k].opcode, kOutboundSspComp);
        EXPECT_EQ(m[k].word(0), k + 1);
        EXPECT_EQ(m[k].word(1), ssa::kAborted);
    }
    EXPECT_EQ(m[3].opcode, kOutboundSspAbortRsp);
    EXPECT_EQ(m[3].word(1), kSspAbortDone);
    EXPECT_EQ(m[3].word(2), 1u);
    EXPECT_TRUE(r.ssp().outstanding().empty());
    // Twice the 50000 us of the delay. A timer that was left behind would send a second completion
    // for tag 2 here.
    EXPECT_TRUE(r.run(100000).empty()); // the delayed completion is gone with it
    ASSERT_EQ(r.ssp().aborts().size(), 1u);
    EXPECT_EQ(r.ssp().aborts()[0].aborted, 3u);
}

TEST(ModelSspAbort, ScopeOneLeavesOtherDevicesAlone) {
    AbortRig r;
    r.abort(0x900, r.disk(), 0, 1);
    std::vector<TakenMessage> m = r.run();
    // Three completions and the answer; the fourth command, on the big disk, gets none.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[3].opcode, kOutboundSspAbortRsp);
    std::vector<SspOutstanding> left = r.ssp().outstanding();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].tag, 4u);
}

TEST(ModelSspAbort, ADiskThatIgnoresAbortsKeepsItsCommands) {
    // Both ways a disk can ignore an abort: claim that it is done, or say nothing at all.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        AbortRig r;
        r.ssp().disk(kDisk).ignoreAborts = true;
        r.ssp().disk(kDisk).answerIgnoredAborts = answered;
        // One abort for a tag and one for the device, so neither scope gets past the setting.
        r.abort(0x900, r.disk(), 1, 0);
        r.abort(0x901, r.disk(), 0, 1);
        std::vector<TakenMessage> m = r.run();
        ASSERT_EQ(m.size(), answered ? 2u : 0u);
        for (const TakenMessage& a : m) {
            EXPECT_EQ(a.opcode, kOutboundSspAbortRsp);
            EXPECT_EQ(a.word(1), kSspAbortDone);
        }
        // The commands are still there even where the answer said done, so their completions can
        // arrive after it. The release below makes that happen.
        EXPECT_EQ(r.ssp().outstanding(kDisk).size(), 3u);
        // Aborts are recorded whether or not they are answered, which is the only trace of them in
        // the silent case.
        ASSERT_EQ(r.ssp().aborts().size(), 2u);
        EXPECT_TRUE(r.ssp().aborts()[0].ignored);
        EXPECT_EQ(r.ssp().release(kDisk), 3u);
        EXPECT_EQ(r.completions().size(), 3u);
    }
}

TEST(ModelSspAbort, MalformedAbortsAreModelErrors) {
    AbortRig r;
    r.abort(0x900, 0x7777, 1, 0);
    r.abort(0x901, r.disk(), 0, 2);
    // A tag together with scope 1 is recorded as an error, but the scope decides and the whole
    // device is aborted.
    r.abort(0x902, r.disk(), 3, 1);
    // By now tag 1 has been ended by the abort before it, so the answer is not found. The order of
    // these posts is part of the expectation.
    r.abort(4, r.disk(), 1, 0); // its own tag is outstanding (on the big disk)
    std::vector<TakenMessage> m = r.run();
    // One answer for each of the first two, three completions and an answer for the third, and one
    // answer for the last: 1 + 1 + 3 + 1 + 1.
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].word(1), kSspAbortNoDevice);
    EXPECT_EQ(m[1].word(1), kSspAbortBadParameter);
    EXPECT_EQ(m[2].opcode, kOutboundSspComp); // scope 1 is taken: three aborted ...
    EXPECT_EQ(m[5].opcode, kOutboundSspAbortRsp);
    EXPECT_EQ(m[5].word(0), 0x902u); // ... before its answer
    EXPECT_EQ(m[6].word(1), kSspAbortNotFound);
    EXPECT_EQ(r.c().errors().count(ErrorKind::UnknownHandle), 1u);
    // The bad scope, the tag given with scope 1, and the abort whose own tag is in use. The
    // unknown handle is counted under its own kind.
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 3u) << r.c().errors().text();
}

// ---- devices that cannot take the command ----------------------------------------------------

TEST(ModelSspDevice, UnknownHandlesAndDevicesOtherThanSasDisksGetNoDevice) {
    SspRig r;
    struct Case {
        uint32_t handle;
        ErrorKind error;
    };
    // The first handle was never given out. The second is registered but belongs to the SATA disk,
    // which takes no SSP commands. The status is the same, and only the recorded error tells them
    // apart.
    const Case cases[] = {{0x7777, ErrorKind::UnknownHandle}, {r.sata(), ErrorKind::UnknownDevice}};
    for (const Case& k : cases) {
        // The rig is shared by both cases, so the count of each has to start from zero.
        r.c().errors().clear();
        Ssp s;
        s.handle = k.handle;
        s.cdb = kTur;
        Comp c = r.one(s);
        EXPECT_EQ(c.status, ssa::kNoDevice);
        EXPECT_EQ(c.param, 0u);
        EXPECT_EQ(r.c().errors().count(k.error), 1u) << r.c().errors().text();
    }
}

TEST(ModelSspDevice, APortInResetOrGoneAnswersWithoutRunningTheCommand) {
    SspRig r;
    r.c().domain().unplug(0, PortState::InReset);
    r.c().domain().unplug(1, PortState::Invalid);
    // Takes the events of the two ports off the queue. The calls of one() below expect their
    // completion to be the only message.
    r.run();
    Ssp s;
    s.cdb = kTur;
    EXPECT_EQ(r.one(s).status, ssa::kPortInReset);
    s.handle = r.big();
    EXPECT_EQ(r.one(s).status, ssa::kNoDevice);
    // Losing a port is not a mistake of the host, so unlike an unknown handle it is not recorded.
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
    r.c().domain().replug(0);
    // Gives the link time to come up and drops what it reports. The old handle then works again
    // without a new registration.
    r.run(5000);
    s.handle = r.disk();
    EXPECT_EQ(r.one(s).status, 0u);
}

// ---- malformed commands and lists -------------------------------------------------------------

struct MalformedCase {
    const char* name;
    // Gets a complete and correct write and changes it, so that the case holds nothing but its own
    // defect.
    std::function<void(SspRig&, Ssp&)> spoil;
    ErrorKind error;
    // For fields that are recorded as wrong without keeping the disk from answering. The checks of
    // status and medium are then left out.
    bool answeredNormally = false; // the fields are wrong but the command still runs
};

void PrintTo(const MalformedCase& k, std::ostream* os) {
    *os << k.name;
}

class ModelSspMalformedTest : public testing::TestWithParam<MalformedCase> {};

// Starts from a good write of two blocks, spoils it, and expects one completion in any case: a
// command with a broken list must not be lost without an answer.
TEST_P(ModelSspMalformedTest, IsAModelErrorAndTheMediumStaysUntouched) {
    const MalformedCase& k = GetParam();
    SspRig r;
    Ssp s;
    s.tag = 5;
    s.handle = r.disk();
    s.cdb = write10(0, 2);
    s.length = 1024;
    s.word12 = kOut;
    uint64_t a = r.buffer(1024, 0x5A);
    s.sgl = SspRig::direct(a, 1024);
    // After the fields are set and before the post, since the payload is built from them in
    // send().
    k.spoil(r, s);
    r.send(s);
    std::vector<Comp> c = r.completions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag, 5u);
    // At least one, because a single defect may be noticed at more than one place.
    EXPECT_GE(r.c().errors().count(k.error), 1u) << r.c().errors().text();
    if (k.answeredNormally) {
        return;
    }
    EXPECT_EQ(c[0].status, r.ssp().knobs().sglFaultStatus);
    // Also holds for the tables whose first entry is good and whose second is not: nothing of the
    // first part may reach the medium.
    EXPECT_EQ(r.media(0).data.pagesStored(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelSspMalformedTest,
    testing::Values(
        MalformedCase{"DirectElementShorterThanTheData", [](SspRig&, Ssp& s) { s.sgl[2] = 1000; },
                      ErrorKind::BadCommand},
        MalformedCase{"DirectElementOutsideHostMemory",
                      [](SspRig&, Ssp& s) { s.sgl = SspRig::direct(0x1000, 1024); },
                      ErrorKind::DmaFault},
        MalformedCase{"DirectElementRunningPastItsRegion",
                      [](SspRig& r, Ssp& s) { s.sgl = SspRig::direct(r.buffer(512), 1024); },
                      ErrorKind::DmaFault},
        MalformedCase{"TableOfNoEntries",
                      [](SspRig& r, Ssp& s) {
                          s.sgl = r.table({{r.buffer(1024), 1024}});
                          // For a table the third word is the number of entries, so the table
                          // itself is good and the element says it has none.
                          s.sgl[2] = 0;
                      },
                      ErrorKind::BadCommand},
        MalformedCase{"TableLongerThanTheControllerTakes",
                      [](SspRig& r, Ssp& s) {
                          // 257 entries of 4 bytes are 1028, enough for the 1024 of the command,
                          // so the number of entries is the one thing wrong. They may share a
                          // buffer because the list is refused before data moves.
                          std::vector<std::pair<uint64_t, uint32_t>> f(257, {r.buffer(4), 4});
                          s.sgl = r.table(f);
                      },
                      ErrorKind::BadCommand},
        MalformedCase{"TableShorterThanTheData",
                      [](SspRig& r, Ssp& s) {
                          // 512 + 256 = 768 bytes for a transfer of 1024.
                          s.sgl = r.table({{r.buffer(512), 512}, {r.buffer(256), 256}});
                      },
                      ErrorKind::BadCommand},
        MalformedCase{"TableOutsideHostMemory",
                      [](SspRig&, Ssp& s) {
                          s.sgl = {0x2000, 0, 2, 0x80000000u};
                      },
                      ErrorKind::DmaFault},
        MalformedCase{"TableEntryOutsideHostMemory",
                      [](SspRig& r, Ssp& s) {
                          // The table can be read and its first entry is usable; the fault appears
                          // only at the second.
                          s.sgl = r.table({{r.buffer(512), 512}, {0x3000, 512}});
                      },
                      ErrorKind::DmaFault},
        MalformedCase{
            "TableEntryWithAnExtension",
            [](SspRig& r, Ssp& s) {
                // The second argument sets the extension word of each entry. A table mark inside a
                // table would be a further level, which is refused.
                s.sgl = r.table({{r.buffer(512), 512}, {r.buffer(512), 512}}, {0, 0x80000000u});
            },
            ErrorKind::BadCommand},
        MalformedCase{
            "EmptyTableEntry",
            [](SspRig& r, Ssp& s) {
                // The other two entries add up to the full 1024, so the list is long enough and
                // only the empty entry is at fault.
                s.sgl = r.table({{r.buffer(512), 512}, {r.buffer(512), 0}, {r.buffer(512), 512}});
            },
            ErrorKind::BadCommand},
        MalformedCase{"UnknownExtension", [](SspRig&, Ssp& s) { s.sgl[3] = 0x40000000u; },
                      ErrorKind::BadCommand},
        MalformedCase{"ElementWithoutDataLength",
                      [](SspRig&, Ssp& s) {
                          s.cdb = kTur;
                          // The length goes to 0 but the element set up by the test stays, and
                          // that leftover is what gets recorded.
                          s.length = 0;
                      },
                      ErrorKind::BadCommand, true},
        MalformedCase{"DirectionThree", [](SspRig&, Ssp& s) { s.word12 = 0x300; },
                      ErrorKind::BadCommand, true},
        MalformedCase{"WriteSentAsDataIn", [](SspRig&, Ssp& s) { s.word12 = kIn; },
                      ErrorKind::BadCommand, true},
        MalformedCase{"ReservedFlagBits", [](SspRig&, Ssp& s) { s.word12 = kOut | 0x10000; },
                      ErrorKind::BadCommand, true},
        MalformedCase{"TaskAttributeThree", [](SspRig&, Ssp& s) { s.attribute = 3; },
                      ErrorKind::BadCommand, true}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(ModelSspMalformed, DataInCommandWithoutDataInDirection) {
    // The counterpart of WriteSentAsDataIn: a read sent with the data-out direction is still
    // answered with status 0, and the mismatch is recorded once.
    SspRig r;
    Ssp s;
    s.cdb = read10(0, 1);
    s.length = 512;
    s.word12 = kOut;
    Comp c = r.one(s);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 1u) << r.c().errors().text();
}

// ---- the engine alone -------------------------------------------------------------------------

TEST(ModelSspEngine, InformationBeyondThirtyTwoBitsLeavesValidClear) {
    // Drives the SCSI engine directly, without queues or controller. The disk needs more than 2^32
    // blocks to have an LBA the information field can't hold.
    SasDisk disk;
    disk.blocks = 0x200000000ull;
    ScsiUnitState unit;
    unit.mediumErrors.push_back({0x100000000ull, 1});
    unit.mediumErrors.push_back({0x10, 1});
    ScsiTarget target(disk, unit);
    ScsiRequest q;
    Cdb cdb = rw16(0x88, 0x100000000ull, 1);
    std::copy(cdb.begin(), cdb.end(), q.cdb.begin());
    ScsiResult res = target.execute(q);
    ASSERT_EQ(res.status, scsi::kCheckCondition);
    // Fixed-format sense has four bytes for the LBA and 2^32 needs more, so VALID stays clear and
    // the host is not given a cut-off number. The key and codes are reported all the same.
    EXPECT_EQ(res.sense[0], 0x70);
    EXPECT_EQ(res.sense[12], 0x11);
    // Blocks 0x08 to 0x17. The bad one is in the middle, so the field must read 0x10 and not the
    // start of the command. This CDB also has 16 bytes and replaces the first one completely.
    cdb = rw16(0x88, 0x08, 16);
    std::copy(cdb.begin(), cdb.end(), q.cdb.begin());
    res = target.execute(q);
    ASSERT_EQ(res.status, scsi::kCheckCondition);
    EXPECT_EQ(res.sense[0], 0xF0);
    EXPECT_EQ(getBe32(res.sense, 3), 0x10u);
}

TEST(ModelSspEngine, WritesRepairMediumErrorsWhenAsked) {
    SasDisk disk;
    ScsiUnitState unit;
    // The target works on this object, so the settings made here take effect and the changed error
    // list can be read from it afterwards.
    unit.writeRepairs = true;
    unit.mediumErrors.push_back({10, 10}); // 10-19
    ScsiTarget target(disk, unit);
    ScsiRequest q;
    Cdb cdb = write10(12, 4); // repairs 12-15
    std::copy(cdb.begin(), cdb.end(), q.cdb.begin());
    // The engine asks for write data through this callback, saying how many bytes it wants: four
    // blocks of 512, the 2048 checked below.
    ScsiResult res = target.execute(q, [](uint64_t wanted, std::vector<uint8_t>& out) {
        out.assign(static_cast<size_t>(wanted), 0x33);
    });
    ASSERT_EQ(res.status, scsi::kGood);
    EXPECT_EQ(res.dataOutTaken, 2048u);
    // Taking 12-15 out of the middle of 10-19 leaves two ranges, 10-11 and 16-19. A repair that
    // dropped the whole range, or trimmed one end only, would fail here.
    ASSERT_EQ(unit.mediumErrors.size(), 2u);
    EXPECT_EQ(unit.mediumErrors[0].firstLba, 10u);
    EXPECT_EQ(unit.mediumErrors[0].blocks, 2u);
    EXPECT_EQ(unit.mediumErrors[1].firstLba, 16u);
    EXPECT_EQ(unit.mediumErrors[1].blocks, 4u);
}

TEST(ModelSspEngine, InquiryDataCanBeReplaced) {
    SasDisk disk;
    ScsiUnitState unit;
    // 36 zero bytes in place of the built-in answer. Byte 4 is set to 31 to agree with that size,
    // 36 less the first five bytes.
    unit.inquiry = std::vector<uint8_t>(36, 0);
    unit.inquiry[4] = 31;
    ScsiTarget target(disk, unit);
    ScsiRequest q;
    // The allocation of 96 is larger than the data, and the answer must still be the 36 bytes
    // given, without padding.
    Cdb cdb = inquiry(false, 0, 96);
    std::copy(cdb.begin(), cdb.end(), q.cdb.begin());
    ScsiResult res = target.execute(q);
    EXPECT_EQ(res.dataIn, unit.inquiry);
    EXPECT_EQ(res.dataInLength, 36u);
}

} // namespace
