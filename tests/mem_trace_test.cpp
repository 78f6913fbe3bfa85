// The memory-trace writer: records, their layout, the buffer emptying
// itself when full, the records the system writes, and the one index that
// adapters on several processors share.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "support/found.h"

namespace {

// Drives the trace writer and then reads the 128-byte records straight out of the memory behind
// commMgr.memTrace. The fixtures take that address once the adapter has been found, so a test can
// compare raw slots with what it wrote. A record goes to the slot given by the global
// gMemTraceIndex and carries that slot plus one as its sequence, so a zero sequence marks an empty
// slot. The single-adapter tests cover layout, limits and texts; the two-adapter fixture resets
// the index to 0 and runs two threads against it.
class MemTraceTest : public hbatest::FoundAdapterTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FoundAdapterTest::SetUp());
        records = reinterpret_cast<MemTraceRecord_t*>(root->commMgr.memTrace.virtPtr);
    }
    // The length passed leaves out the terminator, so "reset bus" goes in as 9 bytes. The result
    // is the writer's own: 0 when a record was written, 1 when it was refused.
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
    // Exact equality holds only because the bench clock stands still between the write and this
    // read.
    EXPECT_EQ(r.timeStamp, bench.pd().systemTime100ns());
    EXPECT_EQ(r.kind, MEM_TRACE_INFO);
    EXPECT_EQ(std::string(r.text), "reset bus");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(bytes[16], 0); // kind, little-endian at offset 16
    // The text begins at offset 20, and 20 + 108 = 128 ends the record exactly.
    EXPECT_EQ(std::memcmp(bytes + 20, "reset bus", 9), 0);
}

TEST_F(MemTraceTest, LongTextIsCutTo108BytesAndNullTextIsNamed) {
    std::string text(200, 'a');
    ASSERT_EQ(write(text, MEM_TRACE_ERROR), 0u);
    // The cut text fills the field and leaves no terminator in it, so the string is built with an
    // explicit size.
    EXPECT_EQ(std::string(records[0].text, MEM_TRACE_TEXT_SIZE), std::string(108, 'a'));
    EXPECT_EQ(records[1].sequence, 0u) << "the cut text does not spill into the next record";
    // The claimed length of 50 has no text behind it; the writer stores its fixed 18-character
    // message instead.
    ASSERT_EQ(dfl_config_ioctl_make_mem_trace(root, MEM_TRACE_WARNING, 0, 50, nullptr), 0u);
    EXPECT_EQ(std::string(records[1].text), "No detail message.");
}

TEST_F(MemTraceTest, FullBufferEmptiesItselfAndRestartsAtTheFirstRecord) {
    // 0x10000 bytes hold 512 records of 128 bytes, so this loop fills the buffer exactly.
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(write("r" + std::to_string(i)), 0u);
    }
    // Filling the last slot does not empty the buffer yet; the next write does, so a full trace
    // stays readable until then.
    EXPECT_EQ(records[511].sequence, 512u);
    EXPECT_EQ(std::string(records[511].text), "r511");
    ASSERT_EQ(write("again"), 0u);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(std::string(records[0].text), "again");
    // Zeros in slots 1 and 511 show that the whole buffer was cleared, not just slot 0
    // overwritten.
    EXPECT_EQ(records[1].sequence, 0u);
    EXPECT_EQ(records[511].sequence, 0u);
}

// No buffer, or one without room for one record: the writer says so,
// answers 1 and writes nothing.
TEST_F(MemTraceTest, NoBufferOrOneSmallerThanARecordIsNotWritten) {
    MemDescriptor_t& m = root->commMgr.memTrace;
    const MemDescriptor_t kept = m;
    struct Case {
        bool address;
        u32 length;
    };
    // The first case has room but no address. The others have an address but too little room, up
    // to 127, one byte short of a record.
    const Case cases[] = {{false, 0x10000}, {true, 0}, {true, 64}, {true, 127}};
    gDebgLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.length);
        bench.pd().clearDebug();
        m.virtPtr = c.address ? kept.virtPtr : 0;
        m.totalLength = c.length;
        // The fill is not zero, so even a stray clearing of the record would show. It goes through
        // the saved pointer because m.virtPtr is 0 in the first case.
        std::memset(records, 0xEE, 128);
        // A refused write must not use up an index, or the trace would have a gap.
        u32 index = gMemTraceIndex;
        EXPECT_EQ(write("x"), 1u);
        EXPECT_EQ(gMemTraceIndex, index);
        EXPECT_TRUE(bench.pd().debugContains(
            "dfl_config_ioctl_make_mem_trace: memTrace buffer has not ready\n"));
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(records);
        for (int i = 0; i < 128; i++) {
            ASSERT_EQ(bytes[i], 0xEE);
        }
    }
    gDebgLevel = 0;
    m = kept;
    // The fill would otherwise read as a record with a non-zero sequence.
    std::memset(records, 0, 128);
}

// Each record the system writes carries its own kind and text.
TEST_F(MemTraceTest, EachRecordOfTheSystemHasItsKindAndText) {
    DflScsiAddress_t at{1, 2, 3};
    struct Case {
        std::function<void()> write;
        u16 kind;
        const char* text;
    };
    // Numbers are printed in hexadecimal without a prefix, so 0x19 becomes "19". A null address
    // drops the bus, target and lun from the hardware error text.
    const Case cases[] = {
        {[&] { dfl_config_trace_reset_bus(root); }, 0, "reset bus"},
        {[&] { dfl_config_trace_hardware_error(root, 0x11, 0x22, nullptr); }, 2,
         "hardware error: ErrorCode:11,UniqueId:22"},
        {[&] { dfl_config_trace_hardware_error(root, 0xffffffff, 0x22, &at); }, 2,
         "hardware error: ErrorCode:ffffffff,UniqueId:22,bus:1,target:2,lun:3"},
        {[&] { dfl_config_trace_hardware_reset(root, 1); }, 1, "hardware reset: resetType:1"},
        {[&] { dfl_config_trace_request_abort(root, 2); }, 2, "request abort: requestType:2"},
        {[&] { dfl_config_trace_discover_start(root, 1, 0xff, 2, 0); }, 0,
         "discover start: discoveryOption:1,deviceId:ff,deviceType:2,discoverytype:0"},
        {[&] { dfl_config_trace_register_error(root, 0x19); }, 2, "register error: status:19"},
        {[&] { dfl_config_trace_deregister_device(root, 0xff); }, 1,
         "deregister device: eventPhyId:ff"},
        {[&] { dfl_config_trace_deregister_error(root, 2); }, 2,
         "deregister device error: State:2"},
        {[&] { dfl_config_trace_register_target(root, 7, 0xfe, 0); }, 0,
         "register target: bus:7, target:fe, lun:0"},
    };
    // Counting starts at the current index, so records already in the trace do not matter; each
    // call must then add exactly one.
    u32 slot = gMemTraceIndex;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.write();
        const MemTraceRecord_t& r = records[slot];
        EXPECT_EQ(r.sequence, slot + 1);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.reserved2, 0u);
        // strnlen keeps the read inside the field even if the terminator is absent.
        EXPECT_EQ(std::string(r.text, strnlen(r.text, MEM_TRACE_TEXT_SIZE)), c.text);
        slot++;
    }
}

// Two adapters whose interrupts or timers run on two processors write the
// trace at once. Each record takes a slot of its own from the one index:
// none lands outside its buffer, and no slot is taken twice.
class SharedTraceTest : public hbatest::DriverTest {
  protected:
    void SetUp() override {
        for (unsigned i = 0; i < 2; i++) {
            model::ControllerConfig config;
            config.instance = i;
            config.slot = i;
            bench.addController(config);
        }
        ASSERT_EQ(bench.load(), STATUS_SUCCESS);
        for (unsigned i = 0; i < 2; i++) {
            ASSERT_EQ(bench.find(i), SP_RETURN_FOUND);
            roots[i] = &bench.card<Card_t>(i)->root;
            records[i] = reinterpret_cast<MemTraceRecord_t*>(roots[i]->commMgr.memTrace.virtPtr);
            ASSERT_EQ(roots[i]->commMgr.memTrace.totalLength, 0x10000u);
        }
        gMemTraceIndex = 0;
    }
    // Both adapters write `count` records each, from two threads started together.
    void writeAtOnce(unsigned count) {
        std::atomic<int> ready{0};
        auto writer = [&](unsigned a) {
            ready++;
            // Each thread counts itself in and spins until both have arrived, so that neither gets
            // through its writes while the other is still being created.
            while (ready.load() < 2) {
            }
            for (unsigned n = 0; n < count; n++) {
                // A text such as "1:17" names the adapter and its running number, which lets a
                // test check both owner and order.
                std::string text = std::to_string(a) + ":" + std::to_string(n);
                dfl_config_ioctl_make_mem_trace(roots[a], MEM_TRACE_INFO, 0,
                                                static_cast<u32>(text.size()), text.c_str());
            }
        };
        std::thread t0(writer, 0), t1(writer, 1);
        // Both joins come before any check, so the tests read the records with no writer running.
        t0.join();
        t1.join();
    }
    DflRoot_t* roots[2] = {};
    MemTraceRecord_t* records[2] = {};
};

TEST_F(SharedTraceTest, EverySlotIsTakenByOneRecordOfOneAdapter) {
    // 2 x 250 = 500 records stay below the 512 slots, so no wrap can erase one before it is
    // checked.
    writeAtOnce(250);
    ASSERT_EQ(gMemTraceIndex, 500u);
    unsigned next[2] = {0, 0};
    for (u32 slot = 0; slot < 512; slot++) {
        SCOPED_TRACE(slot);
        bool in0 = records[0][slot].sequence != 0, in1 = records[1][slot].sequence != 0;
        if (slot >= 500) {
            EXPECT_FALSE(in0 || in1);
            continue;
        }
        // Neither buffer holding the slot would mean a lost record; both holding it would mean one
        // index given out twice.
        ASSERT_NE(in0, in1) << "one adapter's record, and only one";
        unsigned a = in0 ? 0 : 1;
        EXPECT_EQ(records[a][slot].sequence, slot + 1);
        // Each adapter's records keep their order.
        EXPECT_EQ(std::string(records[a][slot].text),
                  std::to_string(a) + ":" + std::to_string(next[a]));
        next[a]++;
    }
    EXPECT_EQ(next[0], 250u);
    EXPECT_EQ(next[1], 250u);
}

// Past the capacity the buffer that meets the end empties itself and the
// index starts again: every record still lies in its buffer, at the slot
// its sequence names.
TEST_F(SharedTraceTest, WrappingAtOnceKeepsEveryRecordInItsBuffer) {
    // 40,000 records over 512 slots send the index back to the start about 78 times.
    writeAtOnce(20000);
    // 512 itself is allowed: the index rests there when the last slot has been filled and no
    // further write has come.
    EXPECT_LE(gMemTraceIndex, 512u);
    for (unsigned a = 0; a < 2; a++) {
        for (u32 slot = 0; slot < 512; slot++) {
            const MemTraceRecord_t& r = records[a][slot];
            // Empty slots are normal here, because the other adapter took them or a wrap cleared
            // them.
            if (r.sequence != 0) {
                ASSERT_EQ(r.sequence, slot + 1) << "adapter " << a;
                ASSERT_EQ(r.text[0], static_cast<char>('0' + a));
            }
        }
    }
}

} // namespace
