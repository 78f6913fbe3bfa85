// The memory trace: its writer, the records the system writes, and the
// management function that reads it. The trace is not a rolling ring: when
// it fills up it empties itself and starts again at its first record.
#include "management/dfl_mem_trace.h"

#include <cstdarg>

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"

DFL_BEGIN

volatile u32 gMemTraceIndex = 0;

#if DFL_DUMP_BUILD
// The dump build keeps no trace.
u32 dfl_config_ioctl_make_mem_trace(DflRoot_t* pDflRoot, u16 kind, u16 reserved, u32 textLength,
                                    const char* pText) {
    (void)pDflRoot;
    (void)kind;
    (void)reserved;
    (void)textLength;
    (void)pText;
    return DFL_FAILURE;
}

void dfl_config_trace_reset_bus(DflRoot_t*) {}
void dfl_config_trace_hardware_error(DflRoot_t*, u32, u32, const DflScsiAddress_t*) {}
void dfl_config_trace_hardware_reset(DflRoot_t*, u32) {}
void dfl_config_trace_request_abort(DflRoot_t*, u32) {}
void dfl_config_trace_discover_start(DflRoot_t*, u32, u32, u32, u32) {}
void dfl_config_trace_register_error(DflRoot_t*, u32) {}
void dfl_config_trace_deregister_device(DflRoot_t*, u32) {}
void dfl_config_trace_deregister_error(DflRoot_t*, u32) {}
void dfl_config_trace_register_target(DflRoot_t*, u32, u32, u32) {}
#else
namespace {

const char kNoDetail[] = "No detail message.";

// The next slot of a buffer of `slots` records: the one the shared index
// names while it lies inside the buffer, else slot 0 of a buffer that
// empties itself first. Another adapter's writer may run on another
// processor, so the index is read, checked and moved as one step, and the
// slot is used as it was taken.
u32 take_slot(u32 slots, bool* pFull) {
    for (;;) {
        u32 seen = gMemTraceIndex;
        bool full = seen >= slots;
        u32 slot = full ? 0 : seen;
        if (osi_interlocked_compare_exchange(&gMemTraceIndex, slot + 1, seen) == seen) {
            *pFull = full;
            return slot;
        }
    }
}

// A record of the system's: its text formatted into a zeroed buffer and
// cut to the record's 108 characters.
void trace_text(DflRoot_t* pDflRoot, u16 kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void trace_text(DflRoot_t* pDflRoot, u16 kind, const char* format, ...) {
    char text[MEM_TRACE_TEXT_SIZE + 1];
    osi_memset(text, 0, sizeof(text));
    va_list args;
    va_start(args, format);
    osi_vsprintf(text, sizeof(text), format, args);
    va_end(args);
    dfl_config_ioctl_make_mem_trace(pDflRoot, kind, 0, osi_strlen(text), text);
}

// Refuses a read: status 2 and nothing returned.
u32 refuse_read(IoctlPayload_t* pIoctlPayload) {
    pIoctlPayload->status = DFL_IOCTL_STATUS_REJECTED;
    pIoctlPayload->length = 0;
    return DFL_IOCTL_STATUS_REJECTED;
}

} // namespace

u32 dfl_config_ioctl_make_mem_trace(DflRoot_t* pDflRoot, u16 kind, u16 reserved, u32 textLength,
                                    const char* pText) {
    const MemDescriptor_t* pBuffer = &pDflRoot->commMgr.memTrace;
    // A buffer smaller than one record has no room to write into.
    if (pBuffer->virtPtr == 0 || pBuffer->totalLength < sizeof(MemTraceRecord_t)) {
        DFL_DBG(1, "dfl_config_ioctl_make_mem_trace: memTrace buffer has not ready\n");
        return DFL_FAILURE;
    }
    MemTraceRecord_t* pRecords =
        reinterpret_cast<MemTraceRecord_t*>(static_cast<uintptr_t>(pBuffer->virtPtr));
    bool full = false;
    u32 slot = take_slot(pBuffer->totalLength / sizeof(MemTraceRecord_t), &full);
    if (full) {
        osi_memset(pRecords, 0, pBuffer->totalLength);
    }
    MemTraceRecord_t* pRecord = &pRecords[slot];
    osi_memset(pRecord, 0, sizeof(*pRecord));
    pRecord->sequence = slot + 1;
    osi_query_system_time(&pRecord->timeStamp);
    pRecord->kind = kind;
    pRecord->reserved2 = reserved;
    if (pText != nullptr) {
        osi_memcpy(pRecord->text, pText,
                   textLength < MEM_TRACE_TEXT_SIZE ? textLength : MEM_TRACE_TEXT_SIZE);
    } else {
        osi_memcpy(pRecord->text, kNoDetail, sizeof(kNoDetail) - 1);
    }
    return DFL_SUCCESS;
}

void dfl_config_trace_reset_bus(DflRoot_t* pDflRoot) {
    trace_text(pDflRoot, MEM_TRACE_INFO, "reset bus");
}

void dfl_config_trace_hardware_error(DflRoot_t* pDflRoot, u32 errorCode, u32 uniqueId,
                                     const DflScsiAddress_t* pAddress) {
    if (pAddress != nullptr) {
        trace_text(pDflRoot, MEM_TRACE_ERROR,
                   "hardware error: ErrorCode:%x,UniqueId:%x,bus:%x,target:%x,lun:%x", errorCode,
                   uniqueId, pAddress->path, pAddress->target, pAddress->lun);
    } else {
        trace_text(pDflRoot, MEM_TRACE_ERROR, "hardware error: ErrorCode:%x,UniqueId:%x", errorCode,
                   uniqueId);
    }
}

void dfl_config_trace_hardware_reset(DflRoot_t* pDflRoot, u32 resetType) {
    trace_text(pDflRoot, MEM_TRACE_WARNING, "hardware reset: resetType:%x", resetType);
}

void dfl_config_trace_request_abort(DflRoot_t* pDflRoot, u32 requestKind) {
    trace_text(pDflRoot, MEM_TRACE_ERROR, "request abort: requestType:%x", requestKind);
}

void dfl_config_trace_discover_start(DflRoot_t* pDflRoot, u32 option, u32 deviceId, u32 deviceType,
                                     u32 discoveryType) {
    trace_text(pDflRoot, MEM_TRACE_INFO,
               "discover start: discoveryOption:%x,deviceId:%x,deviceType:%x,discoverytype:%x",
               option, deviceId, deviceType, discoveryType);
}

void dfl_config_trace_register_error(DflRoot_t* pDflRoot, u32 status) {
    trace_text(pDflRoot, MEM_TRACE_ERROR, "register error: status:%x", status);
}

void dfl_config_trace_deregister_device(DflRoot_t* pDflRoot, u32 eventPhyId) {
    trace_text(pDflRoot, MEM_TRACE_WARNING, "deregister device: eventPhyId:%x", eventPhyId);
}

void dfl_config_trace_deregister_error(DflRoot_t* pDflRoot, u32 state) {
    trace_text(pDflRoot, MEM_TRACE_ERROR, "deregister device error: State:%x", state);
}

void dfl_config_trace_register_target(DflRoot_t* pDflRoot, u32 bus, u32 target, u32 lun) {
    trace_text(pDflRoot, MEM_TRACE_INFO, "register target: bus:%x, target:%x, lun:%x", bus, target,
               lun);
}

u32 dfl_config_ioctl_get_mem_trace(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    if (dfl_config_ioctl_room(pIoctlPayload) < MEM_TRACE_WINDOW) {
        DFL_DBG(1, "dfl_config_ioctl_get_hba_state: small buffer! pIoctlPayload length is %d\n",
                pIoctlPayload->length);
        return refuse_read(pIoctlPayload);
    }
    // In 64 bits: a large window number must not wrap back under the limit.
    u64 offset = static_cast<u64>(pIoctlPayload->reserved) * MEM_TRACE_WINDOW;
    if (offset > MEM_TRACE_OFFSET_LIMIT) {
        DFL_DBG(1, "dfl_config_ioctl_get_hba_state: overbound offset! offset:%d*4*1024\n",
                pIoctlPayload->reserved);
        return refuse_read(pIoctlPayload);
    }
    const MemDescriptor_t* pBuffer = &pDflRoot->commMgr.memTrace;
    u64 written = static_cast<u64>(gMemTraceIndex) * sizeof(MemTraceRecord_t);
    if (written > pBuffer->totalLength) {
        written = pBuffer->totalLength;
    }
    u32 count = 0;
    if (pBuffer->virtPtr != 0 && offset < written) {
        u64 left = written - offset;
        count = left < MEM_TRACE_WINDOW ? static_cast<u32>(left) : MEM_TRACE_WINDOW;
        const u8* pBytes = reinterpret_cast<const u8*>(static_cast<uintptr_t>(pBuffer->virtPtr));
        osi_memcpy(pIoctlPayload->data, pBytes + offset, count);
    }
    pIoctlPayload->length = static_cast<u16>(count);
    pIoctlPayload->status = DFL_IOCTL_STATUS_SUCCESS;
    return DFL_IOCTL_STATUS_SUCCESS;
}
#endif

DFL_END
