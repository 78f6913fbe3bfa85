// The firmware's answers to the host's commands: a registry of answerers by
// inbound opcode, so that each command family plugs in without touching the
// queue engine, and per-opcode fault knobs (delay, drop, duplicate, wrong
// tag, status) applied to whatever an answerer posts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/errors.h"
#include "model/queues.h"

namespace model {

class Controller;

// Inbound opcodes with built-in answers, and the outbound opcodes they use.
constexpr uint16_t kInboundEcho = 1;
constexpr uint16_t kOutboundEcho = 1;
constexpr uint16_t kInboundSasReinitialize = 45;
constexpr uint16_t kOutboundSasReinitialize = 41;

// A command as the queue engine consumed it.
struct InboundCommand {
    uint64_t timeUs = 0;
    unsigned queue = 0;
    uint32_t index = 0;
    uint32_t header = 0;
    uint16_t opcode = 0;
    unsigned outboundQueue = 0;   // the answer's queue (0 when the header named none configured)
    std::vector<uint8_t> payload; // the element after its header
    uint32_t word(unsigned n) const;
    uint32_t tag() const { return word(0); }
};

struct AnswerKnobs {
    uint64_t delayUs = 0;           // added to the queue engine's answer latency
    bool dropAll = false;           // never answer
    unsigned dropNext = 0;          // drop this many answers
    unsigned dropPerMille = 0;      // drop answers at random (from the controller's seed)
    unsigned duplicates = 0;        // post every answer this many more times
    std::optional<uint32_t> tag;    // the tag word of every answer (word 0, or the word
                                    // the answer carries its tag in)
    std::optional<uint32_t> status; // the status the answerer reports
    unsigned after = 0; // the knobs apply once this many commands were answered normally
    bool hold = false;  // keep every answer until release()
};

class AnswerContext {
  public:
    const InboundCommand& command() const { return command_; }
    Controller& controller() { return c_; }
    // The status to report: the knob's when set, else `normal`.
    uint32_t status(uint32_t normal) const {
        return knobs_ && knobs_->status ? *knobs_->status : normal;
    }
    // Posts an answer on the command's outbound queue, through the knobs;
    // the wrong-tag knob replaces payload word `tagWord`. `beforePost` runs
    // as the answer is posted (OutboundMessage), not when it is dropped.
    void post(uint16_t outboundOpcode, std::vector<uint8_t> payload, uint64_t extraDelayUs = 0,
              unsigned tagWord = 0, std::function<void()> beforePost = nullptr);
    // The command was malformed: a BadCommand model error.
    void refuse(const std::string& text);

  private:
    friend class AnswerRegistry;
    AnswerContext(Controller& c, const InboundCommand& command, AnswerKnobs* knobs)
        : c_(c), command_(command), knobs_(knobs) {}
    Controller& c_;
    const InboundCommand& command_;
    AnswerKnobs* knobs_; // NULL while the knobs do not apply yet
};

using Answerer = std::function<void(AnswerContext&)>;

// What SAS_RE_INITIALIZE last set.
struct SasSettings {
    unsigned commands = 0;
    uint32_t validBits = 0; // bits 25-29 of the last command
    uint32_t maxPorts = 0;
    uint32_t openRejectCmdRetries = 0;
    uint32_t openRejectDataRetries = 0;
    uint32_t sataHeadOfLineTimeout = 0;
    bool remapOpenRejectNoDestination = false;
};

class AnswerRegistry {
  public:
    explicit AnswerRegistry(Controller& controller);

    // Adds or replaces the answerer of an inbound opcode.
    void add(uint16_t inboundOpcode, const std::string& name, Answerer answerer);
    bool knows(uint16_t inboundOpcode) const { return entries_.count(inboundOpcode) != 0; }
    std::string name(uint16_t inboundOpcode) const;
    // The fault knobs of an opcode (they may be set before its answerer exists).
    AnswerKnobs& knobs(uint16_t inboundOpcode) { return counts_[inboundOpcode].knobs; }
    // Commands of that opcode handed to its answerer so far.
    unsigned commands(uint16_t inboundOpcode) const;
    // Answers kept back by the hold knob of an inbound opcode, and their
    // release: posted now, in order (after the queue engine's latency).
    size_t held(uint16_t inboundOpcode) const;
    void release(uint16_t inboundOpcode);

    const SasSettings& sasSettings() const { return sas_; }

    // ---- from the queue engine and the firmware ---------------------------------------------
    void dispatch(const InboundCommand& command);
    // The firmware restarted: what commands set is back to its defaults.
    void firmwareRestarted();

  private:
    friend class AnswerContext;
    struct Entry {
        std::string name;
        Answerer answerer;
    };
    struct Held {
        unsigned queue = 0;
        OutboundMessage message;
    };
    struct Counts {
        AnswerKnobs knobs;
        unsigned commands = 0;
        std::vector<Held> held;
    };
    void addBuiltins();
    void deliver(const InboundCommand& command, AnswerKnobs* knobs, uint16_t opcode,
                 std::vector<uint8_t> payload, uint64_t extraDelayUs, unsigned tagWord,
                 std::function<void()> beforePost);

    Controller& c_;
    std::map<uint16_t, Entry> entries_;
    std::map<uint16_t, Counts> counts_;
    SasSettings sas_;
};

} // namespace model
