// The management dispatcher: checks the payload and calls the handler of
// its function, by major function and, for majors 3, 4 and 64, minor.
#include "dfl_debug.h"
#include "dfl_root.h"
#include "management/dfl_event_log.h"
#include "management/dfl_info.h"
#include "management/dfl_ioctl.h"
#include "management/dfl_mem_trace.h"
#include "management/dfl_nvmd.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD
namespace {

typedef u32 (*IoctlHandler_t)(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                              PSCSI_REQUEST_BLOCK pSrb);

// A function answered at once takes no SRB.
template <u32 (*Handler)(DflRoot_t*, IoctlPayload_t*)>
u32 at_once(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload, PSCSI_REQUEST_BLOCK pSrb) {
    (void)pSrb;
    return Handler(pDflRoot, pIoctlPayload);
}

constexpr u32 kAnyMinor = 0x10000;

// One row per function. A row without a handler does nothing and answers
// 0; a function with no row is not supported. `command`: the handler may
// send a controller command, and its 0 then means that the SRB waits for
// the answer.
struct IoctlFunction_t {
    u16 major;
    u32 minor;
    IoctlHandler_t handler;
    bool command;
};

constexpr IoctlFunction_t kIoctlTable[] = {
    {DFL_IOCTL_MJ_FW_FLASH_UPDATE, kAnyMinor, dfl_config_ioctl_fw_flash_update, true},
    {DFL_IOCTL_MJ_GET_NVMD, DFL_IOCTL_MN_VPD, dfl_config_ioctl_get_vpd_info, true},
    {DFL_IOCTL_MJ_GET_NVMD, DFL_IOCTL_MN_TWI, dfl_config_get_twi_data, true},
    {DFL_IOCTL_MJ_GET_NVMD, DFL_IOCTL_MN_EXPANSION_ROM, dfl_config_ioctl_get_expansion_rom, true},
    {DFL_IOCTL_MJ_GET_NVMD, DFL_IOCTL_MN_CORE_DUMP, dfl_config_ioctl_core_dump, true},
    {DFL_IOCTL_MJ_GET_NVMD, DFL_IOCTL_MN_SEEPROM, dfl_config_ioctl_get_seeprom, true},
    // The handler refuses the minors it has no form for.
    {DFL_IOCTL_MJ_SET_NVMD, kAnyMinor, dfl_config_ioctl_set_nvmd_data, true},
    {DFL_IOCTL_MJ_AAP1_EVENT_LOG, kAnyMinor, at_once<dfl_config_ioctl_get_aap1_event_log>, false},
    {DFL_IOCTL_MJ_IOP_EVENT_LOG, kAnyMinor, at_once<dfl_config_ioctl_get_iop_event_log>, false},
    {DFL_IOCTL_MJ_MEM_TRACE, kAnyMinor, at_once<dfl_config_ioctl_get_mem_trace>, false},
    {DFL_IOCTL_MJ_GET_DBG_LEVEL, kAnyMinor, at_once<dfl_config_ioctl_get_dbg_level>, false},
    {DFL_IOCTL_MJ_SET_DBG_LEVEL, kAnyMinor, at_once<dfl_config_ioctl_set_dbg_level>, false},
    {DFL_IOCTL_MJ_PERFORMANCE, kAnyMinor, at_once<dfl_config_ioctl_show_performance_param>, false},
    {DFL_IOCTL_MJ_NOP, kAnyMinor, nullptr, false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_HBA_STATE, at_once<dfl_config_ioctl_get_hba_state>,
     false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_FW_VERSION, at_once<dfl_config_ioctl_get_fw_version>,
     false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_LIST_PORTS, at_once<dfl_config_ioctl_list_ports>,
     false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_PORT_ATTR, at_once<dfl_config_ioctl_get_port_attr>,
     false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_LIST_PHYS, at_once<dfl_config_ioctl_list_phys>, false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_PHY_ATTR, at_once<dfl_config_ioctl_get_phy_attr>,
     false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_LIST_TGTS, at_once<dfl_config_ioctl_list_tgts>, false},
    {DFL_IOCTL_MJ_INFORMATION, DFL_IOCTL_MN_TGT_ATTR, at_once<dfl_config_ioctl_get_tgt_attr>,
     false},
};

const IoctlFunction_t* function_of(const IoctlPayload_t* pIoctlPayload) {
    for (const IoctlFunction_t& f : kIoctlTable) {
        if (f.major == pIoctlPayload->majorFunction &&
            (f.minor == kAnyMinor || f.minor == pIoctlPayload->minorFunction)) {
            return &f;
        }
    }
    return nullptr;
}

// Whether the data room that `length` claims lies inside the request's
// buffer. Every handler takes `length` − 19 bytes as its room, so a short
// `length` or one larger than the buffer would make it read or write
// outside the SRB.
bool room_fits(const IoctlPayload_t* pIoctlPayload, PSCSI_REQUEST_BLOCK pSrb) {
    if (pIoctlPayload->length < DFL_IOCTL_LENGTH_OVERHEAD) {
        DFL_DBG(1, "dfl_config_ioctl_mj_dispatch: length %d is below %d, refused.\n",
                pIoctlPayload->length, DFL_IOCTL_LENGTH_OVERHEAD);
        return false;
    }
    const u32 before = sizeof(SRB_IO_CONTROL) + sizeof(IoctlPayload_t);
    u32 held = pSrb->DataTransferLength > before ? pSrb->DataTransferLength - before : 0;
    u32 room = dfl_config_ioctl_room(pIoctlPayload);
    if (room > held) {
        DFL_DBG(1,
                "dfl_config_ioctl_mj_dispatch: length %d claims %d data bytes, the request holds "
                "%d, refused.\n",
                pIoctlPayload->length, room, held);
        return false;
    }
    return true;
}

u32 run(DflRoot_t* pDflRoot, const IoctlFunction_t* pFunction, IoctlPayload_t* pIoctlPayload,
        PSCSI_REQUEST_BLOCK pSrb) {
    if (pFunction == nullptr) {
        return DFL_IOCTL_STATUS_UNSUPPORTED;
    }
    if (pFunction->handler == nullptr) {
        return DFL_IOCTL_STATUS_SUCCESS;
    }
    if (!room_fits(pIoctlPayload, pSrb)) {
        return DFL_IOCTL_STATUS_REJECTED;
    }
    return pFunction->handler(pDflRoot, pIoctlPayload, pSrb);
}

} // namespace

u32 dfl_config_ioctl_mj_dispatch(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                 PSCSI_REQUEST_BLOCK pSrb) {
    DFL_DBG(1, "dfl_config_ioctl_mj_dispatch: start.\n");
    if (pIoctlPayload == nullptr || pSrb == nullptr) {
        return DFL_IOCTL_STATUS_FAILED;
    }
    DFL_DBG(1, "dfl_config_ioctl_mj_dispatch: mj function is %x, mn function is %x.\n",
            pIoctlPayload->majorFunction, pIoctlPayload->minorFunction);
    const IoctlFunction_t* pFunction = nullptr;
    u32 result = DFL_IOCTL_STATUS_BAD_SIGNATURE;
    if (pIoctlPayload->signature == DFL_IOCTL_PAYLOAD_SIGNATURE) {
        pFunction = function_of(pIoctlPayload);
        result = run(pDflRoot, pFunction, pIoctlPayload, pSrb);
    }
    bool waiting = pFunction != nullptr && pFunction->command && result == DFL_IOCTL_STATUS_SUCCESS;
    // A command function's 0 leaves the SRB pending, but where the handler
    // answered at once itself and said so.
    if (!waiting) {
        pSrb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    pIoctlPayload->status = static_cast<u16>(result);
    return result;
}

bool dfl_config_ioctl_length_at_least(const IoctlPayload_t* pIoctlPayload, u32 minimum,
                                      const char* pCaller) {
    if (pIoctlPayload->length >= minimum) {
        return true;
    }
    DFL_DBG(1, "%s: pIoctlPayload->length=%d\n", pCaller, pIoctlPayload->length);
    return false;
}
#endif

DFL_END
