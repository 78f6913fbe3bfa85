// The completion to the port driver of an OS request that ended well,
// inline where the driver layer ends a good request. Every other ending,
// and a good INQUIRY (whose data is adjusted), goes through
// osi_cb_io_completed.
#pragma once

#include <scsi.h>
#include <storport.h>

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_scsi.h"
#include "dfl_types.h"
#include "osi_io.h"
#include "osi_srb.h"

DFL_BEGIN

// Whether the request ended well with nothing to map or adjust.
static inline bool osi_completes_plainly(u32 status, u32 detail, const DflSenseData_t* pSense) {
    return status == IOSuccess && detail == SCSI_STAT_GOOD && pSense == nullptr;
}

// Off its target, SRB_STATUS_SUCCESS, back to the port driver.
static DFL_HOT_INLINE void osi_complete_good_srb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                                 PSCSI_REQUEST_BLOCK pSrb, SrbExt_t* pSrbExt) {
#if !DFL_DUMP_BUILD
    process_count++;
#endif
    osi_unlink_from_target(pIoRequest, pSrbExt);
    pSrb->SrbStatus = SRB_STATUS_SUCCESS;
    // The request lives in the SRB's extension, which belongs to the port
    // driver again once the SRB is completed: dfl_io_done has marked it
    // finished before calling here.
    StorPortNotification(RequestComplete, pDflRoot->pCard, pSrb);
}

static DFL_HOT_INLINE void osi_cb_io_completed_inline(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                                      u32 status, u32 detail,
                                                      const DflSenseData_t* pSense) {
    PSCSI_REQUEST_BLOCK pSrb = static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb);
    if (osi_completes_plainly(status, detail, pSense) && pSrb != nullptr &&
        pSrb->SrbExtension != nullptr && pSrb->Cdb[0] != SCSIOP_INQUIRY) {
        osi_complete_good_srb(pDflRoot, pIoRequest, pSrb,
                              static_cast<SrbExt_t*>(pSrb->SrbExtension));
        return;
    }
    DFL_TWIN(osi_cb_io_completed)(pDflRoot, pIoRequest, status, detail, pSense);
}

DFL_END
