// START STOP UNIT and SYNCHRONIZE CACHE for SATA devices: a stop is a cache
// flush and then STANDBY on one request, a start a one-sector READ VERIFY,
// an eject MEDIA EJECT; SYNCHRONIZE CACHE(10) and (16) flush the whole
// cache.
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_translate.h"
#include "dfl_scsi.h"

DFL_BEGIN

namespace {

constexpr u8 kStart = 0x01; // byte 4 bit 0
constexpr u8 kLoej = 0x02;  // byte 4 bit 1

void flush_fis(IORequest_t* pIoRequest) {
    dfl_io_sata_fis(pIoRequest, pIoRequest->pDevice->satDevData.sat48BitSupport
                                    ? ATA_FLUSH_CACHE_EXT
                                    : ATA_FLUSH_CACHE);
}

// The STANDBY that follows the flush of a stop, on the same request, which
// stays at the head of its device's list while STANDBY runs so that no
// other command starts beside it.
u32 dfl_io_sata_standby(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    dfl_io_sata_fis(pIoRequest, ATA_STANDBY);
    return dfl_io_sata_send(
        pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA, pIoRequest->completionCB,
        "dfl_io_sata_startstop_unit_CB: Get free host tag failed, return busy.\n");
}

u32 dfl_io_sata_startstop_unit_CB(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                  u8* pFis, u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    Device_t* pDevice = pIoRequest->pDevice;
    if (pIoRequest->pScsiRequest == nullptr || pDevice == nullptr) {
        DFL_DBG(1, "dfl_io_sata_startstop_unit_CB: pIoRequest->pScsiRequest == NULL, error\n");
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        return DFL_SUCCESS;
    }
    u8 command = pIoRequest->sataRequestBody.fis[SATA_FIS_COMMAND];
    bool flush = command == ATA_FLUSH_CACHE || command == ATA_FLUSH_CACHE_EXT;
    if (pFis != nullptr || param != 0) {
        // A flush that failed is no stop: STANDBY does not follow.
        dfl_io_sata_done_by_fis(pDflRoot, pIoRequest, pFis, param,
                                flush ? DFL_SATA_ERROR_FLUSH : DFL_SATA_ERROR_OTHER);
        return DFL_SUCCESS;
    }
    if (!flush) {
        dfl_io_done(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD, nullptr);
        return DFL_SUCCESS;
    }
    if (dfl_io_sata_standby(pDflRoot, pIoRequest) != IO_SUCCESS) {
        dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_COMMAND_SEQUENCE_ERROR);
        return DFL_SUCCESS;
    }
    dfl_io_list_started(pIoRequest, pDevice, true);
    return DFL_SUCCESS;
}

u32 dfl_io_sata_synchronize_cache_10_16_CB(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                           u8* pFis, u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    if (pIoRequest->pScsiRequest == nullptr) {
        DFL_DBG(1, "dfl_io_sata_synchronize_cache_10_16_CB: pIoRequest->pScsiRequest == NULL, "
                   "error\n");
        dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        return DFL_SUCCESS;
    }
    dfl_io_sata_done_by_fis(pDflRoot, pIoRequest, pFis, param, DFL_SATA_ERROR_FLUSH);
    return DFL_SUCCESS;
}

// IMMED lets a device report status before the cache is flushed; it never
// lets the flush be skipped. This layer reports when the device has done it.
u32 dfl_io_sata_synchronize_cache(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u8 control,
                                  const char* pBusyLine) {
    if (dfl_io_sata_control_refused(control)) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    flush_fis(pIoRequest);
    return dfl_io_sata_send(pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA,
                            dfl_io_sata_synchronize_cache_10_16_CB, pBusyLine);
}

} // namespace

u32 dfl_io_sata_start_stop_unit(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pScsiRequest == nullptr || pIoRequest->pDevice == nullptr) {
        DFL_DBG(1, "dfl_io_sata_start_stop_unit: pIoRequest->pScsiRequest == NULL, error\n");
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    const SataDeviceData_t* pSat = &pIoRequest->pDevice->satDevData;
    if (dfl_io_sata_control_refused(cdb[5])) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    bool start = (cdb[4] & kStart) != 0;
    bool loej = (cdb[4] & kLoej) != 0;
    if (start && loej) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest); // load
    }
    if (loej && !(pSat->satRemovableMedia && pSat->satMediaStatusEnabled)) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    // With IMMED as without: the command is carried out and answered when done.
    u8* pFis = pIoRequest->sataRequestBody.fis;
    if (loej) {
        dfl_io_sata_fis(pIoRequest, ATA_MEDIA_EJECT);
    } else if (start) {
        dfl_io_sata_fis(pIoRequest, pSat->sat48BitSupport ? ATA_READ_VERIFY_SECTORS_EXT
                                                          : ATA_READ_VERIFY_SECTORS);
        pFis[SATA_FIS_LBA_LOW] = 1;
        pFis[SATA_FIS_DEVICE] = SATA_DEVICE_LBA;
        pFis[SATA_FIS_COUNT] = 1;
    } else {
        flush_fis(pIoRequest);
    }
    return dfl_io_sata_send(
        pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA, dfl_io_sata_startstop_unit_CB,
        "dfl_io_sata_start_stop_unit: Get free host tag failed, return busy.\n");
}

u32 dfl_io_sata_synchronize_cache_10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_synchronize_cache(
        pDflRoot, pIoRequest, pIoRequest->pScsiRequest->cdb[9],
        "dfl_io_sata_synchronize_cache_10: Get free host tag failed, return "
        "busy.\n");
}

u32 dfl_io_sata_synchronize_cache_16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_synchronize_cache(
        pDflRoot, pIoRequest, pIoRequest->pScsiRequest->cdb[15],
        "dfl_io_sata_synchronize_cache_16: Get free host tag failed, return "
        "busy.\n");
}

DFL_END
