// The persistent binding index: hash buckets of device-map slots by
// device identifier, the search through them and the choice of a free slot.
//
// Identifiers come from outside: registry and BIOS records, and the IDENTIFY
// text of SATA disks, which need not be terminated inside its 60 bytes. So
// every read of an identifier stops at the end of its 64-byte field.
#include "domain/dfl_binding.h"

#include "controller/dfl_lifecycle.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"

DFL_BEGIN

static_assert(sizeof(Target_t::deviceIdentifier) == DFL_IDENTIFIER_SIZE,
              "a slot's identifier is an identifier field");
static_assert(sizeof(BindingEntry_t::identifier) == DFL_IDENTIFIER_SIZE,
              "a record's identifier is an identifier field");

namespace {

// Where the IDENTIFY data keeps the model number (words 27-46) and the
// serial number (words 10-19), already in reading order.
constexpr u32 kIdentifyModelOffset = 2 * ATA_ID_MODEL;
constexpr u32 kIdentifySerialOffset = 2 * ATA_ID_SERIAL;

u32 bounded_length(const char* pText, u32 size) {
    u32 n = 0;
    while (n < size && pText[n] != '\0') {
        n++;
    }
    return n;
}

// Case-insensitive comparison of the first `count` characters, as strings:
// both ending at the same place is a match. `count` never exceeds either
// field.
bool same_text(const char* pA, const char* pB, u32 count) {
    for (u32 i = 0; i < count; i++) {
        char a = osi_tolower(pA[i]);
        char b = osi_tolower(pB[i]);
        if (a != b) {
            return false;
        }
        if (a == '\0') {
            return true;
        }
    }
    return true;
}

bool is_sas(const Device_t* pDevice) {
    return pDevice->deviceType == DFL_DEVICE_TYPE_SAS;
}

// Does a stored identifier (a record's, or a slot's) name the device whose
// identifier in `mode` is `pDeviceId`?
bool identifier_matches(const Device_t* pDevice, u32 mode, const char* pStored, u32 storedSize,
                        const char* pDeviceId) {
    if (is_sas(pDevice) || mode != DFL_IDENTIFIER_BY_NAME) {
        return same_text(pStored, pDeviceId, DFL_IDENTIFIER_ADDRESS_LENGTH);
    }
    // A stored serial number alone is compared with the serial part.
    if (bounded_length(pStored, storedSize) == DFL_IDENTIFIER_SERIAL_LENGTH) {
        return same_text(pStored, pDeviceId + DFL_IDENTIFIER_MODEL_LENGTH,
                         DFL_IDENTIFIER_SERIAL_LENGTH);
    }
    return same_text(pStored, pDeviceId, DFL_IDENTIFIER_NAME_LENGTH);
}

Target_t* bucket_target(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, Target_t, bindingLink);
}

bool in_bucket(DflListEntry_t* pBucket, const Target_t* pTarget) {
    for (DflListEntry_t* e = pBucket->flink; e != pBucket; e = e->flink) {
        if (e == &pTarget->bindingLink) {
            return true;
        }
    }
    return false;
}

// A SATA device found by address or by phy is filed under its name from now
// on, so that it is found again when its address or phy changes.
void rekey_by_name(DflRoot_t* pDflRoot, Device_t* pDevice, Target_t* pTarget) {
    char name[DFL_IDENTIFIER_SIZE];
    if (dfl_config_convert_device_identifier_to_string(name, DFL_IDENTIFIER_BY_NAME, sizeof(name),
                                                       pDevice) != 0) {
        return;
    }
    char* pStored = pTarget->persistentBingding ? pTarget->pBindingEntry->identifier
                                                : pTarget->deviceIdentifier;
    osi_memcpy(pStored, name, DFL_IDENTIFIER_SIZE);
    dfl_list_remove(&pTarget->bindingLink);
    dfl_list_insert_head(&pDflRoot->bindingTable[dfl_config_identifier_hash_key(name)],
                         &pTarget->bindingLink);
}

} // namespace

void dfl_config_memory_initialize(DflRoot_t* pDflRoot) {
    for (DflListEntry_t& bucket : pDflRoot->bindingTable) {
        dfl_list_init(&bucket);
    }
    pDflRoot->bindingCount = 0;
    pDflRoot->bindingCapacity = DFL_BINDING_RECORDS;
}

u32 dfl_config_convert_device_identifier_to_string(char* pBuffer, u32 mode, u32 bufferLength,
                                                   const Device_t* pDevice) {
    if (pBuffer == nullptr || bufferLength < DFL_IDENTIFIER_MIN_SIZE || pDevice == nullptr) {
        DFL_DBG(4, "dfl_config_convert_device_identifier_to_string: error, invalid parameters.\n");
        return DFL_FAILURE;
    }
    if (mode != DFL_IDENTIFIER_BY_ADDRESS && mode != DFL_IDENTIFIER_BY_NAME &&
        mode != DFL_IDENTIFIER_BY_PHY) {
        DFL_DBG(4,
                "dfl_config_convert_device_identifier_to_string: error, invalid parameters, type: "
                "%d.\n",
                mode);
        return DFL_FAILURE;
    }
    osi_memset(pBuffer, 0, bufferLength);

    if (is_sas(pDevice)) {
        osi_sprintf(pBuffer, bufferLength, "%08x%08x",
                    pDevice->sasDeviceData.sasAddress.sasAddressHi,
                    pDevice->sasDeviceData.sasAddress.sasAddressLo);
    } else if (mode == DFL_IDENTIFIER_BY_ADDRESS) {
        osi_sprintf(pBuffer, bufferLength, "%08x%08x", pDevice->sasAddrHi, pDevice->sasAddrLo);
    } else if (mode == DFL_IDENTIFIER_BY_NAME) {
        const u8* pIdentify = pDevice->satDevData.identifyData;
        osi_memcpy(pBuffer, pIdentify + kIdentifyModelOffset, DFL_IDENTIFIER_MODEL_LENGTH);
        osi_memcpy(pBuffer + DFL_IDENTIFIER_MODEL_LENGTH, pIdentify + kIdentifySerialOffset,
                   DFL_IDENTIFIER_SERIAL_LENGTH);
        // The device's strings are meant to be space-padded; a NUL among
        // them would end the name early and make two disks of one model
        // look alike. The name has no terminator inside its 60 bytes.
        for (u32 i = 0; i < DFL_IDENTIFIER_MODEL_LENGTH + DFL_IDENTIFIER_SERIAL_LENGTH; i++) {
            if (pBuffer[i] == '\0') {
                pBuffer[i] = ' ';
            }
        }
    } else {
        osi_sprintf(pBuffer, bufferLength, "%08x%08x", 0xFFFFFFFFu,
                    static_cast<u32>((pDevice->regDevFlags & DFL_REG_DEV_FLAGS_PHY_MASK) >>
                                     DFL_REG_DEV_FLAGS_PHY_SHIFT));
    }
    return DFL_SUCCESS;
}

// The last four characters, each its digit value times 16^k from the end;
// letters count from 'A' = 0, so in effect only the last two characters
// (dump build: the last one) decide the bucket.
u32 dfl_config_identifier_hash_key(const char* pIdentifier) {
    u32 length = bounded_length(pIdentifier, DFL_IDENTIFIER_SIZE);
    u32 sum = 0;
    u32 weight = 1;
    for (u32 k = 0; k < 4 && k < length; k++) {
        sum += static_cast<u32>(osi_hexdigit_value(pIdentifier[length - 1 - k])) * weight;
        weight *= 16;
    }
    return sum % DFL_BINDING_BUCKETS;
}

Target_t* dfl_config_search_persistent_binding(DflRoot_t* pDflRoot, Device_t* pDevice, u32 mode,
                                               Target_t** ppTarget) {
    if (pDflRoot == nullptr || pDevice == nullptr || ppTarget == nullptr) {
        DFL_DBG(4,
                "dfl_config_search_persistent_binding: error, invalid pararmeters. pDflRoot=%p, "
                "pTarget=%p, *pTarget=%p.\n",
                static_cast<void*>(pDflRoot), static_cast<void*>(ppTarget),
                ppTarget != nullptr ? static_cast<void*>(*ppTarget) : nullptr);
        return nullptr;
    }
    char deviceId[DFL_IDENTIFIER_SIZE];
    if (dfl_config_convert_device_identifier_to_string(deviceId, mode, sizeof(deviceId), pDevice) !=
        0) {
        DFL_DBG(4, "dfl_config_search_persistent_binding: unable to get SAS/SATA device's "
                   "identifier string.\n");
        *ppTarget = nullptr;
        return nullptr;
    }

    u32 hashKey = dfl_config_identifier_hash_key(deviceId);
    DflListEntry_t* pBucket = &pDflRoot->bindingTable[hashKey];
    Target_t* pFound = nullptr;
    for (DflListEntry_t* e = pBucket->flink; e != pBucket; e = e->flink) {
        Target_t* pTarget = bucket_target(e);
        if (pTarget->valid) {
            continue;
        }
        const char* pStored = pTarget->deviceIdentifier;
        u32 storedSize = DFL_IDENTIFIER_SIZE;
        if (pTarget->persistentBingding) {
            const BindingEntry_t* pEntry = pTarget->pBindingEntry;
            if (pEntry == nullptr || !pEntry->valid) {
                DFL_DBG(4,
                        "dfl_config_search_persistent_binding: invalid persistent binding infor, "
                        "pTarget->PathId=%u, TargetId=%u, lun=%u.",
                        pTarget->pathId, pTarget->targetId, pTarget->lun);
                continue;
            }
            pStored = pEntry->identifier;
            if (pStored[0] == '0' && (pStored[1] == 'x' || pStored[1] == 'X')) {
                pStored += 2;
                storedSize -= 2;
            }
        }
        if (identifier_matches(pDevice, mode, pStored, storedSize, deviceId)) {
            pFound = pTarget;
            break;
        }
    }
    if (pFound == nullptr) {
        DFL_DBG(4, "dfl_config_search_persistent_binding: unable to find a free usable Target_t "
                   "instance.\n");
        *ppTarget = nullptr;
        return nullptr;
    }
    if (!is_sas(pDevice) && mode != DFL_IDENTIFIER_BY_NAME) {
        rekey_by_name(pDflRoot, pDevice, pFound);
    }
    *ppTarget = pFound;
    return pFound;
}

Target_t* dfl_config_get_free_target(DflRoot_t* pDflRoot, Device_t* pDevice, Target_t** ppTarget) {
    if (pDflRoot == nullptr || pDevice == nullptr || ppTarget == nullptr) {
        DFL_DBG(4,
                "dfl_config_get_free_target: error, invalid pararmeters. pDflRoot=%p, "
                "pTarget=%p, *pTarget=%p.\n",
                static_cast<void*>(pDflRoot), static_cast<void*>(ppTarget),
                ppTarget != nullptr ? static_cast<void*>(*ppTarget) : nullptr);
        return nullptr;
    }

    // The identifier modes that fit the device kind, in order.
    u32 modes[2];
    u32 modeCount = 0;
    if (is_sas(pDevice)) {
        modes[modeCount++] = DFL_IDENTIFIER_BY_ADDRESS;
    } else if (pDevice->directlyAttached) {
        modes[modeCount++] = DFL_IDENTIFIER_BY_PHY;
        modes[modeCount++] = DFL_IDENTIFIER_BY_NAME;
    } else {
        modes[modeCount++] = DFL_IDENTIFIER_BY_ADDRESS;
        modes[modeCount++] = DFL_IDENTIFIER_BY_NAME;
    }
    for (u32 i = 0; i < modeCount; i++) {
        if (dfl_config_search_persistent_binding(pDflRoot, pDevice, modes[i], ppTarget) !=
            nullptr) {
            DFL_DBG(4, "dfl_config_get_free_target: get persistent binding target instance "
                       "success.\n");
            return *ppTarget;
        }
    }

    // A slot never bound, else the first free slot that remembers another
    // device, which then forgets it.
    Target_t* pRemembered = nullptr;
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[p][t];
            if (pTarget->valid || pTarget->persistentBingding) {
                continue;
            }
            if (pTarget->bindingLink.flink == nullptr && pTarget->bindingLink.blink == nullptr) {
                *ppTarget = pTarget;
                return pTarget;
            }
            if (pRemembered == nullptr) {
                pRemembered = pTarget;
            }
        }
    }
    if (pRemembered != nullptr) {
        dfl_list_remove(&pRemembered->bindingLink);
        dfl_list_init(&pRemembered->outstandingList);
        pRemembered->numberOutstandingIOs = 0;
        *ppTarget = pRemembered;
        return pRemembered;
    }
    *ppTarget = nullptr;
    DFL_DBG(4, "dfl_config_get_free_target: unable to find a free usable Target_t instance.\n");
    return nullptr;
}

u32 dfl_config_add_target_to_binding_table(DflRoot_t* pDflRoot, Target_t* pTarget) {
    if (pDflRoot == nullptr || pTarget == nullptr) {
        DFL_DBG(4, "dfl_config_add_target_to_binding_table: error, invalid input parameters.\n");
        return DFL_FAILURE;
    }
    if (pTarget->persistentBingding) {
        DFL_DBG(4, "dfl_config_add_target_to_binding_table: persistent binding, return SUCCESS.\n");
        return DFL_SUCCESS;
    }
    u32 hashKey = dfl_config_identifier_hash_key(pTarget->deviceIdentifier);
    DflListEntry_t* pBucket = &pDflRoot->bindingTable[hashKey];
    if (in_bucket(pBucket, pTarget)) {
        return DFL_SUCCESS;
    }
    dfl_list_remove(&pTarget->bindingLink);
    dfl_list_insert_tail(pBucket, &pTarget->bindingLink);
    return DFL_SUCCESS;
}

#if !DFL_DUMP_BUILD
u32 dfl_config_apply_binding_records(DflRoot_t* pDflRoot) {
    u32 applied = 0;
    for (u32 i = 0; i < DFL_BINDING_RECORDS; i++) {
        BindingEntry_t* pEntry = &pDflRoot->dflConfig.persistentBinding[i];
        if (!pEntry->valid) {
            continue;
        }
        if (pEntry->pathId >= dfl_devmap_path_count() ||
            pEntry->targetId >= dfl_devmap_target_count()) {
            DFL_DBG(2,
                    "dfl_config_apply_binding_records: record %u names path %u, target %u "
                    "outside the device map, ignored.\n",
                    i, pEntry->pathId, pEntry->targetId);
            continue;
        }
        Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[pEntry->pathId][pEntry->targetId];
        pTarget->persistentBingding = 1;
        pTarget->pBindingEntry = pEntry;
        applied++;
        // Applied again (after a re-initialisation), the slot is not linked a
        // second time; one filed elsewhere meanwhile moves to the record's
        // bucket and is still counted once.
        DflListEntry_t* pBucket =
            &pDflRoot->bindingTable[dfl_config_identifier_hash_key(pEntry->identifier)];
        if (in_bucket(pBucket, pTarget)) {
            continue;
        }
        if (!dfl_list_linked(&pTarget->bindingLink)) {
            pDflRoot->bindingCount++;
        }
        dfl_list_remove(&pTarget->bindingLink);
        dfl_list_insert_head(pBucket, &pTarget->bindingLink);
    }
    return applied;
}
#endif

DFL_END
