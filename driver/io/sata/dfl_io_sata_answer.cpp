// The translation's local answers, built from the stored IDENTIFY DEVICE
// data and flags of the device: INQUIRY with its VPD pages, READ CAPACITY
// (10 and 16), MODE SENSE(6) and REPORT LUNS. No ATA command is sent.
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata_translate.h"
#include "dfl_scsi.h"

DFL_BEGIN

namespace {

constexpr u32 kStandardLength = 36;
constexpr u32 kPage00Length = 8;
constexpr u32 kPage80Length = 24;
constexpr u32 kPage83WwnLength = 16;
constexpr u32 kPage83NameLength = 76;
constexpr u32 kPage89Length = 572;
constexpr u32 kCapacity10Length = 8;
constexpr u32 kCapacity16Length = 32;
constexpr u32 kReportLunsLength = 16;
constexpr u32 kDefaultBlockLength = 512;

// ID bytes of the strings and the firmware revision.
constexpr u32 kIdSerial = 2 * ATA_ID_SERIAL;
constexpr u32 kIdFirmware = 2 * ATA_ID_FIRMWARE;
constexpr u32 kIdModel = 2 * ATA_ID_MODEL;

bool lun_present(const ScsiRequest_t* pCmnd) {
    for (u8 b : pCmnd->lun) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

// The user sectors the device reports: the 48-bit count when it addresses
// that way, else the 28-bit one.
u64 user_sectors(const SataDeviceData_t* pSat) {
    const u8* id = pSat->identifyData;
    if (!pSat->sat48BitSupport) {
        return dfl_ata_id_dword(id, ATA_ID_LBA28_SECTORS);
    }
    return static_cast<u64>(dfl_ata_id_dword(id, ATA_ID_LBA48_SECTORS)) |
           static_cast<u64>(dfl_ata_id_dword(id, ATA_ID_LBA48_SECTORS + 2)) << 32;
}

u32 block_length(const SataDeviceData_t* pSat) {
    const u8* id = pSat->identifyData;
    if (!dfl_ata_id_bit(id, ATA_ID_SECTOR_SIZE, 12)) {
        return kDefaultBlockLength;
    }
    return dfl_ata_id_dword(id, ATA_ID_LOGICAL_SECTOR) * 2;
}

bool all_spaces(const u8* p, u32 n) {
    for (u32 i = 0; i < n; i++) {
        if (p[i] != ' ') {
            return false;
        }
    }
    return true;
}

const SataDeviceData_t* sat_data(const IORequest_t* pIoRequest) {
    return &pIoRequest->pDevice->satDevData;
}

} // namespace

// ---- INQUIRY -----------------------------------------------------------------------------------

u32 dfl_io_sata_inquiry_standard(u8* pDest, const u8* pIdentify, const ScsiRequest_t* pCmnd) {
    bool ncq = dfl_ata_id_bit(pIdentify, ATA_ID_SATA_CAPABILITIES, 8);
    pDest[0] = lun_present(pCmnd) ? 0x00 : 0x7F;
    pDest[1] = dfl_ata_id_bit(pIdentify, ATA_ID_GENERAL, 7) ? 0x80 : 0x00;
    pDest[2] = 5;
    pDest[3] = 0x12;
    pDest[4] = kStandardLength - 5;
    pDest[6] = ncq ? 0x00 : 0x80;
    pDest[7] = ncq ? 0x02 : 0x00;
    osi_memcpy(pDest + 8, "ATA     ", 8);
    osi_memcpy(pDest + 16, pIdentify + kIdModel, 16);
    // The firmware revision as it reads: its last four characters, or its
    // first four when those are blank.
    u8 firmware[ATA_ID_FIRMWARE_BYTES];
    for (u32 i = 0; i < ATA_ID_FIRMWARE_BYTES; i++) {
        firmware[i] = pIdentify[kIdFirmware + (i ^ 1)];
    }
    osi_memcpy(pDest + 32, all_spaces(firmware + 4, 4) ? firmware : firmware + 4, 4);
    return kStandardLength;
}

u32 dfl_sata_inquiry_page0(u8* pDest) {
    static const u8 kPages[kPage00Length] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x80, 0x83, 0x89};
    osi_memcpy(pDest, kPages, kPage00Length);
    return kPage00Length;
}

u32 dfl_io_sata_inquiry_page80(u8* pDest, const u8* pIdentify) {
    pDest[1] = 0x80;
    pDest[3] = ATA_ID_SERIAL_BYTES;
    osi_memcpy(pDest + 4, pIdentify + kIdSerial, ATA_ID_SERIAL_BYTES);
    return kPage80Length;
}

u32 dfl_sata_inquiry_page83(u8* pDest, const u8* pIdentify, const SataDeviceData_t* pSat) {
    pDest[1] = 0x83;
    if (pSat->satWWNSupport) {
        pDest[3] = kPage83WwnLength - 4;
        pDest[4] = 0x01;
        pDest[5] = 0x03;
        pDest[7] = 8;
        for (u32 i = 0; i < 4; i++) {
            dfl_put_be16(pDest + 8 + 2 * i, dfl_ata_id_word(pIdentify, ATA_ID_WWN + i));
        }
        return kPage83WwnLength;
    }
    pDest[3] = kPage83NameLength - 4;
    pDest[4] = 0x02;
    pDest[5] = 0x01;
    pDest[7] = kPage83NameLength - 8;
    osi_memcpy(pDest + 8, "ATA    ", 7);
    osi_memcpy(pDest + 16, pIdentify + kIdModel, ATA_ID_MODEL_BYTES);
    osi_memcpy(pDest + 56, pIdentify + kIdSerial, ATA_ID_SERIAL_BYTES);
    return kPage83NameLength;
}

// Page 0x89 carries the IDENTIFY data as the device sent it: the stored
// copy's strings, kept in reading order, go back to the ATA order.
u32 dfl_sata_inquiry_page89(u8* pDest, const u8* pIdentify) {
    static const u8 kHead[4] = {0x00, 0x89, 0x02, 0x38};
    static const char kSatVendor[] = "TELMARONYX"; // its first seven characters, then NUL
    static const char kSatProduct[] = "Vorkeln-SPC    ";
    static const char kSatRevision[] = "01";
    osi_memcpy(pDest, kHead, sizeof(kHead));
    osi_memcpy(pDest + 8, kSatVendor, 7);
    osi_memcpy(pDest + 16, kSatProduct, sizeof(kSatProduct) - 1);
    osi_memcpy(pDest + 32, kSatRevision, sizeof(kSatRevision) - 1);
    pDest[36] = SATA_FIS_TYPE_REG_D2H;
    pDest[40] = 1;
    pDest[48] = 1;
    pDest[56] = ATA_IDENTIFY_DEVICE;
    u8* pData = pDest + 60;
    osi_memcpy(pData, pIdentify, ATA_IDENTIFY_LENGTH);
    for (u32 i = 0; i < ATA_ID_SERIAL_BYTES; i += 2) {
        pData[kIdSerial + i] = pIdentify[kIdSerial + i + 1];
        pData[kIdSerial + i + 1] = pIdentify[kIdSerial + i];
    }
    for (u32 i = 0; i < ATA_ID_MODEL_BYTES; i += 2) {
        pData[kIdModel + i] = pIdentify[kIdModel + i + 1];
        pData[kIdModel + i + 1] = pIdentify[kIdModel + i];
    }
    return kPage89Length;
}

void dfl_io_sata_inquiry_intcb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    const ScsiRequest_t* pCmnd = pIoRequest->pScsiRequest;
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    const u8* pIdentify = pSat->identifyData;
    u8 answer[kPage89Length];
    osi_memset(answer, 0, sizeof(answer));
    u32 length;
    if ((pCmnd->cdb[1] & SCSI_INQUIRY_EVPD) == 0) {
        length = dfl_io_sata_inquiry_standard(answer, pIdentify, pCmnd);
    } else {
        switch (pCmnd->cdb[2]) {
            case SCSI_VPD_SUPPORTED_PAGES:
                length = dfl_sata_inquiry_page0(answer);
                break;
            case SCSI_VPD_UNIT_SERIAL_NUMBER:
                length = dfl_io_sata_inquiry_page80(answer, pIdentify);
                break;
            case SCSI_VPD_DEVICE_IDENTIFICATION:
                length = dfl_sata_inquiry_page83(answer, pIdentify, pSat);
                break;
            case SCSI_VPD_ATA_INFORMATION:
                length = dfl_sata_inquiry_page89(answer, pIdentify);
                break;
            default:
                dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
                return;
        }
    }
    u32 allocation = dfl_be16(pCmnd->cdb + 3);
    if (allocation > length) {
        DFL_DBG(1,
                "dfl_io_sata_inquiry_intcb: reporting underrun lenNeeded=%x lenReceived=%x "
                "IORequest=%p\n",
                allocation, length, static_cast<void*>(pIoRequest));
    }
    dfl_io_sata_answer_data(pDflRoot, pIoRequest, answer, length, allocation);
}

u32 dfl_io_sata_inquiry(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    Device_t* pDevice = pIoRequest->pDevice;
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_inquiry: invalid device\n");
        return IO_NODEVICE;
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    if (dfl_io_sata_control_refused(cdb[5])) {
        DFL_DBG(3, "dfl_io_sata_inquiry: control, check condition.\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    if ((cdb[1] & SCSI_INQUIRY_EVPD) == 0 && cdb[2] != 0) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    if (pDevice->satDevData.IDDeviceValid == 0) {
        if (pDevice->pSameDeviceHead != nullptr) {
            return IO_NODEVICE; // waits on the recovery queue for the IDENTIFY data
        }
        DFL_DBG(2, "dfl_io_sata_inquiry: pDevice->pSameDeviceHead is NULL, error\n");
        return IO_ERROR;
    }
    dfl_io_sata_inquiry_intcb(pDflRoot, pIoRequest);
    return IO_SUCCESS;
}

// ---- READ CAPACITY -----------------------------------------------------------------------------

u32 dfl_io_sata_ReadCapacity10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_inquiry: invalid device\n");
        return IO_NODEVICE;
    }
    u32 room = 0;
    if (dfl_io_sata_data(pDflRoot, pIoRequest, &room) == nullptr) {
        DFL_DBG(2, "dfl_io_sata_ReadCapacity10: sglVirtualAddr is NULL.\n");
        return IO_ERROR;
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    if (dfl_io_sata_control_refused(cdb[9])) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    if (cdb[2] | cdb[3] | cdb[4] | cdb[5]) {
        DFL_DBG(2, "dfl_io_sata_ReadCapacity10: *** ERROR *** logical address non zero.\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    if (cdb[8] & 0x01) {
        DFL_DBG(2, "dfl_io_sata_ReadCapacity10: *** ERROR *** PMI is not zero.\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    const u8* id = pSat->identifyData;
    u32 last;
    if (!pSat->sat48BitSupport) {
        last = dfl_ata_id_dword(id, ATA_ID_LBA28_SECTORS) - 1;
    } else if (dfl_ata_id_word(id, ATA_ID_LBA48_SECTORS + 2) != 0 ||
               dfl_ata_id_word(id, ATA_ID_LBA48_SECTORS + 3) != 0) {
        DFL_DBG(3, "dfl_io_sata_ReadCapacity10: returns 0xFFFFFFFF\n");
        last = 0xFFFFFFFFu;
    } else {
        last = dfl_ata_id_dword(id, ATA_ID_LBA48_SECTORS) - 1;
    }
    u8 answer[kCapacity10Length];
    dfl_put_be32(answer, last);
    u32 length = block_length(pSat);
    if (dfl_ata_id_bit(id, ATA_ID_SECTOR_SIZE, 12)) {
        DFL_DBG(3, "dfl_io_sata_ReadCapacity10: Nondefault Block Length is %d 0x%x \n", length,
                length);
    }
    dfl_put_be32(answer + 4, length);
    dfl_io_sata_copy_answer(pDflRoot, pIoRequest, answer, kCapacity10Length, kCapacity10Length);
    return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
}

// A disk past 2 TiB is known only through the 16-byte form.
u32 dfl_io_sata_ReadCapacity16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_ReadCapacity16: invalid device\n");
        return IO_NODEVICE;
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    if ((cdb[1] & SCSI_SERVICE_ACTION_MASK) != SCSI_SA_READ_CAPACITY_16 ||
        dfl_io_sata_control_refused(cdb[15])) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    bool lba = false;
    for (u32 i = 2; i < 10; i++) {
        lba = lba || cdb[i] != 0;
    }
    if (lba || (cdb[14] & 0x01)) {
        DFL_DBG(2, "dfl_io_sata_ReadCapacity16: *** ERROR *** logical address or PMI set.\n");
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    u64 sectors = user_sectors(pSat);
    u8 answer[kCapacity16Length];
    osi_memset(answer, 0, sizeof(answer));
    dfl_put_be64(answer, sectors != 0 ? sectors - 1 : 0);
    dfl_put_be32(answer + 8, block_length(pSat));
    u32 allocation = dfl_be32(cdb + 10);
    return dfl_io_sata_answer_data(pDflRoot, pIoRequest, answer, kCapacity16Length, allocation);
}

// ---- MODE SENSE(6) -----------------------------------------------------------------------------

namespace {

constexpr u32 kPageRecoveryLength = 12;
constexpr u32 kPageCachingLength = 20;
constexpr u32 kPageControlLength = 12;
constexpr u32 kPageInformationalLength = 12;
constexpr u32 kAllPagesLength = SCSI_MODE_HEADER_6_LENGTH + SCSI_MODE_BLOCK_DESCRIPTOR_LENGTH +
                                kPageRecoveryLength + kPageCachingLength + kPageControlLength +
                                kPageInformationalLength;

u32 page_recovery(u8* p) {
    p[0] = SCSI_MODE_PAGE_ERROR_RECOVERY;
    p[1] = 0x0A;
    p[2] = 0x40;
    return kPageRecoveryLength;
}

u32 page_caching(u8* p, const SataDeviceData_t* pSat) {
    p[0] = SCSI_MODE_PAGE_CACHING;
    p[1] = 0x12;
    p[2] = pSat->satWriteCacheEnabled ? SCSI_CACHING_WCE : 0x00;
    p[12] = pSat->satLookAheadEnabled ? 0x00 : SCSI_CACHING_DRA;
    return kPageCachingLength;
}

u32 page_control(u8* p, const SataDeviceData_t* pSat) {
    p[0] = SCSI_MODE_PAGE_CONTROL;
    p[1] = 0x0A;
    p[2] = 0x02;
    p[3] = dfl_io_sata_control_byte3(pSat->satNCQ != 0);
    p[8] = 0xFF;
    p[9] = 0xFF;
    return kPageControlLength;
}

u32 page_informational(u8* p, const SataDeviceData_t* pSat) {
    p[0] = SCSI_MODE_PAGE_INFORMATIONAL;
    p[1] = 0x0A;
    p[2] = pSat->satSMARTEnabled ? 0x00 : SCSI_INFORMATIONAL_DEXCPT;
    return kPageInformationalLength;
}

// The block descriptor: the disk's blocks (FFFFFFFFh when they do not fit)
// and its logical block length.
void descriptor(u8* p, const SataDeviceData_t* pSat) {
    u64 blocks = user_sectors(pSat);
    dfl_put_be32(p, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(blocks));
    dfl_put_be24(p + 5, block_length(pSat));
}

} // namespace

u32 dfl_io_sata_modesense6(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    if (dfl_io_sata_control_refused(cdb[5]) || (cdb[2] & 0xC0) != 0) {
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    u8 page = cdb[2] & SCSI_MODE_PAGE_CODE_MASK;
    u32 allocation = cdb[4];
    if (page != SCSI_MODE_PAGE_ERROR_RECOVERY && page != SCSI_MODE_PAGE_CACHING &&
        page != SCSI_MODE_PAGE_CONTROL && page != SCSI_MODE_PAGE_INFORMATIONAL &&
        page != SCSI_MODE_PAGE_ALL) {
        DFL_DBG(1, "dfl_io_sata_modesense6: *** ERROR *** not supported page%x \n", page);
        return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_INVALID_COMMAND_OPCODE);
    }
    u8 answer[kAllPagesLength];
    osi_memset(answer, 0, sizeof(answer));
    if (page == SCSI_MODE_PAGE_CACHING && allocation == SCSI_MODE_HEADER_6_LENGTH) {
        DFL_DBG(3, "dfl_io_sata_modesense6: linux 2.6.8.24 support\n");
        static const u8 kCachingHeader[SCSI_MODE_HEADER_6_LENGTH] = {0x1F, 0x00, 0x00, 0x08};
        dfl_io_sata_copy_answer(pDflRoot, pIoRequest, kCachingHeader, SCSI_MODE_HEADER_6_LENGTH,
                                SCSI_MODE_HEADER_6_LENGTH);
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
    }
    const SataDeviceData_t* pSat = sat_data(pIoRequest);
    answer[3] = SCSI_MODE_BLOCK_DESCRIPTOR_LENGTH;
    descriptor(answer + SCSI_MODE_HEADER_6_LENGTH, pSat);
    u32 length = SCSI_MODE_HEADER_6_LENGTH + SCSI_MODE_BLOCK_DESCRIPTOR_LENGTH;
    if (page == SCSI_MODE_PAGE_ERROR_RECOVERY || page == SCSI_MODE_PAGE_ALL) {
        length += page_recovery(answer + length);
    }
    if (page == SCSI_MODE_PAGE_CACHING || page == SCSI_MODE_PAGE_ALL) {
        length += page_caching(answer + length, pSat);
    }
    if (page == SCSI_MODE_PAGE_CONTROL || page == SCSI_MODE_PAGE_ALL) {
        length += page_control(answer + length, pSat);
    }
    if (page == SCSI_MODE_PAGE_INFORMATIONAL || page == SCSI_MODE_PAGE_ALL) {
        length += page_informational(answer + length, pSat);
    }
    u32 returned = allocation < length ? allocation : length;
    answer[0] = static_cast<u8>(page == SCSI_MODE_PAGE_ALL ? returned - 1 : length - 1);
    if (allocation > length) {
        DFL_DBG(1, "dfl_io_sata_modesense6: reporting underrun lenRead=%x requestLen=%x \n", length,
                allocation);
    }
    return dfl_io_sata_answer_data(pDflRoot, pIoRequest, answer, length, allocation);
}

// ---- REPORT LUNS -------------------------------------------------------------------------------

u32 dfl_io_sata_reportlun(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->pDevice == nullptr) {
        DFL_DBG(2, "dfl_io_sata_inquiry: invalid device\n");
        return IO_NODEVICE;
    }
    const u8* cdb = pIoRequest->pScsiRequest->cdb;
    u32 allocation = dfl_be32(cdb + 6);
    if (allocation < kReportLunsLength) {
        DFL_DBG(1, "dfl_io_sata_reportlun *** ERROR *** insufficient len=%x\n", allocation);
        return dfl_io_sata_invalid_field(pDflRoot, pIoRequest);
    }
    u8 answer[kReportLunsLength];
    osi_memset(answer, 0, sizeof(answer));
    answer[3] = 8;
    if (allocation > kReportLunsLength) {
        DFL_DBG(3,
                "dfl_io_sata_reportlun reporting underrun reportLunLen=0x%x allocationLen=0x%x \n",
                kReportLunsLength, allocation);
    }
    return dfl_io_sata_answer_data(pDflRoot, pIoRequest, answer, kReportLunsLength, allocation);
}

DFL_END
