// The model reaches host memory only through physical addresses, the way a
// bus master does; the stand-in implements this over its physical map.
#pragma once

#include <cstddef>
#include <cstdint>

namespace model {

class HostMemory {
  public:
    virtual ~HostMemory() = default;
    // False when any byte of the range is not mapped host memory.
    virtual bool dmaRead(uint64_t physical, void* destination, size_t length) = 0;
    virtual bool dmaWrite(uint64_t physical, const void* source, size_t length) = 0;
};

} // namespace model
