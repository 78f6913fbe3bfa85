// Memory of the messaging module: event logs, index shadows and queue rings
// (DMA), and the memory-trace buffer (cached).
#include "controller/dfl_comm.h"
#include "controller/dfl_lifecycle.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_root.h"

// Lays out the messaging module's memory in two passes over the same region descriptors and then
// sets up the queue records on top of it. The size functions describe each region and return the
// total to allocate; the assign functions then give those described regions their addresses within
// the block the caller obtained. Only after that can the queue records be initialized, since they
// take their shadow pointers from the placed regions. Reinitializing keeps descriptors, addresses
// and queue geometry, and returns only indices and contents to zero.
DFL_BEGIN

namespace {

// Clamping keeps every loop that uses this count inside the fixed queue arrays of CommMgr_t,
// whatever the configuration asks for. Sizing, placement and initialization all go through it and
// so agree on the number of queues.
u32 queue_count(u32 configured) {
    return configured > DFL_MAX_QUEUES ? DFL_MAX_QUEUES : configured;
}

// The product is formed in 64 bits so that an overflow can be seen: 0x3FFFFF kilobytes give
// 0xFFFFFC00 bytes and fit, while 0x400000 give 0x100000000 and do not. When *pFits is false the
// returned value is truncated and must not be used.
u32 event_log_bytes(u32 kilobytes, bool* pFits) {
    u64 bytes = static_cast<u64>(kilobytes) * 1024;
    *pFits = bytes <= 0xFFFFFFFFull;
    return static_cast<u32>(bytes);
}

void zero_region(const MemDescriptor_t& mem) {
    // A region without an address is skipped, so nothing is written through a null pointer.
    if (mem.virtPtr != 0) {
        osi_memset(reinterpret_cast<void*>(static_cast<uintptr_t>(mem.virtPtr)), 0,
                   mem.totalLength);
    }
}

} // namespace

u32 dfl_comm_get_dma_memory_size(DflRoot_t* pDflRoot) {
    CommMgr_t* pComm = &pDflRoot->commMgr;
    const DflConfig_t* pConfig = &pDflRoot->dflConfig;
    bool fits = true;
    u32 aap1 = event_log_bytes(pConfig->aap1EventLogSize, &fits);
    // Tested before the second conversion, which overwrites the flag.
    if (!fits) {
        return DFL_MEMORY_SIZE_OVERFLOW;
    }
    u32 iop = event_log_bytes(pConfig->iopEventLogSize, &fits);
    if (!fits) {
        return DFL_MEMORY_SIZE_OVERFLOW;
    }
    u32 numIb = queue_count(pConfig->NumInboundQueues);
    u32 numOb = queue_count(pConfig->NumOutboundQueues);
    u32 sum = 0;
    sum = dfl_common_add_size(sum, dfl_common_describe_region(&pComm->memAap1EventLog, 1, aap1,
                                                              DFL_COMM_EVENT_LOG_ALIGNMENT,
                                                              DFL_MEMORY_DMA));
    sum = dfl_common_add_size(sum, dfl_common_describe_region(&pComm->memIopEventLog, 1, iop,
                                                              DFL_COMM_EVENT_LOG_ALIGNMENT,
                                                              DFL_MEMORY_DMA));
    // One region holds the consumer shadows of all inbound queues, a 4-byte word per queue,
    // whereas each ring below is a region of its own.
    sum = dfl_common_add_size(sum, dfl_common_describe_region(&pComm->memIQConsumerIdxShadow, numIb,
                                                              4, DFL_COMM_SHADOW_ALIGNMENT,
                                                              DFL_MEMORY_DMA));
    sum = dfl_common_add_size(sum, dfl_common_describe_region(&pComm->memOQProducerIdxShadow, numOb,
                                                              4, DFL_COMM_SHADOW_ALIGNMENT,
                                                              DFL_MEMORY_DMA));
    for (u32 i = 0; i < numIb; i++) {
        sum = dfl_common_add_size(sum, dfl_common_describe_region(
                                           &pComm->inboundQueue[i].memRing,
                                           pConfig->IBQueueNumElements, pConfig->IBQueueElementSize,
                                           DFL_COMM_RING_ALIGNMENT, DFL_MEMORY_DMA));
    }
    for (u32 i = 0; i < numOb; i++) {
        sum = dfl_common_add_size(sum, dfl_common_describe_region(
                                           &pComm->outboundQueue[i].memRing,
                                           pConfig->OBQueueNumElements, pConfig->OBQueueElementSize,
                                           DFL_COMM_RING_ALIGNMENT, DFL_MEMORY_DMA));
    }
    return sum;
}

u32 dfl_comm_get_cache_memory_size(DflRoot_t* pDflRoot) {
    // TraceBufferSize is passed on unscaled, unlike the event log sizes, which are given in
    // kilobytes.
    return dfl_common_describe_region(&pDflRoot->commMgr.memTrace, 1,
                                      pDflRoot->dflConfig.TraceBufferSize, DFL_COMM_TRACE_ALIGNMENT,
                                      DFL_MEMORY_CACHED);
}

// Needs dfl_comm_get_dma_memory_size to have run with the same queue counts, because placement
// receives no sizes and has only the descriptors to go by. The regions are placed in the order in
// which they were described.
u32 dfl_comm_assign_dma_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u64* pPhysicalAddress) {
    CommMgr_t* pComm = &pDflRoot->commMgr;
    u32 numIb = queue_count(pDflRoot->dflConfig.NumInboundQueues);
    u32 numOb = queue_count(pDflRoot->dflConfig.NumOutboundQueues);
    // The virtual position advances in a local copy, while the physical one is the caller's own
    // variable, passed to every placement.
    u64 v = virtualAddress;
    u32 used = 0;
    used += dfl_common_place_region(&pComm->memAap1EventLog, &v, pPhysicalAddress);
    used += dfl_common_place_region(&pComm->memIopEventLog, &v, pPhysicalAddress);
    used += dfl_common_place_region(&pComm->memIQConsumerIdxShadow, &v, pPhysicalAddress);
    used += dfl_common_place_region(&pComm->memOQProducerIdxShadow, &v, pPhysicalAddress);
    for (u32 i = 0; i < numIb; i++) {
        used += dfl_common_place_region(&pComm->inboundQueue[i].memRing, &v, pPhysicalAddress);
    }
    for (u32 i = 0; i < numOb; i++) {
        used += dfl_common_place_region(&pComm->outboundQueue[i].memRing, &v, pPhysicalAddress);
    }
    return used;
}

u32 dfl_comm_assign_cache_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u64* pPhysicalAddress) {
    u64 v = virtualAddress;
    return dfl_common_place_region(&pDflRoot->commMgr.memTrace, &v, pPhysicalAddress);
}

void dfl_comm_memory_initialize(DflRoot_t* pDflRoot) {
    CommMgr_t* pComm = &pDflRoot->commMgr;
    const DflConfig_t* pConfig = &pDflRoot->dflConfig;
    u32* pCIShadow =
        reinterpret_cast<u32*>(static_cast<uintptr_t>(pComm->memIQConsumerIdxShadow.virtPtr));
    u32* pPIShadow =
        reinterpret_cast<u32*>(static_cast<uintptr_t>(pComm->memOQProducerIdxShadow.virtPtr));
    for (u32 i = 0; i < queue_count(pConfig->NumInboundQueues); i++) {
        InboundQueue_t* q = &pComm->inboundQueue[i];
        q->queueIndex = i;
        // A non-zero depth also marks the queue as configured: dfl_comm_mpi_issue_cmd refuses a
        // queue whose elementNum is 0, and reinitializing skips it.
        q->elementNum = pConfig->IBQueueNumElements;
        q->elementSize = pConfig->IBQueueElementSize;
        q->priority = pConfig->IBQueuePriority[i];
        // Equal indices mean an empty ring. One element always stays free, so a depth of 256 holds
        // at most 255 commands.
        q->producerIdx = 0;
        q->consumerIdx = 0;
        // Queue i owns word i of the shadow region, so queue 3 reads its consumer index at byte
        // offset 12.
        q->pCIShadow = pCIShadow ? pCIShadow + i : nullptr;
        q->pDflRoot = pDflRoot;
    }
    for (u32 i = 0; i < queue_count(pConfig->NumOutboundQueues); i++) {
        OutboundQueue_t* q = &pComm->outboundQueue[i];
        q->queueIndex = i;
        q->elementNum = pConfig->OBQueueNumElements;
        q->elementSize = pConfig->OBQueueElementSize;
        q->producerIdx = 0;
        q->consumerIdx = 0;
        // Stays null when the region has no address; dfl_comm_ob_has_work then reports no work for
        // the queue.
        q->pPIShadow = pPIShadow ? pPIShadow + i : nullptr;
        q->pDflRoot = pDflRoot;
    }
}

// The memory trace is left as it is: it is host memory that no controller
// reset touches, and it holds the records of the reset itself, written in
// sequence with the driver's one trace index.
void dfl_comm_memory_reinitialize(DflRoot_t* pDflRoot) {
    CommMgr_t* pComm = &pDflRoot->commMgr;
    zero_region(pComm->memAap1EventLog);
    zero_region(pComm->memIopEventLog);
    zero_region(pComm->memIQConsumerIdxShadow);
    zero_region(pComm->memOQProducerIdxShadow);
    for (InboundQueue_t& q : pComm->inboundQueue) {
        // This loop walks the whole array, not the configured count, so records that were never
        // set up are passed over here.
        if (q.elementNum == 0) {
            continue;
        }
        q.producerIdx = 0;
        q.consumerIdx = 0;
        if (q.pCIShadow) {
            *q.pCIShadow = 0;
        }
        zero_region(q.memRing);
    }
    for (OutboundQueue_t& q : pComm->outboundQueue) {
        if (q.elementNum == 0) {
            continue;
        }
        q.producerIdx = 0;
        q.consumerIdx = 0;
        if (q.pPIShadow) {
            *q.pPIShadow = 0;
        }
        // Clearing the ring removes old valid bits, which dfl_comm_mpi_get_ob_msg relies on to
        // tell a message from an empty element.
        zero_region(q.memRing);
    }
}

DFL_END
