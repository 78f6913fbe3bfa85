// Management requests as an application sends them: an IO_CONTROL SRB whose
// buffer holds the SRB_IO_CONTROL header (28 bytes) and the management
// payload (a 16-byte header, then data), built and read back with the
// protocol's own offsets, on an adapter that is up.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dfl_debug.h"
#include "support/domain.h"

namespace hbatest {

// Offsets in the request buffer.
constexpr size_t kMgmtReturnCode = 20;
constexpr size_t kMgmtPayload = 28;
constexpr size_t kMgmtLength = kMgmtPayload + 8;
constexpr size_t kMgmtStatus = kMgmtPayload + 10;
constexpr size_t kMgmtData = kMgmtPayload + 16;

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The payload: signature, major, minor, length, status 0, reserved, data.
inline std::vector<uint8_t> mgmtPayload(uint16_t major, uint16_t minor, uint16_t length,
                                        uint32_t reserved = 0,
                                        const std::vector<uint8_t>& data = {},
                                        uint32_t signature = 0x1234) {
    std::vector<uint8_t> p(16, 0);
    put32(p, 0, signature);
    put16(p, 4, major);
    put16(p, 6, minor);
    put16(p, 8, length);
    put32(p, 12, reserved);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The smallest buffer that holds the data room `length` claims: 28 + 16 +
// (length - 19) bytes.
inline uint32_t mgmtBufferFor(uint16_t length) {
    return 28u + 16u + (length > 19 ? length - 19u : 0u);
}

class MgmtTest : public DomainTest {
  protected:
    // The request as the port driver passes it, started; its buffer is
    // `dataTransferLength` bytes (default: what `length` claims, at least 48).
    standin::SrbRecord& sendMgmt(const std::vector<uint8_t>& payload,
                                 uint32_t dataTransferLength = 0,
                                 const std::string& signature = "ZOR-SIGN",
                                 ULONG controlCode = 0x1234) {
        if (dataTransferLength == 0) {
            uint16_t length = get16(payload, 8);
            dataTransferLength = std::max<uint32_t>(48, mgmtBufferFor(length));
            dataTransferLength =
                std::max<uint32_t>(dataTransferLength, 28 + static_cast<uint32_t>(payload.size()));
        }
        standin::SrbRecord& r = bench.pd().newIoControlSrb(bench.adapter(0), signature, controlCode,
                                                           payload, dataTransferLength);
        bench.pd().startSrb(r);
        return r;
    }
    // Runs the adapter until the request completes (or the time is up).
    void waitFor(standin::SrbRecord& r, uint64_t limitUs = 2000000) {
        for (uint64_t t = 0; t < limitUs && !r.completed(); t += 100) {
            bench.pd().runFor(100);
        }
    }
    // What the request's buffer holds now: its data once completed, the
    // miniport's window while it is pending.
    static std::vector<uint8_t> bytes(const standin::SrbRecord& r) {
        if (r.completed()) {
            return r.data;
        }
        const uint8_t* p = static_cast<const uint8_t*>(r.srb.DataBuffer);
        return std::vector<uint8_t>(p, p + r.data.size());
    }
    static uint32_t returnCode(const standin::SrbRecord& r) {
        return get32(bytes(r), kMgmtReturnCode);
    }
    static uint16_t status(const standin::SrbRecord& r) { return get16(bytes(r), kMgmtStatus); }
    static uint16_t length(const standin::SrbRecord& r) { return get16(bytes(r), kMgmtLength); }
    static std::vector<uint8_t> data(const standin::SrbRecord& r, size_t count) {
        std::vector<uint8_t> b = bytes(r);
        return std::vector<uint8_t>(b.begin() + kMgmtData, b.begin() + kMgmtData + count);
    }
    // Commands posted to the controller so far, of any opcode.
    size_t commandsPosted() { return controller().queues().consumed().size(); }
};

// Management functions that send controller commands, on an adapter that is
// up with every debug line on: what initialisation sent (its own reads among
// it) is cleared from the records, and the free host tags are counted, so a
// test can check that a command gave back all it took.
class MgmtCommandTest : public MgmtTest {
  protected:
    void SetUp() override {
        up();
        gDebgLevel = 4;
        controller().queues().clearRecords();
        freeTags = listLength(&root()->ioMgr.freeHostTagList);
    }
    void TearDown() override {
        gDebgLevel = 0;
        MgmtTest::TearDown();
    }
    // Nothing of a management command is left: tags, chunks, the list.
    void expectNothingHeld() {
        EXPECT_EQ(listLength(&root()->ioMgr.freeHostTagList), freeTags);
        EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0] | root()->ioMgr.dmaChunkBitmap[1], 0u);
        EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.mgmtPendingList));
    }
    size_t freeTags = 0;
};

} // namespace hbatest
