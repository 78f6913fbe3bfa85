// The internal request pool, host tags and the dynamic DMA chunks.
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"

// Lends out request records, host tags and chunks of one dynamic DMA area, all kept in IoMgr_t. A
// record and a tag are taken and given back together, and the tag's node points at the record,
// which is how a tag is turned into its request again. DMA chunks are lent separately, as runs of
// neighbours with one bit each in dmaChunkBitmap. Giving chunks back needs their index and size,
// and the record's copies of these are cleared when it returns to the pool.
DFL_BEGIN

namespace {

u32 chunk_size(const IoMgr_t* pIoMgr) {
    return pIoMgr->memDynamicDma.singleElementLength;
}

// A set bit means the chunk is lent: chunk 37 is bit 5 of word 1.
bool chunk_lent(const IoMgr_t* pIoMgr, u32 i) {
    return (pIoMgr->dmaChunkBitmap[i / 32] & (1u << (i % 32))) != 0;
}

// Does no range check; both callers bound first + count by numElements beforehand.
void set_chunks(IoMgr_t* pIoMgr, u32 first, u32 count, bool lent) {
    for (u32 i = first; i < first + count; i++) {
        if (lent) {
            pIoMgr->dmaChunkBitmap[i / 32] |= 1u << (i % 32);
        } else {
            pIoMgr->dmaChunkBitmap[i / 32] &= ~(1u << (i % 32));
        }
    }
}

} // namespace

IORequest_t* dfl_io_get_iorequest(DflRoot_t* pDflRoot, IORequest_t** ppIoRequest) {
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    // Both lists are checked before anything is taken, so a nullptr return leaves records and tags
    // as they were.
    if (dfl_list_empty(&pIoMgr->freeIORequestList)) {
        DFL_DBG(1, "dfl_io_get_iorequest: busy, no free IORequest structure.\n");
        return nullptr;
    }
    if (dfl_list_empty(&pIoMgr->freeHostTagList)) {
        DFL_DBG(1, "dfl_io_get_iorequest: busy, no free host tag value.\n");
        return nullptr;
    }
    HostTagNode_t* pNode = dfl_io_get_hosttag(pDflRoot);
    IORequest_t* pIoRequest = DFL_CONTAINER_OF(dfl_list_remove_head(&pIoMgr->freeIORequestList),
                                               IORequest_t, poolListNode);
    dfl_list_insert_tail(&pIoMgr->allocatedIORequestList, &pIoRequest->poolListNode);
    // Pairs both ways: dfl_io_request_of_tag goes from node to record, dfl_io_put_iorequest from
    // the record's tag back to the tag pool.
    pNode->pIoRequest = pIoRequest;
    pIoRequest->hostTag = pNode->hostTag;
    // dfl_io_recycle_iorequests measures the age of an aborted request from this field.
    osi_query_system_time(&pIoRequest->timeStampStart);
    if (ppIoRequest != nullptr) {
        *ppIoRequest = pIoRequest;
    }
    return pIoRequest;
}

void dfl_io_put_iorequest(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest == nullptr) {
        DFL_DBG(1, "dfl_io_put_iorequest: pIoRequest is NULL, success.\n");
        return;
    }
    // Must come before hostTag is cleared, or the tag to give back would be lost.
    dfl_io_put_hosttag(pDflRoot, pIoRequest->hostTag);
    pIoRequest->hostTag = 0;
    // Fields not reset here, such as pDevice, abortAction and the retry counts, keep their last
    // values; a new holder has to set those it relies on.
    pIoRequest->valid = 0;
    pIoRequest->ioStarted = 0;
    pIoRequest->ioCompleted = 0;
    pIoRequest->ioAborted = 0;
    pIoRequest->pTarget = nullptr;
    pIoRequest->completionCB = nullptr;
    pIoRequest->pScsiRequest = nullptr;
    pIoRequest->pDeviceToProcess = nullptr;
    // Clearing these fields frees no DMA chunks; that has to happen earlier, while dmaChunkIndex
    // and dmaLength are still known.
    pIoRequest->dmaVirtAddr = nullptr;
    pIoRequest->dmaChunkIndex = 0;
    pIoRequest->dmaPhysAddrUpper = 0;
    pIoRequest->dmaPhysAddrLower = 0;
    pIoRequest->dmaLength = 0;
    dfl_list_remove(&pIoRequest->poolListNode);
    dfl_list_insert_tail(&pDflRoot->ioMgr.freeIORequestList, &pIoRequest->poolListNode);
}

// Changes the record alone: the tag is not given back here and its node still points at the
// record.
void dfl_io_invalidate_hosttag(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    (void)pDflRoot;
    pIoRequest->hostTag = DFL_IO_INVALID_HOST_TAG;
}

IORequest_t* dfl_io_request_of_tag(DflRoot_t* pDflRoot, u32 hostTag) {
    HostTagNode_t* pNode = dfl_io_fetch_host_tag(pDflRoot, hostTag);
    return pNode ? pNode->pIoRequest : nullptr;
}

// Lends the first run of free chunks long enough for size, rounded up: 5000 bytes in chunks of
// 4096 take 2. On failure the output arguments are not written.
u32 dfl_io_get_dynamic_dma_mem(IoMgr_t* pIoMgr, void** ppVirt, u64* pChunkIndex, u32* pPhysUpper,
                               u32* pPhysLower, u32 size) {
    const MemDescriptor_t* pArea = &pIoMgr->memDynamicDma;
    u32 chunkSize = chunk_size(pIoMgr);
    u32 chunks = pArea->numElements;
    if (chunkSize == 0) {
        return DFL_FAILURE;
    }
    // In 64 bits: a size near 4 GiB must not round up to no chunks at all.
    u64 wanted = (static_cast<u64>(size) + chunkSize - 1) / chunkSize;
    if (wanted > chunks) {
        DFL_DBG(4, "dfl_io_get_dynamic_dma_mem: not enough dma memory can be got!\n");
        return DFL_FAILURE;
    }
    u32 n = static_cast<u32>(wanted);
    for (u32 s = 0; s < chunks;) {
        if (chunk_lent(pIoMgr, s)) {
            s++;
            continue;
        }
        // A run starting here would pass the end of the area; runs do not wrap round to chunk 0.
        if (s + n > chunks) {
            s++;
            continue;
        }
        u32 busy = s + n;
        for (u32 i = s; i < s + n; i++) {
            if (chunk_lent(pIoMgr, i)) {
                busy = i;
                break;
            }
        }
        if (busy != s + n) {
            // No run can include the lent chunk, so the search resumes behind it: for 3 chunks
            // with chunk 2 lent, the try at 0 fails and the next starts at 3.
            s = busy + 1;
            continue;
        }
        set_chunks(pIoMgr, s, n, true);
        u8* pVirt = reinterpret_cast<u8*>(static_cast<uintptr_t>(pArea->virtPtr)) +
                    static_cast<u64>(s) * chunkSize;
        *ppVirt = pVirt;
        *pChunkIndex = s;
        *pPhysUpper = pArea->physAddrUpper;
        *pPhysLower = pArea->physAddrLower + s * chunkSize;
        // Clears the requested bytes only; the rest of the last chunk keeps its old content.
        osi_memset(pVirt, 0, size);
        return DFL_SUCCESS;
    }
    DFL_DBG(4, "dfl_io_get_dynamic_dma_mem: can not get dma memory\n");
    return DFL_FAILURE;
}

// Expects the index and size of the matching get, as the chunk count is worked out from size
// again.
u32 dfl_io_free_dynamic_dma_mem(IoMgr_t* pIoMgr, u64 chunkIndex, u32 size) {
    u32 chunkSize = chunk_size(pIoMgr);
    u32 chunks = pIoMgr->memDynamicDma.numElements;
    if (chunkSize == 0) {
        return DFL_FAILURE;
    }
    u64 n = (static_cast<u64>(size) + chunkSize - 1) / chunkSize;
    // Testing chunkIndex alone first keeps the 64-bit sum from wrapping for a huge index.
    if (chunkIndex >= chunks || chunkIndex + n > chunks) {
        return DFL_FAILURE;
    }
    set_chunks(pIoMgr, static_cast<u32>(chunkIndex), static_cast<u32>(n), false);
    return DFL_SUCCESS;
}

// The walk's lines carry the name of the queue walk that prints them most
// (osi_start_queued_io), whoever calls. Every line is at level 3: below it
// the walk is not made at all.
void dfl_dbg_print_queue_element(DflListEntry_t* pHead) {
    if (gDebgLevel < 3) {
        return;
    }
    if (pHead == nullptr) {
        DFL_DBG(3, "dfl_dbg_print_queue_element: invalid queue head.\n");
        return;
    }
    DFL_DBG(3, "osi_start_queued_io: queue head = %p\n", static_cast<void*>(pHead));
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        if (p == nullptr) {
            DFL_DBG(3, "osi_start_queued_io: queue is destroied ->next = NULL.\n");
            return;
        }
        DFL_DBG(3, "    ->next = %p\n", static_cast<void*>(p));
    }
    DFL_DBG(3, "osi_start_queued_io: queue is normal end.\n");
}

DFL_END
