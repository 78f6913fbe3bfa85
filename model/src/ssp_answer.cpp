/*
 * Plays the SSP targets behind a modelled controller: it decodes three inbound messages, checks
 * their fields, and answers with SSP_COMP messages that may carry a RESPONSE IU. A command runs
 * from start through its answer lambda, which either posts the completion at once or parks it in
 * pending_. A parked completion goes out through send, called by the scheduler or by release and
 * releaseTag. Aborts, task management and events look up the same pending_ entries, so the methods
 * that search it call purgeStale first. Each command also leaves an entry in records_, reached by
 * id and checked for null later on, because the record store is limited.
 */
#include "model/ssp_answer.h"

#include <algorithm>
#include <string>

#include "abort_answer.h"
#include "model/controller.h"
#include "model/sgl.h"
#include "util.h"

namespace model {

using util::hex;

namespace {

// The command's fields end with its scatter-gather element at 44-59.
constexpr size_t kPayloadBytes = 60;
// These match the two-bit direction field of word 12. Of the other two values, 0 goes with a zero
// data length and 3 is refused.
constexpr uint32_t kDirectionIn = 1;
constexpr uint32_t kDirectionOut = 2;
// Word 12: the direction in bits 9:8, bit 2 and bits 1:0 (request flags the
// system never sets but the controller takes).
constexpr uint32_t kDirectionWordBits = 0x307;

// Writes the high byte first, with shifts of 24, 16, 8 and 0, so 0x12 becomes 00 00 00 12. The
// vector must already hold at + 4 bytes, since nothing grows here.
void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (unsigned b = 0; b < 4; b++) {
        v[at + b] = static_cast<uint8_t>(x >> (24 - 8 * b));
    }
}

// Builds header, then response data, then sense. The lengths go in big-endian, sense at byte 16
// and response data at byte 20. Four response bytes without sense give lengths 0 and 4 and an IU
// of kResponseIuHeader + 4 bytes. Fault cases reuse this and then spoil single fields.
std::vector<uint8_t> responseIu(uint8_t dataPres, uint8_t status, const std::vector<uint8_t>& sense,
                                const std::vector<uint8_t>& response = {}) {
    std::vector<uint8_t> iu(kResponseIuHeader + response.size() + sense.size(), 0);
    iu[10] = dataPres & 0x3;
    iu[11] = status;
    putBe32(iu, 16, static_cast<uint32_t>(sense.size()));
    putBe32(iu, 20, static_cast<uint32_t>(response.size()));
    std::copy(response.begin(), response.end(), iu.begin() + kResponseIuHeader);
    std::copy(sense.begin(), sense.end(), iu.begin() + kResponseIuHeader + response.size());
    return iu;
}

// Lays out four words (tag, status, parameter, zero) and appends the IU behind them. An empty IU
// leaves just the words.
std::vector<uint8_t> completion(uint32_t tag, uint32_t status, uint32_t param,
                                const std::vector<uint8_t>& iu) {
    std::vector<uint8_t> p;
    util::setWord(p, 0, tag);
    util::setWord(p, 1, status);
    util::setWord(p, 2, param);
    util::setWord(p, 3, 0);
    p.insert(p.end(), iu.begin(), iu.end());
    return p;
}

// Tells answerAbort what is particular to SSP: its opcodes and the function that lays out a
// completion, so completions built there have the same form as those from start.
const AbortSide kSspAbortSide{"SSP_ABORT", "an SSP command", kOutboundSspComp, kOutboundSspAbortRsp,
                              completion};

// Tests the half-open range from..to. The caller must make sure that to is within the vector; both
// handlers pad the payload to kPayloadBytes before they call this.
bool zeroBetween(const std::vector<uint8_t>& p, size_t from, size_t to) {
    return std::all_of(p.begin() + static_cast<std::ptrdiff_t>(from),
                       p.begin() + static_cast<std::ptrdiff_t>(to),
                       [](uint8_t b) { return b == 0; });
}

// Residual counts are computed in 64 bits but the completion has one 32-bit word for them. A plain
// cast would turn 0x100000000 into 0; this gives 0xFFFFFFFF.
uint32_t clamp32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu));
}

} // namespace

// ---- the module ------------------------------------------------------------------------------

SspTargets::SspTargets(Controller& controller) : c_(controller) {
    // The lambdas capture this, so the object must stay alive and at the same address for as long
    // as the answers can be called.
    c_.answers().add(kInboundSspStart, "SSP_START", [this](AnswerContext& ctx) { start(ctx); });
    c_.answers().add(kInboundSspAbort, "SSP_ABORT", [this](AnswerContext& ctx) { abort(ctx); });
    c_.answers().add(kInboundSspTaskManagement, "SSP_INI_TM_START",
                     [this](AnswerContext& ctx) { taskManagement(ctx); });
}

// The disk comes up as its topology says, the first time the SSP side
// meets it.
void SspTargets::seed(SspDisk& d, const SasDisk& media) {
    // Runs its body once per disk, so later changes to the unit, such as a started motor, are not
    // overwritten by the topology at the next command.
    if (d.seeded) {
        return;
    }
    d.seeded = true;
    if (media.startsStopped) {
        d.unit.stopped = true;
        d.unit.spinUpReports = media.spinUpCommands;
    }
    // Or-ed rather than assigned: a unit already marked as having no medium before its first
    // command keeps that mark.
    d.unit.noMedium = d.unit.noMedium || media.noMedium;
}

void SspTargets::rawEvent(uint32_t tag, uint32_t code, uint32_t portId, uint32_t handle,
                          unsigned queue) {
    // The event is logged with the current time, while the message itself reaches the queue
    // answerLatencyUs later.
    events_.push_back(SspEventRecord{c_.now(), tag, code, portId, handle});
    OutboundMessage m;
    m.opcode = kOutboundSspEvent;
    util::setWord(m.payload, 0, tag);
    util::setWord(m.payload, 1, code);
    util::setWord(m.payload, 2, portId);
    util::setWord(m.payload, 3, handle);
    c_.queues().postAfter(c_.queues().knobs().answerLatencyUs, queue, std::move(m));
}

// Raises an event for a parked command and leaves the command parked, so its completion can still
// follow. Returns false when no parked command has the tag.
bool SspTargets::event(uint32_t tag, uint32_t code) {
    purgeStale();
    for (const auto& e : pending_) {
        if (e.second.tag != tag) {
            continue;
        }
        auto h = c_.domain().handles().find(e.second.handle);
        uint32_t portId = h == c_.domain().handles().end() ? 0 : h->second.portId;
        rawEvent(tag, code, portId, e.second.handle, e.second.queue);
        return true;
    }
    return false;
}

bool SspTargets::alive(uint32_t handle) const {
    return c_.domain().handles().count(handle) != 0;
}

// Handles are never reused, so a command whose handle is gone belongs to a
// device that was deregistered or to a firmware run that ended.
void SspTargets::purgeStale() {
    // erase returns the next iterator, so the loop advances by hand only when it keeps an entry.
    // Dropped entries post no completion; their record, if it still exists, is marked Discarded.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (alive(it->second.handle)) {
            ++it;
            continue;
        }
        if (SspCommandRecord* r = records_.at(it->second.record)) {
            r->disposition = SspDisposition::Discarded;
        }
        it = pending_.erase(it);
    }
}

// Without an address it lists all parked commands, whether delayed, held or held forever. The
// result is a snapshot that later sends do not update.
std::vector<SspOutstanding> SspTargets::outstanding(std::optional<uint64_t> address) {
    purgeStale();
    std::vector<SspOutstanding> out;
    for (const auto& e : pending_) {
        const Pending& p = e.second;
        if (!address || p.address == *address) {
            out.push_back(SspOutstanding{p.tag, p.handle, p.address, p.sinceUs, p.hold, p.dueUs});
        }
    }
    return out;
}

size_t SspTargets::release(std::optional<uint64_t> address, size_t count) {
    purgeStale();
    // Sequence numbers are collected first and sent afterwards, because send erases from pending_
    // and would pull the entry from under the loop. With three commands held and a count of 2, two
    // go out, the third stays, and 2 is returned.
    std::vector<uint64_t> chosen;
    for (const auto& e : pending_) {
        if (chosen.size() >= count) {
            break;
        }
        const Pending& p = e.second;
        // Delayed commands are skipped because the scheduler sends them, and commands held forever
        // are not open to release.
        if (p.hold == SspHold::UntilReleased && (!address || p.address == *address)) {
            chosen.push_back(e.first);
        }
    }
    for (uint64_t seq : chosen) {
        send(seq, c_.queues().knobs().answerLatencyUs);
    }
    return chosen.size();
}

bool SspTargets::releaseTag(uint32_t tag) {
    purgeStale();
    for (const auto& e : pending_) {
        if (e.second.tag == tag && e.second.hold == SspHold::UntilReleased) {
            // send erases the entry that e refers to, so the loop must not go on after this call;
            // returning at once ensures that.
            send(e.first, c_.queues().knobs().answerLatencyUs);
            return true;
        }
    }
    return false;
}

void SspTargets::send(uint64_t seq, uint64_t latencyUs) {
    // Sequence numbers come from a counter and are not handed out twice, so a scheduled call that
    // arrives after its entry was removed finds nothing rather than another command.
    auto it = pending_.find(seq);
    if (it == pending_.end()) {
        return; // aborted meanwhile
    }
    // The entry is moved out before the erase, since its completion is still needed for the
    // message below.
    Pending p = std::move(it->second);
    pending_.erase(it);
    SspCommandRecord* r = records_.at(p.record);
    // A scheduled call comes here without purgeStale, so the handle may have gone since the
    // command was parked. Then the completion is dropped and the record marked Discarded.
    if (!alive(p.handle)) {
        if (r != nullptr) {
            r->disposition = SspDisposition::Discarded;
        }
        return;
    }
    OutboundMessage m;
    m.opcode = kOutboundSspComp;
    m.payload = std::move(p.completion);
    // Zero comes from the scheduler, whose due time already includes the answer latency. The
    // release methods pass the latency instead, since their wait starts now.
    if (latencyUs == 0) {
        c_.queues().post(p.queue, m);
    } else {
        c_.queues().postAfter(latencyUs, p.queue, std::move(m));
    }
    if (r != nullptr) {
        r->answeredUs = c_.now();
    }
}

// ---- SSP_START -------------------------------------------------------------------------------

void SspTargets::start(AnswerContext& ctx) {
    purgeStale();
    const InboundCommand& cmd = ctx.command();
    std::vector<uint8_t> p = cmd.payload;
    // Pads a short payload with zeros so that the fixed offsets below can be read; a longer one is
    // not cut.
    p.resize(std::max(p.size(), kPayloadBytes), 0);

    SspCommandRecord r;
    r.timeUs = c_.now();
    r.tag = util::get32(&p[0]);
    r.handle = util::get32(&p[4]);
    r.dataLength = util::get32(&p[8]);
    r.directionWord = util::get32(&p[12]);
    // The command IU starts at byte 16 of the payload: LUN at 16-23, attribute at 25, CDB at
    // 28-43. Hence bytes 24 and 26 are IU bytes 8 and 10 in the refusal below.
    std::copy_n(p.begin() + 16, 8, r.lun.begin());
    r.taskAttribute = p[25];
    std::copy_n(p.begin() + 28, 16, r.cdb.begin());
    const uint32_t length = r.dataLength;
    // Word 0x100 gives 1 (in) and 0x200 gives 2 (out); the low request flags do not affect it.
    const uint32_t direction = (r.directionWord >> 8) & 0x3;
    const std::string what = "SSP_START tag " + hex(r.tag) + " to handle " + hex(r.handle) +
                             " (CDB " + hex(r.cdb[0]) + ")";

    if (r.directionWord & ~kDirectionWordBits) {
        ctx.refuse(what + ": word 12 " + hex(r.directionWord) + " has bits outside 0-2 and 8-9");
    }
    if (direction == 3 || (direction == 0 && length != 0)) {
        ctx.refuse(what + ": direction " + std::to_string(direction) + " with a data length of " +
                   std::to_string(length));
    }
    if (p[24] != 0 || p[26] != 0) {
        ctx.refuse(what + ": command IU bytes 8 and 10 are not zero");
    }
    // The additional length sits in the upper six bits, hence the shift in the message: a byte of
    // 0x08 is reported as 2. The test covers the whole byte, so the low two bits must be zero too.
    if (p[27] != 0) {
        ctx.refuse(what + ": additional CDB length " + std::to_string(p[27] >> 2) +
                   " (only 16-byte CDBs come in this message)");
    }
    if (r.taskAttribute != 0 && r.taskAttribute != 1 && r.taskAttribute != 2 &&
        r.taskAttribute != 4) {
        ctx.refuse(what + ": task attribute byte " + hex(r.taskAttribute));
    }
    // The tag is compared across all handles, not just this one, because event and releaseTag find
    // a command by its tag alone.
    for (const auto& e : pending_) {
        if (e.second.tag == r.tag) {
            ctx.refuse(what + ": the tag is still outstanding on handle " + hex(e.second.handle));
            break;
        }
    }
    sgl::List sgl;
    if (length == 0) {
        if (!zeroBetween(p, 44, 60)) {
            ctx.refuse(what + ": an SGL element without a data length");
        }
    } else {
        // The list is walked before the device is looked up, but a failed walk is acted on only
        // after the handle, device and connection checks, so their statuses take precedence.
        sgl = sgl::walk(c_, ctx, &p[44], length, what);
    }
    r.sglElements = sgl.elements;
    r.sglTable = sgl.table;

    uint32_t status = ssa::kSuccess;
    uint32_t param = 0;
    std::vector<uint8_t> iu;
    bool paramGiven = false;
    SspHold hold = SspHold::No;
    uint64_t delayUs = 0;

    // The common way out of this method. It captures by reference, so each path first sets status,
    // param, iu, hold and delayUs and then calls it. It may be called only once per command, since
    // it moves r into the records.
    auto answer = [&]() {
        // An IU travels with success and its own size as the parameter, replacing any status set
        // before. paramGiven keeps a parameter that is meant to differ from the size.
        if (!iu.empty() && !paramGiven) {
            status = ssa::kSuccess;
            param = static_cast<uint32_t>(iu.size());
        }
        uint32_t knobbed = ctx.status(status);
        // When ctx.status substitutes another status, the parameter and IU belong to the old
        // result and are dropped with it.
        if (knobbed != status) {
            status = knobbed;
            param = 0;
            iu.clear();
        }
        r.status = status;
        r.param = param;
        std::vector<uint8_t> payload = completion(r.tag, status, param, iu);
        // Copied out because r is moved away two lines below.
        uint32_t handle = r.handle;
        uint64_t address = r.address;
        uint64_t id = records_.keep(std::move(r), knobs_.recordLimit);
        SspCommandRecord* kept = records_.at(id);
        if (hold == SspHold::No && delayUs == 0) {
            kept->answeredUs = c_.now();
            ctx.post(kOutboundSspComp, std::move(payload));
            return;
        }
        Pending pd;
        pd.tag = kept->tag;
        pd.handle = handle;
        pd.address = address;
        pd.queue = cmd.outboundQueue;
        pd.hold = hold;
        pd.sinceUs = c_.now();
        pd.completion = std::move(payload);
        pd.record = id;
        uint64_t seq = nextPending_++;
        // A hold wins over a delay: a held command gets no due time and no scheduler entry, even
        // if the fault also asked for a delay.
        if (hold == SspHold::No) {
            kept->disposition = SspDisposition::Delayed;
            // With the clock at 1000, a latency of 10 and a delay of 500 the completion is due at
            // 1510. The callback passes latency 0 so that the 10 is not added twice, and it
            // captures the sequence number because the entry may be gone by then.
            pd.dueUs = c_.now() + c_.queues().knobs().answerLatencyUs + delayUs;
            c_.scheduler().at(pd.dueUs, owner::kQueues, [this, seq] { send(seq, 0); });
        } else {
            kept->disposition =
                hold == SspHold::Forever ? SspDisposition::HeldForever : SspDisposition::Held;
        }
        pending_[seq] = std::move(pd);
    };

    // The device: a handle the controller gave, of an SSP target, on a port that is up.
    const auto& handles = c_.domain().handles();
    auto h = handles.find(r.handle);
    if (h == handles.end()) {
        c_.recordError(ErrorKind::UnknownHandle, what + ": the controller holds no such handle");
        status = ssa::kNoDevice;
        answer();
        return;
    }
    r.address = h->second.address;
    Topology& topo = c_.domain().mutableTopology();
    NodeRef node = h->second.node;
    // The order of the tests matters: the kind and the index must be checked before sasDisks is
    // indexed.
    if (node.kind != NodeKind::SasDisk || node.index >= topo.sasDisks.size() ||
        (topo.sasDisks[node.index].targetProtocols & kProtoSsp) == 0) {
        c_.recordError(ErrorKind::UnknownDevice, what + ": the handle is a " +
                                                     nodeKindName(node.kind) +
                                                     ", not an SSP target");
        status = ssa::kNoDevice;
        answer();
        return;
    }
    // The port up, and behind expanders a connection that opens only
    // through route tables that hold the disk's address.
    if (uint32_t open = c_.domain().connectionStatus(h->second.portId, node); open != 0) {
        status = open;
        answer();
        return;
    }
    // Acted on before the disk is touched, so a command with a bad list neither runs nor uses up
    // an injected fault.
    if (!sgl.ok) {
        status = knobs_.sglFaultStatus;
        answer();
        return;
    }

    SspDisk& d = disk(r.address);
    SasDisk& media = topo.sasDisks[node.index];
    seed(d, media);
    // Counts parked commands by address, including those held forever. The current command is not
    // parked yet, so a depth of 1 lets one wait and answers the next with TASK SET FULL. A depth
    // of 0 means no limit.
    size_t queued = 0;
    for (const auto& e : pending_) {
        queued += e.second.address == r.address;
    }
    if (d.queueDepth != 0 && queued >= d.queueDepth) {
        r.scsiStatus = scsi::kTaskSetFull;
        iu = responseIu(kDataPresNone, scsi::kTaskSetFull, {});
        answer();
        return;
    }

    // Taken only after the checks above, so a command that fails them leaves the fault for a later
    // one.
    std::optional<SspFault> f = takeFault(d.faults, r.cdb[0], [this] { return c_.random32(); });
    if (f) {
        delayUs = f->delayUs;
        hold = f->hold;
        if (f->event) {
            // Uses rawEvent directly because this command is not in pending_ yet, where event
            // would look for it.
            rawEvent(r.tag, *f->event, h->second.portId, r.handle, cmd.outboundQueue);
        }
    }
    // A hold chosen by the fault is kept; the disk-wide setting applies only where the fault asked
    // for none.
    if (hold == SspHold::No && d.holdCompletions) {
        hold = SspHold::UntilReleased;
    }

    // The first match decides: controller status, then check condition, then SCSI status. Those
    // three skip the disk entirely, so its data and unit state stay as they were.
    if (f && f->controllerStatus) {
        status = *f->controllerStatus;
        param = f->param;
    } else if (f && f->checkCondition) {
        std::vector<uint8_t> sense = f->checkCondition->bytes();
        if (sense.size() > scsi::kMaxSenseLength) {
            c_.recordError(ErrorKind::HookMisuse, what + ": " + std::to_string(sense.size()) +
                                                      " bytes of sense, cut to " +
                                                      std::to_string(scsi::kMaxSenseLength));
            sense.resize(scsi::kMaxSenseLength);
        }
        r.scsiStatus = scsi::kCheckCondition;
        r.sense = sense;
        iu = responseIu(kDataPresSense, scsi::kCheckCondition, sense);
    } else if (f && f->scsiStatus) {
        r.scsiStatus = *f->scsiStatus;
        iu = responseIu(kDataPresNone, *f->scsiStatus, {});
    } else {
        ScsiRequest q;
        q.cdb = r.cdb;
        q.lun = r.lun;
        q.dataInLimit = length;
        uint64_t cut = f ? f->shortBy : 0;
        DataOutSource source = [&](uint64_t wanted, std::vector<uint8_t>& out) {
            // Moves at most the data length, less the bytes the fault cuts: 4096 wanted with a cut
            // of 512 moves 3584. The comparison stops the unsigned subtraction from wrapping when
            // the cut is larger.
            uint64_t n = std::min<uint64_t>(wanted, length);
            sgl::moveOut(c_, sgl.fragments, n > cut ? n - cut : 0, out, "SSP");
        };
        ScsiResult res = ScsiTarget(media, d.unit).execute(q, source);
        r.executed = true;
        r.scsiStatus = res.status;
        r.sense = res.sense;
        // The SCSI status travels in the IU. No residual is worked out here, because answer sets
        // the status to success and the parameter to the IU size.
        if (res.status != scsi::kGood) {
            iu = responseIu(res.sense.empty() ? kDataPresNone : kDataPresSense, res.status,
                            res.sense);
        } else if (res.dataInLength > 0) {
            if (length != 0 && direction != kDirectionIn) {
                ctx.refuse(what + ": the command moves data in, direction " +
                           std::to_string(direction));
            }
            uint64_t n = res.dataIn.size();
            n = n > cut ? n - cut : 0;
            sgl::moveIn(c_, sgl.fragments, res.dataIn.data(), n, "SSP");
            r.bytesMoved = n;
            // Compares what the command has to give with the host's length. 36 bytes into a length
            // of 24 is an overflow of 12; 36 into 255 is an underflow of 219. The overflow test
            // comes first, so a cut shows as underflow only when the data would have fitted.
            if (res.dataInLength > length) {
                status = ssa::kOverflow;
                param = clamp32(res.dataInLength - length);
            } else if (n < length) {
                status = ssa::kUnderflow;
                param = clamp32(length - n);
            }
        } else if (res.dataOutWanted > 0) {
            if (length != 0 && direction != kDirectionOut) {
                ctx.refuse(what + ": the command moves data out, direction " +
                           std::to_string(direction));
            }
            r.bytesMoved = res.dataOutTaken;
            // The same reckoning for data out: 8192 wanted with a length of 4096 is an overflow of
            // 4096. Otherwise the residual is measured from what the target took.
            if (res.dataOutWanted > length) {
                status = ssa::kOverflow;
                param = clamp32(res.dataOutWanted - length);
            } else if (res.dataOutTaken < length) {
                status = ssa::kUnderflow;
                param = clamp32(length - res.dataOutTaken);
            }
        } else if (length > 0) {
            // The command moves no data although the host gave a length, so the whole length is
            // the residual.
            status = ssa::kUnderflow;
            param = length;
        }
    }

    // Comes last because it reworks the finished result. A non-empty IU set here also displaces a
    // controller status or residual from above, through the success rule in answer.
    if (f && f->iu) {
        const IuFault& k = *f->iu;
        switch (k.kind) {
            case IuFault::Kind::ParamBelowHeader: {
                std::vector<uint8_t> base =
                    iu.empty() ? responseIu(kDataPresNone, r.scsiStatus, {}) : iu;
                // Only shortens, never grows. With k.param at 8, the IU is cut to 8 bytes and the
                // parameter says 8; with 0 the IU is empty and the answer looks like a plain
                // success.
                base.resize(std::min<size_t>(base.size(), k.param));
                iu = base;
                status = ssa::kSuccess;
                param = k.param;
                paramGiven = true;
                break;
            }
            case IuFault::Kind::LengthsBeyondParam: {
                std::vector<uint8_t> sense =
                    r.sense.empty() ? fixedSense(scsi::kNoSense, 0, 0) : r.sense;
                // Sense data goes with a failing status, so GOOD is changed to CHECK CONDITION to
                // leave the length as the one thing wrong.
                uint8_t st = r.scsiStatus == scsi::kGood ? scsi::kCheckCondition : r.scsiStatus;
                iu = responseIu(kDataPresSense, st, sense);
                // Only the length field is raised; the parameter remains the true size. With 18
                // bytes of sense and beyond at 10, the field claims 28.
                putBe32(iu, 16, static_cast<uint32_t>(sense.size() + k.beyond));
                break;
            }
            case IuFault::Kind::ResponseData:
                iu = responseIu(kDataPresResponse, k.status, {}, {0, 0, 0, k.responseCode});
                break;
            case IuFault::Kind::DataPres3:
                iu = responseIu(3, k.status, {});
                break;
        }
    }
    answer();
}

// ---- SSP_ABORT -------------------------------------------------------------------------------

void SspTargets::abort(AnswerContext& ctx) {
    purgeStale();
    // Works on this object's own pending_ and records_, so a command ended there is the one a
    // later scheduled send no longer finds. The lambda supplies the per-disk state by the address
    // of the handle's device.
    answerAbort(ctx, kSspAbortSide, pending_, records_, aborts_,
                [this](const DeviceHandle& h) { return &disk(h.address); });
}

// ---- task management ---------------------------------------------------------------------------

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<TmFault> SspTargets::takeTmFault(SspDisk& d, uint8_t function) {
    for (auto it = d.tmFaults.begin(); it != d.tmFaults.end(); ++it) {
        // A fault without a function matches any function; otherwise the first one naming this
        // function is taken.
        if (it->function && *it->function != function) {
            continue;
        }
        // Copied first, since the erase below destroys the element. A count of 0 is not
        // decremented and so never runs out; a count of 2 serves two requests and is erased at the
        // second.
        TmFault taken = *it;
        if (it->count != 0 && --it->count == 0) {
            d.tmFaults.erase(it);
        }
        return taken;
    }
    return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Word 0 the request's tag, word 1 the device (the controller's handle),
// word 2 the managed task's tag (16 bits), word 3 the function (8 bits),
// bytes 16-23 the LUN, word 6 the flags (bits 2-4), the rest zero. Answered
// with SSP_COMP: status 0 and a RESPONSE IU with DATAPRES 1 and four bytes
// of response data, the response code in byte 3. QUERY TASK answers
// SUCCEEDED while the task is outstanding on the device, else COMPLETE;
// ABORT TASK makes the target drop the task (the controller still holds
// it until an SSP_ABORT ends it) and answers COMPLETE.
void SspTargets::taskManagement(AnswerContext& ctx) {
    purgeStale();
    const InboundCommand& cmd = ctx.command();
    std::vector<uint8_t> p = cmd.payload;
    p.resize(std::max(p.size(), kPayloadBytes), 0);
    SspTaskRecord t;
    t.timeUs = c_.now();
    t.tag = util::get32(&p[0]);
    t.handle = util::get32(&p[4]);
    t.managedTag = util::get32(&p[8]);
    uint32_t functionWord = util::get32(&p[12]);
    t.function = static_cast<uint8_t>(functionWord);
    std::copy_n(p.begin() + 16, 8, t.lun.begin());
    t.flagsWord = util::get32(&p[24]);
    const std::string what = "SSP_INI_TM_START tag " + hex(t.tag) + " to handle " + hex(t.handle);
    if (t.managedTag > 0xFFFF) {
        ctx.refuse(what + ": managed tag " + hex(t.managedTag) + " is wider than 16 bits");
    }
    if (functionWord > 0xFF) {
        ctx.refuse(what + ": function word " + hex(functionWord) + " is wider than 8 bits");
    }
    if (t.flagsWord & ~0x1Cu) {
        ctx.refuse(what + ": flags word " + hex(t.flagsWord) + " has bits outside 2-4");
    }
    if (!zeroBetween(p, 28, kPayloadBytes)) {
        ctx.refuse(what + ": bytes 28-59 are not zero");
    }
    // Commands and task requests are both answered with SSP_COMP and told apart by tag, so a
    // shared tag would make the answers ambiguous.
    for (const auto& e : pending_) {
        if (e.second.tag == t.tag) {
            ctx.refuse(what + ": its tag is outstanding as an SSP command");
            break;
        }
    }

    uint32_t status = ssa::kSuccess;
    std::vector<uint8_t> iu;
    uint32_t param = 0;
    const auto& handles = c_.domain().handles();
    auto h = handles.find(t.handle);
    if (h == handles.end()) {
        c_.recordError(ErrorKind::UnknownHandle, what + ": the controller holds no such handle");
        status = ssa::kNoDevice;
    } else {
        t.address = h->second.address;
        const uint32_t portStatus = c_.domain().portStatus(h->second.portId);
        Pending* task = nullptr;
        for (auto& e : pending_) {
            // Matched by handle and tag; the LUN of the request is recorded but not compared.
            if (e.second.handle == t.handle && e.second.tag == t.managedTag) {
                task = &e.second;
                break;
            }
        }
        // Read before an abort changes the hold, so the record shows the state on arrival. A task
        // held forever counts as already gone from the target, and a query for it answers
        // COMPLETE.
        t.held = task != nullptr && task->hold != SspHold::Forever;
        uint8_t code = tm::kNotSupported;
        if (t.function == tm::kQueryTask) {
            code = t.held ? tm::kSucceeded : tm::kComplete;
        } else if (t.function == tm::kAbortTask) {
            code = tm::kComplete;
            if (task != nullptr) {
                // From here release and releaseTag pass the entry over, but it still occupies its
                // tag and counts toward the queue depth.
                task->hold = SspHold::Forever;
                if (SspCommandRecord* r = records_.at(task->record)) {
                    r->disposition = SspDisposition::HeldForever;
                }
            }
        }
        std::optional<TmFault> f = takeTmFault(disk(t.address), t.function);
        TmFault::Iu shape = f ? f->iu : TmFault::Iu::Normal;
        if (f && f->responseCode) {
            code = *f->responseCode;
        }
        // A port that is not up outranks a controller status from a fault, and in both cases no IU
        // is built.
        if (portStatus != ssa::kSuccess) {
            status = portStatus;
        } else if (f && f->controllerStatus) {
            status = *f->controllerStatus;
        } else {
            // Recorded even for the shapes below that leave the code out of the IU.
            t.responseCode = code;
            switch (shape) {
                case TmFault::Iu::Normal:
                    iu = responseIu(kDataPresResponse, scsi::kGood, {}, {0, 0, 0, code});
                    break;
                case TmFault::Iu::None:
                    break;
                case TmFault::Iu::Short:
                    iu = responseIu(kDataPresResponse, scsi::kGood, {}, {0, 0, 0, code});
                    // Cuts the IU eight bytes short of its own header; the parameter below follows
                    // the shortened size.
                    iu.resize(kResponseIuHeader - 8);
                    break;
                case TmFault::Iu::NoResponseData:
                    iu = responseIu(kDataPresNone, scsi::kGood, {});
                    break;
                case TmFault::Iu::LengthBeyondParam:
                    iu = responseIu(kDataPresResponse, scsi::kGood, {}, {0, 0, 0, code});
                    // Claims 64 bytes of response data where four follow, while the parameter
                    // keeps the true size.
                    putBe32(iu, 20, 64);
                    break;
            }
            param = static_cast<uint32_t>(iu.size());
        }
    }
    // The same rule as for commands: a substituted status takes the IU and parameter with it.
    uint32_t knobbed = ctx.status(status);
    if (knobbed != status) {
        status = knobbed;
        iu.clear();
        param = 0;
    }
    t.status = status;
    tasks_.push_back(t);
    // Posted directly without passing through pending_, so holds and delays do not apply to task
    // management answers.
    ctx.post(kOutboundSspComp, completion(t.tag, status, param, iu));
}

} // namespace model
