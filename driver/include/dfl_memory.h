// Memory regions carved from the adapter's one uncached block.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

enum {
    DFL_MEMORY_DMA = 0,
    DFL_MEMORY_CACHED = 1,
};

// Size calls return this when a region's size cannot be represented; the
// block is then refused rather than carved short.
#define DFL_MEMORY_SIZE_OVERFLOW 0xFFFFFFFFu

struct MemDescriptor_t {
    u64 virtPtr;
    u32 physAddrUpper;
    u32 physAddrLower;
    u32 totalLength;
    u32 numElements;
    u32 singleElementLength;
    u32 alignment;
    u32 memoryType;
};

// Zeroes and fills a descriptor; returns what the region needs from the
// block (its length plus a full alignment pad), DFL_MEMORY_SIZE_OVERFLOW when
// that does not fit in 32 bits.
u32 dfl_common_describe_region(MemDescriptor_t* pMem, u32 numElements, u32 singleElementLength,
                               u32 alignment, u32 memoryType);

// Adds a region need to a running size without wrapping.
u32 dfl_common_add_size(u32 sum, u32 need);

// Places one region at the first physical address at or above *pPhys that
// is a multiple of its alignment; advances both addresses past it and
// returns the bytes used (pad and length).
u32 dfl_common_place_region(MemDescriptor_t* pMem, u64* pVirt, u64* pPhys);

DFL_END
