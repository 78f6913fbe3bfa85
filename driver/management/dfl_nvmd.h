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
struct IORequest_t;

// Non-volatile memory device types.
#define NVMD_TWI           0
#define NVMD_SEEPROM       1
#define NVMD_AAP1_DUMP     5
#define NVMD_IOP_DUMP      6
#define NVMD_EXPANSION_ROM 7

// A device type the controller has: it refuses a command for 2, 3 or any
// type above the expansion ROM, and never answers it.
static inline bool dfl_nvmd_type_known(u32 nvmdType) {
    return nvmdType != 2 && nvmdType != 3 && nvmdType <= NVMD_EXPANSION_ROM;
}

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

// Gives back a request of the driver's own (no SRB) that an answer found,
// with the loan it left there.
void dfl_config_ioctl_release_internal(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

#if !DFL_DUMP_BUILD
// Takes the SRB's own request for a command of `requestType` with a loan of
// `length` zeroed bytes. 0, or 2 with the caller's line printed (no host
// tag, no loan) and nothing kept.
u32 dfl_config_ioctl_take_with_loan(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb, u32 requestType,
                                    u32 length, const char* pCaller, IORequest_t** ppIoRequest);
// The end of a command function, its request held on the pending list
// before the post: 0 when posted; else 6, the caller's "send ... cmd
// failed" line printed and everything given back.
u32 dfl_config_ioctl_sent(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 postResult,
                          const char* pCaller, const char* pCommand);
// The common road of the management reads: GET_NVMD_DATA for the
// descriptor (its `dataLength` bytes lent from the DMA area, their address
// filled in) on the SRB's own request, the SRB left pending. 0 sent; 2 no
// host tag or no loan; 6 no SRB, or the command not sent. Each refusal
// prints the caller's line and gives back what was taken.
u32 dfl_config_ioctl_read_nvmd(DflRoot_t* pDflRoot, PSCSI_REQUEST_BLOCK pSrb, NvmdInfo_t* pNvmdInfo,
                               const char* pCaller);

// Management functions that read non-volatile memory and dumps (major 3),
// write it (major 4) and flash firmware (major 2).
u32 dfl_config_ioctl_get_vpd_info(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                  PSCSI_REQUEST_BLOCK pSrb);
u32 dfl_config_get_twi_data(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                            PSCSI_REQUEST_BLOCK pSrb);
u32 dfl_config_ioctl_get_expansion_rom(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                       PSCSI_REQUEST_BLOCK pSrb);
u32 dfl_config_ioctl_core_dump(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                               PSCSI_REQUEST_BLOCK pSrb);
u32 dfl_config_ioctl_get_seeprom(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                 PSCSI_REQUEST_BLOCK pSrb);
u32 dfl_config_ioctl_set_nvmd_data(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                   PSCSI_REQUEST_BLOCK pSrb);
u32 dfl_config_ioctl_fw_flash_update(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                     PSCSI_REQUEST_BLOCK pSrb);

// The direct read of a fatal-error register dump (type 5 or 6, its chunk
// at `dataOffsetAddress`) through the register window into `pData`, at
// most `room` bytes.
void dfl_config_ioctl_get_reg_dump_gsm(DflRoot_t* pDflRoot, const NvmdInfo_t* pNvmdInfo, u32 room);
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
#endif

DFL_END
