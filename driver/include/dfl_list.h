// Intrusive doubly linked lists: a head and the links embedded in records.
// An unlinked link has both pointers NULL.
#pragma once

#include "dfl_types.h"

struct DflListEntry_t {
    DflListEntry_t* flink;
    DflListEntry_t* blink;
};

static inline void dfl_list_init(DflListEntry_t* pHead) {
    pHead->flink = pHead;
    pHead->blink = pHead;
}

static inline void dfl_list_clear_link(DflListEntry_t* pLink) {
    pLink->flink = nullptr;
    pLink->blink = nullptr;
}

static inline bool dfl_list_empty(const DflListEntry_t* pHead) {
    return pHead->flink == pHead;
}

static inline bool dfl_list_linked(const DflListEntry_t* pLink) {
    return pLink->flink != nullptr;
}

static inline void dfl_list_insert_tail(DflListEntry_t* pHead, DflListEntry_t* pLink) {
    DflListEntry_t* pLast = pHead->blink;
    pLink->flink = pHead;
    pLink->blink = pLast;
    pLast->flink = pLink;
    pHead->blink = pLink;
}

static inline void dfl_list_insert_head(DflListEntry_t* pHead, DflListEntry_t* pLink) {
    DflListEntry_t* pFirst = pHead->flink;
    pLink->flink = pFirst;
    pLink->blink = pHead;
    pFirst->blink = pLink;
    pHead->flink = pLink;
}

// Unlinks an entry and clears its link; an entry on no list is left alone.
static inline void dfl_list_remove(DflListEntry_t* pLink) {
    if (pLink->flink == nullptr) {
        return;
    }
    pLink->blink->flink = pLink->flink;
    pLink->flink->blink = pLink->blink;
    dfl_list_clear_link(pLink);
}

// Unlinks and returns the first entry, or NULL when the list is empty.
static inline DflListEntry_t* dfl_list_remove_head(DflListEntry_t* pHead) {
    if (dfl_list_empty(pHead)) {
        return nullptr;
    }
    DflListEntry_t* pFirst = pHead->flink;
    dfl_list_remove(pFirst);
    return pFirst;
}
