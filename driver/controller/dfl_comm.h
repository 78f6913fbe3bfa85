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

u32 dfl_comm_mpi_get_ob_msg(OutboundQueue_t* pQueue, u8** ppPayload, u32* pCategory, u16* pOpcode,
                            u8* pElementCount);
u32 dfl_comm_mpi_release_ob_msg(OutboundQueue_t* pQueue, u8* pPayload, u8 elementCount);
// Whether the controller has produced messages the driver has not taken.
bool dfl_comm_ob_has_work(OutboundQueue_t* pQueue);

void dfl_comm_mpi_parse_ob_iomb(DflRoot_t* pDflRoot, u8* pPayload, u32 category, u16 opcode,
                                u8 elementCount);

DFL_END
