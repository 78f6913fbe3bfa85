// The SCSI-to-ATA translation end to end: each translated CDB becomes the
// ATA command its device kind needs; every refusal is CHECK CONDITION with
// the sense the translation reports (and that sg_decode_sense reads); the
// local answers come byte for byte from the IDENTIFY data and decode with
// sg3-utils; allocation lengths, underruns and split buffers; MODE SELECT;
// transfer lengths of 0; medium errors; a disk past 2 TiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "io/dfl_io_tag.h"
#include "io/sata/dfl_io_sata_translate.h"
#include "model/ata_device.h"
#include "model/cdb.h"
#include "osi_card.h"
#include "osi_srb.h"
#include "support/sata.h"

using hbatest::SataTest;
using model::rw10;
using model::rw16;
using model::SataFault;
using standin::SrbRecord;

namespace {

// ---- the independent judge ---------------------------------------------------------------------

bool haveSgUtils() {
    // The shell's && chain gives exit status 0 only when all four tools are on the path, so one
    // missing tool turns off all the decoding checks and no test runs with half of them. The byte
    // checks do not depend on this result.
    return std::system("command -v sg_inq >/dev/null 2>&1 && command -v sg_vpd >/dev/null 2>&1 && "
                       "command -v sdparm >/dev/null 2>&1 && "
                       "command -v sg_decode_sense >/dev/null 2>&1") == 0;
}

// Runs a decoder on the bytes written as hex to a file; its output, and
// its exit status in *pStatus.
std::string decode(const std::string& command, const std::vector<uint8_t>& bytes, int* pStatus) {
    // mkstemp writes the chosen name over the X characters in place, so the path has to be a
    // writable array and not a pointer to a literal.
    char path[] = "/tmp/hba-sat-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        *pStatus = -1;
        return "";
    }
    // The bytes are written as two hex digits each, sixteen to a line and separated by blanks. b
    // needs room for two digits and the terminating NUL, so its four bytes are enough for a
    // uint8_t.
    std::string hex;
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(b, sizeof(b), "%02x", bytes[i]);
        hex += b;
        hex += (i + 1) % 16 == 0 ? "\n" : " ";
    }
    hex += "\n";
    ssize_t written = write(fd, hex.data(), hex.size());
    close(fd);
    std::string out;
    if (written == static_cast<ssize_t>(hex.size())) {
        // The command must hold one "%s", which is replaced by the file's path. Without it find
        // returns npos and replace throws std::out_of_range, which ends the test.
        std::string full = command;
        size_t at = full.find("%s");
        full.replace(at, 2, path);
        // The decoder's error output is joined to its normal output, so a complaint from the tool
        // appears in the text that the expectations print when they fail.
        FILE* p = popen((full + " 2>&1").c_str(), "r");
        char line[512];
        while (p != nullptr && std::fgets(line, sizeof(line), p) != nullptr) {
            out += line;
        }
        *pStatus = p != nullptr ? pclose(p) : -1;
    }
    // pclose has waited for the decoder to exit before this point, so the file can go. The line is
    // reached whether or not the decoder was run, and no temporary file stays behind once mkstemp
    // has succeeded.
    unlink(path);
    return out;
}

// Gives the tests four disks whose slot number selects the way the driver must talk to them: 0
// queued, 1 DMA with 48-bit addresses, 2 PIO with 48-bit addresses, 3 28-bit commands. The three
// flags of sataDisk are, in order, NCQ, 48-bit addressing and DMA. Tests name the slot to pick the
// kind, so changing a disk here changes what many expected FIS bytes mean.
class SataTranslateTest : public SataTest {
  protected:
    void SetUp() override {
        // Disk 0 gets fixed identity strings because the local answers are compared with them byte
        // for byte. Its model has 17 characters, one more than the INQUIRY product field holds, so
        // the cut to 16 is tested as well.
        model::SataDisk a = sataDisk(true, true, true); // NCQ
        a.serial = "SN-0001-ABCD";
        a.model = "HBASIM SATA MODEL";
        a.firmware = "FW01";
        // Only disk 0 is given this name here. Disk 1 stays as sataDisk makes it, and page 0x83 is
        // expected to fall back to the vendor identification form there.
        a.wwn = 0x5000C500A1B2C3D4ull;
        // 0x200000 sectors of 512 bytes are 1 GiB; READ CAPACITY(10) must then report 0x1FFFFF,
        // the last address and not the count, while the MODE SENSE block descriptor carries the
        // count itself.
        a.sectors = 0x200000;
        addDisk(0, a);
        addDisk(1, sataDisk(false, true, true));  // 48-bit DMA
        addDisk(2, sataDisk(false, true, false)); // 48-bit PIO
        addDisk(3, sataDisk(false, false, true)); // 28-bit
        upSata();
    }
    // Cuts the buffer to the transfer length left in the SRB at completion. After an underrun that
    // is less than the buffer size, so comparing this vector checks both the bytes and how many of
    // them were reported.
    std::vector<uint8_t> in(const SrbRecord& r) {
        return std::vector<uint8_t>(r.data.begin(), r.data.begin() + r.srb.DataTransferLength);
    }
    // length is the size of the host's buffer and is independent of the allocation length inside
    // the CDB; the tests set them apart on purpose. pieces is the number of physical fragments
    // that the buffer is split into.
    SrbRecord& answer(unsigned k, std::vector<uint8_t> cdb, uint32_t length, unsigned pieces = 1) {
        return runSrb(newScsi(slot(k), std::move(cdb), length, true, pieces));
    }
    // Returns a copy of the newest command that the disks received, on whatever slot. At least one
    // command must have been sent, since back() on an empty list is undefined.
    model::SataCommandRecord lastCommand() { return sata().commands().back(); }
};

// ---- CDB to FIS --------------------------------------------------------------------------------

struct FisCase {
    // One CDB and what must reach the disk. Only the high byte of the protocol word is compared
    // with word3. An empty fis leaves just the two header bytes to be checked, as in the queued
    // read.
    const char* name;
    unsigned disk;
    std::vector<uint8_t> cdb;
    uint32_t length;
    bool dataIn;
    uint32_t word3;
    std::vector<uint8_t> fis; // bytes 2 onward, as far as given
};

TEST_F(SataTranslateTest, EachCommandBecomesTheAtaCommandOfItsDeviceKind) {
    // Addresses and counts in the FIS run from low byte to high byte, the reverse of the CDB. For
    // the 48-bit VERIFY, LBA 0x0102 becomes 02 01 00 in bytes 4 to 6, and 300 blocks (0x012C)
    // become 0x2C in byte 12 and 0x01 in byte 13. The 28-bit command has an eight-bit count, so
    // its first command carries 0xFF.
    const FisCase cases[] = {
        {"READ(16) NCQ past 2^32", 0, rw16(0x88, 0x100000, 1), 512, true, 0x1D00, {}},
        {"WRITE(16) DMA",
         1,
         rw16(0x8A, 0x10, 2),
         1024,
         false,
         0x1A00,
         {0x35, 0, 0x10, 0, 0, 0x40, 0, 0, 0, 0, 2, 0}},
        {"READ(16) PIO",
         2,
         rw16(0x88, 0x10, 2),
         1024,
         true,
         0x1500,
         {0x24, 0, 0x10, 0, 0, 0x40, 0, 0, 0, 0, 2, 0}},
        {"VERIFY(10) 48-bit",
         1,
         {0x2F, 0, 0, 0, 0x01, 0x02, 0, 0x01, 0x2C, 0},
         0,
         false,
         0x1000,
         {0x42, 0, 0x02, 0x01, 0, 0x40, 0, 0, 0, 0, 0x2C, 0x01}},
        {"VERIFY(10) 28-bit, 300 blocks",
         3,
         {0x2F, 0, 0x00, 0x0F, 0xFE, 0x00, 0, 0x01, 0x2C, 0},
         0,
         false,
         0x1000,
         {0x40, 0, 0x00, 0xFE, 0x0F, 0x40, 0, 0, 0, 0, 0xFF, 0}},
        {"TEST UNIT READY", 0, {0, 0, 0, 0, 0, 0}, 0, false, 0x1000, {0xE5, 0, 0, 0, 0, 0}},
    };
    for (const FisCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is taken before the SRB runs, so that the loop looks at the first command the
        // SRB caused. The last one would be wrong for the 28-bit VERIFY of 300 blocks, which needs
        // two commands.
        size_t first = sata().commands().size();
        SrbRecord& r = runSrb(newScsi(slot(c.disk), c.cdb, c.length, c.dataIn));
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS) << std::hex << senseCode(r);
        // This has to be an ASSERT: if nothing was sent, the index used on the next line would lie
        // past the end of the list.
        ASSERT_GT(sata().commands().size(), first);
        model::SataCommandRecord cmd = sata().commands()[first];
        EXPECT_EQ(cmd.protocolWord & 0xFF00, c.word3);
        // 0x27 is the type of a host-to-device register FIS. 0x80 in the next byte is the C bit,
        // which marks it as carrying a command and not a device control change.
        EXPECT_EQ(cmd.fis[0], 0x27);
        EXPECT_EQ(cmd.fis[1], 0x80);
        for (size_t i = 0; i < c.fis.size(); i++) {
            EXPECT_EQ(cmd.fis[2 + i], c.fis[i]) << "FIS byte " << 2 + i;
        }
    }
    // VERIFY(10) of a 28-bit disk: LBA 0x0FFFFFFF goes (device byte 0x4F)...
    SrbRecord& last =
        runSrb(newScsi(slot(3), {0x2F, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}, 0, false));
    (void)last;
    // A 28-bit command keeps address bits 24 to 27 in the low half of the device byte, so 0x40
    // (LBA mode) and 0x0F give 0x4F. The SRB's status is not looked at here; what counts is that
    // this address was still sent.
    EXPECT_EQ(lastCommand().fis[7], 0x4F);
    // ... 0x10000000 does not.
    SrbRecord& past = runSrb(newScsi(slot(3), {0x2F, 0, 0x10, 0, 0, 0, 0, 0, 1, 0}, 0, false));
    EXPECT_EQ(senseCode(past), 0x052100u);
}

// VERIFY(10) of more than 255 blocks on a 28-bit disk: 255 sectors in its
// first command, the rest after it, and GOOD only when every sector was
// verified; a bad sector past the first 255, or a range past the disk's
// end, is reported.
TEST_F(SataTranslateTest, VerifyOfA28BitDiskReachesEveryBlock) {
    // LBA 0x0FFE00 and 0x012C, that is 300 blocks. They are split into 255 and 45.
    const std::vector<uint8_t> cdb = {0x2F, 0, 0x00, 0x0F, 0xFE, 0x00, 0, 0x01, 0x2C, 0};
    size_t from = sata().commands().size();
    SrbRecord& r = runSrb(newScsi(slot(3), cdb, 0, false));
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS) << std::hex << senseCode(r);
    std::vector<model::SataCommandRecord> sent = commandsSince(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ((std::vector<uint8_t>(sent[0].fis.begin() + 2, sent[0].fis.begin() + 13)),
              (std::vector<uint8_t>{0x40, 0, 0x00, 0xFE, 0x0F, 0x40, 0, 0, 0, 0, 0xFF}));
    // The second command starts 255 blocks on, at 0x0FFE00 + 0xFF = 0x0FFEFF, and asks for the
    // remaining 300 - 255 = 45 sectors. An error of one in the start address would leave a block
    // unverified or verify one twice.
    EXPECT_EQ((std::vector<uint8_t>(sent[1].fis.begin() + 2, sent[1].fis.begin() + 13)),
              (std::vector<uint8_t>{0x40, 0, 0xFF, 0xFE, 0x0F, 0x40, 0, 0, 0, 0, 45}));
    // From 0x0FFF00 the first 255 blocks end at 0x0FFFFE, and the other 45 run from 0x0FFFFF to
    // 0x10002B. The range check has to look at the end of the whole request, not just at its
    // start.
    EXPECT_EQ(senseCode(runSrb(
                  newScsi(slot(3), {0x2F, 0, 0x00, 0x0F, 0xFF, 0x00, 0, 0x01, 0x2C, 0}, 0, false))),
              0x052100u)
        << "past the disk's last sector";
    // The bad sector is block 299 of the request, LBA 0x0FFF2B, and so belongs to the second
    // command. GOOD here would mean that the driver answered after the first 255 blocks.
    sata().addMediumError(3, 0x0FFE00 + 299, 1);
    EXPECT_EQ(senseCode(runSrb(newScsi(slot(3), cdb, 0, false))), 0x031100u);
    // The next command of the disk goes on as before.
    EXPECT_EQ(runSrb(newScsi(slot(3), {0x2F, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0, false)).srb.SrbStatus,
              SRB_STATUS_SUCCESS);
}

// A long VERIFY(10) whose next command cannot be posted ends as ABORTED
// COMMAND, and the disk goes on.
TEST_F(SataTranslateTest, LongVerifyWhoseNextCommandCannotBeSentIsAborted) {
    // Holding the first command keeps the VERIFY half done until the test decides, so the inbound
    // queue can be full at the very moment when the follow-up command is due.
    sata().addFault(3, SataFault::held().onCommand(0x40));
    SrbRecord& v = newScsi(slot(3), {0x2F, 0, 0, 0, 0x10, 0, 0, 0x01, 0x2C, 0}, 0, false);
    // The SRB is started without waiting for its end, because it cannot complete while its command
    // is held. The run that follows gives the driver time to send the first part, and the check
    // after it proves that exactly one command is open.
    bench.pd().startSrb(v);
    run(2000);
    ASSERT_EQ(sata().outstanding(3u).size(), 1u);
    // The completion of the first 255 sectors arrives while nothing can be posted, so the last 45
    // cannot be sent. The SRB must still complete, with ABORTED COMMAND, instead of hanging or
    // reporting blocks as verified that were not.
    releaseWithInboundQueueFull(3u);
    ASSERT_TRUE(v.completed());
    EXPECT_EQ(senseCode(v), 0x0B0000u);
    EXPECT_EQ(
        runSrb(newScsi(slot(3), {0x2F, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, 0, false)).srb.SrbStatus,
        SRB_STATUS_SUCCESS);
}

// ---- refusals ----------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    unsigned disk;
    std::vector<uint8_t> cdb;
    uint32_t length;
    uint32_t sense; // key << 16 | asc << 8 | ascq, or 0 for SRB_STATUS_ERROR without sense
};

TEST_F(SataTranslateTest, RefusalsAnswerWithTheirSense) {
    // The bits that matter: in byte 1 of a read or write 0x08 is FUA and 0x02 is FUA_NV; in the
    // last byte 0x01 is LINK and 0x04 is NACA. NACA on READ(10) is refused without sense, LINK on
    // WRITE(10) with it. In MODE SENSE, 0xC8 is 3 << 6 for saved values plus page 0x08. REPORT
    // LUNS with room for 8 bytes cannot hold the 16 of one LUN.
    const RefusalCase cases[] = {
        {"unsupported opcode", 0, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, 255, 0x052000},
        {"READ(16) with FUA on a PIO disk",
         2,
         {0x88, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0},
         512,
         0x052400},
        {"WRITE(10) with FUA_NV", 0, {0x2A, 0x02, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0x052400},
        {"WRITE(10) with LINK", 0, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 1}, 512, 0x052400},
        {"READ(10) with NACA", 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 4}, 512, 0},
        {"READ(10) on a 28-bit disk", 3, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0},
        {"VERIFY(10) with BYTCHK", 0, {0x2F, 2, 0, 0, 0, 1, 0, 0, 1, 0}, 0, 0x052400},
        {"INQUIRY page without EVPD", 0, {0x12, 0, 0x80, 0, 0xFF, 0}, 255, 0x052400},
        {"INQUIRY of an unknown page", 0, {0x12, 1, 0xB0, 0, 0xFF, 0}, 255, 0x052400},
        {"READ CAPACITY(10) with an LBA", 0, {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 8, 0x052400},
        {"READ CAPACITY(10) with PMI", 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 8, 0x052400},
        {"MODE SENSE(6) of page 0x19", 0, {0x1A, 0, 0x19, 0, 0xFF, 0}, 255, 0x052000},
        {"MODE SENSE(6) of saved values", 0, {0x1A, 0, 0xC8, 0, 0xFF, 0}, 255, 0x052400},
        {"REPORT LUNS of 8 bytes", 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8, 0x052400},
        {"TEST UNIT READY with LINK", 0, {0, 0, 0, 0, 0, 1}, 0, 0x052400},
        {"MODE SELECT(6) without PF", 0, {0x15, 0, 0, 0, 12, 0}, 12, 0x052400},
    };
    // Asked once before the loop, since each call starts a shell.
    bool judge = haveSgUtils();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = sata().commands().size();
        SrbRecord& r = runSrb(newScsi(slot(c.disk), c.cdb, c.length, true));
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(sata().commands().size(), before) << "nothing sent";
        // A row with sense 0 expects the bare error status. The equality also proves that the
        // autosense flag is not set, so the host is not told to read a sense buffer that was never
        // filled.
        if (c.sense == 0) {
            EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
            continue;
        }
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.srb.ScsiStatus, 0x02);
        EXPECT_EQ(senseCode(r), c.sense);
        std::vector<uint8_t> s = sense(r);
        ASSERT_EQ(s.size(), 18u);
        // 0x70 is the response code for current errors in fixed format, which is the form that the
        // decoder's text is checked for below.
        EXPECT_EQ(s[0], 0x70);
        EXPECT_EQ(s[7], 11);
        // 0xC8 is 0x80 (the sense key specific bytes are valid) plus 0x40 (the error is in the
        // CDB) plus 0x08 (the bit pointer is valid). Each row with sense in this table has key 5,
        // so the other value serves only rows of another key.
        EXPECT_EQ(s[15], (c.sense >> 16) == 5 ? 0xC8 : 0x00);
        if (judge) {
            int status = 0;
            std::string text = decode("sg_decode_sense --file=%s", s, &status);
            EXPECT_EQ(status, 0) << text;
            EXPECT_NE(text.find("Fixed format, current"), std::string::npos) << text;
            EXPECT_NE(text.find((c.sense >> 16) == 5 ? "Illegal Request" : "?"), std::string::npos)
                << text;
        }
    }
}

// Each refusal and answer prints its line, from the level it belongs to
// (0: any level that prints at all) and not below it.
TEST_F(SataTranslateTest, RefusalsAndAnswersPrintTheirLines) {
    struct Case {
        const char* name;
        unsigned disk;
        std::vector<uint8_t> cdb;
        uint32_t length;
        u32 level;
        const char* line;
    };
    // Most lengths in these lines are printed in hex: an INQUIRY of 96 that moves 36 bytes shows
    // 60 and 24, and MODE SENSE shows 44 for its 68 bytes. The INQUIRY text stops at "IORequest=",
    // so whatever follows it is not compared.
    const Case cases[] = {
        {"READ(10) with FUA_NV",
         0,
         {0x28, 0x02, 0, 0, 0, 1, 0, 0, 1, 0},
         512,
         0,
         "dfl_io_sata_read10: return FUA_NV.\n"},
        {"READ(10) with NACA",
         0,
         {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 4},
         512,
         0,
         "dfl_io_sata_read10: return control.\n"},
        {"READ(10) on a 28-bit disk",
         3,
         {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0},
         512,
         0,
         "dfl_io_sata_read10: satNCQ and sat48BitSupport not supported.\n"},
        {"WRITE(10) on a 28-bit disk",
         3,
         {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0},
         512,
         0,
         "dfl_io_sata_write10: need to check if the range is out space.\n"},
        {"VERIFY(10) with BYTCHK",
         0,
         {0x2F, 2, 0, 0, 0, 1, 0, 0, 1, 0},
         0,
         0,
         "dfl_io_sata_verify10: no byte checking (not supported this version)\n"},
        {"VERIFY(10) with LINK",
         0,
         {0x2F, 0, 0, 0, 0, 1, 0, 0, 1, 1},
         0,
         0,
         "dfl_io_sata_verify10: return control\n"},
        {"VERIFY(10) of a 28-bit disk past its last LBA",
         3,
         {0x2F, 0, 0x10, 0, 0, 0, 0, 0, 1, 0},
         0,
         0,
         "dfl_io_sata_verify10: return LBA out of range, not EXT\n"},
        {"VERIFY(10) of 300 blocks on a 28-bit disk",
         3,
         {0x2F, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0},
         0,
         0,
         "dfl_io_sata_verify10: CHAINED data\n"},
        {"TEST UNIT READY with LINK",
         0,
         {0, 0, 0, 0, 0, 1},
         0,
         0,
         "dfl_sata_testUnitReady: return control\n"},
        {"INQUIRY with NACA",
         0,
         {0x12, 0, 0, 0, 36, 4},
         36,
         0,
         "dfl_io_sata_inquiry: control, check condition.\n"},
        {"INQUIRY of 96",
         0,
         {0x12, 0, 0, 0, 96, 0},
         96,
         1,
         "dfl_io_sata_inquiry_intcb: reporting underrun lenNeeded=60 lenReceived=24 IORequest="},
        {"READ CAPACITY(10) with an LBA",
         0,
         {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         8,
         0,
         "dfl_io_sata_ReadCapacity10: *** ERROR *** logical address non zero.\n"},
        {"READ CAPACITY(10) with PMI",
         0,
         {0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         8,
         0,
         "dfl_io_sata_ReadCapacity10: *** ERROR *** PMI is not zero.\n"},
        {"MODE SENSE(6) of page 0x19",
         0,
         {0x1A, 0, 0x19, 0, 0xFF, 0},
         255,
         1,
         "dfl_io_sata_modesense6: *** ERROR *** not supported page19 \n"},
        {"MODE SENSE(6) caching header",
         0,
         {0x1A, 0, 0x08, 0, 4, 0},
         4,
         0,
         "dfl_io_sata_modesense6: linux 2.6.8.24 support\n"},
        {"MODE SENSE(6) all of 255",
         0,
         {0x1A, 0, 0x3F, 0, 0xFF, 0},
         255,
         1,
         "dfl_io_sata_modesense6: reporting underrun lenRead=44 requestLen=ff \n"},
        {"REPORT LUNS of 8",
         0,
         {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
         8,
         1,
         "dfl_io_sata_reportlun *** ERROR *** insufficient len=8\n"},
        {"REPORT LUNS of 64",
         0,
         {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0},
         64,
         0,
         "dfl_io_sata_reportlun reporting underrun reportLunLen=0x10 allocationLen=0x40 \n"},
        {"an unsupported opcode",
         0,
         {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0},
         255,
         3,
         "dfl_io_sata_cdb_analyze: other unprocessed cdb command. pScsiCmnd->cdb[0] = 0x5a.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a level above 1 has a lower level that still prints, so the negative run is limited
        // to such rows. In this table that is the unsupported opcode, which must be silent at 2
        // and appear at 3.
        if (c.level > 1) {
            gDebgLevel = c.level - 1;
            bench.pd().clearDebug();
            answer(c.disk, c.cdb, c.length);
            EXPECT_FALSE(logged(c.line)) << "below its level";
        }
        // Level 0 in the table would switch printing off, so those rows run at 4. The log is
        // cleared before each run; otherwise a line left from an earlier one could satisfy the
        // check.
        gDebgLevel = c.level != 0 ? c.level : 4;
        bench.pd().clearDebug();
        answer(c.disk, c.cdb, c.length);
        EXPECT_TRUE(logged(c.line));
    }
    // The level is a global of the driver and outlives this test, so it goes back to 0.
    gDebgLevel = 0;
}

// No free host tag: each handler that sends answers busy with its own line,
// and nothing goes to the disk.
TEST_F(SataTranslateTest, NoFreeHostTagIsBusyWithTheHandlersLine) {
    struct Case {
        std::vector<uint8_t> cdb;
        const char* line;
    };
    const Case cases[] = {
        {{0x00, 0, 0, 0, 0, 0},
         "dfl_io_sata_testUnitReady: Get free host tag failed, return busy.\n"},
        {{0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0},
         "dfl_io_sata_read10: Get free host tag failed, return busy.\n"},
        {{0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0},
         "dfl_io_sata_write10: Get free host tag failed, return busy.\n"},
        {{0x2F, 0, 0, 0, 0, 1, 0, 0, 1, 0},
         "dfl_io_sata_verify10: Get free host tag failed, return busy.\n"},
        {{0x1B, 0, 0, 0, 1, 0},
         "dfl_io_sata_start_stop_unit: Get free host tag failed, return busy.\n"},
        {{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "dfl_io_sata_synchronize_cache_10: Get free host tag failed, return busy.\n"},
        {{0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "dfl_io_sata_synchronize_cache_16: Get free host tag failed, return busy.\n"},
    };
    Device_t* d = sataDevice(0);
    std::vector<HostTagNode_t*> taken;
    // Takes tags until the driver has none left to give and keeps each node, because the same tags
    // have to be handed back afterwards.
    while (HostTagNode_t* n = dfl_io_get_hosttag(root())) {
        taken.push_back(n);
    }
    gDebgLevel = 1;
    size_t before = sata().commands().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The request is built by hand and given straight to the dispatcher, since the return code
        // IO_BUSY is what is tested here, not an SRB status. Zeroed structures leave the LUN at 0
        // and clear the CDB bytes that the shorter commands do not fill.
        ScsiRequest_t cmnd{};
        std::copy(c.cdb.begin(), c.cdb.end(), cmnd.cdb);
        IORequest_t request{};
        request.pScsiRequest = &cmnd;
        request.pDevice = d;
        request.pTarget = d->pTarget;
        bench.pd().clearDebug();
        EXPECT_EQ(dfl_io_sata_cdb_analyze(root(), &request), u32{IO_BUSY});
        EXPECT_TRUE(logged(c.line));
    }
    gDebgLevel = 0;
    // The tags go back before the simulation runs on. With tags available again, a request that
    // had been wrongly kept for later could now reach the disk, and the count after the run would
    // show it.
    for (HostTagNode_t* n : taken) {
        dfl_io_put_hosttag(root(), n->hostTag);
    }
    run(10000);
    EXPECT_EQ(sata().commands().size(), before) << "nothing sent";
}

TEST_F(SataTranslateTest, LogicalUnitOtherThanZero) {
    Device_t* d = sataDevice(0);
    ScsiRequest_t cmnd{};
    // The second byte of the eight-byte LUN field holds the number of a simple LUN, so this
    // addresses LUN 1.
    cmnd.lun[1] = 1;
    u8 answer[36] = {};
    EXPECT_EQ(dfl_io_sata_inquiry_standard(answer, d->satDevData.identifyData, &cmnd), 36u);
    // 0x7F is qualifier 3 in the top three bits (0x60) with device type 0x1F. The handler still
    // returns the full 36 bytes, because INQUIRY to an absent unit is answered, whereas the TEST
    // UNIT READY below fails.
    EXPECT_EQ(answer[0], 0x7F) << "no logical unit there";
    cmnd.cdb[0] = 0x00;
    IORequest_t request{};
    request.pScsiRequest = &cmnd;
    request.pDevice = d;
    request.pTarget = d->pTarget;
    EXPECT_EQ(dfl_io_sata_cdb_analyze(root(), &request), u32{IO_ERROR})
        << "TEST UNIT READY to LUN 1";
}

// An INQUIRY that comes before the IDENTIFY data waits for it: no device
// yet, and the OS layer keeps it on its recovery queue; a device outside
// any ring of paths cannot be identified later, and the INQUIRY fails.
TEST_F(SataTranslateTest, InquiryBeforeIdentifyWaits) {
    Device_t* d = sataDevice(0);
    ScsiRequest_t cmnd{};
    cmnd.cdb[0] = 0x12;
    cmnd.cdb[4] = 36;
    IORequest_t request{};
    request.pScsiRequest = &cmnd;
    request.pDevice = d;
    request.pTarget = d->pTarget;
    // Clearing the flag puts an already identified device back into the state before its IDENTIFY
    // data arrived. The device belongs to the running driver, so the flag and the ring pointer are
    // both restored at the end of the test.
    d->satDevData.IDDeviceValid = 0;
    EXPECT_EQ(dfl_io_sata_inquiry(root(), &request), u32{IO_NODEVICE});
    Device_t* head = d->pSameDeviceHead;
    d->pSameDeviceHead = nullptr;
    EXPECT_EQ(dfl_io_sata_inquiry(root(), &request), u32{IO_ERROR});
    d->pSameDeviceHead = head;
    d->satDevData.IDDeviceValid = 1;
}

// ---- local answers, byte by byte and through sg3-utils -----------------------------------------

TEST_F(SataTranslateTest, LocalAnswersFromTheIdentifyData) {
    // Standard INQUIRY.
    std::vector<uint8_t> std36 = in(answer(0, {0x12, 0, 0, 0, 36, 0}, 36));
    // Byte 4 is the additional length, 36 - 5 = 31. In byte 3 the low digit 2 is the response data
    // format. Byte 7 with 0x02 reports command queuing. The text that follows is 8 characters of
    // vendor, 16 of product and 4 of revision, which makes up the 36 bytes.
    std::vector<uint8_t> want = {0x00, 0x00, 0x05, 0x12, 31, 0, 0x00, 0x02};
    for (char c : std::string("ATA     HBASIM SATA MODEFW01")) {
        want.push_back(static_cast<uint8_t>(c));
    }
    EXPECT_EQ(std36, want);
    // A revision whose last four characters are blank gives its first four.
    EXPECT_EQ(std::string(std36.begin() + 32, std36.end()), "FW01");
    // VPD 0x00, 0x80, 0x83 (with a world wide name).
    EXPECT_EQ(in(answer(0, {0x12, 1, 0x00, 0, 0xFF, 0}, 8)),
              (std::vector<uint8_t>{0, 0, 0, 4, 0, 0x80, 0x83, 0x89}));
    // Four header bytes and a serial number field of 20 characters: the 12 characters of the
    // serial number are followed by 8 blanks.
    std::vector<uint8_t> sn = in(answer(0, {0x12, 1, 0x80, 0, 24, 0}, 24));
    EXPECT_EQ(std::string(sn.begin() + 4, sn.end()), "SN-0001-ABCD        ");
    // The page length 12 is a descriptor header of 4 bytes plus the 8 bytes of the name. In that
    // header 1 means binary, 3 means an NAA name and 8 is its length. The name itself stands high
    // byte first.
    EXPECT_EQ(in(answer(0, {0x12, 1, 0x83, 0, 16, 0}, 16)),
              (std::vector<uint8_t>{0, 0x83, 0, 12, 1, 3, 0, 8, 0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2,
                                    0xC3, 0xD4}));
    // Without a world wide name: the T10 vendor identification.
    std::vector<uint8_t> t10 = in(answer(1, {0x12, 1, 0x83, 0, 76, 0}, 76));
    ASSERT_EQ(t10.size(), 76u);
    EXPECT_EQ((std::vector<uint8_t>(t10.begin(), t10.begin() + 8)),
              (std::vector<uint8_t>{0, 0x83, 0, 72, 2, 1, 0, 68}));
    // The explicit length of 8 keeps the NUL at the end of the expected string; built from the
    // literal alone, the string would stop before it and the comparison would fail.
    EXPECT_EQ(std::string(t10.begin() + 8, t10.begin() + 16), std::string("ATA    \0", 8));
    // Page 0x89: the IDENTIFY data as the disk sent it.
    std::vector<uint8_t> ai = in(answer(0, {0x12, 1, 0x89, 0x02, 0x3C, 0}, 572));
    // The allocation length 0x023C is 572: a 60-byte front part followed by 512 bytes of IDENTIFY
    // data. The page length field counts what comes after its own four bytes, 572 - 4 = 568 =
    // 0x0238.
    ASSERT_EQ(ai.size(), 572u);
    EXPECT_EQ((std::vector<uint8_t>(ai.begin(), ai.begin() + 4)),
              (std::vector<uint8_t>{0, 0x89, 0x02, 0x38}));
    EXPECT_EQ(std::string(ai.begin() + 8, ai.begin() + 16), std::string("TELMARO\0", 8));
    // The page carries the disk's signature as a FIS from byte 36, and 0x34 is the type of a
    // device-to-host register FIS. Byte 56 names the command that fetched the data, 0xEC for
    // IDENTIFY DEVICE.
    EXPECT_EQ(ai[36], 0x34);
    EXPECT_EQ(ai[56], 0xEC);
    model::AtaDeviceState state;
    std::array<uint8_t, 512> sent = model::identifyData(media(0), state);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), ai.begin() + 60));
    // READ CAPACITY(10), REPORT LUNS.
    EXPECT_EQ(in(answer(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8)),
              (std::vector<uint8_t>{0, 0x1F, 0xFF, 0xFF, 0, 0, 2, 0}));
    // The list length 8 stands for one entry of eight bytes, and the entry is all zero because the
    // disk has only LUN 0.
    EXPECT_EQ(in(answer(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16)),
              (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // MODE SENSE(6), all pages: the disk's blocks and block length.
    std::vector<uint8_t> ms = in(answer(0, {0x1A, 0, 0x3F, 0, 68, 0}, 68));
    ASSERT_EQ(ms.size(), 68u);
    // The answer is 4 header bytes, an 8-byte block descriptor and pages of 12, 20, 12 and 12
    // bytes, 68 in all. The first byte does not count itself and is 67. The pages therefore start
    // at offsets 12, 24, 44 and 56, which the checks below rely on.
    EXPECT_EQ((std::vector<uint8_t>(ms.begin(), ms.begin() + 12)),
              (std::vector<uint8_t>{67, 0, 0, 8, 0x00, 0x20, 0x00, 0x00, 0, 0, 2, 0}));
    EXPECT_EQ((std::vector<uint8_t>(ms.begin() + 12, ms.begin() + 15)),
              (std::vector<uint8_t>{0x01, 0x0A, 0x40}));
    EXPECT_EQ((std::vector<uint8_t>(ms.begin() + 24, ms.begin() + 27)),
              (std::vector<uint8_t>{0x08, 0x12, 0x04}));
    // Offset 36 is byte 12 of the caching page, which starts at 24. Bit 0x20 there disables
    // read-ahead, so a zero byte means that it is on.
    EXPECT_EQ(ms[36], 0x00) << "look-ahead on";
    EXPECT_EQ((std::vector<uint8_t>(ms.begin() + 44, ms.begin() + 48)),
              (std::vector<uint8_t>{0x0A, 0x0A, 0x02, 0x12}));
    EXPECT_EQ((std::vector<uint8_t>(ms.begin() + 56, ms.begin() + 59)),
              (std::vector<uint8_t>{0x1C, 0x0A, 0x00}));

    // All byte comparisons have run by now, so a machine without the tools loses only the second
    // opinion. The test is then listed as skipped, not passed.
    if (!haveSgUtils()) {
        GTEST_SKIP() << "sg3-utils are not installed";
    }
    int status = 0;
    std::string text = decode("sg_inq --inhex=%s", std36, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Vendor identification: ATA"), std::string::npos) << text;
    EXPECT_NE(text.find("Product identification: HBASIM SATA MOD"), std::string::npos) << text;
    text = decode("sg_vpd --page=ai --inhex=%s", ai, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("model: HBASIM SATA MODEL"), std::string::npos) << text;
    EXPECT_NE(text.find("serial number: SN-0001-ABCD"), std::string::npos) << text;
    EXPECT_NE(text.find("firmware revision: FW01"), std::string::npos) << text;
    text = decode("sg_vpd --page=di --inhex=%s", in(answer(0, {0x12, 1, 0x83, 0, 16, 0}, 16)),
                  &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("0x5000c500a1b2c3d4"), std::string::npos) << text;
    text = decode("sg_vpd --page=sn --inhex=%s", sn, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("SN-0001-ABCD"), std::string::npos) << text;
    text = decode("sdparm --inhex=%s --six --all", ms, &status);
    EXPECT_EQ(status, 0) << text;
    // The match includes the column spacing of sdparm's output, so it depends on the tool's print
    // layout as well as on the value.
    EXPECT_NE(text.find("WCE           1"), std::string::npos) << text;
}

TEST_F(SataTranslateTest, AllocationLengthsUnderrunsAndSplitBuffers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
        UCHAR srbStatus;
        uint32_t moved;
    };
    // An answer shorter than the allocation length ends as DATA_OVERRUN with the true count in the
    // SRB, the status that also stands for an underrun. An answer cut to the allocation length is
    // a plain success. In the last row the 40-byte buffer is smaller than the 96 in the CDB, yet
    // the 36 bytes fit and only those count.
    const Case cases[] = {
        {"INQUIRY of 96", {0x12, 0, 0, 0, 96, 0}, 96, SRB_STATUS_DATA_OVERRUN, 36},
        {"INQUIRY of 5", {0x12, 0, 0, 0, 5, 0}, 5, SRB_STATUS_SUCCESS, 5},
        {"VPD 0x89 of 255", {0x12, 1, 0x89, 0, 0xFF, 0}, 255, SRB_STATUS_SUCCESS, 255},
        {"MODE SENSE all of 255", {0x1A, 0, 0x3F, 0, 0xFF, 0}, 255, SRB_STATUS_DATA_OVERRUN, 68},
        {"MODE SENSE all of 12", {0x1A, 0, 0x3F, 0, 12, 0}, 12, SRB_STATUS_SUCCESS, 12},
        {"REPORT LUNS of 64",
         {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0},
         64,
         SRB_STATUS_DATA_OVERRUN,
         16},
        {"INQUIRY of 96 into 40 bytes", {0x12, 0, 0, 0, 96, 0}, 40, SRB_STATUS_DATA_OVERRUN, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrbRecord& r = answer(0, c.cdb, c.length);
        EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(r.srb.DataTransferLength, c.moved);
    }
    // Only the header is fetched, but its first byte tells the host how much there is: 4 + 8 + 20
    // - 1 = 31 = 0x1F. A host uses this to size its next request.
    SrbRecord& caching = answer(0, {0x1A, 0, 0x08, 0, 4, 0}, 4);
    EXPECT_EQ(in(caching), (std::vector<uint8_t>{0x1F, 0, 0, 8}));
    // For all pages cut to 12 bytes the first byte describes what is returned, 12 - 1 = 11, and
    // not the 67 of the full answer. The caching page above behaves differently.
    SrbRecord& mode12 = answer(0, {0x1A, 0, 0x3F, 0, 12, 0}, 12);
    EXPECT_EQ(mode12.data[0], 11);
    // A buffer in several physical pieces gets the answer whole; the list
    // the controller would read is left as it was built.
    SrbRecord& whole = answer(0, {0x12, 1, 0x89, 0x02, 0x3C, 0}, 572);
    SrbRecord& split = newScsi(slot(0), {0x12, 1, 0x89, 0x02, 0x3C, 0}, 572, true, 5);
    runSrb(split);
    ASSERT_EQ(split.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(split.data, whole.data);
    // The saved bytes of the SRB extension are read as the driver's own structure. The answer is
    // copied by the driver itself, so the five list entries must still add up to 572 bytes, with
    // no entry altered while the copy walked through them.
    const SrbExt_t* ext = reinterpret_cast<const SrbExt_t*>(split.extensionAtCompletion.data());
    u32 total = 0;
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(ext->sglTable[i].extension, 0u);
        total += ext->sglTable[i].length;
    }
    EXPECT_EQ(total, 572u) << "the list still describes the buffer";
}

// READ(10) with FUA: a PIO read cannot honour it and is refused, nothing
// sent; a DMA read goes as READ DMA EXT, which carries no FUA.
TEST_F(SataTranslateTest, FuaReadOfADiskWithoutNcq) {
    size_t before = sata().commands().size();
    SrbRecord& pio = answer(2, {0x28, 0x08, 0, 0, 0, 3, 0, 0, 1, 0}, 512);
    EXPECT_EQ(senseCode(pio), 0x052400u);
    EXPECT_EQ(sata().commands().size(), before) << "nothing sent";
    SrbRecord& dma = answer(1, {0x28, 0x08, 0, 0, 0, 3, 0, 0, 1, 0}, 512);
    EXPECT_EQ(dma.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // Exactly one more command than before both reads: the PIO read added none and the DMA read
    // one.
    ASSERT_EQ(sata().commands().size(), before + 1);
    model::SataCommandRecord cmd = lastCommand();
    EXPECT_EQ(cmd.fis[2], 0x25);
    EXPECT_EQ(cmd.fis[7], 0x40);
}

// ---- MODE SELECT(6) ----------------------------------------------------------------------------

TEST_F(SataTranslateTest, ModeSelectChangesTheWriteCacheAndSmart) {
    // Builds the SRB with two separate lengths: the CDB's parameter list length comes from the
    // argument, the buffer size from the list. That lets the checks further down shorten either
    // one alone. 0x10 in byte 1 is PF, without which the command is refused.
    auto select = [&](std::vector<uint8_t> list, uint8_t length) -> SrbRecord& {
        SrbRecord& r = newScsi(slot(0), {0x15, 0x10, 0, 0, length, 0},
                               static_cast<uint32_t>(list.size()), false);
        std::memcpy(r.data.data(), list.data(), list.size());
        return runSrb(r);
    };
    auto cachingPage = [](bool wce) {
        std::vector<uint8_t> p(20, 0);
        p[0] = 0x08;
        p[1] = 0x12;
        p[2] = wce ? 0x04 : 0x00;
        return p;
    };
    // Puts the four-byte header in front of a page, with bdl in its last byte and that many zero
    // bytes as the block descriptor. The page then begins at 4 + bdl, and the handler must find it
    // there.
    auto withHeader = [](std::vector<uint8_t> page, uint8_t bdl) {
        std::vector<uint8_t> list = {0, 0, 0, bdl};
        list.resize(4 + bdl, 0);
        list.insert(list.end(), page.begin(), page.end());
        return list;
    };
    // Asks for the caching page through MODE SENSE, 4 + 8 + 20 = 32 bytes, and picks the WCE bit
    // from byte 2 of the page at offset 12 + 2 = 14. It shows what the driver reports; the state
    // of the simulated disk is checked separately.
    auto wce = [&]() { return answer(0, {0x1A, 0, 0x08, 0, 32, 0}, 32).data[14] & 0x04; };
    // BDL 0: the page follows the header.
    std::vector<uint8_t> off0 = withHeader(cachingPage(false), 0);
    SrbRecord& r0 = select(off0, static_cast<uint8_t>(off0.size()));
    EXPECT_EQ(r0.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // 0xEF is SET FEATURES and 0x82 its subcommand to disable the write cache. lastCommand must be
    // read before wce() or another select call adds to the traffic.
    EXPECT_EQ(lastCommand().fis[2], 0xEF);
    EXPECT_EQ(lastCommand().fis[3], 0x82);
    EXPECT_EQ(wce(), 0);
    EXPECT_FALSE(sata().disk(0).ata.writeCache);
    // BDL 8.
    std::vector<uint8_t> on8 = withHeader(cachingPage(true), 8);
    EXPECT_EQ(select(on8, static_cast<uint8_t>(on8.size())).srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(wce(), 0x04);
    // SMART off through the informational exceptions page.
    std::vector<uint8_t> ie = {0x1C, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> ieList = withHeader(ie, 0);
    EXPECT_EQ(select(ieList, 16).srb.SrbStatus, SRB_STATUS_SUCCESS);
    // 0xD9 is the SMART subcommand that disables SMART operations, and 0x4F with 0xC2 is the key
    // that SMART commands carry in the middle and high LBA bytes. The 0x08 in the mode page is the
    // bit that disables exception reporting.
    EXPECT_EQ(lastCommand().fis[3], 0xD9);
    EXPECT_EQ(lastCommand().fis[5], 0x4F);
    EXPECT_EQ(lastCommand().fis[6], 0xC2);
    EXPECT_EQ(answer(0, {0x1A, 0, 0x1C, 0, 24, 0}, 24).data[14], 0x08);
    // A list shorter than its page, by the CDB or by the buffer.
    EXPECT_EQ(senseCode(select(off0, 10)), 0x051A00u);
    std::vector<uint8_t> cut(off0.begin(), off0.begin() + 10);
    EXPECT_EQ(senseCode(select(cut, static_cast<uint8_t>(off0.size()))), 0x051A00u);
    // A block descriptor length of 4: NO SENSE.
    std::vector<uint8_t> odd = withHeader(cachingPage(false), 4);
    EXPECT_EQ(senseCode(select(odd, static_cast<uint8_t>(odd.size()))), 0x000000u);
    // A SET FEATURES the disk refuses changes nothing MODE SENSE reports.
    sata().addFault(0, SataFault::error(0x04).onCommand(0xEF));
    SrbRecord& refused = select(off0, static_cast<uint8_t>(off0.size()));
    EXPECT_EQ(senseCode(refused), 0x0B0000u);
    EXPECT_EQ(wce(), 0x04);
    // The control page exactly as MODE SENSE reports it is accepted.
    std::vector<uint8_t> control = {0x0A, 0x0A, 0x02, 0x12, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    std::vector<uint8_t> controlList = withHeader(control, 0);
    size_t before = sata().commands().size();
    EXPECT_EQ(select(controlList, 16).srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sata().commands().size(), before) << "nothing sent";
}

// ---- data commands -----------------------------------------------------------------------------

TEST_F(SataTranslateTest, TransferLengthZeroMovesNothing) {
    // In SCSI a transfer length of 0 in these commands means no blocks, but a 48-bit ATA command
    // reads a count of 0 as 65536 sectors. Passed on unchanged, the request would move 32 MiB to
    // or from a host buffer of no size.
    size_t before = sata().commands().size();
    for (std::vector<uint8_t> cdb :
         {rw10(0x28, 5, 0), rw10(0x2A, 5, 0), rw16(0x88, 5, 0), rw16(0x8A, 5, 0)}) {
        SrbRecord& r = runSrb(newScsi(slot(1), cdb, 0, cdb[0] == 0x28 || cdb[0] == 0x88));
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(sata().commands().size(), before) << "nothing sent";
}

TEST_F(SataTranslateTest, MediumErrorsAreCheckConditionQueuedOrNot) {
    sata().addMediumError(1, 100, 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
        bool dataIn;
        uint32_t sense;
    };
    const Case cases[] = {
        {"READ", rw10(0x28, 100, 1), 512, true, 0x031104},
        {"VERIFY", {0x2F, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 0, false, 0x031100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrbRecord& idle = runSrb(newScsi(slot(1), c.cdb, c.length, c.dataIn));
        EXPECT_EQ(senseCode(idle), c.sense);
        // The same command waiting behind another gets the same answer.
        sata().addFault(1, SataFault::held().onCommand(0x35));
        SrbRecord& first = newScsi(slot(1), rw10(0x2A, 7, 1), 512, false);
        SrbRecord& queued = newScsi(slot(1), c.cdb, c.length, c.dataIn);
        bench.pd().startSrb(first);
        bench.pd().startSrb(queued);
        run(1000);
        sata().release(1u);
        // The second request can go out only after the write is released, so waiting for it covers
        // both. Its sense must equal that of the idle case although it took the path through the
        // queue.
        waitFor(queued);
        EXPECT_EQ(first.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(senseCode(queued), c.sense);
    }
    // A write the disk refuses with UNC.
    sata().addFault(1, SataFault::error(0x40).onCommand(0x35));
    EXPECT_EQ(senseCode(runSrb(newScsi(slot(1), rw10(0x2A, 9, 1), 512, false))), 0x031104u);
    // An unsupported opcode, queued or not.
    sata().addFault(1, SataFault::held().onCommand(0x35));
    SrbRecord& first = newScsi(slot(1), rw10(0x2A, 7, 1), 512, false);
    SrbRecord& queued = newScsi(slot(1), {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, 255, true);
    bench.pd().startSrb(first);
    bench.pd().startSrb(queued);
    run(1000);
    sata().release(1u);
    waitFor(queued);
    EXPECT_EQ(senseCode(queued), 0x052000u);
}

// A disk that reports NCQ but no 48-bit addressing verifies with the
// 28-bit command: an LBA it cannot address is refused, not truncated.
class SataNcqWithout48BitTest : public SataTest {};

TEST_F(SataNcqWithout48BitTest, VerifyPastTheLast28BitLbaIsOutOfRange) {
    // The flags are NCQ on, 48-bit addressing off and DMA on. With 0x10000000 sectors the last
    // address is 0x0FFFFFFF, the highest one that 28 bits can hold, so the end of the disk and the
    // limit of the command coincide.
    model::SataDisk d = sataDisk(true, false, true);
    d.sectors = 0x10000000;
    addDisk(0, d);
    upSata();
    size_t before = sata().commands().size();
    runSrb(newScsi(slot(0), {0x2F, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}, 0, false));
    ASSERT_EQ(sata().commands().size(), before + 1);
    const auto& fis = sata().commands().back().fis;
    EXPECT_EQ(std::vector<uint8_t>(fis.begin(), fis.begin() + 13),
              (std::vector<uint8_t>{0x27, 0x80, 0x40, 0, 0xFF, 0xFF, 0xFF, 0x4F, 0, 0, 0, 0, 1}));
    // The first CDB starts at 0x10000000, just past the limit. The second starts at the last valid
    // address but asks for two blocks, so only a check of the end of the range catches it.
    for (std::vector<uint8_t> cdb :
         {std::vector<uint8_t>{0x2F, 0, 0x10, 0, 0, 0, 0, 0, 1, 0},
          std::vector<uint8_t>{0x2F, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}}) {
        SrbRecord& past = runSrb(newScsi(slot(0), cdb, 0, false));
        EXPECT_EQ(senseCode(past), 0x052100u);
        EXPECT_EQ(sata().commands().size(), before + 1) << "nothing sent";
    }
    // READ(10) cannot use the 28-bit commands at all.
    gDebgLevel = 4;
    SrbRecord& read = runSrb(newScsi(slot(0), {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, true));
    gDebgLevel = 0;
    EXPECT_EQ(read.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_TRUE(
        logged("dfl_io_sata_read10: satNCQ supported but sat48BitSupport not supported.\n"));
    EXPECT_EQ(sata().commands().size(), before + 1) << "nothing sent";
}

// A disk with removable media: TEST UNIT READY asks for the media status,
// an eject goes as MEDIA EJECT, and afterwards the medium is reported
// missing; with media status off the eject is refused and TEST UNIT READY
// checks the power mode.
class SataRemovableTest : public SataTest {
  protected:
    void SetUp() override {
        model::SataDisk d = sataDisk();
        d.removable = true;
        addDisk(0, d);
        upSata();
    }
    // Reduces the traffic since a mark to the ATA command codes, which stand in byte 2 of each
    // FIS, so that a whole sequence can be compared at once.
    std::vector<uint8_t> sent(size_t from) {
        std::vector<uint8_t> out;
        for (const model::SataCommandRecord& c : commandsSince(from)) {
            out.push_back(c.fis[2]);
        }
        return out;
    }
};

TEST_F(SataRemovableTest, MediaStatusAndEject) {
    // The driver must have switched media status on while bringing the disk up. If it had not, the
    // first half of the test would take the other path and its expectations would mean nothing.
    ASSERT_EQ(sataDevice(0)->satDevData.satMediaStatusEnabled, 1u);
    // The standard INQUIRY data say the medium is removable (RMB).
    SrbRecord& inq = scsi(0, {0x12, 0, 0, 0, 36, 0}, 36);
    std::vector<uint8_t> std36(inq.data.begin(), inq.data.begin() + 36);
    EXPECT_EQ(std36[1], 0x80);
    if (haveSgUtils()) {
        int status = 0;
        std::string text = decode("sg_inq --inhex=%s", std36, &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("RMB=1"), std::string::npos) << text;
    }
    size_t from = mark();
    EXPECT_EQ(scsi(0, {0x00, 0, 0, 0, 0, 0}).srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(scsi(0, {0x1B, 0, 0, 0, 0x02, 0}).srb.SrbStatus, SRB_STATUS_SUCCESS);
    // TEST UNIT READY went as GET MEDIA STATUS (0xDA). START STOP UNIT with 0x02 in byte 4,
    // load/eject set and start clear, went as MEDIA EJECT (0xED).
    EXPECT_EQ(sent(from), (std::vector<uint8_t>{0xDA, 0xED}));
    EXPECT_EQ(commandsSince(from).back().protocolWord, 0x1000u);
    EXPECT_EQ(senseCode(scsi(0, {0x00, 0, 0, 0, 0, 0})), 0x023A00u) << "no medium";

    // Changing the flag in the driver's device data switches the handlers to their other path
    // without bringing the disk up again. The medium stays ejected.
    sataDevice(0)->satDevData.satMediaStatusEnabled = 0;
    from = mark();
    for (uint8_t immed : {0, 1}) {
        SrbRecord& eject = scsi(0, {0x1B, immed, 0, 0, 0x02, 0});
        EXPECT_EQ(senseCode(eject), 0x052400u);
    }
    // TEST UNIT READY succeeds although the medium is gone, because CHECK POWER MODE (0xE5) says
    // nothing about media. The list below also shows that neither of the refused ejects reached
    // the disk.
    EXPECT_EQ(scsi(0, {0x00, 0, 0, 0, 0, 0}).srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sent(from), (std::vector<uint8_t>{0xE5}));
}

// A disk of 4096-byte logical sectors (IDENTIFY word 106 bit 12, words
// 117-118 in 16-bit words): READ CAPACITY(10) reports that block length
// with its line; MODE SENSE(6) carries it in its block descriptor without
// READ CAPACITY's line.
class SataLongSectorTest : public SataTest {};

TEST_F(SataLongSectorTest, BlockLengthFromTheIdentifyWords) {
    model::SataDisk d = sataDisk();
    // 0x1000 sectors of 4096 bytes: the last address is 0x0FFF and the block length 0x1000, so a
    // driver that assumed 512 would be seen in both answers.
    d.sectorSize = 4096;
    d.sectors = 0x1000;
    addDisk(0, d);
    upSata();
    gDebgLevel = 3;
    bench.pd().clearDebug();
    SrbRecord& rc = runSrb(newScsi(slot(0), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true));
    EXPECT_EQ(std::vector<uint8_t>(rc.data.begin(), rc.data.begin() + 8),
              (std::vector<uint8_t>{0, 0, 0x0F, 0xFF, 0, 0, 0x10, 0}));
    EXPECT_TRUE(logged("dfl_io_sata_ReadCapacity10: Nondefault Block Length is 4096 0x1000 \n"));
    // Cleared again, so that the check for a missing line sees only what MODE SENSE printed and
    // not the READ CAPACITY line just found.
    bench.pd().clearDebug();
    SrbRecord& ms = runSrb(newScsi(slot(0), {0x1A, 0, 0x08, 0, 32, 0}, 32, true));
    gDebgLevel = 0;
    EXPECT_EQ(std::vector<uint8_t>(ms.data.begin() + 4, ms.data.begin() + 12),
              (std::vector<uint8_t>{0, 0, 0x10, 0, 0, 0, 0x10, 0}));
    EXPECT_FALSE(logged("dfl_io_sata_ReadCapacity10:")) << "MODE SENSE prints no line of another";
}

// A disk of 3 TiB: READ CAPACITY(10) sends the host to the 16-byte form,
// which reads and writes past 2 TiB.
class SataBigDiskTest : public SataTest {};

TEST_F(SataBigDiskTest, ThreeTebibytesReadAndWrittenPastTwo) {
    model::SataDisk d = sataDisk();
    // 3 TiB in 512-byte sectors is 0x180000000, more than 32 bits can count. READ CAPACITY(10)
    // therefore answers with all ones, which tells the host to ask again with READ CAPACITY(16).
    d.sectors = (3ull << 40) / 512;
    addDisk(0, d);
    upSata();
    SrbRecord& rc10 = runSrb(newScsi(slot(0), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true));
    EXPECT_EQ(std::vector<uint8_t>(rc10.data.begin(), rc10.data.begin() + 4),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    SrbRecord& rc16 =
        runSrb(newScsi(slot(0), {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true));
    ASSERT_EQ(rc16.srb.SrbStatus, SRB_STATUS_SUCCESS);
    uint64_t last = 0;
    // The last address stands in the first eight bytes, high byte first. The block length follows
    // in bytes 8 to 11, where 512 = 0x0200 puts the 2 into byte 10.
    for (int i = 0; i < 8; i++) {
        last = last << 8 | rc16.data[i];
    }
    EXPECT_EQ(last, d.sectors - 1);
    EXPECT_EQ(rc16.data[10], 2);
    // The result is 0x140000000, so bit 32 is set and a driver that kept only 32 bits would go to
    // 0x40000000.
    uint64_t lba = (5ull << 40) / 1024; // 2.5 TiB
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    SrbRecord& w = newScsi(slot(0), rw16(0x8A, lba, 2), 1024, false);
    std::memcpy(w.data.data(), data.data(), data.size());
    ASSERT_EQ(runSrb(w).srb.SrbStatus, SRB_STATUS_SUCCESS);
    // Byte 9 holds address bits 32 to 39, here 1. The data comparison alone could not show a lost
    // upper part, because the write and the read would then both use the same wrong place and
    // still agree.
    EXPECT_EQ(sata().commands().back().fis[9], static_cast<uint8_t>(lba >> 32));
    SrbRecord& r = runSrb(newScsi(slot(0), rw16(0x88, lba, 2), 1024, true));
    ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data, data);
}

} // namespace
