// The firmware's queue engine: it consumes the host's inbound queues after
// the producer index register is written, checks every element, writes the
// consumer index to the host's shadow word and hands each command to its
// answerer; it posts outbound messages (element, then the producer index
// shadow, then the interrupt), never over elements the host has not
// released, padding the ring end with SKIP_ENTRY for multi-element messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "model/firmware.h"

namespace model {

class Controller;

constexpr uint16_t kOutboundSkipEntry = 33;
constexpr uint8_t kCategorySasSata = 2;
constexpr unsigned kAllQueues = ~0u;

struct QueueConfig {
    uint64_t inboundLatencyUs = 5; // from a producer index write to consumption
    uint64_t answerLatencyUs = 10; // from consumption to the answer (plus the opcode's delay)
    size_t recordLimit = 100000;   // consumed and posted elements kept for tests
};

struct InboundQueueState {
    bool configured = false;
    uint64_t base = 0;
    uint32_t depth = 0, size = 0, priority = 0;
    uint64_t ciShadow = 0;
    uint32_t producer = 0; // last producer index the host wrote
    uint32_t consumer = 0; // the firmware's consumer index
    bool stalled = false;
    bool full = false; // the shadow shows no free element (setInboundFull)
    uint64_t consumedTotal = 0;
    std::vector<uint32_t> answered; // waiting elements taken unrun (answerWaiting)
};

struct OutboundQueueState {
    bool configured = false;
    uint64_t base = 0;
    uint32_t depth = 0, size = 0;
    bool interruptEnable = false;
    unsigned vector = 0;
    uint64_t piShadow = 0;
    uint32_t producer = 0; // the firmware's producer index
    uint32_t consumer = 0; // last consumer index the host wrote
    size_t waiting = 0;    // messages held back until the host releases room
    uint64_t postedTotal = 0;
};

// One element as the firmware consumed or posted it.
struct ElementRecord {
    uint64_t timeUs = 0;
    unsigned queue = 0;
    uint32_t index = 0;
    std::vector<uint8_t> bytes;
    bool accepted = true; // inbound: passed the checks and went to an answerer
};

struct OutboundMessage {
    uint16_t opcode = 0;
    uint8_t category = kCategorySasSata;
    std::vector<uint8_t> payload; // after the header; may span several elements
    unsigned elementCount = 0;    // 0: as many as the payload needs
    // The firmware's work that goes with the answer, done as the answer is
    // posted (data written into host memory, say): an answer that is held
    // back, late or lost does it late or not at all.
    std::function<void()> beforePost;
};

class QueueEngine {
  public:
    explicit QueueEngine(Controller& controller);

    QueueConfig& knobs() { return knobs_; }
    const InboundQueueState& inbound(unsigned queue) const { return ib_.at(queue); }
    const OutboundQueueState& outbound(unsigned queue) const { return ob_.at(queue); }
    const std::deque<ElementRecord>& consumed() const { return consumed_; }
    const std::deque<ElementRecord>& posted() const { return posted_; }
    void clearRecords() {
        consumed_.clear();
        posted_.clear();
    }

    // Posts a message on an outbound queue now (or as soon as the host
    // releases room). False, with a HookMisuse error, when the queue is not
    // running or the message needs more than 31 elements or the ring.
    bool post(unsigned queue, const OutboundMessage& message);
    void postAfter(uint64_t delayUs, unsigned queue, OutboundMessage message);

    // Test hooks. postRaw writes `bytes` (padded to whole elements) at the
    // producer index as they are and moves the index by `slots`, then
    // updates the shadow and interrupts; postSkip does that with a
    // SKIP_ENTRY of `count` over `count` slots. writeElement rewrites an
    // element in place without moving anything. setProducerShadow writes any
    // value to the shadow word. A stalled inbound queue is not consumed.
    bool postRaw(unsigned queue, const std::vector<uint8_t>& bytes, unsigned slots);
    bool postSkip(unsigned queue, unsigned count);
    bool writeElement(unsigned queue, uint32_t index, const std::vector<uint8_t>& bytes);
    // Sees every message before it is posted (the firmware's answers and its
    // own events alike) and may change it, move it to another queue, or
    // take it away by returning false: the way a fuzz target or a soak puts
    // other elements in place of the firmware's. It is not called for the
    // messages it posts itself.
    using Interceptor = std::function<bool(unsigned& queue, OutboundMessage& message)>;
    void setInterceptor(Interceptor interceptor) { interceptor_ = std::move(interceptor); }
    bool setProducerShadow(unsigned queue, uint32_t value);
    // A completion a test put in the firmware's place for `tag` stands for
    // the controller's answer: the command of that tag still waiting in an
    // inbound queue (the oldest one) is taken from it unrun when its turn
    // comes, as a real controller never answers a command it has not run.
    // False when no waiting command carries the tag.
    bool answerWaiting(uint32_t tag);
    void setStalled(unsigned queue, bool stalled);
    // While set, the consumer index shadow of an inbound queue shows the
    // queue full (one past the host's producer index), as if the firmware
    // had stopped taking commands; a producer index written meanwhile is a
    // ProducerIndex error. Clearing it shows the real consumer index again.
    void setInboundFull(unsigned queue, bool full);

    // ---- from the firmware and the controller -----------------------------------------------
    void configure(const AppliedConfig& config);
    void forget();
    uint32_t registerRead(uint32_t offset) const;
    void registerWrite(uint32_t offset, uint32_t value);

  private:
    struct Waiting {
        OutboundMessage message;
    };
    void error(ErrorKind kind, const std::string& text);
    void producerWritten(unsigned queue, uint32_t value);
    void consumerWritten(unsigned queue, uint32_t value);
    void scheduleConsumption(unsigned queue, uint64_t delayUs);
    void consume(unsigned queue);
    bool tryPost(unsigned queue, const OutboundMessage& message);
    void drainWaiting(unsigned queue);
    uint32_t freeSlots(const OutboundQueueState& q) const;
    bool writeSlots(unsigned queue, uint32_t index, const std::vector<uint8_t>& bytes,
                    unsigned slots);
    void publish(unsigned queue);
    unsigned elementsFor(const OutboundQueueState& q, const OutboundMessage& m) const;
    void keep(std::deque<ElementRecord>& records, ElementRecord record);

    Controller& c_;
    QueueConfig& knobs_;
    std::vector<InboundQueueState> ib_;
    std::vector<OutboundQueueState> ob_;
    std::vector<std::deque<Waiting>> waiting_;
    std::vector<uint32_t> piRegs_, ciRegs_, dintRegs_;
    std::vector<bool> consumptionDue_;
    unsigned generation_ = 0;
    std::deque<ElementRecord> consumed_;
    std::deque<ElementRecord> posted_;
    Interceptor interceptor_;
    bool intercepting_ = false;
};

} // namespace model
