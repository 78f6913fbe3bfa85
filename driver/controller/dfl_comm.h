// The messaging module: inbound and outbound queues of IOMBs in host memory,
// their index shadows, the controller's event-log buffers and the memory
// trace buffer.
#pragma once

#include "dfl_build.h"
#include "controller/dfl_opcodes.h"
#include "dfl_iomb.h"
#include "dfl_memory.h"
#include "dfl_osi.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

struct InboundQueue_t {
    u32 queueIndex;
    u32 elementNum;
    u32 elementSize;
    u32 priority;
    u32 PIPCIBar;
    u32 PIPCIOffset;
    u32* pCIShadow;
    MemDescriptor_t memRing;
    u32 producerIdx;
    u32 consumerIdx;
    DflRoot_t* pDflRoot;
    // The producer-index register, resolved at bring-up.
    DflRegister_t pPIRegister;
};

struct OutboundQueue_t {
    u32 queueIndex;
    u32 elementNum;
    u32 elementSize;
    u32 CIPCIBar;
    u32 CIPCIOffset;
    u32 DIntTOffset;
    u32* pPIShadow;
    MemDescriptor_t memRing;
    u32 producerIdx;
    u32 consumerIdx;
    DflRoot_t* pDflRoot;
    // The consumer-index register, resolved at bring-up.
    DflRegister_t pCIRegister;
};

struct CommMgr_t {
    MemDescriptor_t memAap1EventLog;
    MemDescriptor_t memIopEventLog;
    MemDescriptor_t memIQConsumerIdxShadow;
    MemDescriptor_t memOQProducerIdxShadow;
    MemDescriptor_t memTrace;
    InboundQueue_t inboundQueue[DFL_MAX_QUEUES];
    OutboundQueue_t outboundQueue[DFL_MAX_QUEUES];
};

#define DFL_COMM_EVENT_LOG_ALIGNMENT 16
#define DFL_COMM_SHADOW_ALIGNMENT    8
#define DFL_COMM_RING_ALIGNMENT      128
// Trace records hold a 64-bit time stamp.
#define DFL_COMM_TRACE_ALIGNMENT 8

enum {
    DFL_OB_MSG = 0,
    DFL_OB_MSG_SKIPPED = 1,
    DFL_OB_EMPTY = 2,
};

// Posts one command: 0 posted, 1 error (size above the element size, or a
// queue that does not exist), 2 busy (the inbound queue is full). Without a
// payload the element keeps its previous bytes.
u32 dfl_comm_mpi_issue_cmd(DflRoot_t* pDflRoot, const void* pPayload, u32 category, u16 opcode,
                           u16 size, u32 queueNum);
u32 dfl_comm_mpi_get_free_iq_msg(InboundQueue_t* pQueue, u16 size, u8** ppPayload);
u32 dfl_comm_mpi_post_iq_msg(InboundQueue_t* pQueue, u8* pPayload, u32 category, u16 opcode,
                             u8 outboundQueue);

// ---- the outbound reader -----------------------------------------------------------------------
// Taking and releasing run for every message, inside the drain: their usual
// steps are inline here, the rare ones out of line.

static inline u8* dfl_comm_ring_element(const MemDescriptor_t& ring, u32 elementSize, u32 index) {
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(ring.virtPtr)) +
           static_cast<u64>(index) * elementSize;
}

// An index below the depth moved on by at most the depth, without a division.
static inline u32 dfl_comm_ring_advance(u32 index, u32 count, u32 elementNum) {
    u32 next = index + count;
    return next >= elementNum ? next - elementNum : next;
}

// The controller writes the shadows and the elements by DMA: each is read
// fresh.
static inline u32 dfl_comm_read_shared(const void* pWord) {
    return *static_cast<const volatile u32*>(pWord);
}

// Elements the controller has produced and the driver not yet taken.
static inline u32 dfl_comm_ob_available(const OutboundQueue_t* pQueue) {
    u32 producer = pQueue->producerIdx;
    u32 consumer = pQueue->consumerIdx;
    return producer >= consumer ? producer - consumer : producer + pQueue->elementNum - consumer;
}

// The producer index from its shadow; one at or past the depth would send
// the reader outside the ring and is refused (false, the queue treated as
// empty for this pass).
bool dfl_comm_ob_refuse_producer(OutboundQueue_t* pQueue, u32 producer);
static inline bool dfl_comm_ob_refresh_producer(OutboundQueue_t* pQueue) {
    u32 producer = dfl_comm_read_shared(pQueue->pPIShadow);
    if (producer >= pQueue->elementNum) {
        return dfl_comm_ob_refuse_producer(pQueue, producer);
    }
    pQueue->producerIdx = producer;
    return true;
}

// Whether the controller has produced messages the driver has not taken.
static inline bool dfl_comm_ob_has_work(const OutboundQueue_t* pQueue) {
    if (pQueue->elementNum == 0 || pQueue->pPIShadow == nullptr) {
        return false;
    }
    u32 producer = dfl_comm_read_shared(pQueue->pPIShadow);
    return producer < pQueue->elementNum && producer != pQueue->consumerIdx;
}

// The element at the consumer index when it is not a message to hand out:
// without its valid bit, a skip entry, or a count outside what was produced
// or past the ring's end. It is consumed; DFL_OB_MSG_SKIPPED, or for a skip
// entry DFL_OB_MSG to go on reading.
u32 dfl_comm_ob_pass_over(OutboundQueue_t* pQueue, u8* pElement, IombHeader_t header);
void dfl_comm_ob_write_consumer(OutboundQueue_t* pQueue);

static inline u32 dfl_comm_mpi_get_ob_msg(OutboundQueue_t* pQueue, u8** ppPayload, u32* pCategory,
                                          u16* pOpcode, u8* pElementCount) {
    for (;;) {
        u32 consumer = pQueue->consumerIdx;
        if (pQueue->producerIdx == consumer &&
            (!dfl_comm_ob_refresh_producer(pQueue) || pQueue->producerIdx == consumer)) {
            return DFL_OB_EMPTY;
        }
        u8* pElement = dfl_comm_ring_element(pQueue->memRing, pQueue->elementSize, consumer);
        IombHeader_t h = dfl_comm_read_shared(pElement);
        u32 count = iomb_header_count(h);
        // A message lies inside what was produced and does not run past the
        // ring's end: its handler reads all its elements.
        if ((h & IOMB_HEADER_VALID) != 0 && iomb_header_opcode(h) != OPC_OUB_SKIP_ENTRY &&
            count != 0 && count <= dfl_comm_ob_available(pQueue) &&
            consumer + count <= pQueue->elementNum) {
            *ppPayload = pElement + IOMB_HEADER_SIZE;
            *pCategory = iomb_header_category(h);
            *pOpcode = static_cast<u16>(iomb_header_opcode(h));
            *pElementCount = static_cast<u8>(count);
            return DFL_OB_MSG;
        }
        if (dfl_comm_ob_pass_over(pQueue, pElement, h) != DFL_OB_MSG) {
            return DFL_OB_MSG_SKIPPED;
        }
    }
}

// The element is cleared after use; one of the usual size with a fixed fill.
static inline u32 dfl_comm_mpi_release_ob_msg(OutboundQueue_t* pQueue, u8* pPayload,
                                              u8 elementCount) {
    u8* pElement = dfl_comm_ring_element(pQueue->memRing, pQueue->elementSize, pQueue->consumerIdx);
    if (pPayload - IOMB_HEADER_SIZE == pElement) {
        pQueue->consumerIdx =
            dfl_comm_ring_advance(pQueue->consumerIdx, elementCount, pQueue->elementNum);
        if (pQueue->elementSize == IOMB_SIZE) {
            osi_memset(pElement, 0, IOMB_SIZE);
        } else {
            osi_memset(pElement, 0, pQueue->elementSize);
        }
        dfl_comm_ob_write_consumer(pQueue);
    }
    dfl_comm_ob_refresh_producer(pQueue);
    return 0;
}

void dfl_comm_mpi_parse_ob_iomb(DflRoot_t* pDflRoot, u8* pPayload, u32 category, u16 opcode,
                                u8 elementCount);

DFL_END
