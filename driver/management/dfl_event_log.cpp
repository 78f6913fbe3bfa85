// The AAP1 and IOP event logs: the controller writes them into the two host
// buffers of the messaging module; the application walks a log window by
// window (`reserved` 0, 1, 2, ... with the same `length`) until it is
// refused.
#include "management/dfl_event_log.h"

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_root.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD
namespace {

u32 read_window(IoctlPayload_t* pIoctlPayload, const MemDescriptor_t* pLog) {
    u32 window = dfl_config_ioctl_room(pIoctlPayload);
    // In 64 bits: a large window number must not wrap back into the log.
    u64 offset = static_cast<u64>(pIoctlPayload->reserved) * window;
    u32 total = pLog->totalLength;
    // A window of no bytes lies nowhere in the log: an application walking
    // the log with it would never be told that the log has ended.
    if (pLog->virtPtr == 0 || window == 0 || offset >= total) {
        DFL_DBG(1,
                "dfl_config_ioctl_mj_dispatch: out of range! reqLength:%d,             offset: "
                "%d, eventlogLength: %d",
                window, static_cast<u32>(offset), total);
        pIoctlPayload->status = DFL_IOCTL_STATUS_REJECTED;
        pIoctlPayload->length = 0;
        return DFL_IOCTL_STATUS_REJECTED;
    }
    u32 left = total - static_cast<u32>(offset);
    u32 count = left < window ? left : window;
    DFL_DBG(1,
            "dfl_config_ioctl_mj_dispatch: pIoctlPayload->length: %d, reqLength:%d,              "
            "   offset: %d, eventlogLength: %d",
            pIoctlPayload->length, window, static_cast<u32>(offset), total);
    const u8* pBytes = reinterpret_cast<const u8*>(static_cast<uintptr_t>(pLog->virtPtr));
    osi_memcpy(pIoctlPayload->data, pBytes + offset, count);
    pIoctlPayload->length = static_cast<u16>(count);
    pIoctlPayload->status = DFL_IOCTL_STATUS_SUCCESS;
    DFL_DBG(1, "dfl_config_ioctl_mj_dispatch: readLength = %d", count);
    return DFL_IOCTL_STATUS_SUCCESS;
}

} // namespace

u32 dfl_config_ioctl_get_aap1_event_log(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    return read_window(pIoctlPayload, &pDflRoot->commMgr.memAap1EventLog);
}

u32 dfl_config_ioctl_get_iop_event_log(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload) {
    return read_window(pIoctlPayload, &pDflRoot->commMgr.memIopEventLog);
}
#endif

DFL_END
