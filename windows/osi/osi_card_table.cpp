// The table of adapters: ties each adapter to its SAS address across
// re-initialisations and lets the first-load gate see every adapter.
#include <wdm.h>

#include "dfl_osi.h"
#include "osi_card.h"

DFL_BEGIN

CardTable_t gCardTable;

void osi_card_table_lock_init(void) {
    KeInitializeSpinLock(&gCardTable.lock);
}

void osi_card_table_init(void) {
    osi_memset(&gCardTable, 0, sizeof(gCardTable));
    osi_card_table_lock_init();
}

namespace {

bool osi_card_slot_used(u32 slot) {
    return (gCardTable.usedMask & (1u << slot)) != 0;
}

// An adapter whose address changed since its last initialisation still
// holds the slot of the old address: that slot is released (its used bit
// and address stay), so that the adapter holds one slot and no slot keeps a
// root that outlives its adapter. Called with the table's lock held.
void osi_release_other_slots(const DflRoot_t* pDflRoot, u32 keyHigh, u32 keyLow) {
    for (u32 i = 0; i < OSI_CARD_TABLE_SLOTS; i++) {
        CardTableSlot_t* pSlot = &gCardTable.slots[i];
        if (osi_card_slot_used(i) && pSlot->root == pDflRoot &&
            (pSlot->sasAddressHigh != keyHigh || pSlot->sasAddressLow != keyLow)) {
            pSlot->root = nullptr;
        }
    }
}

} // namespace

// A released slot keeps its used bit and address, so an adapter that comes
// back with the same address gets the same index.
u32 allocate_set_card_index(Card_t* pCard) {
    DflRoot_t* pDflRoot = &pCard->root;
    u32 keyHigh = pDflRoot->dflConfig.phyParms[0].sasAddressHigh;
    u32 keyLow = pDflRoot->dflConfig.phyParms[0].sasAddressLow;
    KIRQL irql;
    KeAcquireSpinLock(&gCardTable.lock, &irql);
    osi_release_other_slots(pDflRoot, keyHigh, keyLow);
    s32 firstUnused = -1;
    s32 firstReleased = -1;
    u32 result = 1;
    for (u32 i = 0; i < OSI_CARD_TABLE_SLOTS; i++) {
        CardTableSlot_t* pSlot = &gCardTable.slots[i];
        bool used = osi_card_slot_used(i);
        bool sameAddress = pSlot->sasAddressHigh == keyHigh && pSlot->sasAddressLow == keyLow;
        if (used && pSlot->root == pDflRoot && sameAddress) {
            result = 0;
            break;
        }
        if (used && pSlot->root == nullptr && sameAddress) {
            pSlot->root = pDflRoot;
            pCard->cardIndex = i;
            result = 0;
            break;
        }
        if (!used && firstUnused < 0) {
            firstUnused = static_cast<s32>(i);
        }
        if (used && pSlot->root == nullptr && firstReleased < 0) {
            firstReleased = static_cast<s32>(i);
        }
    }
    if (result != 0) {
        s32 slot = firstUnused >= 0 ? firstUnused : firstReleased;
        if (slot >= 0) {
            CardTableSlot_t* pSlot = &gCardTable.slots[slot];
            gCardTable.usedMask |= 1u << slot;
            pSlot->sasAddressHigh = keyHigh;
            pSlot->sasAddressLow = keyLow;
            pSlot->root = pDflRoot;
            pCard->cardIndex = static_cast<u32>(slot);
            result = 0;
        }
    }
    KeReleaseSpinLock(&gCardTable.lock, irql);
    return result;
}

u32 free_card_index(Card_t* pCard) {
    if (pCard->cardIndex >= OSI_CARD_TABLE_SLOTS) {
        return 1;
    }
    // An adapter that never got a slot keeps its discovery-time index, which
    // may name another adapter's slot: only this adapter's own is released.
    KIRQL irql;
    KeAcquireSpinLock(&gCardTable.lock, &irql);
    CardTableSlot_t* pSlot = &gCardTable.slots[pCard->cardIndex];
    if (pSlot->root == &pCard->root) {
        pSlot->root = nullptr;
    }
    KeReleaseSpinLock(&gCardTable.lock, irql);
    return 0;
}

#if !DFL_DUMP_BUILD
// Only adapters that are themselves waiting on their first load count: one
// whose (re)initialisation failed keeps its slot but holds nobody back.
BOOLEAN osi_all_cards_discovery_done(void) {
    KIRQL irql;
    BOOLEAN done = TRUE;
    KeAcquireSpinLock(&gCardTable.lock, &irql);
    for (u32 i = 0; i < OSI_CARD_TABLE_SLOTS; i++) {
        DflRoot_t* pRoot = gCardTable.slots[i].root;
        if (osi_card_slot_used(i) && pRoot != nullptr &&
            (pRoot->pCard->cardFlags & CARD_FLAG_FIRST_LOAD) && pRoot->sasataMgr.remapDone == 0) {
            done = FALSE;
            break;
        }
    }
    KeReleaseSpinLock(&gCardTable.lock, irql);
    return done;
}
#endif

DFL_END
