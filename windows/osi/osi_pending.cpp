// Callbacks whose work arrives with the request path and recovery. Until
// then every request is refused.
#include <storport.h>

#include "dfl_debug.h"
#include "osi_callbacks.h"

DFL_BEGIN

#if DFL_DUMP_BUILD
BOOLEAN HwStorStartIo_h(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, pDeviceExtension, pSrb);
    return TRUE;
}
#else
BOOLEAN HwStorStartIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, pDeviceExtension, pSrb);
    return TRUE;
}

#endif

BOOLEAN HwStorResetBus(PVOID pDeviceExtension, ULONG PathId) {
    (void)pDeviceExtension;
    (void)PathId;
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS HwStorAdapterControl(PVOID pDeviceExtension,
                                                 SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                 PVOID Parameters) {
    (void)pDeviceExtension;
    (void)ControlType;
    (void)Parameters;
    return ScsiAdapterControlUnsuccessful;
}

BOOLEAN HwStorBuildIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    (void)pDeviceExtension;
    pSrb->ScsiStatus = 0;
    pSrb->SrbStatus = SRB_STATUS_SUCCESS;
    return TRUE;
}

DFL_END
