// Host tags: every request takes one and gives it back, every answer is
// found by one. Inline, since each I/O runs these several times.
#pragma once

#include "dfl_build.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_list.h"
#include "dfl_root.h"
#include "dfl_types.h"
#include "io/dfl_io.h"

DFL_BEGIN

// Tags handed out lie from 1 up to this bound (exclusive).
static inline u32 dfl_io_host_tag_bound() {
#if DFL_DUMP_BUILD
    return gDumpHostTagBound < DFL_HOST_TAG_NODES ? gDumpHostTagBound : DFL_HOST_TAG_NODES;
#else
    return DFL_HOST_TAG_NODES;
#endif
}

// The head of the free list; the caller binds it to its request.
static inline HostTagNode_t* dfl_io_get_hosttag(DflRoot_t* pDflRoot) {
    DflListEntry_t* pLink = dfl_list_remove_head(&pDflRoot->ioMgr.freeHostTagList);
    if (pLink == nullptr) {
        DFL_DBG(1, "dfl_io_get_iorequest: busy, no free host tag value.\n");
        return nullptr;
    }
    return DFL_CONTAINER_OF(pLink, HostTagNode_t, link);
}

// Tags come back first in, first out; a tag already free is left alone.
static inline void dfl_io_put_hosttag(DflRoot_t* pDflRoot, u32 hostTag) {
    if (hostTag == 0 || hostTag >= dfl_io_host_tag_bound()) {
        DFL_DBG(4, "dfl_io_put_hosttag: hostTag [%d] out of ranage.\n", hostTag);
        return;
    }
    HostTagNode_t* pNode = &pDflRoot->ioMgr.hostTagNodes[hostTag];
    pNode->pIoRequest = nullptr;
    if (dfl_list_linked(&pNode->link)) {
        DFL_DBG(4, "dfl_io_put_hosttag: hostTag [%d] has been released yet.\n", hostTag);
        return;
    }
    dfl_list_insert_tail(&pDflRoot->ioMgr.freeHostTagList, &pNode->link);
}

// The node of a tag an answer names; NULL when it is out of range.
static inline HostTagNode_t* dfl_io_fetch_host_tag(DflRoot_t* pDflRoot, u32 hostTag) {
    if (hostTag == 0 || hostTag >= dfl_io_host_tag_bound()) {
        DFL_DBG(4, "dfl_io_fetch_host_tag: invalid host tag value. hostTag = 0x%x\n", hostTag);
        return nullptr;
    }
    return &pDflRoot->ioMgr.hostTagNodes[hostTag];
}

DFL_END
