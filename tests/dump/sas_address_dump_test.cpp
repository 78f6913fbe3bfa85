// The adapter's SAS address in the crash-dump build: read from TWI 0xA8 by
// the dump build's own initialisation, so that the phys start with the
// address the adapter carries, as they do in the normal build.
#include <gtest/gtest.h>

#include <vector>

#include "osi_card.h"
#include "support/bench.h"

using namespace dfl_dump;

#include "support/domain.h"

using hbatest::payloadWord;

namespace {

constexpr uint16_t kGetNvmd = 40;
constexpr uint16_t kPhyStart = 4;

class DumpSasAddressTest : public hbatest::DomainTest {
  protected:
    void SetUp() override { debugLevel = 0; }
    void upDump(const model::AnswerKnobs& knobs = {}) {
        bench.addController(config);
        controller().answers().knobs(kGetNvmd) = knobs;
        ASSERT_TRUE(bench.bringUp(/*dump=*/true));
    }
    std::vector<uint64_t> startedWith() {
        std::vector<uint64_t> out;
        for (const model::ElementRecord& e : consumed(kPhyStart)) {
            out.push_back(uint64_t(payloadWord(e, 5)) << 32 | payloadWord(e, 6));
        }
        return out;
    }
};

TEST_F(DumpSasAddressTest, EveryPhyStartsWithTheAddressOfTheEeprom) {
    config.adapterSasAddress = 0x500605B0000272A1ull;
    upDump();
    std::vector<model::ElementRecord> reads = consumed(kGetNvmd);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(word(reads[0], 1), 0x80A80200u);
    EXPECT_EQ(word(reads[0], 13), 128u);
    EXPECT_EQ(startedWith(), std::vector<uint64_t>(8, 0x500605B0000272A1ull));
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 0u) << "the loan came back";
}

// Without an answer the built-in address stays, and the loan waits with
// its request for the answer that may still come.
TEST_F(DumpSasAddressTest, WithoutAnAnswerTheBuiltInAddressStays) {
    model::AnswerKnobs lost;
    lost.dropAll = true;
    upDump(lost);
    EXPECT_EQ(startedWith(), std::vector<uint64_t>(8, 0x1122334455667788ull));
    ASSERT_EQ(consumed(kGetNvmd).size(), 1u);
    u32 tag = word(consumed(kGetNvmd)[0], 0);
    ASSERT_LT(tag, DFL_HOST_TAG_NODES);
    EXPECT_NE(root()->ioMgr.hostTagNodes[tag].pIoRequest, nullptr);
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 1u);
}

} // namespace
