// The I/O module: the internal request pool, host tags, the dynamic DMA
// chunk area and the retry, recovery and abort queues.
#pragma once

#include "dfl_build.h"
#include "dfl_bytes.h"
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
#if !DFL_DUMP_BUILD
    // Management requests whose SRB waits for a controller answer, linked
    // through ListNodeIORequest, so that whoever ends the adapter's work
    // can complete them.
    DflListEntry_t mgmtPendingList;
#endif
};

// Records are placed at their natural alignment so that they can be read
// and written as records.
#define DFL_IO_POOL_ALIGNMENT alignof(IORequest_t)
#define DFL_IO_DMA_ALIGNMENT  4

// ---- the words every SSP and SATA message places alike (payload byte offsets) -------------------

// A command: the host tag, the device handle, the data length, and its one
// scatter-gather element in the last 16 bytes of the payload.
#define DFL_IO_MSG_TAG         0
#define DFL_IO_CMD_DEVICE_ID   4
#define DFL_IO_CMD_DATA_LENGTH 8
#define DFL_IO_CMD_SGL         44
// A completion: the tag, the controller's I/O status and its parameter.
#define DFL_IO_COMP_STATUS 4
#define DFL_IO_COMP_PARAM  8
// An abort (SSP_ABORT, SATA_ABORT): the tag, the device handle, the tag of
// the request to abort and the scope; its answer: the tag, the status and
// the scope.
#define DFL_IO_ABORT_TAG_TO_ABORT 8
#define DFL_IO_ABORT_SCOPE        12
#define DFL_IO_ABORT_RSP_STATUS   4
#define DFL_IO_ABORT_RSP_SCOPE    8
// The scope: the one request named, or every request of the device.
#define DFL_IO_ABORT_SCOPE_ONE    0
#define DFL_IO_ABORT_SCOPE_DEVICE 1
// An event (SSP_EVENT, SATA_EVENT): the tag, the event, the port and the
// device handle.
#define DFL_IO_EVENT_TYPE    4
#define DFL_IO_EVENT_PORT_ID 8
#define DFL_IO_EVENT_DEVICE  12

static_assert(DFL_IO_CMD_SGL + sizeof(SglElement_t) == IOMB_PAYLOAD_SIZE,
              "the scatter-gather element ends the payload");

// The command's scatter-gather element, each field at its place.
static inline void dfl_io_put_sgl(u8* pPayload, const SglElement_t* pSgl) {
    u8* p = pPayload + DFL_IO_CMD_SGL;
    dfl_payload_put_word(p, offsetof(SglElement_t, addressLow), pSgl->addressLow);
    dfl_payload_put_word(p, offsetof(SglElement_t, addressHigh), pSgl->addressHigh);
    dfl_payload_put_word(p, offsetof(SglElement_t, length), pSgl->length);
    dfl_payload_put_word(p, offsetof(SglElement_t, extension), pSgl->extension);
}

// Host tags handed out: 1 up to this bound (exclusive).
#define DFL_IO_HOST_TAG_BOUND DFL_HOST_TAG_NODES

// Requests and tags.
IORequest_t* dfl_io_get_iorequest(DflRoot_t* pDflRoot, IORequest_t** ppIoRequest);
void dfl_io_put_iorequest(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// dfl_io_get_hosttag, dfl_io_put_hosttag and dfl_io_fetch_host_tag are
// inline, in io/dfl_io_tag.h.
// Marks a request answered without the controller: no later step can give
// back a tag that another request took meanwhile.
void dfl_io_invalidate_hosttag(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// The request a controller answer names by its tag, or NULL when the tag is
// out of range or bound to no request.
IORequest_t* dfl_io_request_of_tag(DflRoot_t* pDflRoot, u32 hostTag);

// DMA chunks.
u32 dfl_io_get_dynamic_dma_mem(IoMgr_t* pIoMgr, void** ppVirt, u64* pChunkIndex, u32* pPhysUpper,
                               u32* pPhysLower, u32 size);
u32 dfl_io_free_dynamic_dma_mem(IoMgr_t* pIoMgr, u64 chunkIndex, u32 size);

void dfl_dbg_print_queue_element(DflListEntry_t* pHead);

DFL_END
