// IDENTIFY DEVICE: not built yet.
#include "io/sata/dfl_io_sata_identify.h"

#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_io_sata_identify_send(DflRoot_t* pDflRoot, Device_t* pDevice) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_io_sata_identify_send: pDevice = %p, IDENTIFY DEVICE not sent.\n",
            static_cast<void*>(pDevice));
    return 1;
}

void dfl_io_set_sata_devInfo(SataDeviceData_t* pSatDevData, const u8* pIdentifyData) {
    (void)pSatDevData;
    (void)pIdentifyData;
}

DFL_END
