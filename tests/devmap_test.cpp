// The device map and the persistent binding index: which slot a device gets,
// how a slot remembers the device that had it, and what binding records
// from the registry reserve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller/dfl_lifecycle.h"
#include "domain/dfl_binding.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_devmap_slot.h"
#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "support/found.h"

namespace {

// The result has exactly n characters: longer text is cut, shorter text gets trailing spaces.
// sataDisk copies 40 and 20 bytes straight out of it, so a shorter result would make those copies
// read past the string.
std::string padded(const std::string& text, size_t n) {
    std::string s = text.substr(0, n);
    s.resize(n, ' ');
    return s;
}

// The identifier of a SATA disk by name: 40 characters of model, then 20 of
// serial number.
std::string nameOf(const std::string& model, const std::string& serial) {
    // Cutting and padding to fixed widths makes the name 60 characters for any input, with the
    // serial number always starting at offset 40. A serial longer than 20 characters loses its
    // end, so tests that depend on the full serial must keep within 20.
    return padded(model, 40) + padded(serial, 20);
}

// An identifier may fill its whole field without a terminator, so the length is bounded by the
// field size instead of trusting a NUL. The pointer must therefore lead to a full
// DFL_IDENTIFIER_SIZE field; the 60-byte buffer test builds its string by explicit length for that
// reason.
std::string field(const char* pText) {
    return std::string(pText, strnlen(pText, DFL_IDENTIFIER_SIZE));
}

// Fixture for the map tests. The helpers below reach the driver's state through root, so a test
// calls findAdapter before using them; record is the exception and comes before it.
class DevmapTest : public hbatest::FoundAdapterTest {
  protected:
    // Each test writes its binding records first, then finds the adapter.
    void SetUp() override {}

    // Binding records from the registry, before the driver loads.
    void record(const std::string& name, const std::string& identifier) {
        // The value name spells the slot as path:target:lun, so "0:5:0" is the record for slot(0,
        // 5). Writing it reserves nothing yet: the tests call dfl_config_apply_binding_records
        // after findAdapter to tie records to slots.
        bench.pd().registry().setString(hbatest::kPersistentBindingKey, name, identifier);
    }

    // A record from the domain module's free list, filled as registration
    // and IDENTIFY fill it.
    Device_t* takeDevice() {
        // The record leaves the free list and no test puts it back, so each call uses up one pool
        // entry. Tests that fill all the slots therefore readdress a single record instead of
        // taking a new one per slot.
        DflListEntry_t* e = dfl_list_remove_head(&root->sasataMgr.freeDeviceList);
        EXPECT_NE(e, nullptr) << "device pool exhausted";
        Device_t* d = DFL_CONTAINER_OF(e, Device_t, freeLink);
        d->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
        d->valid = 1;
        return d;
    }
    // The address is stored in two places: the device's own SAS data and the address by which the
    // domain reached it. They agree here; tests that need them to differ, or that readdress a
    // record, change one of them afterwards.
    Device_t* sasDisk(u32 hi, u32 lo) {
        Device_t* d = takeDevice();
        d->deviceType = DFL_DEVICE_TYPE_SAS;
        d->targetProtocols = 0x08;
        d->sasDeviceData.sasAddress.sasAddressHi = hi;
        d->sasDeviceData.sasAddress.sasAddressLo = lo;
        d->sasAddrHi = hi;
        d->sasAddrLo = lo;
        return d;
    }
    // A SATA disk behind an expander (reached by the address the expander
    // gives it) or directly attached on a phy.
    Device_t* sataDisk(const std::string& model, const std::string& serial, u32 hi, u32 lo,
                       bool direct = false, u8 phy = 0) {
        // The defaults describe a disk behind an expander, where the phy argument plays no part in
        // the expected identifiers. For a direct disk the phy number goes into the upper four bits
        // of regDevFlags: phy 11 becomes 0xB0 and is expected back as "ffffffff0000000b". Numbers
        // above 15 do not fit.
        Device_t* d = takeDevice();
        d->deviceType = DFL_DEVICE_TYPE_SATA;
        d->directlyAttached = direct ? 1 : 0;
        d->sasAddrHi = hi;
        d->sasAddrLo = lo;
        d->regDevFlags = static_cast<u8>(phy << 4);
        // In ATA IDENTIFY data the serial number occupies words 10 to 19 and the model words 27 to
        // 46, hence byte offsets 20 and 54. The text is stored in reading order, and the expected
        // names rely on that, so no bytes are swapped here.
        u8* id = d->satDevData.identifyData;
        std::memcpy(id + 54, padded(model, 40).data(), 40);
        std::memcpy(id + 20, padded(serial, 20).data(), 20);
        d->satDevData.IDDeviceValid = 1;
        return d;
    }

    // Direct indexing without a range check, so that expectations do not depend on the lookup
    // function under test. Callers must stay within DFL_DEVMAP_PATHS and DFL_DEVMAP_TARGETS.
    Target_t* slot(u32 p, u32 t) { return &root->devmapMgr.targetMap[p][t]; }
    // A null slot gives false, so a failed mapping shows up as a failed expectation and not as a
    // crash. This lets tests pass the result of dfl_devmap_add_to_target straight in.
    static bool at(const Target_t* t, u32 p, u32 tid) {
        return t != nullptr && t->pathId == p && t->targetId == tid;
    }

    // The buckets that hold the slot, with how often.
    std::vector<u32> bucketsOf(const Target_t* t) {
        // Links are compared by address over the whole table, and a bucket is listed once per
        // occurrence. A result of size one therefore proves two things: the slot sits in a single
        // bucket, and it is linked there only once.
        std::vector<u32> found;
        for (u32 b = 0; b < DFL_BINDING_BUCKETS; b++) {
            DflListEntry_t* head = &root->bindingTable[b];
            // The lists are circular with the table entry as head, so the walk ends on returning
            // to the head. An empty bucket points to itself and the loop body never runs.
            for (DflListEntry_t* e = head->flink; e != head; e = e->flink) {
                if (e == &t->bindingLink) {
                    found.push_back(b);
                }
            }
        }
        return found;
    }
    // Returns the slots in list order, head to tail, which lets tests check where an insertion
    // lands and not just that it happened.
    std::vector<const Target_t*> bucket(u32 b) {
        std::vector<const Target_t*> out;
        DflListEntry_t* head = &root->bindingTable[b];
        for (DflListEntry_t* e = head->flink; e != head; e = e->flink) {
            out.push_back(DFL_CONTAINER_OF(e, Target_t, bindingLink));
        }
        return out;
    }
    // The identifier is copied into a zeroed field of full size because the hash function looks at
    // up to DFL_IDENTIFIER_SIZE characters. Shorter text is thereby terminated; text of 64
    // characters or more is cut to the field and stays unterminated, as a full record field would.
    u32 keyOf(const std::string& id) {
        char buf[DFL_IDENTIFIER_SIZE] = {};
        std::memcpy(buf, id.data(), std::min(id.size(), sizeof(buf)));
        return dfl_config_identifier_hash_key(buf);
    }

    // Every slot bound once and free again: one record, readdressed.
    void bindEverySlotOnce() {
        // Afterwards the map has no never-bound slot left, yet all of them are free. Slot number i
        // ends up remembering address 0x50000000 with low word i, which is how tests can later
        // name the former owner of a given slot.
        Device_t* d = sasDisk(0x50000000, 0);
        for (u32 i = 0; i < DFL_DEVMAP_PATHS * DFL_DEVMAP_TARGETS; i++) {
            // Changing only the SAS data is enough, because a SAS identifier is built from it and
            // not from sasAddrHi and sasAddrLo.
            d->sasDeviceData.sasAddress.sasAddressLo = i;
            Target_t* t = dfl_devmap_add_to_target(root, d);
            // Though the previous slot was just freed, the next address is unknown and so goes to
            // the next never-bound slot. With 256 targets per path, i = 300 lands on path 1,
            // target 44. ASSERT leaves only this helper, not the test that called it.
            ASSERT_TRUE(at(t, i / DFL_DEVMAP_TARGETS, i % DFL_DEVMAP_TARGETS)) << i;
            ASSERT_EQ(dfl_devmap_remove_target(root, t), 0u);
        }
    }

    // gMemTraceIndex is one past the newest record, so the text sits at index - 1. Zero means
    // nothing was traced, and the early return keeps the subtraction from wrapping.
    std::string lastTrace() {
        auto* records = reinterpret_cast<MemTraceRecord_t*>(root->commMgr.memTrace.virtPtr);
        if (gMemTraceIndex == 0) {
            return "";
        }
        return std::string(records[gMemTraceIndex - 1].text,
                           strnlen(records[gMemTraceIndex - 1].text, MEM_TRACE_TEXT_SIZE));
    }
    bool logged(const std::string& text) { return bench.pd().debugContains(text); }
};

// ---- the table
// -----------------------------------------------------------------------------------

TEST_F(DevmapTest, EverySlotStartsFreeUnboundAndKnowsItsCoordinates) {
    // bindingLink is a node and must start out unlinked, because that is what marks a slot as
    // never bound. outstandingList is a list head and must start out as a valid empty list. State
    // 7 is also the value the slots return to after a controller reset.
    findAdapter();
    for (u32 p = 0; p < DFL_DEVMAP_PATHS; p++) {
        for (u32 t = 0; t < DFL_DEVMAP_TARGETS; t++) {
            const Target_t* s = slot(p, t);
            ASSERT_TRUE(at(s, p, t)) << p << ":" << t;
            ASSERT_EQ(s->lun, 0);
            ASSERT_EQ(s->deviceState, 7u);
            ASSERT_EQ(s->valid, 0);
            ASSERT_FALSE(dfl_list_linked(&s->bindingLink));
            ASSERT_TRUE(dfl_list_empty(&s->outstandingList));
        }
    }
    for (u32 b = 0; b < DFL_BINDING_BUCKETS; b++) {
        EXPECT_TRUE(dfl_list_empty(&root->bindingTable[b])) << b;
    }
}

// One lookup and its outcome. withRoot set to false passes a null root, to show that a valid
// address alone does not suffice.
struct LookupCase {
    bool withRoot;
    u8 path, target, lun;
    bool found;
};

// A path has 256 targets, so any u8 target is in range, and only the path, the lun or a missing
// root can make a lookup fail. Paths run from 0 to 7, and lun 0 is the only one that finds a slot.
TEST_F(DevmapTest, LookupIndexesPathMajorAndRefusesAddressesOutsideTheTable) {
    findAdapter();
    const LookupCase cases[] = {
        {true, 0, 0, 0, true},   {true, 0, 255, 0, true}, {true, 3, 17, 0, true},
        {true, 7, 255, 0, true}, {true, 8, 0, 0, false},  {true, 255, 0, 0, false},
        {true, 0, 0, 1, false},  {true, 2, 2, 7, false},  {false, 0, 0, 0, false},
    };
    gDebgLevel = 4;
    for (const LookupCase& c : cases) {
        // Cleared for each case, so that a matching message can only come from the call that
        // follows.
        bench.pd().clearDebug();
        Target_t* t =
            dfl_devmap_get_target_device(c.withRoot ? root : nullptr, c.path, c.target, c.lun);
        std::string where =
            std::to_string(c.path) + ":" + std::to_string(c.target) + ":" + std::to_string(c.lun);
        if (c.found) {
            EXPECT_EQ(t, slot(c.path, c.target)) << where;
        } else {
            EXPECT_EQ(t, nullptr) << where;
            // The expected text has to equal the driver's message character for character,
            // "pahtId" included.
            EXPECT_TRUE(logged("dfl_devmap_get_target_device: out of range, pahtId=" +
                               std::to_string(c.path) + ", targetId=" + std::to_string(c.target) +
                               ", lun=" + std::to_string(c.lun) + ".\n"))
                << where << "\n"
                << bench.pd().debugText();
        }
    }
}

// ---- identifiers
// ---------------------------------------------------------------------------------

TEST_F(DevmapTest, IdentifierOfEachDeviceKindInEachMode) {
    // A SAS disk yields its address in every mode. A SATA disk changes with the mode: reached
    // address, 60-character name, or a phy form whose first word is ffffffff and whose second is
    // the phy number, here 11, giving 0000000b. Both words are eight lower-case hexadecimal
    // digits.
    findAdapter();
    Device_t* sas = sasDisk(0x5000C500, 0x0A0B0C0D);
    Device_t* sata = sataDisk("ST2000 Model", "SN-77", 0x5000ABCD, 0x00000012, true, 11);
    struct {
        Device_t* device;
        u32 mode;
        std::string expected;
    } cases[] = {
        {sas, DFL_IDENTIFIER_BY_ADDRESS, "5000c5000a0b0c0d"},
        {sas, DFL_IDENTIFIER_BY_NAME, "5000c5000a0b0c0d"},
        {sas, DFL_IDENTIFIER_BY_PHY, "5000c5000a0b0c0d"},
        {sata, DFL_IDENTIFIER_BY_ADDRESS, "5000abcd00000012"},
        {sata, DFL_IDENTIFIER_BY_NAME, nameOf("ST2000 Model", "SN-77")},
        {sata, DFL_IDENTIFIER_BY_PHY, "ffffffff0000000b"},
    };
    for (const auto& c : cases) {
        char buf[DFL_IDENTIFIER_SIZE];
        // The filler makes bytes the conversion never touched visible: the loop below demands
        // zeros from the end of the text to the end of the buffer, and a leftover 'Z' would fail
        // it.
        std::memset(buf, 'Z', sizeof(buf));
        ASSERT_EQ(
            dfl_config_convert_device_identifier_to_string(buf, c.mode, sizeof(buf), c.device), 0u)
            << c.expected;
        EXPECT_EQ(field(buf), c.expected);
        for (size_t i = c.expected.size(); i < sizeof(buf); i++) {
            ASSERT_EQ(buf[i], 0) << "the buffer is zeroed first, byte " << i;
        }
    }
}

// A SAS device's address lives in its SAS data, not in the address by which
// the domain reached it.
TEST_F(DevmapTest, SasIdentifierComesFromTheDevicesOwnSasData) {
    findAdapter();
    Device_t* sas = sasDisk(0x5000C500, 1);
    // The reached address is made different from the device's own, so the result shows which of
    // the two was used.
    sas->sasAddrHi = 0x11111111;
    sas->sasAddrLo = 0x22222222;
    char buf[DFL_IDENTIFIER_SIZE];
    ASSERT_EQ(dfl_config_convert_device_identifier_to_string(buf, 0, sizeof(buf), sas), 0u);
    EXPECT_STREQ(buf, "5000c50000000001");
}

TEST_F(DevmapTest, IdentifierByNameFillsExactlySixtyBytesOfAShortBuffer) {
    findAdapter();
    // IDENTIFY text with no padding at all: 60 characters, nothing after.
    std::string model(40, 'M');
    std::string serial = "S0123456789ABCDEFGHI";
    Device_t* sata = sataDisk(model, serial, 0, 0);
    // Allocated at exactly 60 bytes, so a terminator written at index 60 would fall outside the
    // block, where a memory checker can catch it. The comparison gives the length explicitly
    // because the text has no terminator.
    auto buf = std::make_unique<char[]>(60);
    ASSERT_EQ(
        dfl_config_convert_device_identifier_to_string(buf.get(), DFL_IDENTIFIER_BY_NAME, 60, sata),
        0u);
    EXPECT_EQ(std::string(buf.get(), 60), model + serial);

    // Refusals leave the buffer alone.
    char big[DFL_IDENTIFIER_SIZE];
    gDebgLevel = 4;
    struct {
        char* buffer;
        u32 mode, length;
        Device_t* device;
        const char* message;
    } refusals[] = {
        {big, 3, sizeof(big), sata,
         "dfl_config_convert_device_identifier_to_string: error, invalid parameters, type: 3.\n"},
        {big, 0, 59, sata,
         "dfl_config_convert_device_identifier_to_string: error, invalid parameters.\n"},
        {big, 0, sizeof(big), nullptr,
         "dfl_config_convert_device_identifier_to_string: error, invalid parameters.\n"},
        {nullptr, 0, sizeof(big), sata,
         "dfl_config_convert_device_identifier_to_string: error, invalid parameters.\n"},
    };
    for (const auto& r : refusals) {
        bench.pd().clearDebug();
        std::memset(big, 'Z', sizeof(big));
        EXPECT_EQ(
            dfl_config_convert_device_identifier_to_string(r.buffer, r.mode, r.length, r.device),
            1u);
        EXPECT_TRUE(logged(r.message)) << bench.pd().debugText();
        // The conversion zeroes the buffer on success, so a surviving 'Z' shows that the arguments
        // were checked before anything was written.
        EXPECT_EQ(big[0], 'Z');
    }
}

TEST_F(DevmapTest, HashKeyIsDecidedByTheLastCharacters) {
    findAdapter();
    // The key works as if each character did key = key * 16 + value, kept modulo 256. For "12"
    // that is 1 * 16 + 2 = 0x12. A space is worth 32 - 65 = -33, so "0 " gives 223, and a name
    // ending in two spaces gives -33 * 17 = -561, which is 207.
    struct {
        const char* id;
        u32 key;
    } cases[] = {
        {"", 0},
        {"7", 7},
        {"12", 0x12},
        {"1234", 0x34},
        {"5000c50012345678", 0x78},
        {"5000C50012345678", 0x78}, // case does not matter
        {"ab", 0x01},               // letters count from 'A' = 0
        {"0g", 0x06},
        {"0z", 25},
        {"0 ", 256 - 33}, // below 'A': a negative value, taken modulo 256
        {"ffffffff00000003", 0x03},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dfl_config_identifier_hash_key(c.id), c.key) << "\"" << c.id << "\"";
    }
    // Only the last two characters count: 16^2 and more vanish modulo 256.
    EXPECT_EQ(keyOf("99999912"), keyOf("00000012"));
    // 'a' and '0' are both worth 0.
    EXPECT_EQ(keyOf("5000c5001234567a"), keyOf("5000c50012345670"));

    // A 64-character field without a terminator: its last character decides,
    // and nothing past the field is read.
    auto unterminated = std::make_unique<char[]>(DFL_IDENTIFIER_SIZE);
    // The field is all '1' but for the last character, so reading to the end gives 1 * 16 + 9 =
    // 0x19. Stopping one character early would give 0x11. The block has exactly the field's size,
    // so a read beyond it leaves the allocation.
    std::memset(unterminated.get(), '1', DFL_IDENTIFIER_SIZE);
    unterminated[DFL_IDENTIFIER_SIZE - 1] = '9';
    EXPECT_EQ(dfl_config_identifier_hash_key(unterminated.get()), 0x19u);
}

// ---- mapping and unmapping
// -------------------------------------------------------------------------

TEST_F(DevmapTest, AddMapsTheDeviceAtTheFirstFreeSlotAndRecordsIt) {
    findAdapter();
    gDebgLevel = 4;
    Device_t* d = sasDisk(0x5000C500, 0x12345678);
    d->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
    // Remembered before the call, because the test wants exactly one trace record per mapping and
    // other steps may have traced already.
    u32 traceBefore = gMemTraceIndex;
    Target_t* t = dfl_devmap_add_to_target(root, d);
    ASSERT_TRUE(at(t, 0, 0));
    EXPECT_EQ(t->valid, 1);
    EXPECT_EQ(t->pDevice, d);
    EXPECT_EQ(d->pTarget, t);
    EXPECT_EQ(t->deviceState, u32{DFL_DEVICE_STATE_OPERATIONAL});
    EXPECT_EQ(field(t->deviceIdentifier), "5000c50012345678");
    // The identifier ends in "78", so the key is 7 * 16 + 8 = 0x78. The slot is filed in the index
    // at the moment of mapping, not on removal.
    EXPECT_EQ(bucketsOf(t), std::vector<u32>{0x78});
    EXPECT_TRUE(logged("dfl_devmap_add_to_target: add to devmap success, Target->pathId=0, "
                       "targetId=0, lun=0.\n"));
    EXPECT_EQ(gMemTraceIndex, traceBefore + 1);
    EXPECT_EQ(lastTrace(), "register target: bus:0, target:0, lun:0");

    // The trace gives the numbers in hexadecimal.
    Target_t* last = nullptr;
    // The first disk holds target 0, so these ten take targets 1 to 10. Ten is the first number
    // whose decimal and hexadecimal spellings differ, so the trace must read "a".
    for (u32 i = 1; i <= 10; i++) {
        last = dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x100 + i));
    }
    ASSERT_TRUE(at(last, 0, 10));
    EXPECT_EQ(lastTrace(), "register target: bus:0, target:a, lun:0");
}

TEST_F(DevmapTest, SataDiskIsRememberedByName) {
    findAdapter();
    Device_t* d = sataDisk("WDC WD10", "WD-123", 0x5000ABCD, 3);
    // A state other than the one takeDevice sets, so the check on the slot proves that the state
    // is taken from the device and is not a constant.
    d->deviceState = DFL_DEVICE_STATE_PORT_IN_RESET;
    Target_t* t = dfl_devmap_add_to_target(root, d);
    ASSERT_TRUE(at(t, 0, 0));
    EXPECT_EQ(t->deviceState, u32{DFL_DEVICE_STATE_PORT_IN_RESET});
    EXPECT_EQ(field(t->deviceIdentifier), nameOf("WDC WD10", "WD-123"));
    // The short serial is padded with spaces, so this name hashes to 207. Other SATA disks whose
    // names end in two spaces share that bucket, and only a comparison of the whole identifier
    // tells them apart.
    EXPECT_EQ(bucketsOf(t), std::vector<u32>{keyOf(nameOf("WDC WD10", "WD-123"))});
}

TEST_F(DevmapTest, RemovedDeviceGetsItsSlotBackWhileOtherSlotsAreFree) {
    findAdapter();
    Device_t* a = sasDisk(0x5000C500, 0xA);
    Device_t* b = sasDisk(0x5000C500, 0xB);
    Target_t* ta = dfl_devmap_add_to_target(root, a);
    Target_t* tb = dfl_devmap_add_to_target(root, b);
    ASSERT_TRUE(at(ta, 0, 0));
    ASSERT_TRUE(at(tb, 0, 1));
    // A value that removal is expected to leave alone; the slot also keeps its device pointer,
    // identifier and place in the index. Only valid changes, and this is what lets the disk find
    // its slot again.
    ta->numberOutstandingIOs = 2;

    EXPECT_EQ(dfl_devmap_remove_target(root, ta), 0u);
    EXPECT_EQ(ta->valid, 0);
    EXPECT_EQ(ta->pDevice, a);
    EXPECT_EQ(ta->numberOutstandingIOs, 2u) << "left as the request path left it";
    EXPECT_EQ(field(ta->deviceIdentifier), "5000c5000000000a");
    EXPECT_EQ(bucketsOf(ta).size(), 1u);

    // A newcomer takes a never-bound slot, not the remembered one.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0xC)), 0, 2));
    // The returning device is a new record from the pool, as rediscovery makes it.
    Device_t* again = sasDisk(0x5000C500, 0xA);
    EXPECT_EQ(dfl_devmap_add_to_target(root, again), ta);
    EXPECT_EQ(ta->pDevice, again);
    EXPECT_EQ(bucketsOf(ta).size(), 1u) << "linked once";
}

TEST_F(DevmapTest, MissingArgumentsAreRefused) {
    findAdapter();
    gDebgLevel = 4;
    Device_t* d = sasDisk(1, 2);
    Target_t* out = slot(1, 1);
    struct {
        bool ok;
        // The calls run while this array is being initialised, before the loop starts, so the
        // debug text holds their messages together by the time it is searched.
        const char* message;
    } checks[] = {
        {dfl_devmap_add_to_target(nullptr, d) == nullptr,
         "dfl_devmap_add_to_target: invalid input parameters.\n"},
        {dfl_devmap_add_to_target(root, nullptr) == nullptr,
         "dfl_devmap_add_to_target: invalid input parameters.\n"},
        {dfl_devmap_remove_target(root, nullptr) == 1,
         "dfl_devmap_remove_target: error, invalid input parameters.\n"},
        {dfl_devmap_remove_target(nullptr, slot(0, 0)) == 1,
         "dfl_devmap_remove_target: error, invalid input parameters.\n"},
        {dfl_config_add_target_to_binding_table(root, nullptr) == 1,
         "dfl_config_add_target_to_binding_table: error, invalid input parameters.\n"},
        {dfl_config_get_free_target(root, nullptr, &out) == nullptr,
         "dfl_config_get_free_target: error, invalid pararmeters."},
        {dfl_config_get_free_target(root, d, nullptr) == nullptr,
         "dfl_config_get_free_target: error, invalid pararmeters."},
        {dfl_config_search_persistent_binding(nullptr, d, 0, &out) == nullptr,
         "dfl_config_search_persistent_binding: error, invalid pararmeters. pDflRoot="},
    };
    for (const auto& c : checks) {
        EXPECT_TRUE(c.ok) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message << "\n" << bench.pd().debugText();
    }
    // The refused calls must have had no side effect: the device is still unmapped and the first
    // slots are still free.
    EXPECT_EQ(d->pTarget, nullptr);
    for (u32 t = 0; t < 4; t++) {
        EXPECT_EQ(slot(0, t)->valid, 0) << t;
    }
}

// Two SAS addresses and whether their identifiers fall into the same bucket. Sharing a bucket is
// the harder case, because the key then no longer separates the disks.
struct PairCase {
    const char* name;
    u32 hiA, loA, hiB, loB;
    bool sameBucket;
};

class DevmapPairTest : public DevmapTest, public ::testing::WithParamInterface<PairCase> {};

// Two disks that look alike get different slots, and each comes back to its
// own when both return in the other order.
TEST_P(DevmapPairTest, LookAlikeDisksKeepTheirOwnSlots) {
    const PairCase& c = GetParam();
    findAdapter();
    Target_t* ta = dfl_devmap_add_to_target(root, sasDisk(c.hiA, c.loA));
    Target_t* tb = dfl_devmap_add_to_target(root, sasDisk(c.hiB, c.loB));
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_NE(ta, tb);
    // The bucket expectation guards the test data: if the hash changed, a pair meant to collide
    // might not, and the case would no longer test what it is for.
    EXPECT_EQ(bucketsOf(ta) == bucketsOf(tb), c.sameBucket);
    dfl_devmap_remove_target(root, ta);
    dfl_devmap_remove_target(root, tb);
    // Both slots are free now, and the disks return in reverse order. A search that took the first
    // free slot of a shared bucket would hand B the slot of A.
    EXPECT_EQ(dfl_devmap_add_to_target(root, sasDisk(c.hiB, c.loB)), tb);
    EXPECT_EQ(dfl_devmap_add_to_target(root, sasDisk(c.hiA, c.loA)), ta);
}

// Only the last two characters form the key: 11 and 22 differ; 78 equals 78 although the high
// words differ; and 7A equals 70, since 'A' is worth 0 and both give 7 * 16 = 0x70.
INSTANTIATE_TEST_SUITE_P(
    Pairs, DevmapPairTest,
    ::testing::Values(
        PairCase{"SharedHighWord", 0x5000C500, 0x00000011, 0x5000C500, 0x00000022, false},
        PairCase{"SharedLowWord", 0x5000C500, 0x12345678, 0x5000C501, 0x12345678, true},
        PairCase{"LastCharacterAVersus0", 0x5000C500, 0x1234567A, 0x5000C500, 0x12345670, true}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST_F(DevmapTest, SlotInUseIsNotHandedToASecondDeviceWithTheSameIdentifier) {
    findAdapter();
    Target_t* first = dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 7));
    // The second record carries the same address while the first is still mapped. The search must
    // pass over valid slots, or two devices would share one slot. The second disk gets the next
    // never-bound slot instead.
    Target_t* second = dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 7));
    ASSERT_TRUE(at(first, 0, 0));
    ASSERT_TRUE(at(second, 0, 1));
    EXPECT_EQ(first->valid, 1);
    EXPECT_EQ(second->valid, 1);
}

TEST_F(DevmapTest, DeviceReturnsToItsSlotAfterAControllerReset) {
    findAdapter();
    std::vector<Target_t*> mapped;
    for (u32 i = 0; i < 6; i++) {
        mapped.push_back(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x100 + i)));
    }
    ASSERT_TRUE(at(mapped[5], 0, 5));
    // Unlike removal, the controller reset is expected to clear this count along with the device
    // pointer and the state.
    mapped[5]->numberOutstandingIOs = 9;

    // Clears what belongs to the running session but leaves the slots linked in the index with
    // their identifiers, so the disks can be recognised when discovery runs again.
    memory_reinitialize(root);
    for (u32 i = 0; i < 6; i++) {
        const Target_t* t = mapped[i];
        EXPECT_EQ(t->valid, 0);
        EXPECT_EQ(t->pDevice, nullptr);
        EXPECT_EQ(t->deviceState, 7u);
        EXPECT_EQ(t->numberOutstandingIOs, 0u);
        EXPECT_TRUE(dfl_list_empty(&t->outstandingList));
        EXPECT_EQ(bucketsOf(t).size(), 1u) << "bindings survive the reset";
    }

    // Rediscovered, the sixth disk first: it goes back to (0, 5), and a new
    // disk still gets a never-bound slot.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x105)), 0, 5));
    // Slots 0 to 4 are free but remembered, so the unknown disk passes over them and takes target
    // 6.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x999)), 0, 6));
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x100)), 0, 0));
}

TEST_F(DevmapTest, ResetUnlinksEverySlotAndKeepsWhatTheRebuildSetsAgain) {
    record("0:2:0", "5000c50000000abc");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    Target_t* reserved = slot(0, 2);
    for (u32 i = 0; i < 4; i++) {
        dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x200 + i));
    }
    // Target 2 is reserved, so the four disks landed on targets 0, 1, 3 and 4. The slot at target
    // 4 belongs to the last of them, address 0x203.
    Target_t* t3 = slot(0, 4);
    ASSERT_EQ(t3->valid, 1) << "the reserved slot was passed over";

    // These two calls together drop the bindings, whereas memory_reinitialize keeps them.
    // Afterwards no slot is linked in a bucket.
    dfl_config_memory_initialize(root);
    dfl_devmap_reset(root);
    for (u32 t = 0; t < 8; t++) {
        const Target_t* s = slot(0, t);
        EXPECT_EQ(s->valid, 0) << t;
        EXPECT_EQ(s->pDevice, nullptr) << t;
        EXPECT_FALSE(dfl_list_linked(&s->bindingLink)) << t;
    }
    EXPECT_EQ(reserved->persistentBingding, 1) << "left for the rebuild";
    EXPECT_NE(reserved->pBindingEntry, nullptr);
    // The identifier text is still in the slot, but the search goes through the buckets. Unlinked,
    // the slot no longer counts as remembered, which is why disk 0x203 gets target 0 below and not
    // target 4.
    EXPECT_EQ(field(t3->deviceIdentifier), "5000c50000000203");

    // Nothing is remembered now: the order of adding decides, and the
    // reserved slot, unlinked as it is, is still passed over.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x203)), 0, 0));
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x202)), 0, 1));
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x201)), 0, 3));
}

TEST_F(DevmapTest, WhenEverySlotWasUsedANewDeviceTakesTheFirstRememberedOne) {
    findAdapter();
    bindEverySlotOnce();
    Target_t* first = slot(0, 0);
    first->numberOutstandingIOs = 3;
    // The first address ends in "00", hence bucket 0. This fixes the starting point, so that the
    // later empty result means the slot was taken out and not that it was never there.
    ASSERT_EQ(bucketsOf(first), std::vector<u32>{0x00});

    // The choice alone takes the slot out of its old bucket.
    Device_t* newcomer = sasDisk(0x5000C501, 0x77);
    Target_t* chosen = nullptr;
    // Choosing already changes the index: the slot's old identifier no longer holds, and leaving
    // it in the old bucket would let the former disk find it there. The slot is not valid yet, so
    // the full mapping below picks the same one.
    ASSERT_EQ(dfl_config_get_free_target(root, newcomer, &chosen), first);
    EXPECT_EQ(chosen, first);
    EXPECT_TRUE(bucketsOf(first).empty());
    EXPECT_FALSE(dfl_list_linked(&first->bindingLink));

    Target_t* t = dfl_devmap_add_to_target(root, newcomer);
    ASSERT_EQ(t, first);
    EXPECT_TRUE(dfl_list_empty(&t->outstandingList));
    // A slot passed on to another device must not carry over the count of its former one. Removal
    // alone would have left the 3 in place.
    EXPECT_EQ(t->numberOutstandingIOs, 0u);
    EXPECT_EQ(bucketsOf(t), std::vector<u32>{0x77}) << "the slot left its old bucket";

    // The device that had (0, 0) has lost it; the one that had (0, 1) has not.
    Device_t* old0 = sasDisk(0x50000000, 0);
    Device_t* old1 = sasDisk(0x50000000, 1);
    // The returning disk must come first here. Had the displaced disk been added before it, target
    // 1 would have been the first free slot in map order and would have been taken away.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, old1), 0, 1));
    // The fallback goes by map order, not by bucket. Bucket 0 still holds other free slots, such
    // as target 10, whose address ends in "0a" and hashes to 0, yet target 2 is chosen.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, old0), 0, 2));
}

TEST_F(DevmapTest, FullMapLeavesTheDeviceUnmapped) {
    findAdapter();
    Device_t* d = sasDisk(0x50000000, 0);
    // Nothing is removed in this loop, so the slots stay valid even though they share one device
    // record. Its pTarget follows the latest mapping and ends at the last slot, path 7, target
    // 255.
    for (u32 i = 0; i < DFL_DEVMAP_PATHS * DFL_DEVMAP_TARGETS; i++) {
        d->sasDeviceData.sasAddress.sasAddressLo = i;
        ASSERT_NE(dfl_devmap_add_to_target(root, d), nullptr) << i;
    }
    EXPECT_TRUE(at(d->pTarget, 7, 255));
    gDebgLevel = 4;
    Device_t* late = sasDisk(0x5000C500, 1);
    // With no free slot, remembered or not, mapping fails as a whole: the result is null and the
    // device's pTarget is left unset, so the device does not point at a slot it does not own.
    EXPECT_EQ(dfl_devmap_add_to_target(root, late), nullptr);
    EXPECT_EQ(late->pTarget, nullptr);
    EXPECT_TRUE(
        logged("dfl_config_get_free_target: unable to find a free usable Target_t instance.\n"));
    EXPECT_TRUE(
        logged("dfl_devmap_add_to_target: error, unable to get a free Target_t instance.\n"));
}

TEST_F(DevmapTest, InsertionFilesASlotOnceUnderItsIdentifier) {
    findAdapter();
    Target_t* a = slot(1, 0);
    Target_t* b = slot(1, 1);
    // The identifiers are set by hand to test filing on its own, without a device. They differ in
    // the third character from the end, which the hash ignores, so both give 0x12.
    std::strcpy(a->deviceIdentifier, "5000c50000000012");
    std::strcpy(b->deviceIdentifier, "5000c50000000112");
    ASSERT_EQ(dfl_config_add_target_to_binding_table(root, a), 0u);
    ASSERT_EQ(dfl_config_add_target_to_binding_table(root, b), 0u);
    EXPECT_EQ(bucket(0x12), (std::vector<const Target_t*>{a, b})) << "appended at the tail";
    // Filed again under the same key: it stays where it is.
    ASSERT_EQ(dfl_config_add_target_to_binding_table(root, a), 0u);
    // Position matters here: unlinking and appending again would have produced b, a.
    EXPECT_EQ(bucket(0x12), (std::vector<const Target_t*>{a, b}));
    // A new identifier moves it.
    std::strcpy(a->deviceIdentifier, "5000c50000000034");
    ASSERT_EQ(dfl_config_add_target_to_binding_table(root, a), 0u);
    EXPECT_EQ(bucket(0x12), (std::vector<const Target_t*>{b}));
    EXPECT_EQ(bucket(0x34), (std::vector<const Target_t*>{a}));
    // A reserved slot stays where its record filed it.
    gDebgLevel = 4;
    // The identifier now hashes to 0x56, but the flag makes the call succeed without touching the
    // list. Moving a reserved slot would part it from its record, by which the search must find
    // it.
    b->persistentBingding = 1;
    std::strcpy(b->deviceIdentifier, "5000c50000000056");
    ASSERT_EQ(dfl_config_add_target_to_binding_table(root, b), 0u);
    EXPECT_EQ(bucket(0x12), (std::vector<const Target_t*>{b}));
    EXPECT_TRUE(
        logged("dfl_config_add_target_to_binding_table: persistent binding, return SUCCESS.\n"));
}

// ---- binding records
// -------------------------------------------------------------------------------

class DevmapRecordSpellingTest
    : public DevmapTest,
      public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(DevmapRecordSpellingTest, RecordReservesItsSlotForTheMatchingSasDisk) {
    record("0:5:0", GetParam().first);
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    Target_t* reserved = slot(0, 5);
    EXPECT_EQ(reserved->persistentBingding, 1);
    EXPECT_EQ(reserved->pBindingEntry, &root->dflConfig.persistentBinding[0]);
    // A prefix such as "0x" does not change the key, because only the last two characters count.
    // The spellings ending in 78 share the bucket the disk is looked up in; the one ending in 79
    // lands next to it.
    EXPECT_EQ(bucketsOf(reserved), std::vector<u32>{keyOf(GetParam().first)});
    EXPECT_EQ(root->bindingCount, 1u);

    // Other disks pass the reserved slot by.
    for (u32 i = 0; i < 6; i++) {
        Target_t* t = dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x900 + i));
        EXPECT_NE(t, reserved) << i;
    }
    gDebgLevel = 4;
    Device_t* owner = sasDisk(0x5000C500, 0x12345678);
    Target_t* t = dfl_devmap_add_to_target(root, owner);
    if (GetParam().second) {
        EXPECT_EQ(t, reserved);
        EXPECT_TRUE(logged(
            "dfl_config_get_free_target: get persistent binding target instance success.\n"));
        EXPECT_EQ(bucketsOf(reserved), std::vector<u32>{0x78}) << "stays under its record";
    } else {
        EXPECT_TRUE(at(t, 0, 7));
    }
}

// The flag says whether the record should match disk 5000c50012345678. Case and a leading "0x" or
// "0X" are accepted. A lone "x" is not, although that record sits in the right bucket; the last
// spelling names a different address.
INSTANTIATE_TEST_SUITE_P(Spellings, DevmapRecordSpellingTest,
                         ::testing::Values(std::make_pair("5000c50012345678", true),
                                           std::make_pair("0x5000C50012345678", true),
                                           std::make_pair("0X5000c50012345678", true),
                                           std::make_pair("5000C50012345678", true),
                                           std::make_pair("x5000c50012345678", false),
                                           std::make_pair("5000c50012345679", false)));

// The reserved slot is the first of the map, so it would be the first taken
// both as a never-bound slot and as a remembered one.
TEST_F(DevmapTest, ReservedSlotIsNeverHandedToAnotherDevice) {
    record("0:0:0", "0x5000c50012345678");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    Device_t* d = sasDisk(0x50000000, 0);
    // One round fewer than there are slots, since slot (0, 0) must never be given out. It leaves
    // the other 2047 slots bound once and free, so the next stranger has to go through the search
    // for remembered slots.
    for (u32 i = 0; i < DFL_DEVMAP_PATHS * DFL_DEVMAP_TARGETS - 1; i++) {
        d->sasDeviceData.sasAddress.sasAddressLo = i;
        Target_t* t = dfl_devmap_add_to_target(root, d);
        ASSERT_NE(t, nullptr) << i;
        ASSERT_NE(t, slot(0, 0)) << i;
        dfl_devmap_remove_target(root, t);
    }
    // Every other slot is remembered and free; a stranger takes one of them.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C501, 1)), 0, 1));
    EXPECT_EQ(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x12345678)), slot(0, 0));
}

TEST_F(DevmapTest, ReservedSlotWithAWithdrawnRecordIsSkipped) {
    record("0:3:0", "5000c50012345678");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    // Withdrawn after the record was applied, so the slot is still flagged, linked and pointing at
    // the record. The search must look at the record's own valid flag and skip the slot, and the
    // matching disk is then mapped like an unknown one.
    root->dflConfig.persistentBinding[0].valid = 0;
    gDebgLevel = 4;
    Target_t* t = dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 0x12345678));
    EXPECT_TRUE(at(t, 0, 0));
    EXPECT_TRUE(logged("dfl_config_search_persistent_binding: invalid persistent binding infor, "
                       "pTarget->PathId=0, TargetId=3, lun=0."));
    EXPECT_EQ(slot(0, 3)->valid, 0);
}

TEST_F(DevmapTest, SerialNumberRecordMatchesTheSataDiskWithThatSerial) {
    // A bare serial number can be found through the same bucket as a full name: the serial forms
    // the end of the name, so both end in "42" and hash to 0x42.
    record("0:7:0", "SERIAL00000000000042");
    record("0:9:0", nameOf("Model Nine", "SN9"));
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 2u);
    struct {
        const char* model;
        const char* serial;
        bool direct;
        u32 target;
    } cases[] = {
        {"Any Model", "SERIAL00000000000042", false, 7},
        {"MODEL NINE", "sn9", true, 9}, // a whole name, without regard to case
        {"Model Nine", "SN8", false, 0},
        {"Other", "SERIAL0000000000004", false, 1},
    };
    for (const auto& c : cases) {
        // The address ends in the target number only to differ between disks; no record names
        // these addresses, so a match can come from the name or serial alone.
        Target_t* t = dfl_devmap_add_to_target(
            root, sataDisk(c.model, c.serial, 0x5000AAAA, c.target, c.direct, 1));
        EXPECT_TRUE(at(t, 0, c.target)) << c.model << "/" << c.serial;
    }
}

TEST_F(DevmapTest, SataDiskFoundByAddressIsRekeyedAndFoundByNameAfterAMove) {
    record("0:3:0", "0x5000aaaa00000010");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    const std::string name = nameOf("ST4000NM", "ZC1234");
    Device_t* d = sataDisk("ST4000NM", "ZC1234", 0x5000AAAA, 0x10);
    Target_t* t = dfl_devmap_add_to_target(root, d);
    ASSERT_TRUE(at(t, 0, 3));
    // The match by address rewrites the record in dflConfig to the disk's name and moves the slot
    // from bucket 0x10 to the name's bucket. The two must change together, or a later search by
    // name would look in a bucket that does not hold the slot.
    EXPECT_EQ(field(root->dflConfig.persistentBinding[0].identifier), name);
    EXPECT_EQ(bucketsOf(t), std::vector<u32>{keyOf(name)});
    EXPECT_EQ(field(t->deviceIdentifier), name);

    // Behind another expander the disk has a new address, but its name.
    dfl_devmap_remove_target(root, t);
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 1)), 0, 0));
    // The new address matches no record, so this mapping succeeds only because the record was
    // re-keyed on the first one.
    EXPECT_EQ(dfl_devmap_add_to_target(root, sataDisk("ST4000NM", "ZC1234", 0x5000BBBB, 0x22)), t);
}

TEST_F(DevmapTest, DirectSataDiskFoundByPhyIsRekeyedAndFoundByNameOnAnotherPhy) {
    // The phy form of an identifier: ffffffff followed by the phy number, here 2. The disk on phy
    // 3 produces ffffffff00000003 and misses the record.
    record("0:4:0", "ffffffff00000002");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    // Another direct disk on another phy is not it.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sataDisk("A", "1", 0, 0, true, 3)), 0, 0));
    Target_t* t = dfl_devmap_add_to_target(root, sataDisk("B", "2", 0, 0, true, 2));
    ASSERT_TRUE(at(t, 0, 4));
    EXPECT_EQ(field(root->dflConfig.persistentBinding[0].identifier), nameOf("B", "2"));
    dfl_devmap_remove_target(root, t);
    // Phy 6 would give ffffffff00000006, which no record holds. The name stored at the first match
    // brings the disk back to target 4.
    EXPECT_EQ(dfl_devmap_add_to_target(root, sataDisk("B", "2", 0, 0, true, 6)), t);
}

// A disk that both a record and a remembered slot could claim: the mode that
// fits its attachment first decides (behind an expander the address, direct
// the phy).
class DevmapModeOrderTest : public DevmapTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DevmapModeOrderTest, TheFirstFittingModeWinsOverARememberedName) {
    const bool direct = GetParam();
    record("0:3:0", direct ? "ffffffff00000002" : "5000aaaa00000010");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    // Mapped first by name, and gone again: (0, 0) remembers it.
    Target_t* named = dfl_devmap_add_to_target(root, sataDisk("N", "1", 0x5000BBBB, 1));
    ASSERT_TRUE(at(named, 0, 0));
    dfl_devmap_remove_target(root, named);
    // The same disk now also fits the record. Slot (0, 0) is free and still holds its name, so a
    // search that tried the name first would return there; reaching target 3 shows that address or
    // phy is tried before it.
    Target_t* t = dfl_devmap_add_to_target(root, sataDisk("N", "1", 0x5000AAAA, 0x10, direct, 2));
    EXPECT_TRUE(at(t, 0, 3));
}

INSTANTIATE_TEST_SUITE_P(Attachment, DevmapModeOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Direct" : "BehindExpander");
                         });

TEST_F(DevmapTest, RecordsNamingSlotsOutsideTheMapAreIgnored) {
    record("9:0:0", "5000c50000000001");
    // Path 8 is the first one past the end, and path 7 with target 255 is the very last slot, so
    // these records test both sides of the limit.
    record("8:1:0", "5000c50000000002");
    record("7:255:0", "5000c50000000003");
    findAdapter();
    gDebgLevel = 2;
    EXPECT_EQ(dfl_config_apply_binding_records(root), 1u);
    EXPECT_TRUE(logged("dfl_config_apply_binding_records: record 0 names path 9, target 0 "
                       "outside the device map, ignored.\n"))
        << bench.pd().debugText();
    EXPECT_TRUE(logged("dfl_config_apply_binding_records: record 1 names path 8, target 1 "
                       "outside the device map, ignored.\n"));
    // Only the record inside the map is counted, both in the return value and in bindingCount. The
    // ignored ones before it do not stop the rest from being applied.
    EXPECT_EQ(slot(7, 255)->persistentBingding, 1);
    EXPECT_EQ(root->bindingCount, 1u);
    // The disks of the ignored records are mapped like any other.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 1)), 0, 0));
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, sasDisk(0x5000C500, 3)), 7, 255));
}

TEST_F(DevmapTest, ApplyingTheRecordsAgainLinksNoSlotTwice) {
    record("0:3:0", "0x5000aaaa00000010");
    record("1:4:0", "5000c50012345678");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 2u);
    ASSERT_EQ(root->bindingCount, 2u);
    // The reserved slots are still linked after this call, so applying the records again meets
    // slots already in their buckets. The counter must also stay at 2 and not add up to 4.
    memory_reinitialize(root);
    ASSERT_EQ(dfl_config_apply_binding_records(root), 2u);
    EXPECT_EQ(bucketsOf(slot(0, 3)), std::vector<u32>{0x10});
    EXPECT_EQ(bucketsOf(slot(1, 4)), std::vector<u32>{0x78});
    EXPECT_EQ(root->bindingCount, 2u);

    // A SATA disk re-keyed its record; a later BIOS read writes the address
    // back. Applied again, the slot follows its record to the address's
    // bucket, and the disk still finds it there.
    Target_t* t = dfl_devmap_add_to_target(root, sataDisk("M", "S", 0x5000AAAA, 0x10));
    ASSERT_TRUE(at(t, 0, 3));
    ASSERT_EQ(bucketsOf(t), std::vector<u32>{keyOf(nameOf("M", "S"))});
    memory_reinitialize(root);
    // Stands for the later read that restores the address. strcpy writes 17 bytes, and the rest of
    // the 60-character name stays behind the terminator, so comparisons have to stop at the NUL.
    std::strcpy(root->dflConfig.persistentBinding[0].identifier, "5000aaaa00000010");
    dfl_config_apply_binding_records(root);
    // Here the slot does move although it is reserved: applying records files it by the record's
    // present text, from the name's bucket back to 0x10. The next search by address depends on it.
    EXPECT_EQ(bucketsOf(t), std::vector<u32>{0x10});
    EXPECT_EQ(dfl_devmap_add_to_target(root, sataDisk("M", "S", 0x5000AAAA, 0x10)), t);
}

// An identifier field filled to its end, without a terminator: the record's
// 64 bytes and the disk's 60 bytes of name are compared within their fields.
TEST_F(DevmapTest, UnterminatedIdentifiersAreComparedWithinTheirFields) {
    const std::string model(40, 'Q');
    const std::string serial(20, 'R');
    findAdapter();
    // Written straight into the configuration, which gives exact control over the 64 bytes of the
    // field, and before the records are applied, since that step reads it.
    BindingEntry_t& r = root->dflConfig.persistentBinding[0];
    r.pathId = 0;
    r.targetId = 6;
    r.lun = 0;
    r.valid = 1;
    // The record's tail keeps it in the bucket of the disk's name.
    std::memcpy(r.identifier, (model + serial + "RRRR").data(), DFL_IDENTIFIER_SIZE);
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    Target_t* t = dfl_devmap_add_to_target(root, sataDisk(model, serial, 0, 0x4c));
    ASSERT_TRUE(at(t, 0, 6));
    EXPECT_EQ(std::string(t->deviceIdentifier, 60), model + serial);
    // The name takes bytes 0 to 59, and the slot's field must be zero after it, so the record's
    // four extra characters have not been copied in.
    EXPECT_EQ(t->deviceIdentifier[60], 0);
}

// A SATA disk's IDENTIFY strings are meant to be space-padded; one whose
// model is NUL-padded (or all zeros) is still told apart by its serial
// number, and a serial-number record still finds it.
struct NulModelCase {
    const char* name;
    std::string model; // the 40 bytes; what is not given is NUL
};

class DevmapNulModelTest : public DevmapTest, public ::testing::WithParamInterface<NulModelCase> {
  protected:
    // sataDisk would pad the model with spaces, so its 40 bytes are zeroed and rewritten with the
    // bare text. The serial number keeps its usual padding. A model longer than 40 bytes would run
    // beyond the area.
    Device_t* disk(const std::string& serial) {
        Device_t* d = sataDisk("", serial, 0x5000AAAA, 1);
        u8* id = d->satDevData.identifyData;
        std::memset(id + 54, 0, 40);
        std::memcpy(id + 54, GetParam().model.data(), GetParam().model.size());
        return d;
    }
};

TEST_P(DevmapNulModelTest, AnotherSerialDoesNotTakeTheRememberedSlot) {
    findAdapter();
    Target_t* a = dfl_devmap_add_to_target(root, disk("SERIAL-A"));
    ASSERT_TRUE(at(a, 0, 0));
    dfl_devmap_remove_target(root, a);
    // If the name ended at the model's first NUL, both disks would be known by the same text and B
    // would take the slot A left. Getting target 1 shows that the serial number behind the NULs is
    // compared too.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, disk("SERIAL-B")), 0, 1));
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, disk("SERIAL-A")), 0, 0)) << "A comes back";
}

TEST_P(DevmapNulModelTest, SerialRecordFindsTheDisk) {
    record("0:7:0", "SERIAL00000000000042");
    findAdapter();
    ASSERT_EQ(dfl_config_apply_binding_records(root), 1u);
    // The serial starts at offset 40 of the name, beyond the NULs, so the match must go by
    // position and not by where the text seems to end.
    EXPECT_TRUE(at(dfl_devmap_add_to_target(root, disk("SERIAL00000000000042")), 0, 7));
}

// The cases put the first NUL after some text, at the very start, and after exactly twenty
// characters. The last is special because a name cut there would have the length of a serial
// number.
INSTANTIATE_TEST_SUITE_P(Models, DevmapNulModelTest,
                         ::testing::Values(NulModelCase{"NulPadded", "SSD 860"},
                                           NulModelCase{"AllZero", ""},
                                           NulModelCase{"TwentyThenNul", "MODEL-OF-TWENTY-CHRS"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
