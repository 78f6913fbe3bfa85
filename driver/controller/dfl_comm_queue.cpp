// The IOMB transport: posting commands on inbound queues, taking and
// releasing messages of outbound queues.
#include "controller/dfl_comm.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"

DFL_BEGIN

namespace {

// An index register: through the address resolved at bring-up, or, before
// any bring-up resolved it, through its range and offset.
void write_index(DflRoot_t* pDflRoot, DflRegister_t pRegister, u32 range, u32 offset, u32 value) {
    if (pRegister != nullptr) {
        hw_register_write32(&pDflRoot->hwMgr, pRegister, value);
    } else {
        hw_bar_write32(&pDflRoot->hwMgr, range, offset, value);
    }
}

} // namespace

void dfl_comm_ob_write_consumer(OutboundQueue_t* pQueue) {
    write_index(pQueue->pDflRoot, pQueue->pCIRegister, pQueue->CIPCIBar, pQueue->CIPCIOffset,
                pQueue->consumerIdx);
}

bool dfl_comm_ob_refuse_producer(OutboundQueue_t* pQueue, u32 producer) {
    DFL_DBG(1,
            "dfl_comm_mpi_get_ob_msg: outbound queue %u producer index %u is past its depth "
            "%u, ignored.\n",
            pQueue->queueIndex, producer, pQueue->elementNum);
    pQueue->producerIdx = pQueue->consumerIdx;
    return false;
}

// Consumed by its count when that stays inside what the controller
// produced, else by one element, so that the reader always moves on.
u32 dfl_comm_ob_pass_over(OutboundQueue_t* pQueue, u8* pElement, IombHeader_t header) {
    u32 count = iomb_header_count(header);
    u32 result = DFL_OB_MSG_SKIPPED;
    if ((header & IOMB_HEADER_VALID) == 0) {
        if (count == 0) {
            DFL_DBG(1, "dfl_comm_mpi_get_ob_msg: element %u without valid bit or count.\n",
                    pQueue->consumerIdx);
        }
    } else if (iomb_header_opcode(header) == OPC_OUB_SKIP_ENTRY) {
        if (count == 0) {
            DFL_DBG(1, "dfl_comm_mpi_get_ob_msg: skip entry %u with count 0.\n",
                    pQueue->consumerIdx);
        }
        result = DFL_OB_MSG;
    } else {
        DFL_DBG(1, "dfl_comm_mpi_get_ob_msg: element %u opcode 0x%x with count %u refused.\n",
                pQueue->consumerIdx, iomb_header_opcode(header), count);
    }
    if (count == 0 || count > dfl_comm_ob_available(pQueue)) {
        count = 1;
    }
    pQueue->consumerIdx = dfl_comm_ring_advance(pQueue->consumerIdx, count, pQueue->elementNum);
    osi_memset(pElement, 0, IOMB_HEADER_SIZE);
    dfl_comm_ob_write_consumer(pQueue);
    return result;
}

namespace {

// The steps of posting, shared by the public operations and issue_cmd,
// which runs them for every command.
inline u32 iq_reserve(InboundQueue_t* pQueue, u16 size, u8** ppPayload) {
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

inline u32 iq_post(InboundQueue_t* pQueue, u8* pPayload, u32 category, u16 opcode,
                   u32 outboundQueue) {
    u32* pHeader = reinterpret_cast<u32*>(pPayload - 4);
    u32 count = iomb_header_count(*pHeader);
    if (count == 0) {
        return DFL_FAILURE;
    }
    *pHeader = IOMB_HEADER_VALID | (pQueue->priority != 0 ? IOMB_HEADER_HIGH_PRIORITY : 0) |
               count << IOMB_HEADER_COUNT_SHIFT |
               (outboundQueue & IOMB_HEADER_OBQ_MASK) << IOMB_HEADER_OBQ_SHIFT |
               (category & IOMB_HEADER_CATEGORY_MASK) << IOMB_HEADER_CATEGORY_SHIFT |
               (opcode & IOMB_HEADER_OPCODE_MASK);
    write_index(pQueue->pDflRoot, pQueue->pPIRegister, pQueue->PIPCIBar, pQueue->PIPCIOffset,
                pQueue->producerIdx);
    return DFL_SUCCESS;
}

} // namespace

u32 dfl_comm_mpi_get_free_iq_msg(InboundQueue_t* pQueue, u16 size, u8** ppPayload) {
    return iq_reserve(pQueue, size, ppPayload);
}

u32 dfl_comm_mpi_post_iq_msg(InboundQueue_t* pQueue, u8* pPayload, u32 category, u16 opcode,
                             u8 outboundQueue) {
    return iq_post(pQueue, pPayload, category, opcode, outboundQueue);
}

u32 dfl_comm_mpi_issue_cmd(DflRoot_t* pDflRoot, const void* pPayload, u32 category, u16 opcode,
                           u16 size, u32 queueNum) {
    u32 inbound = queueNum & 0xFF;
    // A selector naming a queue that does not exist would index past the
    // queue records.
    if (inbound >= DFL_MAX_QUEUES || pDflRoot->commMgr.inboundQueue[inbound].elementNum == 0) {
        DFL_DBG(1, "dfl_comm_mpi_issue_cmd: error, inbound queue %u is not configured.\n", inbound);
        return DFL_FAILURE;
    }
    InboundQueue_t* pQueue = &pDflRoot->commMgr.inboundQueue[inbound];
    u8* pElement = nullptr;
    u32 r = iq_reserve(pQueue, size, &pElement);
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
    return iq_post(pQueue, pElement, category, opcode, (queueNum >> 16) & 0xFF);
}

DFL_END
