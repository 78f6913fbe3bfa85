// The module memory lifecycle: every module of the driver layer sizes,
// places, initialises and re-initialises its memory through six calls,
// orchestrated here in a fixed order.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct DflConfig_t;
struct DevmapMgr_t;
struct HwMgr_t;
struct IoMgr_t;
struct SasataMgr_t;

// Orchestrating calls.
u32 get_dma_memory_size(DflRoot_t* pDflRoot);
u32 get_cache_memory_size(DflRoot_t* pDflRoot);
u32 assign_dma_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u32 length);
u32 assign_cache_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u32 length);
void memory_initialize(DflRoot_t* pDflRoot);
void memory_reinitialize(DflRoot_t* pDflRoot);

// Messaging module.
u32 dfl_comm_get_dma_memory_size(DflRoot_t* pDflRoot);
u32 dfl_comm_get_cache_memory_size(DflRoot_t* pDflRoot);
u32 dfl_comm_assign_dma_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u64* pPhysicalAddress);
u32 dfl_comm_assign_cache_memory(DflRoot_t* pDflRoot, u64 virtualAddress, u64* pPhysicalAddress);
void dfl_comm_memory_initialize(DflRoot_t* pDflRoot);
void dfl_comm_memory_reinitialize(DflRoot_t* pDflRoot);

// The modules without regions share two functions that do nothing.
u32 dfl_config_get_dma_memory_size(DflRoot_t* pDflRoot);
u32 dfl_devmap_assign_dma_memory(void* pContext, u64 virtualAddress, u64* pPhysicalAddress);

// Configuration module (binding index), device map, hardware.
void dfl_config_memory_initialize(DflRoot_t* pDflRoot);
void dfl_devmap_memory_initialize(DflRoot_t* pDflRoot);
void dfl_devmap_memory_reinitialize(DflRoot_t* pDflRoot);
void dfl_hw_memory_initialize(DflRoot_t* pDflRoot);
void dfl_hw_memory_reinitialize(DflRoot_t* pDflRoot);

// I/O module.
u32 dfl_io_get_dma_memory_size(DflRoot_t* pDflRoot);
u32 dfl_io_get_cache_memory_size(DflRoot_t* pDflRoot);
u32 dfl_io_assign_dma_memory(IoMgr_t* pIoMgr, u64 virtualAddress, u64* pPhysicalAddress);
u32 dfl_io_assign_cache_memory(IoMgr_t* pIoMgr, u64 virtualAddress, u64* pPhysicalAddress);
void dfl_io_memory_initialize(DflRoot_t* pDflRoot);
#if DFL_DUMP_BUILD
void dfl_io_memory_reinitialize(DflRoot_t* pDflRoot);
#endif

// Domain module.
u32 dfl_sasata_get_dma_memory_size(DflRoot_t* pDflRoot);
u32 dfl_sasata_get_cache_memory_size(DflRoot_t* pDflRoot);
u32 dfl_sasata_assign_dma_memory(SasataMgr_t* pSasataMgr, u64 virtualAddress,
                                 u64* pPhysicalAddress);
u32 dfl_sasata_assign_cache_memory(SasataMgr_t* pSasataMgr, u64 virtualAddress,
                                   u64* pPhysicalAddress);
void dfl_sasata_memory_initialize(DflRoot_t* pDflRoot);
void dfl_sasata_memory_reinitialize(DflRoot_t* pDflRoot);

DFL_END
