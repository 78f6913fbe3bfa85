// The adapter's SAS address and the BIOS SAS information, read at
// initialisation on a pooled request, the answer awaited by polling.
#include "management/dfl_sas_address.h"

#include "controller/dfl_commands.h"
#include "controller/dfl_hw.h"
#include "dfl_bytes.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"
#include "management/dfl_ioctl_command.h"
#include "management/dfl_nvmd.h"

DFL_BEGIN

namespace {

// One initialisation read: the pool request that carries its tag, and the
// reader's own record of its loan (the answer gives the request back, and
// that clears the request's loan fields).
struct InitRead_t {
    IORequest_t* pIoRequest;
    u32 tag;
    void* pVirt;
    u64 chunkIndex;
    u32 physUpper;
    u32 physLower;
    u32 length;
};

// What a read says when it cannot be sent, each line with its level.
struct InitReadTexts_t {
    u32 level;
    const char* pNoRequest;
    const char* pNoDma;
    const char* pNotSent;
};

// Takes a pool request, lends `length` zeroed bytes and sends GET_NVMD_DATA
// for that many bytes of TWI device `twiAddress` (bus 0, page-size code 2)
// from offset 0. 0 sent; 1 not, with everything it took given back.
u32 init_read_send(DflRoot_t* pDflRoot, u32 twiAddress, u32 length, InitRead_t* pRead,
                   const InitReadTexts_t* pTexts) {
    IORequest_t* pIoRequest = dfl_comm_get_command_request(pDflRoot, DFL_IO_REQUEST_CMD_GET_NVMD);
    if (pIoRequest == nullptr) {
        DFL_DBG(pTexts->level, "%s", pTexts->pNoRequest);
        return DFL_FAILURE;
    }
    // A pool record keeps what its last use left: the answer tells the
    // driver's own reads from management requests by the SRB.
    pIoRequest->pSrb = nullptr;
    pIoRequest->inboundQueueIndex = 0;
    pIoRequest->outboundQueueIndex = 0;
    pIoRequest->dmaLength = 0;
    pRead->pIoRequest = pIoRequest;
    pRead->tag = pIoRequest->hostTag;
    pRead->length = length;
    if (dfl_io_get_dynamic_dma_mem(&pDflRoot->ioMgr, &pRead->pVirt, &pRead->chunkIndex,
                                   &pRead->physUpper, &pRead->physLower, length) != DFL_SUCCESS) {
        DFL_DBG(pTexts->level, "%s", pTexts->pNoDma);
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    NvmdInfo_t nvmdInfo;
    osi_memset(&nvmdInfo, 0, sizeof(nvmdInfo));
    nvmdInfo.indirect = 1;
    nvmdInfo.nvmdType = NVMD_TWI;
    nvmdInfo.twiAddress = twiAddress;
    nvmdInfo.twiPageSize = NVMD_VPD_TWI_PAGE_SIZE;
    nvmdInfo.dmaAddrHigh = pRead->physUpper;
    nvmdInfo.dmaAddrLow = pRead->physLower;
    nvmdInfo.dataLength = length;
    if (dfl_comm_mpi_get_nvmd_data_cmd(pDflRoot, pIoRequest, &nvmdInfo) != DFL_SUCCESS) {
        DFL_DBG(pTexts->level, "%s", pTexts->pNotSent);
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        dfl_io_free_dynamic_dma_mem(&pDflRoot->ioMgr, pRead->chunkIndex, length);
        return DFL_FAILURE;
    }
    return DFL_SUCCESS;
}

// Drains every outbound queue until the first word of the loan is no
// longer 0, at most DFL_INIT_READ_POLLS times, 10 ms apart. Returns the
// polls left: 0 when the block never came.
u32 init_read_wait(DflRoot_t* pDflRoot, const InitRead_t* pRead) {
    const volatile u32* pFirstWord = static_cast<const volatile u32*>(pRead->pVirt);
    u32 count = DFL_INIT_READ_POLLS;
    for (; count > 0; count--) {
        dfl_interrupt_poll_all_vectors(pDflRoot);
        if (*pFirstWord != 0) {
            break;
        }
        osi_delay_us(DFL_INIT_READ_POLL_US);
    }
    return count;
}

// The loan comes back now, unless the request still waits for its answer:
// the controller may then still write into it, so it stays lent, recorded
// in the request, and the answer returns it.
void init_read_finish(DflRoot_t* pDflRoot, const InitRead_t* pRead) {
    IORequest_t* pIoRequest =
        dfl_config_ioctl_request_of_tag(pDflRoot, pRead->tag, DFL_IO_REQUEST_CMD_GET_NVMD);
    if (pIoRequest == pRead->pIoRequest) {
        pIoRequest->dmaVirtAddr = pRead->pVirt;
        pIoRequest->dmaChunkIndex = pRead->chunkIndex;
        pIoRequest->dmaPhysAddrUpper = pRead->physUpper;
        pIoRequest->dmaPhysAddrLower = pRead->physLower;
        pIoRequest->dmaLength = pRead->length;
        return;
    }
    dfl_io_free_dynamic_dma_mem(&pDflRoot->ioMgr, pRead->chunkIndex, pRead->length);
}

#if DFL_DUMP_BUILD
#define DFL_SAS_ADDRESS_LEVEL 4
#else
#define DFL_SAS_ADDRESS_LEVEL 3
#endif

const InitReadTexts_t kSasAddressTexts = {
    3,
    "dfl_config_ioctl_get_hba_sas_addr: no request can be got.\n",
    "dfl_config_ioctl_get_hba_sas_addr: cannot get dynamic dma mem.\n",
    "dfl_config_ioctl_get_hba_sas_addr: send get_nvmd cmd failed.\n",
};

// Every phy carries the adapter's address.
void set_adapter_address(DflRoot_t* pDflRoot, const u8* pBlock) {
    DflConfig_t* pConfig = &pDflRoot->dflConfig;
    u32 high = dfl_le32(pBlock + DFL_SAS_ADDRESS_BLOCK_HIGH);
    u32 low = dfl_le32(pBlock + DFL_SAS_ADDRESS_BLOCK_LOW);
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        pConfig->phyParms[i].sasAddressHigh = high;
        pConfig->phyParms[i].sasAddressLow = low;
    }
    DFL_DBG(DFL_SAS_ADDRESS_LEVEL,
            "dfl_config_ioctl_get_hba_sas_addr: sasAddrHi/Lo:0x%08x, 0x%08x\n", high, low);
    DFL_DBG(DFL_SAS_ADDRESS_LEVEL,
            "dfl_config_ioctl_get_hba_sas_addr: sasAddrHi/Lo:0x%08x, 0x%08x\n",
            pConfig->phyParms[0].sasAddressHigh, pConfig->phyParms[0].sasAddressLow);
}

#if !DFL_DUMP_BUILD
const InitReadTexts_t kBiosInfoTexts = {
    1,
    "dfl_config_ioctl_get_bios_sas_info: no iorequest can be got.\n",
    "dfl_config_ioctl_get_bios_sas_info: cannot get dynamic dma mem.\n",
    "dfl_config_ioctl_get_bios_sas_info: send get_nvmd cmd failed.\n",
};

// Disk i's record at (path 0, target i, lun 0): the one there gets the
// disk's identifier, or else the first free record is made for it.
void bind_bios_disk(DflConfig_t* pConfig, u32 index, const char* pIdentifier) {
    BindingEntry_t* pFree = nullptr;
    for (u32 k = 0; k < DFL_BINDING_RECORDS; k++) {
        BindingEntry_t* pEntry = &pConfig->persistentBinding[k];
        if (pEntry->valid == 0) {
            if (pFree == nullptr) {
                pFree = pEntry;
            }
            continue;
        }
        if (pEntry->pathId == 0 && pEntry->targetId == index && pEntry->lun == 0) {
            osi_memcpy(pEntry->identifier, pIdentifier, sizeof(pEntry->identifier));
            return;
        }
    }
    if (pFree == nullptr) {
        return;
    }
    pFree->pathId = 0;
    pFree->targetId = static_cast<u8>(index);
    pFree->lun = 0;
    osi_memcpy(pFree->identifier, pIdentifier, sizeof(pFree->identifier));
    pFree->valid = 1;
}

// 0 when the block is valid and its disks are bound; 1 when it is not.
u32 bind_bios_disks(DflRoot_t* pDflRoot, const u8* pBlock) {
    BiosSasInfo_t info;
    osi_memcpy(&info, pBlock, sizeof(info));
    if (info.signature != DFL_BIOS_INFO_SIGNATURE) {
        DFL_DBG(1, "dfl_config_ioctl_get_bios_sas_info: error! signature NOT match: 0x%08x\n",
                info.signature);
        return DFL_FAILURE;
    }
    if (info.diskCount > DFL_BIOS_INFO_MAX_DISKS) {
        DFL_DBG(1, "dfl_config_ioctl_get_bios_sas_info: error! disk num over range: 0x%02x\n",
                info.diskCount);
        return DFL_FAILURE;
    }
    for (u32 i = 0; i < info.diskCount; i++) {
        u32 high = info.disk[i].sasAddressHi;
        u32 low = info.disk[i].sasAddressLo;
        DFL_DBG(1, "dfl_config_ioctl_get_bios_sas_info: disk[%d]:Hi/Lo: 0x%08x/0x%08x\n", i, high,
                low);
        char identifier[sizeof(BindingEntry_t::identifier)];
        osi_memset(identifier, 0, sizeof(identifier));
        osi_sprintf(identifier, sizeof(identifier), "%08x%08x", high, low);
        bind_bios_disk(&pDflRoot->dflConfig, i, identifier);
    }
    return DFL_SUCCESS;
}
#endif

} // namespace

u32 dfl_config_ioctl_get_hba_sas_addr(DflRoot_t* pDflRoot) {
    InitRead_t read;
    if (init_read_send(pDflRoot, NVMD_VPD_TWI_ADDRESS, DFL_SAS_ADDRESS_BLOCK_LENGTH, &read,
                       &kSasAddressTexts) != DFL_SUCCESS) {
        return DFL_FAILURE;
    }
    u32 count = init_read_wait(pDflRoot, &read);
    if (count != 0) {
        set_adapter_address(pDflRoot, static_cast<const u8*>(read.pVirt));
    }
    DFL_DBG(DFL_SAS_ADDRESS_LEVEL, "dfl_config_ioctl_get_hba_sas_addr: count= %d\n", count);
    init_read_finish(pDflRoot, &read);
    return DFL_SUCCESS;
}

#if !DFL_DUMP_BUILD
u32 dfl_config_ioctl_get_bios_sas_info(DflRoot_t* pDflRoot) {
    InitRead_t read;
    if (init_read_send(pDflRoot, DFL_BIOS_INFO_TWI_ADDRESS, DFL_BIOS_INFO_LENGTH, &read,
                       &kBiosInfoTexts) != DFL_SUCCESS) {
        return DFL_FAILURE;
    }
    u32 count = init_read_wait(pDflRoot, &read);
    if (count != 0) {
        u8 block[DFL_BIOS_INFO_LENGTH];
        osi_memcpy(block, read.pVirt, sizeof(block));
        if (bind_bios_disks(pDflRoot, block) != DFL_SUCCESS) {
            init_read_finish(pDflRoot, &read);
            return DFL_FAILURE;
        }
    }
    DFL_DBG(1, "dfl_config_ioctl_get_bios_sas_info: count= %d\n", count);
    init_read_finish(pDflRoot, &read);
    return DFL_SUCCESS;
}
#endif

DFL_END
