// The device map and the binding index in the crash-dump build: one path of
// 64 targets, four buckets, no reserved slots, no reset and no trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "controller/dfl_lifecycle.h"
#include "domain/dfl_binding.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_devmap_slot.h"
#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "support/bench.h"

// Found by unqualified lookup from inside dfl_dump only when dfl_dump has
// no function of that name.
namespace probe {
struct Absent {};
// Declared but not defined: the probes call these inside decltype, which needs the return type
// alone.
template <typename... A>
Absent dfl_devmap_reset(A...);
template <typename... A>
Absent dfl_config_apply_binding_records(A...);
} // namespace probe
using namespace probe;

namespace dfl_dump {
namespace probe_scope {
// Lookup goes outward from probe_scope and stops at the first scope that knows the name. A
// dfl_devmap_reset in dfl_dump would hide the template, so the type could no longer be Absent. The
// headers that might declare it must stay included above, or the probe would miss it.
constexpr bool kHasReset = !std::is_same<decltype(dfl_devmap_reset(nullptr)), probe::Absent>::value;
constexpr bool kHasApply =
    !std::is_same<decltype(dfl_config_apply_binding_records(nullptr)), probe::Absent>::value;
} // namespace probe_scope
} // namespace dfl_dump

static_assert(!dfl_dump::probe_scope::kHasReset, "the dump build never resets the map");
static_assert(!dfl_dump::probe_scope::kHasApply, "the dump build reserves no slot");

using namespace dfl_dump;

#include "support/found.h"

namespace {

class DumpDevmapTest : public hbatest::FoundAdapterTest {
  protected:
    // The record is stored before the adapter is found, so a build that did read it would have its
    // chance. It names the disk that NoSlotIsReserved adds.
    void SetUp() override {
        // Ignored by the dump build, which never reads the registry.
        bench.pd().registry().setString(hbatest::kPersistentBindingKey, "0:5:0",
                                        "5000c50000000105");
        dumpBuild = true;
        findAdapter();
    }
    // Takes a record off the free list and fills it in by hand, in place of a real discovery. The
    // high address word is fixed, so lo tells the disks apart: 0x105 stands for 5000c50000000105.
    Device_t* sasDisk(u32 lo) {
        DflListEntry_t* e = dfl_list_remove_head(&root->sasataMgr.freeDeviceList);
        EXPECT_NE(e, nullptr);
        Device_t* d = DFL_CONTAINER_OF(e, Device_t, freeLink);
        d->deviceType = DFL_DEVICE_TYPE_SAS;
        d->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
        d->valid = 1;
        d->targetProtocols = 0x08;
        d->sasDeviceData.sasAddress.sasAddressHi = 0x5000C500;
        d->sasDeviceData.sasAddress.sasAddressLo = lo;
        return d;
    }
    // Finds the bucket by comparing link addresses, not keys, and gives -1 for a slot in no
    // bucket. The walk goes on after a match so that a slot linked into two buckets is noticed.
    int bucketOf(const Target_t* t) {
        int found = -1;
        for (u32 b = 0; b < DFL_BINDING_BUCKETS; b++) {
            DflListEntry_t* head = &root->bindingTable[b];
            for (DflListEntry_t* e = head->flink; e != head; e = e->flink) {
                if (e == &t->bindingLink) {
                    EXPECT_EQ(found, -1) << "linked twice";
                    found = static_cast<int>(b);
                }
            }
        }
        return found;
    }
};

TEST_F(DumpDevmapTest, OnePathOfSixtyFourTargets) {
    for (u32 t = 0; t < 64; t++) {
        const Target_t& s = root->devmapMgr.targetMap[0][t];
        ASSERT_EQ(s.pathId, 0);
        ASSERT_EQ(s.targetId, t);
        ASSERT_EQ(s.deviceState, 7u);
        ASSERT_FALSE(dfl_list_linked(&s.bindingLink));
    }
    EXPECT_EQ(root->bindingCapacity, 4u);

    // Target 63 is the last valid one and 64 the first refused. The final case has a valid path
    // and target, so its LUN of 1 alone causes the refusal.
    struct {
        u8 path, target, lun;
        bool found;
    } cases[] = {
        {0, 0, 0, true},    {0, 63, 0, true}, {0, 64, 0, false},
        {0, 255, 0, false}, {1, 0, 0, false}, {0, 1, 1, false},
    };
    gDebgLevel = 4;
    for (const auto& c : cases) {
        // Without this, the line from one refused lookup would satisfy the check of the next.
        bench.pd().clearDebug();
        Target_t* t = dfl_devmap_get_target_device(root, c.path, c.target, c.lun);
        if (c.found) {
            EXPECT_EQ(t, &root->devmapMgr.targetMap[c.path][c.target]);
        } else {
            EXPECT_EQ(t, nullptr) << int(c.path) << ":" << int(c.target);
            EXPECT_TRUE(bench.pd().debugContains("dfl_devmap_get_target_device: out of range"));
        }
    }
}

TEST_F(DumpDevmapTest, KeysAreZeroToThreeAndOnlyTheLastCharacterCounts) {
    // Digits count as themselves and letters from 'a' as 0, both modulo 4: '7' gives 3, and 'f' is
    // worth 5 and gives 1. In "f2" the 'f' has no say.
    struct {
        const char* id;
        u32 key;
    } cases[] = {
        {"5000c50000000003", 3},
        {"5000c50000000004", 0},
        {"5000c50000000007", 3},
        {"5000c5000000000a", 0},
        {"5000c5000000000f", 1},
        {"5000c500000000f2", 2},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dfl_config_identifier_hash_key(c.id), c.key) << c.id;
    }
    // Sixteen hexadecimal digits and the terminating null.
    char id[17];
    for (u32 lo = 0; lo < 512; lo++) {
        std::snprintf(id, sizeof(id), "%08x%08x", 0x5000C500u, lo);
        ASSERT_LT(dfl_config_identifier_hash_key(id), 4u) << id;
    }
}

TEST_F(DumpDevmapTest, DevicesFillPathZeroAndTheSixtyFifthFindsNoSlot) {
    u32 traceBefore = gMemTraceIndex;
    for (u32 i = 0; i < 64; i++) {
        Target_t* t = dfl_devmap_add_to_target(root, sasDisk(0x100 + i));
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(t->pathId, 0);
        EXPECT_EQ(t->targetId, i);
        // The last hexadecimal digit decides; 'a' to 'f' are worth 0 to 5.
        u32 digit = i % 16;
        // For i = 31 the address ends in 0x11f: digit 15 is worth 5, so bucket 1. Buckets fill
        // unevenly, with 20, 20, 12 and 12 slots.
        EXPECT_EQ(bucketOf(t), static_cast<int>((digit < 10 ? digit : digit - 10) % 4)) << i;
    }
    EXPECT_EQ(gMemTraceIndex, traceBefore) << "the dump build keeps no trace";
    // All 64 slots are in use by now, and the refused device must not be left pointing at one.
    Device_t* late = sasDisk(0x999);
    EXPECT_EQ(dfl_devmap_add_to_target(root, late), nullptr);
    EXPECT_EQ(late->pTarget, nullptr);
}

// The registry's record is not the dump build's: its disk takes the first
// free slot, and no slot is ever reserved.
TEST_F(DumpDevmapTest, NoSlotIsReserved) {
    for (const BindingEntry_t& r : root->dflConfig.persistentBinding) {
        EXPECT_EQ(r.valid, 0);
    }
    // The same address as in the registry record, so getting target 0 shows that the record had no
    // influence.
    Target_t* t = dfl_devmap_add_to_target(root, sasDisk(0x105));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->targetId, 0);
    for (const Target_t& s : root->devmapMgr.targetMap[0]) {
        EXPECT_EQ(s.persistentBingding, 0);
    }
}

// The order of the additions after the removals matters, since each one changes which slots are
// free for the next.
TEST_F(DumpDevmapTest, SlotsAreRememberedAcrossRemovalResetAndReuse) {
    Target_t* slots[64];
    for (u32 i = 0; i < 64; i++) {
        slots[i] = dfl_devmap_add_to_target(root, sasDisk(0x100 + i));
        ASSERT_NE(slots[i], nullptr);
    }
    for (Target_t* t : slots) {
        dfl_devmap_remove_target(root, t);
    }
    memory_reinitialize(root);
    // The sixth disk comes back first, to its slot; a new disk then takes
    // the first remembered slot, which forgets its old disk.
    EXPECT_EQ(dfl_devmap_add_to_target(root, sasDisk(0x105)), slots[5]);
    // No slot remembers 0x777, so it takes slot 0 although that one remembers 0x100. The slot must
    // also change buckets, from 0 to 3, because the new address ends in 7.
    Target_t* fresh = dfl_devmap_add_to_target(root, sasDisk(0x777));
    EXPECT_EQ(fresh, slots[0]);
    EXPECT_EQ(bucketOf(fresh), 3);
    // This disk has to return before 0x100 does. Otherwise 0x100, whose own slot is taken, would
    // get slot 1 as the first free one.
    EXPECT_EQ(dfl_devmap_add_to_target(root, sasDisk(0x101)), slots[1]);
    EXPECT_EQ(dfl_devmap_add_to_target(root, sasDisk(0x100)), slots[2])
        << "the disk that had (0, 0) lost it";
}

} // namespace
