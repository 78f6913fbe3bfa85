// The memory trace: 128-byte records that every subsystem writes and the
// management interface reads. The record layout reaches the management
// application unchanged.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "management/dfl_ioctl.h"

DFL_BEGIN

struct DflRoot_t;
struct DflScsiAddress_t;

enum {
    MEM_TRACE_INFO = 0,
    MEM_TRACE_WARNING = 1,
    MEM_TRACE_ERROR = 2,
};

#define MEM_TRACE_TEXT_SIZE 108

struct MemTraceRecord_t {
    u32 sequence;
    u32 reserved;
    u64 timeStamp;
    u16 kind;
    u16 reserved2;
    char text[MEM_TRACE_TEXT_SIZE];
};

static_assert(sizeof(MemTraceRecord_t) == 128, "memory trace records are 128 bytes");
DFL_FIELD_AT(MemTraceRecord_t, sequence, 0);
DFL_FIELD_AT(MemTraceRecord_t, reserved, 4);
DFL_FIELD_AT(MemTraceRecord_t, timeStamp, 8);
DFL_FIELD_AT(MemTraceRecord_t, kind, 16);
DFL_FIELD_AT(MemTraceRecord_t, reserved2, 18);
DFL_FIELD_AT(MemTraceRecord_t, text, 20);

// The bytes of the trace one read returns, and the last offset it may start at.
#define MEM_TRACE_WINDOW       4096u
#define MEM_TRACE_OFFSET_LIMIT 0x10000u

// One write index for the whole driver, shared by all adapters; each
// writer takes its slot from it atomically.
extern volatile u32 gMemTraceIndex;

// Appends a record: 0, or 1 when the adapter has no room for one.
u32 dfl_config_ioctl_make_mem_trace(DflRoot_t* pDflRoot, u16 kind, u16 reserved, u32 textLength,
                                    const char* pText);

// The records the system writes, one call each: the text formatted and cut
// to the record, the kind its own. The crash-dump build writes none.
void dfl_config_trace_reset_bus(DflRoot_t* pDflRoot);
// With an address: the bus, target and lun follow the codes.
void dfl_config_trace_hardware_error(DflRoot_t* pDflRoot, u32 errorCode, u32 uniqueId,
                                     const DflScsiAddress_t* pAddress);
void dfl_config_trace_hardware_reset(DflRoot_t* pDflRoot, u32 resetType);
// The request's kind: bits 31-28 of its requestType, shifted down.
void dfl_config_trace_request_abort(DflRoot_t* pDflRoot, u32 requestKind);
void dfl_config_trace_discover_start(DflRoot_t* pDflRoot, u32 option, u32 deviceId, u32 deviceType,
                                     u32 discoveryType);
void dfl_config_trace_register_error(DflRoot_t* pDflRoot, u32 status);
void dfl_config_trace_deregister_device(DflRoot_t* pDflRoot, u32 eventPhyId);
void dfl_config_trace_deregister_error(DflRoot_t* pDflRoot, u32 state);
void dfl_config_trace_register_target(DflRoot_t* pDflRoot, u32 bus, u32 target, u32 lun);

#if !DFL_DUMP_BUILD
// Major 7: 4 KiB of the trace from `reserved` × 4096 into `data`; `length`
// becomes the bytes copied (status 2 and `length` 0 on a refusal).
u32 dfl_config_ioctl_get_mem_trace(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
#endif

DFL_END
