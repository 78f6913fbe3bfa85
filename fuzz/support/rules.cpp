/*
 * Carries out the message changes an input asks for, and keeps account of them for the checks at
 * the end. The constructor hooks the controller's queue engine, so that a message about to be
 * posted goes through intercept(), which takes at most one waiting rule and hands it to apply().
 * Rules come from read() or a target's own code, wait in order in a deque, and are used up once
 * applied. Along the way the lost answers, changed framing and touched registration handles are
 * recorded, which finish() and requireDomainSettles() use to excuse what the rules themselves
 * caused.
 */
#include "fuzz/support/rules.h"

#include "model/sata_answer.h"
#include "model/smp_target.h"
#include "model/ssp_answer.h"

namespace hbafuzz {

namespace {
// Bytes in one queue element; it bounds patch offsets and the length of raw messages.
constexpr size_t kElement = 64;
}

Rules::Rules(rig::World& world) : world_(world) {
    // The hook holds this object's address, so the destructor must remove it while the world still
    // lives. Queue and message come by reference so that edits reach the post; returning false
    // keeps the engine from posting the message.
    world_.controller().queues().setInterceptor(
        [this](unsigned& queue, model::OutboundMessage& m) { return intercept(queue, m); });
}

Rules::~Rules() {
    world_.controller().queues().setInterceptor(nullptr);
}

void Rules::putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    // Grows the buffer with zeros when the word lies past its end, then writes it low byte first:
    // 0x12345678 becomes 78 56 34 12.
    if (bytes.size() < at + 4) {
        bytes.resize(at + 4, 0);
    }
    for (int i = 0; i < 4; i++) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The tag of one of the last 16 commands the controller took (0 when none).
uint32_t Rules::recentTag(unsigned k) {
    const auto& consumed = world_.controller().queues().consumed();
    size_t n = consumed.size() < 16 ? consumed.size() : 16;
    if (n == 0) {
        return 0;
    }
    // Counts back from the newest command, wrapping within the n available: with 5 commands taken,
    // k = 7 gives 7 % 5 = 2 and so index 5 - 1 - 2 = 2.
    const std::vector<uint8_t>& b = consumed[consumed.size() - 1 - k % n].bytes;
    if (b.size() < 8) {
        return 0;
    }
    return uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
}

// An I/O completion a rule changed or put in the firmware's place stands
// for the controller's answer to its tag: the driver rightly ends that
// request, so a command of that tag the controller has not taken yet must
// never run, or it would move the data of an SRB the driver has completed.
void Rules::noteCompletion(uint16_t opcode, const std::vector<uint8_t>& payload, size_t at) {
    if (opcode != model::kOutboundSspComp && opcode != model::kOutboundSataComp &&
        opcode != model::kOutboundSmpComp) {
        return;
    }
    uint32_t tag = 0;
    for (size_t i = 0; i < 4 && at + i < payload.size(); i++) {
        tag |= uint32_t(payload[at + i]) << (8 * i);
    }
    world_.controller().queues().answerWaiting(tag);
}

void Rules::postRaw(unsigned queue, const std::vector<uint8_t>& raw, unsigned slots) {
    // Raw bytes start with their header, so the tag is at byte 4, not 0. Bit 31 of the header is
    // the one readRaw() sets in headers it builds; without it the bytes are not taken for a
    // completion.
    if (raw.size() >= 4 && (raw[3] & 0x80) != 0) {
        noteCompletion(static_cast<uint16_t>((raw[0] | raw[1] << 8) & 0xFFF), raw, 4);
    }
    world_.controller().queues().postRaw(queue, raw, slots);
}

bool Rules::intercept(unsigned& queue, model::OutboundMessage& m) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->opcode >= 0 && it->opcode != m.opcode) {
            continue;
        }
        // The first matching rule counts the message and lets it through, and later rules do not
        // see it. With skip = 2, two matching messages pass and the third is taken.
        if (it->skip > 0) {
            it->skip--;
            return true;
        }
        // Moved out first, because erasing destroys the deque's element and ends the use of the
        // iterator.
        Rule r = std::move(*it);
        rules_.erase(it);
        // Repeat, Late and an Edit with no field set lose nothing. A new element count is kept
        // apart in reframed_, since it endangers the messages after this one rather than the
        // answer itself.
        bool changes = r.kind == Rule::Drop || r.kind == Rule::Raw || r.newOpcode >= 0 ||
                       r.queue >= 0 || r.tagFrom >= 0 || !r.patches.empty();
        tookAway_ = tookAway_ || changes;
        reframed_ = reframed_ || r.elementCount >= 0;
        if (!changes && r.elementCount < 0) {
            return apply(r, queue, m);
        }
        // The handle is noted before and after the change, as an edit may replace it or turn
        // another message into a registration answer. It is at payload byte 8, or byte 12 of raw
        // bytes, which include the 4-byte header.
        noteRegistrationHandle(m.opcode, m.payload, 8);
        if (r.kind == Rule::Raw && r.raw.size() >= 4) {
            noteRegistrationHandle(static_cast<uint16_t>((r.raw[0] | r.raw[1] << 8) & 0xFFF), r.raw,
                                   12);
        }
        bool posted = apply(r, queue, m);
        noteRegistrationHandle(m.opcode, m.payload, 8);
        // Only an edited message still to be posted is noted here; for a Raw rule postRaw() has
        // done it.
        if (posted) {
            noteCompletion(m.opcode, m.payload, 0);
        }
        return posted;
    }
    return true;
}

void Rules::noteRegistrationHandle(uint16_t opcode, const std::vector<uint8_t>& payload,
                                   size_t at) {
    if (opcode != model::kOutboundDevRegist) {
        return;
    }
    // A payload too short for the word leaves the element's zeros there.
    uint32_t handle = 0;
    for (size_t i = 0; i < 4 && at + i < payload.size(); i++) {
        handle |= uint32_t(payload[at + i]) << (8 * i);
    }
    handlesTaken_.insert(handle);
}

// Returns whether the engine is still to post the message. Only Edit goes on past the switch.
bool Rules::apply(Rule& r, unsigned& queue, model::OutboundMessage& m) {
    model::QueueEngine& q = world_.controller().queues();
    switch (r.kind) {
        case Rule::Drop:
            return false;
        case Rule::Repeat:
            q.post(queue, m); // the interceptor does not see its own posts
            return true;
        case Rule::Raw:
            postRaw(r.queue >= 0 ? unsigned(r.queue) : queue, r.raw, r.slots);
            return false;
        case Rule::Late:
            q.postAfter(r.delayUs, queue, m); // seen again by the rules then
            return false;
        case Rule::Edit:
            break;
    }
    if (r.newOpcode >= 0) {
        m.opcode = static_cast<uint16_t>(r.newOpcode);
    }
    if (r.elementCount >= 0) {
        m.elementCount = static_cast<unsigned>(r.elementCount);
    }
    if (r.queue >= 0) {
        queue = static_cast<unsigned>(r.queue);
    }
    if (r.tagFrom >= 0) {
        putWord(m.payload, 0, recentTag(static_cast<unsigned>(r.tagFrom)));
    }
    // Patches come after the tag, so one over bytes 0 to 3 wins, and a later patch wins over an
    // earlier one. A 4-byte patch at 62 grows a 60-byte payload to 66, with zeros at 60 and 61.
    for (auto& patch : r.patches) {
        size_t at = patch.first;
        if (m.payload.size() < at + patch.second.size()) {
            m.payload.resize(at + patch.second.size(), 0);
        }
        std::copy(patch.second.begin(), patch.second.end(), m.payload.begin() + at);
    }
    return true;
}

// Both count and queues must be above zero, since below() divides by them.
Rule Rules::read(Input& in, const uint16_t* opcodes, size_t count, unsigned queues) {
    auto opcode = [&]() -> int { return opcodes[in.below(static_cast<uint32_t>(count))]; };
    Rule r;
    // Four values reach Edit, Raw, Drop and Repeat; a Late rule has to be built by the caller.
    r.kind = static_cast<Rule::Kind>(in.u8() % 4);
    r.opcode = in.flag() ? opcode() : -1;
    r.skip = in.below(4);
    switch (r.kind) {
        case Rule::Edit: {
            uint8_t fields = in.u8();
            if (fields & 1) {
                r.newOpcode = in.flag() ? opcode() : (in.u16() & 0xFFF);
            }
            // Counts run from 0 to 8; 0 is a real change, as -1 means untouched.
            if (fields & 2) {
                r.elementCount = static_cast<int>(in.below(9));
            }
            if (fields & 4) {
                r.queue = static_cast<int>(in.below(queues));
            }
            if (fields & 8) {
                r.tagFrom = static_cast<int>(in.below(16));
            }
            unsigned patches = in.below(4);
            for (unsigned i = 0; i < patches; i++) {
                uint16_t at = static_cast<uint16_t>(in.below(8 * kElement));
                r.patches.emplace_back(at, in.sized(16));
            }
            break;
        }
        case Rule::Raw:
            r.queue = in.flag() ? static_cast<int>(in.below(queues)) : -1;
            r.slots = 1 + in.below(4);
            r.raw = readRaw(in, r.slots, opcodes, count);
            break;
        default:
            break;
    }
    return r;
}

std::vector<uint8_t> Rules::readRaw(Input& in, unsigned slots, const uint16_t* opcodes,
                                    size_t count) {
    std::vector<uint8_t> raw;
    uint32_t header;
    if (in.flag()) {
        header = in.u32();
    } else {
        uint32_t opcode =
            in.flag() ? opcodes[in.below(static_cast<uint32_t>(count))] : (in.u16() & 0xFFFu);
        uint32_t category = in.flag() ? 2 : in.below(16);
        uint32_t elements = in.flag() ? slots : in.below(32);
        // With 2 elements, category 2 and opcode 5 this gives 0x82002005.
        header = 1u << 31 | elements << 24 | category << 12 | opcode;
        header |= (in.u8() & 0x3Fu) << 16; // the queue and priority bits
    }
    putWord(raw, 0, header);
    // The payload may be shorter than its elements; at most, 2 slots take 124 bytes after the
    // header, 128 in all.
    std::vector<uint8_t> payload = in.sized(slots * kElement - 4);
    raw.insert(raw.end(), payload.begin(), payload.end());
    return raw;
}

} // namespace hbafuzz
