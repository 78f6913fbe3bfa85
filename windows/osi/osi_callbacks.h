// The miniport callbacks registered with the port driver, by build.
#pragma once

#include <storport.h>

#include "dfl_build.h"

// Declares the callbacks that osi_fill_init_data writes into the registration record handed to the
// port driver. The dump build swaps in its own HwInitialize_h and HwStorStartIo_h and has neither
// interrupt routine nor timer.
DFL_BEGIN

#if DFL_DUMP_BUILD
BOOLEAN HwInitialize_h(PVOID pDeviceExtension);
BOOLEAN HwStorStartIo_h(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb);
#else
BOOLEAN HwInitialize(PVOID pDeviceExtension);
BOOLEAN HwStorStartIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb);
BOOLEAN HwStorInterrupt(PVOID pDeviceExtension);
#endif
BOOLEAN HwStorResetBus(PVOID pDeviceExtension, ULONG PathId);
#if !DFL_DUMP_BUILD
// Not a field osi_fill_init_data sets, and neither is HwTimer.
BOOLEAN HWResetBus_CB(PVOID pDeviceExtension, ULONG PathId);
void HwTimer(PVOID pDeviceExtension);
#endif
SCSI_ADAPTER_CONTROL_STATUS HwStorAdapterControl(PVOID pDeviceExtension,
                                                 SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                 PVOID Parameters);
BOOLEAN HwStorBuildIo(PVOID pDeviceExtension, PSCSI_REQUEST_BLOCK pSrb);

DFL_END
