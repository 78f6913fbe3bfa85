// The pending management request: its tag, its loan, its place on the
// adapter's list, and its one completion.
#include "management/dfl_ioctl_command.h"

#include "dfl_debug.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"

// Carries a management command from its SRB to the controller's answer. A sender takes a request,
// borrows DMA memory if data moves, and holds the request before posting. The answer's tag then
// leads back to the request, and completing it undoes those steps before the SRB is returned. The
// tag, the loan fields and the list link live in the request itself, so the release path needs no
// other record of what was taken.
DFL_BEGIN

#if !DFL_DUMP_BUILD
IORequest_t* dfl_config_ioctl_take_request(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb,
                                           u32 requestType, const char* pCaller) {
    // The tag comes first: when none is free, the SRB's extension has not been touched yet.
    HostTagNode_t* pNode = dfl_io_get_hosttag(pDflRoot);
    if (pNode == nullptr) {
        DFL_DBG(1, "%s: Get free host tag failed, return busy.\n", pCaller);
        return nullptr;
    }
    IORequest_t* pIoRequest = osi_cb_srb_io_request(pSrb);
    // A cleared link marks the request as not yet held; the tag lookup accepts an SRB's request
    // only once it is linked.
    dfl_list_clear_link(&pIoRequest->ListNodeIORequest);
    dfl_list_clear_link(&pIoRequest->poolListNode);
    pIoRequest->internalRequest = 0;
    pIoRequest->requestType = requestType;
    pIoRequest->pTarget = nullptr;
    pIoRequest->pDevice = nullptr;
    pIoRequest->pPortContext = nullptr;
    pIoRequest->pSrb = pSrb;
    pIoRequest->pScsiRequest = nullptr;
    pIoRequest->hostTag = pNode->hostTag;
    pIoRequest->valid = 1;
    pIoRequest->inboundQueueIndex = 0;
    pIoRequest->outboundQueueIndex = 0;
    pIoRequest->dmaVirtAddr = nullptr;
    pIoRequest->dmaChunkIndex = 0;
    pIoRequest->dmaPhysAddrUpper = 0;
    pIoRequest->dmaPhysAddrLower = 0;
    pIoRequest->dmaLength = 0;
    pNode->pIoRequest = pIoRequest;
    return pIoRequest;
}

// The loan is gathered in locals and recorded only on success, so after a failure dmaLength is
// still 0 and giving back frees no chunks.
u32 dfl_config_ioctl_lend(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 length) {
    void* pVirt = nullptr;
    u64 chunk = 0;
    u32 upper = 0;
    u32 lower = 0;
    if (dfl_io_get_dynamic_dma_mem(&pDflRoot->ioMgr, &pVirt, &chunk, &upper, &lower, length) !=
        DFL_SUCCESS) {
        return DFL_FAILURE;
    }
    pIoRequest->dmaVirtAddr = pVirt;
    pIoRequest->dmaChunkIndex = chunk;
    pIoRequest->dmaPhysAddrUpper = upper;
    pIoRequest->dmaPhysAddrLower = lower;
    pIoRequest->dmaLength = length;
    return DFL_SUCCESS;
}

void dfl_config_ioctl_hold(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    dfl_list_insert_tail(&pDflRoot->ioMgr.mgmtPendingList, &pIoRequest->ListNodeIORequest);
}

void dfl_config_ioctl_give_back(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    // The loan goes back whenever there is one, whatever the answer says.
    if (pIoRequest->dmaLength != 0) {
        dfl_io_free_dynamic_dma_mem(&pDflRoot->ioMgr, pIoRequest->dmaChunkIndex,
                                    pIoRequest->dmaLength);
        pIoRequest->dmaVirtAddr = nullptr;
        pIoRequest->dmaChunkIndex = 0;
        pIoRequest->dmaPhysAddrUpper = 0;
        pIoRequest->dmaPhysAddrLower = 0;
        pIoRequest->dmaLength = 0;
    }
    dfl_io_put_hosttag(pDflRoot, pIoRequest->hostTag);
    pIoRequest->hostTag = 0;
    pIoRequest->valid = 0;
}

void dfl_config_ioctl_complete(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, UCHAR srbStatus) {
    // The SRB is read out first because the request's own pointer to it is cleared before the
    // completion.
    PSCSI_REQUEST_BLOCK pSrb = static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb);
    dfl_config_ioctl_give_back(pDflRoot, pIoRequest);
    pIoRequest->pSrb = nullptr;
    pSrb->SrbStatus = srbStatus;
    StorPortNotification(RequestComplete, pDflRoot->pCard, pSrb);
}

u32 dfl_config_ioctl_complete_all(DflRoot_t* pDflRoot, UCHAR srbStatus) {
    u32 count = 0;
    DflListEntry_t* pHead = &pDflRoot->ioMgr.mgmtPendingList;
    while (!dfl_list_empty(pHead)) {
        // The head is read afresh on each pass: completing unlinks the request, and its memory
        // belongs to an SRB already handed back, so no next pointer may be kept. With three
        // pending, three passes empty the list and 3 is returned.
        IORequest_t* pIoRequest = DFL_CONTAINER_OF(pHead->flink, IORequest_t, ListNodeIORequest);
        dfl_config_ioctl_complete(pDflRoot, pIoRequest, srbStatus);
        count++;
    }
    return count;
}
#endif

// Checking the type as well as the tag keeps an answer from reaching a request of another kind
// that now holds the same tag.
IORequest_t* dfl_config_ioctl_request_of_tag(DflRoot_t* pDflRoot, u32 tag, u32 requestType) {
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr || !pIoRequest->valid || pIoRequest->requestType != requestType) {
        return nullptr;
    }
    // A management request is on the pending list; any other is the pool's.
    bool waiting = pIoRequest->pSrb != nullptr ? dfl_list_linked(&pIoRequest->ListNodeIORequest)
                                               : pIoRequest->internalRequest == 1;
    return waiting ? pIoRequest : nullptr;
}

DFL_END
