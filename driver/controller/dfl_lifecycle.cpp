// The module memory lifecycle: sizing, carving, first initialisation and
// re-initialisation of every module, in a fixed order.
#include "controller/dfl_lifecycle.h"

#include <storport.h>

#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"

// Adds up the DMA and cache bytes the modules need, hands each module its part of one block, and
// sets up or resets the state they keep in DflRoot_t. Sizing and carving are separate walks over
// the modules, so what a module reports when sized has to cover what it takes when carved. Each
// walk is written once and serves both kinds of memory, picked by a table of calls or a flag.
DFL_BEGIN

namespace {

typedef u32 (*DflSizeCall_t)(DflRoot_t* pDflRoot);

// The comm, sasata and io needs, between one call of the shared no-op
// before them and two after them; the dump build prints the running sum.
u32 size_modules(DflRoot_t* pDflRoot, const DflSizeCall_t (&calls)[3], const char* what) {
    (void)what;
    // The configuration call returns 0 and stands in for modules without regions, so it can serve
    // the cache total as well without mixing DMA bytes into it.
    u32 sum = dfl_config_get_dma_memory_size(pDflRoot);
    for (u32 i = 0; i < 3; i++) {
        // With needs of 100, 20 and 30 bytes the running sum goes 100, 120, 150.
        sum = dfl_common_add_size(sum, calls[i](pDflRoot));
#if DFL_DUMP_BUILD
        DFL_DBG(4, "%uAllocateMemory_h: %s=%d\n", i + 1, what, sum);
#endif
    }
    sum = dfl_common_add_size(sum, dfl_config_get_dma_memory_size(pDflRoot));
    return dfl_common_add_size(sum, dfl_config_get_dma_memory_size(pDflRoot));
}

// The order here is comm, sasata, io, while carving takes io before sasata; only the total is
// handed on, so the two orders need not match.
const DflSizeCall_t kDmaSizeCalls[3] = {dfl_comm_get_dma_memory_size,
                                        dfl_sasata_get_dma_memory_size, dfl_io_get_dma_memory_size};
const DflSizeCall_t kCacheSizeCalls[3] = {
    dfl_comm_get_cache_memory_size, dfl_sasata_get_cache_memory_size, dfl_io_get_cache_memory_size};

} // namespace

u32 get_dma_memory_size(DflRoot_t* pDflRoot) {
    return size_modules(pDflRoot, kDmaSizeCalls, "dmaMemoryNeeded");
}

u32 get_cache_memory_size(DflRoot_t* pDflRoot) {
    return size_modules(pDflRoot, kCacheSizeCalls, "cacheMemoryNeeded");
}

namespace {

enum { MODULE_COMM, MODULE_CONFIG, MODULE_DEVMAP, MODULE_HW, MODULE_IO, MODULE_SASATA };
const int kCarveOrder[] = {MODULE_COMM, MODULE_CONFIG, MODULE_DEVMAP,
                           MODULE_HW,   MODULE_IO,     MODULE_SASATA};

// Returns the bytes the module took, which the caller uses to place the next module. Modules
// without regions share one no-op for both kinds of memory.
u32 assign_module(DflRoot_t* pDflRoot, int module, bool dma, u64 virtualAddress, u64* pPhys) {
    switch (module) {
        case MODULE_COMM:
            return dma ? dfl_comm_assign_dma_memory(pDflRoot, virtualAddress, pPhys)
                       : dfl_comm_assign_cache_memory(pDflRoot, virtualAddress, pPhys);
        case MODULE_CONFIG:
            return dfl_devmap_assign_dma_memory(&pDflRoot->dflConfig, virtualAddress, pPhys);
        case MODULE_DEVMAP:
            return dfl_devmap_assign_dma_memory(&pDflRoot->devmapMgr, virtualAddress, pPhys);
        case MODULE_HW:
            return dfl_devmap_assign_dma_memory(&pDflRoot->hwMgr, virtualAddress, pPhys);
        case MODULE_IO:
            return dma ? dfl_io_assign_dma_memory(&pDflRoot->ioMgr, virtualAddress, pPhys)
                       : dfl_io_assign_cache_memory(&pDflRoot->ioMgr, virtualAddress, pPhys);
        // Takes MODULE_SASATA, the one enumerator without a case; a new module needs its own case
        // or it would be carved as sasata.
        default:
            return dma ? dfl_sasata_assign_dma_memory(&pDflRoot->sasataMgr, virtualAddress, pPhys)
                       : dfl_sasata_assign_cache_memory(&pDflRoot->sasataMgr, virtualAddress,
                                                        pPhys);
    }
}

// The physical address is looked up again before every module: a module
// relies on physical contiguity only across its own regions.
u32 carve(DflRoot_t* pDflRoot, u64 virtualAddress, bool dma) {
    // Returns the total bytes taken, or DFL_MEMORY_SIZE_OVERFLOW if an address lookup fails, so
    // callers must test for that value before using the result as a size.
    u32 used = 0;
    u64 v = virtualAddress;
    for (int module : kCarveOrder) {
        ULONG length = 0;
        STOR_PHYSICAL_ADDRESS physical = StorPortGetPhysicalAddress(
            pDflRoot->pCard, nullptr, reinterpret_cast<PVOID>(static_cast<uintptr_t>(v)), &length);
        // A zero address counts as a failed lookup. The walk stops at once, and modules earlier in
        // the order keep the regions they were already given.
        if (physical.QuadPart == 0) {
            DFL_DBG(1, "assign_memory: no physical address for module %d.\n", module);
            return DFL_MEMORY_SIZE_OVERFLOW;
        }
        u64 p = static_cast<u64>(physical.QuadPart);
        u32 u = assign_module(pDflRoot, module, dma, v, &p);
        used = dfl_common_add_size(used, u);
        // Only the returned size moves the cursor: from 0x10000, a module that takes 0x400 leaves
        // the next one starting at 0x10400. Changes a module makes to p are dropped.
        v += u;
    }
    return used;
}

void reset_timers(DflRoot_t* pDflRoot) {
#if !DFL_DUMP_BUILD
    // Emptying the list first forgets every pending timer without running it, so the pool entries
    // can then be wiped while nothing links to them.
    dfl_list_init(&pDflRoot->timerList);
    for (TimerRequest_t& timer : pDflRoot->timerPool) {
        osi_memset(&timer, 0, sizeof(timer));
        // Has to follow the memset, which would overwrite the link.
        dfl_list_clear_link(&timer.timerLink);
    }
#else
    (void)pDflRoot;
#endif
}

} // namespace

u32 assign_dma_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u32 length) {
    (void)length;
    return carve(pDflRoot, virtualAddress, true);
}

u32 assign_cache_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u32 length) {
    (void)length;
    return carve(pDflRoot, virtualAddress, false);
}

void memory_initialize(DflRoot_t* pDflRoot) {
#if DFL_DUMP_BUILD
    DFL_DBG(3, "dfl_comm_memory_initialize_h\n");
    dfl_comm_memory_initialize(pDflRoot);
    DFL_DBG(3, "dfl_config_memory_initialize_h\n");
    dfl_config_memory_initialize(pDflRoot);
    DFL_DBG(3, "dfl_devmap_memory_initialize_h\n");
    dfl_devmap_memory_initialize(pDflRoot);
    DFL_DBG(3, "dfl_hw_memory_initialize_h\n");
    dfl_hw_memory_initialize(pDflRoot);
    DFL_DBG(3, "dfl_io_memory_initialize_h\n");
    dfl_io_memory_initialize(pDflRoot);
    DFL_DBG(3, "dfl_sasata_memory_initialize_h\n");
    dfl_sasata_memory_initialize(pDflRoot);
    DFL_DBG(3, "memory_initialize_h\n");
#else
    dfl_comm_memory_initialize(pDflRoot);
    dfl_config_memory_initialize(pDflRoot);
    dfl_devmap_memory_initialize(pDflRoot);
    // Runs after the configuration step because it writes the vector count into
    // dflConfig.interruptVectorInfo and keeps the other bits as it finds them.
    dfl_hw_memory_initialize(pDflRoot);
    dfl_io_memory_initialize(pDflRoot);
    dfl_sasata_memory_initialize(pDflRoot);
    reset_timers(pDflRoot);
#endif
}

// The configuration module is never re-initialised, so the binding index
// survives every controller reset.
void memory_reinitialize(DflRoot_t* pDflRoot) {
    dfl_comm_memory_reinitialize(pDflRoot);
    dfl_devmap_memory_reinitialize(pDflRoot);
    // Does nothing, so the interrupt operations chosen by memory_initialize stay in place.
    dfl_hw_memory_reinitialize(pDflRoot);
#if DFL_DUMP_BUILD
    dfl_io_memory_reinitialize(pDflRoot);
#else
    dfl_io_memory_initialize(pDflRoot);
#endif
    dfl_sasata_memory_reinitialize(pDflRoot);
    // Timers still pending at a reset are dropped here, so whoever relies on one must start it
    // again.
    reset_timers(pDflRoot);
}

// The configuration, device-map and hardware modules have no regions.
u32 dfl_config_get_dma_memory_size(DflRoot_t* pDflRoot) {
    (void)pDflRoot;
    return 0;
}

u32 dfl_devmap_assign_dma_memory(void* pContext, u64 virtualAddress, u64* pPhysicalAddress) {
    (void)pContext;
    (void)virtualAddress;
    (void)pPhysicalAddress;
    // The carve adds this result to its cursor as a byte count, so it must stay zero for modules
    // without regions.
    return DFL_SUCCESS;
}

DFL_END
