// The OS layer's services that run for every request, inline where they
// are called: copy and fill (the kernel's RtlCopyMemory and RtlFillMemory,
// so that a copy or fill of a fixed length becomes a few moves), register
// writes and the system time.
#pragma once

#include <storport.h>
#include <wdm.h>

#include "controller/dfl_hw.h"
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

// A register of the adapter: one uncached 32-bit access through the port
// driver, a write followed by a full memory barrier.
typedef volatile ULONG* DflRegister_t;

static inline PULONG osi_register_address(u64 base, u32 offset) {
    return reinterpret_cast<PULONG>(static_cast<uintptr_t>(base + offset));
}

static inline void hw_register_write32(HwMgr_t* pHwMgr, DflRegister_t pRegister, u32 value) {
    StorPortWriteRegisterUlong(pHwMgr->pCard, const_cast<PULONG>(pRegister), value);
    KeMemoryBarrier();
}

static inline u32 hw_reg_read32(HwMgr_t* pHwMgr, u32 offset) {
    return StorPortReadRegisterUlong(pHwMgr->pCard, osi_register_address(pHwMgr->MemBase, offset));
}

static inline void hw_reg_write32(HwMgr_t* pHwMgr, u32 offset, u32 value) {
    hw_register_write32(pHwMgr, osi_register_address(pHwMgr->MemBase, offset), value);
}

static inline void osi_query_system_time(u64* pTime) {
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    *pTime = static_cast<u64>(now.QuadPart);
}

DFL_END
