/*
 * Gives host memory blocks simulated physical addresses and translates in both directions, so that
 * a device's DMA lands in real buffers. A region starts as one physical piece and split can
 * scatter it, after which the translations work piece by piece. The id from add holds until remove
 * or retire frees its slot for reuse. Retired pieces stay on record, and a DMA that finds no live
 * region is checked against them.
 */
#include "standin/phys_map.h"

#include <cstring>

namespace standin {

namespace {
constexpr uint64_t kPage = 4096;
// The alignment must be a power of two for the mask to work: with 4096, 0x1001 becomes 0x2000 and
// 0x1000 stays.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
} // namespace

int PhysMap::add(void* virt, size_t length, uint64_t physical, const std::string& name) {
    Entry entry;
    entry.live = true;
    entry.region.virt = static_cast<uint8_t*>(virt);
    entry.region.length = length;
    entry.region.name = name;
    entry.region.segments.push_back(Segment{0, physical});
    // A caller may choose any address, so the allocation mark moves past it; otherwise
    // allocatePhysical could hand out the same pages again.
    uint64_t end = alignUp(physical + length, kPage);
    if (end > nextPhysical_) {
        nextPhysical_ = end;
    }
    // Regions come and go with every request: reuse a dead slot.
    for (size_t i = 0; i < entries_.size(); i++) {
        if (!entries_[i].live) {
            entries_[i] = std::move(entry);
            return static_cast<int>(i);
        }
    }
    entries_.push_back(std::move(entry));
    return static_cast<int>(entries_.size() - 1);
}

// Cuts a region into pieces with a growing physical gap. Offsets must ascend, since the lookups
// take the next piece's offset as the end of this one. With offsets 0x1000 and 0x2000 and a gap of
// 0x1000, the pieces start at base, base + 0x2000 and base + 0x4000.
void PhysMap::split(int id, const std::vector<size_t>& offsets, uint64_t gap) {
    Region* r = region(id);
    if (r == nullptr) {
        return;
    }
    uint64_t base = r->segments.front().physical;
    r->segments.clear();
    r->segments.push_back(Segment{0, base});
    uint64_t shift = 0;
    for (size_t offset : offsets) {
        if (offset == 0 || offset >= r->length) {
            continue;
        }
        shift += gap;
        r->segments.push_back(Segment{offset, base + offset + shift});
    }
    uint64_t end = alignUp(base + r->length + shift, kPage);
    if (end > nextPhysical_) {
        nextPhysical_ = end;
    }
}

// The next add may hand out the same id, so the caller has to forget it.
void PhysMap::remove(int id) {
    if (id >= 0 && static_cast<size_t>(id) < entries_.size()) {
        entries_[id].live = false;
    }
}

void PhysMap::retire(int id) {
    Region* r = region(id);
    if (r == nullptr) {
        return;
    }
    for (size_t k = 0; k < r->segments.size(); k++) {
        size_t pieceEnd = (k + 1 < r->segments.size()) ? r->segments[k + 1].offset : r->length;
        uint64_t start = r->segments[k].physical;
        // Keyed by start address, with the exclusive end as value, which gives reachesRetired its
        // ordered search.
        retired_[start] = RetiredPiece{start + (pieceEnd - r->segments[k].offset), r->name};
    }
    remove(id);
}

bool PhysMap::reachesRetired(uint64_t physical, size_t length, bool write) const {
    if (retired_.empty() || length == 0) {
        return false;
    }
    // For a piece 0x1000 to 0x1800, a 16-byte access at 0x17F8 ends at 0x1808 and reaches it; one
    // at 0x1800 does not.
    uint64_t end = physical + length;
    // Pieces never overlap: walking back from the range's end, the first
    // piece that ends before the range starts ends the search.
    auto it = retired_.lower_bound(end);
    while (it != retired_.begin()) {
        --it;
        if (it->second.end <= physical) {
            break;
        }
        if (retiredAccess_) {
            retiredAccess_(it->second.name, physical, length, write);
        }
        return true;
    }
    return false;
}

PhysMap::Region* PhysMap::region(int id) {
    if (id < 0 || static_cast<size_t>(id) >= entries_.size() || !entries_[id].live) {
        return nullptr;
    }
    return &entries_[id].region;
}

// Also tells how many bytes follow without a physical break. In a region cut at 0x1000 with a
// 0x1000 gap, offset 0x1800 of 0x2000 gives base + 0x2800 and a run of 0x800.
bool PhysMap::toPhysical(const void* virt, uint64_t* physical, uint32_t* contiguous) const {
    const uint8_t* p = static_cast<const uint8_t*>(virt);
    for (const Entry& e : entries_) {
        const Region& r = e.region;
        if (!e.live || p < r.virt || p >= r.virt + r.length) {
            continue;
        }
        size_t offset = static_cast<size_t>(p - r.virt);
        size_t k = 0;
        while (k + 1 < r.segments.size() && r.segments[k + 1].offset <= offset) {
            k++;
        }
        size_t pieceEnd = (k + 1 < r.segments.size()) ? r.segments[k + 1].offset : r.length;
        *physical = r.segments[k].physical + (offset - r.segments[k].offset);
        uint64_t run = r.reportedContiguous ? r.reportedContiguous : pieceEnd - offset;
        *contiguous = run > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(run);
        return true;
    }
    return false;
}

uint8_t* PhysMap::toVirtual(uint64_t physical, size_t length) const {
    for (const Entry& e : entries_) {
        if (!e.live) {
            continue;
        }
        const Region& r = e.region;
        for (size_t k = 0; k < r.segments.size(); k++) {
            size_t pieceEnd = (k + 1 < r.segments.size()) ? r.segments[k + 1].offset : r.length;
            uint64_t start = r.segments[k].physical;
            uint64_t size = pieceEnd - r.segments[k].offset;
            // Subtracting instead of adding keeps a huge address or length from wrapping. A range
            // that crosses into another piece fails, even though its virtual bytes are adjacent.
            if (physical >= start && physical - start <= size &&
                length <= size - (physical - start)) {
                return r.virt + r.segments[k].offset + (physical - start);
            }
        }
    }
    return nullptr;
}

uint64_t PhysMap::allocatePhysical(size_t length, uint64_t floor) {
    uint64_t start = alignUp(nextPhysical_ > floor ? nextPhysical_ : floor, kPage);
    // A length of 0x1800 at 0x200000000 moves the mark to 0x200003000: two pages used, one left
    // empty.
    nextPhysical_ = alignUp(start + length, kPage) + kPage; // a guard page between regions
    return start;
}

bool PhysMap::dmaRead(uint64_t physical, void* destination, size_t length) {
    uint8_t* p = toVirtual(physical, length);
    // A miss fails either way; the lookup just adds a report when the range belonged to a retired
    // region.
    if (p == nullptr) {
        reachesRetired(physical, length, false);
        return false;
    }
    std::memcpy(destination, p, length);
    return true;
}

bool PhysMap::dmaWrite(uint64_t physical, const void* source, size_t length) {
    uint8_t* p = toVirtual(physical, length);
    if (p == nullptr) {
        reachesRetired(physical, length, true);
        return false;
    }
    std::memcpy(p, source, length);
    return true;
}

} // namespace standin
