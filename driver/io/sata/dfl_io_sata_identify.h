// IDENTIFY DEVICE for SATA devices found by discovery, and the SATA data
// derived from it. Not built yet: nothing is sent, so a directly attached
// SATA device ends its port's discovery unidentified.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct SataDeviceData_t;

// Sends IDENTIFY DEVICE to the device: 0 sent, 1 not sent, 2 busy. Not
// built yet: 1.
u32 dfl_io_sata_identify_send(DflRoot_t* pDflRoot, Device_t* pDevice);

// Derives the capability flags of a device from its IDENTIFY words. Not
// built yet: nothing is derived.
void dfl_io_set_sata_devInfo(SataDeviceData_t* pSatDevData, const u8* pIdentifyData);

DFL_END
