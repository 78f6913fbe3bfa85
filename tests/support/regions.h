// The carved regions of an adapter in the order the block is carved, for
// the build the including test is compiled for.
#pragma once

#include <string>
#include <vector>

#include "dfl_root.h"

namespace hbatest {
namespace {

#if DFL_DUMP_BUILD
using namespace dfl_dump;
#endif

// Pairs a printable name with a pointer into the root's own descriptor, not a copy, so a list of
// these shows later changes to the root and must not outlive it.
struct NamedRegion {
    std::string name;
    const MemDescriptor_t* mem;
};

// In the dump build the count is a variable read at each call, so the lists built from it follow
// its current value.
inline u32 portCount() {
#if DFL_DUMP_BUILD
    return gDumpPortCount;
#else
    return DFL_MAX_PORTS;
#endif
}

// Entry order carries the meaning here, so a region added to the carving belongs at the same place
// in this list. The queue counts come from the root's configuration, which must be filled in
// first.
inline std::vector<NamedRegion> dmaRegions(const DflRoot_t& root) {
    const CommMgr_t& comm = root.commMgr;
    std::vector<NamedRegion> r = {{"comm.aap1EventLog", &comm.memAap1EventLog},
                                  {"comm.iopEventLog", &comm.memIopEventLog},
                                  {"comm.iqConsumerShadow", &comm.memIQConsumerIdxShadow},
                                  {"comm.oqProducerShadow", &comm.memOQProducerIdxShadow}};
    for (u32 i = 0; i < root.dflConfig.NumInboundQueues; i++) {
        r.push_back({"comm.ibRing" + std::to_string(i), &comm.inboundQueue[i].memRing});
    }
    for (u32 i = 0; i < root.dflConfig.NumOutboundQueues; i++) {
        r.push_back({"comm.obRing" + std::to_string(i), &comm.outboundQueue[i].memRing});
    }
    r.push_back({"io.dynamicDma", &root.ioMgr.memDynamicDma});
    // Only the ports in use for this build are listed, each named by its index, such as
    // sasata.port0.dma.
    for (u32 i = 0; i < portCount(); i++) {
        r.push_back(
            {"sasata.port" + std::to_string(i) + ".dma", &root.sasataMgr.habPorts[i].dmaBuffer});
    }
    return r;
}

inline std::vector<NamedRegion> cachedRegions(const DflRoot_t& root) {
    return {{"comm.memTrace", &root.commMgr.memTrace},
            {"io.requestPool", &root.ioMgr.memInternalIORequests},
            {"sasata.devices", &root.sasataMgr.memDevices},
            {"sasata.expanders", &root.sasataMgr.memExpanders}};
}

// The upper half is widened before the shift, as shifting a 32-bit value by 32 is undefined; upper
// 1 and lower 0x1000 give 0x100001000.
inline u64 physOf(const MemDescriptor_t& m) {
    return static_cast<u64>(m.physAddrUpper) << 32 | m.physAddrLower;
}

// Works only for a power of two: 0x1001 at 0x1000 gives 0x2000, and 0x2000 stays.
inline u64 alignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace
} // namespace hbatest
