// The request road from the port driver into the driver layer.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_target.h"
#include "dfl_types.h"
#include "domain/dfl_devmap_slot.h"
#include "osi_card.h"
#include "osi_srb.h"

DFL_BEGIN

// Takes the SRB's extension off its target's list of outstanding requests
// and lowers the target's count with it; an extension on no list changes
// nothing. Inline: every completed request runs it.
//
// The count follows the list: it falls exactly when the link leaves the
// list it joined. That list is the slot the SRB names, which is also the
// request's target while the request still has one.
static DFL_HOT_INLINE void osi_unlink_from_target(IORequest_t* pIoRequest, SrbExt_t* pSrbExt) {
    if (!dfl_list_linked(&pSrbExt->targetLink)) {
        return;
    }
    Target_t* pTarget = pIoRequest->pTarget;
    if (pTarget == nullptr) {
        const SCSI_REQUEST_BLOCK* pSrb = pSrbExt->pSrb;
        pTarget = dfl_devmap_get_target_device(&pSrbExt->pCard->root, pSrb->PathId, pSrb->TargetId,
                                               pSrb->Lun);
    }
    dfl_list_remove(&pSrbExt->targetLink);
    if (pTarget != nullptr && pTarget->numberOutstandingIOs > 0) {
        pTarget->numberOutstandingIOs--;
    }
}

#if !DFL_DUMP_BUILD
// Requests accepted, started and completed by the OS layer, for all
// adapters together; they serve debug prints and the performance report.
extern u32 recv_count;
extern u32 send_count;
extern u32 process_count;

void RegisterIfSpecialDev(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb);
#endif

DFL_END
