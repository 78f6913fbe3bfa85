// The management protocol: the payload that follows the SRB_IO_CONTROL
// header of an IO_CONTROL request, its statuses and function numbers, and
// the dispatcher that hands it to the function's handler. The payload is a
// wire format of the management application: little-endian, laid out as it
// travels.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// The SRB_IO_CONTROL header of a management request: its signature (eight
// characters, no terminator) and control code.
#define ZOR_IOCTL_SIGNATURE        "ZOR-SIGN"
#define ZOR_IOCTL_SIGNATURE_LENGTH 8
#define ZOR_IOCTL_SCSI             0x1234u
// The smallest request the gateway takes: the header and 20 payload bytes.
#define DFL_IOCTL_MIN_TRANSFER_LENGTH 48

// The payload's own signature.
#define DFL_IOCTL_PAYLOAD_SIGNATURE 0x1234u
// `length` counts 19 bytes more than the data room a handler may use.
#define DFL_IOCTL_LENGTH_OVERHEAD 19

// Management statuses: the payload's `status` and every handler's result.
enum {
    DFL_IOCTL_STATUS_SUCCESS = 0,
    DFL_IOCTL_STATUS_REJECTED = 2,
    DFL_IOCTL_STATUS_BAD_SIGNATURE = 3,
    DFL_IOCTL_STATUS_FAILED = 6,
    DFL_IOCTL_STATUS_UNSUPPORTED = 7,
};

// Major functions, and the minors of majors 3, 4 and 64.
enum {
    DFL_IOCTL_MJ_FW_FLASH_UPDATE = 2,
    DFL_IOCTL_MJ_GET_NVMD = 3,
    DFL_IOCTL_MJ_SET_NVMD = 4,
    DFL_IOCTL_MJ_AAP1_EVENT_LOG = 5,
    DFL_IOCTL_MJ_IOP_EVENT_LOG = 6,
    DFL_IOCTL_MJ_MEM_TRACE = 7,
    DFL_IOCTL_MJ_GET_DBG_LEVEL = 8,
    DFL_IOCTL_MJ_SET_DBG_LEVEL = 9,
    DFL_IOCTL_MJ_PERFORMANCE = 10,
    DFL_IOCTL_MJ_NOP = 40,
    DFL_IOCTL_MJ_INFORMATION = 64,
};

enum {
    DFL_IOCTL_MN_VPD = 2,
    DFL_IOCTL_MN_TWI = 3,
    DFL_IOCTL_MN_EXPANSION_ROM = 4,
    DFL_IOCTL_MN_CORE_DUMP = 7,
    DFL_IOCTL_MN_SEEPROM = 8,
};

enum {
    DFL_IOCTL_MN_SET_NVMD_1 = 1,
    DFL_IOCTL_MN_SET_NVMD_5 = 5,
    DFL_IOCTL_MN_SET_NVMD_TWI = 6,
};

enum {
    DFL_IOCTL_MN_HBA_STATE = 1,
    DFL_IOCTL_MN_FW_VERSION = 2,
    DFL_IOCTL_MN_LIST_PORTS = 4,
    DFL_IOCTL_MN_PORT_ATTR = 5,
    DFL_IOCTL_MN_LIST_PHYS = 6,
    DFL_IOCTL_MN_PHY_ATTR = 7,
    DFL_IOCTL_MN_LIST_TGTS = 8,
    DFL_IOCTL_MN_TGT_ATTR = 9,
};

// The payload: a 16-byte header, then the function's request and answer
// bytes.
struct IoctlPayload_t {
    u32 signature;
    u16 majorFunction;
    u16 minorFunction; // of majors 3, 4 and 64
    u16 length;        // the application's count; the data room is 19 bytes less
    u16 status;        // answer: management status
    u32 reserved;      // window, offset or chunk selector of majors 3, 5, 6 and 7
    u8 data[];
};

static_assert(sizeof(IoctlPayload_t) == 16, "the management payload header is 16 bytes");
DFL_FIELD_AT(IoctlPayload_t, signature, 0);
DFL_FIELD_AT(IoctlPayload_t, majorFunction, 4);
DFL_FIELD_AT(IoctlPayload_t, minorFunction, 6);
DFL_FIELD_AT(IoctlPayload_t, length, 8);
DFL_FIELD_AT(IoctlPayload_t, status, 10);
DFL_FIELD_AT(IoctlPayload_t, reserved, 12);
DFL_FIELD_AT(IoctlPayload_t, data, 16);

// The payload of an IO_CONTROL request: right behind its SRB_IO_CONTROL
// header.
static inline IoctlPayload_t* dfl_config_ioctl_payload(PSCSI_REQUEST_BLOCK pSrb) {
    return reinterpret_cast<IoctlPayload_t*>(static_cast<u8*>(pSrb->DataBuffer) +
                                             sizeof(SRB_IO_CONTROL));
}

// The bytes a handler may use at `data`, as `length` claims them; the
// dispatcher has made sure that `length` is at least 19.
static inline u32 dfl_config_ioctl_room(const IoctlPayload_t* pIoctlPayload) {
    return static_cast<u32>(pIoctlPayload->length) - DFL_IOCTL_LENGTH_OVERHEAD;
}

// Whether `length` reaches a function's smallest, `minimum`; a shorter one
// is reported under the caller's name.
bool dfl_config_ioctl_length_at_least(const IoctlPayload_t* pIoctlPayload, u32 minimum,
                                      const char* pCaller);

// Checks the payload and calls the handler of its function; returns the
// management status, which is also written into `status`. The SRB's
// SrbStatus becomes SRB_STATUS_SUCCESS unless a controller command is
// outstanding for it.
u32 dfl_config_ioctl_mj_dispatch(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload,
                                 PSCSI_REQUEST_BLOCK pSrb);

DFL_END
