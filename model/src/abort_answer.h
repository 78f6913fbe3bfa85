// How the controller answers an abort of SSP or SATA commands (SSP_ABORT,
// SATA_ABORT), for both sides alike: word 0 the abort's tag, word 1 the
// handle, word 2 the tag to abort (scope 0), word 3 the scope (0 that
// command, 1 every command of the device), the rest zero. What it names
// completes with SSA_IO_ABORTED, unless the disk ignores aborts, and the
// answer carries the abort's tag, its status and the scope.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/answer_kit.h"
#include "model/controller.h"
#include "model/ssp_answer.h"
#include "util.h"

namespace model {

// What tells the aborts of one side from those of the other.
struct AbortSide {
    const char* request; // the abort's name in errors ("SSP_ABORT")
    const char* command; // what its commands are ("an SSP command")
    uint16_t completionOpcode;
    uint16_t answerOpcode;
    // The side's completion: the tag, status and param words and what follows them.
    std::vector<uint8_t> (*completion)(uint32_t tag, uint32_t status, uint32_t param,
                                       const std::vector<uint8_t>& rest);
};

// `pending` holds the side's commands by arrival (outstanding while
// awaitingAnswer()), `records` what it keeps of them; `diskOf` gives the
// disk (its ignoreAborts and answerIgnoredAborts) of a handle the
// controller holds, or null when the handle names none of the side's.
template <typename Pending, typename Record, typename DiskOf>
void answerAbort(AnswerContext& ctx, const AbortSide& side, std::map<uint64_t, Pending>& pending,
                 RecordLog<Record>& records, std::vector<AbortRecord>& aborts, DiskOf diskOf) {
    constexpr size_t kFieldsEnd = 60; // the fields fill the element's payload
    Controller& c = ctx.controller();
    std::vector<uint8_t> p = ctx.command().payload;
    p.resize(std::max(p.size(), kFieldsEnd), 0);
    AbortRecord a;
    a.timeUs = c.now();
    a.tag = util::get32(&p[0]);
    a.handle = util::get32(&p[4]);
    a.abortTag = util::get32(&p[8]);
    a.scope = util::get32(&p[12]);
    const std::string what = std::string(side.request) + " tag " + util::hex(a.tag) +
                             " of handle " + util::hex(a.handle);
    if (!std::all_of(p.begin() + 16, p.begin() + kFieldsEnd, [](uint8_t b) { return b == 0; })) {
        ctx.refuse(what + ": bytes 16-59 are not zero");
    }
    if (a.scope == 1 && a.abortTag != 0) {
        ctx.refuse(what + ": scope 1 names tag " + util::hex(a.abortTag));
    }
    for (const auto& e : pending) {
        if (e.second.tag == a.tag && e.second.awaitingAnswer()) {
            ctx.refuse(what + ": its tag is outstanding as " + side.command);
            break;
        }
    }
    uint32_t status = kSspAbortDone;
    const auto& handles = c.domain().handles();
    auto h = handles.find(a.handle);
    if (h == handles.end()) {
        c.recordError(ErrorKind::UnknownHandle, what + ": the controller holds no such handle");
        status = kSspAbortNoDevice;
    } else if (a.scope > 1) {
        ctx.refuse(what + ": scope " + util::hex(a.scope));
        status = kSspAbortBadParameter;
    } else {
        std::vector<uint64_t> victims;
        for (const auto& e : pending) {
            const Pending& v = e.second;
            if (v.awaitingAnswer() && v.handle == a.handle &&
                (a.scope == 1 || v.tag == a.abortTag)) {
                victims.push_back(e.first);
            }
        }
        if (a.scope == 0 && victims.empty()) {
            status = kSspAbortNotFound;
        }
        const auto* d = diskOf(h->second);
        if (d != nullptr && d->ignoreAborts) {
            a.ignored = true;
            a.answered = d->answerIgnoredAborts;
            victims.clear();
        }
        for (uint64_t seq : victims) {
            Pending v = std::move(pending[seq]);
            pending.erase(seq);
            if (Record* r = records.at(v.record)) {
                r->disposition = CommandDisposition::Aborted;
                r->status = ssa::kAborted;
                r->param = 0;
                r->answeredUs = c.now();
            }
            OutboundMessage m;
            m.opcode = side.completionOpcode;
            m.payload = side.completion(v.tag, ssa::kAborted, 0, {});
            c.queues().postAfter(c.queues().knobs().answerLatencyUs, v.queue, std::move(m));
            a.aborted++;
        }
    }
    status = ctx.status(status);
    a.status = status;
    aborts.push_back(a);
    if (a.answered) {
        std::vector<uint8_t> answer;
        util::setWord(answer, 0, a.tag);
        util::setWord(answer, 1, status);
        util::setWord(answer, 2, a.scope);
        ctx.post(side.answerOpcode, std::move(answer));
    }
}

} // namespace model
