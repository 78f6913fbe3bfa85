// Adapter discovery in the crash-dump build: fixed small defaults, no
// interrupt detection, and the same carving rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "controller/dfl_lifecycle.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/regions.h"

using namespace dfl_dump;
using hbatest::alignUp;
using hbatest::physOf;

namespace {

class DumpDiscoveryTest : public hbatest::DriverTest {
  protected:
    // Uses EXPECT because the ASSERT macros need a function returning void, and this one hands
    // back the card.
    Card_t* bringUp(model::InterruptMode mode = model::InterruptMode::Msix) {
        model::ControllerConfig config;
        config.interruptMode = mode;
        bench.addController(config);
        EXPECT_EQ(bench.load(/*dump=*/true), STATUS_SUCCESS);
        EXPECT_EQ(bench.find(), SP_RETURN_FOUND);
        return bench.card<Card_t>();
    }
};

TEST_F(DumpDiscoveryTest, ExtensionIsTheDumpCard) {
    bringUp();
    // Card_t is the dfl_dump type here, so an extension sized for a card of another size would
    // fail.
    EXPECT_EQ(bench.pd().registrations().front().DeviceExtensionSize, sizeof(Card_t));
    EXPECT_EQ(gDebgLevel, 3u);
}

// The dump build detects no interrupt mode: the count stays 0 and becomes
// one vector with the doorbell operations.
TEST_F(DumpDiscoveryTest, InterruptModeIsNotDetected) {
    // Each mode gets a bench of its own, so the second load does not start from the state the
    // first one left.
    for (auto mode : {model::InterruptMode::Legacy, model::InterruptMode::Msix}) {
        hbatest::Bench b;
        model::ControllerConfig config;
        config.interruptMode = mode;
        b.addController(config);
        ASSERT_EQ(b.load(true), STATUS_SUCCESS);
        ASSERT_EQ(b.find(), SP_RETURN_FOUND);
        const DflRoot_t& root = b.card<Card_t>()->root;
        EXPECT_EQ(root.hwMgr.interruptMode, 0u);
        EXPECT_EQ(root.hwMgr.vectorsAllocated, 0u);
        // Bits 8 to 15 hold the vector count used by the configuration: 1, although
        // vectorsAllocated stays 0.
        EXPECT_EQ((root.dflConfig.interruptVectorInfo >> 8) & 0xFF, 1u);
        EXPECT_EQ(root.hwMgr.interruptOps.isOurInterrupt, dfl_hw_odr_is_our_interrupt);
        b.pd().finish();
    }
}

TEST_F(DumpDiscoveryTest, SmallRegionsAreCarvedByTheSameRules) {
    Card_t* pCard = bringUp();
    const DflRoot_t& root = pCard->root;
    // The size functions get a zeroed root with a copy of the configuration, so the totals are
    // worked out afresh and the live root stays as it was carved.
    auto scratchRoot = std::make_unique<DflRoot_t>();
    DflRoot_t& scratch = *scratchRoot;
    std::memcpy(&scratch.dflConfig, &root.dflConfig, sizeof(scratch.dflConfig));
    EXPECT_EQ(dfl_comm_get_dma_memory_size(&scratch), 4408u);
    EXPECT_EQ(dfl_comm_get_cache_memory_size(&scratch), 9u);

    // p is the end of the region before. Each region must start there, rounded up to its own
    // alignment: an end at 0x1064 with alignment 0x40 puts the next start at 0x1080. The order of
    // the region lists therefore matters.
    u64 blockPhys = physOf(pCard->memUncached);
    u64 p = blockPhys;
    for (const auto& r : hbatest::dmaRegions(root)) {
        EXPECT_EQ(physOf(*r.mem), alignUp(p, r.mem->alignment)) << r.name;
        p = physOf(*r.mem) + r.mem->totalLength;
    }
    // p is carried over, not reset: the cached regions must follow the DMA regions in the same
    // block.
    for (const auto& r : hbatest::cachedRegions(root)) {
        EXPECT_EQ(physOf(*r.mem), alignUp(p, r.mem->alignment)) << r.name;
        p = physOf(*r.mem) + r.mem->totalLength;
    }
    // The one-byte trace still takes its alignment pad.
    EXPECT_EQ(root.commMgr.memTrace.totalLength, 1u);
    // These counts pin the small defaults; the dynamic DMA area, for one, comes to 16 * 128 = 2048
    // bytes.
    EXPECT_EQ(root.ioMgr.memInternalIORequests.numElements, 32u);
    EXPECT_EQ(root.ioMgr.memDynamicDma.totalLength, 16u * 128u);
    EXPECT_EQ(root.sasataMgr.memDevices.numElements, 0u);
    EXPECT_EQ(root.sasataMgr.memExpanders.numElements, 10u);
    EXPECT_EQ(root.commMgr.inboundQueue[0].elementNum, 16u);

    // The devices live in a static array; the first handed out is the last.
    Device_t* pFirst = DFL_CONTAINER_OF(root.sasataMgr.freeDeviceList.flink, Device_t, freeLink);
    EXPECT_EQ(pFirst, &gDumpDevices[99]);
    EXPECT_EQ(pFirst->deviceId, 99u);
    // Counts by walking the circular list until it is back at its head, which is no tag itself.
    // With no request outstanding, all 255 tags must be free.
    u32 tags = 0;
    for (DflListEntry_t* e = root.ioMgr.freeHostTagList.flink; e != &root.ioMgr.freeHostTagList;
         e = e->flink) {
        tags++;
    }
    EXPECT_EQ(tags, 0xFFu);
    EXPECT_EQ(root.bindingCapacity, 4u);
}

} // namespace
