// The IOMB transport's operations, inline: every command is one
// dfl_comm_mpi_issue_cmd, every message one dfl_comm_mpi_get_ob_msg and one
// dfl_comm_mpi_release_ob_msg. The rare steps stay out of line
// (dfl_comm_queue.cpp).
#pragma once

#include "controller/dfl_comm.h"
#include "controller/dfl_opcodes.h"
#include "dfl_build.h"
#include "dfl_debug.h"
#include "dfl_iomb.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_types.h"

DFL_BEGIN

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
// the reader outside the ring.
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

// An index register: through the address resolved at bring-up, or, before
// any bring-up resolved it, through its range and offset.
static inline void dfl_comm_write_index(DflRoot_t* pDflRoot, DflRegister_t pRegister, u32 range,
                                        u32 offset, u32 value) {
    if (pRegister != nullptr) {
        hw_register_write32(&pDflRoot->hwMgr, pRegister, value);
    } else {
        hw_bar_write32(&pDflRoot->hwMgr, range, offset, value);
    }
}

static inline void dfl_comm_ob_write_consumer(OutboundQueue_t* pQueue) {
    dfl_comm_write_index(pQueue->pDflRoot, pQueue->pCIRegister, pQueue->CIPCIBar,
                         pQueue->CIPCIOffset, pQueue->consumerIdx);
}

// ---- sending -----------------------------------------------------------------------------------

// Reserving an element: the producer index advances at once, the
// controller learns of it when the register is written.
static inline u32 dfl_comm_mpi_get_free_iq_msg(InboundQueue_t* pQueue, u16 size, u8** ppPayload) {
    if (size > pQueue->elementSize) {
        return DFL_FAILURE;
    }
    u32 consumer = dfl_comm_read_shared(pQueue->pCIShadow);
    if (consumer >= pQueue->elementNum) {
        DFL_DBG(1,
                "dfl_comm_mpi_get_free_iq_msg: inbound queue %u consumer index %u is past its "
                "depth %u.\n",
                pQueue->queueIndex, consumer, pQueue->elementNum);
        return DFL_BUSY;
    }
    pQueue->consumerIdx = consumer;
    u32 producer = pQueue->producerIdx;
    u32 next = dfl_comm_ring_advance(producer, 1, pQueue->elementNum);
    if (next == consumer) {
        return DFL_BUSY;
    }
    u8* pElement = dfl_comm_ring_element(pQueue->memRing, pQueue->elementSize, producer);
    pQueue->producerIdx = next;
    *reinterpret_cast<u32*>(pElement) = 1u << IOMB_HEADER_COUNT_SHIFT;
    *ppPayload = pElement + 4;
    return DFL_SUCCESS;
}

static inline u32 dfl_comm_mpi_post_iq_msg(InboundQueue_t* pQueue, u8* pPayload, u32 category,
                                           u16 opcode, u8 outboundQueue) {
    u32* pHeader = reinterpret_cast<u32*>(pPayload - 4);
    u32 count = iomb_header_count(*pHeader);
    if (count == 0) {
        return DFL_FAILURE;
    }
    IombHeaderFields_t fields;
    fields.valid = 1;
    fields.highPriority = pQueue->priority != 0;
    fields.elementCount = count;
    fields.obQueueId = outboundQueue;
    fields.category = category;
    fields.opcode = opcode;
    *pHeader = iomb_header_make(fields);
    dfl_comm_write_index(pQueue->pDflRoot, pQueue->pPIRegister, pQueue->PIPCIBar,
                         pQueue->PIPCIOffset, pQueue->producerIdx);
    return DFL_SUCCESS;
}

// Posts one command: 0 posted, 1 error (size above the element size, or a
// queue that does not exist), 2 busy (the inbound queue is full). Without a
// payload the element keeps its previous bytes.
static DFL_HOT_INLINE u32 dfl_comm_mpi_issue_cmd(DflRoot_t* pDflRoot, const void* pPayload,
                                                 u32 category, u16 opcode, u16 size, u32 queueNum) {
    u32 inbound = queueNum & 0xFF;
    // A selector naming a queue that does not exist would index past the
    // queue records.
    if (inbound >= DFL_MAX_QUEUES || pDflRoot->commMgr.inboundQueue[inbound].elementNum == 0) {
        DFL_DBG(1, "dfl_comm_mpi_issue_cmd: error, inbound queue %u is not configured.\n", inbound);
        return DFL_FAILURE;
    }
    InboundQueue_t* pQueue = &pDflRoot->commMgr.inboundQueue[inbound];
    u8* pElement = nullptr;
    u32 r = dfl_comm_mpi_get_free_iq_msg(pQueue, size, &pElement);
    if (r == DFL_FAILURE) {
        DFL_DBG(1, "dfl_comm_mpi_issue_cmd: error, get free msg buffer failed.\n");
        return DFL_FAILURE;
    }
    if (r == DFL_BUSY) {
        DFL_DBG(1, "dfl_comm_mpi_issue_cmd: busy, no free msg buffer.\n");
        return DFL_BUSY;
    }
    if (pPayload != nullptr) {
        osi_memcpy(pElement, pPayload, IOMB_PAYLOAD_SIZE);
    }
    return dfl_comm_mpi_post_iq_msg(pQueue, pElement, category, opcode,
                                    static_cast<u8>(queueNum >> 16));
}

// ---- the outbound reader -----------------------------------------------------------------------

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

DFL_END
