// Non-volatile memory, dumps and firmware flash: the management reads of
// the controller's non-volatile memory and the answers to the controller
// commands of the management interface.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_types.h"
#include "management/dfl_ioctl.h"

DFL_BEGIN

struct DflRoot_t;

// Non-volatile memory device types.
#define NVMD_TWI           0
#define NVMD_SEEPROM       1
#define NVMD_AAP1_DUMP     5
#define NVMD_IOP_DUMP      6
#define NVMD_EXPANSION_ROM 7

// Description of one NVMD transfer. It is also carried as it lies in the
// payload of a management write request, so its layout is fixed: bit
// fields are allocated from the least significant bit of each word.
struct NvmdInfo_t {
    u32 indirect : 1; // 1: data moves through a DMA buffer; 0: inside the message
    u32 reserved : 7;
    u32 twiAddress : 8;
    u32 twiBus : 4;
    u32 twiPageSize : 4;
    u32 twiAddressSize : 4;
    u32 nvmdType : 4;
    u32 directLen : 8;          // bytes of a direct transfer
    u32 dataOffsetAddress : 24; // offset inside the device
    u64 pData;                  // the bytes of a direct transfer
    u32 dmaAddrHigh;
    u32 dmaAddrLow;
    u32 dataLength; // bytes of an indirect transfer
    u32 setWord;
};

static_assert(sizeof(NvmdInfo_t) == 32, "NvmdInfo_t is a fixed 32-byte layout");
// The bit fields fill words 0 and 1.
DFL_FIELD_AT(NvmdInfo_t, pData, 8);
DFL_FIELD_AT(NvmdInfo_t, dmaAddrHigh, 16);
DFL_FIELD_AT(NvmdInfo_t, dmaAddrLow, 20);
DFL_FIELD_AT(NvmdInfo_t, dataLength, 24);
DFL_FIELD_AT(NvmdInfo_t, setWord, 28);

// The TWI device that holds the adapter's VPD, and its page-size code.
#define NVMD_VPD_TWI_ADDRESS   0xA8
#define NVMD_VPD_TWI_PAGE_SIZE 2

#if !DFL_DUMP_BUILD
// The common road of the management reads: GET_NVMD_DATA for the
// descriptor (its `dataLength` bytes lent from the DMA area, their address
// filled in) on the SRB's own request, the SRB left pending. 0 sent; 2 no
// host tag or no loan; 6 no SRB, or the command not sent. Each refusal
// prints the caller's line and gives back what was taken.
u32 dfl_config_ioctl_read_nvmd(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb, NvmdInfo_t* pNvmdInfo,
                               const char* pCaller);

// Management functions that read non-volatile memory (major 3).
u32 dfl_config_ioctl_get_vpd_info(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                  PSCSI_REQUEST_BLOCK pSrb);
#endif

// Outbound opcodes 19, 35 and 39 (both builds).
u32 dfl_config_ioctl_get_device_info_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_get_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_get_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload);
#if !DFL_DUMP_BUILD
// Outbound opcodes 20, 36 and 40 (the dump build only logs them).
u32 dfl_config_ioctl_fw_flash_update_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_set_nvmd_data_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_config_ioctl_set_dev_info_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Reads the BIOS SAS information block (the disks in the order the BIOS
// numbered them) into the binding records of the configuration: 0 read, or
// no answer came; 1 not sent or not valid. No reader is built yet: the
// block counts as unreadable.
u32 dfl_config_ioctl_get_bios_sas_info(DflRoot_t* pDflRoot);
#endif

DFL_END
