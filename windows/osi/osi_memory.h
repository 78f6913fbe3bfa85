// Copy and fill, the OS layer's services to both layers: the kernel's
// RtlCopyMemory and RtlFillMemory, inline, so that a copy or fill of a
// fixed length becomes a few moves where it is written.
#pragma once

#include <wdm.h>

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

// A zero-length copy may name no buffer at all.
static inline void* osi_memcpy(void* pDestination, const void* pSource, u32 length) {
    if (length != 0) {
        RtlCopyMemory(pDestination, pSource, length);
    }
    return pDestination;
}

static inline void* osi_memset(void* pDestination, u32 value, u32 length) {
    if (length != 0) {
        RtlFillMemory(pDestination, length, static_cast<u8>(value));
    }
    return pDestination;
}

// Zeroes a record of fixed length in fills of at most 64 bytes, which the
// compiler writes as a few vector stores; one long fill would become a
// string instruction, slow to start on a few hundred bytes.
template <u32 N>
static inline void osi_zero_fixed(void* pDestination) {
    u8* p = static_cast<u8*>(pDestination);
    if constexpr (N > 64) {
        osi_memset(p, 0, 64);
        osi_zero_fixed<N - 64>(p + 64);
    } else {
        osi_memset(p, 0, N);
    }
}

DFL_END
