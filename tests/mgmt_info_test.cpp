// The information functions: adapter state, firmware version, debug level,
// the port, phy and target lists and attributes, and the performance
// block, each answered at once through the gateway from the driver's own
// records; their replies laid byte for byte at the payload's data, their
// smallest lengths, and what a request that finds nothing gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_hw.h"
#include "dfl_debug.h"
#include "management/dfl_info.h"
#include "osi_io.h"
#include "spc_hw.h"
#include "support/mgmt.h"
#include "support/scsi_srb.h"

using hbatest::get32;
using hbatest::mgmtPayload;
using standin::SrbRecord;

namespace {

// The two addresses share their high half, 0x5000C500, and differ only in the low half, 0x00001400
// against 0x00001700, so it is the low word that tells which disk a reply describes.
constexpr uint64_t kDiskA = 0x5000C50000001400ull;
constexpr uint64_t kDiskB = 0x5000C50000001700ull;

class InfoTest : public hbatest::MgmtTest {
  protected:
    void TearDown() override {
        // The debug level is a global that outlives the fixture's adapter, so a test that raises
        // it must not leave it set for the next one.
        gDebgLevel = 0;
        MgmtTest::TearDown();
    }
    // Two SAS disks, on phys 0 and 3.
    void upWithDisks() {
        // Both disks are attached before up(), so the bring-up itself discovers and maps them, and
        // the count below can be checked as soon as up() returns.
        config.topology.attachSasDisk(0, kDiskA);
        config.topology.attachSasDisk(3, kDiskB);
        up();
        ASSERT_EQ(mapped().size(), 2u);
    }
    // A request answered at once, its status and its data room back.
    SrbRecord& ask(uint16_t major, uint16_t minor, uint16_t length,
                   const std::vector<uint8_t>& request = {}) {
        SrbRecord& r = sendMgmt(mgmtPayload(major, minor, length, 0, request));
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_TRUE(r.completed()) << "answered at once";
        return r;
    }
    // A payload called straight, for card states that the request entry
    // would not let a request through in.
    std::vector<uint8_t> direct(u32 (*handler)(DflRoot_t*, IoctlPayload_t*), uint16_t length,
                                std::vector<uint8_t> request, u32* pStatus) {
        // The handler is passed in, so 64 and 1 only fill the header and select nothing. The data
        // starts at byte 16 while `length` counts 19 bytes before it: for length 27 the buffer
        // becomes 16 + 27 - 19 = 24 bytes, of which 8 are data.
        std::vector<uint8_t> b = mgmtPayload(64, 1, length, 0, request);
        b.resize(16 + length - 19, 0);
        *pStatus = handler(root(), reinterpret_cast<IoctlPayload_t*>(b.data()));
        return b;
    }
    static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { hbatest::put32(b, at, v); }
};

// ---- adapter state and firmware version ---------------------------------------------------------

struct StateCase {
    const char* name;
    uint32_t cardFlags;
    // Not a copy of the flags: card flag 0x40 gives state bit 0x80, flag 0x1000 gives 0x8, and the
    // three flags of the second row give four bits. The scratch pad fields above bit 11 are added
    // by the test.
    uint32_t bits; // state bits 0-11
};

// Card flags: 0x1 initialised, 0x2 shut down, 0x4 canSendIo, 0x8 and 0x10,
// 0x40 hwResetDone, 0x80 inRecovery, 0x100 recoveryFailed, 0x400 dpc,
// 0x800 linkDownTimeout, 0x1000 readyNotify.
const StateCase kStates[] = {
    {"none", 0x0, 0x0},
    {"initialised, sending, in recovery", 0x1 | 0x4 | 0x80, 0x1 | 0x4 | 0x40 | 0x100},
    {"shut down", 0x2, 0x2},
    {"ready notified", 0x1000, 0x8},
    {"flag 0x10 to bit 4", 0x10, 0x10},
    {"flag 0x8 to bit 5", 0x8, 0x20},
    {"reset done", 0x40, 0x80},
    {"recovery failed", 0x100, 0x200},
    {"dpc enabled", 0x400, 0x400},
    {"link down time-out", 0x800, 0x800},
    {"reset in progress and first load name no bit", 0x20 | 0x2000, 0x0},
};

// Each row overwrites the card flags and calls the handler directly; the flags are then put back
// and the same function is asked once more through the gateway.
TEST_F(InfoTest, TheStateWordFollowsTheCardFlags) {
    up();
    u32 pad1 = hw_reg_read32(&root()->hwMgr, SCRATCH_PAD1) & 3;
    u32 pad2 = hw_reg_read32(&root()->hwMgr, SCRATCH_PAD2) & 3;
    u32 saved = card()->cardFlags;
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        card()->cardFlags = c.cardFlags;
        // Bits the reply does not name keep what the request carried.
        std::vector<uint8_t> request(8, 0);
        // The carried word has bits 14, 15 and 20-31 set. The upper twelve must survive, while 14
        // and 15 must be cleared because they belong to the four-bit field at bit 12, which gets a
        // two-bit pad value.
        put32(request, 4, 0xFFF0C000u);
        u32 result = 0;
        std::vector<uint8_t> b = direct(dfl_config_ioctl_get_hba_state, 27, request, &result);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(get32(b, 16), card()->cardIndex);
        // With flags 0x2 and both pads at 3, for example, the word is 0xFFF00000 + 0x30000 +
        // 0x3000 + 0x2 = 0xFFF33002.
        EXPECT_EQ(get32(b, 20), 0xFFF00000u | c.bits | pad1 << 12 | pad2 << 16);
        EXPECT_EQ(hbatest::get16(b, 8), 27u) << "the reply's length";
    }
    // The last row leaves 0x2020 in the flags, so the saved value must be back before a request
    // goes through the gateway, whose entry looks at the card's state.
    card()->cardFlags = saved;
    // Through the gateway: the adapter as it is, ready, sending.
    SrbRecord& r = ask(64, 1, 40);
    EXPECT_EQ(status(r), 0u);
    // The request offered a length of 40; the reply states what was used, 19 plus 8 bytes of data.
    EXPECT_EQ(length(r), 27u);
    uint32_t bits = get32(data(r, 8), 4);
    EXPECT_EQ(bits & 0x5, 0x5u) << "initialised and sending";
    EXPECT_EQ(bits >> 12 & 0xF, pad1);
    EXPECT_NE(pad1, 0u) << "the model's processors report a state";
}

TEST_F(InfoTest, TheFirmwareVersionIsTheTablesFourBytes) {
    // Each field gets a different value, so a swapped byte in the reply would show.
    config.firmware.versionMajor = 3;
    config.firmware.versionMinor = 9;
    config.firmware.versionSubMinor = 0x21;
    config.firmware.releaseType = 0x5;
    config.firmware.releaseVariant = 0xA;
    up();
    SrbRecord& r = ask(64, 2, 23);
    EXPECT_EQ(status(r), 0u);
    // Lowest part first: the variant in the high nibble and the release type in the low one (0xA
    // and 0x5 give 0xA5), then sub-minor, minor and major.
    EXPECT_EQ(data(r, 4), (std::vector<uint8_t>{0xA5, 0x21, 9, 3}));
    EXPECT_EQ(length(r), 23u);
    // 22 leaves three data bytes for a four-byte version. The refusal also sets the length to 0,
    // which most of the other functions do not do.
    SrbRecord& short1 = ask(64, 2, 22);
    EXPECT_EQ(status(short1), 2u);
    EXPECT_EQ(length(short1), 0u);
    EXPECT_TRUE(
        logged("dfl_config_ioctl_get_fw_version: small buffer! pIoctlPayload length is 22\n"));
    SrbRecord& short2 = ask(64, 1, 26);
    EXPECT_EQ(status(short2), 2u);
    EXPECT_EQ(length(short2), 0u);
}

TEST_F(InfoTest, TheDebugLevelIsReadAndSetInByteOne) {
    up();
    gDebgLevel = 3;
    // Length 21 is two data bytes, and the level is the second of them. Major 8 reads it, major 9
    // sets it.
    SrbRecord& get = ask(8, 0, 21);
    EXPECT_EQ(status(get), 0u);
    EXPECT_EQ(data(get, 2)[1], 3u);
    // The 0xEE in byte 0 must be ignored; 4 is the highest level accepted, as the refusal of 5
    // below shows.
    SrbRecord& set = ask(9, 0, 21, {0xEE, 4});
    EXPECT_EQ(status(set), 0u);
    EXPECT_EQ(gDebgLevel, 4u);
    SrbRecord& over = ask(9, 0, 21, {0, 5});
    EXPECT_EQ(status(over), 6u);
    EXPECT_EQ(returnCode(over), 6u);
    EXPECT_EQ(gDebgLevel, 4u) << "unchanged";
    EXPECT_TRUE(logged("dfl_config_ioctl_set_dbg_level:dbg_level over range:5\n"));
    SrbRecord& back = ask(8, 0, 21);
    EXPECT_EQ(data(back, 2)[1], 4u);
}

// ---- ports and phys -----------------------------------------------------------------------------

TEST_F(InfoTest, PortsAreListedInIndexOrderWithTheirAttributes) {
    upWithDisks();
    std::vector<const Port_t*> valid;
    // The expected reply is built from the driver's own port table, walked in index order, so the
    // test does not depend on which slots the two ports received.
    for (const Port_t& p : root()->sasataMgr.habPorts) {
        if (p.valid == 1) {
            valid.push_back(&p);
        }
    }
    ASSERT_EQ(valid.size(), 2u);
    // 119 - 19 = 100 bytes: a count and room for eight entries of 12 bytes. Two ports fill bytes 4
    // to 27, and the rest must be zero.
    std::vector<uint8_t> expected(100, 0);
    put32(expected, 0, 2);
    for (size_t k = 0; k < valid.size(); k++) {
        // An entry holds the state, the index and id as single bytes, two zero bytes, then the
        // count as a full word.
        put32(expected, 4 + 12 * k, valid[k]->portState);
        expected[8 + 12 * k] = valid[k]->portIndex;
        expected[9 + 12 * k] = valid[k]->portId;
        put32(expected, 12 + 12 * k, valid[k]->count);
    }
    // The request's data is filled with 0xCC, so unused entries and padding come back as zero only
    // if the handler clears them.
    SrbRecord& list = sendMgmt(mgmtPayload(64, 4, 119, 0, std::vector<uint8_t>(100, 0xCC)));
    EXPECT_EQ(status(list), 0u);
    EXPECT_EQ(data(list, 100), expected);
    EXPECT_LT(valid[0]->portIndex, valid[1]->portIndex);

    const Port_t* p = valid[1];
    std::vector<uint8_t> attr(40, 0);
    put32(attr, 0, p->count);
    put32(attr, 4, p->sasLocalAddressHi);
    put32(attr, 8, p->sasLocalAddressLo);
    // The attached address is checked against the disk's constant rather than the port record,
    // which also proves that the second valid port is the one on phy 3.
    put32(attr, 12, static_cast<uint32_t>(kDiskB >> 32));
    put32(attr, 16, static_cast<uint32_t>(kDiskB));
    // Bytes 20 to 27 are one flag per phy, so phy 3 sets byte 23 and the other seven stay zero.
    attr[20 + 3] = 1; // phy 3
    attr[28] = p->linkRate;
    attr[29] = p->portIndex;
    attr[30] = p->portId;
    put32(attr, 32, p->portState);
    attr[36] = p->directAttatchedSASEndDevice;
    // The port is looked up by its id in byte 1, not by its index; byte 0 is ignored.
    SrbRecord& one = ask(64, 5, 59, {0xEE, p->portId});
    EXPECT_EQ(status(one), 0u);
    EXPECT_EQ(data(one, 40), attr);
    EXPECT_EQ(p->count, 1u);

    // A port id no valid port holds: zeros.
    SrbRecord& none = sendMgmt(mgmtPayload(64, 5, 59, 0, {0xEE, 0x77, 0xCC, 0xCC}));
    // A miss is not an error: the status is still 0, and only the zeroed data tells the caller
    // that nothing was found.
    EXPECT_EQ(status(none), 0u);
    EXPECT_EQ(data(none, 40), std::vector<uint8_t>(40, 0));
}

TEST_F(InfoTest, PhysThatAreUpAreListedWithTheirAttributes) {
    upWithDisks();
    const Phy_t& phy3 = root()->sasataMgr.phys[3];
    ASSERT_EQ(phy3.phyUp, 1u);
    std::vector<uint8_t> expected(100, 0);
    put32(expected, 0, 2);
    unsigned k = 0;
    // The list is packed: phy 3 becomes the second entry, at byte 16, with no gaps for phys 1 and
    // 2. The port id takes a full word here, though the port list gives it one byte.
    for (unsigned i : {0u, 3u}) {
        const Phy_t& phy = root()->sasataMgr.phys[i];
        expected[4 + 12 * k] = static_cast<uint8_t>(i);
        put32(expected, 8 + 12 * k, phy.pPort->portId);
        put32(expected, 12 + 12 * k, phy.phyState);
        k++;
    }
    SrbRecord& list = ask(64, 6, 119);
    EXPECT_EQ(status(list), 0u);
    EXPECT_EQ(data(list, 100), expected);

    std::vector<uint8_t> attr(20, 0);
    put32(attr, 0, phy3.pPort->portId);
    put32(attr, 4, phy3.sasAddressHi);
    put32(attr, 8, phy3.sasAddressLo);
    put32(attr, 12, phy3.phyState);
    attr[16] = 3;
    SrbRecord& one = ask(64, 7, 39, {0, 3});
    EXPECT_EQ(data(one, 20), attr);
    // This pins the expected bytes to a fixed value, so the reply, already equal to them, must
    // carry the local address and not that of the attached disk.
    EXPECT_EQ(uint64_t(get32(attr, 4)) << 32 | get32(attr, 8), uint64_t(0x5000D0A800A80000ull))
        << "the adapter's own address";
    // Phy 5 is down: zeros.
    SrbRecord& down = ask(64, 7, 39, {0, 5});
    EXPECT_EQ(status(down), 0u);
    EXPECT_EQ(data(down, 20), std::vector<uint8_t>(20, 0));
}

// ---- targets ------------------------------------------------------------------------------------

std::vector<uint8_t> targetEntry(const Target_t* t, uint32_t deviceType) {
    // Three words, the 64-byte identifier at 12 and the device type at 76 make 80 bytes. The
    // attribute reply differs: path, target and lun are single bytes there, and the type comes
    // before the identifier.
    std::vector<uint8_t> e(80, 0);
    hbatest::put32(e, 0, t->pathId);
    hbatest::put32(e, 4, t->targetId);
    hbatest::put32(e, 8, t->lun);
    std::memcpy(e.data() + 12, t->deviceIdentifier, 64);
    hbatest::put32(e, 76, deviceType);
    return e;
}

TEST_F(InfoTest, TheTargetListFiltersByPort) {
    upWithDisks();
    const Target_t* a = device(kDiskA)->pTarget;
    const Target_t* b = device(kDiskB)->pTarget;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Every port's targets in device-map order (path, then target).
    std::vector<const Target_t*> all = {a, b};
    // Path and target combine into one sort key, path * 256 + target, because the order in which
    // the disks were mapped is not assumed.
    if (b->pathId * 256 + b->targetId < a->pathId * 256 + a->targetId) {
        std::swap(all[0], all[1]);
    }
    struct Case {
        // 0xFF lists every port's targets and 0xFE lists none; other values are compared with the
        // device's port id, and 0x66 matches neither disk.
        uint8_t filter;
        std::vector<const Target_t*> listed;
    };
    const Case cases[] = {
        {0xFF, all},
        {0xFE, {}},
        {static_cast<uint8_t>(device(kDiskA)->portId), {a}},
        {static_cast<uint8_t>(device(kDiskB)->portId), {b}},
        {0x66, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.filter));
        SrbRecord& r = ask(64, 8, 20423, {0, c.filter});
        EXPECT_EQ(status(r), 0u);
        // 20404 bytes are the count plus 255 entries of 80, and everything after the listed
        // entries must be zero.
        std::vector<uint8_t> expected(20404, 0);
        hbatest::put32(expected, 0, static_cast<uint32_t>(c.listed.size()));
        for (size_t k = 0; k < c.listed.size(); k++) {
            std::vector<uint8_t> e = targetEntry(c.listed[k], 1);
            std::copy(e.begin(), e.end(), expected.begin() + 4 + 80 * k);
        }
        EXPECT_EQ(data(r, 20404), expected);
    }
    // If both disks had the same port id, the two single-port rows could not tell a working filter
    // from a broken one.
    EXPECT_NE(device(kDiskA)->portId, device(kDiskB)->portId);

    std::vector<uint8_t> attr(76, 0);
    attr[0] = b->pathId;
    attr[1] = b->targetId;
    attr[2] = b->lun;
    put32(attr, 4, b->deviceState);
    put32(attr, 8, 1);
    std::memcpy(attr.data() + 12, b->deviceIdentifier, 64);
    SrbRecord& one = ask(64, 9, 95, {b->pathId, b->targetId, b->lun});
    EXPECT_EQ(status(one), 0u);
    EXPECT_EQ(data(one, 76), attr);
    // Path, target and lun must all match: the right path and target with lun 1 finds nothing.
    SrbRecord& none = ask(64, 9, 95, {b->pathId, b->targetId, 1});
    EXPECT_EQ(data(none, 76), std::vector<uint8_t>(76, 0));
    SrbRecord& outside = ask(64, 9, 95, {9, 0, 0});
    EXPECT_EQ(data(outside, 76), std::vector<uint8_t>(76, 0));
}

// More targets in use than the list holds: 255 entries and a count of
// 255, nothing written past the list's area (the request's guard holds).
TEST_F(InfoTest, TheTargetListStopsAt255) {
    upWithDisks();
    Device_t* d = device(kDiskA);
    // Rows 1 and 2 of the target map are copied first because the loop below overwrites them. Row
    // 0, with the two real targets, is left alone.
    std::vector<Target_t> saved(&root()->devmapMgr.targetMap[1][0],
                                &root()->devmapMgr.targetMap[1][0] + 256);
    std::vector<Target_t> saved2(&root()->devmapMgr.targetMap[2][0],
                                 &root()->devmapMgr.targetMap[2][0] + 256);
    for (u32 path : {1u, 2u}) {
        for (u32 t = 0; t < 256; t++) {
            Target_t* pTarget = &root()->devmapMgr.targetMap[path][t];
            pTarget->valid = 1;
            pTarget->pathId = static_cast<u8>(path);
            pTarget->targetId = static_cast<u8>(t);
            pTarget->lun = 0;
            // The 512 invented targets all point at a real device, so the handler has valid device
            // fields to read for each.
            pTarget->pDevice = d;
        }
    }
    SrbRecord& r = ask(64, 8, 20423, {0, 0xFF});
    EXPECT_EQ(status(r), 0u);
    std::vector<uint8_t> got = data(r, 20404);
    EXPECT_EQ(get32(got, 0), 255u);
    // Entry 254 is the 255th. Path 0 takes entries 0 and 1, so target t of path 1 lands in entry 2
    // + t, and 254 - 2 = 252.
    EXPECT_EQ(get32(got, 4 + 80 * 254 + 4), 252u)
        << "the last: path 1 target 252, after path 0's two";
    EXPECT_TRUE(r.completed());
    // The invented targets must be gone before teardown, when the map should again describe only
    // the real disks.
    std::copy(saved.begin(), saved.end(), &root()->devmapMgr.targetMap[1][0]);
    std::copy(saved2.begin(), saved2.end(), &root()->devmapMgr.targetMap[2][0]);
}

// ---- smallest lengths ---------------------------------------------------------------------------

// One byte short: status 2, the length as it came (the adapter state and
// firmware version say 0); at the minimum, answered.
TEST_F(InfoTest, EachFunctionHasItsSmallestLength) {
    upWithDisks();
    struct Row {
        uint16_t major, minor, minimum;
        const char* name;
        bool lengthZeroed;
    };
    const Row rows[] = {
        {64, 1, 27, "dfl_config_ioctl_get_hba_state", true},
        {64, 2, 23, "dfl_config_ioctl_get_fw_version", true},
        {64, 4, 119, "dfl_config_ioctl_list_ports", false},
        {64, 5, 59, "dfl_config_ioctl_get_port_attr", false},
        {64, 6, 119, "dfl_config_ioctl_list_phys", false},
        {64, 7, 39, "dfl_config_ioctl_get_phy_attr", false},
        {64, 8, 20423, "dfl_config_ioctl_list_tgts", false},
        {64, 9, 95, "dfl_config_ioctl_get_tgt_attr", false},
        {10, 0, 3127, "dfl_config_ioctl_show_performance_param", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The log is emptied for each row, so the function name looked for below can only come
        // from this row's requests.
        bench.pd().clearDebug();
        SrbRecord& shortOne = ask(row.major, row.minor, row.minimum - 1);
        EXPECT_EQ(status(shortOne), 2u);
        EXPECT_EQ(returnCode(shortOne), 2u);
        // Most functions leave the short length as it was sent; the two flagged rows set it to 0.
        EXPECT_EQ(length(shortOne), row.lengthZeroed ? 0u : row.minimum - 1u);
        EXPECT_TRUE(logged(std::string(row.name) + ": ")) << bench.pd().debugText();
        if (row.minor == 4) {
            // 0x76 is 118, one byte under this function's minimum of 119.
            EXPECT_TRUE(logged("dfl_config_ioctl_list_ports: length is too short:0x76\n"));
        }
        SrbRecord& enough = ask(row.major, row.minor, row.minimum);
        EXPECT_EQ(status(enough), 0u);
    }
}

// ---- performance --------------------------------------------------------------------------------

// After known traffic: the counters are the driver's, one queue pair per
// configured queue, and each SAS end device with the I/Os it has open.
TEST_F(InfoTest, ThePerformanceBlockCountsKnownTraffic) {
    upWithDisks();
    Target_t* a = device(kDiskA)->pTarget;
    // The counters are globals, so the test works with differences from these starting values and
    // not with absolute counts.
    u32 received = recv_count;
    u32 processed = process_count;
    for (int i = 0; i < 5; i++) {
        // A READ(10) of one block at block 8. Each read is waited for before the next starts, so
        // none of the five is still open when the block is taken.
        SrbRecord& io = hbatest::newScsiSrb(bench, a, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, true);
        bench.pd().startSrb(io);
        hbatest::waitForSrb(bench, io);
        ASSERT_EQ(io.srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(recv_count - received, 5u);
    // One read held by the disk: open while the block is taken.
    controller().answers().knobs(6).hold = true;
    SrbRecord& held = hbatest::newScsiSrb(bench, a, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, true);
    bench.pd().startSrb(held);
    run(1000);
    // The read must still be open here, or the count of 1 expected for this disk would mean
    // nothing.
    ASSERT_FALSE(held.completed());

    SrbRecord& r = ask(10, 0, 3127);
    EXPECT_EQ(status(r), 0u);
    std::vector<uint8_t> got = data(r, 3108);
    EXPECT_EQ(get32(got, 0), 0u) << "host tags are free";
    EXPECT_EQ(get32(got, 4), 2u) << "two end devices";
    // The reply is compared with the live counters, so the model must not be run between the
    // request and these checks.
    EXPECT_EQ(get32(got, 8), root()->isrCount);
    EXPECT_EQ(get32(got, 12), root()->dpcEnterCount);
    EXPECT_EQ(get32(got, 16), root()->dpcExitCount);
    // Rules out a match of zero against zero in the DPC counters above.
    EXPECT_GT(root()->dpcEnterCount, 0u);
    EXPECT_EQ(get32(got, 20), recv_count);
    // The management request itself is not counted, or this would be seven.
    EXPECT_EQ(get32(got, 20) - received, 6u + 0u) << "five reads, the held one";
    EXPECT_EQ(get32(got, 24), process_count);
    EXPECT_GE(process_count - processed, 5u);
    u32 queues = root()->dflConfig.NumInboundQueues;
    EXPECT_EQ(get32(got, 28), queues);
    EXPECT_EQ(get32(got, 32), root()->dflConfig.NumOutboundQueues);
    // Inbound pairs start at 36, eight bytes each for 64 queues, so the outbound pairs start at 36
    // + 512 = 548 and the targets at 1060. The driver produces inbound and the controller
    // consumes; outbound it is the reverse, so each index is checked against the side that owns
    // it.
    EXPECT_EQ(get32(got, 36), root()->commMgr.inboundQueue[0].producerIdx);
    EXPECT_EQ(get32(got, 40), controller().queues().inbound(0).consumer);
    EXPECT_EQ(get32(got, 548), controller().queues().outbound(0).producer);
    EXPECT_EQ(get32(got, 552), root()->commMgr.outboundQueue[0].consumerIdx);
    for (u32 i = queues; i < 64; i++) {
        EXPECT_EQ(get32(got, 36 + 8 * i), 0u) << "queue " << i << " is not configured";
    }
    // Target entries are eight bytes: path, target and lun, then the open count at +4. The second
    // disk is idle, so its count at 1072 is 0, and a third entry would begin at 1076.
    EXPECT_EQ(got[1060], a->pathId);
    EXPECT_EQ(got[1061], a->targetId);
    EXPECT_EQ(got[1062], a->lun);
    EXPECT_EQ(get32(got, 1064), 1u) << "the held read";
    EXPECT_EQ(get32(got, 1072), 0u);
    EXPECT_EQ(get32(got, 1076), 0u) << "no third target";
    // The hold is lifted before the release, and the read is waited for, so no request is left
    // open when the fixture is torn down.
    controller().answers().knobs(6).hold = false;
    controller().answers().release(6);
    hbatest::waitForSrb(bench, held);
}

} // namespace
