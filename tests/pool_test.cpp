// The request pool, host tags and DMA chunks of the I/O module.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "controller/dfl_lifecycle.h"
#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"
#include "io/dfl_io_request.h"
#include "osi_card.h"
#include "support/found.h"

namespace {

class PoolTest : public hbatest::FoundAdapterTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FoundAdapterTest::SetUp());
        io = &root->ioMgr;
    }
    u32 freeTags() { return static_cast<u32>(hbatest::listLength(&io->freeHostTagList)); }
    IoMgr_t* io = nullptr;
};

TEST_F(PoolTest, RequestsComeFromTheTopOfThePoolWithTheHighestTags) {
    IORequest_t* pFirst = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(pFirst, nullptr);
    IORequest_t* pPool = reinterpret_cast<IORequest_t*>(io->memInternalIORequests.virtPtr);
    EXPECT_EQ(pFirst, &pPool[255]);
    EXPECT_EQ(pFirst->hostTag, 0xFFFFu);
    EXPECT_EQ(io->hostTagNodes[0xFFFF].pIoRequest, pFirst);
    EXPECT_EQ(pFirst->timeStampStart, bench.pd().systemTime100ns());
    IORequest_t* pSecond = nullptr;
    ASSERT_EQ(dfl_io_get_iorequest(root, &pSecond), pSecond);
    EXPECT_EQ(pSecond->hostTag, 0xFFFEu);
    dfl_io_put_iorequest(root, pFirst);
    EXPECT_EQ(pFirst->hostTag, 0u);
    EXPECT_EQ(io->hostTagNodes[0xFFFF].pIoRequest, nullptr);
}

TEST_F(PoolTest, ExhaustedPoolReportsBusy) {
    gDebgLevel = 1;
    for (int i = 0; i < 256; i++) {
        ASSERT_NE(dfl_io_get_iorequest(root, nullptr), nullptr) << i;
    }
    EXPECT_EQ(dfl_io_get_iorequest(root, nullptr), nullptr);
    EXPECT_TRUE(
        bench.pd().debugContains("dfl_io_get_iorequest: busy, no free IORequest structure.\n"));
    // A controller reset gives everything back, whatever was outstanding.
    memory_reinitialize(root);
    EXPECT_NE(dfl_io_get_iorequest(root, nullptr), nullptr);
    EXPECT_EQ(freeTags(), 0xFFFEu);
}

TEST_F(PoolTest, ReturnedTagsComeBackLastAndBadReturnsChangeNothing) {
    HostTagNode_t* pNode = dfl_io_get_hosttag(root);
    ASSERT_NE(pNode, nullptr);
    u32 tag = pNode->hostTag;
    dfl_io_put_hosttag(root, tag);
    dfl_io_put_hosttag(root, tag); // returned twice: once on the list
    EXPECT_EQ(freeTags(), 0xFFFFu);
    for (u32 bad : {0u, 0x10000u, static_cast<u32>(DFL_IO_INVALID_HOST_TAG)}) {
        dfl_io_put_hosttag(root, bad);
    }
    EXPECT_EQ(freeTags(), 0xFFFFu);
    // Every other free tag goes out before the returned one.
    std::set<u32> seen;
    for (u32 i = 0; i < 0xFFFE; i++) {
        HostTagNode_t* p = dfl_io_get_hosttag(root);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->hostTag, tag) << "after " << i;
        seen.insert(p->hostTag);
    }
    EXPECT_EQ(seen.size(), 0xFFFEu);
    EXPECT_EQ(dfl_io_get_hosttag(root)->hostTag, tag);
    EXPECT_EQ(dfl_io_get_hosttag(root), nullptr);
    EXPECT_EQ(dfl_io_fetch_host_tag(root, 0), nullptr);
    EXPECT_EQ(dfl_io_fetch_host_tag(root, 0x10000), nullptr);
}

TEST_F(PoolTest, LoansAreRunsOfConsecutiveChunks) {
    void* pVirt = nullptr;
    u64 index = 0;
    u32 upper = 0, lower = 0;
    const MemDescriptor_t& area = io->memDynamicDma;
    struct {
        u32 size;
        u32 expected; // 0 lent
        u64 chunk;
    } loans[] = {{1, 0, 0}, {600, 0, 1}, {512, 0, 3}};
    for (const auto& l : loans) {
        ASSERT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, l.size),
                  l.expected);
        EXPECT_EQ(index, l.chunk);
        EXPECT_EQ(upper, area.physAddrUpper);
        EXPECT_EQ(lower, area.physAddrLower + l.chunk * 512);
        EXPECT_EQ(reinterpret_cast<u64>(pVirt), area.virtPtr + l.chunk * 512);
    }
    // Chunks 0, 1-2 and 3 lent; give back 1-2: a two-chunk loan fits there,
    // a three-chunk one goes after chunk 3.
    EXPECT_EQ(dfl_io_free_dynamic_dma_mem(io, 1, 600), 0u);
    ASSERT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, 1024), 0u);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, 1500), 0u);
    EXPECT_EQ(index, 4u);
    // The whole area only when nothing is lent; one byte more never.
    gDebgLevel = 4;
    EXPECT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, 32257), 1u);
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_io_get_dynamic_dma_mem: not enough dma memory can be got!\n"));
    EXPECT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, 32256), 1u);
    // Sizes near 4 GiB do not wrap round to a loan of no chunks.
    for (u32 huge : {0xFFFFFE01u, 0xFFFFFF01u, 0xFFFFFFFFu}) {
        EXPECT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, huge), 1u) << huge;
    }
    EXPECT_EQ(dfl_io_free_dynamic_dma_mem(io, 62, 1024), 1u) << "a run past the last chunk";
    memory_reinitialize(root);
    EXPECT_EQ(dfl_io_get_dynamic_dma_mem(io, &pVirt, &index, &upper, &lower, 32256), 0u);
    EXPECT_EQ(index, 0u);
}

// A request parked on the abort queue is finished seven seconds after it
// started, not before; an internal one goes back to the pool. Each pass
// prints the entry with its times and the limit.
TEST_F(PoolTest, AbortQueueIsRecycledAfterSevenSeconds) {
    IORequest_t* pIoRequest = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(pIoRequest, nullptr);
    pIoRequest->valid = 1;
    pIoRequest->internalRequest = 1;
    dfl_list_insert_tail(&io->ioAbortQueue, &pIoRequest->ListNodeIORequest);
    gDebgLevel = 3;
    bench.pd().stall(6900000);
    bench.pd().clearDebug();
    dfl_io_recycle_iorequests(root);
    EXPECT_FALSE(dfl_list_empty(&io->ioAbortQueue));
    auto timesLine = [&]() {
        for (const auto& line : bench.pd().debugPrints()) {
            if (line.rfind("dfl_io_recycle_iorequests: currentTime=", 0) == 0) {
                return line;
            }
        }
        return std::string();
    };
    EXPECT_NE(timesLine().find(", timePassed=69000000, limit=70000000\n"), std::string::npos)
        << timesLine();
    bench.pd().stall(200000);
    bench.pd().clearDebug();
    dfl_io_recycle_iorequests(root);
    EXPECT_TRUE(dfl_list_empty(&io->ioAbortQueue));
    EXPECT_EQ(pIoRequest->valid, 0u);
    EXPECT_TRUE(dfl_list_empty(&io->allocatedIORequestList));
    EXPECT_NE(timesLine().find(", timePassed=71000000, limit=70000000\n"), std::string::npos)
        << timesLine();
    bool done = false;
    for (const auto& line : bench.pd().debugPrints()) {
        done |= line.rfind("dfl_io_recycle_iorequests: internal Request, pIoRequest=", 0) == 0 &&
                line.find(", IO done.\n") != std::string::npos;
    }
    EXPECT_TRUE(done);
}

// The age is measured in 64 bits: a request started about 430 seconds ago
// (2^32 units of 100 ns and a half second more) is old, not half a second
// young as its age cut to 32 bits would make it.
TEST_F(PoolTest, AnAgePastThirtyTwoBitsIsNotYoungAgain) {
    bench.pd().stall(430000000);
    IORequest_t* pIoRequest = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(pIoRequest, nullptr);
    pIoRequest->valid = 1;
    pIoRequest->internalRequest = 1;
    pIoRequest->timeStampStart = bench.pd().systemTime100ns() - (0x100000000ull + 5000000);
    dfl_list_insert_tail(&io->ioAbortQueue, &pIoRequest->ListNodeIORequest);
    dfl_io_recycle_iorequests(root);
    EXPECT_TRUE(dfl_list_empty(&io->ioAbortQueue));
    EXPECT_EQ(pIoRequest->valid, 0u);
}

} // namespace
