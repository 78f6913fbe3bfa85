/*
 * Answers the SATA start and abort commands of a controller model, running each accepted ATA
 * command against a modelled disk. The start handler parses and checks the payload, resolves the
 * handle to a disk, walks the SGL, applies an injected fault or executes the command, and then
 * completes it now, later or not at all. Commands live in pending_ under a rising sequence number,
 * with their history in records_. Release, the scheduler's delayed sends and aborts all work on
 * those same entries. The entry points that read pending_ as a whole call purge first, so that
 * entries which are over do not count.
 */
#include "model/sata_answer.h"

#include <algorithm>
#include <string>

#include "abort_answer.h"
#include "model/controller.h"
#include "util.h"

namespace model {

using util::hex;

namespace {

constexpr size_t kPayloadBytes = 60;
// Byte offsets into the payload: the FIS is copied from 16, bytes 36 to 43 must be zero, and the
// 16-byte SGL element fills 44 to 59.
constexpr size_t kFisAt = 16;
constexpr size_t kReservedAt = 36;
constexpr size_t kSglAt = 44;
// Word 3: bit 24 (from the request's flags), the NCQ tag in bits 23:16,
// the ATA protocol and direction in bits 15:8, bit 2.
constexpr uint32_t kProtocolWordBits = 0x01FFFF04u;

// Tests the half-open range from..to without a bounds check, so the payload has to be padded to
// kPayloadBytes first, as start does.
bool zeroBetween(const std::vector<uint8_t>& p, size_t from, size_t to) {
    return std::all_of(p.begin() + static_cast<std::ptrdiff_t>(from),
                       p.begin() + static_cast<std::ptrdiff_t>(to),
                       [](uint8_t b) { return b == 0; });
}

bool knownAtap(uint8_t a) {
    switch (a) {
        case atap::kNone:
        case atap::kNonData:
        case atap::kPioIn:
        case atap::kPioOut:
        case atap::kDmaIn:
        case atap::kDmaOut:
        case atap::kFpdmaIn:
        case atap::kFpdmaOut:
            return true;
        default:
            return false;
    }
}

// Two protocol bytes count as non-data. Both must come without data length and SGL, and both fit a
// command whose shape is NonData.
bool nonData(uint8_t a) {
    return a == atap::kNone || a == atap::kNonData;
}

bool queuedAtap(uint8_t a) {
    return a == atap::kFpdmaIn || a == atap::kFpdmaOut;
}

// Whether the protocol word's bits 15:8 fit the command the FIS carries.
bool atapFits(uint8_t a, AtaProtocol p) {
    switch (p) {
        case AtaProtocol::NonData:
            return nonData(a);
        case AtaProtocol::PioIn:
            return a == atap::kPioIn;
        case AtaProtocol::PioOut:
            return a == atap::kPioOut;
        case AtaProtocol::DmaIn:
            return a == atap::kDmaIn;
        case AtaProtocol::DmaOut:
            return a == atap::kDmaOut;
        case AtaProtocol::FpdmaIn:
            return a == atap::kFpdmaIn;
        case AtaProtocol::FpdmaOut:
            return a == atap::kFpdmaOut;
        case AtaProtocol::Unknown:
            // Nothing is known of such a command's transfer, so there is no protocol to hold the
            // byte against and each one passes.
            return true;
    }
    return true;
}

// Unknown is neither in nor out here and in movesOut, so run copies no data for a command it
// cannot classify.
bool movesIn(AtaProtocol p) {
    return p == AtaProtocol::PioIn || p == AtaProtocol::DmaIn || p == AtaProtocol::FpdmaIn;
}

bool movesOut(AtaProtocol p) {
    return p == AtaProtocol::PioOut || p == AtaProtocol::DmaOut || p == AtaProtocol::FpdmaOut;
}

// Three words and then the FIS, which therefore starts at byte 12. With an empty FIS the payload
// is just those 12 bytes.
std::vector<uint8_t> completion(uint32_t tag, uint32_t status, uint32_t param,
                                const std::vector<uint8_t>& fis) {
    std::vector<uint8_t> p;
    util::setWord(p, 0, tag);
    util::setWord(p, 1, status);
    util::setWord(p, 2, param);
    p.insert(p.end(), fis.begin(), fis.end());
    return p;
}

// What the shared answerAbort needs in order to act for SATA: the texts for its messages, the two
// outbound opcodes and the builder for the completions of aborted commands.
const AbortSide kSataAbortSide{"SATA_ABORT", "a SATA command", kOutboundSataComp,
                               kOutboundSataAbortRsp, completion};

} // namespace

// ---- the module ------------------------------------------------------------------------------

SataTargets::SataTargets(Controller& controller) : c_(controller) {
    // Both handlers capture this, so the object must stay at its address for as long as the
    // answers can call them.
    c_.answers().add(kInboundSataStart, "SATA_START", [this](AnswerContext& ctx) { start(ctx); });
    c_.answers().add(kInboundSataAbort, "SATA_ABORT", [this](AnswerContext& ctx) { abort(ctx); });
}

// Builds a device view on demand from two places: the disk in the topology and the ATA state kept
// here under the same index. The at() call rejects an index outside the topology.
AtaDevice SataTargets::device(unsigned index) {
    return AtaDevice(c_.domain().mutableTopology().sataDisks.at(index), disk(index).ata);
}

bool SataTargets::alive(uint32_t handle) const {
    return c_.domain().handles().count(handle) != 0;
}

// Answers already posted are forgotten once they are out; commands whose
// handle is gone belong to a device that was deregistered or to a firmware
// run that ended.
void SataTargets::purge() {
    uint64_t now = c_.now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A sent entry stays until its completion is due, because the disk counts as busy until
        // then. Sent at 100 with a latency of 20, it goes at the first purge from 120 on, whether
        // or not its handle still exists.
        if (it->second.sent) {
            it = it->second.dueUs <= now ? pending_.erase(it) : std::next(it);
            continue;
        }
        if (alive(it->second.handle)) {
            ++it;
            continue;
        }
        // The record can be gone before the command is, so the lookup may give null and the entry
        // is dropped all the same.
        if (SataCommandRecord* r = records_.at(it->second.record)) {
            r->disposition = SataDisposition::Discarded;
        }
        it = pending_.erase(it);
    }
}

// Lists commands whose completion has not been sent, including delayed ones and those held
// forever. Without a disk it covers all disks.
std::vector<SataOutstanding> SataTargets::outstanding(std::optional<unsigned> disk) {
    purge();
    std::vector<SataOutstanding> out;
    for (const auto& e : pending_) {
        const Pending& p = e.second;
        if (!p.sent && (!disk || p.disk == *disk)) {
            out.push_back(SataOutstanding{p.tag, p.handle, p.disk, p.ncqTag, p.queued, p.sinceUs,
                                          p.hold, p.dueUs});
        }
    }
    return out;
}

// Sends up to count completions held until released and returns how many it chose. Delayed
// commands and those held forever are passed over.
size_t SataTargets::release(std::optional<unsigned> disk, size_t count) {
    purge();
    // The keys are gathered first because send may erase from pending_, which would upset a loop
    // running over it.
    std::vector<uint64_t> chosen;
    for (const auto& e : pending_) {
        if (chosen.size() >= count) {
            break;
        }
        const Pending& p = e.second;
        if (!p.sent && p.hold == SataHold::UntilReleased && (!disk || p.disk == *disk)) {
            chosen.push_back(e.first);
        }
    }
    for (uint64_t seq : chosen) {
        send(seq, c_.queues().knobs().answerLatencyUs);
    }
    return chosen.size();
}

// Posts a stored completion. The scheduler passes latency 0, since the due time it fired at
// already includes the latency; release passes the normal answer latency. Looking the entry up by
// number makes a late call for an erased entry harmless.
void SataTargets::send(uint64_t seq, uint64_t latencyUs) {
    auto it = pending_.find(seq);
    if (it == pending_.end() || it->second.sent) {
        return; // aborted meanwhile
    }
    Pending& p = it->second;
    SataCommandRecord* r = records_.at(p.record);
    // The handle can go away between the start and this moment. The completion is then dropped and
    // the record marked Discarded, as purge would do.
    if (!alive(p.handle)) {
        if (r != nullptr) {
            r->disposition = SataDisposition::Discarded;
        }
        pending_.erase(it);
        return;
    }
    OutboundMessage m;
    m.opcode = kOutboundSataComp;
    // The payload is moved out, so it can be posted once. The sent flag set below makes a second
    // call return early.
    m.payload = std::move(p.completion);
    if (latencyUs == 0) {
        c_.queues().post(p.queue, m);
    } else {
        c_.queues().postAfter(latencyUs, p.queue, std::move(m));
    }
    if (r != nullptr) {
        r->answeredUs = c_.now();
    }
    // The entry is not erased here: until dueUs it still occupies the disk for checkOrder, and
    // purge removes it afterwards.
    p.sent = true;
    p.dueUs = c_.now() + latencyUs;
}

void SataTargets::postEvent(unsigned queue, uint32_t tag, uint32_t event, uint32_t portId,
                            uint32_t handle) {
    // The event message is four words: tag, event, port and handle. It goes out after the answer
    // latency, while the record takes the time of the call.
    OutboundMessage m;
    m.opcode = kOutboundSataEvent;
    util::setWord(m.payload, 0, tag);
    util::setWord(m.payload, 1, event);
    util::setWord(m.payload, 2, portId);
    util::setWord(m.payload, 3, handle);
    c_.queues().postAfter(c_.queues().knobs().answerLatencyUs, queue, std::move(m));
    events_.push_back(SataEventRecord{c_.now(), tag, event, portId, handle});
}

bool SataTargets::raiseEvent(uint32_t handle, uint32_t event, uint32_t tag) {
    auto h = c_.domain().handles().find(handle);
    // An event needs a held handle because the port number is read from it. A missing one is
    // recorded as misuse by the caller and nothing is posted.
    if (h == c_.domain().handles().end()) {
        c_.recordError(ErrorKind::HookMisuse, "SATA event " + hex(event) + " for handle " +
                                                  hex(handle) +
                                                  ", which the controller does "
                                                  "not hold");
        return false;
    }
    // An event raised from outside belongs to no command's queue, so it uses the domain's event
    // queue. The events start raises go to the queue of their command.
    postEvent(c_.domain().knobs().eventQueue, tag, event, h->second.portId, handle);
    return true;
}

// A SATA device takes one command at a time, or several NCQ commands with
// distinct tags: never a non-NCQ command beside another.
void SataTargets::checkOrder(AnswerContext& ctx, const Pending& arriving, const std::string& what) {
    (void)ctx;
    // Compares the newcomer with each command still occupying the same disk and stops at the first
    // conflict. It just records an error, and start goes on with the command. With NCQ tag 3
    // outstanding, NCQ tag 5 passes, another NCQ tag 3 is NcqTagInUse, and a non-NCQ command is
    // SataCommandOverlap.
    uint64_t now = c_.now();
    for (const auto& e : pending_) {
        const Pending& o = e.second;
        // A completion that is posted but not yet due still counts as outstanding.
        if (o.disk != arriving.disk || (o.sent && o.dueUs <= now)) {
            continue;
        }
        if (!o.queued || !arriving.queued) {
            c_.recordError(ErrorKind::SataCommandOverlap,
                           what + ": the disk still has " +
                               std::string(o.queued ? "NCQ" : "non-NCQ") + " command tag " +
                               hex(o.tag) + " outstanding");
            return;
        }
        if (o.ncqTag == arriving.ncqTag) {
            c_.recordError(ErrorKind::NcqTagInUse,
                           what + ": NCQ tag " + std::to_string(arriving.ncqTag) +
                               " is still outstanding (tag " + hex(o.tag) + ")");
            return;
        }
    }
}

// ---- SATA_START ------------------------------------------------------------------------------

void SataTargets::run(AnswerContext& ctx, SataCommandRecord& r, unsigned diskIndex,
                      const AtaShape& shape, const sgl::List& list, uint32_t& status,
                      uint32_t& param, std::vector<uint8_t>& fis) {
    (void)ctx;
    std::vector<uint8_t> dataOut;
    // Data-out has to be gathered before the device runs, since execute takes the whole buffer.
    // After a DMA fault the buffer holds just the bytes read before it.
    if (movesOut(shape.protocol)) {
        sgl::moveOut(c_, list.fragments, r.dataLength, dataOut, "SATA");
    }
    AtaResult res = device(diskIndex).execute(r.fis, dataOut);
    r.executed = true;
    r.ataStatus = res.status;
    r.ataError = res.error;
    // An ATA error leaves the controller status as it was. The host learns of it from the returned
    // FIS, whose length goes in param, and no data is moved in.
    if (!res.ok) {
        param = kReturnedFisLength;
        fis = res.fis();
        return;
    }
    if (movesIn(shape.protocol)) {
        // The copy is bounded by both sides. If the device yields 512 bytes for a data length of
        // 4096, 512 are moved, the status is kUnderflow and param is the missing 3584.
        uint64_t n = std::min<uint64_t>(res.dataIn.size(), r.dataLength);
        sgl::moveIn(c_, list.fragments, res.dataIn.data(), n, "SATA");
        r.bytesMoved = n;
        if (n < r.dataLength) {
            status = ssa::kUnderflow;
            param = static_cast<uint32_t>(r.dataLength - n);
        }
    } else if (movesOut(shape.protocol)) {
        r.bytesMoved = res.dataOutTaken;
    }
}

void SataTargets::start(AnswerContext& ctx) {
    purge();
    const InboundCommand& cmd = ctx.command();
    std::vector<uint8_t> p = cmd.payload;
    // Short payloads are padded with zeros so that the fixed offsets up to byte 59 can be read.
    // Longer ones are not cut.
    p.resize(std::max(p.size(), kPayloadBytes), 0);

    SataCommandRecord r;
    r.timeUs = c_.now();
    r.tag = util::get32(&p[0]);
    r.handle = util::get32(&p[4]);
    r.dataLength = util::get32(&p[8]);
    r.protocolWord = util::get32(&p[12]);
    // The casts keep one byte each: a word of 0x00050704 gives NCQ tag 5 here and protocol byte
    // 0x07 below. Bit 24 is dropped by the narrowing.
    r.ncqTag = static_cast<uint8_t>(r.protocolWord >> 16);
    std::copy_n(p.begin() + kFisAt, ata::kFisLength, r.fis.begin());
    const uint8_t a = static_cast<uint8_t>(r.protocolWord >> 8);
    const bool queued = queuedAtap(a);
    const std::string what = "SATA_START tag " + hex(r.tag) + " to handle " + hex(r.handle) +
                             " (ATA command " + hex(r.fis[2]) + ")";

    // A refusal does not end the handler. The checks run on, so one command can be refused for
    // several reasons and still gets an answer.
    if (r.protocolWord & ~kProtocolWordBits) {
        ctx.refuse(what + ": word 3 " + hex(r.protocolWord) +
                   " has bits outside 2, 8-15, 16-23 and 24");
    }
    if (!knownAtap(a)) {
        ctx.refuse(what + ": ATA protocol byte " + hex(a) + " names no protocol");
    }
    if (!queued && r.ncqTag != 0) {
        ctx.refuse(what + ": NCQ tag " + std::to_string(r.ncqTag) +
                   " on a command that is not "
                   "FPDMA");
    }
    if (r.fis[0] != ata::kFisHostToDevice || r.fis[1] != ata::kFisCommandBit) {
        ctx.refuse(what + ": the FIS starts " + hex(r.fis[0]) + " " + hex(r.fis[1]) +
                   ", not a register host-to-device FIS with its command bit");
    }
    if (!zeroBetween(p, kReservedAt, kSglAt)) {
        ctx.refuse(what + ": bytes 36-43 are not zero");
    }
    if (nonData(a) && (r.dataLength != 0 || !zeroBetween(p, kSglAt, kPayloadBytes))) {
        ctx.refuse(what + ": a non-data command carries a data length of " +
                   std::to_string(r.dataLength) + " or an SGL");
    }
    // A tag may be used again once its completion is sent, even if that is not yet due. The first
    // clash is enough, so the loop stops there.
    for (const auto& e : pending_) {
        if (e.second.tag == r.tag && !e.second.sent) {
            ctx.refuse(what + ": the tag is still outstanding on handle " + hex(e.second.handle));
            break;
        }
    }

    uint32_t status = ssa::kSuccess;
    uint32_t param = 0;
    std::vector<uint8_t> fis;
    SataHold hold = SataHold::No;
    uint64_t delayUs = 0;
    Pending pd;
    pd.tag = r.tag;
    pd.handle = r.handle;
    pd.ncqTag = r.ncqTag;
    pd.queued = queued;
    pd.queue = cmd.outboundQueue;
    pd.sinceUs = c_.now();
    // Stays false until the disk is known. Commands answered before that leave no pending entry
    // and so do not make a disk look busy.
    bool tracked = false;

    // The single way out of start. It captures by reference and so sees the status, param, FIS,
    // delay and hold as they stand when it is called. It moves r and pd away, so neither may be
    // used after the call.
    auto answer = [&]() {
        uint32_t knobbed = ctx.status(status);
        // The context can substitute another status. Param and FIS described the old one, so they
        // are cleared with it.
        if (knobbed != status) {
            status = knobbed;
            param = 0;
            fis.clear();
        }
        r.status = status;
        r.param = param;
        std::vector<uint8_t> payload = completion(r.tag, status, param, fis);
        uint64_t id = records_.keep(std::move(r), knobs_.recordLimit);
        SataCommandRecord* kept = records_.at(id);
        pd.record = id;
        pd.hold = hold;
        uint64_t seq = nextPending_++;
        // Neither held nor delayed: the context posts the answer at once, and the entry is kept,
        // marked as sent, just to hold the disk until the answer is due.
        if (hold == SataHold::No && delayUs == 0) {
            kept->answeredUs = c_.now();
            ctx.post(kOutboundSataComp, std::move(payload));
            if (tracked) {
                pd.sent = true;
                // The due time adds the answer latency and the delay set for SATA_START, so that
                // the disk stays occupied for as long as the answer is on its way.
                pd.dueUs = c_.now() + c_.queues().knobs().answerLatencyUs +
                           c_.answers().knobs(kInboundSataStart).delayUs;
                pending_[seq] = std::move(pd);
            }
            return;
        }
        pd.completion = std::move(payload);
        if (hold == SataHold::No) {
            kept->disposition = SataDisposition::Delayed;
            // The latency is added here and not in send. At time 1000 with a latency of 20 and a
            // delay of 500, the completion goes out at 1520.
            pd.dueUs = c_.now() + c_.queues().knobs().answerLatencyUs + delayUs;
            // The callback holds the sequence number and no pointer, because an abort or purge may
            // remove the entry before the time comes.
            c_.scheduler().at(pd.dueUs, owner::kQueues, [this, seq] { send(seq, 0); });
        } else {
            kept->disposition =
                hold == SataHold::Forever ? SataDisposition::HeldForever : SataDisposition::Held;
        }
        pending_[seq] = std::move(pd);
    };

    // The device: a handle the controller gave, of a SATA disk, on a port that is up.
    const auto& handles = c_.domain().handles();
    auto h = handles.find(r.handle);
    if (h == handles.end()) {
        c_.recordError(ErrorKind::UnknownHandle, what + ": the controller holds no such handle");
        status = ssa::kNoDevice;
        answer();
        return;
    }
    Topology& topo = c_.domain().mutableTopology();
    NodeRef node = h->second.node;
    // The index is tested as well as the kind, since it is used below to index the topology's
    // disks without a further check.
    if (node.kind != NodeKind::SataDisk || node.index >= topo.sataDisks.size()) {
        c_.recordError(ErrorKind::UnknownDevice,
                       what + ": the handle is a " + nodeKindName(node.kind) + ", not a SATA disk");
        status = ssa::kNoDevice;
        answer();
        return;
    }
    r.disk = static_cast<int>(node.index);
    pd.disk = node.index;
    SataDisk& media = topo.sataDisks[node.index];
    // The transfer the command itself implies, taken from the FIS and the sector size. The host's
    // protocol byte and data length are then held against it.
    AtaShape shape = ataShape(r.fis, media.sectorSize);
    if (!atapFits(a, shape.protocol)) {
        ctx.refuse(what + ": ATA protocol byte " + hex(a) + " for a " +
                   ataProtocolName(shape.protocol) + " command");
    }
    if (shape.protocol != AtaProtocol::NonData && shape.protocol != AtaProtocol::Unknown &&
        r.dataLength != shape.bytes) {
        ctx.refuse(
            what + ": a data length of " + std::to_string(r.dataLength) + " for " +
            std::to_string(shape.sectors) + " sector(s) of " +
            std::to_string(shape.protocol == AtaProtocol::PioIn && r.fis[2] == ata::kIdentifyDevice
                               ? 512u
                               : media.sectorSize) +
            " bytes");
    }
    // The depth is clamped to 1..32 before the test. A depth of 64 allows tags 0 to 31, and a
    // depth of 0 still allows tag 0.
    if (queued && r.ncqTag >= std::clamp(media.queueDepth, 1u, 32u)) {
        ctx.refuse(what + ": NCQ tag " + std::to_string(r.ncqTag) + " beyond the disk's depth of " +
                   std::to_string(media.queueDepth));
    }
    // This must come before the command enters pending_, or it would be found in conflict with
    // itself.
    checkOrder(ctx, pd, what);
    tracked = true;

    // The port up, and STP through expanders: the connection opens only
    // along route tables that hold the disk's address.
    if (uint32_t open = c_.domain().connectionStatus(h->second.portId, h->second.node); open != 0) {
        // A connection that cannot open fails the command before the SGL is read and before a
        // fault is used up.
        status = open;
        answer();
        return;
    }
    sgl::List list;
    if (r.dataLength != 0) {
        list = sgl::walk(c_, ctx, &p[kSglAt], r.dataLength, what);
        r.sglElements = list.elements;
        r.sglTable = list.table;
        if (!list.ok) {
            // The SGL was refused or not in host memory. The command ends with the configured
            // status and never reaches the disk.
            status = knobs_.sglFaultStatus;
            answer();
            return;
        }
    }

    SataDiskState& d = disk(node.index);
    // Faults are taken after the handle, connection and SGL have passed, so a command that fails
    // earlier does not consume one.
    std::optional<SataFault> f = takeFault(d.faults, r.fis[2], [this] { return c_.random32(); });
    if (f) {
        delayUs = f->delayUs;
        hold = f->hold;
    }
    // A fault's own hold takes precedence. The disk-wide switch applies to commands that no fault
    // holds.
    if (hold == SataHold::No && d.holdCompletions) {
        hold = SataHold::UntilReleased;
    }
    // The first of controller status, event and ATA error that is set decides, and the disk then
    // does not execute the command. A fault with just a delay or hold falls through to run, so the
    // disk changes now and the answer comes later.
    if (f && f->controllerStatus) {
        status = *f->controllerStatus;
        param = f->param;
    } else if (f && f->event) {
        r.event = *f->event;
        postEvent(cmd.outboundQueue, r.tag, *f->event, h->second.portId, r.handle);
        // The event stands in for the completion, so the command stays outstanding and no release
        // can send it.
        hold = SataHold::Forever;
    } else if (f && f->ataError) {
        // Same form as a real failure in run: the controller status stays success and the error
        // travels in the FIS.
        auto e = ata::deviceToHost(ata::kStatusError, *f->ataError, f->errorLba);
        fis.assign(e.begin(), e.end());
        param = kReturnedFisLength;
        r.ataStatus = ata::kStatusError;
        r.ataError = *f->ataError;
    } else {
        run(ctx, r, node.index, shape, list, status, param, fis);
    }
    answer();
}

// ---- SATA_ABORT ------------------------------------------------------------------------------

void SataTargets::abort(AnswerContext& ctx) {
    // Entries that are already over must go first, or the abort would find commands that no longer
    // exist.
    purge();
    answerAbort(ctx, kSataAbortSide, pending_, records_, aborts_,
                [this](const DeviceHandle& h) -> const SataDiskState* {
                    // Gives the disk state behind a handle, or null when the handle belongs to
                    // another kind of node.
                    return h.node.kind == NodeKind::SataDisk ? &disk(h.node.index) : nullptr;
                });
}

} // namespace model
