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

// The transport's operations (dfl_comm_mpi_issue_cmd, get_free_iq_msg,
// post_iq_msg, get_ob_msg, release_ob_msg) run for every command and every
// message: they are inline, in controller/dfl_comm_transport.h.

// The rare steps of the outbound reader, out of line: a producer index at
// or past the depth is refused (false, the queue treated as empty for this
// pass); an element that is not a message to hand out (without its valid
// bit, a skip entry, or a count outside what was produced or past the
// ring's end) is consumed, giving DFL_OB_MSG_SKIPPED, or for a skip entry
// DFL_OB_MSG to go on reading.
bool dfl_comm_ob_refuse_producer(OutboundQueue_t* pQueue, u32 producer);
u32 dfl_comm_ob_pass_over(OutboundQueue_t* pQueue, u8* pElement, IombHeader_t header);

// The outbound dispatcher: the handler of the message's opcode. Its result
// is 0 whatever the handler's.
u32 dfl_comm_mpi_parse_ob_iomb(DflRoot_t* pDflRoot, u8* pPayload, u32 category, u16 opcode,
                               u8 elementCount);

DFL_END
