// The memory trace: 128-byte records that every subsystem writes and the
// management interface reads. The record layout reaches the management
// application unchanged.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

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

// One write index for the whole driver, shared by all adapters.
extern u32 gMemTraceIndex;

u32 dfl_config_ioctl_make_mem_trace(DflRoot_t* pDflRoot, u16 kind, u16 reserved, u32 textLength,
                                    const char* pText);

DFL_END
