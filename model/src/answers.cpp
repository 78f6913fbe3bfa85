/*
 * Routes each inbound command to the answerer registered for its opcode and sends what it answers
 * back as outbound messages. dispatch wraps the command in an AnswerContext, the answerer calls
 * post on it, and deliver applies the opcode's knobs before the message is queued or held. Counts,
 * knobs and held messages are kept by inbound opcode, apart from the registered answerers. The
 * built-in answerers are registered at construction; the one for SAS_RE_INITIALIZE also changes
 * the settings that a firmware restart resets.
 */
#include "model/answers.h"

#include <algorithm>

#include "model/controller.h"
#include "util.h"

namespace model {

namespace {

// SAS_RE_INITIALIZE option bits of payload word 1.
constexpr uint32_t kReinitMaxPorts = 1u << 29;
constexpr uint32_t kReinitCmdRetries = 1u << 28;
constexpr uint32_t kReinitDataRetries = 1u << 27;
constexpr uint32_t kReinitRemap = 1u << 26;
constexpr uint32_t kReinitHeadOfLine = 1u << 25;
// The OR of the five option bits above, 25 to 29; a new option bit must be added here too, or
// commands that use it are refused.
constexpr uint32_t kReinitOptions = 0x3E000000u;
constexpr uint32_t kStatusInvalidParameter = 1;

} // namespace

uint32_t InboundCommand::word(unsigned n) const {
    return util::word(payload, n);
}

void AnswerContext::post(uint16_t outboundOpcode, std::vector<uint8_t> payload,
                         uint64_t extraDelayUs, unsigned tagWord,
                         std::function<void()> beforePost) {
    c_.answers().deliver(command_, knobs_, outboundOpcode, std::move(payload), extraDelayUs,
                         tagWord, std::move(beforePost));
}

// Only records the error: the answerer runs on, and must itself choose a failing status and post
// the answer.
void AnswerContext::refuse(const std::string& text) {
    c_.recordError(ErrorKind::BadCommand, "inbound queue " + std::to_string(command_.queue) +
                                              " element " + std::to_string(command_.index) +
                                              " (opcode " + std::to_string(command_.opcode) +
                                              "): " + text);
}

AnswerRegistry::AnswerRegistry(Controller& controller) : c_(controller) {
    addBuiltins();
}

// A second add for the same opcode replaces the answerer, built-in ones included, while the
// opcode's counts and knobs stay as they were.
void AnswerRegistry::add(uint16_t inboundOpcode, const std::string& name, Answerer answerer) {
    entries_[inboundOpcode] = Entry{name, std::move(answerer)};
}

std::string AnswerRegistry::name(uint16_t inboundOpcode) const {
    auto it = entries_.find(inboundOpcode);
    return it == entries_.end() ? std::string() : it->second.name;
}

unsigned AnswerRegistry::commands(uint16_t inboundOpcode) const {
    auto it = counts_.find(inboundOpcode);
    return it == counts_.end() ? 0 : it->second.commands;
}

size_t AnswerRegistry::held(uint16_t inboundOpcode) const {
    auto it = counts_.find(inboundOpcode);
    return it == counts_.end() ? 0 : it->second.held.size();
}

void AnswerRegistry::release(uint16_t inboundOpcode) {
    std::vector<Held> held;
    // Swapping empties the stored list before anything is posted. The messages go out in the order
    // they were held, after the base latency only: the knob and extra delays worked out in deliver
    // are not kept with them.
    held.swap(counts_[inboundOpcode].held);
    for (Held& h : held) {
        c_.queues().postAfter(c_.queues().knobs().answerLatencyUs, h.queue, std::move(h.message));
    }
}

void AnswerRegistry::firmwareRestarted() {
    // The command count outlives the restart; every other setting returns to its default.
    unsigned commands = sas_.commands;
    sas_ = SasSettings{};
    sas_.commands = commands;
}

void AnswerRegistry::dispatch(const InboundCommand& command) {
    auto it = entries_.find(command.opcode);
    if (it == entries_.end()) {
        c_.recordError(ErrorKind::InboundUnknownOpcode,
                       "no answerer for opcode " + std::to_string(command.opcode));
        return;
    }
    Counts& counts = counts_[command.opcode];
    // Tested before the count goes up, so `after` is the number of commands answered without
    // knobs: with 2, the first two pass untouched and the third is the first to get them.
    bool knobsApply = counts.commands >= counts.knobs.after;
    counts.commands++;
    AnswerContext context(c_, command, knobsApply ? &counts.knobs : nullptr);
    it->second.answerer(context);
}

void AnswerRegistry::deliver(const InboundCommand& command, AnswerKnobs* knobs, uint16_t opcode,
                             std::vector<uint8_t> payload, uint64_t extraDelayUs, unsigned tagWord,
                             std::function<void()> beforePost) {
    uint64_t delay = c_.queues().knobs().answerLatencyUs + extraDelayUs;
    unsigned copies = 1;
    if (knobs != nullptr) {
        // The drop tests run in this order, so dropAll leaves the dropNext count unspent, and a
        // random number is drawn only when dropPerMille is set. With 250, draws of 0 to 249 out of
        // 0 to 999 drop the answer. A dropped answer takes its beforePost with it.
        if (knobs->dropAll) {
            return;
        }
        if (knobs->dropNext > 0) {
            knobs->dropNext--;
            return;
        }
        if (knobs->dropPerMille != 0 && c_.random32() % 1000 < knobs->dropPerMille) {
            return;
        }
        if (knobs->tag) {
            util::setWord(payload, tagWord, *knobs->tag);
        }
        delay += knobs->delayUs;
        // Duplicates come on top of the answer itself: 2 gives three messages, all with the same
        // delay.
        copies += knobs->duplicates;
    }
    for (unsigned k = 0; k < copies; k++) {
        OutboundMessage message;
        message.opcode = opcode;
        // Copied, not moved, because the next round of the loop needs the payload and beforePost
        // again.
        message.payload = payload;
        message.beforePost = beforePost;
        if (knobs != nullptr && knobs->hold) {
            // Filed under the inbound opcode, which is what release and held look up, together
            // with the queue the message is bound for.
            counts_[command.opcode].held.push_back(Held{command.outboundQueue, std::move(message)});
            continue;
        }
        c_.queues().postAfter(delay, command.outboundQueue, std::move(message));
    }
}

void AnswerRegistry::addBuiltins() {
    // ECHO: the payload comes back as it went, as far as the answer's
    // element holds it.
    add(kInboundEcho, "ECHO", [](AnswerContext& ctx) {
        const InboundCommand& cmd = ctx.command();
        uint32_t size = ctx.controller().queues().outbound(cmd.outboundQueue).size;
        std::vector<uint8_t> payload = cmd.payload;
        // Four bytes of the element are not available to the payload, so a 64-byte element returns
        // at most 60. Testing size first keeps the unsigned subtraction from wrapping.
        if (size >= 4 && payload.size() > size - 4) {
            payload.resize(size - 4);
        }
        ctx.post(kOutboundEcho, payload);
    });

    // SAS_RE_INITIALIZE: the options whose valid bits are set become the
    // firmware's settings; the answer echoes them.
    add(kInboundSasReinitialize, "SAS_RE_INITIALIZE", [this](AnswerContext& ctx) {
        const InboundCommand& cmd = ctx.command();
        uint32_t valid = cmd.word(1);
        bool malformed = false;
        // Does not stop at the first failure, so one command can record several errors.
        auto require = [&](bool ok, const std::string& text) {
            if (!ok) {
                ctx.refuse(text);
                malformed = true;
            }
        };
        require((valid & ~kReinitOptions) == 0,
                "option bits outside 25-29: " + util::hex(valid & ~kReinitOptions));
        require((valid & kReinitMaxPorts) || cmd.word(2) == 0,
                "MaxPorts given without its valid bit");
        require((valid & kReinitCmdRetries) || (cmd.word(3) >> 16) == 0,
                "command retries given without their valid bit");
        require((valid & kReinitDataRetries) || (cmd.word(3) & 0xFFFF) == 0,
                "data retries given without their valid bit");
        require((valid & kReinitHeadOfLine) || cmd.word(4) == 0,
                "head-of-line time-out given without its valid bit");
        // The min keeps the start iterator inside a payload shorter than 20 bytes, which then
        // passes as having no rest.
        bool restZero = std::all_of(cmd.payload.begin() + std::min<size_t>(20, cmd.payload.size()),
                                    cmd.payload.end(), [](uint8_t b) { return b == 0; });
        require(restZero, "bytes past offset 20 are not zero");

        uint32_t status = ctx.status(malformed ? kStatusInvalidParameter : 0);
        sas_.commands++;
        // The status that ctx.status returns decides, not `malformed`. A failing command changes
        // no setting, though it has been counted.
        if (status == 0) {
            // Replaced by each successful command, while a value whose bit is clear keeps what an
            // earlier command gave it.
            sas_.validBits = valid & kReinitOptions;
            if (valid & kReinitMaxPorts) {
                sas_.maxPorts = cmd.word(2);
            }
            if (valid & kReinitCmdRetries) {
                // Word 3 packs two counts: 0x00050003 means 5 command retries and 3 data retries,
                // each taken only with its own valid bit.
                sas_.openRejectCmdRetries = cmd.word(3) >> 16;
            }
            if (valid & kReinitDataRetries) {
                sas_.openRejectDataRetries = cmd.word(3) & 0xFFFF;
            }
            if (valid & kReinitRemap) {
                // This option has no value word, and a later command without the bit does not turn
                // it off; firmwareRestarted resets it.
                sas_.remapOpenRejectNoDestination = true;
            }
            if (valid & kReinitHeadOfLine) {
                sas_.sataHeadOfLineTimeout = cmd.word(4);
            }
        }
        std::vector<uint8_t> answer;
        util::setWord(answer, 0, cmd.tag());
        util::setWord(answer, 1, status);
        // The answer carries the command's own words even after a failure, not the settings now in
        // force; only unknown option bits are masked out.
        util::setWord(answer, 2, valid & kReinitOptions);
        util::setWord(answer, 3, cmd.word(2));
        util::setWord(answer, 4, cmd.word(3));
        util::setWord(answer, 5, cmd.word(4));
        ctx.post(kOutboundSasReinitialize, answer);
    });
}

} // namespace model
