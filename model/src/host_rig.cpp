/*
 * Plays the host side of a register-level protocol against a simulated controller, using flat fake
 * memory and a simulated clock. Register accesses go through read and write, which also log them
 * to the trace, while rings, index shadows and event logs sit in memory that the controller
 * reaches through its attachment to it. Time passes in stall, so waits are loops that advance the
 * clock and look again. Bring-up comes first, then messages are posted to inbound rings and
 * drained from outbound ones. The status-returning steps give 0 for success and 1 for failure.
 */
#include "model/host_rig.h"

#include <algorithm>
#include <cstring>

#include "util.h"

namespace model {

// ---- flat memory -----------------------------------------------------------------------------

uint64_t FlatMemory::allocate(size_t length, size_t alignment) {
    uint64_t base = next_ + 0x1000; // a hole between regions
    // Rounds up with a mask, so alignment must be a power of two. With next_ at 0x2010 and
    // alignment 0x100, the hole gives 0x3010 and the region starts at 0x3100.
    base = (base + alignment - 1) & ~uint64_t(alignment - 1);
    regions_.push_back(Region{base, std::vector<uint8_t>(length, 0)});
    next_ = base + length;
    return base;
}

// Translates a simulated physical address to a host pointer, or null when the whole span does not
// lie within one region. A span that runs off the end of a region therefore fails instead of
// spilling into the next one.
uint8_t* FlatMemory::at(uint64_t physical, size_t length) {
    for (Region& r : regions_) {
        // Compares by subtraction, after checking that physical is not below base, because
        // physical + length could wrap around 64 bits and pass by mistake.
        if (physical >= r.base && physical - r.base <= r.bytes.size() &&
            length <= r.bytes.size() - (physical - r.base)) {
            return r.bytes.data() + (physical - r.base);
        }
    }
    return nullptr;
}

uint32_t FlatMemory::read32(uint64_t physical) {
    uint8_t* p = at(physical, 4);
    // An unmapped read yields a recognisable pattern, not an error; the caller cannot tell it from
    // memory that really holds that value.
    return p ? util::get32(p) : 0xDEADBEEFu;
}

// A write to an unmapped address is dropped silently, unlike dmaWrite, which reports it.
void FlatMemory::write32(uint64_t physical, uint32_t value) {
    if (uint8_t* p = at(physical, 4)) {
        util::put32(p, value);
    }
}

bool FlatMemory::dmaRead(uint64_t physical, void* destination, size_t length) {
    uint8_t* p = at(physical, length);
    if (p == nullptr) {
        return false;
    }
    std::memcpy(destination, p, length);
    return true;
}

bool FlatMemory::dmaWrite(uint64_t physical, const void* source, size_t length) {
    uint8_t* p = at(physical, length);
    if (p == nullptr) {
        return false;
    }
    std::memcpy(p, source, length);
    return true;
}

uint32_t TakenMessage::word(unsigned n) const {
    return util::word(payload, n);
}

// ---- the rig ---------------------------------------------------------------------------------

HostRig::HostRig(const ControllerConfig& config, const RigQueues& queues) : setup(queues) {
    controller_ = std::make_unique<Controller>(config, clock, trace);
    controller_->attachHostMemory(&memory);
    // At least one word is allocated even with no queues, so the shadow arrays have a mapped base
    // address. Each queue has a 4-byte slot.
    ciShadows_ = memory.allocate(4 * std::max(1u, setup.inbound), 8);
    piShadows_ = memory.allocate(4 * std::max(1u, setup.outbound), 8);
    aapLog_ = memory.allocate(setup.eventLogSize, 16);
    iopLog_ = memory.allocate(setup.eventLogSize, 16);
    for (unsigned q = 0; q < setup.inbound; q++) {
        ibRing_.push_back(memory.allocate(size_t(setup.ibDepth) * setup.ibSize));
    }
    for (unsigned q = 0; q < setup.outbound; q++) {
        obRing_.push_back(memory.allocate(size_t(setup.obDepth) * setup.obSize));
    }
    ibProducer_.assign(setup.inbound, 0);
    obConsumer_.assign(setup.outbound, 0);
    obProducer_.assign(setup.outbound, 0);
}

uint32_t HostRig::read(unsigned range, uint32_t offset) {
    uint32_t value = controller_->regRead32(range, offset);
    trace.mmio(false, range, offset, value);
    return value;
}

// Traced before the controller acts, so whatever the controller logs in response comes after its
// cause. A read is traced afterwards because its value is not known until then.
void HostRig::write(unsigned range, uint32_t offset, uint32_t value) {
    trace.mmio(true, range, offset, value);
    controller_->regWrite32(range, offset, value);
}

// The clock moves first and the controller then catches up to it, which lets work due in that
// interval take effect before the next register access.
void HostRig::stall(uint64_t us) {
    clock.advance(us);
    controller_->advanceTo(clock.nowUs());
}

// Returns the 1-based number of the poll that matched, or 0 on timeout, so callers compare with 0.
// The clock advances before each read, so even an immediate match costs one stepUs.
unsigned HostRig::poll(unsigned range, uint32_t offset, uint32_t mask, uint32_t want,
                       unsigned polls, uint64_t stepUs) {
    for (unsigned n = 1; n <= polls; n++) {
        stall(stepUs);
        if ((read(range, offset) & mask) == want) {
            return n;
        }
    }
    return 0;
}

// Points the movable window at a controller address, then waits for the register to read back that
// value, since window accesses depend on the new translation being in effect.
bool HostRig::shift(uint32_t controllerAddress) {
    write(SPC_BAR_TOP, SPC_IBW_AXI_TRANSLATION_LOW, controllerAddress);
    return poll(SPC_BAR_TOP, SPC_IBW_AXI_TRANSLATION_LOW, 0xFFFFFFFFu, controllerAddress, 1000,
                1) != 0;
}

void HostRig::chipReset() {
    // The original value is kept so that the other bits are unchanged in both the stopping and the
    // restarting write.
    uint32_t value = read(SPC_BAR_TOP, top::kResetRegister);
    write(SPC_BAR_TOP, top::kResetRegister, value & ~top::kChipRunning);
    stall(10);
    write(SPC_BAR_TOP, top::kResetRegister, value | top::kChipRunning);
    stall(10);
    stall(20000);
}

int HostRig::softReset(bool triggerNmiWhenNotReady) {
    uint32_t toggle = softResetSequence(triggerNmiWhenNotReady);
    stall(10);
    return softResetWait(toggle);
}

// Runs the register steps of the reset and returns the value bit 2 of SCRATCH_PAD1 should have
// afterwards. softResetWait needs that value to tell a fresh start from state left by the previous
// run.
uint32_t HostRig::softResetSequence(bool triggerNmiWhenNotReady) {
    if ((read(SPC_BAR_MSGU, SCRATCH_PAD2) & 4) == 0 && triggerNmiWhenNotReady) {
        shift(0x6A0000);
        write(SPC_BAR_WINDOW, 0x80C0, SPC_NMI_TRIGGER_VALUE);
        write(SPC_BAR_WINDOW, 0x80C0, SPC_NMI_TRIGGER_VALUE);
        stall(100000);
    }
    shift(0x60000);
    write(SPC_BAR_WINDOW, 0x418, 0);
    shift(0x70000);
    write(SPC_BAR_WINDOW, 0x418, 0);
    write(SPC_BAR_TOP, top::kPcieEventEnable, 0);
    write(SPC_BAR_TOP, top::kPcieEvent, read(SPC_BAR_TOP, top::kPcieEvent));
    write(SPC_BAR_TOP, top::kPcieErrorEnable, 0);
    write(SPC_BAR_TOP, top::kPcieError, read(SPC_BAR_TOP, top::kPcieError));
    // Sampled before the reset begins, then inverted: if the pad reads 0xF, bit 2 is set and the
    // result is 0, so the wait is for that bit to clear.
    uint32_t toggle = (read(SPC_BAR_MSGU, SCRATCH_PAD1) & 4) ^ 4;
    write(SPC_BAR_MSGU, MSGU_HOST_SCRATCH_PAD0, SPC_SOFT_RESET_SIGNATURE);
    shift(chip::kGsm);
    // Clears the bits in 0x3B00, which are set again further down once the window is back on this
    // block.
    write(SPC_BAR_WINDOW, 0, read(SPC_BAR_WINDOW, 0) & 0xFFFFC4FFu);
    uint32_t saved[3];
    for (unsigned k = 0; k < 3; k++) {
        // The parity check registers are reached as offsets from the window base, so this works
        // while the window points at kGsm. Their values are saved and zeroed for the reset, then
        // restored.
        uint32_t off = chip::kGsmParityChecks[k] - chip::kGsm;
        saved[k] = read(SPC_BAR_WINDOW, off);
        write(SPC_BAR_WINDOW, off, 0);
    }
    stall(10);
    shift(0);
    write(SPC_BAR_WINDOW, 0, read(SPC_BAR_WINDOW, 0) & 0xFFFFFFE7u);
    // Takes down bits 0x20001 after 0x18. On the way up 0x20001 comes first and 0x18 last, after
    // the parity registers are restored.
    write(SPC_BAR_WINDOW, 0, read(SPC_BAR_WINDOW, 0) & 0xFFFDFFFEu);
    stall(10);
    write(SPC_BAR_WINDOW, 0, read(SPC_BAR_WINDOW, 0) | 0x20001u);
    stall(10);
    shift(chip::kGsm);
    write(SPC_BAR_WINDOW, 0, read(SPC_BAR_WINDOW, 0) | 0x3B00u);
    for (unsigned k = 0; k < 3; k++) {
        write(SPC_BAR_WINDOW, chip::kGsmParityChecks[k] - chip::kGsm, saved[k]);
    }
    shift(0);
    write(SPC_BAR_WINDOW, 0, read(SPC_BAR_WINDOW, 0) | 0x18u);
    return toggle;
}

int HostRig::softResetWait(uint32_t toggle) {
    // Waits for the toggle first, because the ready bits checked next could still be those of the
    // run before the reset.
    if (poll(SPC_BAR_MSGU, SCRATCH_PAD1, 4, toggle, 80000) == 0) {
        return 1;
    }
    if (poll(SPC_BAR_MSGU, SCRATCH_PAD1, 3, 3, 200000) == 0) {
        return 1;
    }
    write(SPC_BAR_MSGU, MSGU_ODCR, 0xFFFFFFFFu);
    write(SPC_BAR_MSGU, MSGU_ODMR, 0);
    return waitForTable();
}

int HostRig::waitForTable() {
    uint32_t sp1 = read(SPC_BAR_MSGU, SCRATCH_PAD1);
    uint32_t sp2 = read(SPC_BAR_MSGU, SCRATCH_PAD2);
    // Rejects bad states before spending time on polling: a low field of 2 in either pad, a bit
    // above the low four in the first, or a bit other than 0, 1 and 3 in the second.
    if ((sp1 & 3) == 2 || (sp2 & 3) == 2 || sp1 > 15 || (sp2 & 0xFFFFFFF4u) != 0) {
        return 1;
    }
    bool ready = false;
    for (unsigned n = 0; n < 100000 && !ready; n++) {
        stall(10);
        sp1 = read(SPC_BAR_MSGU, SCRATCH_PAD1);
        sp2 = read(SPC_BAR_MSGU, SCRATCH_PAD2);
        ready = (sp1 & 3) == 3 && (sp2 & 3) == 3;
    }
    if (!ready) {
        return 1;
    }
    uint32_t sp0 = read(SPC_BAR_MSGU, SCRATCH_PAD0);
    // The top six bits must be 0x24 and the low 26 give the table's offset. For example,
    // 0x90000400 passes and places the table at 0x400, where the signature word is then checked.
    if ((sp0 >> 26) != 0x24) {
        return 1;
    }
    return read(SPC_BAR_MPI, sp0 & 0x03FFFFFF) == 0x584D4C54 ? 0 : 1;
}

// Follows the offset stored at 0x18 of the main table to the first status word. Callers use its
// low three bits as the state and, in bringUp, its upper half as an error code.
uint32_t HostRig::gst() {
    uint32_t t = tableOffset();
    return read(SPC_BAR_MPI, t + read(SPC_BAR_MPI, t + 0x18));
}

void HostRig::writeHostTables() {
    uint32_t t = tableOffset();
    write(SPC_BAR_MPI, t + 0x24, setup.hostConfigWord);
    for (uint32_t f = 0x28; f < 0x50; f += 4) {
        write(SPC_BAR_MPI, t + f, 0);
    }
    write(SPC_BAR_MPI, t + 0x50, static_cast<uint32_t>(aapLog_ >> 32));
    write(SPC_BAR_MPI, t + 0x54, static_cast<uint32_t>(aapLog_));
    write(SPC_BAR_MPI, t + 0x58, setup.eventLogSize);
    write(SPC_BAR_MPI, t + 0x5C, 3);
    write(SPC_BAR_MPI, t + 0x60, static_cast<uint32_t>(iopLog_ >> 32));
    write(SPC_BAR_MPI, t + 0x64, static_cast<uint32_t>(iopLog_));
    write(SPC_BAR_MPI, t + 0x68, setup.eventLogSize);
    write(SPC_BAR_MPI, t + 0x6C, 3);
    write(SPC_BAR_MPI, t + 0x70, setup.fatalErrorInterrupt);
    // The queue tables are located by offsets relative to the main table, with 32-byte inbound and
    // 36-byte outbound entries.
    uint32_t iq = t + read(SPC_BAR_MPI, t + 0x1C);
    uint32_t oq = t + read(SPC_BAR_MPI, t + 0x20);
    for (unsigned i = 0; i < mpi::kQueues; i++) {
        uint32_t e = iq + 32 * i;
        bool used = i < setup.inbound;
        // Packs depth, element size and priority into one word: depth 256, size 64 and priority 1
        // give 0x40400100. Depth must fit in 16 bits or it would run into the size. Unused queues
        // get zeros so that no stale setup remains.
        uint32_t w0 = used ? setup.ibDepth | setup.ibSize << 16 | setup.ibPriority << 30 : 0;
        write(SPC_BAR_MPI, e + 0, w0);
        write(SPC_BAR_MPI, e + 4, used ? static_cast<uint32_t>(ibRing_[i] >> 32) : 0);
        write(SPC_BAR_MPI, e + 8, used ? static_cast<uint32_t>(ibRing_[i]) : 0);
        write(SPC_BAR_MPI, e + 12, used ? static_cast<uint32_t>(ciShadowAddress(i) >> 32) : 0);
        write(SPC_BAR_MPI, e + 16, used ? static_cast<uint32_t>(ciShadowAddress(i)) : 0);
    }
    for (unsigned i = 0; i < mpi::kQueues; i++) {
        uint32_t e = oq + 36 * i;
        bool used = i < setup.outbound;
        uint32_t w0 =
            used ? setup.obDepth | setup.obSize << 16 | uint32_t(setup.interrupts) << 30 : 0;
        write(SPC_BAR_MPI, e + 0, w0);
        write(SPC_BAR_MPI, e + 4, used ? static_cast<uint32_t>(obRing_[i] >> 32) : 0);
        write(SPC_BAR_MPI, e + 8, used ? static_cast<uint32_t>(obRing_[i]) : 0);
        write(SPC_BAR_MPI, e + 12, used ? static_cast<uint32_t>(piShadowAddress(i) >> 32) : 0);
        write(SPC_BAR_MPI, e + 16, used ? static_cast<uint32_t>(piShadowAddress(i)) : 0);
        write(SPC_BAR_MPI, e + 28, used ? uint32_t(setup.vector) << 24 : 0);
    }
    uint32_t analog = t + read(SPC_BAR_MPI, t + 0x88);
    for (uint32_t w = 0; w < 100; w++) {
        write(SPC_BAR_MPI, analog + 4 * w, 0);
    }
}

// The order matters: the table must be ready and the state 0 before the host settings are written,
// and the doorbell follows them so the controller picks up complete tables.
int HostRig::bringUp() {
    if (waitForTable() != 0) {
        return 1;
    }
    if ((gst() & 7) != 0) {
        return 1;
    }
    writeHostTables();
    write(SPC_BAR_MSGU, IBDB, 1);
    if (poll(SPC_BAR_MSGU, IBDB, 1, 0, 200000) == 0) {
        return 1;
    }
    uint32_t status = gst();
    // Success needs state 1 with a zero upper half, so 0x00000001 passes but 0x00010001 fails.
    if ((status & 7) != 1 || (status >> 16) != 0) {
        return 1;
    }
    // Both sides start from index 0 after a successful bring-up; leftover positions would make the
    // ring arithmetic disagree with the controller.
    std::fill(ibProducer_.begin(), ibProducer_.end(), 0);
    std::fill(obConsumer_.begin(), obConsumer_.end(), 0);
    std::fill(obProducer_.begin(), obProducer_.end(), 0);
    return 0;
}

int HostRig::terminate() {
    write(SPC_BAR_MSGU, IBDB, 2);
    // The doorbell bit clearing shows that the request was taken; the state must then also return
    // to 0 before termination counts as done.
    if (poll(SPC_BAR_MSGU, IBDB, 2, 0, 100000) == 0) {
        return 1;
    }
    uint32_t t = tableOffset();
    uint32_t gstOffset = t + read(SPC_BAR_MPI, t + 0x18);
    return poll(SPC_BAR_MPI, gstOffset, 7, 0, 100000) != 0 ? 0 : 1;
}

bool HostRig::postInbound(unsigned q, uint16_t opcode, const std::vector<uint8_t>& payload,
                          unsigned obq) {
    // Builds a valid, single-element header. Queue 3 with opcode 5 gives 0x81032005, or 0xC1032005
    // when the inbound priority is nonzero. Wider obq and opcode values are cut to 6 and 12 bits.
    uint32_t header = 0x80000000u | 1u << 24 | (obq & 63) << 16 | 2u << 12 | (opcode & 0xFFF);
    if (setup.ibPriority != 0) {
        header |= 0x40000000u;
    }
    return postInboundRaw(q, header, payload);
}

bool HostRig::postInboundRaw(unsigned q, uint32_t header, const std::vector<uint8_t>& payload) {
    uint32_t pi = ibProducer_.at(q);
    // One slot stays empty so that equal indexes mean an empty ring, not a full one; a depth of
    // 256 holds 255 pending elements. False means nothing was written.
    if ((pi + 1) % setup.ibDepth == ciShadow(q)) {
        return false;
    }
    uint8_t* element = memory.at(ibRing_[q] + uint64_t(pi) * setup.ibSize, setup.ibSize);
    std::memset(element, 0, setup.ibSize);
    util::put32(element, header);
    // A payload longer than the element minus its header word is truncated, and a shorter one is
    // followed by the zeros set above.
    std::memcpy(element + 4, payload.data(), std::min<size_t>(payload.size(), setup.ibSize - 4));
    ibProducer_[q] = (pi + 1) % setup.ibDepth;
    // The producer index is published last, since it tells the controller that the element is
    // complete and may be fetched.
    writeProducer(q, ibProducer_[q]);
    return true;
}

void HostRig::writeProducer(unsigned q, uint32_t value) {
    uint32_t t = tableOffset();
    uint32_t e = t + read(SPC_BAR_MPI, t + 0x1C) + 32 * q;
    // The entry's word at offset 24 holds the location of the index register, so it is looked up
    // there and not computed.
    write(SPC_BAR_MPI, read(SPC_BAR_MPI, e + 24), value);
}

void HostRig::writeConsumer(unsigned q, uint32_t value) {
    uint32_t t = tableOffset();
    uint32_t e = t + read(SPC_BAR_MPI, t + 0x20) + 36 * q;
    write(SPC_BAR_MPI, read(SPC_BAR_MPI, e + 24), value);
}

// Collects up to limit ring entries from one outbound queue, fewer if the controller has produced
// no more. Skip entries count towards limit but are not returned.
std::vector<TakenMessage> HostRig::drain(unsigned q, unsigned limit) {
    std::vector<TakenMessage> taken;
    uint32_t depth = setup.obDepth, size = setup.obSize;
    uint32_t& ci = obConsumer_.at(q);
    uint32_t& pi = obProducer_.at(q);
    for (unsigned looked = 0; looked < limit;) {
        if (pi == ci) {
            // The shadow is read again just when the known entries are used up. An unchanged index
            // means the queue is empty, and one outside the ring is not followed.
            pi = piShadow(q);
            if (pi == ci || pi >= depth) {
                break;
            }
            continue;
        }
        looked++;
        uint8_t* element = memory.at(obRing_[q] + uint64_t(ci) * size, size);
        uint32_t h = util::get32(element);
        unsigned count = (h >> 24) & 31;
        bool valid = (h & 0x80000000u) != 0;
        if (valid && (h & 0xFFF) != kOutboundSkipEntry) {
            TakenMessage m;
            m.index = ci;
            m.header = h;
            m.opcode = h & 0xFFF;
            m.category = (h >> 12) & 0xF;
            m.count = count;
            // A message may span several elements and wrap: with depth 8, ci 7 and count 2, it
            // occupies elements 7 and 0, and ci moves on to 1.
            for (unsigned k = 0; k < std::max(1u, count); k++) {
                uint8_t* e = memory.at(obRing_[q] + uint64_t((ci + k) % depth) * size, size);
                // The header word is dropped from the first element alone, so two 64-byte elements
                // yield 124 payload bytes, including any padding.
                m.payload.insert(m.payload.end(), e + (k == 0 ? 4 : 0), e + size);
                std::memset(e, 0, size);
            }
            taken.push_back(std::move(m));
        } else {
            util::put32(element, 0);
        }
        if (count == 0) {
            break; // an element without its valid bit and count 0 stays for a later look
        }
        ci = (ci + count) % depth;
        // Published after the elements have been copied and zeroed, because it hands them back to
        // the controller for reuse.
        writeConsumer(q, ci);
    }
    return taken;
}

} // namespace model
