// Non-volatile memory, dumps and firmware flash through the management
// protocol, end to end against the model's stores: the command each
// function sends, the SRB left pending and completed once by the answer
// with the store's bytes, the loan and tag given back; each controller
// status; every length the request names checked against what it holds;
// the direct dump read through the register window; the flash of an image
// in segments; answers to commands the driver never sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"
#include "management/dfl_ioctl_command.h"
#include "model/firmware.h"
#include "model/nvmd.h"
#include "osi_srb.h"
#include "support/iomb_bytes.h"
#include "support/mgmt.h"

using hbatest::get32;
using hbatest::listLength;
using hbatest::mgmtPayload;
using hbatest::put32;
using standin::SrbRecord;

namespace {

constexpr uint16_t kGetNvmd = 40;
constexpr uint16_t kSetNvmd = 41;
constexpr uint16_t kFlash = 32;

class NvmdTest : public hbatest::MgmtCommandTest {
  protected:
    model::NvmdStores& stores() { return controller().nvmd().stores(); }
    static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
        return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
    }
    // Sends, checks that the SRB waits for the held answer, releases it.
    SrbRecord& sendHeld(uint16_t opcode, const std::vector<uint8_t>& payload) {
        controller().answers().knobs(opcode).hold = true;
        SrbRecord& r = sendMgmt(payload);
        run(10000);
        EXPECT_FALSE(r.completed()) << "pending until the answer";
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_PENDING);
        EXPECT_EQ(listLength(&root()->ioMgr.mgmtPendingList), 1u);
        controller().answers().knobs(opcode).hold = false;
        controller().answers().release(opcode);
        waitFor(r);
        EXPECT_EQ(r.completions, 1u);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        return r;
    }
};

// ---- reads --------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    uint16_t minor, length;
    uint32_t reserved;
    std::vector<uint8_t> request; // the parameter words of a TWI read
    uint32_t word1, word2, bytes;
    unsigned landsAt; // in data
    std::vector<uint8_t> (*store)(model::NvmdStores&);
    uint32_t from;
};

std::vector<uint8_t> vpd(model::NvmdStores& s) {
    return s.twiDevice(0, 0xA8);
}
std::vector<uint8_t> twi51(model::NvmdStores& s) {
    return s.twiDevice(2, 0x51);
}
std::vector<uint8_t> rom(model::NvmdStores& s) {
    return s.expansionRom;
}
std::vector<uint8_t> aap1(model::NvmdStores& s) {
    return s.aap1Dump;
}
std::vector<uint8_t> iop(model::NvmdStores& s) {
    return s.iopDump;
}
std::vector<uint8_t> seeprom(model::NvmdStores& s) {
    return s.seeprom;
}

std::vector<uint8_t> twiWords(uint32_t address, uint32_t bus, uint32_t page, uint32_t size) {
    std::vector<uint8_t> w(16, 0);
    put32(w, 0, address | 0x1200);
    put32(w, 4, bus | 0x30);
    put32(w, 8, page);
    put32(w, 12, size);
    return w;
}

const ReadCase kReads[] = {
    {"VPD", 2, 147, 0, {}, 0x80A80200u, 0, 128, 0, vpd, 0},
    {"TWI", 3, 547, 0, twiWords(0x51, 2, 3, 1), 0x80512310u, 0, 512, 16, twi51, 0},
    {"ROM", 4, 4115, 256, {}, 0x80000007u, 0x100000, 4096, 0, rom, 0x100000},
    {"AAP1 dump", 7, 4115, 18u << 16 | 3, {}, 0x80000005u, 12288, 4096, 0, aap1, 12288},
    {"IOP dump", 7, 1019, 19u << 16 | 1, {}, 0x80000006u, 4096, 1000, 0, iop, 4096},
    {"SEEPROM", 8, 2067, 0, {}, 0x80000001u, 0, 2048, 0, seeprom, 0},
};

TEST_F(NvmdTest, EachReadLandsTheStoresBytesWhereItsFunctionWantsThem) {
    std::vector<uint8_t> device(1024);
    for (size_t i = 0; i < device.size(); i++) {
        device[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    stores().twiDevice(2, 0x51) = device;
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        controller().queues().clearRecords();
        SrbRecord& r = sendHeld(kGetNvmd, mgmtPayload(3, c.minor, c.length, c.reserved, c.request));
        std::vector<model::ElementRecord> sent = consumed(kGetNvmd);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(word(sent[0], 1), c.word1);
        EXPECT_EQ(word(sent[0], 2), c.word2);
        EXPECT_EQ(word(sent[0], 13), c.bytes);
        EXPECT_EQ(word(sent[0], 11), root()->ioMgr.memDynamicDma.physAddrLower);
        EXPECT_EQ(status(r), 0u);
        EXPECT_EQ(returnCode(r), 0u);
        EXPECT_EQ(length(r), c.length) << "unchanged by the answer";
        std::vector<uint8_t> got = data(r, c.landsAt + c.bytes);
        EXPECT_EQ(slice(got, c.landsAt, c.bytes), slice(c.store(stores()), c.from, c.bytes));
        if (c.landsAt != 0) {
            EXPECT_EQ(slice(got, 0, 16), c.request) << "the parameter words stay";
        }
        expectNothingHeld();
    }
}

// The controller's status becomes the payload's, and nothing is copied.
TEST_F(NvmdTest, EachReadGivesTheControllersStatus) {
    for (uint32_t controllerStatus : {0x0003u, 0x0004u, 0x0102u}) {
        for (const ReadCase& c : kReads) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(controllerStatus));
            controller().answers().knobs(kGetNvmd).status = controllerStatus;
            std::vector<uint8_t> mine = c.request;
            mine.resize(c.landsAt + c.bytes, 0x3C);
            SrbRecord& r = sendMgmt(mgmtPayload(3, c.minor, c.length, c.reserved, mine));
            waitFor(r);
            EXPECT_EQ(r.completions, 1u);
            EXPECT_EQ(status(r), controllerStatus);
            EXPECT_EQ(data(r, mine.size()), mine);
            expectNothingHeld();
        }
    }
    controller().answers().knobs(kGetNvmd).status.reset();
    // A device the adapter does not have: the model's status 3.
    SrbRecord& none = sendMgmt(mgmtPayload(3, 3, 547, 0, twiWords(0x22, 5, 0, 0)));
    waitFor(none);
    EXPECT_EQ(status(none), 3u);
}

struct RefusalCase {
    const char* name;
    uint16_t minor, length;
    uint32_t reserved;
    const char* message;
};

const RefusalCase kReadRefusals[] = {
    {"TWI one short", 3, 546, 0, "dfl_config_get_twi_data: pIoctlPayload->length=546\n"},
    {"ROM one short", 4, 4114, 0,
     "dfl_config_ioctl_get_expansion_rom: error,pIoctlPayload->length = 4114\n"},
    {"ROM past 1 MiB", 4, 4115, 257,
     "dfl_config_ioctl_get_expansion_rom: error,pIoctlPayload->reserved = 257\n"},
    {"dump chunk 4", 7, 4115, 18u << 16 | 4,
     "dfl_config_ioctl_core_dump: error,pIoctlPayload->reserved = 1179652\n"},
    {"dump kind 14", 7, 4115, 14u << 16,
     "dfl_config_ioctl_core_dump: pIoctlPayload->minorFunction = 0e.\n"},
    {"dump kind 18 with no room", 7, 19, 18u << 16, nullptr},
    {"SEEPROM one short", 8, 2066, 0, "dfl_config_ioctl_get_seeprom: pIoctlPayload->length=2066\n"},
};

TEST_F(NvmdTest, ARefusedReadSendsNothingAndKeepsNothing) {
    for (const RefusalCase& c : kReadRefusals) {
        SCOPED_TRACE(c.name);
        SrbRecord& r = sendMgmt(mgmtPayload(3, c.minor, c.length, c.reserved));
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(status(r), 2u);
        EXPECT_EQ(returnCode(r), 2u);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message)) << bench.pd().debugText();
        }
    }
    run(10000);
    EXPECT_TRUE(consumed(kGetNvmd).empty());
    expectNothingHeld();
}

// No free host tag: status 2 with the function's line, nothing sent.
TEST_F(NvmdTest, NoFreeHostTagIsRefused) {
    std::vector<HostTagNode_t*> taken;
    while (HostTagNode_t* n = dfl_io_get_hosttag(root())) {
        taken.push_back(n);
    }
    SrbRecord& r = sendMgmt(mgmtPayload(3, 8, 2067));
    EXPECT_EQ(status(r), 2u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_seeprom: Get free host tag failed, return busy.\n"));
    for (HostTagNode_t* n : taken) {
        dfl_io_put_hosttag(root(), n->hostTag);
    }
    EXPECT_TRUE(consumed(kGetNvmd).empty());
    expectNothingHeld();
}

// ---- the direct dump read -----------------------------------------------------------------------

struct DirectCase {
    const char* name;
    uint32_t kind, chunk, dumpLength;
    uint16_t length;
    uint32_t copied; // bytes the read writes from the chunk's start
    const char* message;
};

const DirectCase kDirect[] = {
    {"chunk 3 of 16384", 12, 3, 16384, 4115, 4096, nullptr},
    {"chunk 3 of exactly 12288", 12, 3, 12288, 4115, 0, nullptr},
    {"chunk 3 of 8192", 12, 3, 8192, 4115, 0,
     "dfl_config_ioctl_get_reg_dump_gsm: error, dumpLen=8192, nvmdData->dataOffsetAddress = "
     "12288\n"},
    {"a partial last word, copied whole", 13, 1, 4098, 4115, 4, nullptr},
    {"IOP chunk 0", 13, 0, 16384, 4115, 4096, nullptr},
    // The data room holds 100 bytes: the read stops there.
    {"a room of 100 bytes", 12, 0, 16384, 119, 100, nullptr},
    {"a room of 2 bytes", 13, 2, 16384, 21, 2, nullptr},
};

class DirectDumpTest : public NvmdTest, public ::testing::WithParamInterface<DirectCase> {
  protected:
    void SetUp() override {
        config.firmware.msguDumpLength = GetParam().dumpLength;
        config.firmware.iopDumpLength = GetParam().dumpLength;
        NvmdTest::SetUp();
    }
};

TEST_P(DirectDumpTest, ReadsTheRegisterWindowAnsweredAtOnce) {
    const DirectCase& c = GetParam();
    const std::vector<uint8_t>& dump =
        c.kind == 12 ? controller().firmware().msguDump() : controller().firmware().iopDump();
    uint32_t room = c.length - 19u;
    std::vector<uint8_t> mine(room, 0xC3);
    SrbRecord& r = sendMgmt(mgmtPayload(3, 7, c.length, c.kind << 16 | c.chunk, mine));
    ASSERT_EQ(r.completions, 1u) << "answered within the start";
    EXPECT_EQ(r.completedIn, standin::Callback::StartIo);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(returnCode(r), 0u);
    EXPECT_EQ(length(r), c.length);
    std::vector<uint8_t> expected = mine;
    uint32_t from = c.chunk * 4096;
    for (uint32_t i = 0; i < c.copied; i++) {
        expected[i] = from + i < c.dumpLength + 3 ? dump[from + i] : 0;
    }
    EXPECT_EQ(data(r, room), expected);
    if (c.message != nullptr) {
        EXPECT_TRUE(logged(c.message));
    } else {
        EXPECT_FALSE(logged("dfl_config_ioctl_get_reg_dump_gsm: error"));
    }
    EXPECT_TRUE(consumed(kGetNvmd).empty()) << "no command";
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Chunks, DirectDumpTest, ::testing::ValuesIn(kDirect),
                         [](const ::testing::TestParamInfo<DirectCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; p++) {
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

// ---- SET NVMD -----------------------------------------------------------------------------------

// The caller's descriptor: word 0 as it packs, then the rest.
std::vector<uint8_t> descriptor(uint32_t word0, uint32_t directLen, uint32_t offset, uint64_t pData,
                                uint32_t dataLength, uint32_t setWord) {
    std::vector<uint8_t> d(32, 0);
    put32(d, 0, word0);
    put32(d, 4, directLen | offset << 8);
    put32(d, 8, static_cast<uint32_t>(pData));
    put32(d, 12, static_cast<uint32_t>(pData >> 32));
    put32(d, 24, dataLength);
    put32(d, 28, setWord);
    return d;
}

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + 3 * i);
    }
    return b;
}

TEST_F(NvmdTest, AnIndirectWriteGoesThroughTheLoanIntoTheStore) {
    // SEEPROM (type 1), minor 1: 300 bytes at offset 0x40.
    std::vector<uint8_t> bytes = bytesOf(300, 0x11);
    std::vector<uint8_t> request = descriptor(1u << 28 | 1, 0, 0x40, 0, 300, 0xABCD1234u);
    request.insert(request.end(), bytes.begin(), bytes.end());
    SrbRecord& r = sendHeld(kSetNvmd, mgmtPayload(4, 1, 19 + 332, 0, request));
    std::vector<model::ElementRecord> sent = consumed(kSetNvmd);
    ASSERT_EQ(sent.size(), 1u);
    const MemDescriptor_t& dma = root()->ioMgr.memDynamicDma;
    EXPECT_EQ(word(sent[0], 1), 0x80000001u);
    EXPECT_EQ(word(sent[0], 2), 0x40u);
    EXPECT_EQ(word(sent[0], 3), 0xABCD1234u);
    EXPECT_EQ(word(sent[0], 11), dma.physAddrLower);
    EXPECT_EQ(word(sent[0], 12), dma.physAddrUpper);
    EXPECT_EQ(word(sent[0], 13), 300u);
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(slice(stores().seeprom, 0x40, 300), bytes);
    // The loan's address comes back in the caller's descriptor.
    std::vector<uint8_t> back = data(r, 32);
    EXPECT_EQ(get32(back, 16), dma.physAddrUpper);
    EXPECT_EQ(get32(back, 20), dma.physAddrLower);
    expectNothingHeld();

    // Minor 5 with the expansion ROM (type 7).
    request = descriptor(7u << 28 | 1, 0, 0x2000, 0, 64, 0);
    std::vector<uint8_t> romBytes = bytesOf(64, 0x70);
    request.insert(request.end(), romBytes.begin(), romBytes.end());
    SrbRecord& romWrite = sendMgmt(mgmtPayload(4, 5, 19 + 96, 0, request));
    waitFor(romWrite);
    EXPECT_EQ(status(romWrite), 0u);
    EXPECT_EQ(slice(stores().expansionRom, 0x2000, 64), romBytes);
    expectNothingHeld();
}

// A direct TWI write (minor 6): the bytes travel in the command, taken from
// behind the descriptor; the application's pointer is never followed.
TEST_F(NvmdTest, ADirectWriteCarriesItsBytesInTheCommand) {
    std::vector<uint8_t> bytes = bytesOf(20, 0x90);
    // TWI 0xA8 bus 0, page-size 2, address-size 1; a pointer that points
    // nowhere.
    uint32_t word0 = 0xA8u << 8 | 0u << 16 | 2u << 20 | 1u << 24;
    std::vector<uint8_t> request = descriptor(word0, 20, 0x100, 0xDEAD0000BEEF0000ull, 0, 0);
    request.insert(request.end(), bytes.begin(), bytes.end());
    SrbRecord& r = sendHeld(kSetNvmd, mgmtPayload(4, 6, 19 + 52, 0, request));
    std::vector<model::ElementRecord> sent = consumed(kSetNvmd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(word(sent[0], 1), 0x00A80210u);
    EXPECT_EQ(word(sent[0], 2), 20u << 24 | 0x100);
    EXPECT_EQ(hbatest::payloadBytes(sent[0], 12, 20), bytes);
    EXPECT_EQ(hbatest::payloadBytes(sent[0], 32, 28), std::vector<uint8_t>(28, 0));
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(slice(stores().twiDevice(0, 0xA8), 0x100, 20), bytes);
    expectNothingHeld();
}

struct SetCase {
    const char* name;
    uint16_t minor;
    std::vector<uint8_t> request;
    uint16_t length;
    uint16_t status; // 2, 6: refused at once; else the controller's, answered
};

std::vector<uint8_t> withBytes(std::vector<uint8_t> d, size_t n) {
    d.resize(d.size() + n, 0x5A);
    return d;
}

const SetCase kSets[] = {
    // Indirect: the data must lie behind the descriptor, inside the room.
    {"indirect, 301 bytes claimed, 300 held", 1,
     withBytes(descriptor(0x10000001u, 0, 0, 0, 301, 0), 300), 19 + 332, 2},
    {"indirect, 4 GiB claimed", 1, withBytes(descriptor(0x10000001u, 0, 0, 0, 0xFFFFFFFFu, 0), 300),
     19 + 332, 2},
    {"indirect of 0 bytes", 1, descriptor(0x10000001u, 0, 0, 0, 0, 0), 51, 2},
    // Direct: at most the 48 bytes the command carries, and inside the room.
    {"direct, 49 bytes", 6, withBytes(descriptor(0xA800, 49, 0, 0, 0, 0), 49), 19 + 81, 2},
    {"direct, 255 bytes", 6, withBytes(descriptor(0xA800, 255, 0, 0, 0, 0), 255), 19 + 287, 2},
    {"direct, 20 bytes claimed, 19 held", 6, withBytes(descriptor(0xA800, 20, 0, 0, 0, 0), 19),
     19 + 51, 2},
    {"direct, 48 bytes", 6, withBytes(descriptor(0xA800, 48, 0, 0, 0, 0), 48), 19 + 80, 0},
    // The TWI form only for a TWI store (type 0): of type 2 its fields would
    // be stray bits the controller refuses and never answers.
    {"TWI form of type 2", 6, withBytes(descriptor(0x2000A800u, 4, 0, 0, 0, 0), 4), 19 + 36, 2},
    // Nor a store of a type the controller does not have (2, 3, above 7).
    {"indirect store of type 3", 1, withBytes(descriptor(0x30000001u, 0, 0, 0, 4, 0), 4), 55, 2},
    {"direct store of type 2", 5, withBytes(descriptor(0x20000000u, 4, 0, 0, 0, 0), 4), 55, 2},
    {"indirect store of type 8", 1, withBytes(descriptor(0x80000001u, 0, 0, 0, 4, 0), 4), 55, 2},
    {"undefined minor 2", 2, withBytes(descriptor(0x10000001u, 0, 0, 0, 4, 0), 4), 55, 6},
    {"one short", 1, withBytes(descriptor(0x10000001u, 0, 0, 0, 4, 0), 4), 50, 2},
    // The controller's statuses: a dump store is read-only; a store ends.
    {"a dump store", 1, withBytes(descriptor(0x50000001u, 0, 0, 0, 4, 0), 4), 55, 6},
    {"past the SEEPROM's end", 1, withBytes(descriptor(0x10000001u, 0, 2046, 0, 4, 0), 4), 55, 4},
};

TEST_F(NvmdTest, EveryWriteLengthIsCheckedAgainstTheRequest) {
    for (const SetCase& c : kSets) {
        SCOPED_TRACE(c.name);
        controller().queues().clearRecords();
        SrbRecord& r = sendMgmt(mgmtPayload(4, c.minor, c.length, 0, c.request),
                                hbatest::mgmtBufferFor(c.length));
        waitFor(r);
        ASSERT_EQ(r.completions, 1u);
        EXPECT_EQ(status(r), c.status);
        bool refused = c.status == 2 || (c.status == 6 && c.minor == 2);
        EXPECT_EQ(consumed(kSetNvmd).size(), refused ? 0u : 1u);
        if (refused) {
            EXPECT_EQ(returnCode(r), c.status) << "answered at once";
        }
        expectNothingHeld();
    }
    EXPECT_TRUE(logged("dfl_config_ioctl_set_nvmd_data:undefined minor function\n"));
}

// ---- firmware flash -----------------------------------------------------------------------------

class FlashTest : public NvmdTest {
  protected:
    // One segment: offset, length and total at data + 16, 20, 24, its bytes
    // from data + 36.
    SrbRecord& segment(const std::vector<uint8_t>& image, uint32_t offset, uint32_t count,
                       uint32_t claimed = 0) {
        std::vector<uint8_t> request(36, 0);
        put32(request, 16, offset);
        put32(request, 20, claimed ? claimed : count);
        put32(request, 24, static_cast<uint32_t>(image.size()));
        request.insert(request.end(), image.begin() + offset, image.begin() + offset + count);
        uint16_t length = static_cast<uint16_t>(19 + request.size());
        SrbRecord& r =
            sendMgmt(mgmtPayload(2, 0, length, 0, request), hbatest::mgmtBufferFor(length));
        waitFor(r);
        EXPECT_EQ(r.completions, 1u);
        return r;
    }
    // The image in segments of `size`, in order; the statuses.
    std::vector<uint16_t> flashAll(const std::vector<uint8_t>& image, uint32_t size) {
        std::vector<uint16_t> out;
        for (uint32_t at = 0; at < image.size(); at += size) {
            uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(image.size()) - at);
            out.push_back(status(segment(image, at, n)));
        }
        return out;
    }
};

TEST_F(FlashTest, AnImageInOrderIsFlashed) {
    std::vector<uint8_t> image = model::firmwareImage(10000, 7);
    EXPECT_EQ(flashAll(image, 4000), (std::vector<uint16_t>{0, 0, 0}));
    EXPECT_EQ(controller().nvmd().flash(), image);
    EXPECT_EQ(controller().nvmd().imagesWritten(), 1u);
    std::vector<model::ElementRecord> sent = consumed(kFlash);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(word(sent[1], 1), 4000u);
    EXPECT_EQ(word(sent[1], 2), 4000u);
    EXPECT_EQ(word(sent[1], 3), 10000u);
    EXPECT_EQ(word(sent[2], 2), 2000u);
    EXPECT_EQ(word(sent[2], 13), 2000u);
    EXPECT_EQ(word(sent[2], 11), root()->ioMgr.memDynamicDma.physAddrLower);
    EXPECT_EQ(word(sent[2], 14), 0u);
    expectNothingHeld();
}

TEST_F(FlashTest, TheControllerJudgesOrderChecksumAndWrite) {
    std::vector<uint8_t> image = model::firmwareImage(8192, 3);
    // The second segment before the first.
    EXPECT_EQ(status(segment(image, 4096, 4096)), 0x11u);
    // A bad checksum: one byte of the image changed.
    std::vector<uint8_t> bad = image;
    bad[100] ^= 1;
    EXPECT_EQ(flashAll(bad, 4096), (std::vector<uint16_t>{0, 0x12}));
    // The flash fails to take it.
    controller().nvmd().flashKnobs().writeFails = true;
    EXPECT_EQ(flashAll(image, 4096), (std::vector<uint16_t>{0, 0x13}));
    EXPECT_TRUE(controller().nvmd().flash().empty()) << "nothing was written";
    controller().nvmd().flashKnobs().writeFails = false;
    EXPECT_EQ(flashAll(image, 4096), (std::vector<uint16_t>{0, 0}));
    EXPECT_EQ(controller().nvmd().flash(), image);
    expectNothingHeld();
}

// The segment is flashed from inside the request or not at all: a length
// that claims more than the request holds is refused before anything is
// taken; a segment that needs all 63 chunks is lent them, one byte more is
// refused.
TEST_F(FlashTest, ASegmentMustLieInTheRequest) {
    std::vector<uint8_t> image = model::firmwareImage(63 * 512 + 4, 1);
    struct Case {
        const char* name;
        uint32_t count, claimed;
        uint16_t status;
    };
    const Case cases[] = {
        {"one byte more than held", 100, 101, 2},
        {"4 GiB claimed", 100, 0xFFFFFFFFu, 2},
        {"no bytes", 0, 0, 2},
        {"all 63 chunks", 63 * 512, 0, 0},
        {"one byte more than 63 chunks", 63 * 512 + 1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller().queues().clearRecords();
        SrbRecord& r = segment(image, 0, c.count, c.claimed);
        EXPECT_EQ(status(r), c.status);
        EXPECT_EQ(consumed(kFlash).size(), c.status == 0 ? 1u : 0u);
        expectNothingHeld();
    }
    EXPECT_TRUE(logged("dfl_config_ioctl_fw_flash_update: cannot get dynamic dma mem.\n"));
}

// ---- answers nobody waits for -------------------------------------------------------------------

// A lost answer keeps the request until recovery ends it; answers to
// commands the driver never sends change nothing, whatever their tag.
TEST_F(NvmdTest, OnlyTheAnswerARequestWaitsForEndsIt) {
    controller().answers().knobs(kSetNvmd).dropAll = true;
    std::vector<uint8_t> request = withBytes(descriptor(0x10000001u, 0, 0, 0, 8, 0), 8);
    SrbRecord& write = sendMgmt(mgmtPayload(4, 1, 59, 0, request));
    run(100000);
    ASSERT_FALSE(write.completed());
    u32 tag = word(consumed(kSetNvmd)[0], 0);
    Device_t* pDevice = devices().empty() ? nullptr : devices()[0];

    auto inject = [&](uint16_t opcode, std::vector<uint32_t> words) {
        model::OutboundMessage m;
        m.opcode = opcode;
        m.payload = hbatest::wordBytes(words);
        m.payload.resize(60, 0);
        ASSERT_TRUE(controller().queues().post(0, m));
        run(1000);
    };
    // Another command's answers with the write's tag.
    inject(35, {tag, 0x80000001u, 0});
    inject(20, {tag, 0});
    // Answers the driver never asks for: DEV_INFO naming a device, with
    // settings that would change it.
    u16 nexus = pDevice ? pDevice->ITNexusTimeOut : 0;
    inject(19, {tag, 0, pDevice ? pDevice->deviceId : 0, 0xFF000030u | 1u << 28, 0xFFFF, 1, 2});
    inject(39, {tag, 0, 1, 2});
    inject(40, {tag, 0});
    EXPECT_FALSE(write.completed()) << "none of them is its answer";
    EXPECT_EQ(root()->ioMgr.hostTagNodes[tag].pIoRequest,
              &reinterpret_cast<SrbExt_t*>(write.extension.data())->ioRequest);
    if (pDevice != nullptr) {
        EXPECT_EQ(pDevice->ITNexusTimeOut, nexus);
    }
    EXPECT_TRUE(logged("dfl_config_ioctl_get_device_info_rsp: tag: "));

    // Its own answer, with a tag out of range first.
    inject(36, {0x10000, 0x80000001u, 0});
    inject(36, {tag, 0x80000001u, 0x0009});
    ASSERT_EQ(write.completions, 1u);
    EXPECT_EQ(status(write), 9u);
    expectNothingHeld();

    // A lost flash answer is ended by recovery, and its loan comes back.
    controller().answers().knobs(kFlash).dropAll = true;
    std::vector<uint8_t> seg(36 + 8, 0);
    put32(seg, 20, 8);
    put32(seg, 24, 8);
    SrbRecord& flash = sendMgmt(mgmtPayload(2, 0, 19 + 44, 0, seg));
    run(100000);
    ASSERT_FALSE(flash.completed());
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 1u);
    EXPECT_EQ(dfl_config_ioctl_complete_all(root(), SRB_STATUS_BUS_RESET), 1u);
    EXPECT_EQ(flash.completions, 1u);
    EXPECT_EQ(flash.srb.SrbStatus, SRB_STATUS_BUS_RESET);
    expectNothingHeld();
}

} // namespace
