// The IOMB transport: posting commands on inbound queues, taking and
// releasing messages of outbound queues.
#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"

DFL_BEGIN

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

DFL_END
