// Region arithmetic of the module memory lifecycle.
#include "dfl_memory.h"

#include "dfl_osi.h"

// Describes regions by element count, size and alignment, sums their sizes, and places each one by
// advancing a virtual and a physical cursor together. DFL_MEMORY_SIZE_OVERFLOW doubles as an error
// value that passes through every later addition.
DFL_BEGIN

u32 dfl_common_describe_region(MemDescriptor_t* pMem, u32 numElements, u32 singleElementLength,
                               u32 alignment, u32 memoryType) {
    osi_memset(pMem, 0, sizeof(*pMem));
    pMem->numElements = numElements;
    pMem->singleElementLength = singleElementLength;
    pMem->alignment = alignment;
    pMem->memoryType = memoryType;
    u64 total = static_cast<u64>(numElements) * singleElementLength;
    // Sizes come from registry values: a region that cannot be described in
    // 32 bits is refused instead of being carved short.
    if (total + alignment >= DFL_MEMORY_SIZE_OVERFLOW) {
        pMem->totalLength = DFL_MEMORY_SIZE_OVERFLOW;
        return DFL_MEMORY_SIZE_OVERFLOW;
    }
    pMem->totalLength = static_cast<u32>(total);
    // The whole alignment is reserved because the padding is known only at placement.
    return static_cast<u32>(total + alignment);
}

u32 dfl_common_add_size(u32 sum, u32 need) {
    if (sum == DFL_MEMORY_SIZE_OVERFLOW || need == DFL_MEMORY_SIZE_OVERFLOW ||
        static_cast<u64>(sum) + need >= DFL_MEMORY_SIZE_OVERFLOW) {
        return DFL_MEMORY_SIZE_OVERFLOW;
    }
    return sum + need;
}

// Alignment must be a power of two, with 0 read as 1. The padding comes from the physical address:
// cursor 0x1010 with alignment 0x100 gives 0xF0, which both cursors skip.
u32 dfl_common_place_region(MemDescriptor_t* pMem, u64* pVirt, u64* pPhys) {
    u64 alignment = pMem->alignment ? pMem->alignment : 1;
    u64 aligned = (*pPhys + alignment - 1) & ~(alignment - 1);
    u64 pad = aligned - *pPhys;
    pMem->virtPtr = *pVirt + pad;
    pMem->physAddrUpper = static_cast<u32>(aligned >> 32);
    pMem->physAddrLower = static_cast<u32>(aligned);
    *pVirt += pad + pMem->totalLength;
    *pPhys = aligned + pMem->totalLength;
    return static_cast<u32>(pad + pMem->totalLength);
}

DFL_END
