// Taking and releasing outbound messages.
#include "controller/dfl_comm.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_root.h"

DFL_BEGIN

static u8* ob_element(OutboundQueue_t* pQueue, u32 index) {
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(pQueue->memRing.virtPtr)) +
           static_cast<u64>(index) * pQueue->elementSize;
}

static void ob_consume(OutboundQueue_t* pQueue, u8* pElement, u32 count) {
    pQueue->consumerIdx = (pQueue->consumerIdx + count) % pQueue->elementNum;
    osi_memset(pElement, 0, 4);
    hw_bar_write32(&pQueue->pDflRoot->hwMgr, pQueue->CIPCIBar, pQueue->CIPCIOffset,
                   pQueue->consumerIdx);
}

u32 dfl_comm_mpi_get_ob_msg(OutboundQueue_t* pQueue, u8** ppPayload, u32* pCategory, u16* pOpcode,
                            u8* pElementCount) {
    for (;;) {
        if (pQueue->producerIdx != pQueue->consumerIdx) {
            u8* pElement = ob_element(pQueue, pQueue->consumerIdx);
            IombHeader_t h = *reinterpret_cast<volatile u32*>(pElement);
            if ((h & IOMB_HEADER_VALID) == 0) {
                ob_consume(pQueue, pElement, iomb_header_count(h));
                return DFL_OB_MSG_SKIPPED;
            }
            if (iomb_header_opcode(h) == OPC_OUB_SKIP_ENTRY) {
                ob_consume(pQueue, pElement, iomb_header_count(h));
                continue;
            }
            *ppPayload = pElement + 4;
            *pCategory = iomb_header_category(h);
            *pOpcode = static_cast<u16>(iomb_header_opcode(h));
            *pElementCount = static_cast<u8>(iomb_header_count(h));
            return DFL_OB_MSG;
        }
        pQueue->producerIdx = *pQueue->pPIShadow;
        if (pQueue->producerIdx == pQueue->consumerIdx) {
            return DFL_OB_EMPTY;
        }
    }
}

u32 dfl_comm_mpi_release_ob_msg(OutboundQueue_t* pQueue, u8* pPayload, u8 elementCount) {
    u8* pElement = ob_element(pQueue, pQueue->consumerIdx);
    if (pPayload - 4 == pElement) {
        pQueue->consumerIdx = (pQueue->consumerIdx + elementCount) % pQueue->elementNum;
        osi_memset(pElement, 0, pQueue->elementSize);
        hw_bar_write32(&pQueue->pDflRoot->hwMgr, pQueue->CIPCIBar, pQueue->CIPCIOffset,
                       pQueue->consumerIdx);
    }
    pQueue->producerIdx = *pQueue->pPIShadow;
    return 0;
}

DFL_END
