// Callbacks whose work arrives with adapter initialisation, the request path
// and recovery. Until then an adapter is found but not started, and every
// request is refused.
#include <storport.h>

#include "dfl_debug.h"
#include "osi_callbacks.h"

DFL_BEGIN

#if DFL_DUMP_BUILD
BOOLEAN HwInitialize_h(PVOID pDeviceExtension) {
    (void)pDeviceExtension;
    DFL_DBG(1, "HwInitialize_h: adapter start is not available.\n");
    return FALSE;
}

BOOLEAN HwStorStartIo_h(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, pDeviceExtension, pSrb);
    return TRUE;
}
#else
BOOLEAN HwInitialize(PVOID pDeviceExtension) {
    (void)pDeviceExtension;
    DFL_DBG(1, "HwInitialize: adapter start is not available.\n");
    return FALSE;
}

BOOLEAN HwStorStartIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb) {
    pSrb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, pDeviceExtension, pSrb);
    return TRUE;
}

BOOLEAN HwStorInterrupt(PVOID pDeviceExtension) {
    (void)pDeviceExtension;
    return FALSE;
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
