// The I/O module: the internal request pool, host tags, the dynamic DMA
// chunk area and the retry, recovery and abort queues.
#pragma once

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_memory.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

struct HostTagNode_t {
    DflListEntry_t link;
    u32 hostTag;
    IORequest_t* pIoRequest;
};

struct IoMgr_t {
    DflListEntry_t freeIORequestList;
    DflListEntry_t allocatedIORequestList;
    DflListEntry_t ioRetryQueue;
    DflListEntry_t ioRecoveryQueue;
    DflListEntry_t ioAbortQueue;
    MemDescriptor_t memInternalIORequests;
    MemDescriptor_t memDynamicDma;
    u32 dmaChunkBitmap[DFL_DMA_BITMAP_WORDS];
    DflListEntry_t freeHostTagList;
    HostTagNode_t hostTagNodes[DFL_HOST_TAG_NODES];
};

// Records are placed at their natural alignment so that they can be read
// and written as records.
#define DFL_IO_POOL_ALIGNMENT alignof(IORequest_t)
#define DFL_IO_DMA_ALIGNMENT  4

DFL_END
