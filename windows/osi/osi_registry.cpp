// The configuration template: its defaults in both builds and, in the normal
// build, the walk of the service's "\Parameters" key that overrides them.
//
// Registry contents are outside input. The walk therefore bounds its depth,
// refuses (rather than cuts) key paths that do not fit, closes every key it
// opens, keeps every string terminated, type-checks its direct queries, and
// takes queue geometry and trace sizes only within what their consumers can
// hold.
#include <storport.h>
#include <wdm.h>

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "management/dfl_mem_trace.h"
#include "osi_registry.h"

DFL_BEGIN

DflConfig_t gConfigTemplate;

#if DFL_DUMP_BUILD
u32 gDumpPortCount;
u32 gDumpDmaChunkSize;
u32 gDumpDmaChunkQuota;
u32 gDumpPathCount;
u32 gDumpTargetCount;
u32 gDumpInboundQueues;
u32 gDumpOutboundQueues;
u32 gDumpHostTagBound;
#else
char gRegistryPath[OSI_REGISTRY_PATH_SIZE];
char gServiceName[OSI_SERVICE_NAME_SIZE];
#endif

namespace {

// The defaults of both builds; the dump build's column differs in a few
// sizes and counts.
void osi_fill_defaults(DflConfig_t* p) {
    osi_memset(p, 0, sizeof(*p));
    p->NumberOfRequests = 0;
    p->LoginWaitTime = 30;
    p->InitialHoldTime = 40;
    p->DeviceRemovalWaitTime = 40;
#if DFL_DUMP_BUILD
    p->DebugLevel = 0;
    p->MaxActiveIO = 64;
    p->IBQueueNumElements = 16;
    p->OBQueueNumElements = 16;
    p->TraceBufferSize = 1;
    p->EventLogOption1 = 1;
    p->EventLogOption2 = 1;
    p->aap1EventLogSize = 1;
    p->iopEventLogSize = 1;
    p->MaxPorts = 2;
#else
    p->DebugLevel = 2;
    p->MaxActiveIO = 512;
    p->IBQueueNumElements = 512;
    p->OBQueueNumElements = 512;
    p->TraceBufferSize = 0x10000;
    p->EventLogOption1 = 3;
    p->EventLogOption2 = 3;
    p->aap1EventLogSize = 512;
    p->iopEventLogSize = 512;
    p->MaxPorts = 8;
#endif
    p->MaxTargets = 256;
    p->UsecsPerTick = 1000000;
    p->EnableEDC = 0;
    p->physicalBreaks = 255;
    p->eventLogOptions = 0x33;
    p->NumInboundQueues = 1;
    p->NumOutboundQueues = 1;
    p->IBQueueElementSize = 64;
    p->OBQueueElementSize = 64;
    p->TraceDestination = 1;
    p->TraceMask = 0xFFFFFFFFu;
    p->SystemLog = 1;
    for (u32 i = 0; i < DFL_MAX_QUEUES; i++) {
        p->OBQueueInterruptEnable[i] = 1;
    }
    p->resetHoldTime = 5;
    p->portRecoveryTime = 20;
    p->interruptVectorInfo = 3;
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        p->phyParms[i].sasAddressHigh = 0x11223344u;
        p->phyParms[i].sasAddressLow = 0x55667788u;
        p->phyParms[i].LinkRate = 7;
        p->phyParms[i].Mode = 3;
        p->phyParms[i].StpIdleTime = 35;
    }
    p->numPhys = 8;
    p->OpenRejectCmdRetries = 128;
    p->OpenRejectDataRetries = 128;
    p->SataHeadOfLineTimeout = 5;
}

} // namespace

#if DFL_DUMP_BUILD

void osi_set_default_config_h(DflConfig_t* pTemplate) {
    osi_fill_defaults(pTemplate);
    gDumpPortCount = 8;
    gDumpDmaChunkSize = 128;
    gDumpDmaChunkQuota = 64;
    gDumpPathCount = 1;
    gDumpTargetCount = 64;
    gDumpInboundQueues = 1;
    gDumpOutboundQueues = 1;
    gDumpHostTagBound = 256;
    gDebgLevel = 3;
}

#else // normal build

namespace {

// Enumeration records are read into buffers of this size, zeroed first.
#define OSI_REGISTRY_INFO_SIZE 128
// A value line "name=value" and a subkey path are built in buffers of the
// registry path's size.
#define OSI_REGISTRY_LINE_SIZE OSI_REGISTRY_PATH_SIZE

// Two different fillings of a DWORD target: a direct query leaves the
// target unchanged when the value is absent, and no value equals both.
#define OSI_DWORD_SENTINEL_1   0xA5A5A5A5u
#define OSI_DWORD_SENTINEL_2   0x5A5A5A5Au

// The accepted queue geometry keeps every ring (depth x element size) below
// 2^30 bytes, so no ring length can wrap 32 bits.
static_assert(static_cast<u64>(DFL_QUEUE_DEPTH_MAX) * DFL_QUEUE_ELEMENT_SIZE_MAX <= 0xFFFFFFFFull,
              "a queue ring must fit 32 bits");

union RegistryInfoBuffer {
    KEY_BASIC_INFORMATION key;
    KEY_VALUE_BASIC_INFORMATION value;
    u8 bytes[OSI_REGISTRY_INFO_SIZE];
};

const char kDeviceCategory[] = "Device";
const char kBindingCategory[] = "PersistentBinding";
const char kPhyCategory[] = "PhyParms";

enum GeneralSetting {
    kDebugLevel,
    kNumberOfRequests,
    kLoginWaitTime,
    kInitialHoldTime,
    kDeviceRemovalWaitTime,
    kPhysicalBreaks,
    kMaxTargets,
    kUsecsPerTick,
    kEnableEDC,
    kMaxActiveIO,
    kNumInboundQueues,
    kNumOutboundQueues,
    kIBQueueNumElements,
    kIBQueueElementSize,
    kOBQueueNumElements,
    kOBQueueElementSize,
    kTraceBufferSize,
    kTraceDestination,
    kTraceMask,
    kEventLogOption1,
    kEventLogOption2,
    kSystemLog,
    kIBQueuePriority,
    kOBQueueInterruptCount,
    kOBQueueInterruptDelay,
    kOBQueueInterruptEnable,
    kIntReassertionOpt,
    kMaxPorts,
    kRemapOpenRejectNoDestination,
    kOpenRejectCmdRetries,
    kOpenRejectDataRetries,
    kSataHeadOfLineTimeout,
};

struct GeneralName {
    const char* name;
    GeneralSetting setting;
    bool wholeName; // else the literal is a prefix of the value name
};

// Compared in this order; the first match wins.
const GeneralName kGeneralNames[] = {
    {"DebugLevel", kDebugLevel, false},
    {"NumberOfRequests", kNumberOfRequests, false},
    {"LoginWaitTime", kLoginWaitTime, false},
    {"InitialHoldTime", kInitialHoldTime, false},
    {"DeviceRemovalWaitTime", kDeviceRemovalWaitTime, false},
    {"PhysicalBreadks", kPhysicalBreaks, false},
    {"MaxTargets", kMaxTargets, false},
    {"UsecsPerTick", kUsecsPerTick, false},
    {"EnableEDC", kEnableEDC, false},
    {"MaxActiveIO", kMaxActiveIO, false},
    {"NumInboundQueues", kNumInboundQueues, false},
    {"NumOutboundQueues", kNumOutboundQueues, false},
    {"IBQueueNumElements", kIBQueueNumElements, false},
    {"IBQueueElementSize", kIBQueueElementSize, false},
    {"OBQueueNumElements", kOBQueueNumElements, false},
    {"OBQueueElementSize", kOBQueueElementSize, false},
    {"TraceBufferSize", kTraceBufferSize, true},
    {"TraceDestination", kTraceDestination, false},
    {"TraceMask", kTraceMask, false},
    {"EventLogOption1", kEventLogOption1, false},
    {"EventLogOption2", kEventLogOption2, false},
    {"SystemLog", kSystemLog, false},
    {"IBQueuePriority", kIBQueuePriority, false},
    {"OBQueueInterruptCount", kOBQueueInterruptCount, false},
    {"OBQueueInterruptDelay", kOBQueueInterruptDelay, false},
    {"OBQueueInterruptEnable", kOBQueueInterruptEnable, false},
    {"IntReassertionOpt", kIntReassertionOpt, false},
    {"MaxPorts", kMaxPorts, false},
    {"RemapOpenRejectNoDestination", kRemapOpenRejectNoDestination, false},
    {"OpenRejectCmdRetries", kOpenRejectCmdRetries, false},
    {"OpenRejectDataRetries", kOpenRejectDataRetries, false},
    {"SataHeadOfLineTimeout", kSataHeadOfLineTimeout, false},
};

bool osi_starts_with(const char* pText, const char* pPrefix) {
    return osi_strncmp(pText, pPrefix, osi_strlen(pPrefix)) == 0;
}

bool osi_same_text(const char* pA, const char* pB) {
    return osi_strncmp(pA, pB, osi_strlen(pB) + 1) == 0;
}

// A queue depth that fits the 16-bit field of the queue tables; a ring of
// one element can never carry a message.
bool osi_queue_depth_ok(const char* pName, u32 number) {
    if (number >= DFL_QUEUE_DEPTH_MIN && number <= DFL_QUEUE_DEPTH_MAX) {
        return true;
    }
    DFL_DBG(2, "SetRegConfigurationValue: %s = %u refused, a queue depth is %u to %u.\n", pName,
            number, DFL_QUEUE_DEPTH_MIN, DFL_QUEUE_DEPTH_MAX);
    return false;
}

// An element size that fits the 14-bit field, holds a message and keeps
// element headers 4-byte aligned.
bool osi_queue_element_size_ok(const char* pName, u32 number) {
    if (number >= DFL_QUEUE_ELEMENT_SIZE_MIN && number <= DFL_QUEUE_ELEMENT_SIZE_MAX &&
        number % 4 == 0) {
        return true;
    }
    DFL_DBG(2,
            "SetRegConfigurationValue: %s = %u refused, an element size is a multiple of 4 "
            "from %u to %u.\n",
            pName, number, DFL_QUEUE_ELEMENT_SIZE_MIN, DFL_QUEUE_ELEMENT_SIZE_MAX);
    return false;
}

void osi_set_binding(DflConfig_t* pTemplate, const char* pName, const char* pValue) {
    const char* pFirst = osi_strchr(pName, ':');
    const char* pSecond = pFirst ? osi_strchr(pFirst + 1, ':') : nullptr;
    if (pSecond == nullptr) {
        return;
    }
    BindingEntry_t* pEntry = &pTemplate->persistentBinding[DFL_BINDING_RECORDS - 1];
    for (u32 i = 0; i < DFL_BINDING_RECORDS; i++) {
        if (pTemplate->persistentBinding[i].valid == 0) {
            pEntry = &pTemplate->persistentBinding[i];
            break;
        }
    }
    pEntry->pathId = static_cast<u8>(osi_strtoul(pName, nullptr, 0));
    pEntry->targetId = static_cast<u8>(osi_strtoul(pFirst + 1, nullptr, 0));
    pEntry->lun = static_cast<u8>(osi_strtoul(pSecond + 1, nullptr, 0));
    osi_strncpy(pEntry->identifier, sizeof(pEntry->identifier), pValue,
                sizeof(pEntry->identifier) - 1);
    pEntry->valid = 1;
}

void osi_set_phy_parm(DflConfig_t* pTemplate, const char* pName, const char* pCategory,
                      u32 number) {
    u32 phy = osi_strtoul(pCategory + osi_strlen(kPhyCategory), nullptr, 0);
    if (phy >= DFL_MAX_PHYS) {
        return;
    }
    DflPhyParms_t* pPhy = &pTemplate->phyParms[phy];
    if (osi_starts_with(pName, "LinkRate")) {
        pPhy->LinkRate = static_cast<u16>(number);
    } else if (osi_starts_with(pName, "Mode")) {
        pPhy->Mode = static_cast<u16>(number);
    } else if (osi_starts_with(pName, "StpIdleTime")) {
        u16 idle = static_cast<u16>(number);
        pPhy->StpIdleTime = idle < 5 ? 5 : idle;
    }
}

void osi_set_general(DflConfig_t* p, const GeneralName& general, const char* pName, u32 number) {
    // The per-queue arrays take the queue number that follows the literal.
    u32 queue = osi_strtoul(pName + osi_strlen(general.name), nullptr, 0);
    switch (general.setting) {
        case kDebugLevel:
            p->DebugLevel = static_cast<u16>(number);
            gDebgLevel = number;
            DFL_DBG(1, "gDebgLevel = %d\n", gDebgLevel);
            break;
        case kNumberOfRequests:
            p->NumberOfRequests = static_cast<u16>(number);
            break;
        case kLoginWaitTime:
            p->LoginWaitTime = static_cast<u16>(number);
            break;
        case kInitialHoldTime:
            p->InitialHoldTime = static_cast<u16>(number);
            break;
        case kDeviceRemovalWaitTime:
            p->DeviceRemovalWaitTime = static_cast<u16>(number);
            break;
        case kPhysicalBreaks:
            p->physicalBreaks = number & 0xFFFFu;
            DFL_DBG(3, "Set physicalBreaks = %d.\n", p->physicalBreaks);
            break;
        case kMaxTargets:
            if ((number & 0xFFFFu) != 0) {
                p->MaxTargets = static_cast<u16>(number);
            }
            break;
        case kUsecsPerTick:
            if (number != 0) {
                p->UsecsPerTick = number;
            }
            break;
        case kEnableEDC:
            p->EnableEDC = static_cast<u16>(number);
            break;
        case kMaxActiveIO:
            if ((number & 0xFFFFu) != 0) {
                p->MaxActiveIO = static_cast<u16>(number);
            }
            break;
        case kNumInboundQueues:
        case kNumOutboundQueues: {
            u16 count = static_cast<u16>(number);
            if (count >= 1 && count <= DFL_MAX_QUEUES) {
                (general.setting == kNumInboundQueues ? p->NumInboundQueues
                                                      : p->NumOutboundQueues) = count;
            }
            break;
        }
        case kIBQueueNumElements:
        case kOBQueueNumElements:
            if (number != 0 && osi_queue_depth_ok(general.name, number)) {
                (general.setting == kIBQueueNumElements ? p->IBQueueNumElements
                                                        : p->OBQueueNumElements) = number;
            }
            break;
        case kIBQueueElementSize:
        case kOBQueueElementSize:
            if (number != 0 && osi_queue_element_size_ok(general.name, number)) {
                (general.setting == kIBQueueElementSize ? p->IBQueueElementSize
                                                        : p->OBQueueElementSize) = number;
            }
            break;
        case kTraceBufferSize:
            // 0 turns the trace off; anything else must hold one record.
            if (number != 0 && number < sizeof(MemTraceRecord_t)) {
                DFL_DBG(2,
                        "SetRegConfigurationValue: TraceBufferSize = %u refused, below one "
                        "%u-byte trace record.\n",
                        number, static_cast<u32>(sizeof(MemTraceRecord_t)));
                break;
            }
            p->TraceBufferSize = number;
            break;
        case kTraceDestination:
            p->TraceDestination = static_cast<u8>(number);
            break;
        case kTraceMask:
            p->TraceMask = number;
            break;
        case kEventLogOption1:
            p->EventLogOption1 = static_cast<u16>(number);
            break;
        case kEventLogOption2:
            p->EventLogOption2 = static_cast<u16>(number);
            break;
        case kSystemLog:
            if (number == 0 || number == 1) {
                p->SystemLog = number;
            }
            break;
        case kIBQueuePriority:
            if (queue < DFL_MAX_QUEUES) {
                p->IBQueuePriority[queue] = static_cast<u8>(number);
            }
            break;
        case kOBQueueInterruptCount:
            if (queue < DFL_MAX_QUEUES) {
                p->OBQueueInterruptCount[queue] = static_cast<u8>(number);
            }
            break;
        case kOBQueueInterruptDelay:
            if (queue < DFL_MAX_QUEUES) {
                p->OBQueueInterruptDelay[queue] = static_cast<u16>(number);
            }
            break;
        case kOBQueueInterruptEnable:
            if (queue < DFL_MAX_QUEUES) {
                p->OBQueueInterruptEnable[queue] = static_cast<u8>(number);
            }
            break;
        case kIntReassertionOpt:
            p->IntReassertionOpt = static_cast<u16>(number);
            break;
        case kMaxPorts:
            p->MaxPorts = static_cast<u8>(number);
            p->sasReinitializeFlag |= DFL_SAS_REINIT_MAX_PORTS;
            break;
        case kRemapOpenRejectNoDestination:
            p->RemapOpenRejectNoDestination = static_cast<u8>(number);
            if (p->RemapOpenRejectNoDestination != 0) {
                p->sasReinitializeFlag |= DFL_SAS_REINIT_REMAP_OPEN_REJECT;
            }
            break;
        case kOpenRejectCmdRetries:
            p->OpenRejectCmdRetries = static_cast<u16>(number);
            p->sasReinitializeFlag |= DFL_SAS_REINIT_OPEN_REJECT_CMD;
            break;
        case kOpenRejectDataRetries:
            p->OpenRejectDataRetries = static_cast<u16>(number);
            p->sasReinitializeFlag |= DFL_SAS_REINIT_OPEN_REJECT_DATA;
            break;
        case kSataHeadOfLineTimeout:
            p->SataHeadOfLineTimeout = static_cast<u16>(number);
            p->sasReinitializeFlag |= DFL_SAS_REINIT_SATA_HOL_TIMEOUT;
            break;
    }
}

// A counted UTF-16 copy of an ANSI text, released with RtlFreeUnicodeString.
NTSTATUS osi_to_unicode(const char* pText, UNICODE_STRING* pUnicode) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, pText);
    pUnicode->Buffer = nullptr;
    pUnicode->Length = 0;
    pUnicode->MaximumLength = 0;
    return RtlAnsiStringToUnicodeString(pUnicode, &ansi, TRUE);
}

// The name of an enumerated key or value as ANSI text. The record must leave
// room for the terminator that the zeroed buffer would give the name; a name
// that fills the record is skipped like one that overflows it.
NTSTATUS osi_record_name(const WCHAR* pName, ULONG nameBytes, ULONG headerBytes,
                         ANSI_STRING* pAnsi) {
    if (nameBytes > OSI_REGISTRY_INFO_SIZE - sizeof(WCHAR) - headerBytes) {
        return STATUS_NAME_TOO_LONG;
    }
    UNICODE_STRING name;
    name.Buffer = const_cast<WCHAR*>(pName);
    name.Length = static_cast<USHORT>(nameBytes);
    name.MaximumLength = static_cast<USHORT>(nameBytes);
    return RtlUnicodeStringToAnsiString(pAnsi, &name, TRUE);
}

// Values of one key, each as a "name=value" line for the parser.
void osi_parse_values(DflConfig_t* pTemplate, HANDLE key, const char* pKeyPath,
                      const char* pCategory) {
    for (ULONG index = 0;; index++) {
        RegistryInfoBuffer info;
        osi_memset(&info, 0, sizeof(info));
        ULONG resultLength = 0;
        NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation, &info,
                                              OSI_REGISTRY_INFO_SIZE, &resultLength);
        if (status != STATUS_SUCCESS) {
            if (status != STATUS_NO_MORE_ENTRIES) {
                DFL_DBG(2, "RegEnumeratedKeys: ZwEnumerateKey failed! status=0x%x, index=0x%x\n",
                        static_cast<u32>(status), static_cast<u32>(index));
            }
            return;
        }
        ANSI_STRING name;
        status = osi_record_name(info.value.Name, info.value.NameLength,
                                 offsetof(KEY_VALUE_BASIC_INFORMATION, Name), &name);
        if (status == STATUS_NAME_TOO_LONG) {
            DFL_DBG(2, "RegEnumeratedKeys: value name too long, index=0x%x skipped\n",
                    static_cast<u32>(index));
            continue;
        }
        if (!NT_SUCCESS(status)) {
            DFL_DBG(2, "RegEnumeratedKeys: RtlUnicodeStringToAnsiString failed! status=0x%x\n",
                    static_cast<u32>(status));
            continue;
        }
        char line[OSI_REGISTRY_LINE_SIZE];
        bool haveLine = false;
        if (info.value.Type == REG_SZ) {
            osi_sprintf(line, sizeof(line), "%s=", name.Buffer);
            u32 used = osi_strlen(line);
            u32 room = sizeof(line) - used;
            // A string that does not fit with its terminator leaves the value empty.
            osi_read_registry_string(pKeyPath, name.Buffer, &room, line + used,
                                     sizeof(line) - used);
            haveLine = true;
        } else if (info.value.Type == REG_DWORD) {
            u32 value = 0;
            if (osi_read_registry_dword(pKeyPath, name.Buffer, &value)) {
                osi_sprintf(line, sizeof(line), "%s=%u", name.Buffer, value);
                haveLine = true;
            }
        }
        RtlFreeAnsiString(&name);
        if (haveLine) {
            SetRegConfigurationValue(pTemplate, line, pCategory);
        }
    }
}

// Subkeys of one key, each walked in turn with its name as the category.
void osi_walk_subkeys(DflConfig_t* pTemplate, HANDLE key, const char* pKeyPath, u32 depth) {
    for (ULONG index = 0;; index++) {
        RegistryInfoBuffer info;
        osi_memset(&info, 0, sizeof(info));
        ULONG resultLength = 0;
        NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, &info,
                                         OSI_REGISTRY_INFO_SIZE, &resultLength);
        if (status != STATUS_SUCCESS) {
            if (status != STATUS_NO_MORE_ENTRIES) {
                DFL_DBG(2,
                        "RegGetEnumeratedParam: ZwEnumerateKey failed! status=0x%x, index=0x%x\n",
                        static_cast<u32>(status), static_cast<u32>(index));
            }
            return;
        }
        ANSI_STRING name;
        status = osi_record_name(info.key.Name, info.key.NameLength,
                                 offsetof(KEY_BASIC_INFORMATION, Name), &name);
        if (status == STATUS_NAME_TOO_LONG) {
            DFL_DBG(2, "RegEnumeratedKeys: subkey name too long, index=0x%x skipped\n",
                    static_cast<u32>(index));
            continue;
        }
        if (!NT_SUCCESS(status)) {
            DFL_DBG(2, "RegEnumeratedKeys: RtlUnicodeStringToAnsiString failed! status=0x%x\n",
                    static_cast<u32>(status));
            continue;
        }
        if (depth >= OSI_REGISTRY_MAX_DEPTH) {
            DFL_DBG(2, "RegEnumeratedKeys: subkey [%s] of [%s] is deeper than %u levels, skipped\n",
                    name.Buffer, pKeyPath, OSI_REGISTRY_MAX_DEPTH);
        } else if (osi_strlen(pKeyPath) + 1 + osi_strlen(name.Buffer) >= OSI_REGISTRY_PATH_SIZE) {
            // A cut path could name another key, or this one again.
            DFL_DBG(2, "RegEnumeratedKeys: path of subkey [%s] is too long, skipped\n",
                    name.Buffer);
        } else {
            char path[OSI_REGISTRY_PATH_SIZE];
            osi_sprintf(path, sizeof(path), "%s\\%s", pKeyPath, name.Buffer);
            RegEnumeratedKeys(pTemplate, path, name.Buffer, depth + 1);
        }
        RtlFreeAnsiString(&name);
    }
}

} // namespace

void osi_set_default_config(DflConfig_t* pTemplate) {
    osi_fill_defaults(pTemplate);
}

void osi_get_service_name(PCUNICODE_STRING pRegistryPath) {
    gRegistryPath[0] = '\0';
    gServiceName[0] = '\0';
    if (pRegistryPath == nullptr || pRegistryPath->Buffer == nullptr) {
        return;
    }
    ANSI_STRING ansi;
    ansi.Buffer = nullptr;
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, pRegistryPath, TRUE))) {
        return;
    }
    osi_strncpy(gRegistryPath, sizeof(gRegistryPath), ansi.Buffer, sizeof(gRegistryPath) - 1);
    const char* pLast = nullptr;
    for (const char* p = ansi.Buffer; *p != '\0'; p++) {
        if (*p == '\\') {
            pLast = p;
        }
    }
    if (pLast != nullptr) {
        osi_strncpy(gServiceName, sizeof(gServiceName), pLast + 1, sizeof(gServiceName) - 1);
    }
    RtlFreeAnsiString(&ansi);
}

NTSTATUS ReadRegistryConfig(DflConfig_t* pTemplate, char* pPathBuffer) {
    static const char kServices[] = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\";
    static const char kParameters[] = "\\Parameters";
    if (osi_strlen(kServices) + osi_strlen(gServiceName) + osi_strlen(kParameters) >=
        OSI_REGISTRY_PATH_SIZE) {
        DFL_DBG(2, "ReadRegistryConfig: service name too long, registry not read\n");
        return STATUS_NAME_TOO_LONG;
    }
    osi_sprintf(pPathBuffer, OSI_REGISTRY_PATH_SIZE, "%s%s%s", kServices, gServiceName,
                kParameters);
    DFL_DBG(3, "ReadRegistryConfig: regBaseServices = [%s]\n", pPathBuffer);
    return RegEnumeratedKeys(pTemplate, pPathBuffer, kDeviceCategory, 0);
}

NTSTATUS RegEnumeratedKeys(DflConfig_t* pTemplate, const char* pKeyPath, const char* pUpCatalogyKey,
                           u32 depth) {
    UNICODE_STRING keyName;
    NTSTATUS status = osi_to_unicode(pKeyPath, &keyName);
    if (!NT_SUCCESS(status)) {
        DFL_DBG(2, "RegEnumeratedKeys: RtlAnsiStringToUnicodeString failed! status=0x%x\n",
                static_cast<u32>(status));
        return status;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    status = ZwOpenKey(&key, KEY_READ, &attributes);
    RtlFreeUnicodeString(&keyName);
    if (!NT_SUCCESS(status)) {
        DFL_DBG(2, "RegEnumeratedKeys: ZwOpenKey failed! status 0x%x\n", static_cast<u32>(status));
        return status;
    }
    // Values first, then each subkey with all of its values and subkeys.
    osi_parse_values(pTemplate, key, pKeyPath, pUpCatalogyKey);
    osi_walk_subkeys(pTemplate, key, pKeyPath, depth);
    ZwClose(key);
    return STATUS_SUCCESS;
}

void SetRegConfigurationValue(DflConfig_t* pTemplate, const char* pText,
                              const char* pUpCatalogyKey) {
    const char* pEquals = osi_strchr(pText, '=');
    if (pEquals == nullptr) {
        DFL_DBG(2, "SetRegConfigurationValue: invalud data string.\n");
        return;
    }
    char name[OSI_REGISTRY_LINE_SIZE];
    osi_strncpy(name, sizeof(name), pText, static_cast<u32>(pEquals - pText));
    const char* pValue = pEquals + 1;
    DFL_DBG(3, "SetRegConfigurationValue: name = [%s], value = [%s], category = [%s]\n", name,
            pValue, pUpCatalogyKey);

    u32 number = osi_strtoul(pValue, nullptr, 0);
    if (osi_same_text(pUpCatalogyKey, kBindingCategory)) {
        osi_set_binding(pTemplate, name, pValue);
    } else if (osi_starts_with(pUpCatalogyKey, kPhyCategory)) {
        osi_set_phy_parm(pTemplate, name, pUpCatalogyKey, number);
    } else if (osi_starts_with(name, "HwIntCoalControl")) {
        pTemplate->HwIntCoalControl = static_cast<u16>(number);
    } else if (osi_starts_with(name, "HwIntCoalTimer")) {
        pTemplate->HwIntCoalTimer = static_cast<u16>(number);
    }

    // Every category: the general settings, first match only.
    for (const GeneralName& general : kGeneralNames) {
        bool match = general.wholeName ? osi_same_text(name, general.name)
                                       : osi_starts_with(name, general.name);
        if (match) {
            osi_set_general(pTemplate, general, name, number);
            return;
        }
    }
}

BOOLEAN ReadRegistry(ULONG valueType, ULONG relativeTo, const char* pValueName,
                     const char* pKeyPath, ULONG* pLengthOrDword, void* pBuffer) {
    UNICODE_STRING valueName;
    UNICODE_STRING keyPath;
    if (!NT_SUCCESS(osi_to_unicode(pValueName, &valueName))) {
        return FALSE;
    }
    if (!NT_SUCCESS(osi_to_unicode(pKeyPath, &keyPath))) {
        RtlFreeUnicodeString(&valueName);
        return FALSE;
    }
    // A required value of the expected type only: a value of another type
    // must never be written through the entry's target.
    RTL_QUERY_REGISTRY_TABLE table[2];
    osi_memset(table, 0, sizeof(table));
    table[0].Flags =
        RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = valueName.Buffer;
    table[0].DefaultType = valueType << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_NONE;

    BOOLEAN result = FALSE;
    if (valueType == REG_SZ) {
        UNICODE_STRING text;
        text.Buffer = nullptr;
        text.Length = 0;
        text.MaximumLength = 0;
        table[0].EntryContext = &text;
        NTSTATUS status =
            RtlQueryRegistryValues(relativeTo, keyPath.Buffer, table, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            DFL_DBG(3, "ReadRegistry: REG_SZ QueryRegistry Failed\n");
            if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
                DFL_DBG(2, "ReadRegistry: REG_SZ not found\n");
            }
        } else {
            ANSI_STRING ansi;
            ansi.Buffer = nullptr;
            if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &text, TRUE))) {
                DFL_DBG(2, "ReadRegistry: REG_SZ  UnicodeToAnsi failed\n");
            } else {
                // The text is stored with its terminator, so it must be
                // shorter than the room given.
                if (ansi.Length >= *pLengthOrDword) {
                    DFL_DBG(3, "ReadRegistry: REG_SZ  dWordOrLen (=%d) < anstr.Length = (%d)\n",
                            static_cast<u32>(*pLengthOrDword), ansi.Length);
                } else {
                    osi_memcpy(pBuffer, ansi.Buffer, ansi.Length);
                    static_cast<char*>(pBuffer)[ansi.Length] = '\0';
                    *pLengthOrDword = ansi.Length;
                    result = TRUE;
                }
                RtlFreeAnsiString(&ansi);
            }
            RtlFreeUnicodeString(&text);
        }
    } else if (valueType == REG_BINARY) {
        // Data longer than a ULONG arrives behind its length and type words;
        // up to a ULONG lands in the first word, with the type word untouched.
        union {
            ULONG words[2 + OSI_REGISTRY_PATH_SIZE / sizeof(ULONG)];
            u8 bytes[2 * sizeof(ULONG) + OSI_REGISTRY_PATH_SIZE];
        } data;
        osi_memset(&data, 0, sizeof(data));
        data.words[0] = sizeof(data);
        data.words[1] = REG_NONE;
        table[0].EntryContext = &data;
        if (NT_SUCCESS(
                RtlQueryRegistryValues(relativeTo, keyPath.Buffer, table, nullptr, nullptr))) {
            const u8* pData = data.bytes;
            u32 length = sizeof(ULONG);
            if (data.words[1] == REG_BINARY && data.words[0] <= OSI_REGISTRY_PATH_SIZE) {
                pData = data.bytes + 2 * sizeof(ULONG);
                length = data.words[0];
            }
            if (length > *pLengthOrDword) {
                length = *pLengthOrDword;
            }
            osi_memcpy(pBuffer, pData, length);
            *pLengthOrDword = length;
            result = TRUE;
        }
    } else if (valueType == REG_DWORD) {
        ULONG value = OSI_DWORD_SENTINEL_1;
        table[0].EntryContext = &value;
        NTSTATUS status =
            RtlQueryRegistryValues(relativeTo, keyPath.Buffer, table, nullptr, nullptr);
        if (NT_SUCCESS(status) && value == OSI_DWORD_SENTINEL_1) {
            value = OSI_DWORD_SENTINEL_2;
            status = RtlQueryRegistryValues(relativeTo, keyPath.Buffer, table, nullptr, nullptr);
            if (value == OSI_DWORD_SENTINEL_2) {
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            }
        }
        if (!NT_SUCCESS(status)) {
            DFL_DBG(2, "ReadRegistry: REG_DWORD not found\n");
        } else {
            DFL_DBG(2, "ReadRegistry: REG_DWORD found data_dword = 0x%x\n",
                    static_cast<u32>(value));
            *pLengthOrDword = value;
            result = TRUE;
        }
    }
    RtlFreeUnicodeString(&keyPath);
    RtlFreeUnicodeString(&valueName);
    return result;
}

BOOLEAN osi_read_registry_dword(const char* pKeyPath, const char* pValueName, u32* pValue) {
    ULONG value = 0;
    if (!ReadRegistry(REG_DWORD, RTL_REGISTRY_ABSOLUTE, pValueName, pKeyPath, &value, nullptr)) {
        return FALSE;
    }
    *pValue = value;
    return TRUE;
}

BOOLEAN osi_read_registry_string(const char* pKeyPath, const char* pValueName, u32* pLength,
                                 char* pDestination, u32 destinationSize) {
    if (destinationSize == 0) {
        return FALSE;
    }
    pDestination[0] = '\0';
    char text[OSI_REGISTRY_LINE_SIZE];
    ULONG length = *pLength < sizeof(text) ? *pLength : sizeof(text);
    if (!ReadRegistry(REG_SZ, RTL_REGISTRY_ABSOLUTE, pValueName, pKeyPath, &length, text)) {
        return FALSE;
    }
    osi_strncpy(pDestination, destinationSize, text, length);
    *pLength = osi_strlen(pDestination);
    return TRUE;
}

#endif // DFL_DUMP_BUILD

DFL_END
