// The configuration template: its defaults in both builds and, in the normal
// build, the walk of the service's "\Parameters" key that overrides them.
//
// Registry contents are outside input. The walk therefore bounds its depth,
// refuses (rather than cuts) key paths that do not fit, closes every key it
// opens, keeps every string terminated, reads every value by its type into
// room of known size, and takes a number only when it fits its field and
// its setting's bounds: the general settings are one table of rows (name,
// field, bounds, build).
#include <storport.h>
#include <wdm.h>

#include "dfl_debug.h"
#include "dfl_device.h"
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

bool osi_starts_with(const char* pText, const char* pPrefix) {
    return osi_strncmp(pText, pPrefix, osi_strlen(pPrefix)) == 0;
}

bool osi_same_text(const char* pA, const char* pB) {
    return osi_strncmp(pA, pB, osi_strlen(pB) + 1) == 0;
}

// ---- the general settings --------------------------------------------------------------------

struct GeneralSetting_t;

// Takes a number that passed the row's bounds into the template; false
// when the template cannot take it after all (the value is then refused
// and the setting keeps what it had).
typedef bool (*GeneralBuild_t)(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index,
                               u32 number);

// One general setting: the name that finds it, the field it fills (a
// per-queue row fills the element that the number after its name selects),
// the numbers it takes, and how it is taken.
struct GeneralSetting_t {
    const char* name;
    bool wholeName; // else the name is a prefix of the value name
    u32 offset;     // of the field in DflConfig_t
    u32 width;      // bytes of the field, or of one element of a per-queue array
    bool perQueue;
    bool zeroKeeps; // 0 leaves the setting as it is, without a word
    u32 min;
    u32 max;
    u32 multiple; // the number is a multiple of this
    GeneralBuild_t build;
};

u8* osi_field(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index) {
    return reinterpret_cast<u8*>(pTemplate) + row.offset + row.width * index;
}

u32 osi_read_field(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index) {
    u8* pField = osi_field(pTemplate, row, index);
    switch (row.width) {
        case 1:
            return *pField;
        case 2:
            return *reinterpret_cast<u16*>(pField);
        default:
            return *reinterpret_cast<u32*>(pField);
    }
}

void osi_write_field(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    u8* pField = osi_field(pTemplate, row, index);
    switch (row.width) {
        case 1:
            *pField = static_cast<u8>(number);
            break;
        case 2:
            *reinterpret_cast<u16*>(pField) = static_cast<u16>(number);
            break;
        default:
            *reinterpret_cast<u32*>(pField) = number;
            break;
    }
}

bool take(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    osi_write_field(pTemplate, row, index, number);
    return true;
}

bool take_debug_level(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    take(pTemplate, row, index, number);
    gDebgLevel = number;
    DFL_DBG(1, "gDebgLevel = %d\n", gDebgLevel);
    return true;
}

// The low 16 bits are kept: nothing reads the setting.
bool take_physical_breaks(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index,
                          u32 number) {
    take(pTemplate, row, index, number & 0xFFFFu);
    DFL_DBG(3, "Set physicalBreaks = %d.\n", pTemplate->physicalBreaks);
    return true;
}

// The part of the uncached block that the sized settings take: the queue
// rings, the memory trace, and the device and expander pools.
u64 osi_sized_share(const DflConfig_t* p) {
    u64 rings = u64{p->NumInboundQueues} * p->IBQueueNumElements * p->IBQueueElementSize +
                u64{p->NumOutboundQueues} * p->OBQueueNumElements * p->OBQueueElementSize;
    u64 pools =
        u64{p->MaxTargets} * sizeof(Device_t) + u64{p->MaxTargets / 2u} * sizeof(expander_t);
    return rings + p->TraceBufferSize + pools;
}

// A setting that sizes memory is taken only while every sized setting
// together still fits the part of the uncached block they may take, so
// that no combination of values leaves the adapter without its memory.
bool take_sized(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    u32 before = osi_read_field(pTemplate, row, index);
    take(pTemplate, row, index, number);
    if (osi_sized_share(pTemplate) <= DFL_CONFIG_SIZED_SHARE_MAX) {
        return true;
    }
    take(pTemplate, row, index, before);
    DFL_DBG(2,
            "SetRegConfigurationValue: %s = %u refused, the queue rings, trace buffer and device "
            "pools would need more than %u bytes of the uncached block.\n",
            row.name, number, DFL_CONFIG_SIZED_SHARE_MAX);
    return false;
}

// 0 turns the trace off; any other size holds at least one record.
bool take_trace_size(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    if (number != 0 && number < sizeof(MemTraceRecord_t)) {
        DFL_DBG(2,
                "SetRegConfigurationValue: TraceBufferSize = %u refused, below one %u-byte trace "
                "record.\n",
                number, static_cast<u32>(sizeof(MemTraceRecord_t)));
        return false;
    }
    return take_sized(pTemplate, row, index, number);
}

// The SAS re-initialisation options: the value, and the bit that sends it.
template <u8 Bit>
bool take_sas_option(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    take(pTemplate, row, index, number);
    pTemplate->sasReinitializeFlag |= Bit;
    return true;
}

bool take_remap_option(DflConfig_t* pTemplate, const GeneralSetting_t& row, u32 index, u32 number) {
    take(pTemplate, row, index, number);
    if (number != 0) {
        pTemplate->sasReinitializeFlag |= DFL_SAS_REINIT_REMAP_OPEN_REJECT;
    }
    return true;
}

#define OSI_SETTING(literal, member, zeroKeeps, min, max, multiple, build)                         \
    {                                                                                              \
        literal, false, offsetof(DflConfig_t, member), sizeof(DflConfig_t::member), false,         \
            zeroKeeps, min, max, multiple, build                                                   \
    }
#define OSI_FIELD_MAX(member) static_cast<u32>((1ull << (8 * sizeof(DflConfig_t::member))) - 1)
// Any number the field can hold.
#define OSI_PLAIN(literal, member)                                                                 \
    OSI_SETTING(literal, member, false, 0, OSI_FIELD_MAX(member), 1, take)
#define OSI_QUEUE_ARRAY(literal, member)                                                           \
    {                                                                                              \
        literal, false, offsetof(DflConfig_t, member), sizeof(DflConfig_t::member[0]), true,       \
            false, 0, static_cast<u32>((1ull << (8 * sizeof(DflConfig_t::member[0]))) - 1), 1,     \
            take                                                                                   \
    }

// Compared in this order; the first match wins. A number outside a row's
// bounds, or one that does not fit its field, is refused with a message and
// the setting keeps what it had.
constexpr GeneralSetting_t kGeneralSettings[] = {
    OSI_SETTING("DebugLevel", DebugLevel, false, 0, 0xFFFF, 1, take_debug_level),
    OSI_PLAIN("NumberOfRequests", NumberOfRequests),
    OSI_PLAIN("LoginWaitTime", LoginWaitTime),
    OSI_PLAIN("InitialHoldTime", InitialHoldTime),
    OSI_PLAIN("DeviceRemovalWaitTime", DeviceRemovalWaitTime),
    OSI_SETTING("PhysicalBreadks", physicalBreaks, false, 0, 0xFFFFFFFFu, 1, take_physical_breaks),
    OSI_SETTING("MaxTargets", MaxTargets, true, 1, 0xFFFF, 1, take_sized),
    OSI_SETTING("UsecsPerTick", UsecsPerTick, true, DFL_CONFIG_TICK_MIN_US, DFL_CONFIG_TICK_MAX_US,
                1, take),
    OSI_PLAIN("EnableEDC", EnableEDC),
    OSI_SETTING("MaxActiveIO", MaxActiveIO, true, 1, 0xFFFF, 1, take),
    OSI_SETTING("NumInboundQueues", NumInboundQueues, false, 1, DFL_MAX_QUEUES, 1, take_sized),
    OSI_SETTING("NumOutboundQueues", NumOutboundQueues, false, 1, DFL_MAX_QUEUES, 1, take_sized),
    OSI_SETTING("IBQueueNumElements", IBQueueNumElements, true, DFL_INBOUND_DEPTH_MIN,
                DFL_QUEUE_DEPTH_MAX, 1, take_sized),
    OSI_SETTING("IBQueueElementSize", IBQueueElementSize, true, DFL_QUEUE_ELEMENT_SIZE_MIN,
                DFL_QUEUE_ELEMENT_SIZE_MAX, 4, take_sized),
    OSI_SETTING("OBQueueNumElements", OBQueueNumElements, true, DFL_QUEUE_DEPTH_MIN,
                DFL_QUEUE_DEPTH_MAX, 1, take_sized),
    OSI_SETTING("OBQueueElementSize", OBQueueElementSize, true, DFL_QUEUE_ELEMENT_SIZE_MIN,
                DFL_QUEUE_ELEMENT_SIZE_MAX, 4, take_sized),
    {"TraceBufferSize", true, offsetof(DflConfig_t, TraceBufferSize),
     sizeof(DflConfig_t::TraceBufferSize), false, false, 0, 0xFFFFFFFFu, 1, take_trace_size},
    OSI_PLAIN("TraceDestination", TraceDestination),
    OSI_PLAIN("TraceMask", TraceMask),
    OSI_PLAIN("EventLogOption1", EventLogOption1),
    OSI_PLAIN("EventLogOption2", EventLogOption2),
    OSI_SETTING("SystemLog", SystemLog, false, 0, 1, 1, take),
    OSI_QUEUE_ARRAY("IBQueuePriority", IBQueuePriority),
    OSI_QUEUE_ARRAY("OBQueueInterruptCount", OBQueueInterruptCount),
    OSI_QUEUE_ARRAY("OBQueueInterruptDelay", OBQueueInterruptDelay),
    OSI_QUEUE_ARRAY("OBQueueInterruptEnable", OBQueueInterruptEnable),
    OSI_PLAIN("IntReassertionOpt", IntReassertionOpt),
    OSI_SETTING("MaxPorts", MaxPorts, false, 0, 0xFF, 1, take_sas_option<DFL_SAS_REINIT_MAX_PORTS>),
    OSI_SETTING("RemapOpenRejectNoDestination", RemapOpenRejectNoDestination, false, 0, 0xFF, 1,
                take_remap_option),
    OSI_SETTING("OpenRejectCmdRetries", OpenRejectCmdRetries, false, 0, 0xFFFF, 1,
                take_sas_option<DFL_SAS_REINIT_OPEN_REJECT_CMD>),
    OSI_SETTING("OpenRejectDataRetries", OpenRejectDataRetries, false, 0, 0xFFFF, 1,
                take_sas_option<DFL_SAS_REINIT_OPEN_REJECT_DATA>),
    OSI_SETTING("SataHeadOfLineTimeout", SataHeadOfLineTimeout, false, 0, 0xFFFF, 1,
                take_sas_option<DFL_SAS_REINIT_SATA_HOL_TIMEOUT>),
};

#undef OSI_QUEUE_ARRAY
#undef OSI_PLAIN
#undef OSI_FIELD_MAX
#undef OSI_SETTING

// Every row names a field inside the record and takes no number its field
// cannot hold.
constexpr bool osi_rows_fit_their_fields(const GeneralSetting_t* pRows, u32 count) {
    for (u32 i = 0; i < count; i++) {
        const GeneralSetting_t& row = pRows[i];
        u32 elements = row.perQueue ? DFL_MAX_QUEUES : 1;
        bool widthOk = row.width == 1 || row.width == 2 || row.width == 4;
        u64 fieldMax = (1ull << (8 * row.width)) - 1;
        if (!widthOk || row.offset + row.width * elements > sizeof(DflConfig_t) ||
            row.min > row.max || row.max > fieldMax || row.multiple == 0) {
            return false;
        }
    }
    return true;
}
static_assert(osi_rows_fit_their_fields(kGeneralSettings, DFL_ARRAY_SIZE(kGeneralSettings)),
              "a general setting names a field it does not fit");

bool osi_row_matches(const GeneralSetting_t& row, const char* pName) {
    return row.wholeName ? osi_same_text(pName, row.name) : osi_starts_with(pName, row.name);
}

// The number is checked against the row's bounds before anything is taken.
void osi_set_general(DflConfig_t* pTemplate, const GeneralSetting_t& row, const char* pName,
                     const char* pValue) {
    u32 index = 0;
    if (row.perQueue) {
        // The element is the number that follows the literal; none is queue 0.
        if (!osi_strtoul_fits(pName + osi_strlen(row.name), nullptr, 0, &index) ||
            index >= DFL_MAX_QUEUES) {
            return;
        }
    }
    u32 number = 0;
    if (!osi_strtoul_fits(pValue, nullptr, 0, &number)) {
        DFL_DBG(2,
                "SetRegConfigurationValue: %s = [%.20s] refused, the number does not fit 32 "
                "bits.\n",
                pName, pValue);
        return;
    }
    if (number == 0 && row.zeroKeeps) {
        return;
    }
    if (number < row.min || number > row.max || number % row.multiple != 0) {
        if (row.multiple > 1) {
            DFL_DBG(2,
                    "SetRegConfigurationValue: %s = %u refused, it takes a multiple of %u from %u "
                    "to %u.\n",
                    row.name, number, row.multiple, row.min, row.max);
        } else {
            DFL_DBG(2, "SetRegConfigurationValue: %s = %u refused, it takes %u to %u.\n", row.name,
                    number, row.min, row.max);
        }
        return;
    }
    row.build(pTemplate, row, index, number);
}

// ---- the phy and binding subkeys -------------------------------------------------------------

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

// A number for a 16-bit setting of a phy or of the interrupt coalescing.
bool osi_u16_number(const char* pName, const char* pValue, u16* pNumber) {
    u32 number = 0;
    if (!osi_strtoul_fits(pValue, nullptr, 0, &number) || number > 0xFFFFu) {
        DFL_DBG(2, "SetRegConfigurationValue: %s = [%.20s] refused, it takes 0 to 65535.\n", pName,
                pValue);
        return false;
    }
    *pNumber = static_cast<u16>(number);
    return true;
}

void osi_set_phy_parm(DflConfig_t* pTemplate, const char* pName, const char* pCategory,
                      const char* pValue) {
    u32 phy = osi_strtoul(pCategory + osi_strlen(kPhyCategory), nullptr, 0);
    if (phy >= DFL_MAX_PHYS) {
        return;
    }
    DflPhyParms_t* pPhy = &pTemplate->phyParms[phy];
    u16 number = 0;
    if (osi_starts_with(pName, "LinkRate")) {
        if (osi_u16_number(pName, pValue, &number)) {
            pPhy->LinkRate = number;
        }
    } else if (osi_starts_with(pName, "Mode")) {
        if (osi_u16_number(pName, pValue, &number)) {
            pPhy->Mode = number;
        }
    } else if (osi_starts_with(pName, "StpIdleTime")) {
        if (osi_u16_number(pName, pValue, &number)) {
            pPhy->StpIdleTime = number < 5 ? 5 : number;
        }
    }
}

// Room for the data of a non-string value. A direct query writes up to four
// bytes of such data straight over its target, and reads the room for
// longer data from the target's first LONG: positive, the length and type
// words come first; negative, the data alone.
union OsiSizedData {
    LONG room;
    ULONG words[2 + OSI_REGISTRY_PATH_SIZE / sizeof(ULONG)];
    u8 bytes[2 * sizeof(ULONG) + OSI_REGISTRY_PATH_SIZE];
};

// The two fillings of the target: every byte of the first differs from the
// byte of the second, so the bytes that both queries leave equal are the
// ones the value wrote.
#define OSI_SIZED_ROOM  static_cast<LONG>(sizeof(OsiSizedData))
#define OSI_SIZED_SHORT 4u

u8* osi_sized_bytes(OsiSizedData* pData) {
    return pData->words[1] == REG_NONE ? pData->bytes : pData->bytes + 2 * sizeof(ULONG);
}

// Reads a non-string value with its exact length: once with a positive room,
// which brings data longer than four bytes back with its length, and, for
// shorter data, once more with a negative room, the bytes both agree on
// being the data. STATUS_SUCCESS with the data at osi_sized_bytes.
NTSTATUS osi_query_sized(ULONG relativeTo, PCWSTR pPath, PRTL_QUERY_REGISTRY_TABLE pTable,
                         OsiSizedData* pData, u32* pLength) {
    osi_memset(pData, 0, sizeof(*pData));
    pData->room = OSI_SIZED_ROOM;
    pData->words[1] = REG_NONE;
    pTable[0].EntryContext = pData;
    NTSTATUS status = RtlQueryRegistryValues(relativeTo, pPath, pTable, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (pData->words[1] != REG_NONE) {
        *pLength = pData->words[0];
        return pData->words[0] <= OSI_REGISTRY_PATH_SIZE ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    }
    u8 first[OSI_SIZED_SHORT];
    osi_memcpy(first, pData->bytes, sizeof(first));
    pData->room = -OSI_SIZED_ROOM;
    status = RtlQueryRegistryValues(relativeTo, pPath, pTable, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    u32 length = 0;
    while (length < OSI_SIZED_SHORT && first[length] == pData->bytes[length]) {
        length++;
    }
    *pLength = length;
    pData->words[1] = REG_NONE;
    return STATUS_SUCCESS;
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

// The name of an enumerated key or value (`pKind`) as ANSI text, released
// with RtlFreeAnsiString; false, with the reason printed, when the record is
// to be skipped. The record must leave room for the terminator that the
// zeroed buffer would give the name; a name that fills the record is
// skipped like one that overflows it.
bool osi_record_name(const WCHAR* pName, ULONG nameBytes, ULONG headerBytes, const char* pKind,
                     ULONG index, ANSI_STRING* pAnsi) {
    if (nameBytes > OSI_REGISTRY_INFO_SIZE - sizeof(WCHAR) - headerBytes) {
        DFL_DBG(2, "RegEnumeratedKeys: %s name too long, index=0x%x skipped\n", pKind,
                static_cast<u32>(index));
        return false;
    }
    UNICODE_STRING name;
    name.Buffer = const_cast<WCHAR*>(pName);
    name.Length = static_cast<USHORT>(nameBytes);
    name.MaximumLength = static_cast<USHORT>(nameBytes);
    NTSTATUS status = RtlUnicodeStringToAnsiString(pAnsi, &name, TRUE);
    if (!NT_SUCCESS(status)) {
        DFL_DBG(2, "RegEnumeratedKeys: RtlUnicodeStringToAnsiString failed! status=0x%x\n",
                static_cast<u32>(status));
        return false;
    }
    return true;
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
        if (!osi_record_name(info.value.Name, info.value.NameLength,
                             offsetof(KEY_VALUE_BASIC_INFORMATION, Name), "value", index, &name)) {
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
        if (!osi_record_name(info.key.Name, info.key.NameLength,
                             offsetof(KEY_BASIC_INFORMATION, Name), "subkey", index, &name)) {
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

    u16 number = 0;
    if (osi_same_text(pUpCatalogyKey, kBindingCategory)) {
        osi_set_binding(pTemplate, name, pValue);
    } else if (osi_starts_with(pUpCatalogyKey, kPhyCategory)) {
        osi_set_phy_parm(pTemplate, name, pUpCatalogyKey, pValue);
    } else if (osi_starts_with(name, "HwIntCoalControl")) {
        if (osi_u16_number(name, pValue, &number)) {
            pTemplate->HwIntCoalControl = number;
        }
    } else if (osi_starts_with(name, "HwIntCoalTimer")) {
        if (osi_u16_number(name, pValue, &number)) {
            pTemplate->HwIntCoalTimer = number;
        }
    }

    // Every category: the general settings, first match only.
    for (const GeneralSetting_t& row : kGeneralSettings) {
        if (osi_row_matches(row, name)) {
            osi_set_general(pTemplate, row, name, pValue);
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
    OsiSizedData data;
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
        u32 length = 0;
        if (osi_query_sized(relativeTo, keyPath.Buffer, table, &data, &length) == STATUS_SUCCESS) {
            if (length > *pLengthOrDword) {
                length = *pLengthOrDword;
            }
            osi_memcpy(pBuffer, osi_sized_bytes(&data), length);
            *pLengthOrDword = length;
            result = TRUE;
        }
    } else if (valueType == REG_DWORD) {
        u32 length = 0;
        NTSTATUS status = osi_query_sized(relativeTo, keyPath.Buffer, table, &data, &length);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            DFL_DBG(2, "ReadRegistry: REG_DWORD not found\n");
        } else if (status == STATUS_OBJECT_TYPE_MISMATCH) {
            DFL_DBG(2, "ReadRegistry: REG_DWORD %s refused, the value is of another type\n",
                    pValueName);
        } else if (status != STATUS_SUCCESS || length != sizeof(ULONG)) {
            // A value of another length is never taken for a number.
            DFL_DBG(2, "ReadRegistry: REG_DWORD %s refused, its data is not 4 bytes long\n",
                    pValueName);
        } else {
            ULONG value = 0;
            osi_memcpy(&value, osi_sized_bytes(&data), sizeof(value));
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
