/*
 * Models the message rings between host and controller: inbound rings the host fills with
 * commands, outbound rings the controller fills with answers. A producer index write is checked
 * and schedules a delayed pass that reads new elements from host memory, judges their headers and
 * dispatches the accepted ones. Answers enter through post(), which writes them into a ring and
 * publishes the new producer index, or holds them until a consumer index write frees room.
 * configure() has to run first, since a queue without a configured state refuses index writes and
 * messages alike. Problems are recorded as errors on the controller rather than thrown.
 */
#include "model/queues.h"

#include <algorithm>

#include "model/controller.h"
#include "util.h"

namespace model {

using util::hex;

namespace {

// Set in each header built here and demanded of each inbound header; answerWaiting() also skips
// elements without it.
constexpr uint32_t kValid = 0x80000000u;
constexpr uint32_t kHighPriority = 0x40000000u;
constexpr uint32_t kReservedHeaderBits = 0x20C00000u; // bits 29 and 22-23
// Serves both as the mask of the five-bit count field at bits 24-28 and as the largest count a
// message may have.
constexpr unsigned kMaxCount = 31;

// Count 2, category 1 and opcode 4 give 0x82001004. Fields too large are cut by their masks
// without notice, so callers check the count beforehand.
uint32_t outboundHeader(unsigned count, uint8_t category, uint16_t opcode) {
    return kValid | uint32_t(count & kMaxCount) << 24 | uint32_t(category & 0xF) << 12 |
           (opcode & 0xFFFu);
}

std::string queueName(const char* side, unsigned q) {
    return std::string(side) + " queue " + std::to_string(q);
}

} // namespace

QueueEngine::QueueEngine(Controller& controller)
    : c_(controller), knobs_(controller.mutableConfig().queues), ib_(mpi::kQueues),
      ob_(mpi::kQueues), waiting_(mpi::kQueues), piRegs_(mpi::kQueues, 0), ciRegs_(mpi::kQueues, 0),
      dintRegs_(mpi::kQueues, 0), consumptionDue_(mpi::kQueues, false) {}

void QueueEngine::error(ErrorKind kind, const std::string& text) {
    c_.recordError(kind, text);
}

// Drops the oldest records once the limit is passed, so a long run holds a bounded history; a
// limit of 0 keeps nothing.
void QueueEngine::keep(std::deque<ElementRecord>& records, ElementRecord record) {
    records.push_back(std::move(record));
    while (records.size() > knobs_.recordLimit) {
        records.pop_front();
    }
}

// Pending events are cancelled together with clearing consumptionDue_: a flag left set without its
// event would make scheduleConsumption() return early from then on. The stall flag alone outlives
// the reset, so a queue stalled before configure() starts out stalled.
void QueueEngine::forget() {
    c_.scheduler().cancel(owner::kQueues);
    for (unsigned q = 0; q < mpi::kQueues; q++) {
        bool stalled = ib_[q].stalled;
        ib_[q] = InboundQueueState{};
        ib_[q].stalled = stalled;
        ob_[q] = OutboundQueueState{};
        waiting_[q].clear();
        piRegs_[q] = ciRegs_[q] = dintRegs_[q] = 0;
        consumptionDue_[q] = false;
    }
}

// A depth of 0 leaves the queue unconfigured, so a configured queue has a non-zero depth and the
// index arithmetic modulo depth never divides by zero. Both shadows are zeroed in host memory to
// agree with the fresh indexes; if that write fails the error is recorded and the queue runs all
// the same.
void QueueEngine::configure(const AppliedConfig& config) {
    forget();
    HostMemory* host = c_.hostMemory();
    const uint32_t zero = 0;
    for (unsigned q = 0; q < mpi::kQueues; q++) {
        const IqEntry& i = config.iq[q];
        if (i.depth != 0) {
            InboundQueueState& s = ib_[q];
            s.configured = true;
            s.base = i.base;
            s.depth = i.depth;
            s.size = i.size;
            s.priority = i.priority;
            s.ciShadow = i.ciShadow;
            if (host == nullptr || !host->dmaWrite(s.ciShadow, &zero, 4)) {
                error(ErrorKind::DmaFault,
                      queueName("inbound", q) + ": consumer index shadow at " + hex(s.ciShadow));
            }
        }
        const OqEntry& o = config.oq[q];
        if (o.depth != 0) {
            OutboundQueueState& s = ob_[q];
            s.configured = true;
            s.base = o.base;
            s.depth = o.depth;
            s.size = o.size;
            s.interruptEnable = o.interruptEnable;
            s.vector = o.vector;
            s.piShadow = o.piShadow;
            if (host == nullptr || !host->dmaWrite(s.piShadow, &zero, 4)) {
                error(ErrorKind::DmaFault,
                      queueName("outbound", q) + ": producer index shadow at " + hex(s.piShadow));
            }
        }
    }
}

// ---- index registers -------------------------------------------------------------------------

uint32_t QueueEngine::registerRead(uint32_t offset) const {
    // Each register area gives a queue four bytes, so a low offset byte of 0x0C selects queue 3.
    // The areas are tested from the highest offset down, which lets one comparison pick each of
    // them.
    unsigned q = (offset & 0xFF) / 4;
    if (offset >= mpi::kOutboundDIntTRegs) {
        return dintRegs_[q];
    }
    // Offsets past the last queue's register read as 0 without an error, while writing them is
    // recorded.
    if (offset >= mpi::kOutboundConsumerRegs) {
        return offset < mpi::kOutboundConsumerRegs + 4 * mpi::kQueues ? ciRegs_[q] : 0;
    }
    return offset < mpi::kInboundProducerRegs + 4 * mpi::kQueues ? piRegs_[q] : 0;
}

void QueueEngine::registerWrite(uint32_t offset, uint32_t value) {
    unsigned q = (offset & 0xFF) / 4;
    if (offset >= mpi::kOutboundDIntTRegs) {
        dintRegs_[q] = value;
    } else if (offset >= mpi::kOutboundConsumerRegs + 4 * mpi::kQueues) {
        error(ErrorKind::UnusedRegister, "MPI area offset " + hex(offset) + " written");
    } else if (offset >= mpi::kOutboundConsumerRegs) {
        ciRegs_[q] = value;
        consumerWritten(q, value);
    } else if (offset >= mpi::kInboundProducerRegs + 4 * mpi::kQueues) {
        error(ErrorKind::UnusedRegister, "MPI area offset " + hex(offset) + " written");
    } else {
        // The register keeps the raw value even when producerWritten() rejects it, so a read
        // returns what was written; the index in use is the one in ib_. The consumer registers
        // work the same way.
        piRegs_[q] = value;
        producerWritten(q, value);
    }
}

void QueueEngine::producerWritten(unsigned queue, uint32_t value) {
    InboundQueueState& s = ib_[queue];
    if (!s.configured) {
        error(ErrorKind::ProducerIndex, queueName("inbound", queue) + ": producer index " +
                                            std::to_string(value) +
                                            " written but the queue is not running");
        return;
    }
    // An index at or past the depth is dropped and the previous producer stays, which keeps the
    // consuming loop within the ring.
    if (value >= s.depth) {
        error(ErrorKind::ProducerIndex, queueName("inbound", queue) + ": producer index " +
                                            std::to_string(value) + " at or past the depth " +
                                            std::to_string(s.depth));
        return;
    }
    // Recorded but not refused: the index is still taken below and its elements are consumed.
    if (s.full) {
        error(ErrorKind::ProducerIndex, queueName("inbound", queue) + ": producer index " +
                                            std::to_string(value) +
                                            " written while the queue shows no free element");
    }
    // Writing the same index again is not counted as activity, though it still schedules a pass,
    // which gives an element whose read failed another try.
    if (value != s.producer) {
        c_.noteActivity();
    }
    s.producer = value;
    // On a stalled queue the index is just stored; setStalled() schedules the pass when the stall
    // ends.
    if (!s.stalled) {
        scheduleConsumption(queue, knobs_.inboundLatencyUs);
    }
}

void QueueEngine::consumerWritten(unsigned queue, uint32_t value) {
    OutboundQueueState& s = ob_[queue];
    if (!s.configured) {
        error(ErrorKind::ConsumerIndex, queueName("outbound", queue) + ": consumer index " +
                                            std::to_string(value) +
                                            " written but the queue is not running");
        return;
    }
    if (value >= s.depth) {
        error(ErrorKind::ConsumerIndex, queueName("outbound", queue) + ": consumer index " +
                                            std::to_string(value) + " at or past the depth " +
                                            std::to_string(s.depth));
        return;
    }
    // Distances around the ring, so that wrapping needs no special case. With depth 16, consumer
    // 14 and producer 3, five elements are outstanding: writing 1 releases three and is accepted,
    // while writing 5 would release seven and is refused.
    uint32_t advance = (value + s.depth - s.consumer) % s.depth;
    uint32_t outstanding = (s.producer + s.depth - s.consumer) % s.depth;
    if (advance > outstanding) {
        error(ErrorKind::ConsumerIndex,
              queueName("outbound", queue) + ": consumer index " + std::to_string(value) +
                  " releases elements never posted (consumer " + std::to_string(s.consumer) +
                  ", producer " + std::to_string(s.producer) + ")");
        return;
    }
    if (value != s.consumer) {
        c_.noteActivity();
    }
    s.consumer = value;
    // Freed elements are what held-back messages wait for, so this write is the moment to try them
    // again.
    if (!waiting_[queue].empty()) {
        c_.scheduler().at(c_.now(), owner::kQueues, [this, queue] { drainWaiting(queue); });
    }
}

// ---- inbound ---------------------------------------------------------------------------------

void QueueEngine::scheduleConsumption(unsigned queue, uint64_t delayUs) {
    // One pass per queue is pending at a time. Several producer writes within the latency share
    // it, because consume() reads the producer index when it runs, not when it was scheduled.
    if (consumptionDue_[queue]) {
        return;
    }
    consumptionDue_[queue] = true;
    c_.scheduler().at(c_.now() + delayUs, owner::kQueues, [this, queue] {
        // Cleared before consuming, so that a producer write arriving during dispatch can schedule
        // a further pass.
        consumptionDue_[queue] = false;
        consume(queue);
    });
}

void QueueEngine::setStalled(unsigned queue, bool stalled) {
    for (unsigned q = 0; q < mpi::kQueues; q++) {
        if (queue != kAllQueues && q != queue) {
            continue;
        }
        ib_[q].stalled = stalled;
        // Commands may have piled up during the stall; without this they would sit until the next
        // producer write.
        if (!stalled && ib_[q].configured && ib_[q].producer != ib_[q].consumer) {
            scheduleConsumption(q, knobs_.inboundLatencyUs);
        }
    }
}

// Looks for an unconsumed command with this tag and marks its element as answered, without moving
// any index. When consume() reaches the element it takes it off the ring but does not dispatch it.
// Returns false when no queue holds such a command.
bool QueueEngine::answerWaiting(uint32_t tag) {
    HostMemory* host = c_.hostMemory();
    for (InboundQueueState& s : ib_) {
        if (!s.configured || host == nullptr) {
            continue;
        }
        for (uint32_t index = s.consumer; index != s.producer && index < s.depth;
             index = (index + 1) % s.depth) {
            // Just the header and the first payload word, which is the tag.
            uint8_t words[8];
            // A failed read ends the search of this queue; the others are still searched.
            if (!host->dmaRead(s.base + uint64_t(index) * s.size, words, sizeof(words))) {
                break;
            }
            // An element is claimed once, so two waiting commands with the same tag need two
            // calls, each marking its own element.
            bool taken = std::find(s.answered.begin(), s.answered.end(), index) != s.answered.end();
            if ((util::get32(words) & kValid) != 0 && util::get32(words + 4) == tag && !taken) {
                s.answered.push_back(index);
                return true;
            }
        }
    }
    return false;
}

void QueueEngine::setInboundFull(unsigned queue, bool full) {
    InboundQueueState& s = ib_.at(queue);
    HostMemory* host = c_.hostMemory();
    if (!s.configured || host == nullptr) {
        error(ErrorKind::HookMisuse, queueName("inbound", queue) + " is not running");
        return;
    }
    s.full = full;
    // A consumer index one past the producer is how a full ring looks. With depth 8 and producer 5
    // the host is shown 6, which leaves it (6 + 8 - 5 - 1) % 8 = 0 free elements. Clearing shows
    // the real consumer again, which was never changed.
    uint32_t shown = full ? (s.producer + 1) % s.depth : s.consumer;
    if (!host->dmaWrite(s.ciShadow, &shown, 4)) {
        error(ErrorKind::DmaFault,
              queueName("inbound", queue) + ": consumer index shadow at " + hex(s.ciShadow));
    }
}

void QueueEngine::consume(unsigned queue) {
    InboundQueueState& s = ib_[queue];
    HostMemory* host = c_.hostMemory();
    // The conditions are tested for each element because dispatch runs handlers inside the loop: a
    // stall or reset they cause stops it before the next element.
    while (s.configured && !s.stalled && s.consumer != s.producer) {
        uint32_t index = s.consumer;
        uint64_t address = s.base + uint64_t(index) * s.size;
        std::vector<uint8_t> bytes(s.size, 0);
        // The consumer stays on the unread element, so the next pass starts with it again.
        if (host == nullptr || !host->dmaRead(address, bytes.data(), bytes.size())) {
            error(ErrorKind::DmaFault, queueName("inbound", queue) + ": element " +
                                           std::to_string(index) + " at " + hex(address));
            return;
        }
        c_.trace().inbound(queue, index, bytes.data(), bytes.size());

        uint32_t h = util::get32(bytes.data());
        std::string where = queueName("inbound", queue) + " element " + std::to_string(index) +
                            " (header " + hex(h) + ")";
        bool accepted = true;
        uint16_t opcode = h & 0xFFF;
        unsigned obq = (h >> 16) & 0x3F;
        // Without the valid bit the other fields are not judged. The element is still recorded and
        // consumed below, so a bad one does not block the ring.
        if ((h & kValid) == 0) {
            error(ErrorKind::InboundNotValid, where + ": valid bit clear");
            accepted = false;
        } else {
            // The checks run independently, so one header can record several errors. Count,
            // category and opcode cause refusal; a priority mismatch or reserved bits are reported
            // but the command is still carried out.
            if (((h >> 24) & kMaxCount) != 1) {
                error(ErrorKind::InboundBadCount,
                      where + ": element count " + std::to_string((h >> 24) & kMaxCount));
                accepted = false;
            }
            if (((h >> 12) & 0xF) != kCategorySasSata) {
                error(ErrorKind::InboundBadCategory,
                      where + ": category " + std::to_string((h >> 12) & 0xF));
                accepted = false;
            }
            if (!c_.answers().knows(opcode)) {
                error(ErrorKind::InboundUnknownOpcode,
                      where + ": opcode " + std::to_string(opcode));
                accepted = false;
            }
            if (((h & kHighPriority) != 0) != (s.priority != 0)) {
                error(ErrorKind::InboundBadHeaderBits,
                      where + ": high-priority bit against queue priority " +
                          std::to_string(s.priority));
            }
            if (h & kReservedHeaderBits) {
                error(ErrorKind::InboundBadHeaderBits, where + ": reserved bits set");
            }
            if (accepted && !ob_[obq].configured) {
                error(ErrorKind::InboundBadOutboundQueue, where + ": answer queue " +
                                                              std::to_string(obq) +
                                                              " not running, answering on queue 0");
                obq = 0;
            }
        }
        // The mark is erased as it is used, since indexes come round again: a leftover mark would
        // swallow a later command placed in the same element.
        auto early = std::find(s.answered.begin(), s.answered.end(), index);
        if (early != s.answered.end()) {
            s.answered.erase(early);
            accepted = false; // already answered in the firmware's place
        }
        keep(consumed_, ElementRecord{c_.now(), queue, index, bytes, accepted});

        // The element is released, in the state and in the host's shadow, before the command is
        // dispatched, so an answer posted by the handler follows the index that frees its command.
        s.consumer = (index + 1) % s.depth;
        s.consumedTotal++;
        if (!host->dmaWrite(s.ciShadow, &s.consumer, 4)) {
            error(ErrorKind::DmaFault,
                  queueName("inbound", queue) + ": consumer index shadow at " + hex(s.ciShadow));
        }
        if (accepted) {
            InboundCommand command;
            command.timeUs = c_.now();
            command.queue = queue;
            command.index = index;
            command.header = h;
            command.opcode = opcode;
            command.outboundQueue = obq;
            // The header is left out, so payload word 0 is the tag.
            command.payload.assign(bytes.begin() + 4, bytes.end());
            c_.answers().dispatch(command);
        }
    }
}

// ---- outbound --------------------------------------------------------------------------------

uint32_t QueueEngine::freeSlots(const OutboundQueueState& q) const {
    // One element always stays empty, so that equal indexes mean an empty ring and not a full one.
    // With depth 8, consumer 2 and producer 6, three are free; an empty ring has seven.
    return (q.consumer + q.depth - q.producer - 1) % q.depth;
}

// An explicit element count wins; otherwise header and payload are rounded up to whole elements.
// With 64-byte elements a payload of 60 bytes takes one and 61 bytes takes two.
unsigned QueueEngine::elementsFor(const OutboundQueueState& q, const OutboundMessage& m) const {
    if (m.elementCount != 0) {
        return m.elementCount;
    }
    size_t bytes = 4 + m.payload.size();
    return static_cast<unsigned>(std::max<size_t>(1, (bytes + q.size - 1) / q.size));
}

// True means the message was taken, not that it is in the ring: it may be waiting for room, have
// been dropped by the interceptor, or been lost to a recorded DMA fault. False means a stopped
// queue or a message that cannot fit.
bool QueueEngine::post(unsigned queue, const OutboundMessage& original) {
    OutboundMessage changed;
    // The interceptor works on a copy, which it may alter, or drop by returning false. A message
    // it posts itself meets the raised flag and goes through untouched instead of calling it
    // again.
    if (interceptor_ && !intercepting_) {
        changed = original;
        intercepting_ = true;
        bool keep = interceptor_(queue, changed);
        intercepting_ = false;
        if (!keep) {
            return true;
        }
    }
    const OutboundMessage& message = interceptor_ && !intercepting_ ? changed : original;
    if (queue >= mpi::kQueues || !ob_[queue].configured) {
        error(ErrorKind::HookMisuse, "message " + std::to_string(message.opcode) + " for " +
                                         queueName("outbound", queue) + ", which is not running");
        return false;
    }
    OutboundQueueState& s = ob_[queue];
    unsigned count = elementsFor(s, message);
    // A count equal to the depth is refused too, because one element stays empty and the message
    // would wait forever. The size test matters for explicit counts: 61 payload bytes declared as
    // one 64-byte element do not fit.
    if (count > kMaxCount || count >= s.depth || 4 + message.payload.size() > count * s.size) {
        error(ErrorKind::HookMisuse, "message " + std::to_string(message.opcode) + " of " +
                                         std::to_string(message.payload.size()) +
                                         " payload bytes in " + std::to_string(count) +
                                         " elements does not fit " + queueName("outbound", queue));
        return false;
    }
    // Runs once, here and not in tryPost(), which may be called repeatedly for a waiting message.
    // Data it writes to the host is thus in place before the answer can be seen.
    if (message.beforePost) {
        message.beforePost();
    }
    // While others wait, a new message goes behind them even if it would fit now, which keeps the
    // order of posting.
    if (!waiting_[queue].empty() || !tryPost(queue, message)) {
        waiting_[queue].push_back(Waiting{message});
        s.waiting = waiting_[queue].size();
    }
    return true;
}

void QueueEngine::postAfter(uint64_t delayUs, unsigned queue, OutboundMessage message) {
    // The message passes through post() when the delay ends, so interception, the queue checks and
    // its beforePost step all happen then.
    c_.scheduler().at(c_.now() + delayUs, owner::kQueues,
                      [this, queue, message = std::move(message)] { post(queue, message); });
}

void QueueEngine::drainWaiting(unsigned queue) {
    auto& w = waiting_[queue];
    // Stops at the first message without room rather than letting a smaller one overtake it.
    while (!w.empty() && tryPost(queue, w.front().message)) {
        w.pop_front();
    }
    ob_[queue].waiting = w.size();
}

// False asks the caller to try again later; true means finished, including a message lost to a DMA
// fault, which is not retried.
bool QueueEngine::tryPost(unsigned queue, const OutboundMessage& message) {
    OutboundQueueState& s = ob_[queue];
    unsigned count = elementsFor(s, message);
    // A message never wraps the ring end: the rest of the ring becomes a
    // SKIP_ENTRY, posted as soon as there is room for it, and the message
    // follows at element 0 when there is room for it too.
    uint32_t skip = s.producer + count > s.depth ? s.depth - s.producer : 0;
    // With depth 16 and producer 14, three elements would pass the end, so a skip of 2 is written
    // and the message starts at 0. Two elements would end exactly at 16 and need no skip. The skip
    // is always shorter than the message, so it fits the count field.
    if (skip != 0) {
        if (skip > freeSlots(s)) {
            return false;
        }
        std::vector<uint8_t> pad(s.size, 0);
        util::put32(pad.data(), outboundHeader(skip, kCategorySasSata, kOutboundSkipEntry));
        if (!writeSlots(queue, s.producer, pad, skip)) {
            return true; // the DMA fault is recorded; the message is lost
        }
        // The skip is published alone so that the host can consume it and free room. The producer
        // is now 0, so the retry does not skip again. When the message fits as well, one publish
        // below covers both.
        if (count > freeSlots(s)) {
            publish(queue);
            return false;
        }
    } else if (count > freeSlots(s)) {
        return false;
    }
    std::vector<uint8_t> bytes(size_t(count) * s.size, 0);
    util::put32(bytes.data(), outboundHeader(count, message.category, message.opcode));
    std::copy(message.payload.begin(), message.payload.end(), bytes.begin() + 4);
    if (writeSlots(queue, s.producer, bytes, count)) {
        publish(queue);
    }
    return true;
}

// Splits the bytes into zero-padded elements, wrapping at the ring end, and moves the producer by
// slots, which need not equal the elements written: a SKIP_ENTRY writes one element and moves over
// several. The producer moves after the last write succeeds, so elements before a failed one are
// never announced.
bool QueueEngine::writeSlots(unsigned queue, uint32_t index, const std::vector<uint8_t>& bytes,
                             unsigned slots) {
    OutboundQueueState& s = ob_[queue];
    HostMemory* host = c_.hostMemory();
    size_t elements = (bytes.size() + s.size - 1) / s.size;
    std::vector<uint8_t> element(s.size);
    for (size_t k = 0; k < elements; k++) {
        uint32_t at = static_cast<uint32_t>((index + k) % s.depth);
        std::fill(element.begin(), element.end(), 0);
        size_t from = k * s.size;
        std::copy(bytes.begin() + from, bytes.begin() + std::min(bytes.size(), from + s.size),
                  element.begin());
        uint64_t address = s.base + uint64_t(at) * s.size;
        if (host == nullptr || !host->dmaWrite(address, element.data(), element.size())) {
            error(ErrorKind::DmaFault, queueName("outbound", queue) + ": element " +
                                           std::to_string(at) + " at " + hex(address));
            return false;
        }
        c_.trace().outbound(queue, at, element.data(), element.size());
        keep(posted_, ElementRecord{c_.now(), queue, at, element, true});
    }
    s.producer = (index + slots) % s.depth;
    return true;
}

// The producer index shadow, then the interrupt.
void QueueEngine::publish(unsigned queue) {
    // The host looks for new elements at the shadow when interrupted, so the index has to be there
    // first; if it cannot be written, no interrupt is raised. The total counts publishes, not
    // elements.
    OutboundQueueState& s = ob_[queue];
    HostMemory* host = c_.hostMemory();
    s.postedTotal++;
    if (host == nullptr || !host->dmaWrite(s.piShadow, &s.producer, 4)) {
        error(ErrorKind::DmaFault,
              queueName("outbound", queue) + ": producer index shadow at " + hex(s.piShadow));
        return;
    }
    if (s.interruptEnable) {
        // The queue's own vector is used with MSI-X active; otherwise all queues share vector 0.
        c_.raiseOutbound(c_.msixActive() ? s.vector : 0);
    }
}

// Puts the bytes in as given, without interception, skipping at the ring end or waiting: too
// little room is an error here. A DMA fault still returns true.
bool QueueEngine::postRaw(unsigned queue, const std::vector<uint8_t>& bytes, unsigned slots) {
    if (queue >= mpi::kQueues || !ob_[queue].configured) {
        error(ErrorKind::HookMisuse,
              "raw element for " + queueName("outbound", queue) + ", which is not running");
        return false;
    }
    OutboundQueueState& s = ob_[queue];
    if (slots == 0 || slots > freeSlots(s) || bytes.size() > size_t(slots) * s.size) {
        error(ErrorKind::HookMisuse, "raw element of " + std::to_string(bytes.size()) +
                                         " bytes over " + std::to_string(slots) + " slots with " +
                                         std::to_string(freeSlots(s)) + " free in " +
                                         queueName("outbound", queue));
        return false;
    }
    if (writeSlots(queue, s.producer, bytes, slots)) {
        publish(queue);
    }
    return true;
}

bool QueueEngine::postSkip(unsigned queue, unsigned count) {
    if (count == 0 || count > kMaxCount) {
        error(ErrorKind::HookMisuse, "SKIP_ENTRY of " + std::to_string(count) + " elements");
        return false;
    }
    // The header alone is enough, since writeSlots() pads the element with zeros; the remaining
    // elements it covers keep their old contents.
    std::vector<uint8_t> element(4, 0);
    util::put32(element.data(), outboundHeader(count, kCategorySasSata, kOutboundSkipEntry));
    return postRaw(queue, element, count);
}

bool QueueEngine::writeElement(unsigned queue, uint32_t index, const std::vector<uint8_t>& bytes) {
    if (queue >= mpi::kQueues || !ob_[queue].configured || index >= ob_[queue].depth) {
        error(ErrorKind::HookMisuse, "rewrite of element " + std::to_string(index) + " of " +
                                         queueName("outbound", queue));
        return false;
    }
    // writeSlots() would leave the producer at the rewritten index, for instance 3 instead of 9,
    // so the old value is put back. Nothing is published, and the host is not told of the change.
    uint32_t producer = ob_[queue].producer;
    bool ok = writeSlots(queue, index, bytes, 0);
    ob_[queue].producer = producer;
    return ok;
}

// Changes the host's copy alone, with no range check on the value, and interrupts as a real post
// would. The engine's own producer stays as it is, and the next publish overwrites the shadow with
// it.
bool QueueEngine::setProducerShadow(unsigned queue, uint32_t value) {
    if (queue >= mpi::kQueues || !ob_[queue].configured) {
        error(ErrorKind::HookMisuse,
              "producer shadow of " + queueName("outbound", queue) + ", which is not running");
        return false;
    }
    OutboundQueueState& s = ob_[queue];
    HostMemory* host = c_.hostMemory();
    if (host == nullptr || !host->dmaWrite(s.piShadow, &value, 4)) {
        error(ErrorKind::DmaFault,
              queueName("outbound", queue) + ": producer index shadow at " + hex(s.piShadow));
        return false;
    }
    if (s.interruptEnable) {
        c_.raiseOutbound(c_.msixActive() ? s.vector : 0);
    }
    return true;
}

} // namespace model
