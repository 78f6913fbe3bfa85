// The translation's commands that move or check data: TEST UNIT READY,
// READ and WRITE (10 and 16), VERIFY(10) and MODE SELECT(6), with their
// completion callbacks.
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_translate.h"
#include "dfl_scsi.h"

DFL_BEGIN

namespace {

constexpr u8 kFuaNv = 0x02;  // READ/WRITE byte 1 bit 1
constexpr u8 kFua = 0x08;    // bit 3
constexpr u8 kBytChk = 0x02; // VERIFY byte 1 bit 1
constexpr u8 kPf = 0x10;     // MODE SELECT byte 1 bit 4
constexpr u32 kAtaMaxCount = 65536;
constexpr u64 kLba48Limit = 1ull << 48;

const SataDeviceData_t* sat_data(const IORequest_t* pIoRequest) {
    return &pIoRequest->pDevice->satDevData;
}

void put_lba48(u8* pFis, u64 lba) {
    pFis[SATA_FIS_LBA_LOW] = static_cast<u8>(lba);
    pFis[SATA_FIS_LBA_MID] = static_cast<u8>(lba >> 8);
    pFis[SATA_FIS_LBA_HIGH] = static_cast<u8>(lba >> 16);
    pFis[SATA_FIS_LBA_LOW_EXP] = static_cast<u8>(lba >> 24);
    pFis[SATA_FIS_LBA_MID_EXP] = static_cast<u8>(lba >> 32);
    pFis[SATA_FIS_LBA_HIGH_EXP] = static_cast<u8>(lba >> 40);
}

// The count of an EXT command: 0 stands for 65,536 sectors.
void put_count(u8* pFis, u32 low, u32 high, u32 count) {
    pFis[low] = static_cast<u8>(count);
    pFis[high] = static_cast<u8>(count >> 8);
}

// The lines each READ and WRITE handler prints, whole.
struct RwTexts {
    const char* invalidDevice;
    const char* fuaNv;
    const char* control;
    const char* noNcqNo48Bit; // neither NCQ nor 48-bit addressing
    const char* ncqNo48Bit;   // NCQ without 48-bit addressing
    const char* fuaPio;       // a FUA read that would need PIO
    const char* busy;
};

constexpr RwTexts kRead10Texts = {
    "dfl_io_sata_read10: invalid device.\n",
    "dfl_io_sata_read10: return FUA_NV.\n",
    "dfl_io_sata_read10: return control.\n",
    "dfl_io_sata_read10: satNCQ and sat48BitSupport not supported.\n",
    "dfl_io_sata_read10: satNCQ supported but sat48BitSupport not supported.\n",
    "dfl_io_sata_read10: FUA needs a DMA read.\n",
    "dfl_io_sata_read10: Get free host tag failed, return busy.\n",
};

constexpr RwTexts kWrite10Texts = {
    "dfl_io_sata_write10: invalid device.\n",
    "dfl_io_sata_write10: return FUA_NV.\n",
    "dfl_io_sata_write10: return control.\n",
    "dfl_io_sata_write10: need to check if the range is out space.\n",
    "dfl_io_sata_write10: satNCQ supported but sat48BitSupport not supported.\n",
    nullptr,
    "dfl_io_sata_write10: Get free host tag failed, return busy.\n",
};

constexpr RwTexts kRead16Texts = {
    "dfl_io_sata_read16: invalid device.\n",
    "dfl_io_sata_read16: return FUA_NV.\n",
    "dfl_io_sata_read16: return control.\n",
    "dfl_io_sata_read16: satNCQ and sat48BitSupport not supported.\n",
    "dfl_io_sata_read16: satNCQ supported but sat48BitSupport not supported.\n",
    "dfl_io_sata_read16: FUA needs a DMA read.\n",
    "dfl_io_sata_read16: Get free host tag failed, return busy.\n",
};

constexpr RwTexts kWrite16Texts = {
    "dfl_io_sata_write16: invalid device.\n",
    "dfl_io_sata_write16: return FUA_NV.\n",
    "dfl_io_sata_write16: return control.\n",
    "dfl_io_sata_write16: need to check if the range is out space.\n",
    "dfl_io_sata_write16: satNCQ supported but sat48BitSupport not supported.\n",
    nullptr,
    "dfl_io_sata_write16: Get free host tag failed, return busy.\n",
};

struct RwCommand {
    bool write;
    u64 lba;
    u32 blocks;
    u8 flags;   // CDB byte 1
    u8 control; // the control byte
};

u32 dfl_io_sata_nochain_iocb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u8* pFis,
                             u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    dfl_io_sata_done_by_fis(pDflRoot, pIoRequest, pFis, param, DFL_SATA_ERROR_DATA);
    return DFL_SUCCESS;
}

// The refusals of the Part's table, READ's as errors without sense and
// WRITE's with sense; a device without 48-bit addressing cannot be read or
// written through this layer.
bool rw_refused(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const RwTexts& t, const RwCommand& c,
                u32* pResult) {
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    const char* pWhy = nullptr;
    bool sense = c.write;
    if (c.flags & kFuaNv) {
        pWhy = t.fuaNv;
    } else if (dfl_io_sata_control_refused(c.control)) {
        pWhy = t.control;
    } else if (!pSat->satNCQ && !pSat->sat48BitSupport) {
        pWhy = t.noNcqNo48Bit;
        sense = false;
    } else if (!pSat->sat48BitSupport) {
        pWhy = t.ncqNo48Bit;
    } else {
        return false;
    }
    DFL_DBG(3, "%s", pWhy);
    *pResult = sense ? dfl_io_sata_invalid_field(pDflRoot, pIoRequest) : u32{IO_ERROR};
    return true;
}

u32 dfl_io_sata_rw(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const RwTexts& t,
                   const RwCommand& c) {
    if (pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "%s", t.invalidDevice);
        return IO_NODEVICE;
    }
    u32 result = IO_SUCCESS;
    if (rw_refused(pDflRoot, pIoRequest, t, c, &result)) {
        return result;
    }
    // Nothing to move: a count of 0 would ask the device for 65,536 sectors.
    if (c.blocks == 0) {
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
    }
    // One ATA command per request: what it cannot address is refused.
    if (c.lba >= kLba48Limit || c.blocks > kLba48Limit - c.lba) {
        return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_LBA_OUT_OF_RANGE);
    }
    if (c.blocks > kAtaMaxCount) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    bool fua = (c.flags & kFua) != 0;
    u8* pFis = pIoRequest->sataRequestBody.fis;
    u32 type;
    if (pSat->satNCQ) {
        dfl_io_sata_fis(pIoRequest, c.write ? ATA_WRITE_FPDMA_QUEUED : ATA_READ_FPDMA_QUEUED);
        put_count(pFis, SATA_FIS_FEATURES, SATA_FIS_FEATURES_EXP, c.blocks);
        pFis[SATA_FIS_DEVICE] = fua ? SATA_DEVICE_LBA | SATA_DEVICE_FUA : SATA_DEVICE_LBA;
        type = c.write ? DFL_SATA_REQUEST_FPDMA_OUT : DFL_SATA_REQUEST_FPDMA_IN;
    } else if (pSat->satDMASupport && pSat->satDMAEnabled) {
        dfl_io_sata_fis(pIoRequest, c.write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT);
        type = c.write ? DFL_SATA_REQUEST_DMA_OUT : DFL_SATA_REQUEST_DMA_IN;
    } else {
        if (fua && !c.write) {
            DFL_DBG(3, "%s", t.fuaPio);
            return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
        }
        dfl_io_sata_fis(pIoRequest, c.write ? ATA_WRITE_SECTORS_EXT : ATA_READ_SECTORS_EXT);
        type = c.write ? DFL_SATA_REQUEST_PIO_OUT : DFL_SATA_REQUEST_PIO_IN;
    }
    put_lba48(pFis, c.lba);
    if (type != DFL_SATA_REQUEST_FPDMA_IN && type != DFL_SATA_REQUEST_FPDMA_OUT) {
        pFis[SATA_FIS_DEVICE] = SATA_DEVICE_LBA;
        put_count(pFis, SATA_FIS_COUNT, SATA_FIS_COUNT_EXP, c.blocks);
    }
    return dfl_io_sata_send(pDflRoot, pIoRequest, type, dfl_io_sata_nochain_iocb, t.busy);
}

RwCommand rw10(const IORequest_t* pIoRequest, bool write) {
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    return RwCommand{write, dfl_be32(cdb + 2), dfl_be16(cdb + 7), cdb[1], cdb[9]};
}

RwCommand rw16(const IORequest_t* pIoRequest, bool write) {
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    return RwCommand{write, dfl_be64(cdb + 2), dfl_be32(cdb + 10), cdb[1], cdb[15]};
}

// ---- TEST UNIT READY and VERIFY ----------------------------------------------------------------

u32 dfl_io_sata_check_cb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u8* pFis, u32 param) {
    dfl_io_sata_done_by_fis(pDflRoot, pIoRequest, pFis, param, DFL_SATA_ERROR_OTHER);
    return DFL_SUCCESS;
}

u32 dfl_io_sata_testUnitReady_CB(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u8* pFis,
                                 u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    return dfl_io_sata_check_cb(pDflRoot, pIoRequest, pFis, param);
}

// READ VERIFY SECTORS of at most 255 sectors from `lba`, below the 28-bit
// limit.
void verify28_fis(IORequest_t* pIoRequest, u32 lba, u32 blocks) {
    u8* pFis = pIoRequest->sataRequestBody.fis;
    dfl_io_sata_fis(pIoRequest, ATA_READ_VERIFY_SECTORS);
    pFis[SATA_FIS_LBA_LOW] = static_cast<u8>(lba);
    pFis[SATA_FIS_LBA_MID] = static_cast<u8>(lba >> 8);
    pFis[SATA_FIS_LBA_HIGH] = static_cast<u8>(lba >> 16);
    pFis[SATA_FIS_DEVICE] =
        static_cast<u8>(SATA_DEVICE_LBA | ((lba >> 24) & SATA_DEVICE_LBA28_MASK));
    pFis[SATA_FIS_COUNT] =
        static_cast<u8>(blocks < ATA_LBA28_MAX_COUNT ? blocks : ATA_LBA28_MAX_COUNT);
}

constexpr const char* kVerifyBusy =
    "dfl_io_sata_verify10: Get free host tag failed, return busy.\n";

u32 dfl_io_sata_nochain_verify_cb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                  u8* pFis, u32 param, u8* pFisData);

// A 28-bit verify of more than 255 sectors goes on, on the same request, with
// the sectors its last command did not reach: GOOD only once all are
// verified. True when the request is handled here (sent on, or ended
// because the next command could not be sent).
bool verify28_rest(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    const u8* pSent = pIoRequest->sataRequestBody.fis;
    Device_t* pDevice = pIoRequest->pDevice;
    if (pSent[SATA_FIS_COMMAND] != ATA_READ_VERIFY_SECTORS || pIoRequest->pScsiRequest == nullptr ||
        pDevice == nullptr) {
        return false;
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    u32 end = dfl_be32(cdb + 2) + dfl_be16(cdb + 7);
    u32 next =
        (pSent[SATA_FIS_LBA_LOW] | pSent[SATA_FIS_LBA_MID] << 8 | pSent[SATA_FIS_LBA_HIGH] << 16 |
         (pSent[SATA_FIS_DEVICE] & SATA_DEVICE_LBA28_MASK) << 24) +
        pSent[SATA_FIS_COUNT];
    if (next >= end) {
        return false;
    }
    DFL_DBG(3, "dfl_io_sata_verify10: CHAINED data\n");
    verify28_fis(pIoRequest, next, end - next);
    if (dfl_io_sata_send(pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA,
                         dfl_io_sata_nochain_verify_cb, kVerifyBusy) != IO_SUCCESS) {
        dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_ABORTED_NO_ADDITIONAL_INFO);
        return true;
    }
    // At the head of its device's list while it runs, as any command in flight.
    dfl_io_list_started(pIoRequest, pDevice, true);
    return true;
}

u32 dfl_io_sata_nochain_verify_cb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                  u8* pFis, u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    if (pFis == nullptr && param == 0 && verify28_rest(pDflRoot, pIoRequest)) {
        return DFL_SUCCESS;
    }
    return dfl_io_sata_check_cb(pDflRoot, pIoRequest, pFis, param);
}

} // namespace

u32 dfl_io_sata_read10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_rw(pDflRoot, pIoRequest, kRead10Texts, rw10(pIoRequest, false));
}

u32 dfl_io_sata_write10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_rw(pDflRoot, pIoRequest, kWrite10Texts, rw10(pIoRequest, true));
}

u32 dfl_io_sata_read16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_rw(pDflRoot, pIoRequest, kRead16Texts, rw16(pIoRequest, false));
}

u32 dfl_io_sata_write16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_rw(pDflRoot, pIoRequest, kWrite16Texts, rw16(pIoRequest, true));
}

u32 dfl_io_sata_testUnitReady(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_read10: invalid device.\n");
        return IO_NODEVICE;
    }
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    if (dfl_io_sata_control_refused(pIoRequest->pScsiRequest->cdb[5])) {
        DFL_DBG(3, "dfl_sata_testUnitReady: return control\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    if (pSat->satStopState == 1) {
        DFL_DBG(3, "dfl_sata_testUnitReady: stop state\n");
        return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_NOT_READY_INIT_REQUIRED);
    }
    if (pSat->satFormatState == 2) {
        DFL_DBG(3, "dfl_sata_testUnitReady: FORMAT_IN_PROGRESS\n");
        return dfl_io_sata_local_sense(pDflRoot, pIoRequest,
                                       SCSI_SENSE_NOT_READY_FORMAT_IN_PROGRESS);
    }
    bool media = pSat->satRemovableMedia && pSat->satMediaStatusEnabled;
    dfl_io_sata_fis(pIoRequest, media ? ATA_GET_MEDIA_STATUS : ATA_CHECK_POWER_MODE);
    return dfl_io_sata_send(pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA,
                            dfl_io_sata_testUnitReady_CB,
                            "dfl_io_sata_testUnitReady: Get free host tag failed, return busy.\n");
}

u32 dfl_io_sata_verify10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pScsiRequest == nullptr) {
        DFL_DBG(2, "dfl_io_sata_verify10: invalid request.\n");
        return IO_ERROR;
    }
    if (pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_verify10: invalid device.\n");
        return IO_NODEVICE;
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    if (cdb[1] & kBytChk) {
        DFL_DBG(3, "dfl_io_sata_verify10: no byte checking (not supported this version)\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    if (dfl_io_sata_control_refused(cdb[9])) {
        DFL_DBG(3, "dfl_io_sata_verify10: return control\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    u32 lba = dfl_be32(cdb + 2);
    u32 blocks = dfl_be16(cdb + 7);
    // Without 48-bit addressing the 28-bit command goes, NCQ or not: what it
    // cannot address is refused rather than verified at a truncated LBA.
    if (!pSat->sat48BitSupport) {
        if (lba >= SATA_TR_LBA_LIMIT) {
            DFL_DBG(3, "dfl_io_sata_verify10: return LBA out of range, not EXT\n");
            return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_LBA_OUT_OF_RANGE);
        }
        if (blocks != 0 && lba + (blocks - 1) >= SATA_TR_LBA_LIMIT) {
            DFL_DBG(3, "dfl_io_sata_verify10:return LBA+TL out of range, not EXT\n");
            return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_LBA_OUT_OF_RANGE);
        }
    }
    // No blocks to verify: a count of 0 would verify the most the command can.
    if (blocks == 0) {
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
    }
    u8* pFis = pIoRequest->sataRequestBody.fis;
    if (pSat->sat48BitSupport) {
        dfl_io_sata_fis(pIoRequest, ATA_READ_VERIFY_SECTORS_EXT);
        put_lba48(pFis, lba);
        put_count(pFis, SATA_FIS_COUNT, SATA_FIS_COUNT_EXP, blocks);
        pFis[SATA_FIS_DEVICE] = SATA_DEVICE_LBA;
    } else {
        // More than one command can carry: the first 255 sectors now, the
        // rest from the completion.
        if (blocks > ATA_LBA28_MAX_COUNT) {
            DFL_DBG(3, "dfl_io_sata_verify10: CHAINED data\n");
        }
        verify28_fis(pIoRequest, lba, blocks);
    }
    return dfl_io_sata_send(pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA,
                            dfl_io_sata_nochain_verify_cb, kVerifyBusy);
}

// ---- MODE SELECT(6) ----------------------------------------------------------------------------

namespace {

// Bytes of each page the checks read.
constexpr u32 kErrorRecoveryBytes = 12;
constexpr u32 kCachingBytes = 16;
constexpr u32 kControlBytes = 12;
constexpr u32 kInformationalBytes = 3;

bool all_zero(const u8* p, u32 from, u32 to) {
    for (u32 i = from; i <= to; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

bool error_recovery_ok(const u8* P) {
    return P[2] < 0x80 && (P[2] & 0x1F) == 0 && P[10] == 0 && P[11] == 0;
}

bool control_ok(const u8* P, bool ncq) {
    return P[1] == 10 && P[2] == 2 && P[3] == dfl_io_sata_control_byte3(ncq) &&
           (P[4] & 0x38) == 0 && (P[5] & 0x47) == 0 && P[8] == 0xFF && P[9] == 0xFF && P[10] == 0 &&
           P[11] == 0;
}

bool caching_ok(const u8* P) {
    return (P[2] & ~static_cast<u32>(SCSI_CACHING_WCE)) == 0 && all_zero(P, 3, 11) &&
           (P[12] & 0xC1) == 0 && all_zero(P, 13, 15);
}

bool informational_ok(const u8* P) {
    return P[2] < 0x80 && (P[2] & SCSI_INFORMATIONAL_TEST) == 0;
}

u32 dfl_io_sata_modeselect6_CB(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u8* pFis,
                               u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    // A refused command changes nothing the mode pages report.
    if (pFis == nullptr && param == 0 && pIoRequest->pDevice != nullptr) {
        SataDeviceData_t* pSat = &pIoRequest->pDevice->satDevData;
        const u8* pSent = pIoRequest->sataRequestBody.fis;
        u8 features = pSent[SATA_FIS_FEATURES];
        if (pSent[SATA_FIS_COMMAND] == ATA_SET_FEATURES) {
            if (features == ATA_SET_FEATURES_ENABLE_WRITE_CACHE) {
                pSat->satWriteCacheEnabled = 1;
            } else if (features == ATA_SET_FEATURES_DISABLE_WRITE_CACHE) {
                pSat->satWriteCacheEnabled = 0;
            }
        } else if (pSent[SATA_FIS_COMMAND] == ATA_SMART) {
            if (features == ATA_SMART_ENABLE_OPERATIONS) {
                pSat->satSMARTEnabled = 1;
            } else if (features == ATA_SMART_DISABLE_OPERATIONS) {
                pSat->satSMARTEnabled = 0;
            }
        }
    }
    return dfl_io_sata_check_cb(pDflRoot, pIoRequest, pFis, param);
}

u32 modeselect_send(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u8 command, u8 features) {
    dfl_io_sata_fis(pIoRequest, command);
    u8* pFis = pIoRequest->sataRequestBody.fis;
    pFis[SATA_FIS_FEATURES] = features;
    if (command == ATA_SMART) {
        pFis[SATA_FIS_LBA_MID] = ATA_SMART_LBA_MID;
        pFis[SATA_FIS_LBA_HIGH] = ATA_SMART_LBA_HIGH;
    }
    return dfl_io_sata_send(pDflRoot, pIoRequest, DFL_SATA_REQUEST_NON_DATA,
                            dfl_io_sata_modeselect6_CB,
                            "dfl_io_sata_modeselect6: Get free host tag failed, return busy.\n");
}

u32 parameter_list_error(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    DFL_DBG(3, "dfl_io_sata_modeselect6: parameter list too short.\n");
    return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_PARAMETER_LIST_LENGTH_ERROR);
}

// One page of the parameter list, `room` bytes of it within the list.
u32 modeselect_page(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* P, u32 room) {
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    u8 page = P[0] & SCSI_MODE_PAGE_CODE_MASK;
    u32 needed;
    switch (page) {
        case SCSI_MODE_PAGE_ERROR_RECOVERY:
            needed = kErrorRecoveryBytes;
            break;
        case SCSI_MODE_PAGE_CACHING:
            needed = kCachingBytes;
            break;
        case SCSI_MODE_PAGE_CONTROL:
            needed = kControlBytes;
            break;
        case SCSI_MODE_PAGE_INFORMATIONAL:
            needed = kInformationalBytes;
            break;
        default:
            DFL_DBG(3, "dfl_io_sata_modeselect6: page 0x%02x not supported.\n", page);
            return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_NO_ADDITIONAL_INFO);
    }
    if (room < needed) {
        return parameter_list_error(pDflRoot, pIoRequest);
    }
    switch (page) {
        case SCSI_MODE_PAGE_ERROR_RECOVERY:
            return error_recovery_ok(P)
                       ? dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD)
                       : dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
        case SCSI_MODE_PAGE_CONTROL:
            return control_ok(P, pSat->satNCQ != 0)
                       ? dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD)
                       : dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
        case SCSI_MODE_PAGE_CACHING:
            if (!caching_ok(P)) {
                return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
            }
            return modeselect_send(pDflRoot, pIoRequest, ATA_SET_FEATURES,
                                   (P[2] & SCSI_CACHING_WCE)
                                       ? ATA_SET_FEATURES_ENABLE_WRITE_CACHE
                                       : ATA_SET_FEATURES_DISABLE_WRITE_CACHE);
        default:
            if (!informational_ok(P)) {
                return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
            }
            return modeselect_send(pDflRoot, pIoRequest, ATA_SMART,
                                   (P[2] & SCSI_INFORMATIONAL_DEXCPT)
                                       ? ATA_SMART_DISABLE_OPERATIONS
                                       : ATA_SMART_ENABLE_OPERATIONS);
    }
}

} // namespace

u32 dfl_io_sata_modeselect6(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pScsiRequest == nullptr || pIoRequest->pDevice == nullptr) {
        DFL_DBG(1, "dfl_io_sata_modeselect6: pIoRequest->pScsiRequest == NULL, error\n");
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    if (dfl_io_sata_control_refused(cdb[5]) || (cdb[1] & kPf) == 0) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    // Nothing to select.
    if (cdb[4] == 0) {
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
    }
    u32 room = 0;
    const u8* pList = dfl_io_sata_data(pDflRoot, pIoRequest, &room);
    if (pList == nullptr) {
        DFL_DBG(1, "dfl_io_sata_modeselect6: pLogPage == NULL, error\n");
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP);
    }
    // The list is what the CDB names and the buffer holds, no more.
    u32 length = cdb[4] < room ? cdb[4] : room;
    if (length < SCSI_MODE_HEADER_6_LENGTH) {
        return parameter_list_error(pDflRoot, pIoRequest);
    }
    u32 descriptors = pList[3];
    if (descriptors != 0 && descriptors != SCSI_MODE_BLOCK_DESCRIPTOR_LENGTH) {
        return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_NO_ADDITIONAL_INFO);
    }
    u32 page = SCSI_MODE_HEADER_6_LENGTH + descriptors;
    if (length < page) {
        return parameter_list_error(pDflRoot, pIoRequest);
    }
    if (length == page) {
        // No page to select.
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
    }
    return modeselect_page(pDflRoot, pIoRequest, pList + page, length - page);
}

DFL_END
