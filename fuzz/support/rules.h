// Changes an input asks for on the messages the controller is about to
// post: the first rule waiting for a message's opcode takes it and edits it
// (opcode, element count, queue, tag, byte patches), drops it, posts it a
// second time, posts it late, or puts raw element bytes in its place.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "fuzz/support/input.h"
#include "rig/rig.h"

namespace hbafuzz {

struct Rule {
    enum Kind : uint8_t { Edit, Raw, Drop, Repeat, Late };
    Kind kind = Edit;
    int opcode = -1; // the opcode it waits for (-1: any)
    unsigned skip = 0;
    // Edit: the new opcode, element count and queue when set, the tag word
    // from the recent tags when set, and byte patches over the payload.
    int newOpcode = -1;
    int elementCount = -1;
    int queue = -1;
    int tagFrom = -1;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> patches;
    // Raw: the element bytes that go instead, over `slots` elements.
    std::vector<uint8_t> raw;
    unsigned slots = 1;
    // Late: how much later (virtual time) the message is posted.
    uint64_t delayUs = 0;
};

class Rules {
  public:
    explicit Rules(rig::World& world);
    ~Rules();
    Rules(const Rules&) = delete;
    Rules& operator=(const Rules&) = delete;

    void add(Rule rule) { rules_.push_back(std::move(rule)); }
    // A rule of any kind read from the input, for messages of `opcodes`.
    Rule read(Input& in, const uint16_t* opcodes, size_t count, unsigned queues);
    // Element bytes: a header made of its fields or given whole, then a payload.
    static std::vector<uint8_t> readRaw(Input& in, unsigned slots, const uint16_t* opcodes,
                                        size_t count);
    static void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
    // Raw element bytes posted on an outbound queue in the firmware's place.
    void postRaw(unsigned queue, const std::vector<uint8_t>& raw, unsigned slots);
    // Whether a rule took a message away (dropped it, or put raw bytes or
    // another opcode, queue or tag in its place): an answer the driver
    // waits for may never come.
    bool tookAnswerAway() const { return tookAway_; }
    // Whether a rule took a message away or changed how many elements one
    // spans: the answers after it may be read wrongly, or not at all.
    bool mayHaveLostAnswers() const { return tookAway_ || reframed_; }
    // The handles of the registration answers a rule took away or changed
    // (the handle word before and after the change): the driver cannot know
    // such a handle, or holds one the controller never gave.
    const std::set<uint32_t>& registrationHandlesTaken() const { return handlesTaken_; }

  private:
    bool intercept(unsigned& queue, model::OutboundMessage& m);
    bool apply(Rule& r, unsigned& queue, model::OutboundMessage& m);
    uint32_t recentTag(unsigned k);
    void noteCompletion(uint16_t opcode, const std::vector<uint8_t>& payload, size_t at);
    void noteRegistrationHandle(uint16_t opcode, const std::vector<uint8_t>& payload, size_t at);

    rig::World& world_;
    std::deque<Rule> rules_;
    bool tookAway_ = false;
    bool reframed_ = false;
    std::set<uint32_t> handlesTaken_;
};

} // namespace hbafuzz
