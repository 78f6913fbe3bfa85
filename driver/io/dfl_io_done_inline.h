// How a request ends, inline where a good completion ends it; every other
// caller goes through dfl_io_done, which is this same step.
#pragma once

#include "dfl_build.h"
#include "dfl_debug.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_types.h"
#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"
#include "io/sata/dfl_io_sata.h"
#include "osi_complete_inline.h"

DFL_BEGIN

// The end of an internal request, after the steps every request takes:
// back to the pool (out of line: no OS request runs it).
u32 dfl_io_done_internal(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status);

// Marks the request completed and gives back what it holds (an NCQ tag,
// DMA memory); an OS request then returns its host tag and goes back to the
// OS layer, an internal one to the pool. 0, or 1 for a NULL request.
static DFL_HOT_INLINE u32 dfl_io_done_inline(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                             u32 status, u32 detail, const DflSenseData_t* pSense) {
    DFL_DBG(4, "dfl_io_done: start.\n");
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_io_done: pRequest is NULL, error\n");
        return DFL_FAILURE;
    }
    pIoRequest->ioStarted = 0;
    pIoRequest->ioCompleted = 1;
    // However it ends, a request leaves no NCQ tag taken behind it.
    if (pIoRequest->ncqTagHeld) {
        dfl_io_sata_release_ncqtag(pIoRequest, pIoRequest->pDevice);
    }
    if (pIoRequest->dmaLength != 0) {
        dfl_io_free_dynamic_dma_mem(&pDflRoot->ioMgr, pIoRequest->dmaChunkIndex,
                                    pIoRequest->dmaLength);
    }
    if (pIoRequest->internalRequest == 1) {
        return dfl_io_done_internal(pDflRoot, pIoRequest, status);
    }
    // Once returned, the tag may go to another request: forget it, so that
    // no later finish frees a tag this request no longer holds.
    dfl_io_put_hosttag(pDflRoot, pIoRequest->hostTag);
    pIoRequest->hostTag = 0;
    // An OS request lives in its SRB's extension: nothing may touch it once
    // the SRB is completed.
    pIoRequest->valid = 0;
    osi_cb_io_completed_inline(pDflRoot, pIoRequest, status, detail, pSense);
    return DFL_SUCCESS;
}

DFL_END
