// IDENTIFY DEVICE for the SATA devices discovery finds, and the capability
// flags of the per-device SATA data derived from it.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct IORequest_t;
struct SataDeviceData_t;

// Sends IDENTIFY DEVICE to the device on a pool request with a 512-byte DMA
// loan: 0 sent (or waiting behind the device's request in flight), 1 no
// port, no DMA memory or a message error, 2 no request or busy.
u32 dfl_io_sata_identify_send(DflRoot_t* pDflRoot, Device_t* pDevice);
// The completion of IDENTIFY DEVICE: 0 stored, 1 retried or failed.
u32 dfl_io_sata_identify_CB(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u8* pFis,
                            u32 param, u8* pFisData);
// Whether a request is an IDENTIFY DEVICE of this module.
bool dfl_io_sata_is_identify(const IORequest_t* pIoRequest);

// Derives the capability flags of a device from its IDENTIFY words.
void dfl_io_set_sata_devInfo(SataDeviceData_t* pSatDevData, const u8* pIdentifyData);

DFL_END
