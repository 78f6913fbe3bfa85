// Adapter, port, phy and target information, the performance counters and
// the debug level: answered at once from the driver's own records. Each
// reply is laid whole into the payload's data room, which the dispatcher
// has found inside the request's buffer and the minimum length makes large
// enough.
#include "management/dfl_info.h"

#include <cstddef>

#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "controller/dfl_comm_transport.h"
#include "io/dfl_io.h"

// Each function serves one management request in place: the payload's `data` brings in the
// selectors, such as a port id or a target address, and carries out the reply. Apart from the two
// debug level functions, they first hold `length` against a minimum, which is the 19 bytes ahead
// of `data` plus the size of the reply. A selector has to be read before the reply is cleared or
// stored, since both use the same bytes. Lists are packed as they are walked and get their count
// last. Every path ends in `answer`, and the debug level is the one driver setting written here.
DFL_BEGIN

#if !DFL_DUMP_BUILD
namespace {

// Stores the status in the payload and returns the same value, so that the application and the
// calling dispatcher see one result. It leaves `length` alone; a function that wants another
// length sets it before calling.
u32 answer(IoctlPayload_t* pIoctlPayload, u32 status) {
    pIoctlPayload->status = static_cast<u16>(status);
    return status;
}

// The lists, the attributes and the performance data refuse a short
// payload and leave its `length` as it was.
bool long_enough(const IoctlPayload_t* pIoctlPayload, u32 minimum, const char* pCaller) {
    // The minimum covers the whole reply, not just the part in use: 119 for the port list is 19 +
    // 100, even when a single port is valid. Callers can therefore clear and fill the full
    // structure without further bounds checks.
    if (pIoctlPayload->length >= minimum) {
        return true;
    }
    DFL_DBG(1, "%s: length is too short:0x%02x\n", pCaller, pIoctlPayload->length);
    return false;
}

// Replies are laid byte for byte: the data room need not be aligned.
template <typename Record>
void put_record(u8* pAt, const Record& record) {
    // The whole object is copied, reserved bytes included, so a caller must have set or cleared
    // every byte of the record first, or stack contents would reach the application.
    osi_memcpy(pAt, &record, sizeof(record));
}

// Where card flags land in the adapter state word; `inRecovery` twice.
struct StateBit_t {
    u32 flagId;
    u32 stateBit;
};

// A flag that is to show up in two places needs two rows, as each row sets one bit. The shutdown
// bit has no row because it comes from a callback of its own, and the processor states are two-bit
// fields rather than flags.
const StateBit_t kStateBits[] = {
    {DFL_CARD_FLAG_INITIALIZED, DFL_INFO_STATE_INITIALIZED},
    {DFL_CARD_FLAG_CAN_SEND_IO, DFL_INFO_STATE_CAN_SEND_IO},
    {DFL_CARD_FLAG_READY_NOTIFY, DFL_INFO_STATE_READY_NOTIFY},
    {DFL_CARD_FLAG_ID3, DFL_INFO_STATE_ID3},
    {DFL_CARD_FLAG_ID2, DFL_INFO_STATE_ID2},
    {DFL_CARD_FLAG_IN_RECOVERY, DFL_INFO_STATE_IN_RECOVERY},
    {DFL_CARD_FLAG_HW_RESET_DONE, DFL_INFO_STATE_HW_RESET_DONE},
    {DFL_CARD_FLAG_IN_RECOVERY, DFL_INFO_STATE_IN_RECOVERY_2},
    {DFL_CARD_FLAG_RECOVERY_FAILED, DFL_INFO_STATE_RECOVERY_FAILED},
    {DFL_CARD_FLAG_DPC_ENABLED, DFL_INFO_STATE_DPC_ENABLED},
    {DFL_CARD_FLAG_LINK_DOWN_TIMEOUT, DFL_INFO_STATE_LINK_DOWN_TIMEOUT},
};

// The named bits of the state word: card flags and the processors' states.
u32 hba_state_bits(DflRoot_t* pDflRoot) {
    // Built from zero on each call, so a flag that is no longer set reads as 0 in the reply. The
    // caller merges the result into the request's word.
    u32 state = 0;
    for (const StateBit_t& b : kStateBits) {
        if (osi_cb_get_card_flag(pDflRoot, b.flagId)) {
            state |= b.stateBit;
        }
    }
    if (osi_cb_card_is_shut_down(pDflRoot)) {
        state |= DFL_INFO_STATE_SHUTDOWN;
    }
    HwMgr_t* pHw = &pDflRoot->hwMgr;
    // Masking before the shift keeps the other scratch pad bits out of the neighbouring fields.
    // With 3 in the low bits of SCRATCH_PAD1 and 1 in those of SCRATCH_PAD2, the two fields add
    // 0x3000 and 0x10000.
    state |= (hw_reg_read32(pHw, SCRATCH_PAD1) & DFL_INFO_STATE_PROCESSOR_STATE)
             << DFL_INFO_STATE_AAP_SHIFT;
    state |= (hw_reg_read32(pHw, SCRATCH_PAD2) & DFL_INFO_STATE_PROCESSOR_STATE)
             << DFL_INFO_STATE_IOP_SHIFT;
    return state;
}

// The port id a target's device sits on, or none.
bool device_port_id(const Target_t* pTarget, u32* pPortId) {
    // A valid map entry may have no device bound to it. `*pPortId` is then left unwritten, so the
    // caller must test the result before using it.
    if (pTarget->pDevice == nullptr) {
        return false;
    }
    *pPortId = pTarget->pDevice->portId;
    return true;
}

// A target without a device reports type 0 instead of being left out of the reply.
u32 device_type_of(const Target_t* pTarget) {
    return pTarget->pDevice ? pTarget->pDevice->deviceType : 0;
}

// Whether a mapped target counts in the performance data: SATA devices and
// SAS end devices.
bool counts_for_performance(const Target_t* pTarget) {
    // A target without a device has no type to judge by and is not counted; a SAS device of any
    // other kind than an end device is left out as well.
    const Device_t* pDevice = pTarget->pDevice;
    if (pDevice == nullptr) {
        return false;
    }
    return pDevice->deviceType == DFL_DEVICE_TYPE_SATA ||
           (pDevice->deviceType == DFL_DEVICE_TYPE_SAS && pDevice->SASSpecDeviceType == 1);
}

// Fills only the queue part of a reply that the caller has already cleared, so pairs beyond the
// configured queues stay 0.
void put_queue_pairs(DflRoot_t* pDflRoot, u8* pData) {
    const DflConfig_t* pConfig = &pDflRoot->dflConfig;
    CommMgr_t* pComm = &pDflRoot->commMgr;
    u32 inbound = pConfig->NumInboundQueues;
    u32 outbound = pConfig->NumOutboundQueues;
    // Two limits apply: the 64 pairs that the reply has room for, and DFL_MAX_QUEUES for the
    // driver's own queue arrays. The reported counts are the limited ones, so they match the pairs
    // that follow.
    inbound = inbound < DFL_INFO_PERF_QUEUES ? inbound : DFL_INFO_PERF_QUEUES;
    outbound = outbound < DFL_INFO_PERF_QUEUES ? outbound : DFL_INFO_PERF_QUEUES;
    inbound = inbound < DFL_MAX_QUEUES ? inbound : DFL_MAX_QUEUES;
    outbound = outbound < DFL_MAX_QUEUES ? outbound : DFL_MAX_QUEUES;
    dfl_put_le32(pData + offsetof(InfoPerformance_t, inboundQueues), inbound);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, outboundQueues), outbound);
    for (u32 i = 0; i < inbound; i++) {
        const InboundQueue_t* pQueue = &pComm->inboundQueue[i];
        InfoQueuePair_t pair;
        pair.producer = pQueue->producerIdx;
        // On an inbound queue the driver produces and the controller consumes, so the producer
        // index is the driver's own and the consumer index comes from shared memory. A queue whose
        // shadow is not set up reports 0. Pair 2 lands at offset 36 + 2 * 8 = 52.
        pair.consumer = pQueue->pCIShadow ? dfl_comm_read_shared(pQueue->pCIShadow) : 0;
        put_record(pData + offsetof(InfoPerformance_t, inbound) + i * sizeof(pair), pair);
    }
    for (u32 i = 0; i < outbound; i++) {
        const OutboundQueue_t* pQueue = &pComm->outboundQueue[i];
        InfoQueuePair_t pair;
        // The roles are reversed on an outbound queue: here the producer index is the shared one
        // and the consumer index is the driver's.
        pair.producer = pQueue->pPIShadow ? dfl_comm_read_shared(pQueue->pPIShadow) : 0;
        pair.consumer = pQueue->consumerIdx;
        put_record(pData + offsetof(InfoPerformance_t, outbound) + i * sizeof(pair), pair);
    }
}

} // namespace

u32 dfl_config_ioctl_get_hba_state(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (pIoctlPayload->length < DFL_INFO_HBA_STATE_MIN_LENGTH) {
        DFL_DBG(1, "dfl_config_ioctl_get_hba_state: small buffer! pIoctlPayload length is %d\n",
                pIoctlPayload->length);
        // Unlike the functions that use `long_enough`, this one and the firmware version report a
        // short payload with `length` 0.
        pIoctlPayload->length = 0;
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    InfoHbaState_t reply;
    // The request's bytes are loaded first because part of its state word survives into the reply.
    osi_memcpy(&reply, pIoctlPayload->data, sizeof(reply));
    reply.cardIndex = osi_cb_get_card_index(pDflRoot);
    // Bits 0 to 19 are replaced and bits 20 to 31 are kept: a request carrying 0x12345678 keeps
    // 0x12300000, and the current state is put below it. Named bits without a source, such as 14
    // and 15, come back as 0.
    reply.state = (reply.state & ~DFL_INFO_STATE_NAMED) | hba_state_bits(pDflRoot);
    put_record(pIoctlPayload->data, reply);
    // The reply is as long as the smallest request.
    pIoctlPayload->length = DFL_INFO_HBA_STATE_MIN_LENGTH;
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_get_fw_version(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (pIoctlPayload->length < DFL_INFO_FW_VERSION_MIN_LENGTH) {
        DFL_DBG(1, "dfl_config_ioctl_get_fw_version: small buffer! pIoctlPayload length is %d\n",
                pIoctlPayload->length);
        pIoctlPayload->length = 0;
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    const MpiConfigTable_t* pTable = &pDflRoot->mpiConfigTable;
    // The lowest byte holds the release type in its low half and the variant in its high half:
    // type 2 with variant 1 gives 0x12. The numbers then rise from sub-minor to major, so that the
    // four bytes read as a little-endian word have the major number on top.
    u8 version[DFL_INFO_FW_VERSION_LENGTH] = {
        static_cast<u8>(pTable->firmwareReleaseType | pTable->firmwareReleaseVariant << 4),
        pTable->firmwareSubMinorReleaseNumber,
        pTable->firmwareMinorReleaseNumber,
        pTable->firmwareMajorReleaseNumber,
    };
    osi_memcpy(pIoctlPayload->data, version, sizeof(version));
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_get_dbg_level(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    (void)pDflRoot;
    // Only this byte of `data` is written; the others go back as they came.
    pIoctlPayload->data[DFL_INFO_DEBUG_LEVEL_BYTE] = static_cast<u8>(gDebgLevel);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

// One level for the whole driver, every adapter.
u32 dfl_config_ioctl_set_dbg_level(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    (void)pDflRoot;
    u32 level = pIoctlPayload->data[DFL_INFO_DEBUG_LEVEL_BYTE];
    // The value comes from an unsigned byte, so the upper bound is the only one to check. Level 4
    // is accepted; 5 fails and leaves the current level in force.
    if (level > DFL_INFO_DEBUG_LEVEL_MAX) {
        DFL_DBG(1, "dfl_config_ioctl_set_dbg_level:dbg_level over range:%d\n", level);
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_FAILED);
    }
    gDebgLevel = level;
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_list_ports(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_LIST_PORTS_MIN_LENGTH,
                     "dfl_config_ioctl_list_ports")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    u8* pData = pIoctlPayload->data;
    // Clearing the full list makes the entries behind the last written one read as 0.
    osi_memset(pData, 0, sizeof(InfoPortList_t));
    u32 count = 0;
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        const Port_t* pPort = &pDflRoot->sasataMgr.habPorts[i];
        if (pPort->valid != 1) {
            continue;
        }
        InfoPortEntry_t entry;
        osi_memset(&entry, 0, sizeof(entry));
        entry.portState = pPort->portState;
        entry.portIndex = pPort->portIndex;
        entry.portId = pPort->portId;
        entry.count = pPort->count;
        // Entries are packed by `count`, not by slot: if only slots 0 and 3 are valid, they land
        // at offsets 4 and 16 and the count is 2. `portIndex` and `portId` tell the application
        // which port an entry describes.
        put_record(pData + offsetof(InfoPortList_t, entry) + count * sizeof(entry), entry);
        count++;
    }
    dfl_put_le32(pData + offsetof(InfoPortList_t, count), count);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_get_port_attr(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_PORT_ATTR_MIN_LENGTH,
                     "dfl_config_ioctl_get_port_attr")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    // Taken out before the reply is stored, which overwrites this byte.
    u8 portId = pIoctlPayload->data[DFL_INFO_PORT_FILTER_BYTE];
    InfoPortAttr_t reply;
    // An id that no valid port carries still succeeds, with a reply of all zeros.
    osi_memset(&reply, 0, sizeof(reply));
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        const Port_t* pPort = &pDflRoot->sasataMgr.habPorts[i];
        if (pPort->valid != 1 || pPort->portId != portId) {
            continue;
        }
        reply.count = pPort->count;
        reply.sasLocalAddressHi = pPort->sasLocalAddressHi;
        reply.sasLocalAddressLo = pPort->sasLocalAddressLo;
        reply.sasRemoteAddressHi = pPort->sasRemoteAddressHi;
        reply.sasRemoteAddressLo = pPort->sasRemoteAddressLo;
        osi_memcpy(reply.phyMap, pPort->phyMap, sizeof(reply.phyMap));
        reply.linkRate = pPort->linkRate;
        reply.portIndex = pPort->portIndex;
        reply.portId = pPort->portId;
        reply.portState = pPort->portState;
        reply.directAttatchedSASEndDevice = pPort->directAttatchedSASEndDevice;
        break;
    }
    put_record(pIoctlPayload->data, reply);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_list_phys(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_LIST_PHYS_MIN_LENGTH, "dfl_config_ioctl_list_phys")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    u8* pData = pIoctlPayload->data;
    osi_memset(pData, 0, sizeof(InfoPhyList_t));
    u32 count = 0;
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        const Phy_t* pPhy = &pDflRoot->sasataMgr.phys[i];
        if (pPhy->phyUp != 1) {
            continue;
        }
        InfoPhyEntry_t entry;
        osi_memset(&entry, 0, sizeof(entry));
        entry.phyId = pPhy->phyId;
        // A phy can be up without being tied to a port; its port id is then given as 0.
        entry.portId = pPhy->pPort ? pPhy->pPort->portId : 0;
        entry.phyState = pPhy->phyState;
        put_record(pData + offsetof(InfoPhyList_t, entry) + count * sizeof(entry), entry);
        count++;
    }
    dfl_put_le32(pData + offsetof(InfoPhyList_t, count), count);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_get_phy_attr(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_PHY_ATTR_MIN_LENGTH,
                     "dfl_config_ioctl_get_phy_attr")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    u8 phyId = pIoctlPayload->data[DFL_INFO_PORT_FILTER_BYTE];
    InfoPhyAttr_t reply;
    osi_memset(&reply, 0, sizeof(reply));
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        const Phy_t* pPhy = &pDflRoot->sasataMgr.phys[i];
        // The id is matched against the record's own `phyId`, not the array position, and a phy
        // that is down is treated like an unknown id: zeros and success.
        if (pPhy->phyUp != 1 || pPhy->phyId != phyId) {
            continue;
        }
        reply.portId = pPhy->pPort ? pPhy->pPort->portId : 0;
        reply.sasAddressHi = pPhy->sasAddressHi;
        reply.sasAddressLo = pPhy->sasAddressLo;
        reply.phyState = pPhy->phyState;
        reply.phyId = pPhy->phyId;
        break;
    }
    put_record(pIoctlPayload->data, reply);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

// At most 255 entries fit the reply: the walk stops there, and the count
// says how many were written.
u32 dfl_config_ioctl_list_tgts(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_LIST_TGTS_MIN_LENGTH, "dfl_config_ioctl_list_tgts")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    u8* pData = pIoctlPayload->data;
    // The filter must be read before the list is cleared, as its byte lies inside the list's count
    // field.
    u32 filter = pData[DFL_INFO_PORT_FILTER_BYTE];
    // In a byte, only 255 is above the limit. A filter of 254 still means port id 254 and nothing
    // else.
    bool allPorts = filter > DFL_INFO_TARGET_ALL_PORTS;
    osi_memset(pData, 0, sizeof(InfoTargetList_t));
    u32 count = 0;
    for (u32 path = 0; path < DFL_DEVMAP_PATHS; path++) {
        for (u32 target = 0; target < DFL_DEVMAP_TARGETS; target++) {
            const Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[path][target];
            u32 portId = 0;
            // With a port filter, a target without a device can't match and is skipped; with 255
            // it is listed with device type 0.
            if (pTarget->valid != 1 ||
                (!allPorts && (!device_port_id(pTarget, &portId) || portId != filter))) {
                continue;
            }
            // Tested only once another matching target is found, so exactly 255 matches end
            // normally without the message. The last entry that fits starts at 4 + 254 * 80 =
            // 20324 and ends at the list's 20404 bytes.
            if (count == DFL_INFO_TARGET_LIST_ENTRIES) {
                DFL_DBG(1,
                        "dfl_config_ioctl_list_tgts: more than %d targets, the rest not listed.\n",
                        DFL_INFO_TARGET_LIST_ENTRIES);
                dfl_put_le32(pData + offsetof(InfoTargetList_t, count), count);
                return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
            }
            InfoTargetEntry_t entry;
            osi_memset(&entry, 0, sizeof(entry));
            entry.pathId = pTarget->pathId;
            entry.targetId = pTarget->targetId;
            entry.lun = pTarget->lun;
            osi_memcpy(entry.deviceIdentifier, pTarget->deviceIdentifier,
                       sizeof(entry.deviceIdentifier));
            entry.deviceType = device_type_of(pTarget);
            put_record(pData + offsetof(InfoTargetList_t, entry) + count * sizeof(entry), entry);
            count++;
        }
    }
    dfl_put_le32(pData + offsetof(InfoTargetList_t, count), count);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_get_tgt_attr(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_TGT_ATTR_MIN_LENGTH,
                     "dfl_config_ioctl_get_tgt_attr")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    u32 path = pIoctlPayload->data[0];
    u32 target = pIoctlPayload->data[1];
    u32 lun = pIoctlPayload->data[2];
    InfoTargetAttr_t reply;
    osi_memset(&reply, 0, sizeof(reply));
    // Path and target come from the application and index the map, so both must be in range before
    // the entry is touched. The lun is only compared, never used as an index.
    if (path < DFL_DEVMAP_PATHS && target < DFL_DEVMAP_TARGETS) {
        const Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[path][target];
        // The entry must also carry the address it was looked up by. Otherwise the reply stays all
        // zeros, still with success.
        if (pTarget->valid == 1 && pTarget->pathId == path && pTarget->targetId == target &&
            pTarget->lun == lun) {
            reply.pathId = pTarget->pathId;
            reply.targetId = pTarget->targetId;
            reply.lun = pTarget->lun;
            reply.deviceState = pTarget->deviceState;
            reply.deviceType = device_type_of(pTarget);
            osi_memcpy(reply.deviceIdentifier, pTarget->deviceIdentifier,
                       sizeof(reply.deviceIdentifier));
        }
    }
    put_record(pIoctlPayload->data, reply);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}

u32 dfl_config_ioctl_show_performance_param(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (!long_enough(pIoctlPayload, DFL_INFO_PERFORMANCE_MIN_LENGTH,
                     "dfl_config_ioctl_show_performance_param")) {
        return answer(pIoctlPayload, DFL_IOCTL_STATUS_REJECTED);
    }
    u8* pData = pIoctlPayload->data;
    osi_memset(pData, 0, sizeof(InfoPerformance_t));
    u32 received = 0;
    u32 processed = 0;
    osi_cb_get_request_counts(&received, &processed);
    // An empty free list means that every host tag is taken at this moment.
    bool allTagsInUse = dfl_list_empty(&pDflRoot->ioMgr.freeHostTagList);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, allHostTagsInUse), allTagsInUse ? 1 : 0);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, isrCount), pDflRoot->isrCount);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, dpcEnterCount), pDflRoot->dpcEnterCount);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, dpcExitCount), pDflRoot->dpcExitCount);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, recvCount), received);
    dfl_put_le32(pData + offsetof(InfoPerformance_t, processCount), processed);
    put_queue_pairs(pDflRoot, pData);
    u32 count = 0;
    // Both loops test the count, so the walk ends at 256 entries, where the array ends: 1060 + 256
    // * 8 = 3108 bytes. Targets beyond that are dropped without a message, unlike in the target
    // list.
    for (u32 path = 0; path < DFL_DEVMAP_PATHS && count < DFL_INFO_PERF_TARGETS; path++) {
        for (u32 t = 0; t < DFL_DEVMAP_TARGETS && count < DFL_INFO_PERF_TARGETS; t++) {
            const Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[path][t];
            if (pTarget->valid != 1 || !counts_for_performance(pTarget)) {
                continue;
            }
            InfoPerfTarget_t entry;
            osi_memset(&entry, 0, sizeof(entry));
            entry.pathId = pTarget->pathId;
            entry.targetId = pTarget->targetId;
            entry.lun = pTarget->lun;
            entry.numberOutstandingIOs = pTarget->numberOutstandingIOs;
            put_record(pData + offsetof(InfoPerformance_t, target) + count * sizeof(entry), entry);
            count++;
            DFL_DBG(1, "dfl_config_ioctl_show_performance_param: targetNum = %d\n", count);
        }
    }
    // Written after the walk because `targetCount` lies ahead of the entries and is known only
    // now.
    dfl_put_le32(pData + offsetof(InfoPerformance_t, targetCount), count);
    return answer(pIoctlPayload, DFL_IOCTL_STATUS_SUCCESS);
}
#endif

DFL_END
