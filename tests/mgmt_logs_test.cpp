// The firmware's event logs and the driver's memory trace, read through the
// management protocol: windows at several offsets, the last partial window,
// windows past the end, the trace reader's size and offset bounds, and the
// records the bring-up and discovery leave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "management/dfl_mem_trace.h"
#include "support/mgmt.h"
#include "support/scsi_srb.h"

using hbatest::get32;
using hbatest::mgmtPayload;
using standin::SrbRecord;

namespace {

class LogsTest : public hbatest::MgmtTest {
  protected:
    void SetUp() override {
        up();
        gDebgLevel = 4;
        bench.pd().clearDebug();
    }
    void TearDown() override {
        gDebgLevel = 0;
        MgmtTest::TearDown();
    }
    SrbRecord& read(uint16_t major, uint16_t length, uint32_t reserved) {
        SrbRecord& r = sendMgmt(mgmtPayload(major, 0, length, reserved));
        EXPECT_EQ(r.completions, 1u);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        return r;
    }
    // Rewinds the trace to an empty buffer.
    void emptyTrace() {
        gMemTraceIndex = 0;
        const MemDescriptor_t& m = root()->commMgr.memTrace;
        std::memset(reinterpret_cast<void*>(m.virtPtr), 0, m.totalLength);
    }
    void trace(unsigned count) {
        for (unsigned i = 0; i < count; i++) {
            std::string text = "record " + std::to_string(i);
            dfl_config_ioctl_make_mem_trace(root(), MEM_TRACE_INFO, 0,
                                            static_cast<u32>(text.size()), text.c_str());
        }
    }
};

// ---- the event logs ------------------------------------------------------------------------

struct LogCase {
    const char* name;
    uint16_t major;
    uint32_t mark; // the model's pattern: word at byte i is mark | i
};

class EventLogTest : public LogsTest, public ::testing::WithParamInterface<LogCase> {};

// 512 KiB logs read in 4096-byte windows: every window holds the bytes at
// `reserved` x 4096, the last is window 127, and 128 is past the end.
TEST_P(EventLogTest, WindowsAreTheLogsBytesAtTheirOffsets) {
    for (uint32_t window : {0u, 1u, 77u, 127u}) {
        SCOPED_TRACE(window);
        SrbRecord& r = read(GetParam().major, 4115, window);
        EXPECT_EQ(status(r), 0u);
        EXPECT_EQ(returnCode(r), 0u);
        ASSERT_EQ(length(r), 4096u);
        std::vector<uint8_t> d = data(r, 4096);
        for (uint32_t i = 0; i < 4096; i += 4) {
            ASSERT_EQ(get32(d, i), GetParam().mark | (window * 4096 + i)) << "byte " << i;
        }
    }
    SrbRecord& past = read(GetParam().major, 4115, 128);
    EXPECT_EQ(status(past), 2u);
    EXPECT_EQ(returnCode(past), 2u);
    EXPECT_EQ(length(past), 0u);
}

// Windows of 3000 bytes: window 174 is the last, 2288 bytes long.
TEST_P(EventLogTest, TheLastWindowIsCutAtTheLogsEnd) {
    SrbRecord& last = read(GetParam().major, 3019, 174);
    EXPECT_EQ(status(last), 0u);
    ASSERT_EQ(length(last), 2288u);
    std::vector<uint8_t> d = data(last, 2288);
    EXPECT_EQ(get32(d, 0), GetParam().mark | 522000u);
    EXPECT_EQ(get32(d, 2284), GetParam().mark | 524284u);
    SrbRecord& past = read(GetParam().major, 3019, 175);
    EXPECT_EQ(status(past), 2u);
    EXPECT_EQ(length(past), 0u);
}

// A window number whose offset passes 4 GiB is past the end; it does not
// wrap back to the start of the log.
TEST_P(EventLogTest, AHugeWindowNumberIsPastTheEnd) {
    SrbRecord& r = read(GetParam().major, 4115, 0x100000);
    EXPECT_EQ(status(r), 2u);
    EXPECT_EQ(length(r), 0u);
}

// `length` 19 asks for windows of no bytes: every one of them would start at
// offset 0, so a walk would never end. It is refused as out of range; one
// byte more is a window of one byte.
TEST_P(EventLogTest, AWindowOfNoBytesIsOutOfRange) {
    for (uint32_t window : {0u, 3u}) {
        SCOPED_TRACE(window);
        SrbRecord& r = read(GetParam().major, 19, window);
        EXPECT_EQ(status(r), 2u);
        EXPECT_EQ(returnCode(r), 2u);
        EXPECT_EQ(length(r), 0u);
    }
    SrbRecord& one = read(GetParam().major, 20, 8);
    EXPECT_EQ(status(one), 0u);
    ASSERT_EQ(length(one), 1u);
    EXPECT_EQ(data(one, 1)[0], 8u) << "the low byte of the word at offset 8";
}

INSTANTIATE_TEST_SUITE_P(Logs, EventLogTest,
                         ::testing::Values(LogCase{"Aap1", 5, 0xA0000000u},
                                           LogCase{"Iop", 6, 0xB0000000u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogsTest, EventLogReadsPrintTheirWindow) {
    read(5, 4115, 127);
    EXPECT_TRUE(logged("dfl_config_ioctl_mj_dispatch: pIoctlPayload->length: 4115, "
                       "reqLength:4096,                 offset: 520192, eventlogLength: 524288"));
    EXPECT_TRUE(logged("dfl_config_ioctl_mj_dispatch: readLength = 4096"));
    read(6, 4115, 128);
    EXPECT_TRUE(logged("dfl_config_ioctl_mj_dispatch: out of range! reqLength:4096,             "
                       "offset: 524288, eventlogLength: 524288"));
}

// ---- the memory trace ----------------------------------------------------------------------

TEST_F(LogsTest, TheTraceIsReadUpToItsLastRecord) {
    emptyTrace();
    trace(10);
    SrbRecord& r = read(7, 4115, 0);
    EXPECT_EQ(status(r), 0u);
    ASSERT_EQ(length(r), 1280u);
    const uint8_t* buffer = reinterpret_cast<const uint8_t*>(root()->commMgr.memTrace.virtPtr);
    EXPECT_EQ(data(r, 1280), std::vector<uint8_t>(buffer, buffer + 1280));
    std::vector<uint8_t> d = data(r, 1280);
    EXPECT_EQ(get32(d, 9 * 128), 10u) << "the tenth record's sequence";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[9 * 128 + 20])), "record 9");

    trace(30); // 40 records: 5120 bytes, one full window and a quarter
    SrbRecord& first = read(7, 4115, 0);
    EXPECT_EQ(length(first), 4096u);
    SrbRecord& second = read(7, 4115, 1);
    EXPECT_EQ(length(second), 1024u);
    EXPECT_EQ(get32(data(second, 4), 0), 33u);
}

TEST_F(LogsTest, TraceReadsAreBoundedBySizeAndOffset) {
    emptyTrace();
    trace(512);
    SrbRecord& small = read(7, 4114, 0);
    EXPECT_EQ(status(small), 2u);
    EXPECT_EQ(length(small), 0u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_state: small buffer! pIoctlPayload length is "
                       "4114\n"));
    SrbRecord& last = read(7, 4115, 15);
    EXPECT_EQ(length(last), 4096u);
    SrbRecord& atLimit = read(7, 4115, 16);
    EXPECT_EQ(status(atLimit), 0u);
    EXPECT_EQ(length(atLimit), 0u) << "offset 0x10000 is accepted and returns nothing";
    SrbRecord& over = read(7, 4115, 17);
    EXPECT_EQ(status(over), 2u);
    EXPECT_EQ(length(over), 0u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_state: overbound offset! offset:17*4*1024\n"));
    // 0x100000 windows are 4 GiB: over the limit, not back at the start.
    SrbRecord& wrapped = read(7, 4115, 0x100000);
    EXPECT_EQ(status(wrapped), 2u);
    // A room larger than a window still returns one window.
    SrbRecord& large = read(7, 19 + 8192, 0);
    EXPECT_EQ(length(large), 4096u);
}

// The one index counts the records of every adapter, so it can name more
// records than this adapter's buffer holds: a window never reaches past
// the buffer's end.
TEST_F(LogsTest, TheTraceReadStopsAtTheBuffersEndWhateverTheIndexSays) {
    emptyTrace();
    MemDescriptor_t& m = root()->commMgr.memTrace;
    const u32 kept = m.totalLength;
    m.totalLength = 4096;
    gMemTraceIndex = 100; // 12800 bytes of records, of every adapter
    SrbRecord& first = read(7, 4115, 0);
    EXPECT_EQ(status(first), 0u);
    EXPECT_EQ(length(first), 4096u);
    SrbRecord& second = read(7, 4115, 1);
    EXPECT_EQ(status(second), 0u);
    EXPECT_EQ(length(second), 0u) << "nothing lies past the 4096-byte buffer";
    m.totalLength = kept;
    emptyTrace();
}

// What a fresh adapter's trace holds once it has come up and discovered a
// disk: its reset, the disk's slot once its registration was accepted, the
// two stages of the port's first discovery, and the disk's slot again when
// the first-load gate rebuilds the map in the BIOS's order.
class TraceOfBringUpTest : public hbatest::MgmtTest {};

TEST_F(TraceOfBringUpTest, ReadsTheResetTheMappedDiskAndTheDiscovery) {
    config.topology.attachSasDisk(0, hbatest::sasAddress(1));
    up();
    SrbRecord& r = sendMgmt(mgmtPayload(7, 0, 4115));
    ASSERT_EQ(status(r), 0u);
    std::vector<std::pair<uint16_t, std::string>> records;
    std::vector<uint8_t> d = data(r, length(r));
    for (size_t at = 0; at + 128 <= d.size(); at += 128) {
        EXPECT_EQ(get32(d, at), at / 128 + 1);
        const char* text = reinterpret_cast<const char*>(&d[at + 20]);
        records.emplace_back(hbatest::get16(d, at + 16), std::string(text, strnlen(text, 108)));
    }
    const std::vector<std::pair<uint16_t, std::string>> expected = {
        {1, "hardware reset: resetType:1"},
        {0, "register target: bus:0, target:0, lun:0"},
        {0, "discover start: discoveryOption:0,deviceId:ff,deviceType:1,discoverytype:1"},
        {0, "discover start: discoveryOption:0,deviceId:ff,deviceType:1,discoverytype:0"},
        {0, "register target: bus:0, target:0, lun:0"},
    };
    EXPECT_EQ(records, expected);
}

// The records an event writes, read back through the gateway as the
// management application reads them.
class TraceOfEventsTest : public hbatest::MgmtTest {
  protected:
    void SetUp() override {
        config.topology.attachSasDisk(0, hbatest::sasAddress(1));
        up();
        ASSERT_EQ(mapped().size(), 1u);
        t = mapped()[0];
    }
    // The last record of the trace: its kind and text.
    std::pair<uint16_t, std::string> lastRecord() {
        SrbRecord& r = sendMgmt(mgmtPayload(7, 0, 4115));
        EXPECT_EQ(status(r), 0u);
        std::vector<uint8_t> d = data(r, length(r));
        if (d.size() < 128) {
            return {};
        }
        size_t at = d.size() - 128;
        const char* text = reinterpret_cast<const char*>(&d[at + 20]);
        return {hbatest::get16(d, at + 16), std::string(text, strnlen(text, 108))};
    }
    Target_t* t = nullptr;
};

// A READ the disk never answers times out and is aborted inside the
// controller: the abort is an error record naming the request's kind (0,
// SSP).
TEST_F(TraceOfEventsTest, ATimedOutRequestLeavesItsAbort) {
    model::SspDisk& disk = controller().ssp().disk(hbatest::sasAddress(1));
    disk.holdCompletions = true;
    SrbRecord& r = hbatest::newScsiSrb(
        bench, t, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}, 512, true);
    bench.pd().startSrb(r);
    for (unsigned n = 0; n < 200 && consumed(0x00F).empty(); n++) {
        run(100000);
    }
    ASSERT_EQ(consumed(0x00F).size(), 1u) << "SSP_ABORT";
    EXPECT_EQ(lastRecord(),
              std::make_pair(uint16_t(2), std::string("request abort: requestType:0")));
    controller().ssp().release(hbatest::sasAddress(1));
    hbatest::waitForSrb(bench, r, 10000000);
    EXPECT_TRUE(r.completed());
}

// A request of a kind that has no abort inside the controller (a controller
// command, kind 4) sends nothing, but its attempt is noted all the same.
TEST_F(TraceOfEventsTest, AnAbortOfAKindWithoutAControllerAbortIsNotedToo) {
    IORequest_t* pIoRequest = nullptr;
    ASSERT_NE(dfl_io_get_iorequest(root(), &pIoRequest), nullptr);
    pIoRequest->requestType = 0x40000000u;
    pIoRequest->pDevice = t->pDevice;
    pIoRequest->abortCount = 0;
    size_t posted = commandsPosted();
    EXPECT_EQ(dfl_io_request_abort(root(), pIoRequest), 0u);
    EXPECT_EQ(commandsPosted(), posted);
    EXPECT_EQ(lastRecord(),
              std::make_pair(uint16_t(2), std::string("request abort: requestType:4")));
    dfl_io_put_iorequest(root(), pIoRequest);
}

} // namespace
