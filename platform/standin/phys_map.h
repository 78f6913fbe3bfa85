// Host memory the controller may reach: regions of host memory, each at a
// synthetic physical address, with an invertible map between the two. The
// model's DMA goes through it; StorPortGetPhysicalAddress reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/host_memory.h"

namespace standin {

class PhysMap : public model::HostMemory {
  public:
    struct Segment {
        size_t offset = 0; // into the region
        uint64_t physical = 0;
    };
    struct Region {
        uint8_t* virt = nullptr;
        size_t length = 0;
        std::string name;
        // Physically contiguous pieces, ascending by offset; the first at 0.
        std::vector<Segment> segments;
        // When non-zero, the contiguous length reported from any address.
        uint32_t reportedContiguous = 0;
    };

    // Maps [virt, virt + length) at `physical`, contiguously. Returns an id.
    int add(void* virt, size_t length, uint64_t physical, const std::string& name);
    // Breaks a region into pieces at the given offsets; piece k is moved
    // up by k * gap bytes of physical address space.
    void split(int id, const std::vector<size_t>& offsets, uint64_t gap);
    void remove(int id);
    // Unmaps a region whose memory went back to its owner (an SRB's buffer
    // once the SRB is completed), remembering where it lay: a later DMA into
    // it is reported to the handler instead of passing for a stray address.
    void retire(int id);
    Region* region(int id);

    // Called for every DMA that reaches a retired region: its name, the
    // physical address, the length and whether the DMA wrote.
    using RetiredAccess =
        std::function<void(const std::string& name, uint64_t physical, size_t length, bool write)>;
    void onRetiredAccess(RetiredAccess handler) { retiredAccess_ = std::move(handler); }

    // Physical address of a host address and the contiguous length from it;
    // false when the address is not mapped.
    bool toPhysical(const void* virt, uint64_t* physical, uint32_t* contiguous) const;
    // Host address of a physical range, NULL unless all of it lies in one piece.
    uint8_t* toVirtual(uint64_t physical, size_t length) const;

    // Next free physical address at or above `floor`, aligned to 4 KiB.
    uint64_t allocatePhysical(size_t length, uint64_t floor);

    // model::HostMemory
    bool dmaRead(uint64_t physical, void* destination, size_t length) override;
    bool dmaWrite(uint64_t physical, const void* source, size_t length) override;

  private:
    struct Entry {
        bool live = false;
        Region region;
    };
    struct RetiredPiece {
        uint64_t end = 0;
        std::string name;
    };
    // True (and the handler told) when the range touches a retired piece.
    bool reachesRetired(uint64_t physical, size_t length, bool write) const;

    std::vector<Entry> entries_;
    // Retired pieces by physical start. Physical addresses are never handed
    // out twice, so a piece stays retired for good.
    std::map<uint64_t, RetiredPiece> retired_;
    RetiredAccess retiredAccess_;
    uint64_t nextPhysical_ = 0;
};

} // namespace standin
