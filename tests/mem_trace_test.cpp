// The memory-trace writer: records, their layout, and the buffer emptying
// itself when full.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "support/found.h"

namespace {

class MemTraceTest : public hbatest::FoundAdapterTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FoundAdapterTest::SetUp());
        records = reinterpret_cast<MemTraceRecord_t*>(root->commMgr.memTrace.virtPtr);
    }
    u32 write(const std::string& text, u16 kind = MEM_TRACE_INFO) {
        return dfl_config_ioctl_make_mem_trace(root, kind, 0, static_cast<u32>(text.size()),
                                               text.c_str());
    }
    MemTraceRecord_t* records = nullptr;
};

TEST_F(MemTraceTest, RecordCarriesSequenceTimeKindAndText) {
    bench.pd().stall(1234);
    ASSERT_EQ(write("reset bus"), 0u);
    const MemTraceRecord_t& r = records[0];
    EXPECT_EQ(r.sequence, 1u);
    EXPECT_EQ(r.reserved, 0u);
    EXPECT_EQ(r.timeStamp, bench.pd().systemTime100ns());
    EXPECT_EQ(r.kind, MEM_TRACE_INFO);
    EXPECT_EQ(std::string(r.text), "reset bus");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(bytes[16], 0); // kind, little-endian at offset 16
    EXPECT_EQ(std::memcmp(bytes + 20, "reset bus", 9), 0);
}

TEST_F(MemTraceTest, LongTextIsCutTo108BytesAndNullTextIsNamed) {
    std::string text(200, 'a');
    ASSERT_EQ(write(text, MEM_TRACE_ERROR), 0u);
    EXPECT_EQ(std::string(records[0].text, MEM_TRACE_TEXT_SIZE), std::string(108, 'a'));
    EXPECT_EQ(records[1].sequence, 0u) << "the cut text does not spill into the next record";
    ASSERT_EQ(dfl_config_ioctl_make_mem_trace(root, MEM_TRACE_WARNING, 0, 50, nullptr), 0u);
    EXPECT_EQ(std::string(records[1].text), "No detail message.");
}

TEST_F(MemTraceTest, FullBufferEmptiesItselfAndRestartsAtTheFirstRecord) {
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(write("r" + std::to_string(i)), 0u);
    }
    EXPECT_EQ(records[511].sequence, 512u);
    EXPECT_EQ(std::string(records[511].text), "r511");
    ASSERT_EQ(write("again"), 0u);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(std::string(records[0].text), "again");
    EXPECT_EQ(records[1].sequence, 0u);
    EXPECT_EQ(records[511].sequence, 0u);
}

// A buffer without room for one record is never written.
TEST_F(MemTraceTest, BufferSmallerThanARecordIsNotWritten) {
    root->commMgr.memTrace.totalLength = 64;
    std::memset(records, 0xEE, 128);
    EXPECT_EQ(write("x"), 1u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(records);
    for (int i = 0; i < 128; i++) {
        ASSERT_EQ(bytes[i], 0xEE);
    }
    root->commMgr.memTrace.totalLength = 0x10000;
}

} // namespace
