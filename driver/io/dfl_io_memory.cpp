// Memory of the I/O module: the dynamic DMA chunk area and the internal
// request pool, and the construction of the request and host-tag lists.
#include "controller/dfl_lifecycle.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "io/dfl_io.h"

// Sizes, places and formats the memory behind the I/O module. The size functions describe the DMA
// chunk area and the request pool in their descriptors, the assign functions then place both in
// memory the caller supplies, and the initialize step links host tags and pool records into free
// lists. That order matters, because building the lists reads the pool's address and element count
// from its descriptor.
DFL_BEGIN

namespace {

#if DFL_DUMP_BUILD
u32 chunk_size() {
    return gDumpDmaChunkSize < DFL_DMA_CHUNK_SIZE_MAX ? gDumpDmaChunkSize : DFL_DMA_CHUNK_SIZE_MAX;
}
u32 chunk_count() {
    u32 n = gDumpDmaChunkQuota / 4;
    return n < DFL_DMA_CHUNK_COUNT_MAX ? n : DFL_DMA_CHUNK_COUNT_MAX;
}
// Four units of quota make one chunk and a word has 32 bits, so a word covers 128 units, rounded
// up: a quota of 130 gives 32 chunks but 2 words. The clamp keeps the clearing loop inside
// dmaChunkBitmap.
u32 bitmap_words() {
    u32 n = (gDumpDmaChunkQuota + 127) / 128;
    return n < DFL_DMA_BITMAP_WORDS ? n : DFL_DMA_BITMAP_WORDS;
}
#else
u32 chunk_size() {
    return DFL_DMA_CHUNK_SIZE_MAX;
}
u32 chunk_count() {
    return DFL_DMA_CHUNK_COUNT_MAX;
}
u32 bitmap_words() {
    return DFL_DMA_BITMAP_WORDS;
}
#endif

void clear_chunk_bitmap(IoMgr_t* pIoMgr) {
    for (u32 i = 0; i < bitmap_words(); i++) {
        pIoMgr->dmaChunkBitmap[i] = 0;
    }
}

// Resets the list heads without walking them, so requests still queued and tags still held are
// forgotten, not completed.
void build_io_lists(DflRoot_t* pDflRoot, bool verbose) {
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    dfl_list_init(&pIoMgr->freeHostTagList);
#if DFL_DUMP_BUILD
    if (verbose) {
        DFL_DBG(3, "dfl_io_memory_initialize_h : initialize the tagnode\n");
    }
#endif
    // Tag 0 stays off the free list, which lets a hostTag of 0 mean that a request holds none, as
    // dfl_io_done_inline leaves it.
    HostTagNode_t* pNode0 = &pIoMgr->hostTagNodes[0];
    dfl_list_clear_link(&pNode0->link);
    pNode0->hostTag = 0;
    pNode0->pIoRequest = nullptr;
    // A node's tag equals its index in hostTagNodes. Inserting at the head leaves the highest tag
    // first.
    for (u32 t = 1; t < DFL_HOST_TAG_NODES; t++) {
        HostTagNode_t* pNode = &pIoMgr->hostTagNodes[t];
        pNode->hostTag = t;
        pNode->pIoRequest = nullptr;
        dfl_list_insert_head(&pIoMgr->freeHostTagList, &pNode->link);
    }
    dfl_list_init(&pIoMgr->freeIORequestList);
    dfl_list_init(&pIoMgr->allocatedIORequestList);
    dfl_list_init(&pIoMgr->ioRetryQueue);
    dfl_list_init(&pIoMgr->ioRecoveryQueue);
    dfl_list_init(&pIoMgr->ioAbortQueue);
#if !DFL_DUMP_BUILD
    dfl_list_init(&pIoMgr->mgmtPendingList);
#endif

    MemDescriptor_t* pPool = &pIoMgr->memInternalIORequests;
    // Without a placed pool the free request list stays empty, though the heads and tags above are
    // usable; the chunk bitmap is then left as it was.
    if (pPool->virtPtr == 0) {
        return;
    }
    if (verbose) {
#if DFL_DUMP_BUILD
        DFL_DBG(3, "memInternalIORequests.numElements = %d;\n", pPool->numElements);
#else
        DFL_DBG(4, "memInternalIORequests.numElements = %d;\n", pPool->numElements);
#endif
        DFL_DBG(4, "memInternalIORequests.singleElementLength = %d;\n", pPool->singleElementLength);
        DFL_DBG(4, "memInternalIORequests.totalLength = %d;\n", pPool->totalLength);
        DFL_DBG(4, "memInternalIORequests.physAddrUpper = 0x%x;\n", pPool->physAddrUpper);
        DFL_DBG(4, "memInternalIORequests.physAddrLower = 0x%x;\n", pPool->physAddrLower);
        DFL_DBG(4, "memInternalIORequests.virtPtr = 0x%llx;\n",
                static_cast<unsigned long long>(pPool->virtPtr));
    }
    IORequest_t* pRequests = reinterpret_cast<IORequest_t*>(static_cast<uintptr_t>(pPool->virtPtr));
    for (u32 i = 0; i < pPool->numElements; i++) {
        // Zeroing must come before linking, since poolListNode lies inside the record and would be
        // wiped.
        osi_memset(&pRequests[i], 0, sizeof(IORequest_t));
        dfl_list_insert_head(&pIoMgr->freeIORequestList, &pRequests[i].poolListNode);
    }
    clear_chunk_bitmap(pIoMgr);
}

} // namespace

u32 dfl_io_get_dma_memory_size(DflRoot_t* pDflRoot) {
    return dfl_common_describe_region(&pDflRoot->ioMgr.memDynamicDma, chunk_count(), chunk_size(),
                                      DFL_IO_DMA_ALIGNMENT, DFL_MEMORY_DMA);
}

u32 dfl_io_get_cache_memory_size(DflRoot_t* pDflRoot) {
    return dfl_common_describe_region(&pDflRoot->ioMgr.memInternalIORequests, DFL_IO_POOL_SIZE,
                                      sizeof(IORequest_t), DFL_IO_POOL_ALIGNMENT,
                                      DFL_MEMORY_CACHED);
}

u32 dfl_io_assign_dma_memory(IoMgr_t* pIoMgr, u64 virtualAddress, u64* pPhysicalAddress) {
    u64 v = virtualAddress;
    u32 used = dfl_common_place_region(&pIoMgr->memDynamicDma, &v, pPhysicalAddress);
    clear_chunk_bitmap(pIoMgr);
    return used;
}

u32 dfl_io_assign_cache_memory(IoMgr_t* pIoMgr, u64 virtualAddress, u64* pPhysicalAddress) {
    u64 v = virtualAddress;
    return dfl_common_place_region(&pIoMgr->memInternalIORequests, &v, pPhysicalAddress);
}

void dfl_io_memory_initialize(DflRoot_t* pDflRoot) {
    build_io_lists(pDflRoot, true);
}

#if DFL_DUMP_BUILD
// Pool records are zeroed again here, so a pointer to an internal request kept from before now
// names a blank, free record.
void dfl_io_memory_reinitialize(DflRoot_t* pDflRoot) {
    build_io_lists(pDflRoot, false);
}
#endif

DFL_END
