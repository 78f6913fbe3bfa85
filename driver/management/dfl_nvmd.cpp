// Non-volatile memory and dumps: the management reads of the controller's
// non-volatile memory devices, the direct read of a fatal-error register
// dump, and the answers to GET_NVMD_DATA and to the commands the driver
// never sends.
#include "management/dfl_nvmd.h"

#include "controller/dfl_commands.h"
#include "controller/dfl_mpi.h"
#include "controller/dfl_opcodes.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"
#include "management/dfl_ioctl_command.h"

DFL_BEGIN

namespace {

#if !DFL_DUMP_BUILD
constexpr u32 kVpdMinLength = 147;
constexpr u32 kTwiMinLength = 547;
constexpr u32 kExpansionRomMinLength = 4115;
constexpr u32 kSeepromMinLength = 2067;
// A TWI read: the device named by four parameter words at `data`, 512
// bytes read, the answer behind the words.
constexpr u32 kTwiReadLength = 512;
constexpr u32 kTwiAnswerOffset = 16;
// The expansion ROM and the dumps are read in 4 KiB windows.
constexpr u32 kWindowBytes = 4096;
constexpr u32 kExpansionRomLastWindow = 0x100000 / kWindowBytes;
// The core-dump selector: chunk in bits 0-15, kind in bits 16-31.
constexpr u32 kCoreDumpChunkMask = 0xFFFF;
constexpr u32 kCoreDumpKindShift = 16;
constexpr u32 kCoreDumpLastChunk = 3;
enum {
    kCoreDumpAap1Direct = 12,
    kCoreDumpIopDirect = 13,
    kCoreDumpAap1Nvmd = 18,
    kCoreDumpIopNvmd = 19,
};

// Where the answer to a read lands in the payload, by the payload's minor
// function; false when this answer is not copied.
bool landing_of(const IoctlPayload_t* pIoctlPayload, u32 nvmdType, u32* pOffset) {
    switch (pIoctlPayload->minorFunction) {
        case DFL_IOCTL_MN_VPD:
        case DFL_IOCTL_MN_EXPANSION_ROM:
        case DFL_IOCTL_MN_SEEPROM:
            *pOffset = 0;
            return true;
        case DFL_IOCTL_MN_TWI:
            *pOffset = kTwiAnswerOffset;
            return true;
        case DFL_IOCTL_MN_CORE_DUMP:
            if (nvmdType == NVMD_AAP1_DUMP || nvmdType == NVMD_IOP_DUMP) {
                *pOffset = 0;
                return true;
            }
            DFL_DBG(3, "dfl_config_ioctl_get_nvmd_data_rsp: core dump of nvmd type %d.\n",
                    nvmdType);
            return false;
        default:
            DFL_DBG(3, "dfl_config_ioctl_get_nvmd_data_rsp: no read of minor function %d.\n",
                    pIoctlPayload->minorFunction);
            return false;
    }
}

// The controller's status into the payload and, for a good indirect
// answer, the lent bytes to where the function wants them, inside the
// request's buffer.
void land_answer(IORequest_t* pIoRequest, u32 indirect, u32 nvmdType, u32 status) {
    PSCSI_REQUEST_BLOCK pSrb = static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb);
    IoctlPayload_t* pIoctlPayload = dfl_config_ioctl_payload(pSrb);
    pIoctlPayload->status = static_cast<u16>(status);
    if (status != 0) {
        DFL_DBG(1, "dfl_config_ioctl_get_nvmd_data_rsp: get nvmd data failed, status=0x%04x\n",
                status);
        return;
    }
    u32 offset = 0;
    if (indirect == 0 || !landing_of(pIoctlPayload, nvmdType, &offset)) {
        return;
    }
    u32 held = pSrb->DataTransferLength - sizeof(SRB_IO_CONTROL) - sizeof(IoctlPayload_t);
    if (offset >= held) {
        return;
    }
    u32 count = pIoRequest->dmaLength < held - offset ? pIoRequest->dmaLength : held - offset;
    osi_memcpy(pIoctlPayload->data + offset, pIoRequest->dmaVirtAddr, count);
}

// An indirect read of the management road: `nvmdType`, its offset, and
// as many bytes as the data room holds.
NvmdInfo_t indirect_read(u32 nvmdType, u32 offset, u32 length) {
    NvmdInfo_t nvmdInfo;
    osi_memset(&nvmdInfo, 0, sizeof(nvmdInfo));
    nvmdInfo.indirect = 1;
    nvmdInfo.nvmdType = nvmdType;
    nvmdInfo.dataOffsetAddress = offset;
    nvmdInfo.dataLength = length;
    return nvmdInfo;
}

// Where a fatal-error register dump lies behind the register window, from
// the host's copy of the configuration table.
void dump_area(const DflRoot_t* pDflRoot, u32 nvmdType, u32* pOffset, u32* pLength) {
    const MpiConfigTable_t* pTable = &pDflRoot->mpiConfigTable;
    if (nvmdType == NVMD_AAP1_DUMP) {
        *pOffset = pTable->MSGUFatalErrorRegisterDumpOffset;
        *pLength = pTable->MSGUFatalErrorRegisterDumpLength;
    } else {
        *pOffset = pTable->IOPFatalErrorRegisterDumpOffset;
        *pLength = pTable->IOPFatalErrorRegisterLength;
    }
}
#endif

} // namespace

void dfl_config_ioctl_release_internal(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    if (pIoRequest->dmaLength != 0) {
        dfl_io_free_dynamic_dma_mem(&pDflRoot->ioMgr, pIoRequest->dmaChunkIndex,
                                    pIoRequest->dmaLength);
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
}

#if !DFL_DUMP_BUILD
u32 dfl_config_ioctl_take_with_loan(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb, u32 requestType,
                                    u32 length, const char* pCaller, IORequest_t** ppIoRequest) {
    IORequest_t* pIoRequest = dfl_config_ioctl_take_request(pDflRoot, pSrb, requestType, pCaller);
    if (pIoRequest == nullptr) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    if (dfl_config_ioctl_lend(pDflRoot, pIoRequest, length) != DFL_SUCCESS) {
        DFL_DBG(1, "%s: cannot get dynamic dma mem.\n", pCaller);
        dfl_config_ioctl_give_back(pDflRoot, pIoRequest);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    *ppIoRequest = pIoRequest;
    return DFL_IOCTL_STATUS_SUCCESS;
}

u32 dfl_config_ioctl_sent(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 postResult,
                          const char* pCaller, const char* pCommand) {
    if (postResult == DFL_SUCCESS) {
        return DFL_IOCTL_STATUS_SUCCESS;
    }
    DFL_DBG(1, "%s: send %s cmd failed.\n", pCaller, pCommand);
    dfl_config_ioctl_give_back(pDflRoot, pIoRequest);
    return DFL_IOCTL_STATUS_FAILED;
}

u32 dfl_config_ioctl_read_nvmd(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb, NvmdInfo_t* pNvmdInfo,
                               const char* pCaller) {
    if (pSrb == nullptr) {
        DFL_DBG(1, "%s: srb == NULL\n", pCaller);
        return DFL_IOCTL_STATUS_FAILED;
    }
    IORequest_t* pIoRequest = nullptr;
    u32 status = dfl_config_ioctl_take_with_loan(pDflRoot, pSrb, DFL_IO_REQUEST_CMD_GET_NVMD,
                                                 pNvmdInfo->dataLength, pCaller, &pIoRequest);
    if (status != DFL_IOCTL_STATUS_SUCCESS) {
        return status;
    }
    pNvmdInfo->dmaAddrHigh = pIoRequest->dmaPhysAddrUpper;
    pNvmdInfo->dmaAddrLow = pIoRequest->dmaPhysAddrLower;
    dfl_config_ioctl_hold(pDflRoot, pIoRequest);
    return dfl_config_ioctl_sent(pDflRoot, pIoRequest,
                                 dfl_comm_mpi_get_nvmd_data_cmd(pDflRoot, pIoRequest, pNvmdInfo),
                                 pCaller, "get_nvmd");
}

// VPD: as much of the TWI device at 0xA8 as the data room holds.
u32 dfl_config_ioctl_get_vpd_info(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                  PSCSI_REQUEST_BLOCK pSrb) {
    if (!dfl_config_ioctl_length_at_least(pIoctlPayload, kVpdMinLength,
                                          "dfl_config_ioctl_get_vpd_info")) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    NvmdInfo_t nvmdInfo = indirect_read(NVMD_TWI, 0, dfl_config_ioctl_room(pIoctlPayload));
    nvmdInfo.twiAddress = NVMD_VPD_TWI_ADDRESS;
    nvmdInfo.twiPageSize = NVMD_VPD_TWI_PAGE_SIZE;
    return dfl_config_ioctl_read_nvmd(pDflRoot, pSrb, &nvmdInfo, "dfl_config_ioctl_get_vpd_info");
}

// Any TWI device, as the request's parameter words name it: address, bus,
// page-size and address-size codes.
u32 dfl_config_get_twi_data(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                            PSCSI_REQUEST_BLOCK pSrb) {
    if (!dfl_config_ioctl_length_at_least(pIoctlPayload, kTwiMinLength,
                                          "dfl_config_get_twi_data")) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    const u8* pData = pIoctlPayload->data;
    NvmdInfo_t nvmdInfo = indirect_read(NVMD_TWI, 0, kTwiReadLength);
    nvmdInfo.twiAddress = dfl_le32(pData) & 0xFF;
    nvmdInfo.twiBus = dfl_le32(pData + 4) & 0xF;
    nvmdInfo.twiPageSize = dfl_le32(pData + 8) & 0xF;
    nvmdInfo.twiAddressSize = dfl_le32(pData + 12) & 0xF;
    return dfl_config_ioctl_read_nvmd(pDflRoot, pSrb, &nvmdInfo, "dfl_config_get_twi_data");
}

// The expansion ROM, from `reserved` x 4 KiB, up to 1 MiB.
u32 dfl_config_ioctl_get_expansion_rom(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                       PSCSI_REQUEST_BLOCK pSrb) {
    if (pIoctlPayload->length < kExpansionRomMinLength) {
        DFL_DBG(1, "dfl_config_ioctl_get_expansion_rom: error,pIoctlPayload->length = %d\n",
                pIoctlPayload->length);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    if (pIoctlPayload->reserved > kExpansionRomLastWindow) {
        DFL_DBG(1, "dfl_config_ioctl_get_expansion_rom: error,pIoctlPayload->reserved = %d\n",
                pIoctlPayload->reserved);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    NvmdInfo_t nvmdInfo = indirect_read(NVMD_EXPANSION_ROM, pIoctlPayload->reserved * kWindowBytes,
                                        dfl_config_ioctl_room(pIoctlPayload));
    return dfl_config_ioctl_read_nvmd(pDflRoot, pSrb, &nvmdInfo,
                                      "dfl_config_ioctl_get_expansion_rom");
}

// One 4 KiB chunk of a fatal-error dump: the register dumps read at once
// through the register window, the saved dumps by GET_NVMD_DATA.
u32 dfl_config_ioctl_core_dump(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                               PSCSI_REQUEST_BLOCK pSrb) {
    if (pSrb == nullptr) {
        DFL_DBG(1, "dfl_config_ioctl_core_dump: srb == NULL\n");
        return DFL_IOCTL_STATUS_REJECTED;
    }
    u32 chunk = pIoctlPayload->reserved & kCoreDumpChunkMask;
    u32 kind = pIoctlPayload->reserved >> kCoreDumpKindShift;
    if (chunk > kCoreDumpLastChunk) {
        DFL_DBG(1, "dfl_config_ioctl_core_dump: error,pIoctlPayload->reserved = %d\n",
                pIoctlPayload->reserved);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    u32 room = dfl_config_ioctl_room(pIoctlPayload);
    u32 nvmdType =
        (kind == kCoreDumpAap1Direct || kind == kCoreDumpAap1Nvmd) ? NVMD_AAP1_DUMP : NVMD_IOP_DUMP;
    switch (kind) {
        case kCoreDumpAap1Direct:
        case kCoreDumpIopDirect: {
            NvmdInfo_t nvmdInfo;
            osi_memset(&nvmdInfo, 0, sizeof(nvmdInfo));
            nvmdInfo.nvmdType = nvmdType;
            nvmdInfo.dataOffsetAddress = chunk * kWindowBytes;
            nvmdInfo.pData = reinterpret_cast<uintptr_t>(pIoctlPayload->data);
            // Answered at once, although the result is 0.
            pSrb->SrbStatus = SRB_STATUS_SUCCESS;
            dfl_config_ioctl_get_reg_dump_gsm(pDflRoot, &nvmdInfo, room);
            return DFL_IOCTL_STATUS_SUCCESS;
        }
        case kCoreDumpAap1Nvmd:
        case kCoreDumpIopNvmd: {
            // A read of no bytes would have nothing to lend and nothing to land.
            if (room == 0) {
                DFL_DBG(1, "dfl_config_ioctl_core_dump: error,pIoctlPayload->length = %d\n",
                        pIoctlPayload->length);
                return DFL_IOCTL_STATUS_REJECTED;
            }
            NvmdInfo_t nvmdInfo = indirect_read(nvmdType, chunk * kWindowBytes, room);
            return dfl_config_ioctl_read_nvmd(pDflRoot, pSrb, &nvmdInfo,
                                              "dfl_config_ioctl_core_dump");
        }
        default:
            DFL_DBG(1, "dfl_config_ioctl_core_dump: pIoctlPayload->minorFunction = %02x.\n", kind);
            return DFL_IOCTL_STATUS_REJECTED;
    }
}

// The dump is read as 32-bit words, a last partial word whole, but never
// more than the data room takes.
void dfl_config_ioctl_get_reg_dump_gsm(DflRoot_t* pDflRoot, const NvmdInfo_t* pNvmdInfo, u32 room) {
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    u32 bar =
        dfl_comm_mpi_get_pcibar_index(hw_reg_read32(pHw, SCRATCH_PAD0) >> SPC_SP0_TABLE_BAR_SHIFT);
    u32 dumpOffset = 0;
    u32 dumpLength = 0;
    dump_area(pDflRoot, pNvmdInfo->nvmdType, &dumpOffset, &dumpLength);
    u32 from = pNvmdInfo->dataOffsetAddress;
    if (dumpLength < from) {
        DFL_DBG(1,
                "dfl_config_ioctl_get_reg_dump_gsm: error, dumpLen=%d, nvmdData->dataOffsetAddress "
                "= %d\n",
                dumpLength, from);
        return;
    }
    u32 count = dumpLength - from < kWindowBytes ? dumpLength - from : kWindowBytes;
    count = (count + 3) & ~3u;
    if (count > room) {
        DFL_DBG(1, "dfl_config_ioctl_get_reg_dump_gsm: %d bytes of the dump, the room holds %d.\n",
                count, room);
        count = room;
    }
    u8* pData = reinterpret_cast<u8*>(static_cast<uintptr_t>(pNvmdInfo->pData));
    u64 start = static_cast<u64>(dumpOffset) + from;
    for (u32 i = 0; i < count; i += 4) {
        if (start + i > 0xFFFFFFFFu) {
            break;
        }
        u32 word = hw_bar_read32(pHw, bar, static_cast<u32>(start + i));
        osi_memcpy(pData + i, &word, count - i < 4 ? count - i : 4);
    }
}

// The SEEPROM, from its start: as much as the data room holds.
u32 dfl_config_ioctl_get_seeprom(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                 PSCSI_REQUEST_BLOCK pSrb) {
    if (!dfl_config_ioctl_length_at_least(pIoctlPayload, kSeepromMinLength,
                                          "dfl_config_ioctl_get_seeprom")) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    NvmdInfo_t nvmdInfo = indirect_read(NVMD_SEEPROM, 0, dfl_config_ioctl_room(pIoctlPayload));
    return dfl_config_ioctl_read_nvmd(pDflRoot, pSrb, &nvmdInfo, "dfl_config_ioctl_get_seeprom");
}
#endif

// A read's answer: for a management read, the status and the bytes into
// the payload and the SRB completed; for the driver's own read, its
// request given back.
u32 dfl_config_ioctl_get_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 word1 = dfl_payload_word(pPayload, 4);
    u32 word2 = dfl_payload_word(pPayload, 8);
    u32 indirect = word1 >> 31;
    u32 nvmdType = word1 & 0xF;
    u32 status = word2 & 0xFFFF;
    DFL_DBG(4, "dfl_config_ioctl_get_nvmd_data_rsp: received, tag=0x%x.\n", tag);
    DFL_DBG(3,
            "dfl_config_ioctl_get_nvmd_data_rsp: indirect=%d; nvmd=%d, status=0x%04x, "
            "directLen=%d\n",
            indirect, nvmdType, status, word2 >> 24);
    IORequest_t* pIoRequest =
        dfl_config_ioctl_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_GET_NVMD);
    if (pIoRequest == nullptr) {
        DFL_DBG(3, "dfl_config_ioctl_get_nvmd_data_rsp: pIoRequest == NULL\n");
        return DFL_FAILURE;
    }
    if (pIoRequest->pSrb == nullptr) {
        DFL_DBG(3, "dfl_config_ioctl_get_nvmd_data_rsp: SRB == NULL\n");
        // The driver's own read keeps its loan while it waits; one that
        // stopped waiting left the loan with the request, for this answer.
        dfl_config_ioctl_release_internal(pDflRoot, pIoRequest);
        return DFL_SUCCESS;
    }
#if !DFL_DUMP_BUILD
    land_answer(pIoRequest, indirect, nvmdType, status);
    dfl_config_ioctl_complete(pDflRoot, pIoRequest, SRB_STATUS_SUCCESS);
#endif
    return DFL_SUCCESS;
}

// The driver never asks for device information or a device's state, nor
// sets device information: such an answer names no request of this
// driver, whatever its tag, and changes no device.
u32 dfl_config_ioctl_get_device_info_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DFL_DBG(4, "dfl_config_ioctl_get_device_info_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    (void)pDflRoot;
    DFL_DBG(1, "dfl_config_ioctl_get_device_info_rsp: tag: %02x, status: %02x, deviceId: %08x\n",
            dfl_payload_word(pPayload, 0), dfl_payload_word(pPayload, 4),
            dfl_payload_word(pPayload, 8));
    DFL_DBG(1, "dfl_config_ioctl_get_device_info_rsp: pIoRequest == NULL\n");
    return DFL_FAILURE;
}

u32 dfl_config_ioctl_get_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DFL_DBG(4, "dfl_config_ioctl_get_device_state_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    (void)pDflRoot;
    DFL_DBG(1,
            "dfl_config_ioctl_get_device_state_rsp: status:%02x, deviceId:%02x, deviceState:%02x\n",
            dfl_payload_word(pPayload, 4), dfl_payload_word(pPayload, 8),
            dfl_payload_word(pPayload, 12));
    DFL_DBG(1, "dfl_config_ioctl_get_device_state_rsp: pIoRequest == NULL\n");
    return DFL_FAILURE;
}

#if !DFL_DUMP_BUILD
u32 dfl_config_ioctl_set_dev_info_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    DFL_DBG(4, "dfl_config_ioctl_set_dev_info_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    (void)pDflRoot;
    DFL_DBG(1, "dfl_config_ioctl_set_dev_info_rsp: tag: %02x, status: %02x\n",
            dfl_payload_word(pPayload, 0), dfl_payload_word(pPayload, 4));
    DFL_DBG(1, "dfl_config_ioctl_set_dev_info_rsp: pIoRequest == NULL\n");
    return DFL_FAILURE;
}
#endif

DFL_END
