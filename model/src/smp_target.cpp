/*
 * Answers SMP requests to the expanders of the modelled topology and aborts those that a fault
 * left unanswered. A request is checked, its handle resolved to an expander and a matching fault
 * taken; answer then dispatches on the SMP function and builds the response frame. Most functions
 * just report the topology, but route configuration writes the route tables and a phy reset can
 * raise the change count later. A withheld request waits in pending_ with the position of its
 * record in records_, so the two lists must be cleared together. Both handlers first drop waiting
 * requests whose handle is gone.
 */
#include "model/smp_target.h"

#include <algorithm>

#include "domain/dfl_smp.h"
#include "model/controller.h"
#include "util.h"

namespace model {

using util::hex;

namespace {

constexpr size_t kPayloadBytes = 60;
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusAborted = 1;
constexpr uint32_t kStatusNoDevice = 7;
constexpr uint32_t kAbortBadScope = 2;

// The fastest supported rate wins: with both the 6G and 3G bits set the result is 10, and with
// neither it is 8.
uint8_t sasRate(uint8_t rateBits) {
    return rateBits & kRate6G ? 10 : rateBits & kRate3G ? 9 : 8;
}

// SMP frames are big-endian, unlike the message words around them. Writing 0x0102 in 2 bytes
// stores 0x01 at at and 0x02 after it. The vector must already be long enough.
void putBe(std::vector<uint8_t>& v, size_t at, uint64_t x, unsigned bytes) {
    for (unsigned b = 0; b < bytes; b++) {
        v[at + b] = static_cast<uint8_t>(x >> (8 * (bytes - 1 - b)));
    }
}

// The reverse of putBe, again without a bounds check, so the frame length has to be checked
// beforehand.
uint64_t getBe(const std::vector<uint8_t>& v, size_t at, unsigned bytes) {
    uint64_t x = 0;
    for (unsigned b = 0; b < bytes; b++) {
        x = x << 8 | v[at + b];
    }
    return x;
}

// The frame is filled with zeros, so a field that a builder does not set reads as 0. The length
// must reach past the result byte.
std::vector<uint8_t> header(uint8_t function, uint8_t result, size_t length) {
    std::vector<uint8_t> r(length, 0);
    r[SMP_RSP_FRAME_TYPE] = SMP_FRAME_TYPE_RESPONSE;
    r[SMP_RSP_FUNCTION] = function;
    r[SMP_RSP_RESULT] = result;
    return r;
}

// The body length of each request the expanders take.
int bodyLength(uint8_t function) {
    switch (function) {
        case SMP_REPORT_GENERAL:
            return 0;
        case SMP_DISCOVER:
            return SMP_DISCOVER_BODY_SIZE;
        case SMP_REPORT_PHY_SATA:
            return SMP_REPORT_PHY_SATA_BODY;
        case SMP_REPORT_ROUTE_INFORMATION:
            return SMP_DISCOVER_BODY_SIZE;
        case SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION:
            return SMP_CONFIGURE_ROUTE_BODY;
        case SMP_PHY_CONTROL:
            return SMP_PHY_CONTROL_BODY;
        default:
            // Marks a function the expanders do not know. The request skips the length check for
            // it and answer replies with an unknown-function result.
            return -1;
    }
}

// Three words and then the response frame from byte 12. A failed request passes an empty response
// and gets the 12 bytes alone.
std::vector<uint8_t> completion(uint32_t tag, uint32_t status, uint32_t param,
                                const std::vector<uint8_t>& response) {
    std::vector<uint8_t> p;
    util::setWord(p, 0, tag);
    util::setWord(p, 1, status);
    util::setWord(p, 2, param);
    p.insert(p.end(), response.begin(), response.end());
    return p;
}

} // namespace

// The request fails at the controller with this status, and the expander never acts on it. An
// expander address of 0 matches all expanders, and a count of 0 makes the fault last until it is
// removed.
SmpFault SmpFault::controllerStatus(uint64_t expander, uint8_t function, uint32_t status,
                                    unsigned count) {
    SmpFault f;
    f.expander = expander;
    f.function = function;
    f.status = status;
    f.count = count;
    return f;
}

// The controller reports success but the response carries this function result. The expander has
// acted on the request by then, as the result is replaced afterwards.
SmpFault SmpFault::functionResult(uint64_t expander, uint8_t function, uint8_t result,
                                  unsigned count) {
    SmpFault f;
    f.expander = expander;
    f.function = function;
    f.result = result;
    f.count = count;
    return f;
}

// No completion is posted. The request waits in pending_ until an abort, a lost handle or
// clearRecords ends it.
SmpFault SmpFault::withheld(uint64_t expander, uint8_t function, unsigned count) {
    SmpFault f;
    f.expander = expander;
    f.function = function;
    f.withhold = true;
    f.count = count;
    return f;
}

SmpTargets::SmpTargets(Controller& controller) : c_(controller) {
    // Both handlers capture this, so the object must not move while they are registered.
    c_.answers().add(kInboundSmpRequest, "SMP_REQUEST",
                     [this](AnswerContext& ctx) { request(ctx); });
    c_.answers().add(kInboundSmpAbort, "SMP_ABORT", [this](AnswerContext& ctx) { abort(ctx); });
}

// Makes the next answers REPORT GENERAL responses show the expander as configuring, or all of them
// if forever is set. Calling it with 0 and false ends the state.
void SmpTargets::configuring(uint64_t address, unsigned answers, bool forever) {
    SmpExpanderState& s = expander(address);
    s.configuringAnswers = answers;
    s.configuringForever = forever;
}

// A count of 0 means a fault that is never used up, so these are the ones takeFault will not
// remove by itself.
void SmpTargets::removeLastingFaults() {
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [](const SmpFault& f) { return f.count == 0; }),
                  faults_.end());
}

// Counts requests completed with status OK, including those whose function result was an error.
// Withheld and failed requests are not in it.
unsigned SmpTargets::answered(uint8_t function) const {
    auto it = answered_.find(function);
    return it == answered_.end() ? 0 : it->second;
}

unsigned SmpTargets::answeredTotal() const {
    unsigned n = 0;
    for (const auto& e : answered_) {
        n += e.second;
    }
    return n;
}

void SmpTargets::clearRecords() {
    records_.clear();
    aborts_.clear();
    answered_.clear();
    // Waiting requests refer to records by position, so they cannot outlive the records. An abort
    // sent after this finds nothing to abort.
    pending_.clear();
}

// Gives a copy of the phy's table, or an empty one for an unknown address or phy. The table can be
// shorter than the expander's route indexes until a route is first configured.
std::vector<uint64_t> SmpTargets::routes(uint64_t address, unsigned phy) const {
    const Topology& t = c_.domain().topology();
    for (const Expander& e : t.expanders) {
        if (e.address == address && phy < e.phys.size()) {
            return e.phys[phy].routes;
        }
    }
    return {};
}

// A withheld request whose handle went (DEREG_DEV, a firmware restart) is
// forgotten: handles are never reused.
void SmpTargets::purgeStale() {
    // The records of the requests dropped here keep the disposition Withheld.
    const auto& handles = c_.domain().handles();
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return handles.count(p.handle) == 0; }),
                   pending_.end());
}

void SmpTargets::keep(SmpRecord r) {
    // At the limit new records are dropped and the old ones stay, so positions already handed out
    // to pending_ remain valid.
    if (records_.size() < knobs_.recordLimit) {
        records_.push_back(std::move(r));
    }
}

// The first fault in the list that matches and has no skips left is used. With skip 2 and count 1,
// the first two matching requests pass, the third gets the fault, and the fault is then removed.
std::optional<SmpFault> SmpTargets::takeFault(uint64_t address, uint8_t function, uint8_t phy) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        SmpFault& f = *it;
        // An expander of 0 and an unset function or phy match anything.
        if ((f.expander != 0 && f.expander != address) || (f.function && *f.function != function) ||
            (f.phy && *f.phy != phy)) {
            continue;
        }
        if (f.skip > 0) {
            // A skipped fault gives way to the ones behind it, so the same request may still get a
            // later fault.
            f.skip--;
            continue;
        }
        // Copied before the erase below, which would leave f referring to a removed element.
        SmpFault taken = f;
        if (f.count == 1) {
            faults_.erase(it);
        } else if (f.count > 1) {
            f.count--;
        }
        return taken;
    }
    return std::nullopt;
}

// ---- the responses ---------------------------------------------------------------------------

std::vector<uint8_t> SmpTargets::reportGeneral(unsigned x) {
    const Expander& e = c_.domain().topology().expanders[x];
    // Behaviour set by a test lives in a state kept by expander address, apart from the topology.
    SmpExpanderState& s = expander(e.address);
    std::vector<uint8_t> r =
        header(SMP_REPORT_GENERAL, SMP_FUNCTION_ACCEPTED, SMP_REPORT_GENERAL_RSP_LEN);
    putBe(r, SMP_RG_CHANGE_COUNT, e.changeCount, 2);
    putBe(r, SMP_RG_ROUTE_INDEXES, e.routeIndexes, 2);
    // An override can make the expander claim a number of phys other than the one it has. The
    // other functions go on checking against the real number.
    r[SMP_RG_NUMBER_OF_PHYS] =
        s.reportedPhys ? *s.reportedPhys : static_cast<uint8_t>(e.phys.size());
    uint8_t flags = e.configurable ? SMP_RG_CONFIGURABLE_ROUTES : 0;
    if (s.configuringForever || s.configuringAnswers > 0) {
        flags |= SMP_RG_CONFIGURING;
        // Each report uses up one of the counted answers. With a count of 2 the flag shows in the
        // next two reports and is gone from the third, unless forever is set.
        if (s.configuringAnswers > 0) {
            s.configuringAnswers--;
        }
    }
    r[SMP_RG_FLAGS] = flags;
    return r;
}

std::vector<uint8_t> SmpTargets::discover(unsigned x, unsigned phy, bool addressZero,
                                          uint8_t& result) {
    Domain& d = c_.domain();
    const Topology& t = d.topology();
    const Expander& e = t.expanders[x];
    // The range test has to come before phys is indexed. Failures are answered with a short
    // header-only frame and the reason in result.
    if (phy >= e.phys.size()) {
        result = SMP_PHY_DOES_NOT_EXIST;
        return header(SMP_DISCOVER, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
    if (e.phys[phy].vacant) {
        result = SMP_PHY_VACANT;
        return header(SMP_DISCOVER, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
    const ExpanderPhy& ep = e.phys[phy];
    std::vector<uint8_t> r = header(SMP_DISCOVER, SMP_FUNCTION_ACCEPTED, SMP_DISCOVER_RSP_LEN);
    putBe(r, SMP_DISC_CHANGE_COUNT, e.changeCount, 2);
    r[SMP_DISC_PHY_IDENTIFIER] = static_cast<uint8_t>(phy);
    putBe(r, SMP_DISC_SAS_ADDRESS, e.address, 8);
    r[SMP_DISC_ROUTING_ATTRIBUTE] = ep.routing;
    // An absent device is treated as an empty link, so the phy itself still answers as accepted.
    NodeRef to = ep.absent ? NodeRef{} : ep.link.to;
    uint8_t type = kTypeNoDevice, initiator = 0, target = 0;
    uint64_t address = 0;
    switch (to.kind) {
        case NodeKind::SasDisk: {
            const SasDisk& disk = t.sasDisks[to.index];
            type = kTypeEndDevice;
            initiator = disk.initiatorProtocols;
            target = disk.targetProtocols;
            address = disk.address;
            break;
        }
        case NodeKind::SataDisk:
            type = kTypeEndDevice;
            target = kProtoSata;
            address = t.sataDisks[to.index].address;
            break;
        case NodeKind::Expander: {
            const Expander& child = t.expanders[to.index];
            type = child.deviceType;
            target = kProtoSmp;
            address = child.address;
            break;
        }
        case NodeKind::Host: {
            PhyView hba = d.phy(to.index);
            // The host's own phy shows up as a neighbour just while it is started and connected.
            // Its address is the one it uses locally.
            if (hba.started && hba.connected) {
                type = kTypeEndDevice;
                initiator = kProtoSsp | kProtoSmp;
                address = hba.localAddress;
            }
            break;
        }
        case NodeKind::None:
            break;
    }
    // Nothing attached is not an error: the frame goes back accepted, with all attached-device
    // fields left at zero.
    if (type == kTypeNoDevice) {
        return r;
    }
    // The device type sits above the low four bits of its byte, so type 1 is stored as 0x10.
    r[SMP_DISC_ATTACHED_TYPE] = static_cast<uint8_t>(type << 4);
    r[SMP_DISC_LINK_RATE] = sasRate(ep.link.rates);
    // The zero-address fault leaves out the protocols and the address but keeps type, rate and
    // remote phy, so a device is seen without an identity.
    if (!addressZero) {
        r[SMP_DISC_INITIATOR_BITS] = initiator;
        r[SMP_DISC_TARGET_BITS] = target;
        putBe(r, SMP_DISC_ATTACHED_ADDRESS, address, 8);
    }
    r[SMP_DISC_ATTACHED_PHY] = ep.link.remotePhy;
    return r;
}

std::vector<uint8_t> SmpTargets::reportPhySata(unsigned x, unsigned phy, uint8_t& result) {
    const Topology& t = c_.domain().topology();
    const Expander& e = t.expanders[x];
    if (phy >= e.phys.size()) {
        result = SMP_PHY_DOES_NOT_EXIST;
        return header(SMP_REPORT_PHY_SATA, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
    NodeRef to = e.phys[phy].link.to;
    // An absent disk is answered like a phy with no SATA device, as the link still names the disk
    // while it is away.
    if (to.kind != NodeKind::SataDisk || e.phys[phy].absent) {
        result = SMP_PHY_DOES_NOT_SUPPORT_SATA;
        return header(SMP_REPORT_PHY_SATA, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
    const SataDisk& disk = t.sataDisks[to.index];
    std::vector<uint8_t> r =
        header(SMP_REPORT_PHY_SATA, SMP_FUNCTION_ACCEPTED, SMP_REPORT_PHY_SATA_RSP_LEN);
    // The change count, phy identifier and address use the DISCOVER offsets in this response as
    // well.
    putBe(r, SMP_DISC_CHANGE_COUNT, e.changeCount, 2);
    r[SMP_DISC_PHY_IDENTIFIER] = static_cast<uint8_t>(phy);
    putBe(r, SMP_DISC_SAS_ADDRESS, disk.address, 8);
    // The disk's signature is copied whole into the response's FIS field.
    std::copy(disk.signature.begin(), disk.signature.end(), r.begin() + SMP_RPS_FIS);
    return r;
}

std::vector<uint8_t> SmpTargets::configureRoute(unsigned x, const std::vector<uint8_t>& frame,
                                                uint8_t& result) {
    Expander& e = c_.domain().mutableTopology().expanders[x];
    unsigned phy = frame[SMP_REQ_PHY_IDENTIFIER];
    unsigned index = static_cast<unsigned>(getBe(frame, SMP_REQ_ROUTE_INDEX, 2));
    uint64_t address = getBe(frame, SMP_REQ_ROUTED_ADDRESS, 8);
    bool disable = (frame[SMP_REQ_DISABLE_ROUTE_ENTRY] & 0x80) != 0;
    // The order matters: the phy must be in range before its routing attribute is read, and the
    // index is checked last. Each failure leaves the route table untouched.
    if (phy >= e.phys.size()) {
        result = SMP_PHY_DOES_NOT_EXIST;
    } else if (!e.configurable || e.phys[phy].routing != kRouteTable) {
        result = SMP_SMP_FUNCTION_FAILED;
    } else if (index >= e.routeIndexes) {
        result = SMP_INDEX_DOES_NOT_EXIST;
    } else {
        std::vector<uint64_t>& routes = e.phys[phy].routes;
        // The table is brought to full size on first use. New slots are 0, which stands for a
        // disabled entry.
        if (routes.size() < e.routeIndexes) {
            routes.resize(e.routeIndexes, 0);
        }
        // Disabling an entry drops its address, so enabling it again needs the address to be sent
        // anew.
        routes[index] = disable ? 0 : address;
        result = SMP_FUNCTION_ACCEPTED;
    }
    return header(SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
}

std::vector<uint8_t> SmpTargets::phyControl(unsigned x, const std::vector<uint8_t>& frame,
                                            uint8_t& result) {
    const Expander& e = c_.domain().topology().expanders[x];
    unsigned phy = frame[SMP_REQ_PHY_IDENTIFIER];
    uint8_t op = frame[SMP_REQ_PHY_OPERATION];
    // The operations accepted here. Those other than link and hard reset are answered as accepted
    // but change nothing in the model.
    static const uint8_t kOps[] = {SMP_PHY_OPERATION_LINK_RESET, SMP_PHY_OPERATION_HARD_RESET, 3, 5,
                                   SMP_PHY_OPERATION_CLEAR_AFFILIATION};
    if (phy >= e.phys.size()) {
        result = SMP_PHY_DOES_NOT_EXIST;
    } else if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) {
        result = SMP_UNKNOWN_PHY_OPERATION;
    } else {
        result = SMP_FUNCTION_ACCEPTED;
        if (op == SMP_PHY_OPERATION_LINK_RESET || op == SMP_PHY_OPERATION_HARD_RESET) {
            expander(e.address).phyResets[phy]++;
            if (knobs_.broadcastOnPhyReset) {
                unsigned index = x;
                // The change comes after the reset time and not with the response. The callback
                // keeps the expander's index and looks it up again when it runs.
                c_.scheduler().at(c_.now() + knobs_.phyResetUs, owner::kLink, [this, index] {
                    Domain& d = c_.domain();
                    // The count goes up before the broadcast, so a host that reacts to the
                    // broadcast already reads the new value. The broadcast reaches each host phy
                    // from which this expander can be reached.
                    d.mutableTopology().expanders[index].changeCount++;
                    for (unsigned p : d.physReaching(NodeRef{NodeKind::Expander, index})) {
                        d.broadcastChange(p);
                    }
                });
            }
        }
    }
    return header(SMP_PHY_CONTROL, result, SMP_PHY_CONTROL_RSP_LEN);
}

std::vector<uint8_t> SmpTargets::reportRoute(unsigned x, const std::vector<uint8_t>& frame,
                                             uint8_t& result) {
    const Expander& e = c_.domain().topology().expanders[x];
    unsigned phy = frame[SMP_REQ_PHY_IDENTIFIER];
    unsigned index = static_cast<unsigned>(getBe(frame, SMP_REQ_ROUTE_INDEX, 2));
    // Phy and index are checked as in configureRoute, but neither the routing attribute nor the
    // configurable flag is, so a phy without a table reports disabled entries.
    if (phy >= e.phys.size()) {
        result = SMP_PHY_DOES_NOT_EXIST;
        return header(SMP_REPORT_ROUTE_INFORMATION, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
    if (index >= e.routeIndexes) {
        result = SMP_INDEX_DOES_NOT_EXIST;
        return header(SMP_REPORT_ROUTE_INFORMATION, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
    std::vector<uint8_t> r =
        header(SMP_REPORT_ROUTE_INFORMATION, SMP_FUNCTION_ACCEPTED, SMP_REPORT_ROUTE_INFO_RSP_LEN);
    putBe(r, SMP_RRI_ROUTE_INDEX, index, 2);
    r[SMP_RRI_PHY_IDENTIFIER] = static_cast<uint8_t>(phy);
    const std::vector<uint64_t>& routes = e.phys[phy].routes;
    // A slot beyond the stored table reads as 0, just like one that was disabled. Both get the
    // disabled flag below.
    uint64_t address = index < routes.size() ? routes[index] : 0;
    if (address == 0) {
        r[SMP_RRI_DISABLED] = 0x80;
    }
    putBe(r, SMP_RRI_ROUTED_ADDRESS, address, 8);
    return r;
}

std::vector<uint8_t> SmpTargets::answer(unsigned x, const std::vector<uint8_t>& frame,
                                        uint8_t& result) {
    // Starts out as accepted, and the builders overwrite it when they fail.
    result = SMP_FUNCTION_ACCEPTED;
    uint8_t function = frame[SMP_REQ_FUNCTION];
    switch (function) {
        case SMP_REPORT_GENERAL:
            return reportGeneral(x);
        case SMP_DISCOVER:
            return discover(x, frame[SMP_REQ_PHY_IDENTIFIER], false, result);
        case SMP_REPORT_PHY_SATA:
            return reportPhySata(x, frame[SMP_REQ_PHY_IDENTIFIER], result);
        case SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION:
            return configureRoute(x, frame, result);
        case SMP_PHY_CONTROL:
            return phyControl(x, frame, result);
        case SMP_REPORT_ROUTE_INFORMATION:
            return reportRoute(x, frame, result);
        default:
            result = SMP_UNKNOWN_SMP_FUNCTION;
            // The unknown function code is echoed so that the host can match the response to its
            // request.
            return header(function, result, SMP_CONFIGURE_ROUTE_RSP_LEN);
    }
}

// ---- SMP_REQUEST -------------------------------------------------------------------------------

// Word 0 the tag, word 1 the expander's handle, word 2 the flags (bit 0 IR,
// bit 1 IP, bits 16-23 DPdLen), the request frame from offset 12.
void SmpTargets::request(AnswerContext& ctx) {
    purgeStale();
    const InboundCommand& cmd = ctx.command();
    const std::vector<uint8_t>& p = cmd.payload;
    SmpRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.handle = cmd.word(1);
    uint32_t flags = cmd.word(2);
    // The frame length in bytes: flags of 0x00100000 give 16.
    unsigned length = (flags >> SMP_CMD_DPDLEN_SHIFT) & 0xFF;
    std::string what = "SMP_REQUEST tag " + hex(r.tag) + " to handle " + hex(r.handle);
    if (flags & ~(0xFFu << SMP_CMD_DPDLEN_SHIFT)) {
        ctx.refuse(what + ": word 2 " + hex(flags) +
                   " has bits beside DPdLen (an indirect frame or response is not taken)");
    }
    if (length < SMP_REQUEST_HEADER_SIZE || length > SMP_DIRECT_REQUEST_MAX) {
        ctx.refuse(what + ": DPdLen " + std::to_string(length));
        // A refusal does not end the handler, so the length is brought into range before it is
        // used to copy the frame.
        length = std::min<unsigned>(std::max<unsigned>(length, SMP_REQUEST_HEADER_SIZE),
                                    SMP_DIRECT_REQUEST_MAX);
    }
    r.frame.assign(p.begin() + SMP_CMD_FRAME, p.begin() + SMP_CMD_FRAME + length);
    r.function = r.frame[SMP_REQ_FUNCTION];
    // A request too short to name a phy counts as phy 0 when faults are matched.
    r.phy = length > SMP_REQ_PHY_IDENTIFIER ? r.frame[SMP_REQ_PHY_IDENTIFIER] : 0;
    if (r.frame[SMP_REQ_FRAME_TYPE] != SMP_FRAME_TYPE_REQUEST) {
        ctx.refuse(what + ": frame type " + hex(r.frame[0]));
    }
    if (r.frame[2] != 0 || r.frame[3] != 0) {
        ctx.refuse(what + ": frame bytes 2-3 (lengths) are not 0");
    }
    int body = bodyLength(r.function);
    // Functions with a known body must have exactly its length, which the builders rely on when
    // they read fixed offsets. For an unknown function this test is skipped.
    if (body >= 0 && length != SMP_REQUEST_HEADER_SIZE + static_cast<unsigned>(body)) {
        ctx.refuse(what + ": DPdLen " + std::to_string(length) + " for function " +
                   hex(r.function));
    }
    // The unused rest of the message must be zero. The first byte that is not is reported, and the
    // loop ends there.
    for (size_t b = SMP_CMD_FRAME + length; b < std::min(p.size(), kPayloadBytes); b++) {
        if (p[b] != 0) {
            ctx.refuse(what + ": byte " + std::to_string(b) + " past the frame is " + hex(p[b]));
            break;
        }
    }
    // Fields of the bodies the host leaves 0.
    for (size_t b = SMP_REQUEST_HEADER_SIZE; b < length; b++) {
        // The phy identifier is allowed for each function. The operation, the two route index
        // bytes and the eight address bytes are allowed just for the functions that read them.
        bool used = b == SMP_REQ_PHY_IDENTIFIER ||
                    (r.function == SMP_PHY_CONTROL && b == SMP_REQ_PHY_OPERATION) ||
                    ((r.function == SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION ||
                      r.function == SMP_REPORT_ROUTE_INFORMATION) &&
                     (b == SMP_REQ_ROUTE_INDEX || b == SMP_REQ_ROUTE_INDEX + 1)) ||
                    (r.function == SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION &&
                     b >= SMP_REQ_ROUTED_ADDRESS && b < SMP_REQ_ROUTED_ADDRESS + 8);
        if (!used && r.frame[b] != 0) {
            ctx.refuse(what + ": frame byte " + std::to_string(b) + " is " + hex(r.frame[b]));
            break;
        }
    }

    auto complete = [&](uint32_t status, const std::vector<uint8_t>& response) {
        // The context may replace the status. Param is the response length on success and 0
        // otherwise, while the function result is taken from the frame, or is 0 without one.
        r.status = ctx.status(status);
        r.param = r.status == kStatusOk ? static_cast<uint32_t>(response.size()) : 0;
        r.result = response.size() > SMP_RSP_RESULT ? response[SMP_RSP_RESULT] : 0;
        return r.status;
    };

    // The expander: a handle the controller gave an expander, on a port that is up.
    const auto& handles = c_.domain().handles();
    auto h = handles.find(r.handle);
    if (h == handles.end()) {
        c_.recordError(ErrorKind::UnknownHandle, what + ": the controller holds no such handle");
        complete(kStatusNoDevice, {});
        keep(r);
        ctx.post(kOutboundSmpComp, completion(r.tag, r.status, 0, {}));
        return;
    }
    NodeRef node = h->second.node;
    const Topology& topo = c_.domain().topology();
    // The index is checked along with the kind because it is used to read the expander list
    // directly.
    if (node.kind != NodeKind::Expander || node.index >= topo.expanders.size()) {
        c_.recordError(ErrorKind::UnknownDevice,
                       what + ": the handle is a " + nodeKindName(node.kind) + ", not an expander");
        complete(kStatusNoDevice, {});
        keep(r);
        ctx.post(kOutboundSmpComp, completion(r.tag, r.status, 0, {}));
        return;
    }
    r.expander = topo.expanders[node.index].address;
    uint32_t status = c_.domain().connectionStatus(h->second.portId, node);
    std::optional<SmpFault> f;
    // A request that cannot reach the expander does not use up a fault.
    if (status == kStatusOk) {
        f = takeFault(r.expander, r.function, r.phy);
    }
    if (f && f->withhold) {
        r.disposition = SmpDisposition::Withheld;
        // The record's position is the list size before keep adds it, so this line must come
        // first. When the record limit is reached keep adds nothing, the position points past the
        // end and abort has to test for that.
        pending_.push_back(Pending{r.tag, r.handle, cmd.outboundQueue, records_.size()});
        keep(r);
        return;
    }
    if (f && f->status) {
        status = *f->status;
    }
    std::vector<uint8_t> response;
    // A fault status set above skips this block, so the expander neither answers nor changes.
    if (status == kStatusOk) {
        uint8_t result = 0;
        if (f && f->addressZero && r.function == SMP_DISCOVER) {
            response = discover(node.index, r.phy, true, result);
        } else {
            response = answer(node.index, r.frame, result);
        }
        // The true answer was built first, so its side effects stand: a route is written even when
        // the host is told that the function failed.
        if (f && f->result) {
            response = header(r.function, *f->result, SMP_CONFIGURE_ROUTE_RSP_LEN);
        }
        // Done after the result is replaced, so that it applies to whichever frame is sent.
        if (f && f->responseFunction) {
            response[SMP_RSP_FUNCTION] = *f->responseFunction;
        }
    }
    complete(status, response);
    // This must follow complete, which sets param to the response length.
    if (r.status == kStatusOk && f && f->param) {
        r.param = *f->param;
    }
    if (r.status == kStatusOk) {
        answered_[r.function]++;
    } else {
        // The context may have turned a success into a failure after the frame was built, and a
        // failed completion carries no frame.
        response.clear();
    }
    keep(r);
    ctx.post(kOutboundSmpComp, completion(r.tag, r.status, r.param, response));
}

// ---- SMP_ABORT ---------------------------------------------------------------------------------

// Word 0 the abort's tag, word 1 the handle, word 2 the tag to abort (scope
// 0), word 3 the scope (0 one request, 1 all of the device).
void SmpTargets::abort(AnswerContext& ctx) {
    purgeStale();
    const InboundCommand& cmd = ctx.command();
    SmpAbortRecord a;
    a.timeUs = c_.now();
    a.tag = cmd.tag();
    a.handle = cmd.word(1);
    a.abortTag = cmd.word(2);
    a.scope = cmd.word(3);
    const std::vector<uint8_t>& p = cmd.payload;
    // The abort uses the first four words, so the rest from byte 16 on must be zero.
    for (size_t b = 16; b < std::min(p.size(), kPayloadBytes); b++) {
        if (p[b] != 0) {
            ctx.refuse("SMP_ABORT tag " + hex(a.tag) + ": byte " + std::to_string(b) + " is " +
                       hex(p[b]));
            break;
        }
    }
    if (a.scope == 1 && a.abortTag != 0) {
        ctx.refuse("SMP_ABORT tag " + hex(a.tag) + " of every request names tag " +
                   hex(a.abortTag));
    }
    uint32_t status = kStatusOk;
    if (a.scope > 1) {
        ctx.refuse("SMP_ABORT scope " + std::to_string(a.scope));
        status = kAbortBadScope;
    } else if (c_.domain().handles().count(a.handle) == 0) {
        c_.recordError(ErrorKind::UnknownHandle,
                       "SMP_ABORT tag " + hex(a.tag) + " of handle " + hex(a.handle));
        status = kStatusNoDevice;
    } else {
        // Ends the waiting requests of this handle, either all of them or those with the given
        // tag. Finding none is no error: the status stays OK and the count of aborted requests is
        // 0.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->handle == a.handle && (a.scope == 1 || it->tag == a.abortTag)) {
                // A request whose record was not kept because of the limit has a position past the
                // end. It is still aborted.
                if (it->record < records_.size()) {
                    records_[it->record].disposition = SmpDisposition::Aborted;
                    records_[it->record].status = kStatusAborted;
                }
                OutboundMessage m;
                m.opcode = kOutboundSmpComp;
                m.payload = completion(it->tag, kStatusAborted, 0, {});
                // Each aborted request gets its own completion, on the queue it was sent with,
                // before the abort itself is answered.
                c_.queues().postAfter(c_.queues().knobs().answerLatencyUs, it->queue, m);
                a.aborted++;
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A replaced status affects just the abort's response. The requests above are already aborted.
    a.status = ctx.status(status);
    aborts_.push_back(a);
    std::vector<uint8_t> rsp;
    util::setWord(rsp, 0, a.tag);
    util::setWord(rsp, 1, a.status);
    // Two bits of the scope are returned, so a refused scope of 5 comes back as 1.
    util::setWord(rsp, 2, a.scope & 0x3);
    ctx.post(kOutboundSmpAbortRsp, rsp);
}

} // namespace model
