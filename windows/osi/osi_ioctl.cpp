// The management gateway. The management protocol arrives with its own
// work; until then every management request is refused.
#include "osi_ioctl.h"

#include "dfl_debug.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD
u32 do_ioctl(DflRoot_t* pDflRoot, Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb) {
    (void)pDflRoot;
    DFL_DBG(2, "do_ioctl: management requests are not served.\n");
    pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, pCard, pSrb);
    return 1;
}
#endif

DFL_END
