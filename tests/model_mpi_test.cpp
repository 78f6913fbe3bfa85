// The controller model's MPI configuration: the main table it publishes,
// the host words it takes on the configuration-update doorbell, the checks
// that make it refuse a table, the index registers it reports, the
// configuration reset, and the per-phy registers behind the window.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/host_rig.h"

using namespace model;

namespace {

// Offsets inside SPC_BAR_MPI. The two queue tables are published relative to the main table, so
// the base is added here once. Entry i of the inbound table is then kIq + 32 * i, and entry i of
// the outbound table kOq + 36 * i.
constexpr uint32_t kT = mpi::kMainTable;
constexpr uint32_t kIq = kT + mpi::kIqTableOffset;
constexpr uint32_t kOq = kT + mpi::kOqTableOffset;

ControllerConfig withFirmware(const FirmwareConfig& fw) {
    ControllerConfig config;
    config.firmware = fw;
    return config;
}

// Rings the configuration-update doorbell and waits for it as a host does;
// returns the general status word.
uint32_t ringUpdate(HostRig& rig) {
    // Bit 0 of IBDB asks for the update and the controller clears it when it has finished. The
    // poll returns how many 10 us polls it took, or 0 when 200000 us pass with the bit still set,
    // so the status word is meaningful only if that expectation holds.
    rig.write(SPC_BAR_MSGU, IBDB, 1);
    EXPECT_NE(rig.poll(SPC_BAR_MSGU, IBDB, 1, 0, 200000), 0u);
    return rig.gst();
}

// ---- the main table -------------------------------------------------------------------------

TEST(ModelMpi, MainTableDescribesTheControllerAndItsTables) {
    HostRig rig;
    uint32_t t = rig.tableOffset();
    EXPECT_EQ(t, kT);
    // The top six bits of the scratch pad name the BAR that holds the table; the low 26 bits are
    // the table's offset in it.
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD0) >> 26, 0x24u);
    auto word = [&](uint32_t f) { return rig.read(SPC_BAR_MPI, t + f); };
    EXPECT_EQ(word(0x00), 0x584D4C54u);
    EXPECT_EQ(word(0x04), 1u);
    EXPECT_EQ(word(0x08), 0x01080000u) << "version 1.8.0";
    EXPECT_EQ(word(0x0C), 1024u);
    EXPECT_EQ(word(0x10), 1024u << 16 | 256u);
    EXPECT_EQ(word(0x14) & 0xFFFF, 0x4040u) << "64 inbound and 64 outbound queues";
    // The phy count is a six-bit field starting at bit 19 of the same word whose low two bytes
    // hold the queue counts, 0x40 each.
    EXPECT_EQ((word(0x14) >> 16 >> 3) & 0x3F, 8u) << "numOfPHYs";
    EXPECT_EQ(word(0x18), mpi::kGstOffset);
    EXPECT_EQ(word(0x1C), mpi::kIqTableOffset);
    EXPECT_EQ(word(0x20), mpi::kOqTableOffset);
    EXPECT_EQ(word(0x74), mpi::kMsguDumpArea);
    EXPECT_EQ(word(0x78), 0x4000u);
    EXPECT_EQ(word(0x7C), mpi::kIopDumpArea);
    EXPECT_EQ(word(0x80), 0x4000u);
    EXPECT_EQ(word(0x84), 0u);
    EXPECT_EQ(word(0x88), mpi::kAnalogTableOffset);
    // The tables do not overlap one another or the index registers.
    EXPECT_LE(kT + mpi::kGstOffset + mpi::kGstSize, kIq);
    // The space is reserved for all 64 entries whether configured or not: 64 * 32 = 2048 bytes
    // inbound and 64 * 36 = 2304 bytes outbound. Moving a table offset closer than that would let
    // one queue's entry overwrite another table.
    EXPECT_LE(kIq + 64 * 32, kOq);
    EXPECT_LE(kOq + 64 * 36, kT + mpi::kAnalogTableOffset);
    EXPECT_LE(kT + mpi::kAnalogTableOffset + 400, mpi::kInboundProducerRegs);
}

TEST(ModelMpi, TableFieldsFollowTheKnobs) {
    FirmwareConfig fw;
    fw.versionMajor = 1;
    fw.versionMinor = 7;
    fw.versionSubMinor = 0x13;
    fw.releaseType = 2;
    fw.releaseVariant = 1;
    fw.hdaWord = 0x9;
    fw.msguDumpLength = 4098;
    fw.iopDumpLength = 8192;
    fw.sp0Bar = 0x18;
    fw.tableSignature = 0x12345678;
    HostRig rig(withFirmware(fw));
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD0), kT | 0x18u << 26);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kT + 0x00), 0x12345678u);
    // One byte each for major, minor and sub-minor, then the variant in the high nibble and the
    // type in the low nibble of the last byte: 1, 7, 0x13 and 1 << 4 | 2 give 0x01071312.
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kT + 0x08), 0x01071312u);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kT + 0x84), 9u);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kT + 0x78), 4098u);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kT + 0x80), 8192u);
    // The dump areas hold a pattern up to their lengths.
    EXPECT_EQ(rig.read(SPC_BAR_MPI, mpi::kMsguDumpArea + 4), 0x4D000001u);
    // Each pattern word carries its own word index in the low bits, so byte 4096 holds index
    // 0x400. The length of 4098 ends inside this word, yet the word reads whole; the one at 4100
    // is the first to read zero.
    EXPECT_EQ(rig.read(SPC_BAR_MPI, mpi::kMsguDumpArea + 4096), 0x4D000400u);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, mpi::kMsguDumpArea + 4100), 0u);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, mpi::kIopDumpArea + 8188), 0x490007FFu);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, mpi::kIopDumpArea + 8192), 0u);
    EXPECT_EQ(rig.waitForTable(), 1) << "neither BAR5 nor the signature";
}

// ---- taking a configuration -----------------------------------------------------------------

TEST(ModelMpi, ValidTableIsTakenAndTheIndexRegistersReported) {
    ControllerConfig config;
    RigQueues q;
    // The two counts differ, so at i == 2 the inbound entry must read zero while the outbound one
    // is filled in. Mixing up the tables would fail there.
    q.inbound = 2;
    q.outbound = 3;
    q.ibDepth = 16;
    q.obDepth = 32;
    q.ibSize = 128;
    q.ibPriority = 1;
    q.hostConfigWord = 0x04030201;
    q.fatalErrorInterrupt = 0x00010103;
    q.vector = 5;
    HostRig rig(config, q);
    ASSERT_EQ(rig.waitForTable(), 0);
    rig.writeHostTables();
    EXPECT_EQ(rig.c().firmware().appliedConfig().taken, false) << "applied only on the doorbell";
    EXPECT_EQ(ringUpdate(rig), 1u);
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD2), 7u) << "bit 2 set once MPI is up";

    for (unsigned i = 0; i < 64; i++) {
        uint32_t iq = kIq + 32 * i, oq = kOq + 36 * i;
        bool in = i < 2, out = i < 3;
        // The controller writes the BAR and offset of each index register back into the entry, but
        // only for configured queues. Registers are four bytes apart, so queue 1 gets 0x2004,
        // 0x2204 and 0x2404, and 64 queues need 0x100 bytes of each 0x200 block.
        EXPECT_EQ(rig.read(SPC_BAR_MPI, iq + 20), in ? 0x24u : 0u) << i;
        EXPECT_EQ(rig.read(SPC_BAR_MPI, iq + 24), in ? 0x2000u + 4 * i : 0u) << i;
        EXPECT_EQ(rig.read(SPC_BAR_MPI, oq + 20), out ? 0x24u : 0u) << i;
        EXPECT_EQ(rig.read(SPC_BAR_MPI, oq + 24), out ? 0x2200u + 4 * i : 0u) << i;
        EXPECT_EQ(rig.read(SPC_BAR_MPI, oq + 32), out ? 0x2400u + 4 * i : 0u) << i;
    }

    const AppliedConfig& a = rig.c().firmware().appliedConfig();
    EXPECT_TRUE(a.taken);
    EXPECT_EQ(a.hostConfigWord, 0x04030201u);
    EXPECT_EQ(a.fatalErrorInterrupt, 0x00010103u);
    EXPECT_EQ(a.aap1EventLogSize, 0x1000u);
    EXPECT_EQ(a.iopEventLogOption, 3u);
    EXPECT_TRUE(a.analogTableZeroed);
    // Depth sits in the low half, element size from bit 16 and priority from bit 30: 16, 128 and 1
    // make 0x40800010.
    EXPECT_EQ(a.iq[1].word0, 16u | 128u << 16 | 1u << 30);
    EXPECT_EQ(a.iq[1].base, rig.ibRing(1));
    EXPECT_EQ(a.iq[1].ciShadow, rig.ciShadowAddress(1));
    EXPECT_EQ(a.oq[2].depth, 32u);
    EXPECT_TRUE(a.oq[2].interruptEnable);
    EXPECT_EQ(a.oq[2].vector, 5u);
    EXPECT_EQ(a.oq[2].piShadow, rig.piShadowAddress(2));
    EXPECT_EQ(a.iq[2].depth, 0u);

    const InboundQueueState& ib = rig.c().queues().inbound(1);
    EXPECT_TRUE(ib.configured);
    EXPECT_EQ(ib.priority, 1u);
    EXPECT_FALSE(rig.c().queues().inbound(2).configured);
    EXPECT_TRUE(rig.c().queues().outbound(2).configured);
    EXPECT_EQ(rig.c().firmware().lastBringUp().lastReset, ResetKind::None);
    EXPECT_STREQ(rig.c().firmware().cameUp(), "from power-on");
    EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();
}

TEST(ModelMpi, ShadowsAreZeroedAndAnalogTableIsOnlyRecorded) {
    HostRig rig;
    ASSERT_EQ(rig.waitForTable(), 0);
    // Non-zero values are planted first, so the zeros expected after the doorbell cannot be just
    // memory that was never written.
    rig.memory.write32(rig.ciShadowAddress(0), 77);
    rig.memory.write32(rig.piShadowAddress(0), 88);
    rig.writeHostTables();
    // Written after the host tables, so the non-zero word is there when the doorbell rings. It
    // does not spoil the configuration: the status is still 1, and only analogTableZeroed turns
    // false.
    rig.write(SPC_BAR_MPI, kT + mpi::kAnalogTableOffset + 44, 0x1234);
    EXPECT_EQ(ringUpdate(rig), 1u);
    EXPECT_EQ(rig.ciShadow(0), 0u);
    EXPECT_EQ(rig.piShadow(0), 0u);
    EXPECT_FALSE(rig.c().firmware().appliedConfig().analogTableZeroed);
}

// Faults of the table: each changes what the host wrote before ringing.
struct RefuseCase {
    const char* name;
    // Runs after writeHostTables() and before the doorbell. It must leave the rest of the table
    // valid, or another check may refuse it with a different code.
    std::function<void(HostRig&)> spoil;
    uint16_t code;
    // Searched for as a substring of the collected error text, so it needs only the part that
    // identifies the check.
    const char* message;
};

class ModelRefuseTest : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(ModelRefuseTest, InvalidTableIsRefusedWithItsCodeAndMpiStateZero) {
    HostRig rig;
    ASSERT_EQ(rig.waitForTable(), 0);
    rig.writeHostTables();
    GetParam().spoil(rig);
    uint32_t status = ringUpdate(rig);
    // A refusal puts the code in the upper half of the status word and leaves the low half, with
    // the MPI state, at zero. Comparing the whole word checks both.
    EXPECT_EQ(status, uint32_t(GetParam().code) << 16) << std::hex << status;
    EXPECT_EQ(rig.c().firmware().appliedConfig().refusedWith, GetParam().code);
    EXPECT_FALSE(rig.c().firmware().appliedConfig().taken);
    EXPECT_FALSE(rig.c().queues().inbound(0).configured);
    EXPECT_FALSE(rig.c().queues().outbound(0).configured);
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kIq + 24), 0u) << "no index register reported";
    EXPECT_EQ(rig.read(SPC_BAR_MSGU, SCRATCH_PAD2) & 4, 0u);
    EXPECT_GE(rig.c().errors().count(ErrorKind::ConfigRefused), 1u);
    EXPECT_NE(rig.c().errors().text().find(GetParam().message), std::string::npos)
        << rig.c().errors().text();

    // Fixed, the same table is taken on the next doorbell.
    rig.c().errors().clear();
    // Writing all host words again replaces the spoiled ones, and clearing the errors first keeps
    // the earlier refusal out of the final check. A refusal must therefore leave the controller
    // ready for a new doorbell, with no reset between.
    rig.writeHostTables();
    EXPECT_EQ(ringUpdate(rig), 1u);
    EXPECT_TRUE(rig.c().errors().empty()) << rig.c().errors().text();
}

// The offset counts from the start of the BAR, not from the main table, so callers pass kT, kIq or
// kOq plus the field.
void setWord(HostRig& rig, uint32_t offset, uint32_t value) {
    rig.write(SPC_BAR_MPI, offset, value);
}

// Several cases sit right at a limit. An outbound element of 63 bytes is one short of 64, vector
// 16 is one past the last of 16, and 513 inbound elements of 64 bytes need 32832 bytes where the
// ring has 512 * 64 = 32768. The last of these passes the depth and size checks and fails only
// when the whole ring is looked up in host memory.
INSTANTIATE_TEST_SUITE_P(
    Refuse, ModelRefuseTest,
    ::testing::Values(
        RefuseCase{"InboundDepthOne", [](HostRig& r) { setWord(r, kIq, 1 | 64 << 16); },
                   mpi::kErrBadInboundEntry, "inbound queue 0: depth 1"},
        RefuseCase{"InboundElementTooSmall", [](HostRig& r) { setWord(r, kIq, 512 | 32 << 16); },
                   mpi::kErrBadInboundEntry, "inbound queue 0: element size 32"},
        RefuseCase{"OutboundElementTooSmall",
                   [](HostRig& r) { setWord(r, kOq, 512 | 63 << 16 | 1 << 30); },
                   mpi::kErrBadOutboundEntry, "outbound queue 0: element size 63"},
        RefuseCase{"OutboundBit31", [](HostRig& r) { setWord(r, kOq, 512 | 64 << 16 | 3u << 30); },
                   mpi::kErrBadOutboundEntry, "bit 31"},
        RefuseCase{"InboundRingUnmapped", [](HostRig& r) { setWord(r, kIq + 8, 0x1000); },
                   mpi::kErrUnmappedAddress, "inbound queue 0: ring"},
        RefuseCase{"InboundRingRunsOffItsMemory",
                   [](HostRig& r) { setWord(r, kIq, 513 | 64 << 16); }, mpi::kErrUnmappedAddress,
                   "inbound queue 0: ring"},
        RefuseCase{"ConsumerShadowUnmapped", [](HostRig& r) { setWord(r, kIq + 12, 0x7); },
                   mpi::kErrUnmappedAddress, "consumer index shadow"},
        RefuseCase{"ProducerShadowUnmapped", [](HostRig& r) { setWord(r, kOq + 16, 0x10); },
                   mpi::kErrUnmappedAddress, "producer index shadow"},
        RefuseCase{"EventLogUnmapped", [](HostRig& r) { setWord(r, kT + 0x54, 0x100); },
                   mpi::kErrUnmappedAddress, "AAP1 event log"},
        RefuseCase{"VectorBeyondTheTable", [](HostRig& r) { setWord(r, kOq + 28, 16u << 24); },
                   mpi::kErrBadVector, "interrupt vector 16 of 16"},
        RefuseCase{"NoOutboundQueue",
                   [](HostRig& r) {
                       // These are the host's words of the entry; 20, 24 and 32 belong to the
                       // controller and are left alone. Clearing the depth alone would leave an
                       // unused entry with stray values, which is reported as garbage as well.
                       for (uint32_t f : {0u, 4u, 8u, 12u, 16u, 28u}) {
                           setWord(r, kOq + f, 0);
                       }
                   },
                   mpi::kErrNoQueue, "no inbound or no outbound queue"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelMpi, GarbageInUnusedEntriesIsReportedButNotRefused) {
    HostRig rig;
    ASSERT_EQ(rig.waitForTable(), 0);
    rig.writeHostTables();
    // The same ring address makes the table invalid in entry 0, but entry 5 has depth 0 and is not
    // in use. This word and the one at 0x30 add one ConfigGarbage error each.
    rig.write(SPC_BAR_MPI, kIq + 32 * 5 + 8, 0x1000);
    rig.write(SPC_BAR_MPI, kT + 0x30, 1);
    EXPECT_EQ(ringUpdate(rig), 1u);
    EXPECT_EQ(rig.c().errors().count(ErrorKind::ConfigGarbage), 2u) << rig.c().errors().text();
}

TEST(ModelMpi, InjectedGeneralStatusErrorEndsInStateOneWithTheCode) {
    FirmwareConfig fw;
    fw.gstErrorCode = 0x0005;
    HostRig rig(withFirmware(fw));
    ASSERT_EQ(rig.waitForTable(), 0);
    rig.writeHostTables();
    // Unlike a refusal, the low half reads state 1 here while the upper half holds the code. A
    // host that looked only at the state would take this for success; bringUp() must fail on the
    // code.
    EXPECT_EQ(ringUpdate(rig), 0x00050001u);
    EXPECT_FALSE(rig.c().queues().inbound(0).configured);
    EXPECT_EQ(rig.bringUp(), 1);
}

struct DoorbellCase {
    const char* name;
    bool neverClears;
    // The number of the host read at which the bit clears; 0 leaves the clearing to doorbellUs, so
    // 50 us take five polls of 10 us.
    unsigned clearOnRead;
    unsigned expectedPolls; // of the host's 10 us polls; 0: never
};

class ModelDoorbellTest : public ::testing::TestWithParam<DoorbellCase> {};

TEST_P(ModelDoorbellTest, ConfigurationUpdateBitClears) {
    FirmwareConfig fw;
    fw.doorbellUs = 50;
    fw.configUpdateNeverClears = GetParam().neverClears;
    fw.ibdbClearOnRead = GetParam().clearOnRead;
    HostRig rig(withFirmware(fw));
    ASSERT_EQ(rig.waitForTable(), 0);
    rig.writeHostTables();
    rig.write(SPC_BAR_MSGU, IBDB, 1);
    // msgu() looks at the register without counting as a host read. If it counted, the case that
    // clears on the third read would end after two polls instead of three.
    EXPECT_EQ(rig.c().msgu(IBDB), 1u);
    EXPECT_EQ(rig.poll(SPC_BAR_MSGU, IBDB, 1, 0, 200000), GetParam().expectedPolls);
    // When the bit never clears the table is not applied either, so the state stays 0.
    EXPECT_EQ(rig.gst(), GetParam().neverClears ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Doorbell, ModelDoorbellTest,
                         ::testing::Values(DoorbellCase{"AfterTheDelay", false, 0, 5},
                                           DoorbellCase{"OnTheThirdRead", false, 3, 3},
                                           DoorbellCase{"Never", true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelMpi, HostWritesInTheWrongPlaceOrStateAreErrors) {
    HostRig rig;
    ASSERT_EQ(rig.bringUp(), 0);
    struct Case {
        uint32_t offset;
        ErrorKind kind;
    };
    // Each pass clears the list and demands exactly one error, which also makes list()[0] valid to
    // read. The order of the checks shows at kT + 0x24 and in inbound entry 3: both are host
    // words, and only the running MPI makes the write wrong.
    for (const Case& k : {
             Case{kT + 0x00, ErrorKind::ControllerRegister}, // signature
             Case{kT + 0x88, ErrorKind::ControllerRegister}, // analog table offset
             Case{kT + mpi::kGstOffset, ErrorKind::ControllerRegister},
             Case{kIq + 24, ErrorKind::ControllerRegister}, // PIPCIOffset
             Case{kOq + 32, ErrorKind::ControllerRegister}, // DIntTOffset
             Case{mpi::kMsguDumpArea, ErrorKind::ControllerRegister},
             Case{kT + 0x24, ErrorKind::WrongState}, // host word, MPI is up
             Case{kIq + 32 * 3, ErrorKind::WrongState},
             Case{0x3000, ErrorKind::UnusedRegister},
         }) {
        rig.c().errors().clear();
        rig.write(SPC_BAR_MPI, k.offset, 0x55);
        ASSERT_EQ(rig.c().errors().list().size(), 1u) << std::hex << k.offset;
        EXPECT_EQ(rig.c().errors().list()[0].kind, k.kind) << std::hex << k.offset;
    }
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kT), 0x584D4C54u) << "controller fields keep their value";
    EXPECT_EQ(rig.read(SPC_BAR_MPI, kIq + 24), 0x2000u);

    // A second configuration update while MPI is up is refused.
    rig.c().errors().clear();
    // The doorbell still clears and the status still reads 1, so the host learns nothing from
    // them. The refusal shows only as the WrongState error and in queues that keep running.
    EXPECT_EQ(ringUpdate(rig), 1u);
    EXPECT_EQ(rig.c().errors().count(ErrorKind::WrongState), 1u);
    EXPECT_TRUE(rig.c().queues().inbound(0).configured);
}

// ---- configuration reset --------------------------------------------------------------------

TEST(ModelMpi, ConfigurationResetGoesThroughTerminationToStateZero) {
    FirmwareConfig fw;
    fw.terminationGstReads = 3;
    HostRig rig(withFirmware(fw));
    ASSERT_EQ(rig.bringUp(), 0);
    rig.write(SPC_BAR_MSGU, IBDB, 2);
    // Read while the doorbell bit is still set, so it does not use up any of the three reads of
    // terminationGstReads. Those count from the clearing of the bit, and the fourth read after it
    // is the first to show state 0.
    EXPECT_EQ(rig.gst() & 7, 2u) << "termination in progress at once";
    EXPECT_FALSE(rig.c().queues().inbound(0).configured) << "the queues stop";
    EXPECT_NE(rig.poll(SPC_BAR_MSGU, IBDB, 2, 0, 100000), 0u);
    for (int read = 0; read < 3; read++) {
        EXPECT_EQ(rig.gst() & 7, 2u) << read;
    }
    EXPECT_EQ(rig.gst() & 7, 0u);
    // With the queues stopped, a producer index that was valid before is now an error.
    rig.writeProducer(0, 1);
    EXPECT_EQ(rig.c().errors().count(ErrorKind::ProducerIndex), 1u);
    // The controller can be configured again.
    EXPECT_EQ(rig.bringUp(), 0);
}

TEST(ModelMpi, ConfigurationResetFaults) {
    {
        FirmwareConfig fw;
        fw.configResetNeverClears = true;
        HostRig rig(withFirmware(fw));
        ASSERT_EQ(rig.bringUp(), 0);
        // Ending MPI takes two steps, the doorbell bit clearing and then the state leaving 2. Here
        // the first never happens and in the next block the second never does; terminate() must
        // report both as failures.
        EXPECT_EQ(rig.terminate(), 1);
        EXPECT_EQ(rig.c().msgu(IBDB), 2u);
    }
    {
        FirmwareConfig fw;
        fw.terminationNeverEnds = true;
        HostRig rig(withFirmware(fw));
        ASSERT_EQ(rig.bringUp(), 0);
        EXPECT_EQ(rig.terminate(), 1);
        EXPECT_EQ(rig.c().msgu(IBDB), 0u);
        EXPECT_EQ(rig.gst() & 7, 2u);
        EXPECT_EQ(rig.bringUp(), 1) << "state 2 never ends";
    }
}

// ---- phy registers and SMOD0 ------------------------------------------------------------------

TEST(ModelMpi, PhyRegistersAreStorageBehindTheWindowAndLogged) {
    HostRig rig;
    for (unsigned p = 0; p < 8; p++) {
        EXPECT_EQ(rig.c().firmware().phyRegister(p, chip::kPhyCapabilities), 0x1501u);
    }
    // The window shows a movable part of chip memory. From 0x40000 it covers phys 4 to 7 at 0x4000
    // bytes each, so phy 7 is slot 3 and its registers start at 0x4C000.
    ASSERT_TRUE(rig.shift(0x40000));
    rig.write(SPC_BAR_WINDOW, (3u << 14) + chip::kPhyStpIdle, 35);  // phy 7
    rig.write(SPC_BAR_WINDOW, (1u << 14) + chip::kPhyOpenRetry, 7); // phy 5
    EXPECT_EQ(rig.c().firmware().phyRegister(7, chip::kPhyStpIdle), 35u);
    EXPECT_EQ(rig.c().firmware().phyRegister(5, chip::kPhyOpenRetry), 7u);
    // Phy 1 has the same slot number as phy 5 but in another part of chip memory, so its value
    // shows that the shift took part in the address.
    EXPECT_EQ(rig.c().firmware().phyRegister(1, chip::kPhyOpenRetry), chip::kPhyOpenRetryInitial);
    // kSmod0 is used as a plain window offset, which is right only with the window back at 0. Left
    // at 0x40000, the access would land among the phy registers.
    ASSERT_TRUE(rig.shift(0));
    EXPECT_EQ(rig.read(SPC_BAR_WINDOW, chip::kSmod0), 0x8990C016u);
    rig.write(SPC_BAR_WINDOW, chip::kSmod0, 0x8000C016);
    const auto& log = rig.c().firmware().chipWrites();
    ASSERT_EQ(log.size(), 3u);
    // The log keeps chip addresses, with the shift added, and not window offsets. It holds only
    // writes made through the window: neither the shifts nor the read of kSmod0 add an entry.
    EXPECT_EQ(log[0].address, 0x40000u + (3u << 14) + 0x30B8);
    EXPECT_EQ(log[2].address, chip::kSmod0);
    EXPECT_EQ(log[2].value, 0x8000C016u);

    // A soft reset puts the firmware's defaults back.
    ASSERT_EQ(rig.softReset(), 0);
    EXPECT_EQ(rig.c().firmware().phyRegister(7, chip::kPhyStpIdle), chip::kPhyStpIdleInitial);
    EXPECT_EQ(rig.c().chipMemory(chip::kSmod0), 0x8990C016u);
}

} // namespace
