// Non-volatile memory, dumps and firmware flash.
#include "management/dfl_nvmd.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_config_ioctl_get_device_info_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_get_device_info_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_config_ioctl_get_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_get_nvmd_data_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_config_ioctl_get_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_get_device_state_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

#if !DFL_DUMP_BUILD
u32 dfl_config_ioctl_fw_flash_update_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_fw_flash_update_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_config_ioctl_set_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_set_nvmd_data_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_config_ioctl_set_dev_info_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_config_ioctl_set_dev_info_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}
#endif

DFL_END
