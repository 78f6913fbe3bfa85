// The IOMB transport: posting commands on inbound queues, taking and
// releasing messages of outbound queues.
#include "controller/dfl_comm.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"

DFL_BEGIN

namespace {

u8* ring_element(const MemDescriptor_t& ring, u32 elementSize, u32 index) {
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(ring.virtPtr)) +
           static_cast<u64>(index) * elementSize;
}

u32 read_shadow(const u32* pShadow) {
    return *reinterpret_cast<const volatile u32*>(pShadow);
}

IombHeader_t read_header(const u8* pElement) {
    return *reinterpret_cast<const volatile u32*>(pElement);
}

// An index register: through the address resolved at bring-up, or, before
// any bring-up resolved it, through its range and offset.
void write_index(DflRoot_t* pDflRoot, DflRegister_t pRegister, u32 range, u32 offset, u32 value) {
    if (pRegister != nullptr) {
        hw_register_write32(&pDflRoot->hwMgr, pRegister, value);
    } else {
        hw_bar_write32(&pDflRoot->hwMgr, range, offset, value);
    }
}

void write_ob_consumer(OutboundQueue_t* pQueue) {
    write_index(pQueue->pDflRoot, pQueue->pCIRegister, pQueue->CIPCIBar, pQueue->CIPCIOffset,
                pQueue->consumerIdx);
}

// An index below the depth moved on by at most the depth, without a division.
u32 ring_advance(u32 index, u32 count, u32 elementNum) {
    u32 next = index + count;
    return next >= elementNum ? next - elementNum : next;
}

// Elements the controller has produced and the driver not yet taken.
u32 ob_available(const OutboundQueue_t* pQueue) {
    u32 producer = pQueue->producerIdx;
    u32 consumer = pQueue->consumerIdx;
    return producer >= consumer ? producer - consumer : producer + pQueue->elementNum - consumer;
}

// Clears a used element; one of the usual size is cleared with a fixed fill.
void clear_element(u8* pElement, u32 elementSize) {
    if (elementSize == IOMB_SIZE) {
        osi_memset(pElement, 0, IOMB_SIZE);
    } else {
        osi_memset(pElement, 0, elementSize);
    }
}

// The producer index comes from the controller: one at or past the depth
// would send the reader outside the ring, so it is refused and the queue is
// treated as empty for this pass.
bool refresh_ob_producer(OutboundQueue_t* pQueue) {
    u32 producer = read_shadow(pQueue->pPIShadow);
    if (producer >= pQueue->elementNum) {
        DFL_DBG(1,
                "dfl_comm_mpi_get_ob_msg: outbound queue %u producer index %u is past its depth "
                "%u, ignored.\n",
                pQueue->queueIndex, producer, pQueue->elementNum);
        pQueue->producerIdx = pQueue->consumerIdx;
        return false;
    }
    pQueue->producerIdx = producer;
    return true;
}

// Consumes a refused or skipped element: by its count when that stays
// inside what the controller produced, else by one element, so that the
// reader always moves on.
void ob_skip(OutboundQueue_t* pQueue, u8* pElement, u32 count) {
    if (count == 0 || count > ob_available(pQueue)) {
        count = 1;
    }
    pQueue->consumerIdx = ring_advance(pQueue->consumerIdx, count, pQueue->elementNum);
    osi_memset(pElement, 0, 4);
    write_ob_consumer(pQueue);
}

} // namespace

u32 dfl_comm_mpi_get_free_iq_msg(InboundQueue_t* pQueue, u16 size, u8** ppPayload) {
    if (size > pQueue->elementSize) {
        return DFL_FAILURE;
    }
    u32 consumer = read_shadow(pQueue->pCIShadow);
    if (consumer >= pQueue->elementNum) {
        DFL_DBG(1,
                "dfl_comm_mpi_get_free_iq_msg: inbound queue %u consumer index %u is past its "
                "depth %u.\n",
                pQueue->queueIndex, consumer, pQueue->elementNum);
        return DFL_BUSY;
    }
    pQueue->consumerIdx = consumer;
    u32 next = ring_advance(pQueue->producerIdx, 1, pQueue->elementNum);
    if (next == consumer) {
        return DFL_BUSY;
    }
    u8* pElement = ring_element(pQueue->memRing, pQueue->elementSize, pQueue->producerIdx);
    pQueue->producerIdx = next;
    *reinterpret_cast<u32*>(pElement) = 1u << IOMB_HEADER_COUNT_SHIFT;
    *ppPayload = pElement + 4;
    return DFL_SUCCESS;
}

u32 dfl_comm_mpi_post_iq_msg(InboundQueue_t* pQueue, u8* pPayload, u32 category, u16 opcode,
                             u8 outboundQueue) {
    u32* pHeader = reinterpret_cast<u32*>(pPayload - 4);
    u32 count = iomb_header_count(*pHeader);
    if (count == 0) {
        return DFL_FAILURE;
    }
    *pHeader = IOMB_HEADER_VALID | (pQueue->priority != 0 ? IOMB_HEADER_HIGH_PRIORITY : 0) |
               count << IOMB_HEADER_COUNT_SHIFT |
               (static_cast<u32>(outboundQueue) & IOMB_HEADER_OBQ_MASK) << IOMB_HEADER_OBQ_SHIFT |
               (category & IOMB_HEADER_CATEGORY_MASK) << IOMB_HEADER_CATEGORY_SHIFT |
               (opcode & IOMB_HEADER_OPCODE_MASK);
    write_index(pQueue->pDflRoot, pQueue->pPIRegister, pQueue->PIPCIBar, pQueue->PIPCIOffset,
                pQueue->producerIdx);
    return DFL_SUCCESS;
}

u32 dfl_comm_mpi_issue_cmd(DflRoot_t* pDflRoot, const void* pPayload, u32 category, u16 opcode,
                           u16 size, u32 queueNum) {
    u32 inbound = queueNum & 0xFF;
    u32 outbound = (queueNum >> 16) & 0xFF;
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
    return dfl_comm_mpi_post_iq_msg(pQueue, pElement, category, opcode, static_cast<u8>(outbound));
}

u32 dfl_comm_mpi_get_ob_msg(OutboundQueue_t* pQueue, u8** ppPayload, u32* pCategory, u16* pOpcode,
                            u8* pElementCount) {
    for (;;) {
        if (pQueue->producerIdx != pQueue->consumerIdx) {
            u8* pElement = ring_element(pQueue->memRing, pQueue->elementSize, pQueue->consumerIdx);
            IombHeader_t h = read_header(pElement);
            u32 count = iomb_header_count(h);
            if ((h & IOMB_HEADER_VALID) == 0) {
                if (count == 0) {
                    DFL_DBG(1, "dfl_comm_mpi_get_ob_msg: element %u without valid bit or count.\n",
                            pQueue->consumerIdx);
                }
                ob_skip(pQueue, pElement, count);
                return DFL_OB_MSG_SKIPPED;
            }
            if (iomb_header_opcode(h) == OPC_OUB_SKIP_ENTRY) {
                if (count == 0) {
                    DFL_DBG(1, "dfl_comm_mpi_get_ob_msg: skip entry %u with count 0.\n",
                            pQueue->consumerIdx);
                }
                ob_skip(pQueue, pElement, count);
                continue;
            }
            // A message must lie inside what was produced and must not run
            // past the ring's end: its handler reads all its elements.
            if (count == 0 || count > ob_available(pQueue) ||
                pQueue->consumerIdx + count > pQueue->elementNum) {
                DFL_DBG(1,
                        "dfl_comm_mpi_get_ob_msg: element %u opcode 0x%x with count %u refused.\n",
                        pQueue->consumerIdx, iomb_header_opcode(h), count);
                ob_skip(pQueue, pElement, count);
                return DFL_OB_MSG_SKIPPED;
            }
            *ppPayload = pElement + 4;
            *pCategory = iomb_header_category(h);
            *pOpcode = static_cast<u16>(iomb_header_opcode(h));
            *pElementCount = static_cast<u8>(count);
            return DFL_OB_MSG;
        }
        if (!refresh_ob_producer(pQueue) || pQueue->producerIdx == pQueue->consumerIdx) {
            return DFL_OB_EMPTY;
        }
    }
}

u32 dfl_comm_mpi_release_ob_msg(OutboundQueue_t* pQueue, u8* pPayload, u8 elementCount) {
    u8* pElement = ring_element(pQueue->memRing, pQueue->elementSize, pQueue->consumerIdx);
    if (pPayload - 4 == pElement) {
        pQueue->consumerIdx = ring_advance(pQueue->consumerIdx, elementCount, pQueue->elementNum);
        clear_element(pElement, pQueue->elementSize);
        write_ob_consumer(pQueue);
    }
    refresh_ob_producer(pQueue);
    return 0;
}

bool dfl_comm_ob_has_work(OutboundQueue_t* pQueue) {
    if (pQueue->elementNum == 0 || pQueue->pPIShadow == nullptr) {
        return false;
    }
    u32 producer = read_shadow(pQueue->pPIShadow);
    return producer < pQueue->elementNum && producer != pQueue->consumerIdx;
}

DFL_END
