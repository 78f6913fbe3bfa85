// Callbacks whose work arrives with recovery: bus reset and adapter control.
#include <storport.h>

#include "dfl_debug.h"
#include "osi_callbacks.h"
#include "osi_timer.h"

// Answers bus reset and adapter control requests with constant results; the routines ignore their
// arguments and share no state, so they need no order of calls.
DFL_BEGIN

BOOLEAN HwStorResetBus(PVOID pDeviceExtension, ULONG PathId) {
    (void)pDeviceExtension;
    (void)PathId;
    return TRUE;
}

#if !DFL_DUMP_BUILD
BOOLEAN HWResetBus_CB(PVOID pDeviceExtension, ULONG PathId) {
    (void)pDeviceExtension;
    (void)PathId;
    DFL_DBG(1, "HWResetBus_CB: recovery is not available.\n");
    return FALSE;
}

#endif

SCSI_ADAPTER_CONTROL_STATUS HwStorAdapterControl(PVOID pDeviceExtension,
                                                 SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                 PVOID Parameters) {
    (void)pDeviceExtension;
    (void)ControlType;
    (void)Parameters;
    // Every control type gets this same answer, the query for supported types included, and the
    // Parameters buffer stays as the caller passed it.
    return ScsiAdapterControlUnsuccessful;
}

DFL_END
