// Driver entry and adapter discovery, end to end through the stand-in and
// the controller model.
#include <gtest/gtest.h>

#include "osi_card.h"
#include "osi_registry.h"
#include "osi_entry.h"
#include "support/bench.h"

using hbatest::DriverTest;

namespace {

// ---- driver entry ------------------------------------------------------------------------------

TEST_F(DriverTest, NormalLoadRegistersEveryProfileRowWithTheNormalCallbacks) {
    // Registration goes in profile row order, so the first recorded entry belongs to 11F8/8001 and
    // the second to 117C/0042. The arrays below are indexed alongside the recorded entries and
    // have to follow any change of that order.
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    const auto& regs = bench.pd().registrations();
    ASSERT_EQ(regs.size(), 2u);
    const char* vendors[] = {"11F8", "117C"};
    const char* devices[] = {"8001", "0042"};
    for (size_t i = 0; i < regs.size(); i++) {
        const HW_INITIALIZATION_DATA& r = regs[i];
        // The size is a literal, so a change in the structure's layout fails here, where a sizeof
        // would simply follow it.
        EXPECT_EQ(r.HwInitializationDataSize, 136u);
        EXPECT_EQ(r.AdapterInterfaceType, PCIBus);
        EXPECT_EQ(r.NumberOfAccessRanges, 6u);
        EXPECT_TRUE(r.NeedPhysicalAddresses && r.TaggedQueuing && r.AutoRequestSense &&
                    r.MultipleRequestPerLu);
        EXPECT_FALSE(r.MapBuffers);
        EXPECT_EQ(r.DeviceExtensionSize, sizeof(Card_t));
        EXPECT_NE(r.HwInterrupt, nullptr);
        EXPECT_NE(r.HwInitialize, nullptr);
        EXPECT_NE(r.HwBuildIo, nullptr);
        EXPECT_EQ(r.VendorIdLength, 4u);
        // The ids are compared as exactly four characters, the length the registration declares,
        // so the check does not rely on a terminator behind them.
        EXPECT_EQ(std::string(static_cast<const char*>(r.VendorId), 4), vendors[i]);
        EXPECT_EQ(std::string(static_cast<const char*>(r.DeviceId), 4), devices[i]);
    }
}

TEST_F(DriverTest, DumpLoadRegistersTheDumpCallbacksWithoutAnInterruptRoutine) {
    ASSERT_EQ(bench.load(/*dump=*/true), STATUS_SUCCESS);
    const auto& regs = bench.pd().registrations();
    ASSERT_EQ(regs.size(), 2u);
    for (const HW_INITIALIZATION_DATA& r : regs) {
        EXPECT_EQ(r.HwInterrupt, nullptr);
        // The dump registration asks for less room than a whole Card_t, so code that runs in a
        // dump load cannot count on every field of the normal card being there.
        EXPECT_LT(r.DeviceExtensionSize, sizeof(Card_t));
        EXPECT_NE(r.HwFindAdapter, nullptr);
    }
}

// The first row's registration is made to fail and the second is left to succeed. One recorded
// registration together with overall success shows that the loop goes on after a failed row and
// that the earlier failure does not leak into the result.
TEST_F(DriverTest, OneSuccessfulRegistrationMakesDriverEntrySucceed) {
    bench.pd().setInitializeStatus(0, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(bench.load(), STATUS_SUCCESS);
    EXPECT_EQ(bench.pd().registrations().size(), 1u);
}

// With no row registered, the returned value is the lowest of the failures when compared as
// unsigned numbers: STATUS_UNSUCCESSFUL (0xC0000001) lies below STATUS_INSUFFICIENT_RESOURCES
// (0xC000009A).
TEST_F(DriverTest, DriverEntryReturnsTheSmallestFailureWhenNothingRegisters) {
    bench.pd().setInitializeStatus(0, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    bench.pd().setInitializeStatus(1, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(bench.load(), static_cast<ULONG>(STATUS_UNSUCCESSFUL));
}

// ---- claiming the adapter ----------------------------------------------------------------------

struct IdCase {
    uint16_t vendor;
    uint16_t device;
    ULONG expected;
};

// Each parameter pairs an id case with a flag that selects the normal or the dump load, so both
// builds are held to the same claim rules.
class ClaimTest : public DriverTest,
                  public ::testing::WithParamInterface<std::tuple<IdCase, bool>> {};

TEST_P(ClaimTest, ClaimsOnlyTheProfileIdsInBothBuilds) {
    const IdCase& c = std::get<0>(GetParam());
    bool dump = std::get<1>(GetParam());
    model::ControllerConfig config;
    config.vendorId = c.vendor;
    config.deviceId = c.device;
    bench.addController(config);
    ASSERT_EQ(bench.load(dump), STATUS_SUCCESS);
    EXPECT_EQ(bench.find(), c.expected);
    // A claimed adapter asks the port driver to call again for a further one; a refused adapter
    // must leave the flag FALSE.
    EXPECT_EQ(bench.adapter(0).again, c.expected == SP_RETURN_FOUND ? TRUE : FALSE);
    if (c.expected != SP_RETURN_FOUND) {
        for (const auto& m : bench.adapter(0).mappings) {
            EXPECT_EQ(m.base, nullptr) << "a refused adapter keeps no register mapping";
        }
    }
}

// Five id pairs times two builds give ten tests. The pair 0x117C/0x8001 joins the vendor of one
// profile row to the device of the other, so it fails if the two ids are matched separately
// instead of as one row.
INSTANTIATE_TEST_SUITE_P(
    Ids, ClaimTest,
    ::testing::Combine(::testing::Values(IdCase{0x11F8, 0x8001, SP_RETURN_FOUND},
                                         IdCase{0x117C, 0x0042, SP_RETURN_FOUND},
                                         IdCase{0x11F8, 0x8002, SP_RETURN_ERROR},
                                         IdCase{0x117C, 0x8001, SP_RETURN_ERROR},
                                         IdCase{0x11F9, 0x8001, SP_RETURN_ERROR}),
                       ::testing::Bool()));

TEST_F(DriverTest, ClaimedAdapterRecordsItsIdsRangesAndPortConfiguration) {
    bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    Card_t* pCard = bench.card<Card_t>();
    const HwMgr_t& hw = pCard->root.hwMgr;
    EXPECT_EQ(pCard->vid, 0x11F8);
    EXPECT_EQ(pCard->did, 0x8001);
    // Finding the adapter does not bring the chip up: right after the claim it must still be
    // marked as not ready.
    EXPECT_EQ(pCard->chipStatus, CHIP_STATUS_NOT_READY);
    EXPECT_EQ(pCard->root.pCard, pCard);
    EXPECT_EQ(hw.busNumber, bench.adapter(0).bus);

    // BAR0/1 and BAR2/3 are 64-bit pairs; BAR4 and BAR5 stand alone.
    const u8 expectedBarMap[6] = {0, 0, 1, 1, 2, 3};
    // barMap turns a BAR number into a range number. The two part after the first pair, because a
    // 64-bit BAR occupies two registers: BAR2 is range 1, BAR4 is range 2 and BAR5 is range 3.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(hw.barMap[i], expectedBarMap[i]) << "BAR " << i;
    }
    // These arrays are indexed by range, not by BAR number. The physical start must equal the
    // model's, while the mapped base just has to be non-zero, since its value is up to the
    // mapping.
    auto ranges = bench.controller(0).accessRanges();
    for (unsigned i = 0; i < ranges.size(); i++) {
        EXPECT_EQ(hw.rangePhysical[i], ranges[i].start);
        EXPECT_NE(hw.rangeBase[i], 0u);
    }
    EXPECT_EQ(hw.MemBase, hw.rangeBase[0]);
    EXPECT_EQ(hw.IoBase, hw.rangeBase[1]);

    const PORT_CONFIGURATION_INFORMATION& pc = bench.adapter(0).portConfig;
    EXPECT_EQ(pc.MaximumNumberOfTargets, 255);
    EXPECT_EQ(pc.NumberOfPhysicalBreaks, 255u);
    EXPECT_EQ(pc.MaximumTransferLength, 0xFFFFFFFFu);
    EXPECT_EQ(pc.NumberOfBuses, 8);
    // Both bits are expected: the miniport has to add its own to the system's bit, not overwrite
    // it.
    EXPECT_EQ(pc.Dma64BitAddresses, SCSI_DMA64_SYSTEM_SUPPORTED | SCSI_DMA64_MINIPORT_SUPPORTED);
    EXPECT_EQ(pc.MapBuffers, STOR_MAP_NON_READ_WRITE_BUFFERS);
    EXPECT_EQ(pc.SynchronizationModel, StorSynchronizeFullDuplex);
    EXPECT_TRUE(pc.ScatterGather && pc.Master && pc.CachesData && pc.ResetTargetSupported &&
                pc.WmiDataProvider);
    // CHAR may be signed, in which case 0xFF would widen to -1 and never equal 255; the cast to
    // UCHAR prevents that.
    for (CHAR id : pc.InitiatorBusId) {
        EXPECT_EQ(static_cast<UCHAR>(id), 0xFF);
    }
}

struct RangeFaultCase {
    const char* name;
    // Index of the access range whose mapping comes back as null, counted in ranges and not in BAR
    // numbers.
    int nullRange;
    ULONG expected;
    const char* message;
};

class RangeFaultTest : public DriverTest, public ::testing::WithParamInterface<RangeFaultCase> {};

// MemBase comes from the profile's first range, IoBase from its second; only
// MemBase is required.
TEST_P(RangeFaultTest, OnlyMemBaseIsRequired) {
    const RangeFaultCase& c = GetParam();
    bench.addController();
    bench.adapter(0).faults.nullDeviceBaseRange = c.nullRange;
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    Card_t* pCard = nullptr;
    // Raised before find, because the message checked below is written while the adapter is being
    // claimed.
    gDebgLevel = 1;
    EXPECT_EQ(bench.find(), c.expected);
    pCard = bench.card<Card_t>();
    EXPECT_TRUE(bench.pd().debugContains(c.message)) << bench.pd().debugText();
    if (c.expected == SP_RETURN_ERROR) {
        // Losing MemBase must leave exactly one entry in the error log, so the refusal is neither
        // silent nor reported twice.
        ASSERT_EQ(bench.adapter(0).errorLog.size(), 1u);
        EXPECT_EQ(bench.adapter(0).errorLog[0].errorCode, 10u);
        EXPECT_EQ(bench.adapter(0).errorLog[0].uniqueId, 84u);
    } else if (c.nullRange == 1) {
        // Without IoBase the interrupt mode is not detected: legacy, one vector.
        EXPECT_EQ(pCard->root.hwMgr.interruptMode, 0u);
        EXPECT_EQ((pCard->root.dflConfig.interruptVectorInfo >> 8) & 0xFF, 1u);
    }
}

// Range 0 alone refuses the adapter; ranges 1 and 2 are reported and the claim goes on. The Window
// message stops after the range number because debugContains looks for a part of the text, so
// whatever follows is not checked.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeFaultTest,
    ::testing::Values(RangeFaultCase{"MemBase", 0, SP_RETURN_ERROR,
                                     "HardwareGetConfig: MemBase address is NULL\n"},
                      RangeFaultCase{"IoBase", 1, SP_RETURN_FOUND,
                                     "HardwareGetConfig: IoBase address is NULL\n"},
                      RangeFaultCase{"Window", 2, SP_RETURN_FOUND,
                                     "HardwareGetConfig: Get Device Failed. Ranges[2]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, UnreadableConfigurationSpaceIsRefusedAndLogged) {
    bench.addController();
    // 64 bytes cover the standard PCI header, ids included, but not the capabilities behind it.
    // Such a short read must refuse the adapter even though its ids could be matched.
    bench.adapter(0).faults.getBusDataBytes = 64;
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    EXPECT_EQ(bench.find(), SP_RETURN_ERROR);
    ASSERT_EQ(bench.adapter(0).errorLog.size(), 1u);
    EXPECT_EQ(bench.adapter(0).errorLog[0].uniqueId, 84u);
}

// ---- interrupt mode ----------------------------------------------------------------------------

struct InterruptCase {
    // Becomes the suffix of the test's name, so it has to be unique in the suite and may hold just
    // letters, digits and underscores.
    const char* name;
    model::InterruptMode mode;
    // A power of two: 0 stands for one vector and 2 for four.
    unsigned msiEnabledLog2;
    unsigned msixTableSize;
    std::vector<unsigned> zeroEntries;
    uint32_t msixTableOffset;
    bool disabled;
    u32 expectedMode;
    u32 expectedAllocated;
    // 0 means that the requested count is not checked, as in the legacy cases.
    u32 expectedRequested;
};

class InterruptModeTest : public DriverTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptModeTest, DetectsModeAndVectors) {
    const InterruptCase& c = GetParam();
    model::ControllerConfig config;
    config.interruptMode = c.mode;
    // The capability offers 2^3 = 8 vectors, which is where the 8 requested vectors of the MSI
    // cases come from, however many are enabled.
    config.msiCapableLog2 = 3;
    config.msiEnabledLog2 = c.msiEnabledLog2;
    config.msixTableSize = c.msixTableSize;
    config.msixZeroAddressEntries = c.zeroEntries;
    config.msixTableOffset = c.msixTableOffset;
    config.capabilityDisabled = c.disabled;
    bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    const HwMgr_t& hw = bench.card<Card_t>()->root.hwMgr;
    EXPECT_EQ(hw.interruptMode, c.expectedMode);
    EXPECT_EQ(hw.vectorsAllocated, c.expectedAllocated);
    if (c.expectedRequested) {
        EXPECT_EQ(hw.vectorsRequested, c.expectedRequested);
    }
    // The driver layer keeps the count in bits 8-15 and chooses its
    // interrupt operations by it.
    u32 info = bench.card<Card_t>()->root.dflConfig.interruptVectorInfo;
    EXPECT_EQ((info >> 8) & 0xFF, c.expectedAllocated);
    EXPECT_EQ(info & 0xFF, 3u);
    // The choice follows the vector count and not the mode: MSI or MSI-X with a single vector uses
    // the same check as legacy, while MSI with four vectors uses the MSI-X one.
    EXPECT_EQ(hw.interruptOps.isOurInterrupt, c.expectedAllocated == 1
                                                  ? dfl_hw_odr_is_our_interrupt
                                                  : dfl_hw_msix_is_our_interrupt);
}

// An unprogrammed entry ends the count but is itself included, so entry 5 gives 6 vectors. In the
// last case 16 entries of 16 bytes from 0xFFF8 would end at 0x100F8, past the 0x10000 range: the
// mode stays 2 and the request 16, but one vector is allocated.
INSTANTIATE_TEST_SUITE_P(
    Modes, InterruptModeTest,
    ::testing::Values(
        InterruptCase{"Legacy", model::InterruptMode::Legacy, 0, 16, {}, 0x2000, false, 0, 1, 0},
        InterruptCase{"MsiOne", model::InterruptMode::Msi, 0, 16, {}, 0x2000, false, 1, 1, 8},
        InterruptCase{"MsiFour", model::InterruptMode::Msi, 2, 16, {}, 0x2000, false, 1, 4, 8},
        InterruptCase{"Msix16", model::InterruptMode::Msix, 0, 16, {}, 0x2000, false, 2, 16, 16},
        InterruptCase{"MsixStopsAtUnprogrammedEntry",
                      model::InterruptMode::Msix,
                      0,
                      16,
                      {5},
                      0x2000,
                      false,
                      2,
                      6,
                      16},
        InterruptCase{"MsixDisabled", model::InterruptMode::Msix, 0, 16, {}, 0x2000, true, 0, 1, 0},
        // The table offset comes from the device: one that leaves the mapped
        // range falls back to a single vector instead of reading past it.
        InterruptCase{"MsixTableOutsideRange",
                      model::InterruptMode::Msix,
                      0,
                      16,
                      {},
                      0xFFF8,
                      false,
                      2,
                      1,
                      16}),
    [](const auto& info) { return std::string(info.param.name); });

struct MsixTableCase {
    const char* name;
    // The BAR number as the MSI-X capability gives it, so 2 means range 1, 4 means range 2 and 5
    // means range 3.
    unsigned bir;
    uint32_t offset;
    std::vector<unsigned> zeroEntries;
    u32 expectedAllocated;
};

class MsixTableTest : public DriverTest, public ::testing::WithParamInterface<MsixTableCase> {};

// The table lies in the BAR that its indicator names (the model's ranges are
// 64 KiB each) and is read there; an indicator that names no range, or a
// table that leaves its range, gives one vector.
TEST_P(MsixTableTest, TableIsReadInTheBarItsIndicatorNames) {
    const MsixTableCase& c = GetParam();
    model::ControllerConfig config;
    config.interruptMode = model::InterruptMode::Msix;
    config.msixTableSize = 16;
    config.msixTableBir = c.bir;
    config.msixTableOffset = c.offset;
    config.msixZeroAddressEntries = c.zeroEntries;
    bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    const HwMgr_t& hw = bench.card<Card_t>()->root.hwMgr;
    EXPECT_EQ(hw.interruptMode, 2u);
    EXPECT_EQ(hw.vectorsRequested, 16u);
    EXPECT_EQ(hw.vectorsAllocated, c.expectedAllocated);
}

// The table takes 16 * 16 = 256 bytes. At 0x10000 - 256 it ends exactly at the range's end and
// counts in full; at 0x10000 - 248 it runs 8 bytes over. Bar5Outside still has room for eight
// entries, yet gives one vector: a table that does not fit is dropped whole, not cut short.
// Indicators 1 and 3 must be refused although barMap holds a range number for them.
INSTANTIATE_TEST_SUITE_P(
    Bars, MsixTableTest,
    ::testing::Values(MsixTableCase{"Bar0Inside", 0, 0x2000, {}, 16},
                      MsixTableCase{"Bar0InsideStopsAtEntry5", 0, 0x2000, {5}, 6},
                      MsixTableCase{"Bar0LastEntryAtTheEnd", 0, 0x10000 - 256, {}, 16},
                      MsixTableCase{"Bar0Outside", 0, 0x10000 - 248, {}, 1},
                      MsixTableCase{"Bar2Inside", 2, 0x8000, {5}, 6},
                      MsixTableCase{"Bar2Outside", 2, 0xFFF8, {}, 1},
                      MsixTableCase{"Bar4Inside", 4, 0x4000, {9}, 10},
                      MsixTableCase{"Bar4Outside", 4, 0x10000 - 8, {}, 1},
                      MsixTableCase{"Bar5Inside", 5, 0x0, {2}, 3},
                      MsixTableCase{"Bar5Outside", 5, 0x10000 - 128, {}, 1},
                      // Upper halves of the two 64-bit BARs, and the reserved values.
                      MsixTableCase{"Bar1UpperHalf", 1, 0x2000, {}, 1},
                      MsixTableCase{"Bar3UpperHalf", 3, 0x2000, {}, 1},
                      MsixTableCase{"Reserved6", 6, 0x2000, {}, 1},
                      MsixTableCase{"Reserved7", 7, 0x2000, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The capability list comes from the device: a list that loops must not
// hang discovery.
TEST_F(DriverTest, LoopingCapabilityListEndsInLegacyMode) {
    model::ControllerConfig config;
    // With the capability disabled no interrupt mode ends the search early, so the walk has to
    // stop by its own limit. The test returning at all is part of the check.
    config.capabilityDisabled = true;
    config.loopCapabilityList = true;
    bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    EXPECT_EQ(bench.card<Card_t>()->root.hwMgr.interruptMode, 0u);
    EXPECT_EQ(bench.card<Card_t>()->root.hwMgr.vectorsAllocated, 1u);
}

// A capability may sit as high as 0xFC: the walk goes on past it to MSI.
TEST_F(DriverTest, CapabilityAtTheTopOfConfigurationSpaceDoesNotEndTheWalk) {
    model::ControllerConfig config;
    config.interruptMode = model::InterruptMode::Msi;
    config.msiCapableLog2 = 3;
    config.msiEnabledLog2 = 2;
    // Offset 0xFC is the last aligned dword of the 256-byte space. If the walk stopped there, MSI
    // would go unseen and the result would be mode 0 with one vector instead of mode 1 with 2^2 =
    // 4.
    config.capabilityAtTop = true;
    bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    EXPECT_EQ(bench.card<Card_t>()->root.hwMgr.interruptMode, 1u);
    EXPECT_EQ(bench.card<Card_t>()->root.hwMgr.vectorsAllocated, 4u);
}

} // namespace

namespace {

// A driver object without a registry path still loads the normal build, on
// its defaults.
TEST_F(DriverTest, DriverObjectWithoutRegistryPathLoadsTheNormalBuild) {
    bench.addController();
    // The lambda drops whatever registry path it is handed and passes null to DriverEntry, keeping
    // the driver object.
    ULONG status = bench.pd().loadDriver(
        [](PVOID driverObject, PVOID) -> ULONG { return DriverEntry(driverObject, nullptr); },
        false);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_FALSE(bench.pd().registrations().empty());
    // A dump load registers no interrupt routine, so a non-null one proves that the normal build
    // was chosen.
    EXPECT_NE(bench.pd().registrations().front().HwInterrupt, nullptr);
    EXPECT_EQ(bench.find(), SP_RETURN_FOUND);
    EXPECT_EQ(bench.card<Card_t>()->root.dflConfig.InitialHoldTime, 40u);
}

// Queue sizes each within their table fields can still add up to more than
// one block can describe. The registry reader takes no such combination, so
// the adapter is claimed on what it took; a configuration that got past it
// would still be refused by discovery instead of carved short.
TEST_F(DriverTest, QueueSizesWhoseSumCannotBeDescribedAreRefused) {
    const char* kParameters =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters";
    // Set through the registry, so that the level is already in force when load reads the queue
    // sizes and reports those it refuses.
    bench.pd().registry().setDword(kParameters, "DebugLevel", 2);
    bench.pd().registry().setDword(kParameters, "NumInboundQueues", 64);
    bench.pd().registry().setDword(kParameters, "IBQueueNumElements", 65535);
    bench.pd().registry().setDword(kParameters, "IBQueueElementSize", 16380);
    bench.addController();
    bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    EXPECT_TRUE(bench.pd().debugContains("IBQueueNumElements = 65535 refused"));
    EXPECT_TRUE(bench.pd().debugContains("IBQueueElementSize = 16380 refused"));
    // A refused value does not cost the adapter: it is claimed with the settings that were
    // accepted.
    EXPECT_EQ(bench.find(0), SP_RETURN_FOUND);

    // Written straight into the shared template, after load and after the first find, to get round
    // the registry reader's checks for the second adapter. One queue takes 65535 * 16380 =
    // 1,073,463,300 bytes, which fits in 32 bits; 64 of them take 68,701,651,200, about sixteen
    // times what 32 bits can hold.
    gConfigTemplate.NumInboundQueues = 64;
    gConfigTemplate.IBQueueNumElements = 65535;
    gConfigTemplate.IBQueueElementSize = 16380;
    gDebgLevel = 1;
    EXPECT_EQ(bench.find(1), SP_RETURN_ERROR);
    EXPECT_TRUE(bench.pd().debugContains("AllocateMemory: the configured sizes need more memory"));
    // The refusal has to come before the port driver is asked for uncached memory, so no request
    // with a wrapped or shortened size can go out.
    EXPECT_EQ(bench.adapter(1).uncachedRequests, 0u);
}

} // namespace
