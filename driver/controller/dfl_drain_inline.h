// The outbound drain, inline where it runs for every interrupt (the DPC's
// processing of its vector); dfl_interrupt_process_vector and
// dfl_interrupt_delayed_handler are these same steps for any other caller.
#pragma once

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_dispatch.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_interrupt.h"
#include "dfl_build.h"
#include "dfl_debug.h"
#include "dfl_root.h"
#include "dfl_types.h"

DFL_BEGIN

// Drain passes of one interrupt while messages keep arriving.
#define DFL_HW_DRAIN_PASSES 8u

static inline u32 dfl_outbound_queue_count(DflRoot_t* pDflRoot) {
    u32 n = pDflRoot->dflConfig.NumOutboundQueues;
    return n > DFL_MAX_QUEUES ? DFL_MAX_QUEUES : n;
}

// Takes every message of one outbound queue to its handler and releases it.
static DFL_HOT_INLINE void dfl_drain_outbound_queue(DflRoot_t* pDflRoot, u32 outboundQueueIndex) {
    OutboundQueue_t* pQueue = &pDflRoot->commMgr.outboundQueue[outboundQueueIndex];
#if DFL_DUMP_BUILD
    obprocessed = 0;
    DFL_DBG(4, "dfl_interrupt_delayed_handler: start\n");
#endif
    if (pQueue->elementNum == 0 || pQueue->pPIShadow == nullptr) {
#if DFL_DUMP_BUILD
        // A queue that holds nothing is empty: the polled wait need not
        // drain it again.
        obprocessed = 1;
#endif
        return;
    }
    // Every step consumes at least one element, so a drain of more than a
    // few rings' worth means the controller floods the queue: stop and let
    // the next interrupt go on.
#if DFL_DUMP_BUILD
    obdraining++;
#endif
    u32 budget = 4 * pQueue->elementNum;
    for (; budget != 0; budget--) {
        u8* pPayload = nullptr;
        u32 category = 0;
        u16 opcode = 0;
        u8 count = 0;
        u32 r = dfl_comm_mpi_get_ob_msg(pQueue, &pPayload, &category, &opcode, &count);
        if (r == DFL_OB_MSG) {
#if DFL_DUMP_BUILD
            obdispatched++;
#endif
            dfl_comm_mpi_parse_ob_iomb_inline(pDflRoot, pPayload, category, opcode, count);
            dfl_comm_mpi_release_ob_msg(pQueue, pPayload, count);
            continue;
        }
        if (r == DFL_OB_MSG_SKIPPED) {
            continue;
        }
#if DFL_DUMP_BUILD
        DFL_DBG(4, "dfl_interrupt_delayed_handler: pCurOBQ->producerIdx= %d \n",
                pQueue->producerIdx);
#endif
        if (!dfl_comm_ob_has_work(pQueue)) {
            break;
        }
    }
    if (budget == 0) {
        DFL_DBG(1, "dfl_interrupt_delayed_handler: outbound queue %u still busy, drain stopped.\n",
                outboundQueueIndex);
    }
#if DFL_DUMP_BUILD
    obdraining--;
    DFL_DBG(4, "dfl_interrupt_delayed_handler: break break break break\n");
    obprocessed = 1;
#endif
}

#if !DFL_DUMP_BUILD
static inline bool dfl_outbound_work_left(DflRoot_t* pDflRoot) {
    for (u32 q = 0; q < dfl_outbound_queue_count(pDflRoot); q++) {
        if (dfl_comm_ob_has_work(&pDflRoot->commMgr.outboundQueue[q])) {
            return true;
        }
    }
    return false;
}

static DFL_HOT_INLINE void dfl_drain_all_outbound_queues(DflRoot_t* pDflRoot) {
    for (u32 q = 0; q < dfl_outbound_queue_count(pDflRoot); q++) {
        dfl_drain_outbound_queue(pDflRoot, q);
    }
}

// The passes after the first, while messages keep arriving (dfl_hw.cpp).
void dfl_interrupt_drain_again(DflRoot_t* pDflRoot, u32 vector);

// Drains every outbound queue and enables the vector. After the vector is
// enabled, the queues are looked at once more: a message posted after the
// last drain but before the doorbell was cleared would otherwise wait for
// an interrupt that never comes.
static DFL_HOT_INLINE void dfl_interrupt_process_vector_inline(DflRoot_t* pDflRoot, u32 vector) {
    dfl_drain_all_outbound_queues(pDflRoot);
    dfl_interrupt_enable(pDflRoot, vector);
    if (dfl_outbound_work_left(pDflRoot)) {
        dfl_interrupt_drain_again(pDflRoot, vector);
    }
}
#endif

DFL_END
