// One source, two builds. The normal build lives in the global namespace;
// the crash-dump build is the same code compiled again with DFL_DUMP_BUILD=1
// into namespace dfl_dump, with its smaller tables. Functions whose dump
// twin carries its own name are declared with DFL_TWIN(name), which gives
// "name" in the normal build and "name_h" in the dump build.
#pragma once

#ifndef DFL_DUMP_BUILD
#define DFL_DUMP_BUILD 0
#endif

#if DFL_DUMP_BUILD
#define DFL_BEGIN      namespace dfl_dump {
#define DFL_END        }
#define DFL_TWIN(name) name##_h
#else
#define DFL_BEGIN
#define DFL_END
#define DFL_TWIN(name) name
#endif

// The few steps that every request runs several times, defined in headers,
// are inlined wherever they are called, whatever the compiler's estimate of
// their size.
#if defined(_MSC_VER)
#define DFL_HOT_INLINE __forceinline
#else
#define DFL_HOT_INLINE inline __attribute__((always_inline))
#endif

// The rare cases beside such a step, kept out of line and out of its way.
#if defined(_MSC_VER)
#define DFL_COLD __declspec(noinline)
#else
#define DFL_COLD __attribute__((cold, noinline))
#endif

// Table sizes fixed by the build.
#define DFL_MAX_PORTS 8
#define DFL_MAX_PHYS  8
#if DFL_DUMP_BUILD
#define DFL_MAX_QUEUES          1
#define DFL_BINDING_RECORDS     4
#define DFL_BINDING_BUCKETS     4
#define DFL_DEVMAP_PATHS        1
#define DFL_DEVMAP_TARGETS      64
#define DFL_IO_POOL_SIZE        32
#define DFL_HOST_TAG_NODES      256
#define DFL_IO_INVALID_HOST_TAG 0x101
#define DFL_DMA_CHUNK_SIZE_MAX  128
#define DFL_DMA_CHUNK_COUNT_MAX 16
#define DFL_DMA_BITMAP_WORDS    2
#define DFL_DUMP_DEVICES        100
#define DFL_DUMP_EXPANDERS      10
#else
#define DFL_MAX_QUEUES          64
#define DFL_BINDING_RECORDS     72
#define DFL_BINDING_BUCKETS     256
#define DFL_DEVMAP_PATHS        8
#define DFL_DEVMAP_TARGETS      256
#define DFL_IO_POOL_SIZE        256
#define DFL_HOST_TAG_NODES      65536
#define DFL_IO_INVALID_HOST_TAG 0x10001
#define DFL_DMA_CHUNK_SIZE_MAX  512
#define DFL_DMA_CHUNK_COUNT_MAX 63
#define DFL_DMA_BITMAP_WORDS    2
#define DFL_TIMER_POOL_SIZE     10
#endif
