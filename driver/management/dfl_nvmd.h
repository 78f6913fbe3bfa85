// Non-volatile memory, dumps and firmware flash: the answers to the
// controller commands of the management interface.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// Outbound opcodes 19, 35 and 39 (both builds).
u32 dfl_config_ioctl_get_device_info_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_get_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_get_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload);
#if !DFL_DUMP_BUILD
// Outbound opcodes 20, 36 and 40 (the dump build only logs them).
u32 dfl_config_ioctl_fw_flash_update_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_set_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_set_dev_info_rsp(DflRoot_t* pDflRoot, u8* pPayload);
#endif

DFL_END
