/*
 * Turns the SGL element of a command into a list of host memory fragments and copies data along
 * that list. A caller runs walk first and must check its ok flag, because the fragments may be
 * partly or wholly filled when it fails. walk trims the list to the data length and reads all of
 * it once, so an unreachable buffer shows up before a command has any effect. moveIn and moveOut
 * then follow the fragments in order. A malformed list is refused through the context, while
 * unreachable memory is recorded as a DMA fault.
 */
#include "model/sgl.h"

#include <algorithm>

#include "model/controller.h"
#include "util.h"

namespace model {
namespace sgl {

using util::hex;

namespace {
constexpr uint32_t kSglTable = 0x80000000u;
constexpr size_t kSglEntryBytes = 16;
// DMA is checked and moved in pieces of this size.
constexpr size_t kDmaChunk = 64 * 1024;
} // namespace

List walk(Controller& c, AnswerContext& ctx, const uint8_t* element, uint32_t length,
          const std::string& what) {
    List s;
    // The low address word comes first. Words 0x00001000 and 0x00000002 give 0x200001000; the cast
    // is needed so that the shift happens in 64 bits.
    uint64_t address = uint64_t(util::get32(element + 4)) << 32 | util::get32(element);
    uint32_t count = util::get32(element + 8);
    uint32_t extension = util::get32(element + 12);
    // Records the refusal and clears ok but does not leave walk, so each use decides whether to
    // return.
    auto bad = [&](const std::string& text) {
        ctx.refuse(what + ": " + text);
        s.ok = false;
    };
    HostMemory* host = c.hostMemory();
    std::vector<Fragment> entries;
    // With extension 0 the element describes the buffer itself and its third word is a byte
    // length. For a table that same word is the number of entries.
    if (extension == 0) {
        s.elements = 1;
        entries.push_back({address, count});
    } else if (extension == kSglTable) {
        s.table = true;
        s.elements = count;
        uint32_t most = c.firmware().knobs().maxSGListElements;
        // The count comes from the host, so it is checked before it sizes the allocation below.
        if (count == 0 || count > most) {
            bad("an SGL table of " + std::to_string(count) + " entries (1 to " +
                std::to_string(most) + ")");
            return s;
        }
        std::vector<uint8_t> table(size_t(count) * kSglEntryBytes);
        if (host == nullptr || !host->dmaRead(address, table.data(), table.size())) {
            c.recordError(ErrorKind::DmaFault, what + ": the SGL table at " + hex(address) + " (" +
                                                   std::to_string(table.size()) +
                                                   " bytes) is not in host memory");
            s.ok = false;
            return s;
        }
        // The loop runs on after a bad entry so that each one is reported, and walk returns
        // afterwards. A table entry may not point to another table: its extension must be 0.
        for (uint32_t k = 0; k < count; k++) {
            const uint8_t* e = table.data() + k * kSglEntryBytes;
            uint64_t at = uint64_t(util::get32(e + 4)) << 32 | util::get32(e);
            uint32_t n = util::get32(e + 8);
            uint32_t x = util::get32(e + 12);
            if (x != 0) {
                bad("SGL table entry " + std::to_string(k) + " has extension " + hex(x));
            } else if (n == 0) {
                bad("SGL table entry " + std::to_string(k) + " is empty");
            }
            entries.push_back({at, n});
        }
        if (!s.ok) {
            return s;
        }
    } else {
        bad("SGL extension " + hex(extension) + " is neither 0 nor " + hex(kSglTable));
        return s;
    }
    // The sum is kept in 64 bits because the 32-bit lengths of several entries can exceed 32 bits
    // together.
    uint64_t total = 0;
    for (const Fragment& f : entries) {
        total += f.length;
    }
    if (total < length) {
        bad("the SGL covers " + std::to_string(total) + " bytes of a data length of " +
            std::to_string(length));
        return s;
    }
    // An SGL may cover more than the data length, and the surplus is cut off. Entries of 4096 and
    // 4096 bytes for a length of 5000 become fragments of 4096 and 904.
    uint64_t left = length;
    for (const Fragment& f : entries) {
        if (left == 0) {
            break;
        }
        uint64_t take = std::min(f.length, left);
        s.fragments.push_back({f.address, take});
        left -= take;
    }
    // A trial read of the whole list, with the bytes thrown away. It is done for data-in buffers
    // too, and in chunks so that scratch stays at 64 KiB however long a fragment is.
    std::vector<uint8_t> scratch;
    for (size_t k = 0; k < s.fragments.size(); k++) {
        const Fragment& f = s.fragments[k];
        for (uint64_t done = 0; done < f.length;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kDmaChunk, f.length - done));
            scratch.resize(n);
            if (host == nullptr || !host->dmaRead(f.address + done, scratch.data(), n)) {
                c.recordError(ErrorKind::DmaFault, what + ": SGL fragment " + std::to_string(k) +
                                                       " at " + hex(f.address) + " (" +
                                                       std::to_string(f.length) +
                                                       " bytes) is not in host memory");
                s.ok = false;
                return s;
            }
            done += n;
        }
    }
    return s;
}

// Scatters data over the fragments and stops when length bytes are written or the list ends. On a
// fault it returns false, and the fragments before it stay written.
bool moveIn(Controller& c, const std::vector<Fragment>& list, const uint8_t* data, uint64_t length,
            const std::string& what) {
    HostMemory* host = c.hostMemory();
    uint64_t done = 0;
    for (const Fragment& f : list) {
        if (done >= length) {
            break;
        }
        size_t n = static_cast<size_t>(std::min(f.length, length - done));
        if (host == nullptr || !host->dmaWrite(f.address, data + done, n)) {
            c.recordError(ErrorKind::DmaFault,
                          what + " data-in to " + hex(f.address) + " does not reach host memory");
            return false;
        }
        done += n;
    }
    return true;
}

void moveOut(Controller& c, const std::vector<Fragment>& list, uint64_t length,
             std::vector<uint8_t>& out, const std::string& what) {
    HostMemory* host = c.hostMemory();
    // The size of out doubles as the progress count, so it has to start empty.
    out.clear();
    for (const Fragment& f : list) {
        if (out.size() >= length) {
            break;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(f.length, length - out.size()));
        size_t at = out.size();
        out.resize(at + n);
        if (host == nullptr || !host->dmaRead(f.address, out.data() + at, n)) {
            c.recordError(ErrorKind::DmaFault, what + " data-out from " + hex(f.address) +
                                                   " does not reach host memory");
            // Takes back the room made for the failed read, so that out holds just bytes that were
            // read. If the second of two 4096-byte fragments fails, 4096 remain.
            out.resize(at);
            return;
        }
    }
}

} // namespace sgl
} // namespace model
