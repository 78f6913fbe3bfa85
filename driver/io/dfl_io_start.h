// The start of an OS request in the driver layer, and the flushes that
// finish many requests at once.
#pragma once

#include "dfl_build.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_result.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

#if DFL_DUMP_BUILD
// 1 until the dump stack's first SATA request, which gives the device time
// to settle.
extern u32 gDumpFirstSataIo;
#endif

// Checks that the request's device takes commands, fills the request body
// and hands it to the SSP initiator or the SCSI-to-ATA translation.
// IO_SUCCESS, IO_ERROR, IO_BUSY or IO_NODEVICE.
u32 dfl_io_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// Marks a request sent and puts it on its device's pending list, at the
// head or the tail. Inline, as the next one: every request runs both.
static inline void dfl_io_list_started(IORequest_t* pIoRequest, Device_t* pDevice, bool atHead) {
    pIoRequest->ioStarted = 1;
    pIoRequest->ioCompleted = 0;
    if (atHead) {
        dfl_list_insert_head(&pDevice->pendingIOs, &pIoRequest->ListNodeIORequest);
    } else {
        dfl_list_insert_tail(&pDevice->pendingIOs, &pIoRequest->ListNodeIORequest);
    }
    pDevice->numPendingIOs++;
}

// Takes a request off the list it waits on, if it is on one, and counts it
// out of pDevice's pending requests (pDevice NULL: counted on no device).
// True when it was listed.
static inline bool dfl_io_unlist(IORequest_t* pIoRequest, Device_t* pDevice) {
    if (!dfl_list_linked(&pIoRequest->ListNodeIORequest)) {
        return false;
    }
    dfl_list_remove(&pIoRequest->ListNodeIORequest);
    if (pDevice != nullptr && pDevice->numPendingIOs > 0) {
        pDevice->numPendingIOs--;
    }
    return true;
}

// Requests outstanding on all in-use targets.
u32 dfl_io_get_outstanding_io_count(DflRoot_t* pDflRoot);
// Finishes every OS request the driver layer still holds with a bus reset.
void dfl_io_complete_all_outstandingio(DflRoot_t* pDflRoot);
// Flushes one device being reset or removed: queued requests finish with
// `status`, started ones wait on the abort queue for their completion.
void dfl_io_complete_one_device_all_io(DflRoot_t* pDflRoot, Device_t* pDevice, u32 status);

DFL_END
