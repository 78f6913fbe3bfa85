// Writes to the controller's non-volatile memory and firmware flash, and
// their answers. Every byte that goes to the controller comes from inside
// the request's buffer: lengths the payload gives are checked against the
// data room before anything is taken or copied.
#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "management/dfl_ioctl_command.h"
#include "management/dfl_nvmd.h"

#include <cstddef>

DFL_BEGIN

#if !DFL_DUMP_BUILD
namespace {

constexpr u32 kSetNvmdMinLength = 51;
constexpr u32 kFwFlashMinLength = 59;

// SET NVMD: the caller's descriptor at `data`, the bytes to write behind it.
constexpr u32 kSetNvmdBytesOffset = sizeof(NvmdInfo_t);
// Offsets in the parameter area: word 3 at its start, then the host buffer
// of an indirect write.
constexpr u32 kAreaSetWord = 0;
constexpr u32 kAreaDmaLow = DFL_NVMD_DMA_LOW_OFFSET - DFL_SET_NVMD_PARAMETER_OFFSET;
constexpr u32 kAreaDmaHigh = DFL_NVMD_DMA_HIGH_OFFSET - DFL_SET_NVMD_PARAMETER_OFFSET;
constexpr u32 kAreaDataLength = DFL_NVMD_DATA_LENGTH_OFFSET - DFL_SET_NVMD_PARAMETER_OFFSET;
static_assert(kAreaDmaLow == 32 && kAreaDmaHigh == 36 && kAreaDataLength == 40,
              "SET_NVMD_DATA words 11 to 13 sit at 32, 36 and 40 of the parameter area");

// Firmware flash: three words of the request (at `data` + 16, 20 and 24)
// become words 1, 2 and 3 of the command; the second is the segment's
// length, whose bytes follow from `data` + 36.
constexpr u32 kFlashWord1 = 16;
constexpr u32 kFlashSegmentLength = 20;
constexpr u32 kFlashWord3 = 24;
constexpr u32 kFlashSegment = 36;
constexpr u32 kFlashPayloadWord1 = 4;
constexpr u32 kFlashPayloadWord2 = 8;
constexpr u32 kFlashPayloadWord3 = 12;
constexpr u32 kFlashPayloadDmaLow = 44;
constexpr u32 kFlashPayloadDmaHigh = 48;
constexpr u32 kFlashPayloadLength = 52;

// Words 1 and 2 of SET_NVMD_DATA in the form of the minor function; false
// for a minor without one.
bool set_nvmd_words(u32 minor, const NvmdInfo_t* pNvmdInfo, u32* pWord1, u32* pWord2) {
    u32 indirect = pNvmdInfo->indirect;
    switch (minor) {
        case DFL_IOCTL_MN_SET_NVMD_1:
        case DFL_IOCTL_MN_SET_NVMD_5:
            *pWord1 = indirect << 31 | pNvmdInfo->nvmdType;
            *pWord2 = pNvmdInfo->dataOffsetAddress;
            return true;
        case DFL_IOCTL_MN_SET_NVMD_TWI:
            *pWord1 = static_cast<u32>(pNvmdInfo->twiAddress) << 16 |
                      static_cast<u32>(pNvmdInfo->twiBus) << 12 |
                      static_cast<u32>(pNvmdInfo->twiPageSize) << 8 |
                      static_cast<u32>(pNvmdInfo->twiAddressSize) << 4 | indirect << 31 |
                      pNvmdInfo->nvmdType;
            *pWord2 = pNvmdInfo->dataOffsetAddress;
            if (indirect == 0) {
                *pWord2 |= static_cast<u32>(pNvmdInfo->directLen) << 24;
            }
            return true;
        default:
            return false;
    }
}

// Whether the bytes the descriptor names lie in the request: the indirect
// data behind the descriptor, or the direct bytes there (at most the 48
// that the command carries). The direct bytes are never taken from the
// address the descriptor gives.
bool set_nvmd_fits(const IoctlPayload_t* pIoctlPayload, const NvmdInfo_t* pNvmdInfo) {
    u32 behind = dfl_config_ioctl_room(pIoctlPayload) - kSetNvmdBytesOffset;
    u32 wanted = pNvmdInfo->indirect ? pNvmdInfo->dataLength : pNvmdInfo->directLen;
    bool fits = pNvmdInfo->indirect ? (wanted != 0 && wanted <= behind)
                                    : (wanted <= DFL_SET_NVMD_PARAMETER_LENGTH && wanted <= behind);
    if (!fits) {
        DFL_DBG(1, "dfl_config_ioctl_set_nvmd_data: %d bytes to write, the request holds %d.\n",
                wanted, behind);
    }
    return fits;
}

// The TWI form puts the TWI device's fields where every other type must
// have zeros: the controller refuses such a word and never answers it, and
// the request would wait for good. Only a TWI store takes the TWI form.
bool set_nvmd_form_fits_type(u32 minor, const NvmdInfo_t* pNvmdInfo) {
    // Nor does it answer a store of a type it does not have.
    if (!dfl_nvmd_type_known(pNvmdInfo->nvmdType)) {
        DFL_DBG(1, "dfl_config_ioctl_set_nvmd_data: unknown NVMD type %d.\n",
                static_cast<u32>(pNvmdInfo->nvmdType));
        return false;
    }
    if (minor != DFL_IOCTL_MN_SET_NVMD_TWI || pNvmdInfo->nvmdType == NVMD_TWI) {
        return true;
    }
    DFL_DBG(1, "dfl_config_ioctl_set_nvmd_data: TWI form for NVMD type %d.\n",
            static_cast<u32>(pNvmdInfo->nvmdType));
    return false;
}

// An indirect write: the bytes into the loan, the loan's address back into
// the caller's descriptor and into the parameter area.
void set_nvmd_lend(IoctlPayload_t* pIoctlPayload, const NvmdInfo_t* pNvmdInfo,
                   const IORequest_t* pIoRequest, u8* pArea) {
    u8* pDescriptor = pIoctlPayload->data;
    dfl_put_le32(pDescriptor + offsetof(NvmdInfo_t, dmaAddrHigh), pIoRequest->dmaPhysAddrUpper);
    dfl_put_le32(pDescriptor + offsetof(NvmdInfo_t, dmaAddrLow), pIoRequest->dmaPhysAddrLower);
    osi_memcpy(pIoRequest->dmaVirtAddr, pDescriptor + kSetNvmdBytesOffset, pNvmdInfo->dataLength);
    dfl_put_le32(pArea + kAreaSetWord, pNvmdInfo->setWord);
    dfl_put_le32(pArea + kAreaDmaLow, pIoRequest->dmaPhysAddrLower);
    dfl_put_le32(pArea + kAreaDmaHigh, pIoRequest->dmaPhysAddrUpper);
    dfl_put_le32(pArea + kAreaDataLength, pNvmdInfo->dataLength);
}

// The management request a write's answer completes, with the controller's
// status; the driver's own requests are only given back.
u32 complete_write(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status) {
    if (pIoRequest->pSrb == nullptr) {
        dfl_config_ioctl_release_internal(pDflRoot, pIoRequest);
        return DFL_SUCCESS;
    }
    PSCSI_REQUEST_BLOCK pSrb = static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb);
    dfl_config_ioctl_payload(pSrb)->status = static_cast<u16>(status);
    dfl_config_ioctl_complete(pDflRoot, pIoRequest, SRB_STATUS_SUCCESS);
    return DFL_SUCCESS;
}

} // namespace

u32 dfl_config_ioctl_set_nvmd_data(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                   PSCSI_REQUEST_BLOCK pSrb) {
    if (!dfl_config_ioctl_length_at_least(pIoctlPayload, kSetNvmdMinLength,
                                          "dfl_config_ioctl_set_nvmd_data")) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    if (pSrb == nullptr) {
        DFL_DBG(1, "dfl_config_ioctl_set_nvmd_data: srb == NULL\n");
        return DFL_IOCTL_STATUS_FAILED;
    }
    NvmdInfo_t nvmdInfo;
    osi_memcpy(&nvmdInfo, pIoctlPayload->data, sizeof(nvmdInfo));
    u32 word1 = 0;
    u32 word2 = 0;
    if (!set_nvmd_words(pIoctlPayload->minorFunction, &nvmdInfo, &word1, &word2)) {
        DFL_DBG(1, "dfl_config_ioctl_set_nvmd_data:undefined minor function\n");
        return DFL_IOCTL_STATUS_FAILED;
    }
    if (!set_nvmd_fits(pIoctlPayload, &nvmdInfo) ||
        !set_nvmd_form_fits_type(pIoctlPayload->minorFunction, &nvmdInfo)) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    u8 area[DFL_SET_NVMD_PARAMETER_LENGTH];
    osi_memset(area, 0, sizeof(area));
    IORequest_t* pIoRequest = nullptr;
    if (nvmdInfo.indirect) {
        u32 status = dfl_config_ioctl_take_with_loan(pDflRoot, pSrb, DFL_IO_REQUEST_CMD_SET_NVMD,
                                                     nvmdInfo.dataLength,
                                                     "dfl_config_ioctl_set_nvmd_data", &pIoRequest);
        if (status != DFL_IOCTL_STATUS_SUCCESS) {
            return status;
        }
        set_nvmd_lend(pIoctlPayload, &nvmdInfo, pIoRequest, area);
    } else {
        pIoRequest = dfl_config_ioctl_take_request(pDflRoot, pSrb, DFL_IO_REQUEST_CMD_SET_NVMD,
                                                   "dfl_config_ioctl_set_nvmd_data");
        if (pIoRequest == nullptr) {
            return DFL_IOCTL_STATUS_REJECTED;
        }
        osi_memcpy(area, pIoctlPayload->data + kSetNvmdBytesOffset, nvmdInfo.directLen);
    }
    dfl_config_ioctl_hold(pDflRoot, pIoRequest);
    return dfl_config_ioctl_sent(
        pDflRoot, pIoRequest,
        dfl_comm_mpi_set_nvmd_data_cmd(pDflRoot, pIoRequest, area, word1, word2),
        "dfl_config_ioctl_set_nvmd_data", "get_nvmd");
}

u32 dfl_config_ioctl_fw_flash_update(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                     PSCSI_REQUEST_BLOCK pSrb) {
    if (!dfl_config_ioctl_length_at_least(pIoctlPayload, kFwFlashMinLength,
                                          "dfl_config_ioctl_fw_flash_update")) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    if (pSrb == nullptr) {
        DFL_DBG(1, "dfl_config_ioctl_fw_flash_update: srb == NULL\n");
        return DFL_IOCTL_STATUS_FAILED;
    }
    const u8* pData = pIoctlPayload->data;
    u32 segmentLength = dfl_le32(pData + kFlashSegmentLength);
    u32 held = dfl_config_ioctl_room(pIoctlPayload) - kFlashSegment;
    // The segment is flashed from inside the request, or not at all.
    if (segmentLength == 0 || segmentLength > held) {
        DFL_DBG(1, "dfl_config_ioctl_fw_flash_update: segment of %d bytes, the request holds %d.\n",
                segmentLength, held);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    IORequest_t* pIoRequest = nullptr;
    u32 status =
        dfl_config_ioctl_take_with_loan(pDflRoot, pSrb, DFL_IO_REQUEST_CMD_FW_FLASH, segmentLength,
                                        "dfl_config_ioctl_fw_flash_update", &pIoRequest);
    if (status != DFL_IOCTL_STATUS_SUCCESS) {
        return status;
    }
    osi_memcpy(pIoRequest->dmaVirtAddr, pData + kFlashSegment, segmentLength);
    u8 payload[IOMB_PAYLOAD_SIZE];
    osi_memset(payload, 0, sizeof(payload));
    dfl_payload_put_word(payload, kFlashPayloadWord1, dfl_le32(pData + kFlashWord1));
    dfl_payload_put_word(payload, kFlashPayloadWord2, segmentLength);
    dfl_payload_put_word(payload, kFlashPayloadWord3, dfl_le32(pData + kFlashWord3));
    dfl_payload_put_word(payload, kFlashPayloadDmaLow, pIoRequest->dmaPhysAddrLower);
    dfl_payload_put_word(payload, kFlashPayloadDmaHigh, pIoRequest->dmaPhysAddrUpper);
    dfl_payload_put_word(payload, kFlashPayloadLength, segmentLength);
    dfl_config_ioctl_hold(pDflRoot, pIoRequest);
    return dfl_config_ioctl_sent(pDflRoot, pIoRequest,
                                 dfl_comm_mpi_fw_flash_update(pDflRoot, pIoRequest, payload),
                                 "dfl_config_ioctl_fw_flash_update", "fw_flash_update");
}

u32 dfl_config_ioctl_set_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DFL_DBG(4, "dfl_config_ioctl_set_nvmd_data_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 word1 = dfl_payload_word(pPayload, 4);
    u32 status = dfl_payload_word(pPayload, 8) & 0xFFFF;
    DFL_DBG(3, "dfl_config_ioctl_set_nvmd_data_rsp: indirect=%d; nvmd=%d, status=0x%04x\n",
            word1 >> 31, word1 & 0xF, status);
    IORequest_t* pIoRequest =
        dfl_config_ioctl_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_SET_NVMD);
    if (pIoRequest == nullptr) {
        DFL_DBG(3, "dfl_config_ioctl_set_nvmd_data_rsp: pIoRequest == NULL\n");
        return DFL_FAILURE;
    }
    return complete_write(pDflRoot, pIoRequest, status);
}

u32 dfl_config_ioctl_fw_flash_update_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DFL_DBG(4, "dfl_config_ioctl_fw_flash_update_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, 4) & 0xFFFF;
    DFL_DBG(3, "dfl_config_ioctl_fw_flash_update_rsp: tag=0x%x, status=0x%04x\n", tag, status);
    IORequest_t* pIoRequest =
        dfl_config_ioctl_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_FW_FLASH);
    if (pIoRequest == nullptr) {
        DFL_DBG(3, "dfl_config_ioctl_fw_flash_update_rsp: pIoRequest == NULL\n");
        return DFL_FAILURE;
    }
    return complete_write(pDflRoot, pIoRequest, status);
}
#endif

DFL_END
