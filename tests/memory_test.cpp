// The one uncached block: its size, where every module's regions lie in it,
// and what a re-initialisation keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "controller/dfl_lifecycle.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/found.h"
#include "support/regions.h"

using hbatest::alignUp;
using hbatest::DriverTest;
using hbatest::physOf;

namespace {

// Checks how discovery divides the one uncached block into regions, each described by a
// MemDescriptor_t, and what the driver's pools look like afterwards. Carving happens inside find,
// so registry values and bench faults have to be set before it runs. expectPacked follows a list
// of regions through physical memory and hands back where it ended, which lets the cached regions
// be checked from the end of the DMA ones. Further tests break up the physical pages, make the
// allocation fail, run memory_reinitialize on a used root and vary the pool sizes.
class CarveTest : public DriverTest {
  protected:
    // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The card is therefore returned even after a failed step.
    Card_t* bringUp() {
        bench.addController();
        EXPECT_EQ(bench.load(), STATUS_SUCCESS);
        EXPECT_EQ(bench.find(), SP_RETURN_FOUND);
        return bench.card<Card_t>();
    }

    // Regions follow each other at their alignment, in carve order, and the
    // host address moves with the physical one.
    void expectPacked(const std::vector<hbatest::NamedRegion>& regions, u64 startPhys,
                      u64 blockPhys, u64 blockVirt, u64* pEndPhys) {
        u64 p = startPhys;
        for (const auto& r : regions) {
            // The expected start is the previous end rounded up: if a region ends at 0x1004 and
            // the next has alignment 16, that one must start at 0x1010.
            u64 expected = alignUp(p, r.mem->alignment);
            EXPECT_EQ(physOf(*r.mem), expected) << r.name;
            EXPECT_EQ(physOf(*r.mem) % r.mem->alignment, 0u) << r.name;
            EXPECT_EQ(r.mem->virtPtr - blockVirt, physOf(*r.mem) - blockPhys) << r.name;
            // Padding is not part of a region's length; it lies in the gap before the next region.
            EXPECT_EQ(r.mem->totalLength, r.mem->numElements * r.mem->singleElementLength)
                << r.name;
            uint64_t mapped = 0;
            uint32_t run = 0;
            // The bench translates the host address itself, which checks the driver's physical
            // address independently of its arithmetic. A failed ASSERT returns at once and leaves
            // *pEndPhys unwritten.
            ASSERT_TRUE(bench.pd().memory().toPhysical(
                reinterpret_cast<void*>(static_cast<uintptr_t>(r.mem->virtPtr)), &mapped, &run))
                << r.name;
            EXPECT_EQ(mapped, physOf(*r.mem)) << r.name;
            p = expected + r.mem->totalLength;
        }
        *pEndPhys = p;
    }
};

TEST_F(CarveTest, DefaultRegionsLieAtTheirAlignmentDmaFirstThenCached) {
    Card_t* pCard = bringUp();
    const DflRoot_t& root = pCard->root;
    const MemDescriptor_t& block = pCard->memUncached;
    u64 blockPhys = physOf(block);
    // An address above 4 GiB needs the high half of the physical address, so a region that lost it
    // would fail the checks below.
    EXPECT_GE(blockPhys, 0x100000000ull) << "the block lies above 4 GiB";

    // Sizes with the defaults: 512 KiB event logs, one queue each way of
    // 512 x 64 bytes, a 64 KiB trace.
    auto scratchRoot = std::make_unique<DflRoot_t>();
    DflRoot_t& scratch = *scratchRoot;
    // Only the configuration is copied into the zeroed root, so the sizes are computed from the
    // settings without touching the live root.
    std::memcpy(&scratch.dflConfig, &root.dflConfig, sizeof(scratch.dflConfig));
    // Two 512 KiB logs (1,048,576) and two 32 KiB queues (65,536) make 1,114,112, which leaves 312
    // bytes for the rest. The cached size below is the 65,536-byte trace plus 8 bytes.
    EXPECT_EQ(dfl_comm_get_dma_memory_size(&scratch), 1114424u);
    // The trace buffer is placed at the alignment of its records.
    EXPECT_EQ(dfl_comm_get_cache_memory_size(&scratch), 65544u);
    EXPECT_EQ(block.totalLength, get_dma_memory_size(&scratch) + get_cache_memory_size(&scratch));
    EXPECT_EQ(bench.adapter(0).uncachedLength, block.totalLength);

    u64 dmaEnd = 0;
    expectPacked(hbatest::dmaRegions(root), blockPhys, blockPhys, block.virtPtr, &dmaEnd);
    // The cached regions continue where the DMA regions ended, while offsets are still measured
    // from the start of the block.
    u64 cachedEnd = 0;
    expectPacked(hbatest::cachedRegions(root), dmaEnd, blockPhys, block.virtPtr, &cachedEnd);
    // The end may fall short of the block's length, since room reserved for alignment is not
    // necessarily used up.
    EXPECT_LE(cachedEnd - blockPhys, block.totalLength);

    EXPECT_EQ(root.sasataMgr.memDevices.numElements, 256u);
    EXPECT_EQ(root.sasataMgr.memExpanders.numElements, 128u);
    EXPECT_EQ(root.ioMgr.memInternalIORequests.numElements, 256u);
    EXPECT_EQ(root.ioMgr.memDynamicDma.totalLength, 63u * 512u);
    EXPECT_EQ(root.commMgr.memTrace.totalLength, 0x10000u);
}

// The physical address is looked up again before every module, so a module
// whose first byte does not follow the previous module physically is still
// placed at its alignment.
TEST_F(CarveTest, EveryModuleIsAlignedWhenTheBlockIsNotPhysicallyContiguous) {
    // A first run to learn where the I/O and domain modules begin.
    size_t ioOffset = 0;
    size_t sasataOffset = 0;
    {
        // The probe has its own scope, so it is destroyed before the globals are reset and the
        // second run begins.
        hbatest::Bench probe;
        probe.addController();
        probe.load();
        probe.find();
        Card_t* pCard = probe.card<Card_t>();
        // Offsets from the block's start are kept rather than addresses, because they hold for the
        // second run too: the same settings give the same layout.
        ioOffset = pCard->root.ioMgr.memDynamicDma.virtPtr - pCard->memUncached.virtPtr;
        sasataOffset =
            pCard->root.sasataMgr.habPorts[0].dmaBuffer.virtPtr - pCard->memUncached.virtPtr;
        probe.pd().finish();
    }
    // The driver's globals outlive the probe bench, so they are reset before the driver is loaded
    // again in this process.
    hbatest::resetDriverGlobals();
    bench.addController();
    // The physical pages jump at each module start; the whole block is still
    // reported as one run, so carving sees no shortage.
    bench.adapter(0).faults.uncachedBreaks = {ioOffset, sasataOffset};
    // Past each break the physical address is 0x11000 further on than the host address suggests. A
    // module that merely kept adding to the previous physical address would fail the mapping check
    // below.
    bench.adapter(0).faults.uncachedBreakGap = 0x11000;
    bench.adapter(0).faults.contiguousLength = 0xFFFFFFFFu;
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    const DflRoot_t& root = bench.card<Card_t>()->root;
    // expectPacked cannot be used here, because it demands equal host and physical offsets, which
    // the breaks destroy. Alignment and the true mapping are checked instead.
    for (const auto& r : hbatest::dmaRegions(root)) {
        EXPECT_EQ(physOf(*r.mem) % r.mem->alignment, 0u) << r.name;
        uint64_t mapped = 0;
        uint32_t run = 0;
        ASSERT_TRUE(bench.pd().memory().toPhysical(
            reinterpret_cast<void*>(static_cast<uintptr_t>(r.mem->virtPtr)), &mapped, &run));
        EXPECT_EQ(mapped, physOf(*r.mem)) << r.name;
    }
}

// One way for the block to fail, with the debug text that tells which step noticed it. The first
// two cases leave contiguous at 0, as their own fault is enough.
struct BlockFaultCase {
    // Becomes part of the gtest test name, so it must be unique and made of letters and digits
    // only.
    const char* name;
    bool nullBlock;
    bool zeroPhysical;
    uint32_t contiguous;
    const char* message;
};

class BlockFaultTest : public DriverTest, public ::testing::WithParamInterface<BlockFaultCase> {};

TEST_P(BlockFaultTest, DiscoveryFailsAndReleasesTheRanges) {
    const BlockFaultCase& c = GetParam();
    bench.addController();
    bench.adapter(0).faults.nullUncachedExtension = c.nullBlock;
    bench.adapter(0).faults.zeroPhysicalAddress = c.zeroPhysical;
    bench.adapter(0).faults.contiguousLength = c.contiguous;
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    // Raised before find so that the failure messages reach the debug text.
    gDebgLevel = 1;
    EXPECT_EQ(bench.find(), SP_RETURN_ERROR);
    EXPECT_FALSE(bench.adapter(0).again);
    EXPECT_TRUE(bench.pd().debugContains(c.message)) << bench.pd().debugText();
    EXPECT_TRUE(
        bench.pd().debugContains("HwStorFindAdapter: allocate memory for driver failed.\n"));
    // Whichever step fails, exactly one error log entry is written.
    ASSERT_EQ(bench.adapter(0).errorLog.size(), 1u);
    EXPECT_EQ(bench.adapter(0).errorLog[0].errorCode, 10u);
    EXPECT_EQ(bench.adapter(0).errorLog[0].uniqueId, 149u);
    // A released range keeps its entry here with a null base.
    for (const auto& m : bench.adapter(0).mappings) {
        EXPECT_EQ(m.base, nullptr);
    }
}

// A run of 4096 bytes is too short for the DMA part, which needs 1,114,424 bytes for the
// communication module alone. The last length, 1,154,908 bytes, gets past the DMA part but has no
// room for the 65,544 cached bytes.
INSTANTIATE_TEST_SUITE_P(
    Faults, BlockFaultTest,
    ::testing::Values(BlockFaultCase{"NoBlock", true, false, 0,
                                     "AllocateMemory: StorPortGetUncachedExtension for"},
                      BlockFaultCase{"NoPhysicalAddress", false, true, 0,
                                     "AllocateMemory: get physical address failed.\n"},
                      BlockFaultCase{"DmaPartDoesNotFit", false, false, 4096,
                                     "AllocateMemory: error, dma allocated memory is overflow.\n"},
                      BlockFaultCase{
                          "CachedPartDoesNotFit", false, false, 1114424 + 8 * 1028 + 32260,
                          "AllocateMemory: error, cache allocated memory is overflow.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CarveTest, ReinitialisationKeepsLayoutBindingsPhyAddressesAndTraceAndResetsTheRest) {
    Card_t* pCard = bringUp();
    DflRoot_t& root = pCard->root;
    // Descriptors are copied by value, because pointers into the root would show the state after
    // re-initialisation on both sides of the comparison.
    std::vector<MemDescriptor_t> before;
    for (const auto& r : hbatest::dmaRegions(root)) {
        before.push_back(*r.mem);
    }

    // State that a run leaves behind.
    root.bindingCount = 3;
    // This entry holds both kinds of state: valid belongs to the run and is cleared, while the
    // binding flag and identifier must survive.
    Target_t& slot = root.devmapMgr.targetMap[2][7];
    slot.valid = 1;
    slot.persistentBingding = 1;
    std::strcpy(slot.deviceIdentifier, "5000c50000000001");
    // Differs from the 0x55667788 a fresh bring-up gives, so an address reset to its default would
    // be noticed.
    root.sasataMgr.phys[3].sasAddressLo = 0xDEADBEEF;
    // Pending event acknowledgements are kept, unlike the port fields set below, which go back to
    // their initial values.
    root.sasataMgr.hwEventAckRecords[1].pending = 1;
    root.sasataMgr.habPorts[4].valid = 1;
    root.sasataMgr.habPorts[4].pendingAckPhyId = 4;
    root.sasataMgr.remapDone = 1;
    root.commMgr.inboundQueue[0].producerIdx = 17;
    *reinterpret_cast<u32*>(root.commMgr.memTrace.virtPtr) = 0x55;
    // One tag is taken out so that the count below can show that the free list was rebuilt.
    dfl_list_remove_head(&root.ioMgr.freeHostTagList);

    memory_reinitialize(&root);

    size_t i = 0;
    for (const auto& r : hbatest::dmaRegions(root)) {
        // The whole descriptor is compared, so a changed address, length or alignment would each
        // fail.
        EXPECT_EQ(std::memcmp(&before[i++], r.mem, sizeof(MemDescriptor_t)), 0) << r.name;
    }
    EXPECT_EQ(root.bindingCount, 3u);
    EXPECT_EQ(slot.valid, 0);
    EXPECT_EQ(slot.persistentBingding, 1);
    EXPECT_STREQ(slot.deviceIdentifier, "5000c50000000001");
    // 7 is the state of a freshly built entry, so the kept binding does not carry an old device
    // state with it.
    EXPECT_EQ(slot.deviceState, 7u);
    EXPECT_EQ(root.sasataMgr.phys[3].sasAddressLo, 0xDEADBEEFu);
    EXPECT_EQ(root.sasataMgr.hwEventAckRecords[1].pending, 1u);
    EXPECT_EQ(root.sasataMgr.habPorts[4].valid, 0);
    // The initial value is 255, not 0, so clearing the port to zeros would not be enough.
    EXPECT_EQ(root.sasataMgr.habPorts[4].pendingAckPhyId, 255u);
    EXPECT_EQ(root.sasataMgr.remapDone, 0u);
    EXPECT_EQ(root.commMgr.inboundQueue[0].producerIdx, 0u);
    EXPECT_EQ(*reinterpret_cast<u32*>(root.commMgr.memTrace.virtPtr), 0x55u) << "trace kept";
    EXPECT_TRUE(dfl_list_empty(&root.timerList));

    // Every tag is free again, handed out from the top.
    u32 freeTags = 0;
    // The list is circular: the walk ends on returning to the head, which is not itself an entry.
    for (DflListEntry_t* e = root.ioMgr.freeHostTagList.flink; e != &root.ioMgr.freeHostTagList;
         e = e->flink) {
        freeTags++;
    }
    // The full 65,535 includes the tag removed earlier; without a rebuild the count would be
    // 65,534.
    EXPECT_EQ(freeTags, 0xFFFFu);
    EXPECT_EQ(DFL_CONTAINER_OF(root.ioMgr.freeHostTagList.flink, HostTagNode_t, link)->hostTag,
              0xFFFFu);
}

TEST_F(CarveTest, PoolsAreBuiltHighestIndexFirst) {
    Card_t* pCard = bringUp();
    SasataMgr_t& sasata = pCard->root.sasataMgr;
    // The list links sit inside the records, so the device is found by stepping back from its
    // freeLink member.
    Device_t* pFirst = DFL_CONTAINER_OF(sasata.freeDeviceList.flink, Device_t, freeLink);
    EXPECT_EQ(pFirst->deviceId, 255u);
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        EXPECT_EQ(sasata.habPorts[i].portIndex, i);
        EXPECT_EQ(sasata.habPorts[i].pendingAckPhyId, 255u);
    }
    // Every phy starts with the same 64-bit address, 0x1122334455667788, held as a high and a low
    // word.
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        EXPECT_EQ(sasata.phys[i].sasAddressHi, 0x11223344u);
        EXPECT_EQ(sasata.phys[i].sasAddressLo, 0x55667788u);
    }
    // An entry stores its own map indices, checked here with two different values so that swapped
    // indices would show.
    const Target_t& t = pCard->root.devmapMgr.targetMap[7][255];
    EXPECT_EQ(t.pathId, 7);
    EXPECT_EQ(t.targetId, 255);
    EXPECT_EQ(t.deviceState, 7u);
    EXPECT_EQ(pCard->root.bindingCapacity, 72u);
}

// The pools follow MaxTargets: an odd 7 gives 7 device records and 3
// expander records (the half, rounded down), and the first device handed
// out is the last record.
TEST_F(CarveTest, PoolsFollowAnOddMaxTargets) {
    // Set before bringUp, because the pools are sized during it.
    bench.pd().registry().setDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters", "MaxTargets",
        7);
    Card_t* pCard = bringUp();
    SasataMgr_t& sasata = pCard->root.sasataMgr;
    EXPECT_EQ(sasata.memDevices.numElements, 7u);
    EXPECT_EQ(sasata.memExpanders.numElements, 3u);
    // The lists are as long as the pools, so no record is in use or missing after bring-up.
    EXPECT_EQ(hbatest::listLength(&sasata.freeDeviceList), 7u);
    EXPECT_EQ(hbatest::listLength(&sasata.freeExpanderList), 3u);
    // Device numbers start at 0, so the last of 7 records is 6.
    EXPECT_EQ(DFL_CONTAINER_OF(sasata.freeDeviceList.flink, Device_t, freeLink)->deviceId, 6u);
}

} // namespace
