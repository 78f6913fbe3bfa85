// The memory trace writer. The trace is not a rolling ring: when it fills
// up it empties itself and starts again at its first record.
#include "management/dfl_mem_trace.h"

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_root.h"

DFL_BEGIN

u32 gMemTraceIndex = 0;

#if DFL_DUMP_BUILD
// The dump build keeps no trace.
u32 dfl_config_ioctl_make_mem_trace(DflRoot_t* pDflRoot, u16 kind, u16 reserved, u32 textLength,
                                    const char* pText) {
    (void)pDflRoot;
    (void)kind;
    (void)reserved;
    (void)textLength;
    (void)pText;
    return 1;
}
#else
namespace {

const char kNoDetail[] = "No detail message.";

} // namespace

u32 dfl_config_ioctl_make_mem_trace(DflRoot_t* pDflRoot, u16 kind, u16 reserved, u32 textLength,
                                    const char* pText) {
    const MemDescriptor_t* pBuffer = &pDflRoot->commMgr.memTrace;
    // A buffer smaller than one record has no room to write into.
    if (pBuffer->virtPtr == 0 || pBuffer->totalLength < sizeof(MemTraceRecord_t)) {
        DFL_DBG(1, "dfl_config_ioctl_make_mem_trace: memTrace buffer has not ready\n");
        return 1;
    }
    u32 slots = pBuffer->totalLength / sizeof(MemTraceRecord_t);
    MemTraceRecord_t* pRecords =
        reinterpret_cast<MemTraceRecord_t*>(static_cast<uintptr_t>(pBuffer->virtPtr));
    if (gMemTraceIndex >= slots) {
        osi_memset(pRecords, 0, pBuffer->totalLength);
        gMemTraceIndex = 0;
    }
    MemTraceRecord_t* pRecord = &pRecords[gMemTraceIndex];
    osi_memset(pRecord, 0, sizeof(*pRecord));
    pRecord->sequence = gMemTraceIndex + 1;
    osi_query_system_time(&pRecord->timeStamp);
    pRecord->kind = kind;
    pRecord->reserved2 = reserved;
    if (pText != nullptr) {
        osi_memcpy(pRecord->text, pText,
                   textLength < MEM_TRACE_TEXT_SIZE ? textLength : MEM_TRACE_TEXT_SIZE);
    } else {
        osi_memcpy(pRecord->text, kNoDetail, sizeof(kNoDetail) - 1);
    }
    gMemTraceIndex++;
    return 0;
}
#endif

DFL_END
