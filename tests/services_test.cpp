// Services the OS layer offers the driver layer.
#include <gtest/gtest.h>

#include <string>

#include "dfl_osi.h"
#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "support/bench.h"

using hbatest::DriverTest;

namespace {

// The delay goes out as whole 1000 us stalls followed by one stall for the remainder. That last
// stall is issued even when it is zero, so 1000 gives {1000, 0} and 0 gives {0}.
TEST_F(DriverTest, DelaysAreMadeOfMillisecondStallsAndTheRemainder) {
    struct {
        u32 us;
        std::vector<ULONG> stalls;
    } cases[] = {
        {2500, {1000, 1000, 500}},
        {999, {999}},
        {1000, {1000, 0}},
        {0, {0}},
    };
    for (const auto& c : cases) {
        bench.pd().recordStalls(true);
        // The stall list accumulates across calls, so it is emptied to compare each case with its
        // own stalls alone.
        bench.pd().clearStalls();
        osi_delay_us(c.us);
        EXPECT_EQ(bench.pd().stalls(), c.stalls) << c.us << " us";
    }
}

// Base 0 takes the base from the prefix: "017" is octal, 1*8 + 7 = 15. An explicit base 10 stops
// "0x10" at the x, with one character used. Overflow wraps at 32 bits, so 4294967296 yields 0 with
// all ten digits consumed.
TEST(StringServices, StrtoulFollowsItsBaseRules) {
    struct {
        const char* text;
        u32 base;
        u32 value;
        size_t consumed;
    } cases[] = {
        {"0x1F", 0, 31, 4}, {"017", 0, 15, 3},          {"12x", 0, 12, 2},   {"", 0, 0, 0},
        {"0x", 0, 0, 1},    {"0x10", 10, 0, 1},         {"0x10", 16, 16, 4}, {"010", 8, 8, 3},
        {"ff", 16, 255, 2}, {"4294967296", 10, 0, 10},  {"z", 36, 35, 1},    {"10", 0, 10, 2},
        {"0xg", 0, 0, 2},   {"1234567", 0, 1234567, 7},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(osi_strtoul(c.text, &end, c.base), c.value)
            << "'" << c.text << "' base " << c.base;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << "'" << c.text << "'";
    }
}

// For letters the result is the distance from A in either case, so 'b' gives 1 and 'F' gives 5,
// not 11 and 15.
TEST(StringServices, CharacterClassesTreatHighBytesAsNeitherLettersNorDigits) {
    EXPECT_EQ(osi_hexdigit_value('b'), 1);
    EXPECT_EQ(osi_hexdigit_value('7'), 7);
    EXPECT_EQ(osi_hexdigit_value('F'), 5);
    // 0xC3 is negative where char is signed, so the check must hold for values below zero too.
    EXPECT_FALSE(osi_isalnum(static_cast<char>(0xC3)));
    EXPECT_EQ(osi_tolower('Q'), 'q');
    EXPECT_EQ(osi_toupper('q'), 'Q');
    // '[' directly follows 'Z' in ASCII and catches an upper bound that is one too wide.
    EXPECT_EQ(osi_tolower('['), '[');
}

TEST(StringServices, CopiesAndFormattingAreBoundedByTheDestination) {
    char small[8];
    osi_strcpy(small, sizeof(small), "0123456789");
    EXPECT_STREQ(small, "0123456");
    osi_strncpy(small, sizeof(small), "abcdef", 3);
    EXPECT_STREQ(small, "abc");
    // A huge count is not clamped to the buffer as an overlong source is: the destination ends up
    // as an empty string.
    osi_strncpy(small, sizeof(small), "abcdef", 0x7FFFFFFF);
    EXPECT_STREQ(small, "");

    std::string longText(300, 'x');
    char big[512];
    // The formatter has its own limit of 255 characters, which applies even though this buffer has
    // room for 511.
    osi_sprintf(big, sizeof(big), "%s", longText.c_str());
    EXPECT_EQ(std::string(big), std::string(255, 'x'));
    // A destination smaller than the formatter's limit bounds the text.
    osi_sprintf(small, sizeof(small), "%s", longText.c_str());
    EXPECT_EQ(std::string(small), std::string(7, 'x'));
}

class CardFlagTest : public DriverTest {
  protected:
    // The order matters: the controller must exist before the driver loads, and the card is
    // available only after the find step.
    DflRoot_t* root() {
        bench.addController();
        bench.load();
        bench.find();
        return &bench.card<Card_t>()->root;
    }
};

TEST_F(CardFlagTest, IdsMapToTheirBitsAndBadArgumentsChangeNothing) {
    DflRoot_t* pRoot = root();
    Card_t* pCard = pRoot->pCard;
    // Indexed by flag id. The bits are not in id order (id 4 is 0x80, id 6 is 0x20), and no id
    // reaches 0x2 or 0x200, so a shift by the id cannot replace the table.
    const u32 bits[] = {0x1, 0x4, 0x8, 0x10, 0x80, 0x100, 0x20, 0x40, 0x400, 0x800, 0x2000, 0x1000};
    for (u32 id = 0; id < 12; id++) {
        pCard->cardFlags = 0;
        osi_cb_set_card_flag(pRoot, id, 1);
        EXPECT_EQ(pCard->cardFlags, bits[id]) << "id " << id;
        EXPECT_EQ(osi_cb_get_card_flag(pRoot, id), 1u);
        osi_cb_set_card_flag(pRoot, id, 0);
        EXPECT_EQ(pCard->cardFlags, 0u);
    }
    // A bit is set beforehand so that a rejected call that cleared or overwrote the flags would
    // show. Id 12 is one past the last, and 2 is neither set nor clear.
    pCard->cardFlags = CARD_FLAG_SHUTDOWN;
    osi_cb_set_card_flag(pRoot, 12, 1);
    osi_cb_set_card_flag(pRoot, 1, 2);
    EXPECT_EQ(pCard->cardFlags, CARD_FLAG_SHUTDOWN);
    EXPECT_EQ(osi_cb_get_card_flag(pRoot, 12), 0u);

    osi_cb_set_chip_status(pRoot, CHIP_STATUS_SOFT_RESET);
    // Setting a status adds to those present: NOT_READY is still there after the find step.
    EXPECT_EQ(pCard->chipStatus, CHIP_STATUS_NOT_READY | CHIP_STATUS_SOFT_RESET);
    osi_cb_clear_chip_status(pRoot, CHIP_STATUS_NOT_READY);
    EXPECT_EQ(pCard->chipStatus, CHIP_STATUS_SOFT_RESET);
}

TEST_F(CardFlagTest, ErrorLogWritesTheEventLogOnlyWhenSystemLogIsOne) {
    DflRoot_t* pRoot = root();
    const MemTraceRecord_t* pTrace =
        reinterpret_cast<const MemTraceRecord_t*>(pRoot->commMgr.memTrace.virtPtr);
    DflScsiAddress_t address = {1, 2, 0};

    pRoot->dflConfig.SystemLog = 1;
    osi_cb_log_error(pRoot, nullptr, &address, 7, 109);
    ASSERT_EQ(bench.adapter(0).errorLog.size(), 1u);
    const standin::LoggedError& e = bench.adapter(0).errorLog[0];
    EXPECT_EQ(e.errorCode, 7u);
    EXPECT_EQ(e.uniqueId, 109u);
    EXPECT_EQ(e.pathId, 1);
    EXPECT_EQ(e.targetId, 2);
    EXPECT_EQ(pTrace[0].kind, MEM_TRACE_ERROR);
    EXPECT_EQ(std::string(pTrace[0].text),
              "hardware error: ErrorCode:7,UniqueId:6d,bus:1,target:2,lun:0");

    // Only the event log depends on this setting; the trace still receives its record. With a null
    // address the text ends after the unique id, and both numbers print in hex: 10 as a, 70 as 46.
    pRoot->dflConfig.SystemLog = 0;
    osi_cb_log_error(pRoot, nullptr, nullptr, 10, 70);
    EXPECT_EQ(bench.adapter(0).errorLog.size(), 1u);
    EXPECT_EQ(std::string(pTrace[1].text), "hardware error: ErrorCode:a,UniqueId:46");
    EXPECT_EQ(pTrace[1].sequence, 2u);
}

TEST_F(CardFlagTest, BusChangeIsNotifiedForThePath) {
    DflRoot_t* pRoot = root();
    osi_cb_buschanged_notify(pRoot, 3);
    EXPECT_EQ(bench.adapter(0).busChanges, (std::vector<UCHAR>{3}));
}

TEST_F(CardFlagTest, DebugPrinterCutsAt512BytesAndPassesTheTextThroughPercentS) {
    root();
    bench.pd().clearDebug();
    std::string longText(600, 'y');
    // The text expands to 600 y's plus a literal %d and newline; 511 characters and the terminator
    // fill the 512 bytes, so the tail is cut.
    osi_dbg_print("%s%%d\n", longText.c_str());
    ASSERT_EQ(bench.pd().debugPrints().size(), 1u);
    EXPECT_EQ(bench.pd().debugPrints()[0], std::string(511, 'y'));
}

} // namespace
