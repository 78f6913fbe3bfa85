// The SAS domain behind the controller's phys, as its firmware presents it:
// phys that the host starts (PHY_START), links that come up with the right
// phy-up event for what they reach and go down again, ports that the model
// numbers (phys that reach one SAS address share a port id), registration
// handles, and the hardware events a test or the front end drives (unplug,
// replug, port recovery and reset time-outs, BROADCAST_CHANGE, phy errors,
// HARD_RESET_RECEIVED, raw events). It answers PHY_START, PORT_CONTROL,
// SAS_HW_EVENT_ACK, DEV_REGIST, DEREG_DEV, LOCAL_PHY_CNTRL and
// SET_DEVICE_STATE through the controller's answer registry, checks what the
// host sent, records it, and keeps the acknowledgements the host owes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/errors.h"
#include "model/topology.h"

namespace model {

class Controller;
class AnswerContext;

// Inbound opcodes the domain answers, and the outbound opcodes it uses.
constexpr uint16_t kInboundPhyStart = 4;
constexpr uint16_t kInboundDeregDev = 16;
constexpr uint16_t kInboundDevRegist = 22;
constexpr uint16_t kInboundLocalPhyControl = 25;
constexpr uint16_t kInboundHwEventAck = 37;
constexpr uint16_t kInboundPortControl = 39;
constexpr uint16_t kInboundSetDeviceState = 42;
constexpr uint16_t kOutboundHwEvent = 4;
constexpr uint16_t kOutboundLocalPhyControl = 7;
constexpr uint16_t kOutboundDevRegist = 10;
constexpr uint16_t kOutboundDeregDev = 11;
constexpr uint16_t kOutboundHwEventAck = 31;
constexpr uint16_t kOutboundPortControl = 32;
constexpr uint16_t kOutboundSetDeviceState = 38;

// Hardware event types (bits 8-23 of HW_EVENT word 0).
namespace hwevent {
constexpr uint16_t kPhyStopStatus = 0x03;
constexpr uint16_t kSasPhyUp = 0x04;
constexpr uint16_t kSataPhyUp = 0x05;
constexpr uint16_t kSataSpinupHold = 0x06;
constexpr uint16_t kPhyDown = 0x07;
constexpr uint16_t kBroadcastChange = 0x09;
constexpr uint16_t kBroadcastSes = 0x0B;
constexpr uint16_t kPhyErrInboundCrc = 0x0C;
constexpr uint16_t kHardResetReceived = 0x0D;
constexpr uint16_t kIdFrameTimeout = 0x0F;
constexpr uint16_t kBroadcastExp = 0x10;
constexpr uint16_t kPhyStartStatus = 0x11;
constexpr uint16_t kPhyErrInvalidDword = 0x12;
constexpr uint16_t kPhyErrDisparity = 0x13;
constexpr uint16_t kPhyErrCodeViolation = 0x14;
constexpr uint16_t kPhyErrLossOfDwordSync = 0x15;
constexpr uint16_t kPhyErrPhyResetFailed = 0x16;
constexpr uint16_t kPortRecoveryTimerTmo = 0x17;
constexpr uint16_t kPortRecover = 0x18;
constexpr uint16_t kPortResetTimerTmo = 0x19;
constexpr uint16_t kPortResetComplete = 0x20;
constexpr uint16_t kBroadcastAsynch = 0x21;
// BROADCAST_CHANGE and the phy error events want an acknowledgement at once.
bool wantsAck(uint16_t event);
bool isPhyError(uint16_t event);
} // namespace hwevent

// Port states of HW_EVENT word 2 bits 0-3.
enum class PortState : uint8_t { Valid = 1, LostComm = 2, InReset = 4, Invalid = 8 };

// A HW_EVENT payload, field by field.
struct HwEvent {
    uint8_t portId = 0;        // word 0 bits 0-3
    uint8_t phyId = 0;         // bits 4-7
    uint16_t event = 0;        // bits 8-23
    uint8_t status = 0;        // bits 24-27
    uint8_t linkRate = 0;      // bits 28-31 (1 1.5 Gbit/s, 2 3 Gbit/s, 4 6 Gbit/s)
    uint32_t param = 0;        // word 1
    uint8_t portState = 0;     // word 2 bits 0-3
    uint8_t phyNumInPort = 0;  // word 2 bits 4-7
    std::vector<uint8_t> body; // payload bytes from offset 12 on

    uint32_t word0() const;
    uint32_t word2() const;
    std::vector<uint8_t> payload() const;
    static HwEvent decode(const std::vector<uint8_t>& payload);
    // SAS_PHY_UP: the attached IDENTIFY frame; SATA_PHY_UP: the remote
    // address words (offsets 24, 28) and the D2H FIS (offset 40).
    std::vector<uint8_t> identifyFrame() const;
    uint64_t sataRemoteAddress() const;
    std::vector<uint8_t> sataFis() const;
};

// Rate code of the event from a single rate bit, and the SAS link-rate code
// (8, 9, 10) the host derives from it.
uint8_t eventRate(uint8_t rateBit);
uint8_t sasRateCode(uint8_t eventRate);

enum class PortIdPolicy {
    LowestFree, // the lowest free port id
    PhyId,      // the phy's own number when free, else the lowest free
};

// A scripted registration answer for one SAS address.
struct RegistrationKnob {
    uint32_t status = 0;
    bool withHandle = false; // a failure whose answer names a handle the controller does not keep;
                             // status 2 always carries the live one
    unsigned times = 0;      // the knob applies to this many registrations; 0: to all
};

struct DomainKnobs {
    uint64_t linkUpUs = 50; // after the PHY_START answer's latency, the phy-up event
    std::array<uint64_t, kPhys> linkUpDelayUs{}; // more time a phy's first link takes
    uint64_t bounceUs = 1000;                    // a reset link stays down this long
    uint64_t spinUpUs = 2000;                    // from the spin-up release to SATA_PHY_UP
    PortState bounceState = PortState::InReset;  // the PHY_DOWN of a reset link
    // Port recovery and reset timers: after the last PHY_DOWN with LOSTCOMM
    // (IN_RESET) and no link back, the firmware declares the port gone with
    // PORT_RECOVERY_TIMER_TMO (PORT_RESET_TIMER_TMO) after the time that
    // PORT_CONTROL set, in units of portTimerUnitUs.
    bool autoPortTimeouts = true;
    uint64_t portTimerUnitUs = 100000;
    uint32_t defaultRecoveryTime = 20;
    uint32_t defaultResetTime = 3;
    unsigned eventQueue = 0; // the outbound queue of unsolicited hardware events
    // Hardware events are kept back (the domain's state moves on as if they
    // were posted) until releaseWithheldEvents: the host hears of them late.
    bool withholdEvents = false;
    PortIdPolicy portIds = PortIdPolicy::LowestFree;
    uint32_t handleBase = 0x4000;                      // handles are handleBase + n, never reused
    std::array<uint32_t, kPhys> phyStartStatus{};      // PHY_START_STATUS per phy (0 starts it)
    std::map<uint64_t, RegistrationKnob> registration; // by SAS address
    // The registration answers for an address come this much later.
    std::map<uint64_t, uint64_t> registrationDelayUs;
};

// ---- what the domain records ------------------------------------------------------------------

struct PhyStartRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    unsigned phy = 0;
    uint8_t linkWord = 0; // bits 0-2 rates, 4-5 modes
    uint64_t localAddress = 0;
    std::array<uint8_t, 28> frame{};
    uint32_t status = 0;
};

struct PortControlRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint8_t op = 0;
    uint8_t portId = 0;
    uint32_t param0 = 0, param1 = 0;
    uint32_t status = 0;
};

struct AckRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint8_t portId = 0, phyId = 0;
    uint16_t event = 0;
    uint32_t param0 = 0, param1 = 0;
    bool expected = false; // it matched an acknowledgement the host owed
};

struct RegistrationRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint8_t portId = 0;
    uint8_t phyId = 0;      // word 1 bits 4-7
    uint8_t flags = 0;      // word 2 bits 0-2
    uint8_t linkRate = 0;   // word 2 bits 24-27
    uint8_t deviceType = 0; // word 2 bits 28-29: 1 SAS or SMP, 2 direct SATA, 0 STP
    uint32_t itNexusTimeout = 0;
    uint64_t address = 0;
    uint16_t deviceId = 0;
    uint32_t status = 0;
    uint32_t handle = 0;
};

struct DeregistrationRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0;
    uint32_t portId = 0;
    uint32_t status = 0;
};

struct PhyControlRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint8_t phy = 0;
    uint8_t op = 0;
    uint32_t status = 0;
};

struct DeviceStateRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0;
    uint32_t state = 0;
    uint8_t oldState = 0;
    uint32_t status = 0;
};

struct EventRecord {
    uint64_t timeUs = 0;
    HwEvent event;
};

// An acknowledgement the host owes: BROADCAST_CHANGE and phy errors at once,
// the PHY_DOWN of a port that is gone (deferred) when its devices are gone.
struct OwedAck {
    uint64_t sinceUs = 0;
    uint8_t portId = 0, phyId = 0;
    uint16_t event = 0;
    bool portZeroAccepted = false; // the event named no port the host could know
    bool deferred = false;
};

// ---- state views ------------------------------------------------------------------------------

enum class LinkState {
    Down,
    Up,
    SpinUpHold,     // a SATA disk waits for the host to release its spin-up
    WaitingForPort, // up, but every port id is taken; comes up when one is freed
};

struct PhyView {
    bool started = false;
    uint8_t linkWord = 0;
    uint64_t localAddress = 0;
    bool connected = true;
    LinkState link = LinkState::Down;
    int portId = -1;
    uint8_t rate = 0; // event rate code of the link (1, 2, 4), 0 when down
    uint64_t attachedAddress = 0;
    bool noCommonLink = false; // the last try found no common rate or mode
};

enum class PortPhase {
    Free,
    Up,         // at least one phy up
    Down,       // last phy down with PORT_VALID: the port id stays with its address
    Recovering, // last phy down with PORT_LOSTCOMM
    Resetting,  // last phy down with PORT_IN_RESET
    Gone,       // the port is gone; its id is free once the PHY_DOWN is acknowledged
};

const char* portPhaseName(PortPhase phase);

struct PortView {
    PortPhase phase = PortPhase::Free;
    uint64_t address = 0;
    uint8_t phyMask = 0;
    unsigned lastPhy = 0;
    bool sata = false;
    uint8_t rate = 0;                         // event rate code of the first phy up
    uint32_t recoveryTime = 0, resetTime = 0; // as PORT_CONTROL set them (0: not set)
};

struct DeviceHandle {
    uint32_t handle = 0;
    uint64_t address = 0;
    uint8_t portId = 0;
    uint16_t deviceId = 0;
    uint8_t deviceType = 0; // as registered
    NodeRef node;           // the topology's device (None when the domain has none)
    uint8_t state = 1;      // the device state SET_DEVICE_STATE changes
};

class Domain {
  public:
    Domain(Controller& controller, Topology topology);

    DomainKnobs& knobs() { return knobs_; }
    const Topology& topology() const { return topo_; }
    Topology& mutableTopology() { return topo_; } // device data and identities; not links
    // Replaces the topology: a phy whose link now reaches something else goes
    // down (PORT_INVALID) and comes up again with what it reaches.
    void setTopology(Topology topology);

    // ---- events, each at now + inUs in virtual time ---------------------------------------------
    // The phy's link is lost (PHY_DOWN with `state` when it was up). The last
    // phy of a port with PORT_LOSTCOMM or PORT_IN_RESET leaves the port
    // waiting for the link (replug: PORT_RECOVER or PORT_RESET_COMPLETE) or
    // the time-out; PORT_INVALID leaves it gone until the PHY_DOWN is
    // acknowledged.
    void unplug(unsigned phy, PortState state, uint64_t inUs = 0);
    // The link is back: the phy-up event, or the port's return.
    void replug(unsigned phy, uint64_t inUs = 0);
    // The device with this SAS address is pulled out of the domain (its
    // links lost with PORT_INVALID) or plugged (back) in. Behind an
    // expander the expander's phys to it go absent (or come back), its
    // change count moves on, and it reports the change with
    // BROADCAST_CHANGE on every port that reaches it. False when no
    // controller phy and no expander phy is linked to such a device.
    bool pull(uint64_t address, uint64_t inUs = 0);
    bool plug(uint64_t address, uint64_t inUs = 0);
    // The recovery or reset timer of the port whose last phy this was runs out now.
    void expirePortTimer(unsigned phy, uint64_t inUs = 0);
    void broadcastChange(unsigned phy, uint64_t inUs = 0);
    // `event`: one of the phy error events (0x0C, 0x12-0x16).
    void phyError(unsigned phy, uint16_t event, uint64_t inUs = 0);
    // The attached device hard-reset the link; port state 1 when the phy is in a port, else 0.
    void hardResetReceived(unsigned phy, uint64_t inUs = 0);
    // Any HW_EVENT as given. An acknowledgement is owed when `ackOwed` says
    // so, by default when the event wants one and its port state is not 8.
    void rawEvent(const HwEvent& event, uint64_t inUs = 0, std::optional<bool> ackOwed = {});
    // Posts the events kept back by knobs().withholdEvents, oldest first;
    // the number posted.
    size_t releaseWithheldEvents();

    // ---- state ----------------------------------------------------------------------------------
    PhyView phy(unsigned phy) const;
    PortView port(unsigned portId) const;
    const std::vector<OwedAck>& owedAcks() const { return owed_; }
    const std::map<uint32_t, DeviceHandle>& handles() const { return handles_; }
    const DeviceHandle* handleOf(uint64_t address, unsigned portId) const;

    // ---- routing --------------------------------------------------------------------------------
    // One hop of a connection: leaving expander `expander` on `phys` (a wide
    // link has several) towards the next node.
    struct Hop {
        unsigned expander = 0;
        std::vector<unsigned> phys;
    };
    // The hops from the port's attached expander down to `node` (none when
    // the port reaches it directly); false when the port does not reach it.
    bool pathTo(unsigned portId, NodeRef node, std::vector<Hop>& hops) const;
    // What opening a connection from the port to `node` meets: 0, or 20
    // (SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION) when the node is not reached or
    // a hop leaves an expander whose route table is configured from outside
    // through table-routed phys that do not all hold the node's address (or
    // through a direct-routed phy).
    uint32_t openConnection(unsigned portId, NodeRef node) const;
    // The controller's status of a command to a device behind the port
    // while the port is not up: PORT_IN_RESET while it resets or recovers,
    // NO_DEVICE otherwise; 0 while it is up.
    uint32_t portStatus(unsigned portId) const;
    // portStatus, and once the port is up why no connection to `node` opens
    // through it (openConnection); 0 when one opens.
    uint32_t connectionStatus(unsigned portId, NodeRef node) const;
    // One phy that is up for every port that reaches `node`.
    std::vector<unsigned> physReaching(NodeRef node) const;

    // ---- records --------------------------------------------------------------------------------
    const std::vector<PhyStartRecord>& phyStarts() const { return phyStarts_; }
    const std::vector<PortControlRecord>& portControls() const { return portControls_; }
    const std::vector<AckRecord>& acks() const { return acks_; }
    const std::vector<RegistrationRecord>& registrations() const { return registrations_; }
    const std::vector<DeregistrationRecord>& deregistrations() const { return deregistrations_; }
    const std::vector<PhyControlRecord>& phyControls() const { return phyControls_; }
    const std::vector<DeviceStateRecord>& deviceStates() const { return deviceStates_; }
    // The hardware events the domain posted on its own (PHY_START_STATUS is
    // PHY_START's answer and goes through its knobs; it is not here).
    const std::vector<EventRecord>& events() const { return events_; }
    void clearRecords();

    // ---- from the firmware ----------------------------------------------------------------------
    // The firmware restarted or the host's session ended: phys stop, ports,
    // handles and owed acknowledgements are forgotten; the topology stays.
    void firmwareRestarted();

  private:
    struct PhyRt {
        bool started = false;
        uint8_t linkWord = 0;
        uint64_t localAddress = 0;
        bool connected = true;
        bool spunUp = false;
        LinkState link = LinkState::Down;
        int port = -1;
        uint8_t rate = 0;
        uint64_t address = 0;
        bool noCommonLink = false;
        uint64_t generation = 0; // scheduled link changes of an older generation are void
    };
    struct PortRt {
        PortPhase phase = PortPhase::Free;
        uint64_t address = 0;
        uint8_t mask = 0;
        unsigned lastPhy = 0;
        bool sata = false;
        uint8_t rate = 0;
        uint32_t recoveryTime = 0, resetTime = 0;
        uint64_t generation = 0; // a port timer of an older generation is void
    };
    // What a phy reaches, as its phy-up shows it.
    struct Far {
        NodeRef node;
        bool sata = false;
        bool spinUpHold = false;
        uint64_t address = 0;
    };
    struct Reach {
        NodeRef node;
        bool direct = false;
        bool sata = false;
    };

    // Answers.
    void phyStart(AnswerContext& ctx);
    void portControl(AnswerContext& ctx);
    void hwEventAck(AnswerContext& ctx);
    void devRegist(AnswerContext& ctx);
    void deregDev(AnswerContext& ctx);
    void localPhyControl(AnswerContext& ctx);
    void setDeviceState(AnswerContext& ctx);
    void requireZero(AnswerContext& ctx, size_t from, const char* what);

    // The link layer.
    Far farEnd(unsigned phy) const;
    void tryLinkUp(unsigned phy);
    void comeUp(unsigned phy, const Far& far);
    void linkLost(unsigned phy, PortState state, bool hostReset);
    void bounce(unsigned phy, bool hostReset);
    void scheduleLinkUp(unsigned phy, uint64_t delayUs);
    bool setPresentBehindExpanders(uint64_t address, bool present, uint64_t inUs);
    void armPortTimer(unsigned portId);
    void portTimerExpired(unsigned portId);
    int freePortId(unsigned phy) const;
    void releasePort(unsigned portId);
    void retryWaitingPhys();
    bool portHeld(const PortRt& p) const;
    std::optional<Reach> reachable(unsigned portId, uint64_t address) const;
    std::vector<uint8_t> identifyFrame(const Far& far, uint8_t remotePhy) const;
    uint64_t sataAddress(unsigned phy) const;

    void post(const HwEvent& event, std::optional<bool> ackOwed = {});
    void script(uint64_t inUs, std::function<void()> action);
    bool checkPhy(unsigned phy, const char* what);
    void error(ErrorKind kind, const std::string& text);

    Controller& c_;
    DomainKnobs& knobs_;
    Topology topo_;
    std::array<PhyRt, kPhys> phys_{};
    std::array<PortRt, kPhys> ports_{};
    std::vector<OwedAck> owed_;
    std::vector<std::pair<HwEvent, std::optional<bool>>> withheld_;
    std::map<uint32_t, DeviceHandle> handles_;
    uint32_t handlesGiven_ = 0;
    std::map<uint64_t, unsigned> knobUses_;

    std::vector<PhyStartRecord> phyStarts_;
    std::vector<PortControlRecord> portControls_;
    std::vector<AckRecord> acks_;
    std::vector<RegistrationRecord> registrations_;
    std::vector<DeregistrationRecord> deregistrations_;
    std::vector<PhyControlRecord> phyControls_;
    std::vector<DeviceStateRecord> deviceStates_;
    std::vector<EventRecord> events_;
};

} // namespace model
