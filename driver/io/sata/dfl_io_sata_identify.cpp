// IDENTIFY DEVICE: the request, its completion (the data stored in every
// path of the device, the device mapped, a directly attached device's port
// discovery ended), and the flags derived from the data.
#include "io/sata/dfl_io_sata_identify.h"

#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_scsi.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_start.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_translate.h"

DFL_BEGIN

namespace {

constexpr u32 kIdentifyRetries = 3;

// The serial and model numbers are kept in reading order: the bytes of each
// pair exchanged.
void swap_pairs(u8* p, u32 length) {
    for (u32 i = 0; i + 1 < length; i += 2) {
        u8 t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

void fill_identify(IORequest_t* pIoRequest, Device_t* pDevice) {
    pIoRequest->internalRequest = 1;
    pIoRequest->requestType = DFL_SATA_REQUEST_PIO_IN;
    pIoRequest->pTarget = pDevice->pTarget;
    pIoRequest->pDevice = pDevice;
    pIoRequest->pPortContext = pDevice->pPortContext;
    pIoRequest->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);
    pIoRequest->pScsiRequest = nullptr;
    pIoRequest->valid = 1;
    pIoRequest->ioAborted = 0;
    pIoRequest->abortAction = 0;
    pIoRequest->ioStarted = 1;
    pIoRequest->ioCompleted = 0;
    pIoRequest->retryCount = 0;
    pIoRequest->ioErrorRetryCount = 0;
    pIoRequest->ioAgeTicks = 0;
    pIoRequest->abortCount = 0;
    pIoRequest->ncqTagHeld = 0;
    pIoRequest->completionCB = dfl_io_sata_identify_CB;
    SataRequestBody_t* pBody = &pIoRequest->sataRequestBody;
    pIoRequest->sglPresent = 1;
    pBody->sgl.addressLow = pIoRequest->dmaPhysAddrLower;
    pBody->sgl.addressHigh = pIoRequest->dmaPhysAddrUpper;
    pBody->sgl.length = ATA_IDENTIFY_LENGTH;
    pBody->sgl.extension = 0;
    pBody->dataLength = ATA_IDENTIFY_LENGTH;
    pBody->flags = 0;
    pBody->reserved[0] = 0;
    pBody->reserved[1] = 0;
    pBody->pSatDevData = &pDevice->satDevData;
    dfl_io_sata_fis(pIoRequest, ATA_IDENTIFY_DEVICE);
}

// The data of one path stored and its flags derived, and its device-map
// slot taken.
void store_path(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pData) {
    SataDeviceData_t* pSat = &pDevice->satDevData;
    if (pData != pSat->identifyData) {
        osi_memcpy(pSat->identifyData, pData, ATA_IDENTIFY_LENGTH);
    }
    pSat->IDDeviceValid = 1;
    if (dfl_sasata_is_target(pDevice) && pDevice->pTarget == nullptr &&
        dfl_devmap_add_to_target(pDflRoot, pDevice) == nullptr) {
        DFL_DBG(2, "dfl_io_sata_identify_CB: add to devmap table failed.\n");
    }
}

#if !DFL_DUMP_BUILD
// A path still waiting for its registration answer has no handle to serve
// with: it takes the data and its slot when its registration is answered
// (or is identified itself), and is given up with no slot if it never is.
void store_other_paths(DflRoot_t* pDflRoot, Device_t* pDevice) {
    DflListEntry_t* pSelf = &pDevice->sameDeviceLink;
    for (DflListEntry_t* p = pSelf->flink; p != nullptr && p != pSelf; p = p->flink) {
        Device_t* pOther = DFL_CONTAINER_OF(p, Device_t, sameDeviceLink);
        if (!pOther->registered) {
            continue;
        }
        store_path(pDflRoot, pOther, pDevice->satDevData.identifyData);
        dfl_io_set_sata_devInfo(&pOther->satDevData, pOther->satDevData.identifyData);
    }
}
#endif

// A directly attached target is all its port has: its discovery is over.
void end_direct_discovery(DflRoot_t* pDflRoot, Device_t* pDevice) {
    Port_t* pPort = pDevice->pPortContext;
    if (!pDevice->directlyAttached || !dfl_sasata_is_target(pDevice) || pPort == nullptr) {
        return;
    }
    dfl_sasata_discovery_mark_ended(pPort);
#if DFL_DUMP_BUILD
    (void)pDflRoot;
#else
    osi_cb_discovery_done(pDflRoot);
    dfl_common_set_timer_request(pDflRoot, 1, osi_timer_cb_buschanged_notify, 0, 0, 0);
#endif
}

} // namespace

bool dfl_io_sata_is_identify(const IORequest_t* pIoRequest) {
    return pIoRequest->internalRequest == 1 && pIoRequest->requestType == DFL_SATA_REQUEST_PIO_IN &&
           pIoRequest->completionCB == dfl_io_sata_identify_CB;
}

u32 dfl_io_sata_identify_send(DflRoot_t* pDflRoot, Device_t* pDevice) {
#if DFL_DUMP_BUILD
    DFL_DBG(3, "dfl_io_sata_identify_send: start, pDevice = %p\n", static_cast<void*>(pDevice));
#endif
    if (pDevice == nullptr || pDevice->pPortContext == nullptr) {
        DFL_DBG(2, "dfl_io_sata_identify_send: null port\n");
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_io_sata_identify_send: pIoRequest = NULL!\n");
        return DFL_BUSY;
    }
    pIoRequest->dmaLength = 0;
    if (dfl_io_get_dynamic_dma_mem(&pDflRoot->ioMgr, &pIoRequest->dmaVirtAddr,
                                   &pIoRequest->dmaChunkIndex, &pIoRequest->dmaPhysAddrUpper,
                                   &pIoRequest->dmaPhysAddrLower, ATA_IDENTIFY_LENGTH) != 0) {
        DFL_DBG(2, "dfl_io_sata_identify_send: Failed to get DMA memory\n");
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    pIoRequest->dmaLength = ATA_IDENTIFY_LENGTH;
    fill_identify(pIoRequest, pDevice);
    // One command at a time: behind a request in flight it waits its turn.
    if (!dfl_list_empty(&pDevice->pendingIOs)) {
        pIoRequest->ioStarted = 0;
        dfl_list_insert_tail(&pDevice->pendingIOs, &pIoRequest->ListNodeIORequest);
        pDevice->numPendingIOs++;
        return DFL_SUCCESS;
    }
    u32 result = dfl_io_sata_start(pDflRoot, pIoRequest);
    if (result != 0) {
        dfl_io_free_dynamic_dma_mem(&pDflRoot->ioMgr, pIoRequest->dmaChunkIndex,
                                    pIoRequest->dmaLength);
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return result;
    }
    dfl_io_list_started(pIoRequest, pDevice, true);
    return DFL_SUCCESS;
}

u32 dfl_io_sata_identify_CB(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u8* pFis,
                            u32 param, u8* pFisData) {
    (void)status;
    (void)pFisData;
    Device_t* pDevice = pIoRequest->pDevice;
    SataDeviceData_t* pSat = &pDevice->satDevData;
    if (pSat->IDDeviceValid == 1) {
        DFL_DBG(3, "dfl_io_sata_identify_CB: IDDeviceValid has been set yet\n");
        dfl_io_done(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD, nullptr);
        return DFL_SUCCESS;
    }
    if (pFis != nullptr || param != 0) {
        DFL_DBG(3, "dfl_io_sata_identify_CB: The identify command was not processed successfully "
                   "by the devcie\n");
        if (pIoRequest->ioErrorRetryCount >= kIdentifyRetries) {
            // The disk refuses it: a directly attached one is dropped.
            pDevice->identifyRefused = 1;
            if (pDevice->directlyAttached) {
                dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
            }
            dfl_io_done(pDflRoot, pIoRequest, IOFailed, IO_DETAIL_GIVEN_UP, nullptr);
        } else {
            pIoRequest->ioErrorRetryCount++;
            dfl_io_list_started(pIoRequest, pDevice, true);
            pIoRequest->ioStarted = 0;
        }
        return DFL_FAILURE;
    }
    const u8* pData = static_cast<const u8*>(pIoRequest->dmaVirtAddr);
    osi_memcpy(pSat->identifyData, pData, ATA_IDENTIFY_LENGTH);
    swap_pairs(pSat->identifyData + 2 * ATA_ID_SERIAL, ATA_ID_SERIAL_BYTES);
    swap_pairs(pSat->identifyData + 2 * ATA_ID_MODEL, ATA_ID_MODEL_BYTES);
    dfl_io_set_sata_devInfo(pSat, pData);
    store_path(pDflRoot, pDevice, pSat->identifyData);
#if !DFL_DUMP_BUILD
    store_other_paths(pDflRoot, pDevice);
#endif
    end_direct_discovery(pDflRoot, pDevice);
    dfl_io_done(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD, nullptr);
#if DFL_DUMP_BUILD
    DFL_DBG(3, "dfl_io_sata_identify_CB: set dev finished\n");
#endif
    return DFL_SUCCESS;
}

// ---- the flags ---------------------------------------------------------------------------------

namespace {

// A flag from one IDENTIFY bit, and its line when it is set.
u32 flag(const u8* id, u32 word, u32 bit, const char* pYesLine) {
    bool on = dfl_ata_id_bit(id, word, bit);
    if (on) {
        DFL_DBG(4, "%s", pYesLine);
    }
    return on ? 1 : 0;
}

} // namespace

void dfl_io_set_sata_devInfo(SataDeviceData_t* pSat, const u8* id) {
    pSat->satFormatState = 0;
    pSat->satNCQ =
        flag(id, ATA_ID_SATA_CAPABILITIES, 8, "dfl_io_set_sata_devInfo: device supports NCQ\n");
    pSat->sat48BitSupport = dfl_ata_id_bit(id, ATA_ID_COMMAND_SET_2, 10) &&
                                    dfl_ata_id_bit(id, ATA_ID_COMMAND_ENABLED_2, 10)
                                ? 1
                                : 0;
    if (pSat->sat48BitSupport) {
        DFL_DBG(4, "dfl_io_set_sata_devInfo: support 48 bit addressing\n");
    }
    pSat->satSMARTEnabled =
        flag(id, ATA_ID_COMMAND_ENABLED_1, 0, "dfl_io_set_sata_devInfo: SMART enabled\n");
    pSat->satRemovableMedia =
        flag(id, ATA_ID_COMMAND_SET_1, 2, "dfl_io_set_sata_devInfo: removable media supported\n");
    pSat->satDMASupport =
        flag(id, ATA_ID_CAPABILITIES, 8, "dfl_io_set_sata_devInfo: DMA supported\n");
    pSat->satDMAEnabled = (dfl_ata_id_word(id, ATA_ID_UDMA_MODES) & 0x7F7F) != 0 ? 1 : 0;
    if (pSat->satDMAEnabled) {
        DFL_DBG(4, "dfl_io_set_sata_devInfo: DMA enabled\n");
    }
    pSat->MaxUserAddrSectors = dfl_ata_id_dword(id, ATA_ID_LBA28_SECTORS);
    pSat->satWriteCacheEnabled =
        flag(id, ATA_ID_COMMAND_ENABLED_1, 5, "dfl_io_set_sata_devInfo: write cache enabled\n");
    pSat->satLookAheadEnabled =
        flag(id, ATA_ID_COMMAND_ENABLED_1, 6, "dfl_io_set_sata_devInfo: look ahead enabled\n");
    pSat->satWWNSupport =
        flag(id, ATA_ID_COMMAND_DEFAULT, 8, "dfl_io_set_sata_devInfo: world wide name supported\n");
    // Media status is asked for, and ejects allowed, once the removable
    // media feature set is enabled.
    pSat->satMediaStatusEnabled =
        pSat->satRemovableMedia && dfl_ata_id_bit(id, ATA_ID_COMMAND_ENABLED_1, 2) ? 1 : 0;
    u32 depth = (dfl_ata_id_word(id, ATA_ID_QUEUE_DEPTH) & 0x1F) + 1;
    pSat->sataNCQMaxIO = depth < ATA_NCQ_TAGS ? depth : ATA_NCQ_TAGS;
    flag(id, ATA_ID_COMMAND_SET_EXT, 1, "dfl_io_set_sata_devInfo: SMART self-test supported\n");
    flag(id, ATA_ID_COMMAND_SET_1, 0, "dfl_io_set_sata_devInfo: SMART feature set supported\n");
    flag(id, ATA_ID_COMMAND_ENABLED_1, 2, "dfl_io_set_sata_devInfo: removable media enabled\n");
}

DFL_END
