// Callgrind's client requests where valgrind's header is installed, and
// nothing otherwise: the benchmarks bracket what they measure with them.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif
