// Topology records and the topology file format: what a file builds (kinds,
// identities, capacities, links on both sides, wide links, expanders behind
// expanders), what it refuses with its line number, and the sparse data
// store of a disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "model/topology.h"

using namespace model;

namespace {

// Wraps the raw string literals the tests pass in. Nothing is asserted here, so each caller must
// check ok before it indexes into the topology.
TopologyParse parse(const std::string& text) {
    return parseTopology(text);
}

// One text feeds every check below, so the record indexes depend on its line order. SAS disks are
// numbered across the whole domain as their lines come: controller phy 0 gives 0, ex0 phy 4 gives
// 1, ex1 phy 0 gives 2 and phys 6-7 give 3. Inserting a device line in the middle shifts the later
// indexes.
TEST(ModelTopologyFile, DescribesDisksExpandersAndTheirLinks) {
    TopologyParse p = parse(R"(# a test domain
phy 0 sas-disk address=5000c50000000001 capacity=1000GiB vendor=ACME product="FAST DISK 1" serial=S1
phy 1   sata-disk capacity=500GB model="SATA Disk One" serial=Z1 spinup-hold   # trailing comment
phy 2-3 expander name=ex0 address=0x500605b000000100 phys=16 route-indexes=128 configurable=yes
ex0 phy 4 sas-disk address=5000c50000000002 block-size=4096 capacity=4TiB rates=1.5,3
ex0 phy 5 sata-disk address=500605b000000105 signature=atapi
ex0 phy 8-9 expander name=ex1 address=500605b000000200 phys=8 type=fanout uplink=2
ex1 phy 0 sas-disk address=5000c50000000003 routing=direct

phy 6-7 sas-disk address=5000c50000000004
)");
    // The sizes below are asserted with ASSERT as well, because the code after them indexes the
    // vectors and would read out of bounds if a device were missing.
    ASSERT_TRUE(p.ok) << p.error;
    const Topology& t = p.topology;
    ASSERT_EQ(t.sasDisks.size(), 4u);
    ASSERT_EQ(t.sataDisks.size(), 2u);
    ASSERT_EQ(t.expanders.size(), 2u);

    const SasDisk& d0 = t.sasDisks[0];
    EXPECT_EQ(d0.address, 0x5000C50000000001ull);
    // GiB is a binary unit: 1000 * 2^30 bytes in 512-byte blocks is 2097152000. This line gives no
    // block-size, so 512 is the default being checked.
    EXPECT_EQ(d0.blocks, (1000ull << 30) / 512);
    EXPECT_EQ(d0.vendor, "ACME");
    EXPECT_EQ(d0.product, "FAST DISK 1");
    EXPECT_EQ(d0.serial, "S1");
    EXPECT_EQ(t.phys[0].to, (NodeRef{NodeKind::SasDisk, 0}));
    // A line without a rates key leaves every rate enabled.
    EXPECT_EQ(t.phys[0].rates, kAllRates);

    const SataDisk& s0 = t.sataDisks[0];
    // A SATA disk attached straight to the controller carries address 0, in contrast to the one
    // behind ex0, whose line must supply an address.
    EXPECT_EQ(s0.address, 0u);
    // GB is a decimal unit, unlike GiB above: 500 * 10^9 / 512 is exactly 976562500 sectors.
    EXPECT_EQ(s0.sectors, 500000000000ull / 512);
    EXPECT_EQ(s0.model, "SATA Disk One");
    // The flag stands without a value and is followed by a comment on the same line, so this also
    // shows that the trailing comment is not taken for another flag.
    EXPECT_TRUE(s0.spinUpHold);
    EXPECT_EQ(s0.signature, ataSignature());
    EXPECT_EQ(t.phys[1].to, (NodeRef{NodeKind::SataDisk, 0}));

    // A wide link: controller phys 2-3 to the expander's phys 0-1, which see the host.
    const Expander& ex0 = t.expanders[0];
    EXPECT_EQ(ex0.name, "ex0");
    EXPECT_EQ(ex0.address, 0x500605B000000100ull);
    EXPECT_EQ(ex0.phys.size(), 16u);
    EXPECT_EQ(ex0.routeIndexes, 128u);
    EXPECT_TRUE(ex0.configurable);
    for (unsigned k = 0; k < 2; k++) {
        EXPECT_EQ(t.phys[2 + k].to, (NodeRef{NodeKind::Expander, 0}));
        EXPECT_EQ(t.phys[2 + k].remotePhy, k);
        // For a Host reference the index holds the controller phy number, not a record index, so
        // it equals remotePhy: ex0 phy 0 points at host phy 2 and ex0 phy 1 at host phy 3.
        EXPECT_EQ(ex0.phys[k].link.to, (NodeRef{NodeKind::Host, 2 + k}));
        EXPECT_EQ(ex0.phys[k].link.remotePhy, 2 + k);
        EXPECT_EQ(ex0.phys[k].routing, kRouteSubtractive);
    }
    const SasDisk& d1 = t.sasDisks[1];
    EXPECT_EQ(d1.blockSize, 4096u);
    // 4 TiB is 2^42 bytes, and with 4096-byte blocks that leaves 2^30 blocks. The count follows
    // the block size of the disk, not a fixed 512.
    EXPECT_EQ(d1.blocks, (4ull << 40) / 4096);
    EXPECT_EQ(ex0.phys[4].link.to, (NodeRef{NodeKind::SasDisk, 1}));
    // The list rates=1.5,3 becomes a bit mask, one bit for each listed rate.
    EXPECT_EQ(ex0.phys[4].link.rates, kRate1G5 | kRate3G);
    EXPECT_EQ(ex0.phys[4].routing, kRouteDirect);
    EXPECT_EQ(t.sataDisks[1].address, 0x500605B000000105ull);
    EXPECT_EQ(t.sataDisks[1].signature, atapiSignature());

    // An expander behind an expander: table routing towards it, subtractive back.
    const Expander& ex1 = t.expanders[1];
    EXPECT_EQ(ex1.deviceType, kTypeFanoutExpander);
    // uplink=2 moves the near end of the link to ex1 phys 2 and 3, so the pairs are ex0 phy 8 with
    // ex1 phy 2 and ex0 phy 9 with ex1 phy 3. Both ends must name each other, hence the checks in
    // both directions.
    for (unsigned k = 0; k < 2; k++) {
        EXPECT_EQ(ex0.phys[8 + k].link.to, (NodeRef{NodeKind::Expander, 1}));
        EXPECT_EQ(ex0.phys[8 + k].link.remotePhy, 2 + k);
        EXPECT_EQ(ex0.phys[8 + k].routing, kRouteTable);
        EXPECT_EQ(ex1.phys[2 + k].link.to, (NodeRef{NodeKind::Expander, 0}));
        EXPECT_EQ(ex1.phys[2 + k].link.remotePhy, 8 + k);
        EXPECT_EQ(ex1.phys[2 + k].routing, kRouteSubtractive);
    }
    EXPECT_EQ(ex1.phys[0].link.to, (NodeRef{NodeKind::SasDisk, 2}));
    // A disk wide on two controller phys: one device, its phys 0 and 1.
    EXPECT_EQ(t.phys[6].to, (NodeRef{NodeKind::SasDisk, 3}));
    // Both controller phys refer to the same record; only remotePhy tells them apart. Two separate
    // disks here would also break the count of four above.
    EXPECT_EQ(t.phys[7].to, (NodeRef{NodeKind::SasDisk, 3}));
    EXPECT_EQ(t.phys[7].remotePhy, 1u);
    // A phy that no line mentions stays unattached.
    EXPECT_EQ(t.phys[4].to.kind, NodeKind::None);
}

// Expanders to any depth, and phys hidden by zoning.
TEST(ModelTopologyFile, NestsExpandersAndHidesVacantPhys) {
    // Each expander is declared before a line uses its name as a place. None gives an uplink, and
    // the names a, b and c become indexes 0, 1 and 2.
    TopologyParse p = parse(R"(phy 0 expander name=a address=500605b000000100 phys=8
a phy 2 expander name=b address=500605b000000200 phys=8 configurable route-indexes=16
b phy 3 expander name=c address=500605b000000300 phys=4
c phy 1 sas-disk address=5000c50000000001
a phy 5 sas-disk address=5000c50000000002 vacant
)");
    ASSERT_TRUE(p.ok) << p.error;
    const Topology& t = p.topology;
    ASSERT_EQ(t.expanders.size(), 3u);
    // The disk on c is index 0 because its line comes before the one for a phy 5, although it sits
    // deeper in the tree.
    EXPECT_EQ(t.expanders[2].phys[1].link.to, (NodeRef{NodeKind::SasDisk, 0}));
    EXPECT_EQ(t.expanders[1].phys[3].routing, kRouteTable);
    // A bare configurable means the same as the configurable=yes used in the test above.
    EXPECT_TRUE(t.expanders[1].configurable);
    EXPECT_EQ(t.expanders[1].routeIndexes, 16);
    // A vacant phy still has its disk line accepted; the mark is kept on the expander phy, and phy
    // 2 next to it shows that it does not spread to others.
    EXPECT_TRUE(t.expanders[0].phys[5].vacant);
    EXPECT_FALSE(t.expanders[0].phys[2].vacant);
    // The same flag on a controller phy fails the whole parse, with the line number leading the
    // message.
    TopologyParse bad = parse("phy 1 sas-disk address=5000c50000000001 vacant\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "line 1: vacant applies to the phys of an expander");
}

// Comments, empty lines and lines of blanks add no device, and a text made only of them is a
// success, not an error. The result matches a default-constructed Topology.
TEST(ModelTopologyFile, EmptyTextIsTheEmptyDomain) {
    TopologyParse p = parse("# nothing attached\n\n   \n");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.topology.empty());
    EXPECT_TRUE(Topology{}.empty());
}

// One refused text. The name becomes the suffix of the test name, so it must be unique in the list
// and made of letters and digits. The line counts from 1 and includes blank and comment lines.
struct BadLine {
    const char* name;
    const char* text;
    unsigned line;
    const char* says; // a piece of the message
};

class ModelTopologyErrorTest : public testing::TestWithParam<BadLine> {};

// Runs once for each BadLine. The number is checked twice, in the line field and in the message
// text, so the two cannot drift apart.
TEST_P(ModelTopologyErrorTest, IsRefusedWithItsLineNumber) {
    const BadLine& k = GetParam();
    TopologyParse p = parse(k.text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.line, k.line) << p.error;
    EXPECT_EQ(p.error.rfind("line " + std::to_string(k.line) + ": ", 0), 0u) << p.error;
    EXPECT_NE(p.error.find(k.says), std::string::npos) << p.error;
}

// To add a case, keep the rest of its text valid so that the intended fault is the one reported.
// Several rows sit just past a limit: VendorTooLong has 9 letters against 8, phys 0-1 with
// uplink=3 would need expander phys 3 and 4 where phys=4 ends at 3, and 2KiB in 4096-byte blocks
// gives no whole block. AddressTwice expects 3 because its blank second line counts.
INSTANTIATE_TEST_SUITE_P(
    Lines, ModelTopologyErrorTest,
    testing::Values(
        BadLine{"UnknownKind", "phy 0 tape-drive address=5000c50000000001", 1,
                "unknown device kind"},
        BadLine{"NoKind", "# ok\nphy 0", 2, "device kind expected"},
        BadLine{"NoPhyNumber", "phy", 1, "phy number expected"},
        BadLine{"PhyNotANumber", "phy x sas-disk address=5000c50000000001", 1, "not a number"},
        BadLine{"PhyBeyondTheController", "phy 8 sas-disk address=5000c50000000001", 1,
                "beyond the 8 phys"},
        BadLine{"RangeBackwards", "phy 3-2 expander address=500605b000000100", 1, "runs backwards"},
        BadLine{"PhyTwice",
                "phy 0 sas-disk address=5000c50000000001\nphy 0 sas-disk address=5000c50000000002",
                2, "already attached"},
        BadLine{"RangeOverlapsAnAttachedPhy",
                "phy 1 sas-disk address=5000c50000000001\nphy 0-1 expander "
                "address=500605b000000100",
                2, "phy 1 is already attached"},
        BadLine{"MissingAddress", "phy 0 sas-disk capacity=1GB", 1, "needs an address"},
        BadLine{"ShortAddress", "phy 0 sas-disk address=5000c5", 1, "16 hexadecimal digits"},
        BadLine{"ZeroAddress", "phy 0 sas-disk address=0000000000000000", 1, "not a SAS address"},
        BadLine{"AddressTwice",
                "phy 0 sas-disk address=5000c50000000001\n\nphy 2 expander "
                "address=5000c50000000001",
                3, "already used"},
        BadLine{"CapacityWithoutUnit", "phy 0 sas-disk address=5000c50000000001 capacity=100", 1,
                "needs a unit"},
        BadLine{"CapacityZero", "phy 0 sas-disk address=5000c50000000001 capacity=0GB", 1,
                "capacity 0"},
        BadLine{"UnknownKey", "phy 0 sas-disk address=5000c50000000001 colour=red", 1,
                "unknown key 'colour'"},
        BadLine{"UnknownFlag", "phy 0 sas-disk address=5000c50000000001 fast", 1,
                "unknown flag 'fast'"},
        BadLine{"KeyTwice", "phy 0 sas-disk address=5000c50000000001 vendor=A vendor=B", 1,
                "given twice"},
        BadLine{"VendorTooLong", "phy 0 sas-disk address=5000c50000000001 vendor=ABCDEFGHI", 1,
                "longer than 8"},
        BadLine{"BadRate", "phy 0 sas-disk address=5000c50000000001 rates=1.5,12", 1, "rate '12'"},
        BadLine{"UnterminatedQuote", "phy 0 sas-disk address=5000c50000000001 product=\"X", 1,
                "unterminated quote"},
        BadLine{"WideSataDisk", "phy 0-1 sata-disk", 1, "one phy"},
        BadLine{"DirectSataWithAddress", "phy 0 sata-disk address=5000c50000000001", 1,
                "no SAS address of its own"},
        BadLine{"SataBehindWithoutAddress",
                "phy 0 expander name=e address=500605b000000100\ne phy 3 sata-disk", 2,
                "needs the address"},
        BadLine{"BadSignature", "phy 0 sata-disk signature=tape", 1, "not ata or atapi"},
        BadLine{"SpinupHoldNotYesNo", "phy 0 sata-disk spinup-hold=maybe", 1, "yes or no"},
        BadLine{"UnknownExpander", "ex9 phy 0 sas-disk address=5000c50000000001", 1,
                "no expander named 'ex9'"},
        BadLine{"NotAPlace", "7 sas-disk address=5000c50000000001", 1, "starts with 'phy'"},
        BadLine{"PhyBeyondTheExpander",
                "phy 0 expander name=e address=500605b000000100 phys=4\ne phy 4 sas-disk "
                "address=5000c50000000001",
                2, "beyond the 4 phys of expander e"},
        BadLine{"UplinkPhyTaken",
                "phy 0 expander name=e address=500605b000000100\ne phy 0 sas-disk "
                "address=5000c50000000001",
                2, "phy 0 is already attached"},
        BadLine{"UplinkBeyondThePhys", "phy 0-1 expander address=500605b000000100 phys=4 uplink=3",
                1, "uplink phys"},
        BadLine{"NameTwice",
                "phy 0 expander name=e address=500605b000000100\nphy 1 expander name=e "
                "address=500605b000000200",
                2, "exists already"},
        BadLine{"BadName", "phy 0 expander name=9x address=500605b000000100", 1,
                "not a usable name"},
        BadLine{"BadExpanderType", "phy 0 expander address=500605b000000100 type=core", 1,
                "not edge or fanout"},
        BadLine{"RoutingOnTheController", "phy 0 sas-disk address=5000c50000000001 routing=table",
                1, "routing applies to the phys of an expander"},
        BadLine{"BlockSizeTooSmall", "phy 0 sas-disk address=5000c50000000001 block-size=256", 1,
                "below 512"},
        BadLine{"BlockSizeNotAPowerOfTwo",
                "phy 0 sas-disk address=5000c50000000001 block-size=1000", 1, "not a power of two"},
        BadLine{"SasDiskBelowOneBlock",
                "phy 0 sas-disk address=5000c50000000001 block-size=4096 capacity=2KiB", 1,
                "capacity below one block"},
        BadLine{"SataDiskBelowOneSector", "phy 0 sata-disk sector-size=4096 capacity=2KiB", 1,
                "capacity below one sector"}),
    [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

// Covers what the file reader adds to the text parser: opening the path, refusing things that are
// not regular files, and the size limit.
TEST(ModelTopologyFile, FileIsReadAndAMissingFileIsAnError) {
    std::string path = testing::TempDir() + "hbasim_topology_test.txt";
    {
        // The inner scope closes the stream, which flushes the text to disk before the parser
        // opens the path.
        std::ofstream out(path);
        out << "phy 5 sas-disk address=5000c50000000005\n";
    }
    TopologyParse p = parseTopologyFile(path);
    // Removed before the assertion, so a failed parse leaves no file behind. The removal also sets
    // up the next step, which reads the same path as a missing file.
    std::remove(path.c_str());
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.topology.phys[5].to, (NodeRef{NodeKind::SasDisk, 0}));

    TopologyParse missing = parseTopologyFile(path);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.line, 0u);
    EXPECT_NE(missing.error.find(path), std::string::npos);

    // A directory or a device is no topology, nor is a file past 4 MiB.
    for (const std::string& other : {testing::TempDir(), std::string("/dev/zero")}) {
        // Reading /dev/zero to its end would never finish, so the kind of file has to be what
        // refuses it, not its length.
        TopologyParse p2 = parseTopologyFile(other);
        EXPECT_FALSE(p2.ok) << other;
        EXPECT_NE(p2.error.find("not a regular file"), std::string::npos) << p2.error;
    }
    {
        std::ofstream out(path);
        // The newline makes this 4194305 bytes, one past the limit. The content is a single
        // comment line, so nothing but the size can be the ground for refusal.
        out << std::string(4u << 20, '#') << "\n";
    }
    TopologyParse big = parseTopologyFile(path);
    std::remove(path.c_str());
    EXPECT_FALSE(big.ok);
    EXPECT_NE(big.error.find("larger than 4194304 bytes"), std::string::npos) << big.error;
}

// Calls the builders directly, without the parser. The steps share one topology, so each depends
// on what the earlier ones attached and on refusals leaving phys free.
TEST(ModelTopology, BuildersRefuseLinksThatCannotBeMade) {
    Topology t;
    // Controller phys 0 and 1 go to a new expander with four phys, numbered 0 to 3.
    NodeRef e = t.attachExpander(0, 2, 0x500605B000000100ull, 4);
    ASSERT_EQ(e.kind, NodeKind::Expander);
    EXPECT_EQ(t.attachSasDisk(1, 0x5000C50000000001ull).kind, NodeKind::None); // phy 1 is taken
    // A refused attachment must not leave a disk record that no phy refers to.
    EXPECT_TRUE(t.sasDisks.empty());
    // Two phys from phy 7 would need phy 8, and the controller ends at 7.
    EXPECT_EQ(t.attachSasDisk(7, 0x5000C50000000001ull, 2).kind, NodeKind::None); // past phy 7
    // The add happens before the link is refused, so the disk stays in the topology as index 0.
    // The later lines rely on that record.
    EXPECT_FALSE(t.attachBehind(e.index, 0, 1, t.add(SasDisk{})));                // uplink phy
    EXPECT_FALSE(t.attachBehind(e.index, 3, 2, NodeRef{NodeKind::SasDisk, 0}));   // past its phys
    EXPECT_FALSE(t.attachBehind(e.index, 3, 1, e));                               // itself
    // Controller phy 2 is free, so the missing record is the only reason to refuse.
    EXPECT_FALSE(t.attach(2, 1, NodeRef{NodeKind::SasDisk, 5}));                  // no such disk
    // Phy 3 was named in two refused calls above and must still be free, and disk 0 must still be
    // unattached.
    EXPECT_TRUE(t.attachBehind(e.index, 3, 1, NodeRef{NodeKind::SasDisk, 0}));
    EXPECT_EQ(t.address(NodeRef{NodeKind::Host, 0}), 0u);
}

TEST(ModelTopology, DataStoreKeepsWhatWasWrittenAndReadsZerosElsewhere) {
    BlockStore s;
    std::vector<uint8_t> data(10000);
    // Varying bytes make a shifted or misplaced copy show up in the comparison.
    for (size_t k = 0; k < data.size(); k++) {
        data[k] = static_cast<uint8_t>(k * 7 + 1);
    }
    uint64_t at = (1ull << 40) - 3000; // across page boundaries, far out
    s.write(at, data.size(), data.data());
    // Three pages fit 4096-byte pages: 3000 bytes before the 2^40 boundary, one full page of 4096,
    // and 2904 in the next. Only touched pages are stored, although the offset is near 1 TiB.
    EXPECT_EQ(s.pagesStored(), 3u);
    // Filled with 0xAA so that bytes the read fails to set are not mistaken for zeros. The 200
    // extra bytes leave a margin of 100 on each side of the written range.
    std::vector<uint8_t> back(data.size() + 200, 0xAA);
    s.read(at - 100, back.size(), back.data());
    for (size_t k = 0; k < 100; k++) {
        ASSERT_EQ(back[k], 0u) << k;
        ASSERT_EQ(back[100 + data.size() + k], 0u) << k;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 100));
    uint8_t one = 0x5A;
    // A one-byte write into a page already stored must change that byte alone: data[5] was 36 and
    // becomes 0x5A, while its neighbour keeps its value.
    s.write(at + 5, 1, &one);
    s.read(at, 10, back.data());
    EXPECT_EQ(back[5], 0x5Au);
    EXPECT_EQ(back[4], data[4]);
}

} // namespace
