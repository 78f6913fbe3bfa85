// The SSP completion, inline in the drain, which runs it for every SSP
// command; dfl_io_ssp_completion is this same step for any other caller.
// What only an error or an internal request needs stays out of line.
#pragma once

#include "dfl_build.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_io_status.h"
#include "dfl_iorequest.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_scsi.h"
#include "dfl_types.h"
#include "io/dfl_io.h"
#include "io/dfl_io_done_inline.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_start.h"
#include "io/dfl_io_tag.h"

DFL_BEGIN

// Bytes of the RESPONSE IU the message really holds: its elements, of the
// outbound queues' element size, less the header and the completion's own
// words.
u32 dfl_io_ssp_iu_room(const DflRoot_t* pDflRoot, u8 elementCount);
// The completion of a request whose device link was cleared: a flush or a
// time-out marked it and chose the status it ends with.
u32 dfl_io_ssp_orphan(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 param);
// The internal commands of the device sweeps record their answer in the
// device's target and go back to the pool. False for any other request.
bool dfl_io_ssp_sweep_answer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                             u32 status, const u8* pIu, u32 length);
// Every controller status but success, and what it leads to; `tag` is the
// completion's, which an OS request no longer holds.
void dfl_io_ssp_by_error_status(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, Device_t* pDevice,
                                u32 tag, u32 status, u32 param);

// The tag of the completion whose RESPONSE IU lies at pIu: an OS request
// has given its own back by now.
static inline u32 dfl_io_ssp_completion_tag(const u8* pIu) {
    return dfl_payload_word(pIu - DFL_SSP_COMP_IU, DFL_IO_MSG_TAG);
}

static DFL_HOT_INLINE void dfl_io_ssp_by_status(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                                Device_t* pDevice, u32 status, u32 param,
                                                const u8* pIu, u32 length) {
    DFL_DBG(4, "dfl_IO_ssp_completion: IO response status = 0x%x\n", status);
    if (status != SSA_IO_SUCCESS) {
        dfl_io_ssp_by_error_status(pDflRoot, pIoRequest, pDevice, dfl_io_ssp_completion_tag(pIu),
                                   status, param);
        return;
    }
    DFL_DBG(4, "dfl_IO_ssp_completion: IO SUCESS Tag 0x%x\n", dfl_io_ssp_completion_tag(pIu));
    pDevice->resetCount = 0;
    if (param == 0) {
        DFL_DBG(4, "dfl_IO_ssp_completion: param is 0, no additional data transfered.\n");
        dfl_io_done_inline(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD, nullptr);
    } else {
        DFL_DBG(4, "dfl_IO_ssp_completion: param is not 0, have additional data "
                   "transfered.\n");
        dfl_io_ssp_data_recvd(pDflRoot, pIoRequest, pIu, length);
    }
}

// An SSP command or task: what an SSP completion may answer.
static DFL_HOT_INLINE bool dfl_io_is_ssp_request(const IORequest_t* pIoRequest) {
    u32 kind = pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK;
    return kind == DFL_IO_REQUEST_SSP || kind == DFL_IO_REQUEST_SSP_TM;
}

static DFL_HOT_INLINE u32 dfl_io_ssp_completion_inline(DflRoot_t* pDflRoot, u8* pPayload,
                                                       u8 elementCount) {
#if DFL_DUMP_BUILD
    DFL_DBG(3, "dfl_io_ssp_completion: Start.\n");
#else
    complete_count++;
    DFL_DBG(4, "dfl_io_ssp_completion: Start.\n");
#endif
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, DFL_SSP_COMP_STATUS);
    u32 param = dfl_payload_word(pPayload, DFL_SSP_COMP_PARAM);
    DFL_DBG(4, "dfl_io_ssp_completion: tag = 0x%02x, status = 0x%02x, param = 0x%02x\n", tag,
            status, param);
    HostTagNode_t* pNode = dfl_io_fetch_host_tag(pDflRoot, tag);
    if (pNode == nullptr) {
        DFL_DBG(3, "dfl_io_ssp_completion: error, invalid hostTag = %u.\n", tag);
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest = pNode->pIoRequest;
    // A tag that names an SMP, SATA or controller command request leaves it
    // to its own answer.
    if (pIoRequest == nullptr || pIoRequest->hostTag != tag || !pIoRequest->valid ||
        !dfl_io_is_ssp_request(pIoRequest)) {
        DFL_DBG(3, "dfl_io_ssp_completion: invalid request.\n");
        return DFL_FAILURE;
    }
    if (pIoRequest->internalRequest != 1) {
        // The tag is free again at once; the request forgets it so that no
        // later step frees a tag that another request may hold by then.
        dfl_io_put_hosttag(pDflRoot, tag);
        pIoRequest->hostTag = 0;
    }
    // The IU's length is the controller's word: only what the message holds
    // is read. A good completion without one needs no room.
    const u8* pIu = pPayload + DFL_SSP_COMP_IU;
    u32 length = 0;
    if (status == SSA_IO_SUCCESS && param != 0) {
        u32 room = dfl_io_ssp_iu_room(pDflRoot, elementCount);
        length = param < room ? param : room;
    }
    Device_t* pDevice = pIoRequest->pDevice;
    if (pDevice == nullptr || !pDevice->valid) {
        return dfl_io_ssp_orphan(pDflRoot, pIoRequest, status, param);
    }
    if (pIoRequest->internalRequest == 1 &&
        dfl_io_ssp_sweep_answer(pDflRoot, pIoRequest, pDevice, status, pIu, length)) {
        return DFL_SUCCESS;
    }
    u32 pending = pDevice->numPendingIOs;
    if (dfl_io_unlist(pIoRequest, pDevice)) {
        DFL_DBG(4, "dfl_io_ssp_completion: del pRequest=%p, finish IO pDevice=%p, pendingios=%d\n",
                static_cast<void*>(pIoRequest), static_cast<void*>(pDevice), pending);
    }
    if ((pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK) == DFL_IO_REQUEST_SSP_TM) {
        DFL_DBG(4, "dfl_io_ssp_completion: complete ini task management function.\n");
#if !DFL_DUMP_BUILD
        dfl_io_ssp_ini_tm_resp(pDflRoot, pIoRequest, pIu, status, length);
        return DFL_SUCCESS;
#endif
    }
    dfl_io_ssp_by_status(pDflRoot, pIoRequest, pDevice, status, param, pIu, length);
    return DFL_SUCCESS;
}

DFL_END
