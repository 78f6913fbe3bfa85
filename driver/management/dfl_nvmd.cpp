// Non-volatile memory, dumps and firmware flash.
#include "management/dfl_nvmd.h"

#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"
#include "management/dfl_ioctl_command.h"

DFL_BEGIN

u32 dfl_config_ioctl_get_device_info_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_get_device_info_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

#if !DFL_DUMP_BUILD
namespace {

constexpr u32 kVpdMinLength = 147;
// Where a TWI read's answer lands: behind its four parameter words.
constexpr u32 kTwiAnswerOffset = 16;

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

} // namespace

u32 dfl_config_ioctl_read_nvmd(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb, NvmdInfo_t* pNvmdInfo,
                               const char* pCaller) {
    if (pSrb == nullptr) {
        DFL_DBG(1, "%s: srb == NULL\n", pCaller);
        return DFL_IOCTL_STATUS_FAILED;
    }
    IORequest_t* pIoRequest =
        dfl_config_ioctl_take_request(pDflRoot, pSrb, DFL_IO_REQUEST_CMD_GET_NVMD, pCaller);
    if (pIoRequest == nullptr) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    if (dfl_config_ioctl_lend(pDflRoot, pIoRequest, pNvmdInfo->dataLength) != DFL_SUCCESS) {
        DFL_DBG(1, "%s: cannot get dynamic dma mem.\n", pCaller);
        dfl_config_ioctl_give_back(pDflRoot, pIoRequest);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    pNvmdInfo->dmaAddrHigh = pIoRequest->dmaPhysAddrUpper;
    pNvmdInfo->dmaAddrLow = pIoRequest->dmaPhysAddrLower;
    dfl_config_ioctl_hold(pDflRoot, pIoRequest);
    if (dfl_comm_mpi_get_nvmd_data_cmd(pDflRoot, pIoRequest, pNvmdInfo) != DFL_SUCCESS) {
        DFL_DBG(1, "%s: send get_nvmd cmd failed.\n", pCaller);
        dfl_config_ioctl_give_back(pDflRoot, pIoRequest);
        return DFL_IOCTL_STATUS_FAILED;
    }
    return DFL_IOCTL_STATUS_SUCCESS;
}

// VPD: as much of the TWI device at 0xA8 as the data room holds.
u32 dfl_config_ioctl_get_vpd_info(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                  PSCSI_REQUEST_BLOCK pSrb) {
    if (pIoctlPayload->length < kVpdMinLength) {
        DFL_DBG(1, "dfl_config_ioctl_get_vpd_info: pIoctlPayload->length=%d\n",
                pIoctlPayload->length);
        return DFL_IOCTL_STATUS_REJECTED;
    }
    NvmdInfo_t nvmdInfo;
    osi_memset(&nvmdInfo, 0, sizeof(nvmdInfo));
    nvmdInfo.indirect = 1;
    nvmdInfo.twiAddress = NVMD_VPD_TWI_ADDRESS;
    nvmdInfo.twiPageSize = NVMD_VPD_TWI_PAGE_SIZE;
    nvmdInfo.nvmdType = NVMD_TWI;
    nvmdInfo.dataLength = dfl_config_ioctl_room(pIoctlPayload);
    return dfl_config_ioctl_read_nvmd(pDflRoot, pSrb, &nvmdInfo, "dfl_config_ioctl_get_vpd_info");
}
#endif

// A read's answer: for a management read, the status and the bytes into
// the payload and the SRB completed; for the driver's own read, its
// request given back (the loan stays the reader's).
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
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_SUCCESS;
    }
#if !DFL_DUMP_BUILD
    land_answer(pIoRequest, indirect, nvmdType, status);
    dfl_config_ioctl_complete(pDflRoot, pIoRequest, SRB_STATUS_SUCCESS);
#endif
    return DFL_SUCCESS;
}

u32 dfl_config_ioctl_get_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_get_device_state_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

#if !DFL_DUMP_BUILD
u32 dfl_config_ioctl_fw_flash_update_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_fw_flash_update_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_config_ioctl_set_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_set_nvmd_data_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_config_ioctl_set_dev_info_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_set_dev_info_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

// The TWI reader arrives with the rest of the non-volatile memory functions.
u32 dfl_config_ioctl_get_bios_sas_info(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    DFL_DBG(3, "dfl_config_ioctl_get_bios_sas_info: no BIOS SAS information read.\n");
    return 1;
}
#endif

DFL_END
