/*
 * Simulates the link and port side of a SAS/SATA controller: which phys are up, which ports they
 * form, what lies behind expanders and which devices the host has registered. Inbound commands
 * arrive through handlers registered with the AnswerRegistry, are checked and recorded, and are
 * answered with a status. Link changes run through tryLinkUp, comeUp and linkLost, which keep
 * phys_ and ports_ in step and report through post. Delayed work goes to the controller's
 * scheduler, and link and port timers compare a generation number to recognise that they are
 * outdated. Scripted calls such as unplug or phyError drive the same code from outside.
 */
#include "model/domain.h"

#include <algorithm>
#include <set>

#include "model/controller.h"
#include "util.h"

namespace model {

using util::hex;

namespace {

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusFailed = 1;
constexpr uint32_t kStatusInvalidHandle = 2;

// PHY_START_STATUS statuses.
constexpr uint32_t kPhyStartInvalidPhy = 1;
constexpr uint32_t kPhyStartNotDisabled = 2;

// DEV_REGIST statuses.
constexpr uint32_t kRegAlreadyRegistered = 2;
constexpr uint32_t kRegInvalidPhy = 3;
constexpr uint32_t kRegPortOutOfRange = 5;
constexpr uint32_t kRegPortNotValid = 6;
constexpr uint32_t kRegTypeNotValid = 7;

// DEV_REGIST device types (word 2 bits 28-29).
constexpr uint8_t kRegTypeStp = 0;
constexpr uint8_t kRegTypeSas = 1;
constexpr uint8_t kRegTypeDirectSata = 2;

// Port operations of PORT_CONTROL.
constexpr uint8_t kPortSetRecoveryTime = 2;
constexpr uint8_t kPortSetResetTime = 4;
constexpr uint8_t kPortHardReset = 5;

// Local phy operations.
constexpr uint8_t kPhyLinkReset = 1;
constexpr uint8_t kPhyHardReset = 2;

// The link word of PHY_START combines the permitted rates in bits 0-2 with one bit for SAS and one
// for SATA.
constexpr uint8_t kLinkWordRates = 0x07;
constexpr uint8_t kLinkWordSas = 0x10;
constexpr uint8_t kLinkWordSata = 0x20;

constexpr uint8_t kDeviceOperational = 1;
constexpr uint8_t kDeviceNonOperational = 7;

// The payload of a command past its last field must be zero, as far as one
// 64-byte element carries it.
constexpr size_t kPayloadBytes = 60;

// Tests from the fastest rate down, so a mask with the two slower rates gives 3G. No known bit
// gives 0.
uint8_t highestRate(uint8_t bits) {
    return bits & kRate6G ? kRate6G : bits & kRate3G ? kRate3G : bits & kRate1G5 ? kRate1G5 : 0;
}

unsigned bitCount(uint8_t mask) {
    unsigned n = 0;
    // Each round clears the lowest set bit, so the loop runs once per phy in the mask.
    for (; mask; mask &= static_cast<uint8_t>(mask - 1)) {
        n++;
    }
    return n;
}

std::string phyName(unsigned phy) {
    return "phy " + std::to_string(phy);
}

std::string portName(unsigned port) {
    return "port " + std::to_string(port);
}

// Lays the words out one after another as the payload of an answer, in the order given.
std::vector<uint8_t> answer(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    size_t n = 0;
    for (uint32_t w : words) {
        util::setWord(bytes, n++, w);
    }
    return bytes;
}

} // namespace

// ---- events ----------------------------------------------------------------------------------

namespace hwevent {

bool wantsAck(uint16_t event) {
    return event == kBroadcastChange || isPhyError(event);
}

// Tests one separate code and one contiguous range, so it depends on the numeric order of the
// event constants. A new code placed between the two bounds would count as a phy error.
bool isPhyError(uint16_t event) {
    return event == kPhyErrInboundCrc ||
           (event >= kPhyErrInvalidDword && event <= kPhyErrPhyResetFailed);
}

} // namespace hwevent

// Each field is masked to its width so that an oversized value cannot spill into its neighbour.
// Port 2, phy 3, event 0x12, status 0 and link rate 4 give 0x40001232.
uint32_t HwEvent::word0() const {
    return uint32_t(portId & 0xF) | uint32_t(phyId & 0xF) << 4 | uint32_t(event) << 8 |
           uint32_t(status & 0xF) << 24 | uint32_t(linkRate & 0xF) << 28;
}

uint32_t HwEvent::word2() const {
    return uint32_t(portState & 0xF) | uint32_t(phyNumInPort & 0xF) << 4;
}

// The body starts at byte 12, after three words; decode and the readers of body depend on that
// split.
std::vector<uint8_t> HwEvent::payload() const {
    std::vector<uint8_t> bytes = answer({word0(), param, word2()});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Undoes payload. Narrowing the shifted first word to 16 bits cuts the status and rate off the
// event. A payload of 12 bytes or less leaves the body empty.
HwEvent HwEvent::decode(const std::vector<uint8_t>& payload) {
    HwEvent e;
    uint32_t w0 = util::word(payload, 0), w2 = util::word(payload, 2);
    e.portId = w0 & 0xF;
    e.phyId = (w0 >> 4) & 0xF;
    e.event = static_cast<uint16_t>(w0 >> 8);
    e.status = (w0 >> 24) & 0xF;
    e.linkRate = static_cast<uint8_t>(w0 >> 28);
    e.param = util::word(payload, 1);
    e.portState = w2 & 0xF;
    e.phyNumInPort = (w2 >> 4) & 0xF;
    if (payload.size() > 12) {
        e.body.assign(payload.begin() + 12, payload.end());
    }
    return e;
}

// The result is 28 bytes long whatever the body holds: a shorter body is filled up with zeros and
// a longer one is cut.
std::vector<uint8_t> HwEvent::identifyFrame() const {
    std::vector<uint8_t> frame(28, 0);
    std::copy_n(body.begin(), std::min<size_t>(28, body.size()), frame.begin());
    return frame;
}

// Words 3 and 4 of the body are its bytes 12-19, where comeUp stores the address of a SATA disk,
// high word first.
uint64_t HwEvent::sataRemoteAddress() const {
    return uint64_t(util::word(body, 3)) << 32 | util::word(body, 4);
}

std::vector<uint8_t> HwEvent::sataFis() const {
    std::vector<uint8_t> fis(20, 0);
    // The signature FIS follows at byte 28. The test keeps the start position inside the body;
    // without enough data the rest of the 20 bytes stays 0.
    if (body.size() > 28) {
        std::copy_n(body.begin() + 28, std::min<size_t>(20, body.size() - 28), fis.begin());
    }
    return fis;
}

uint8_t eventRate(uint8_t rateBit) {
    return rateBit; // 1 1.5 Gbit/s, 2 3 Gbit/s, 4 6 Gbit/s: the bits of the link word
}

// Turns a rate bit into the code that DEV_REGIST uses: 1 gives 8, 2 gives 9 and 4 gives 10. Other
// values also end up as 10.
uint8_t sasRateCode(uint8_t rate) {
    return rate == 1 ? 8 : rate == 2 ? 9 : 10;
}

const char* portPhaseName(PortPhase phase) {
    switch (phase) {
        case PortPhase::Free:
            return "free";
        case PortPhase::Up:
            return "up";
        case PortPhase::Down:
            return "down";
        case PortPhase::Recovering:
            return "recovering";
        case PortPhase::Resetting:
            return "resetting";
        case PortPhase::Gone:
            return "gone";
    }
    return "?";
}

// ---- construction ----------------------------------------------------------------------------

Domain::Domain(Controller& controller, Topology topology)
    : c_(controller), knobs_(controller.mutableConfig().domain), topo_(std::move(topology)) {
    for (unsigned phy = 0; phy < kPhys; phy++) {
        phys_[phy].connected = !topo_.unplugged[phy];
    }
    AnswerRegistry& r = c_.answers();
    r.add(kInboundPhyStart, "PHY_START", [this](AnswerContext& ctx) { phyStart(ctx); });
    r.add(kInboundPortControl, "PORT_CONTROL", [this](AnswerContext& ctx) { portControl(ctx); });
    r.add(kInboundHwEventAck, "SAS_HW_EVENT_ACK", [this](AnswerContext& ctx) { hwEventAck(ctx); });
    r.add(kInboundDevRegist, "DEV_REGIST", [this](AnswerContext& ctx) { devRegist(ctx); });
    r.add(kInboundDeregDev, "DEREG_DEV", [this](AnswerContext& ctx) { deregDev(ctx); });
    r.add(kInboundLocalPhyControl, "LOCAL_PHY_CNTRL",
          [this](AnswerContext& ctx) { localPhyControl(ctx); });
    r.add(kInboundSetDeviceState, "SET_DEVICE_STATE",
          [this](AnswerContext& ctx) { setDeviceState(ctx); });
}

void Domain::error(ErrorKind kind, const std::string& text) {
    c_.recordError(kind, text);
}

// Brings phys, ports and handles back to their initial state after a firmware restart, but keeps
// what belongs to the cabling and the disks: whether a phy is connected and whether its disk has
// spun up. The records for inspection remain; clearRecords drops those.
void Domain::firmwareRestarted() {
    // Only link events are cancelled. Scripted events carry another owner and still happen after
    // the restart.
    c_.scheduler().cancel(owner::kLink);
    for (PhyRt& p : phys_) {
        bool connected = p.connected, spunUp = p.spunUp;
        // The generation goes on counting across the reset, so a number captured earlier cannot
        // match the fresh entry by chance.
        uint64_t generation = p.generation + 1;
        p = PhyRt{};
        p.connected = connected;
        p.spunUp = spunUp;
        p.generation = generation;
    }
    for (PortRt& p : ports_) {
        uint64_t generation = p.generation + 1;
        p = PortRt{};
        p.generation = generation;
    }
    owed_.clear();
    withheld_.clear();
    handles_.clear();
}

void Domain::clearRecords() {
    phyStarts_.clear();
    portControls_.clear();
    acks_.clear();
    registrations_.clear();
    deregistrations_.clear();
    phyControls_.clear();
    deviceStates_.clear();
    events_.clear();
}

// ---- views -----------------------------------------------------------------------------------

PhyView Domain::phy(unsigned phy) const {
    PhyView v;
    if (phy >= kPhys) {
        return v;
    }
    const PhyRt& p = phys_[phy];
    v.started = p.started;
    v.linkWord = p.linkWord;
    v.localAddress = p.localAddress;
    v.connected = p.connected;
    v.link = p.link;
    v.portId = p.port;
    // The internal rate is chosen before the link is up, for instance while a disk holds spin-up,
    // so the view shows it for an established link only.
    v.rate = p.link == LinkState::Up ? p.rate : 0;
    v.attachedAddress = p.address;
    v.noCommonLink = p.noCommonLink;
    return v;
}

PortView Domain::port(unsigned portId) const {
    PortView v;
    if (portId >= kPhys) {
        return v;
    }
    const PortRt& p = ports_[portId];
    v.phase = p.phase;
    v.address = p.address;
    v.phyMask = p.mask;
    v.lastPhy = p.lastPhy;
    v.sata = p.sata;
    v.rate = p.rate;
    v.recoveryTime = p.recoveryTime;
    v.resetTime = p.resetTime;
    return v;
}

// Address and port together identify a registration, so the same address on two ports has two
// handles. The pointer refers into handles_ and is good until that entry is erased.
const DeviceHandle* Domain::handleOf(uint64_t address, unsigned portId) const {
    for (const auto& h : handles_) {
        if (h.second.address == address && h.second.portId == portId) {
            return &h.second;
        }
    }
    return nullptr;
}

// ---- the link layer --------------------------------------------------------------------------

// A directly attached SATA disk has no address of its own: the controller
// makes one up from its phy's address words, high word = low word + phy,
// low word = high word, which is the address the host derives too.
uint64_t Domain::sataAddress(unsigned phy) const {
    uint32_t hi = static_cast<uint32_t>(phys_[phy].localAddress >> 32);
    uint32_t lo = static_cast<uint32_t>(phys_[phy].localAddress);
    return uint64_t(lo + phy) << 32 | hi;
}

// Describes the device at the other end of a phy's link according to the topology, without regard
// to whether the cable is plugged or the link is up.
Domain::Far Domain::farEnd(unsigned phy) const {
    Far far;
    const Link& l = topo_.phys[phy];
    if (!topo_.valid(l.to)) {
        return far;
    }
    far.node = l.to;
    switch (l.to.kind) {
        case NodeKind::SasDisk:
        case NodeKind::Expander:
            far.address = topo_.address(l.to);
            break;
        case NodeKind::SataDisk:
            far.sata = true;
            far.spinUpHold = topo_.sataDisks[l.to.index].spinUpHold;
            far.address = sataAddress(phy);
            break;
        default:
            // Other kinds of node cannot be linked to directly, so they are reported as nothing
            // there; tryLinkUp tests for that.
            far.node = NodeRef{};
            break;
    }
    return far;
}

// Builds the 28-byte frame that a SAS device or expander sends when the link comes up. The branch
// for everything but a SAS disk indexes the expanders, so it must not be called for a SATA far
// end.
std::vector<uint8_t> Domain::identifyFrame(const Far& far, uint8_t remotePhy) const {
    std::vector<uint8_t> frame(28, 0);
    if (far.node.kind == NodeKind::SasDisk) {
        const SasDisk& d = topo_.sasDisks[far.node.index];
        frame[0] = kTypeEndDevice << 4;
        frame[2] = d.initiatorProtocols;
        frame[3] = d.targetProtocols;
    } else {
        const Expander& e = topo_.expanders[far.node.index];
        frame[0] = static_cast<uint8_t>((e.deviceType & 7) << 4);
        frame[3] = kProtoSmp;
    }
    // The address goes most significant byte first into bytes 12-19: shift 56 for byte 12 down to
    // 0 for byte 19.
    for (int b = 0; b < 8; b++) {
        frame[12 + b] = static_cast<uint8_t>(far.address >> (56 - 8 * b));
    }
    frame[20] = remotePhy;
    return frame;
}

// A port that is gone still counts as held. Its id stays reserved until the host acknowledges the
// loss, so that it cannot come to mean another device in the meantime.
bool Domain::portHeld(const PortRt& p) const {
    return p.phase != PortPhase::Free;
}

// Under the phy id policy a phy prefers the port of its own number and falls back to the lowest
// free one. -1 means that all ids are held.
int Domain::freePortId(unsigned phy) const {
    if (knobs_.portIds == PortIdPolicy::PhyId && !portHeld(ports_[phy])) {
        return static_cast<int>(phy);
    }
    for (unsigned q = 0; q < kPhys; q++) {
        if (!portHeld(ports_[q])) {
            return static_cast<int>(q);
        }
    }
    return -1;
}

// Can be called at any time: without a started, connected phy whose link is down it does nothing.
// Delayed link-ups, replugging, topology changes and phys waiting for a port all come through
// here.
void Domain::tryLinkUp(unsigned phy) {
    PhyRt& s = phys_[phy];
    if (!s.started || !s.connected || s.link != LinkState::Down) {
        return;
    }
    Far far = farEnd(phy);
    if (far.node.kind == NodeKind::None) {
        return;
    }
    // A rate must be offered by the link and permitted by the host. Link rates 0x7 with link word
    // 0x13 leave 0x3, so the link runs at 3 Gbit/s.
    uint8_t rates = topo_.phys[phy].rates & s.linkWord & kLinkWordRates;
    uint8_t mode = far.sata ? kLinkWordSata : kLinkWordSas;
    // A link that fails for lack of a common rate or protocol produces no event; the flag is the
    // visible trace of it in the phy view.
    s.noCommonLink = rates == 0 || (s.linkWord & mode) == 0;
    if (s.noCommonLink) {
        return;
    }
    s.rate = eventRate(highestRate(rates));
    // The disk reports that it waits for permission to spin up, and the phy joins no port yet. It
    // goes on when localPhyControl sets spunUp and schedules another attempt.
    if (far.sata && far.spinUpHold && !s.spunUp) {
        s.link = LinkState::SpinUpHold;
        s.generation++;
        HwEvent e;
        e.phyId = static_cast<uint8_t>(phy);
        e.event = hwevent::kSataSpinupHold;
        post(e);
        return;
    }
    comeUp(phy, far);
}

// The link is up: it joins the port of its address (widening it, or bringing
// a port that waits for its link back) or forms a new one.
void Domain::comeUp(unsigned phy, const Far& far) {
    PhyRt& s = phys_[phy];
    int q = -1;
    for (unsigned k = 0; k < kPhys; k++) {
        const PortRt& p = ports_[k];
        // A gone port is passed over even if the address matches, because its loss is still to be
        // acknowledged. A device that returns by then gets a new port id.
        if (p.phase != PortPhase::Free && p.phase != PortPhase::Gone && p.address == far.address &&
            p.sata == far.sata) {
            q = static_cast<int>(k);
            break;
        }
    }
    // The event depends on the phase the port had so far, so it is chosen before the phase is set
    // to Up below. A port that was merely down reports an ordinary phy up.
    uint16_t event = far.sata ? hwevent::kSataPhyUp : hwevent::kSasPhyUp;
    if (q >= 0) {
        PortRt& p = ports_[q];
        if (p.phase == PortPhase::Recovering) {
            event = hwevent::kPortRecover;
        } else if (p.phase == PortPhase::Resetting) {
            event = hwevent::kPortResetComplete;
        }
        // The first phy of a port sets its rate; a phy that widens the port leaves it alone.
        if (p.mask == 0) {
            p.rate = s.rate;
        }
        p.phase = PortPhase::Up;
        // Makes a recovery or reset timer armed for this port outdated, so it will not declare the
        // returned port lost.
        p.generation++;
    } else {
        q = freePortId(phy);
        // The link stays without a port and without an event. releasePort tries again once an id
        // becomes free.
        if (q < 0) {
            s.link = LinkState::WaitingForPort;
            s.generation++;
            return;
        }
        PortRt& p = ports_[q];
        uint64_t generation = p.generation + 1;
        p = PortRt{};
        p.generation = generation;
        p.phase = PortPhase::Up;
        p.address = far.address;
        p.sata = far.sata;
        p.rate = s.rate;
    }
    PortRt& p = ports_[q];
    // Entered before the event is built, since the event's phy count includes this phy.
    p.mask = static_cast<uint8_t>(p.mask | 1u << phy);
    s.link = LinkState::Up;
    s.port = q;
    s.address = far.address;
    s.generation++;

    HwEvent e;
    e.portId = static_cast<uint8_t>(q);
    e.phyId = static_cast<uint8_t>(phy);
    e.event = event;
    e.linkRate = s.rate;
    e.portState = static_cast<uint8_t>(PortState::Valid);
    e.phyNumInPort = static_cast<uint8_t>(bitCount(p.mask));
    // The two plain link-up events describe the far end in their body; recovery and reset
    // completion refer to a port the host knows already and carry none.
    if (event == hwevent::kSasPhyUp) {
        e.body = identifyFrame(far, topo_.phys[phy].remotePhy);
    } else if (event == hwevent::kSataPhyUp) {
        const SataDisk& d = topo_.sataDisks[far.node.index];
        // The layout is what sataRemoteAddress and sataFis read: the address at bytes 12-19 and
        // the signature FIS from byte 28, with 20 bytes of room.
        e.body.assign(48, 0);
        util::put32(e.body.data() + 12, static_cast<uint32_t>(far.address >> 32));
        util::put32(e.body.data() + 16, static_cast<uint32_t>(far.address));
        std::copy(d.signature.begin(), d.signature.end(), e.body.begin() + 28);
    }
    post(e);
}

// Takes a phy out of its port and, when it was the last one, moves the port to the phase that
// matches the given state. hostReset says that the host asked for the reset, which also affects
// the port's devices.
void Domain::linkLost(unsigned phy, PortState state, bool hostReset) {
    PhyRt& s = phys_[phy];
    // In these states the phy had not joined a port, so there is no port to update and no event to
    // send. The new generation stops a pending link-up attempt.
    if (s.link == LinkState::SpinUpHold || s.link == LinkState::WaitingForPort) {
        s.link = LinkState::Down;
        s.generation++;
        return;
    }
    if (s.link != LinkState::Up) {
        return;
    }
    unsigned q = static_cast<unsigned>(s.port);
    PortRt& p = ports_[q];
    // Removed before the event is built, so its phy count tells how many remain: mask 0x0F without
    // phy 3 becomes 0x07, a count of 3.
    p.mask = static_cast<uint8_t>(p.mask & ~(1u << phy));
    s.link = LinkState::Down;
    s.port = -1;
    s.rate = 0;
    s.generation++;

    HwEvent e;
    e.portId = static_cast<uint8_t>(q);
    e.phyId = static_cast<uint8_t>(phy);
    e.event = hwevent::kPhyDown;
    e.portState = static_cast<uint8_t>(state);
    e.phyNumInPort = static_cast<uint8_t>(bitCount(p.mask));
    post(e);

    // A wide port that keeps a phy stays up, with the same id and its devices still reachable.
    if (p.mask != 0) {
        return;
    }
    // The port has no phy any more, so the last one is remembered to name it in time-out events
    // and acknowledgements.
    p.lastPhy = phy;
    // Has to precede armPortTimer, which captures the generation; the other way round the new
    // timer would be outdated at once.
    p.generation++;
    switch (state) {
        case PortState::Valid:
            p.phase = PortPhase::Down;
            break;
        case PortState::LostComm:
            p.phase = PortPhase::Recovering;
            armPortTimer(q);
            break;
        case PortState::InReset:
            p.phase = PortPhase::Resetting;
            armPortTimer(q);
            break;
        case PortState::Invalid:
            p.phase = PortPhase::Gone;
            // The host has to acknowledge the PHY_DOWN of a gone port, and that frees the port id
            // in hwEventAck. The entry is made here because post does not count PHY_DOWN among the
            // events that want an acknowledgement.
            owed_.push_back(OwedAck{c_.now(), static_cast<uint8_t>(q), static_cast<uint8_t>(phy),
                                    hwevent::kPhyDown, false, true});
            break;
    }
    // After a reset requested by the host the devices of the port do not take up work by
    // themselves; they stay non-operational until SET_DEVICE_STATE changes that.
    if (hostReset) {
        for (auto& h : handles_) {
            if (h.second.portId == q) {
                h.second.state = kDeviceNonOperational;
            }
        }
    }
}

// Starts the wait for the link to return, according to the port's phase. A time of 0 means the
// default. With a recovery time of 20 and a timer unit of 1,000 microseconds the port is given up
// after 20,000 microseconds.
void Domain::armPortTimer(unsigned portId) {
    if (!knobs_.autoPortTimeouts) {
        return;
    }
    const PortRt& p = ports_[portId];
    bool recovering = p.phase == PortPhase::Recovering;
    uint32_t units = recovering ? (p.recoveryTime ? p.recoveryTime : knobs_.defaultRecoveryTime)
                                : (p.resetTime ? p.resetTime : knobs_.defaultResetTime);
    uint64_t generation = p.generation;
    c_.scheduler().at(c_.now() + uint64_t(units) * knobs_.portTimerUnitUs, owner::kLink,
                      [this, portId, generation] {
                          // A port that came back, was released or timed out by script has another
                          // generation by now, and the timer then does nothing.
                          if (ports_[portId].generation == generation) {
                              portTimerExpired(portId);
                          }
                      });
}

// Gives up a port whose link did not return. The phase is tested again because scripted calls
// arrive here too.
void Domain::portTimerExpired(unsigned portId) {
    PortRt& p = ports_[portId];
    if (p.phase != PortPhase::Recovering && p.phase != PortPhase::Resetting) {
        return;
    }
    HwEvent e;
    e.portId = static_cast<uint8_t>(portId);
    e.phyId = static_cast<uint8_t>(p.lastPhy);
    // Chosen while the phase still tells recovery from reset; it is overwritten a few lines below.
    e.event = p.phase == PortPhase::Recovering ? hwevent::kPortRecoveryTimerTmo
                                               : hwevent::kPortResetTimerTmo;
    e.portState = static_cast<uint8_t>(PortState::Invalid);
    p.phase = PortPhase::Gone;
    p.generation++;
    post(e);
    // What the host owes is entered as the acknowledgement of a PHY_DOWN, not of the time-out
    // event, the same entry that linkLost makes for a port lost at once.
    owed_.push_back(OwedAck{c_.now(), static_cast<uint8_t>(portId), static_cast<uint8_t>(p.lastPhy),
                            hwevent::kPhyDown, false, true});
}

// Clears the port for reuse and offers the id to phys whose links are waiting for one.
void Domain::releasePort(unsigned portId) {
    PortRt& p = ports_[portId];
    uint64_t generation = p.generation + 1;
    p = PortRt{};
    p.generation = generation;
    retryWaitingPhys();
}

void Domain::retryWaitingPhys() {
    for (unsigned phy = 0; phy < kPhys; phy++) {
        if (phys_[phy].link == LinkState::WaitingForPort) {
            // tryLinkUp acts on links that are down, so the waiting state is undone first. If the
            // ids have run out again, comeUp puts the phy back to waiting.
            phys_[phy].link = LinkState::Down;
            tryLinkUp(phy);
        }
    }
}

// The attempt is tied to the phy's present generation. If the link changes before the delay is
// over, another path has taken charge and the attempt is dropped.
void Domain::scheduleLinkUp(unsigned phy, uint64_t delayUs) {
    uint64_t generation = phys_[phy].generation;
    c_.scheduler().at(c_.now() + delayUs, owner::kLink, [this, phy, generation] {
        if (phys_[phy].generation == generation) {
            tryLinkUp(phy);
        }
    });
}

// A reset of the link: down with the bounce state and, when the far end is
// still there, up again after the bounce time (a disk that holds spin-up
// holds it again).
void Domain::bounce(unsigned phy, bool hostReset) {
    PhyRt& s = phys_[phy];
    if (s.link == LinkState::Up) {
        // The loss raises the generation, so it must come before the link-up is scheduled below.
        linkLost(phy, knobs_.bounceState, hostReset);
    } else if (s.link == LinkState::SpinUpHold) {
        s.link = LinkState::Down;
        // No event is sent, as no port existed. spunUp is still false here, so the next attempt
        // ends in the hold again.
        s.generation++;
    } else {
        return;
    }
    scheduleLinkUp(phy, knobs_.bounceUs);
}

void Domain::setTopology(Topology topology) {
    std::array<Far, kPhys> before;
    for (unsigned phy = 0; phy < kPhys; phy++) {
        // farEnd reads the current topology, so the old far ends have to be noted before it is
        // replaced.
        before[phy] = farEnd(phy);
    }
    topo_ = std::move(topology);
    // All losses are handled before any link comes up. Otherwise a phy could join a port that a
    // later phy in the same loop is about to lose.
    for (unsigned phy = 0; phy < kPhys; phy++) {
        Far now = farEnd(phy);
        if (now.node != before[phy].node || now.address != before[phy].address ||
            now.sata != before[phy].sata) {
            linkLost(phy, PortState::Invalid, false);
            phys_[phy].spunUp = false;
        }
    }
    for (unsigned phy = 0; phy < kPhys; phy++) {
        tryLinkUp(phy);
    }
}

// Which device of the domain a port reaches at `address`: the device at the
// far end of its phys, or one behind expanders (the adapter itself included,
// as an expander phy shows it).
std::optional<Domain::Reach> Domain::reachable(unsigned portId, uint64_t address) const {
    const PortRt& p = ports_[portId];
    unsigned phy = 0;
    // Any phy of a port leads to the same far end, so the lowest one in the mask stands for the
    // port. A port without phys reaches nothing.
    while (phy < kPhys && !(p.mask & (1u << phy))) {
        phy++;
    }
    if (phy == kPhys) {
        return std::nullopt;
    }
    Far far = farEnd(phy);
    if (far.address == address) {
        return Reach{far.node, true, far.sata};
    }
    if (far.node.kind != NodeKind::Expander) {
        return std::nullopt;
    }
    // Expanders may be linked in a circle, or back to the one the search came from; the set makes
    // sure that each is examined once.
    std::set<unsigned> seen;
    std::vector<unsigned> work{far.node.index};
    while (!work.empty()) {
        unsigned x = work.back();
        work.pop_back();
        if (!seen.insert(x).second) {
            continue;
        }
        for (const ExpanderPhy& ep : topo_.expanders[x].phys) {
            const NodeRef& to = ep.link.to;
            // The adapter's own phys are found only after PHY_START, since that command supplies
            // the address they are known by.
            if (!topo_.valid(to) || ep.absent ||
                (to.kind == NodeKind::Host && !phys_[to.index].started)) {
                continue;
            }
            uint64_t a =
                to.kind == NodeKind::Host ? phys_[to.index].localAddress : topo_.address(to);
            if (to.kind != NodeKind::None && a == address) {
                return Reach{to, false, to.kind == NodeKind::SataDisk};
            }
            if (to.kind == NodeKind::Expander) {
                work.push_back(to.index);
            }
        }
    }
    return std::nullopt;
}

// ---- routing ---------------------------------------------------------------------------------

bool Domain::pathTo(unsigned portId, NodeRef node, std::vector<Hop>& hops) const {
    hops.clear();
    if (portId >= kPhys) {
        return false;
    }
    const PortRt& p = ports_[portId];
    unsigned phy = 0;
    while (phy < kPhys && !(p.mask & (1u << phy))) {
        phy++;
    }
    if (phy == kPhys) {
        return false;
    }
    Far far = farEnd(phy);
    if (far.node == node) {
        return true;
    }
    if (far.node.kind != NodeKind::Expander) {
        return false;
    }
    // Breadth first from the attached expander; each node remembers the
    // expander and phys it was reached through.
    struct From {
        unsigned expander;
        std::vector<unsigned> phys;
    };
    std::map<std::pair<int, unsigned>, From> from;
    auto key = [](NodeRef n) { return std::make_pair(static_cast<int>(n.kind), n.index); };
    std::set<unsigned> seen{far.node.index};
    std::vector<unsigned> work{far.node.index};
    bool found = false;
    // Finding the node ends the outer loop only. The inner one goes through the remaining phys of
    // the same expander, so that a wide link to the node is recorded with all its phys.
    for (size_t i = 0; i < work.size() && !found; i++) {
        unsigned x = work[i];
        const std::vector<ExpanderPhy>& eps = topo_.expanders[x].phys;
        for (unsigned k = 0; k < eps.size(); k++) {
            NodeRef to = eps[k].link.to;
            if (to.kind == NodeKind::None || to.kind == NodeKind::Host || !topo_.valid(to) ||
                eps[k].absent) {
                continue;
            }
            if (to.kind == NodeKind::Expander && seen.count(to.index) && to != node) {
                continue;
            }
            auto it = from.find(key(to));
            if (it != from.end()) {
                // Another phy from the same expander widens the link. One from a different
                // expander is a path of the same or greater length and is ignored, so the first
                // path found stands.
                if (it->second.expander == x) {
                    it->second.phys.push_back(k);
                }
                continue;
            }
            from[key(to)] = From{x, {k}};
            if (to == node) {
                found = true;
            } else if (to.kind == NodeKind::Expander) {
                seen.insert(to.index);
                work.push_back(to.index);
            }
        }
    }
    if (!found) {
        return false;
    }
    // Walks back from the node to the attached expander and inserts each hop in front. For a disk
    // behind expander B behind the attached A, B is inserted first and then A before it, giving A,
    // B.
    for (NodeRef at = node; at != far.node;) {
        const From& f = from.at(key(at));
        hops.insert(hops.begin(), Hop{f.expander, f.phys});
        at = NodeRef{NodeKind::Expander, f.expander};
    }
    return true;
}

// Returns 0 if the expanders along the path would route a connection to the node, otherwise a bad
// destination status.
uint32_t Domain::openConnection(unsigned portId, NodeRef node) const {
    constexpr uint32_t kBadDestination = 20;
    std::vector<Hop> hops;
    if (!pathTo(portId, node, hops)) {
        return kBadDestination;
    }
    uint64_t address = topo_.address(node);
    // The last hop is left out because that expander is linked to the node directly and needs no
    // routing. Zero hops or one hop therefore succeed; writing the bound as i + 1 also avoids
    // subtracting from an empty size.
    for (size_t i = 0; i + 1 < hops.size(); i++) {
        const Expander& e = topo_.expanders[hops[i].expander];
        // Each recorded phy of a hop has to be able to route, so one unsuitable phy is enough to
        // refuse. Table routing is checked for configurable expanders only, where the host must
        // have entered the address.
        for (unsigned phy : hops[i].phys) {
            const ExpanderPhy& ep = e.phys[phy];
            if (ep.routing == kRouteDirect) {
                return kBadDestination;
            }
            if (ep.routing == kRouteTable && e.configurable &&
                std::find(ep.routes.begin(), ep.routes.end(), address) == ep.routes.end()) {
                return kBadDestination;
            }
        }
    }
    return 0;
}

// A port that is recovering or resetting may come back, so it is reported as in reset. Ports that
// are down, gone or free are reported as having no device.
uint32_t Domain::portStatus(unsigned portId) const {
    PortPhase phase = port(portId).phase;
    if (phase == PortPhase::Resetting || phase == PortPhase::Recovering) {
        return ssa::kPortInReset;
    }
    return phase == PortPhase::Up ? ssa::kSuccess : ssa::kNoDevice;
}

// The state of the port takes precedence; the route is examined only when the port is up.
uint32_t Domain::connectionStatus(unsigned portId, NodeRef node) const {
    uint32_t status = portStatus(portId);
    return status != ssa::kSuccess ? status : openConnection(portId, node);
}

// Gives one phy, the lowest, for each port that is up and has a path to the node. A change is
// thereby broadcast once per port and not once per phy.
std::vector<unsigned> Domain::physReaching(NodeRef node) const {
    std::vector<unsigned> out;
    std::vector<Hop> hops;
    for (unsigned q = 0; q < kPhys; q++) {
        const PortRt& p = ports_[q];
        if (p.phase != PortPhase::Up || !pathTo(q, node, hops)) {
            continue;
        }
        for (unsigned phy = 0; phy < kPhys; phy++) {
            if (p.mask & (1u << phy)) {
                out.push_back(phy);
                break;
            }
        }
    }
    return out;
}

// ---- scripted events -------------------------------------------------------------------------

void Domain::script(uint64_t inUs, std::function<void()> action) {
    c_.scheduler().at(c_.now() + inUs, owner::kScript, std::move(action));
    if (!c_.scheduler().running()) {
        c_.runDue();
    }
}

bool Domain::checkPhy(unsigned phy, const char* what) {
    if (phy >= kPhys) {
        error(ErrorKind::HookMisuse, std::string(what) + " on " + phyName(phy));
        return false;
    }
    return true;
}

// The phy number is checked at the call, while the link state is looked at when the action runs. A
// disk that loses its connection loses its spin-up as well.
void Domain::unplug(unsigned phy, PortState state, uint64_t inUs) {
    if (!checkPhy(phy, "unplug")) {
        return;
    }
    script(inUs, [this, phy, state] {
        phys_[phy].connected = false;
        phys_[phy].spunUp = false;
        linkLost(phy, state, false);
    });
}

// Looks in both places a device can be, behind expanders and directly on a phy, and returns false
// if neither has it. A directly attached SATA disk is matched by its address in the topology, not
// by the one made up in sataAddress.
bool Domain::pull(uint64_t address, uint64_t inUs) {
    bool any = setPresentBehindExpanders(address, false, inUs);
    for (unsigned phy = 0; phy < kPhys; phy++) {
        if (topo_.valid(topo_.phys[phy].to) && topo_.address(topo_.phys[phy].to) == address) {
            unplug(phy, PortState::Invalid, inUs);
            any = true;
        }
    }
    return any;
}

bool Domain::plug(uint64_t address, uint64_t inUs) {
    bool any = setPresentBehindExpanders(address, true, inUs);
    for (unsigned phy = 0; phy < kPhys; phy++) {
        if (topo_.valid(topo_.phys[phy].to) && topo_.address(topo_.phys[phy].to) == address) {
            replug(phy, inUs);
            any = true;
        }
    }
    return any;
}

// The expander phys linked to the device with `address` lose (or regain)
// it; each expander whose phys changed counts the change and broadcasts it
// to the ports that reach it, as a real expander does.
bool Domain::setPresentBehindExpanders(uint64_t address, bool present, uint64_t inUs) {
    // The search runs at once so that the caller learns whether the address exists, even though
    // the change itself may lie in the future.
    bool any = false;
    for (unsigned x = 0; x < topo_.expanders.size(); x++) {
        for (const ExpanderPhy& ep : topo_.expanders[x].phys) {
            const NodeRef& to = ep.link.to;
            if (to.kind != NodeKind::Host && topo_.valid(to) && topo_.address(to) == address) {
                any = true;
            }
        }
    }
    if (!any) {
        return false;
    }
    script(inUs, [this, address, present] {
        for (unsigned x = 0; x < topo_.expanders.size(); x++) {
            Expander& e = topo_.expanders[x];
            bool changed = false;
            for (ExpanderPhy& ep : e.phys) {
                const NodeRef& to = ep.link.to;
                // Only phys that actually change are counted. Pulling a device that is absent
                // already neither raises the change count nor causes a broadcast.
                if (to.kind != NodeKind::Host && topo_.valid(to) && topo_.address(to) == address &&
                    ep.absent == present) {
                    ep.absent = !present;
                    changed = true;
                }
            }
            if (!changed) {
                continue;
            }
            // Goes up by one for an expander however many of its phys changed, as with a device on
            // a wide link.
            e.changeCount++;
            for (unsigned phy : physReaching(NodeRef{NodeKind::Expander, x})) {
                broadcastChange(phy);
            }
        }
    });
    return true;
}

// The link comes up without the delay that PHY_START adds. On a phy whose link is up already,
// tryLinkUp leaves things as they are.
void Domain::replug(unsigned phy, uint64_t inUs) {
    if (!checkPhy(phy, "replug")) {
        return;
    }
    script(inUs, [this, phy] {
        phys_[phy].connected = true;
        tryLinkUp(phy);
    });
}

// Lets a port time out on demand, which is the way to reach that case when automatic time-outs are
// switched off. The port is found by its last phy, as the phy itself no longer refers to a port.
void Domain::expirePortTimer(unsigned phy, uint64_t inUs) {
    if (!checkPhy(phy, "port timer")) {
        return;
    }
    script(inUs, [this, phy] {
        for (unsigned q = 0; q < kPhys; q++) {
            const PortRt& p = ports_[q];
            if ((p.phase == PortPhase::Recovering || p.phase == PortPhase::Resetting) &&
                p.lastPhy == phy) {
                portTimerExpired(q);
                return;
            }
        }
        error(ErrorKind::HookMisuse,
              "port timer of " + phyName(phy) + ", whose port is neither recovering nor in reset");
    });
}

void Domain::broadcastChange(unsigned phy, uint64_t inUs) {
    phyError(phy, hwevent::kBroadcastChange, inUs);
}

void Domain::phyError(unsigned phy, uint16_t event, uint64_t inUs) {
    if (!checkPhy(phy, "event")) {
        return;
    }
    // The kind of event is known at the call and refused there; whether the link is up depends on
    // the moment and is tested inside the action.
    if (!hwevent::wantsAck(event)) {
        error(ErrorKind::HookMisuse, "event " + hex(event) + " is not a phy error");
        return;
    }
    script(inUs, [this, phy, event] {
        const PhyRt& s = phys_[phy];
        if (s.link != LinkState::Up) {
            error(ErrorKind::HookMisuse,
                  "event " + hex(event) + " on " + phyName(phy) + ", whose link is down");
            return;
        }
        HwEvent e;
        e.portId = static_cast<uint8_t>(s.port);
        e.phyId = static_cast<uint8_t>(phy);
        e.event = event;
        e.portState = static_cast<uint8_t>(PortState::Valid);
        e.phyNumInPort = static_cast<uint8_t>(bitCount(ports_[s.port].mask));
        post(e);
    });
}

// Unlike phyError this is reported even with the link down, and then without port details. It
// announces the reset and does not change the link.
void Domain::hardResetReceived(unsigned phy, uint64_t inUs) {
    if (!checkPhy(phy, "hard reset")) {
        return;
    }
    script(inUs, [this, phy] {
        const PhyRt& s = phys_[phy];
        HwEvent e;
        e.phyId = static_cast<uint8_t>(phy);
        e.event = hwevent::kHardResetReceived;
        if (s.link == LinkState::Up) {
            e.portId = static_cast<uint8_t>(s.port);
            e.portState = static_cast<uint8_t>(PortState::Valid);
            e.phyNumInPort = static_cast<uint8_t>(bitCount(ports_[s.port].mask));
        }
        post(e);
    });
}

// Posts an event as given, without looking at the link. ackOwed replaces the usual rule on whether
// an acknowledgement is due.
void Domain::rawEvent(const HwEvent& event, uint64_t inUs, std::optional<bool> ackOwed) {
    script(inUs, [this, event, ackOwed] { post(event, ackOwed); });
}

size_t Domain::releaseWithheldEvents() {
    std::vector<std::pair<HwEvent, std::optional<bool>>> events;
    // The list is taken away and withholding is switched off for the loop; otherwise post would
    // put each event straight back. The previous setting is restored at the end.
    events.swap(withheld_);
    bool withhold = knobs_.withholdEvents;
    knobs_.withholdEvents = false;
    for (const auto& e : events) {
        post(e.first, e.second);
    }
    knobs_.withholdEvents = withhold;
    return events.size();
}

// Single exit for link and port events. A withheld event has no effect until it is released, and
// one the queue does not accept is neither recorded nor owed an acknowledgement.
void Domain::post(const HwEvent& e, std::optional<bool> ackOwed) {
    if (knobs_.withholdEvents) {
        withheld_.emplace_back(e, ackOwed);
        return;
    }
    OutboundMessage m;
    m.opcode = kOutboundHwEvent;
    m.payload = e.payload();
    if (!c_.queues().post(knobs_.eventQueue, m)) {
        return; // the queue engine recorded why
    }
    events_.push_back(EventRecord{c_.now(), e});
    // Without an explicit choice an acknowledgement is due for broadcasts and phy errors, unless
    // the event declares its port invalid.
    bool owed = ackOwed ? *ackOwed
                        : hwevent::wantsAck(e.event) &&
                              e.portState != static_cast<uint8_t>(PortState::Invalid);
    if (owed) {
        // If the event names a port that is free or gone, an acknowledgement with port 0 will be
        // accepted as well.
        bool known = e.portId < kPhys && ports_[e.portId].phase != PortPhase::Free &&
                     ports_[e.portId].phase != PortPhase::Gone;
        owed_.push_back(OwedAck{c_.now(), static_cast<uint8_t>(e.portId & 0xF),
                                static_cast<uint8_t>(e.phyId & 0xF), e.event, !known, false});
    }
}

// ---- answers ---------------------------------------------------------------------------------

void Domain::requireZero(AnswerContext& ctx, size_t from, const char* what) {
    const std::vector<uint8_t>& p = ctx.command().payload;
    for (size_t b = from; b < std::min(p.size(), kPayloadBytes); b++) {
        if (p[b] != 0) {
            ctx.refuse(std::string(what) + ": byte " + std::to_string(b) + " is " + hex(p[b]) +
                       ", not 0");
            return;
        }
    }
}

// PHY_START: word 1 = phy id | link word << 8, the adapter's IDENTIFY frame
// at offset 8. Answered with PHY_START_STATUS (tag in word 1), then the
// link's own events.
void Domain::phyStart(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    uint32_t w1 = cmd.word(1);
    unsigned phy = w1 & 0xFF;
    uint8_t linkWord = static_cast<uint8_t>(w1 >> 8);
    if (w1 & 0xFFFF0000u) {
        ctx.refuse("PHY_START word 1 bits 16-31 set: " + hex(w1));
    }
    if (linkWord & ~(kLinkWordRates | kLinkWordSas | kLinkWordSata)) {
        ctx.refuse("PHY_START link word " + hex(linkWord) + " has reserved bits");
    }
    PhyStartRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.phy = phy;
    r.linkWord = linkWord;
    // The frame covers payload bytes 8-35, and bytes missing from a short payload count as 0. The
    // check for trailing zeros accordingly starts at 36.
    for (size_t b = 0; b < 28; b++) {
        r.frame[b] = 8 + b < cmd.payload.size() ? cmd.payload[8 + b] : 0;
    }
    const std::array<uint8_t, 28>& f = r.frame;
    // Compares one frame byte and names both values in the refusal.
    auto frameByte = [&](size_t b, uint8_t want, const char* what) {
        if (f[b] != want) {
            ctx.refuse(std::string("PHY_START frame byte ") + std::to_string(b) + " (" + what +
                       ") is " + hex(f[b]) + ", not " + hex(want));
        }
    };
    frameByte(0, 0x10, "end device, IDENTIFY");
    frameByte(2, 0x0A, "SSP and SMP initiator");
    frameByte(3, 0x00, "no target protocol");
    frameByte(20, static_cast<uint8_t>(phy), "phy identifier");
    for (size_t b : {1, 4, 5, 6, 7, 8, 9, 10, 11, 21, 22, 23, 24, 25, 26, 27}) {
        frameByte(b, 0, "reserved");
    }
    requireZero(ctx, 36, "PHY_START");
    // Kept for later: the addresses of directly attached SATA disks are derived from it, and
    // expanders show the adapter's phy under it.
    r.localAddress = uint64_t(util::get32(f.data() + 12)) << 32 | util::get32(f.data() + 16);

    uint32_t status = kStatusOk;
    if (phy >= kPhys) {
        error(ErrorKind::PhyState, "PHY_START for " + phyName(phy));
        status = kPhyStartInvalidPhy;
    } else if (phys_[phy].started) {
        error(ErrorKind::PhyState, "PHY_START for " + phyName(phy) + ", which is started");
        status = kPhyStartNotDisabled;
    } else {
        status = knobs_.phyStartStatus[phy];
    }
    status = ctx.status(status);
    r.status = status;
    phyStarts_.push_back(r);

    HwEvent e;
    e.phyId = static_cast<uint8_t>(phy & 0xF);
    e.event = hwevent::kPhyStartStatus;
    e.status = static_cast<uint8_t>(status & 0xF);
    e.param = cmd.tag();
    ctx.post(kOutboundHwEvent, e.payload(), 0, 1);

    // ctx.status may have turned a failure into success, so the phy number and the started flag
    // are tested again before the entry is touched.
    if (status == kStatusOk && phy < kPhys && !phys_[phy].started) {
        PhyRt& s = phys_[phy];
        s.started = true;
        s.linkWord = linkWord;
        s.localAddress = r.localAddress;
        s.generation++;
        // The answer's latency is part of the delay, which keeps the link from coming up before
        // PHY_START_STATUS has been delivered.
        scheduleLinkUp(phy, c_.queues().knobs().answerLatencyUs + knobs_.linkUpUs +
                                knobs_.linkUpDelayUs[phy]);
    }
}

// PORT_CONTROL: word 1 = operation << 8 | port id, params in words 2 and 3.
void Domain::portControl(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    uint32_t w1 = cmd.word(1);
    PortControlRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.portId = w1 & 0xF;
    r.op = static_cast<uint8_t>(w1 >> 8);
    r.param0 = cmd.word(2);
    r.param1 = cmd.word(3);
    if (w1 & 0xFFFF00F0u) {
        ctx.refuse("PORT_CONTROL word 1 " + hex(w1) + " has bits outside 0-3 and 8-15");
    }
    requireZero(ctx, 16, "PORT_CONTROL");
    uint32_t status = kStatusOk;
    if (r.op < 1 || r.op > kPortHardReset) {
        ctx.refuse("PORT_CONTROL operation " + std::to_string(r.op));
        status = kStatusFailed;
    } else if (!portHeld(ports_[r.portId])) {
        error(ErrorKind::UnknownPort,
              "PORT_CONTROL operation " + std::to_string(r.op) + " for " + portName(r.portId));
        status = kStatusFailed;
    }
    status = ctx.status(status);
    r.status = status;
    portControls_.push_back(r);
    ctx.post(kOutboundPortControl, answer({cmd.tag(), w1, status}));
    if (status != kStatusOk) {
        return;
    }
    PortRt& p = ports_[r.portId];
    // The new times are used the next time a port timer is armed; one that is running keeps its
    // end. A value of 0 selects the default in armPortTimer.
    if (r.op == kPortSetRecoveryTime) {
        p.recoveryTime = r.param0;
    } else if (r.op == kPortSetResetTime) {
        p.resetTime = r.param0;
    } else if (r.op == kPortHardReset) {
        unsigned portId = r.portId;
        // Delayed by the answer's latency so that the host gets the answer before the PHY_DOWN
        // events.
        c_.scheduler().at(c_.now() + c_.queues().knobs().answerLatencyUs, owner::kLink,
                          [this, portId] {
                              // A copy is needed because bounce takes each phy out of the port's
                              // mask while the loop is still going through it.
                              uint8_t mask = ports_[portId].mask;
                              for (unsigned phy = 0; phy < kPhys; phy++) {
                                  if (mask & (1u << phy)) {
                                      bounce(phy, true);
                                  }
                              }
                          });
    }
}

// SAS_HW_EVENT_ACK: word 1 = port id | phy << 4 | event << 8, params in
// words 2 and 3. It must match an acknowledgement the controller is owed;
// the one of a gone port's PHY_DOWN frees its port id.
void Domain::hwEventAck(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    uint32_t w1 = cmd.word(1);
    AckRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.portId = w1 & 0xF;
    r.phyId = (w1 >> 4) & 0xF;
    r.event = static_cast<uint16_t>(w1 >> 8);
    r.param0 = cmd.word(2);
    r.param1 = cmd.word(3);
    if (w1 & 0xFF000000u) {
        ctx.refuse("SAS_HW_EVENT_ACK word 1 " + hex(w1) + " has bits 24-31 set");
    }
    requireZero(ctx, 16, "SAS_HW_EVENT_ACK");
    // Phy and event must match, and so must the port unless port 0 is allowed for the entry. Two
    // equal events are owed two acknowledgements, and each command uses up one.
    auto it = std::find_if(owed_.begin(), owed_.end(), [&](const OwedAck& o) {
        return o.phyId == r.phyId && o.event == r.event &&
               (o.portId == r.portId || (o.portZeroAccepted && r.portId == 0));
    });
    uint32_t status = kStatusOk;
    if (it == owed_.end()) {
        error(ErrorKind::UnexpectedAck, "acknowledgement of event " + hex(r.event) + " on " +
                                            phyName(r.phyId) + ", " + portName(r.portId) +
                                            ", which is not owed");
        status = kStatusFailed;
    } else {
        r.expected = true;
        // Copied before the erase, which invalidates the iterator and what it refers to.
        OwedAck o = *it;
        owed_.erase(it);
        // The phase is tested again so that only a port still waiting for this acknowledgement is
        // freed. Releasing it may bring up a link that waits for a port id.
        if (o.deferred && ports_[o.portId].phase == PortPhase::Gone) {
            releasePort(o.portId);
        }
    }
    status = ctx.status(status);
    acks_.push_back(r);
    ctx.post(kOutboundHwEventAck, answer({cmd.tag(), status}));
}

// DEV_REGIST: word 1 port id (bits 0-3) and, for a directly attached SATA
// disk, its phy (4-7); word 2 flags (bits 0, 2), bit 1 set, link rate
// (24-27) and device type (28-29); word 3 the IT nexus time-out; the SAS
// address most significant byte first at 16-23; word 6 bits 16-31 the
// host's device id. Answered with the status and a handle.
void Domain::devRegist(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    uint32_t w1 = cmd.word(1), w2 = cmd.word(2), w3 = cmd.word(3), w6 = cmd.word(6);
    RegistrationRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.portId = w1 & 0xF;
    r.phyId = (w1 >> 4) & 0xF;
    r.flags = w2 & 0x7;
    r.linkRate = (w2 >> 24) & 0xF;
    r.deviceType = (w2 >> 28) & 0x3;
    r.itNexusTimeout = w3;
    // Shifts the bytes in from the most significant end; bytes beyond the end of the payload count
    // as 0.
    for (size_t b = 16; b < 24; b++) {
        r.address = r.address << 8 | (b < cmd.payload.size() ? cmd.payload[b] : 0);
    }
    r.deviceId = static_cast<uint16_t>(w6 >> 16);

    if (w1 & 0xFFFFFF00u) {
        ctx.refuse("DEV_REGIST word 1 " + hex(w1) + " has bits 8-31 set");
    }
    if ((w2 & 0x2) == 0) {
        ctx.refuse("DEV_REGIST word 2 bit 1 is clear");
    }
    if (w2 & 0xC0FFFFF8u) {
        ctx.refuse("DEV_REGIST word 2 " + hex(w2) + " has reserved bits");
    }
    if (w3 & 0xFFFF0000u) {
        ctx.refuse("DEV_REGIST IT nexus time-out " + hex(w3) + " is wider than 16 bits");
    }
    if (w6 & 0xFFFF) {
        ctx.refuse("DEV_REGIST word 6 bits 0-15 are " + hex(w6 & 0xFFFF));
    }
    if (r.linkRate < 8 || r.linkRate > 10) {
        ctx.refuse("DEV_REGIST link rate " + std::to_string(r.linkRate) + " is not 8, 9 or 10");
    }
    if (r.deviceType != kRegTypeDirectSata && r.phyId != 0) {
        ctx.refuse("DEV_REGIST phy bits set for device type " + std::to_string(r.deviceType));
    }
    requireZero(ctx, 28, "DEV_REGIST");

    std::string what = "DEV_REGIST of " + hex(r.address) + " on " + portName(r.portId);
    uint32_t status = kStatusOk;
    std::optional<Reach> reach;
    const DeviceHandle* existing = nullptr;
    if (r.portId >= kPhys) {
        error(ErrorKind::UnknownPort, what + ": no such port");
        status = kRegPortOutOfRange;
    } else if (ports_[r.portId].phase != PortPhase::Up) {
        // A registration can race the loss of its port; only a port that was
        // never formed is the driver's mistake.
        if (ports_[r.portId].phase == PortPhase::Free) {
            error(ErrorKind::UnknownPort,
                  what + ", which is " + portPhaseName(ports_[r.portId].phase));
        }
        status = kRegPortNotValid;
    } else if (!(reach = reachable(r.portId, r.address))) {
        error(ErrorKind::UnknownDevice, what + ": the domain has no such device there");
        status = kStatusFailed;
    } else {
        // A SATA disk is registered as direct or, behind an expander, as STP; everything else is
        // SAS.
        uint8_t want =
            reach->sata ? (reach->direct ? kRegTypeDirectSata : kRegTypeStp) : kRegTypeSas;
        uint8_t portRate = sasRateCode(ports_[r.portId].rate);
        if (r.deviceType != want) {
            error(ErrorKind::UnknownDevice, what + ": device type " + std::to_string(r.deviceType) +
                                                " for a " + nodeKindName(reach->node.kind) +
                                                ", not " + std::to_string(want));
            status = kRegTypeNotValid;
        } else if (want == kRegTypeDirectSata &&
                   !(r.phyId < kPhys && (ports_[r.portId].mask & (1u << r.phyId)))) {
            ctx.refuse(what + ": phy " + std::to_string(r.phyId) + " is not a phy of the port");
            status = kRegInvalidPhy;
        } else if ((existing = handleOf(r.address, r.portId)) != nullptr) {
            error(ErrorKind::AlreadyRegistered,
                  what + ": registered already as " + hex(existing->handle));
            status = kRegAlreadyRegistered;
        }
        bool rateKnown = r.linkRate >= 8 && r.linkRate <= 10;
        // A SATA disk behind an expander is registered with the rate of its
        // own link, which the port's rate does not bound.
        bool stp = want == kRegTypeStp;
        // A directly attached device runs at the port's own rate, so the codes must be equal. A
        // SAS device behind an expander may be slower: on a port with code 10 it may state 8, 9 or
        // 10, on one with code 9 not 10.
        if (rateKnown && !stp && (reach->direct ? r.linkRate != portRate : r.linkRate > portRate)) {
            ctx.refuse(what + ": link rate " + std::to_string(r.linkRate) + " against the port's " +
                       std::to_string(portRate));
        }
    }

    bool withHandle = status == kStatusOk || status == kRegAlreadyRegistered;
    // A fault can be set for an address. With times at 2 it applies to the first two
    // registrations, with 0 to all of them. It replaces the status found by the checks, good or
    // bad.
    auto knob = knobs_.registration.find(r.address);
    if (knob != knobs_.registration.end()) {
        unsigned& uses = knobUses_[r.address];
        if (knob->second.times == 0 || uses < knob->second.times) {
            uses++;
            status = knob->second.status;
            withHandle =
                status == kStatusOk || status == kRegAlreadyRegistered || knob->second.withHandle;
        }
    }
    // Applied after the fault for the address and therefore stronger. If it changes the status,
    // the choice about the handle is made anew and the fault's withHandle no longer counts.
    uint32_t knobbed = ctx.status(status);
    if (knobbed != status) {
        status = knobbed;
        withHandle = status == kStatusOk || status == kRegAlreadyRegistered;
    }
    bool live = status == kStatusOk || status == kRegAlreadyRegistered;
    if (withHandle && !live) {
        // A refusal that names a handle (a fault knob): the number is in the
        // answer, but the controller keeps no such device.
        r.handle = knobs_.handleBase + handlesGiven_++;
    } else if (withHandle) {
        if (existing != nullptr) {
            r.handle = existing->handle;
        } else {
            DeviceHandle h;
            h.handle = knobs_.handleBase + handlesGiven_++;
            // Numbers are handed out by a running counter; the loop passes over one that is still
            // in use.
            while (handles_.count(h.handle)) {
                h.handle = knobs_.handleBase + handlesGiven_++;
            }
            h.address = r.address;
            h.portId = r.portId;
            h.deviceId = r.deviceId;
            h.deviceType = r.deviceType;
            // A status forced to success can get here without a device having been found, in which
            // case the handle refers to no node.
            h.node = reach ? reach->node : NodeRef{};
            h.state = kDeviceOperational;
            handles_[h.handle] = h;
            r.handle = h.handle;
        }
    }
    r.status = status;
    registrations_.push_back(r);
    // A delay set for the address holds back the answer only; the handle exists from this moment
    // on.
    auto delay = knobs_.registrationDelayUs.find(r.address);
    ctx.post(kOutboundDevRegist, answer({cmd.tag(), status, r.handle}),
             delay != knobs_.registrationDelayUs.end() ? delay->second : 0);
}

// DEREG_DEV: word 1 the handle, word 2 the port id.
void Domain::deregDev(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    DeregistrationRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.handle = cmd.word(1);
    r.portId = cmd.word(2);
    requireZero(ctx, 12, "DEREG_DEV");
    uint32_t status = kStatusOk;
    auto it = handles_.find(r.handle);
    if (it == handles_.end()) {
        error(ErrorKind::UnknownHandle, "DEREG_DEV of handle " + hex(r.handle));
        status = kStatusInvalidHandle;
    } else if (it->second.portId != r.portId) {
        ctx.refuse("DEREG_DEV of handle " + hex(r.handle) + " names " + portName(r.portId) +
                   ", registered on " + portName(it->second.portId));
    }
    status = ctx.status(status);
    // The status may have been forced to success for an unknown handle, so the iterator is tested
    // again before the erase.
    if (status == kStatusOk && it != handles_.end()) {
        handles_.erase(it);
    }
    r.status = status;
    deregistrations_.push_back(r);
    ctx.post(kOutboundDeregDev, answer({cmd.tag(), status}));
}

// LOCAL_PHY_CNTRL: word 1 = phy id | operation << 8. A hard reset (2) or a
// link reset (1) bounces the link; 1 on a disk that holds spin-up releases
// it; 0x10, 0x12 and 0x20 are taken without effect.
void Domain::localPhyControl(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    uint32_t w1 = cmd.word(1);
    PhyControlRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.phy = w1 & 0xF;
    r.op = static_cast<uint8_t>(w1 >> 8);
    if (w1 & 0xFFFF00F0u) {
        ctx.refuse("LOCAL_PHY_CNTRL word 1 " + hex(w1) + " has bits outside 0-3 and 8-15");
    }
    requireZero(ctx, 8, "LOCAL_PHY_CNTRL");
    uint32_t status = kStatusOk;
    static const uint8_t kOps[] = {kPhyLinkReset, kPhyHardReset, 0x10, 0x12, 0x20};
    if (std::find(std::begin(kOps), std::end(kOps), r.op) == std::end(kOps)) {
        ctx.refuse("LOCAL_PHY_CNTRL operation " + hex(r.op));
        status = kStatusFailed;
    } else if (r.phy >= kPhys) {
        error(ErrorKind::PhyState, "LOCAL_PHY_CNTRL for " + phyName(r.phy));
        status = kStatusFailed;
    } else if (!phys_[r.phy].started) {
        error(ErrorKind::PhyState, "LOCAL_PHY_CNTRL for " + phyName(r.phy) + ", not started");
        status = kStatusFailed;
    }
    status = ctx.status(status);
    r.status = status;
    phyControls_.push_back(r);
    ctx.post(kOutboundLocalPhyControl, answer({cmd.tag(), w1, status}));
    if (status != kStatusOk || (r.op != kPhyLinkReset && r.op != kPhyHardReset)) {
        return;
    }
    unsigned phy = r.phy;
    bool hardReset = r.op == kPhyHardReset;
    // Waiting for the answer's latency puts the answer ahead of the events that the reset causes.
    // The link state is read when the action runs, as it may have changed since the command.
    c_.scheduler().at(c_.now() + c_.queues().knobs().answerLatencyUs, owner::kLink,
                      [this, phy, hardReset] {
                          PhyRt& s = phys_[phy];
                          if (!hardReset && s.link == LinkState::SpinUpHold) {
                              // Remembering the spin-up is what lets the next tryLinkUp pass the
                              // hold. The link goes to down because attempts start from there, and
                              // the raised generation must be in place before the link-up is
                              // scheduled.
                              s.spunUp = true;
                              s.link = LinkState::Down;
                              s.generation++;
                              scheduleLinkUp(phy, knobs_.spinUpUs);
                          } else {
                              // A hard reset counts as requested by the host and leaves the port's
                              // devices non-operational if the port loses its last phy; a link
                              // reset does not touch them. A hard reset of a disk in spin-up hold
                              // leads back into the hold.
                              bounce(phy, hardReset);
                          }
                      });
}

// SET_DEVICE_STATE: word 1 the handle, word 2 the new state. Answered with
// the status, the handle and old state << 4 | new state.
void Domain::setDeviceState(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    DeviceStateRecord r;
    r.timeUs = c_.now();
    r.tag = cmd.tag();
    r.handle = cmd.word(1);
    r.state = cmd.word(2);
    requireZero(ctx, 12, "SET_DEVICE_STATE");
    uint32_t status = kStatusOk;
    auto it = handles_.find(r.handle);
    if (it == handles_.end()) {
        error(ErrorKind::UnknownHandle, "SET_DEVICE_STATE of handle " + hex(r.handle));
        status = kStatusInvalidHandle;
    } else if (r.state == 0 || r.state > 0xF) {
        ctx.refuse("SET_DEVICE_STATE to state " + hex(r.state));
        status = kStatusFailed;
    }
    status = ctx.status(status);
    // The old state is reported whenever the handle is known, even if the change fails; the new
    // one is stored on success only.
    if (it != handles_.end()) {
        r.oldState = it->second.state;
        if (status == kStatusOk) {
            it->second.state = static_cast<uint8_t>(r.state);
        }
    }
    r.status = status;
    deviceStates_.push_back(r);
    ctx.post(kOutboundSetDeviceState,
             answer({cmd.tag(), status, r.handle, uint32_t(r.oldState) << 4 | (r.state & 0xF)}));
}

} // namespace model
