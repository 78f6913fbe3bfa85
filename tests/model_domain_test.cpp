// The SAS domain model driven through the controller's queues without the
// driver: PHY_START answered with its status and then the phy-up event of
// what the phy reaches, the link word against the far end, port ids and wide
// ports, the unplug / replug / time-out sequences of every port state with
// the acknowledgements they leave owed, and the device and phy commands
// (registration and handles, PORT_CONTROL, LOCAL_PHY_CNTRL, SET_DEVICE_STATE).
#include <gtest/gtest.h>

#include <string>

#include "model/host_rig.h"
#include "support/iomb_bytes.h"
#include "support/model_rig.h"

using namespace model;

using hbatest::be32;
using hbatest::kHba;
using hbatest::phyStart;
using hbatest::wordBytes;

namespace {

// Far-end addresses for the tests. The host groups phys into ports by the address they reach, so
// these must differ from one another; phys given the same one end up in one port.
constexpr uint64_t kDiskA = 0x5000C50000000001ull;
constexpr uint64_t kDiskB = 0x5000C50000000002ull;
constexpr uint64_t kExpander = 0x500605B0000000EEull;

// One controller with its host side. Commands go in through inbound queue 0, and run() moves what
// came back on outbound queue 0 into events and answers. Both vectors grow until clear(), so a
// test that checks sizes or indexes clears first or counts from bring-up.
struct Rig {
    explicit Rig(const Topology& topology = {}, const DomainKnobs& knobs = {})
        : rig(config(topology, knobs)) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor. A failed bring-up is therefore reported but the test
        // goes on.
        EXPECT_EQ(rig.bringUp(), 0);
        rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0);
        // Drops whatever was recorded up to here, so that the checks for an empty error list speak
        // only of what the test itself sends.
        c().errors().clear();
    }
    // Static because the constructor's initialiser list calls it before the HostRig member exists.
    static ControllerConfig config(const Topology& topology, const DomainKnobs& knobs) {
        ControllerConfig cfg;
        cfg.interruptMode = InterruptMode::Legacy;
        cfg.topology = topology;
        cfg.domain = knobs;
        return cfg;
    }
    Controller& c() { return rig.c(); }
    Domain& d() { return rig.c().domain(); }

    // The tag is 0x100 + phy, so the status answer can be traced to its phy: phy 3 gives 0x103. In
    // the default link word 0x37 the low three bits are the allowed rates, 0x10 allows SAS and
    // 0x20 allows SATA. The assertion leaves only this helper on failure, not the calling test.
    void start(unsigned phy, uint8_t linkWord = 0x37) {
        ASSERT_TRUE(rig.postInbound(0, kInboundPhyStart, phyStart(0x100 + phy, phy, linkWord)));
    }
    // Posts the starts in phy order and lets no time pass, so the caller has to follow with run().
    // Port numbering and the order of the phy-ups in the tests depend on this order.
    void startAll() {
        for (unsigned phy = 0; phy < kPhys; phy++) {
            start(phy);
        }
    }
    // Starts the phys and lets their links come up.
    void up(std::initializer_list<unsigned> phys, uint64_t us = 1000) {
        for (unsigned phy : phys) {
            start(phy);
        }
        run(us);
    }
    // Only posts. Several commands can be queued this way before one run(), and their answers are
    // then checked in the order they were posted.
    void command(uint16_t opcode, const std::vector<uint32_t>& words) {
        ASSERT_TRUE(rig.postInbound(0, opcode, wordBytes(words)));
    }
    // Lets `us` pass and takes what arrived: hardware events apart from the other answers.
    void run(uint64_t us = 1000) {
        // Time has to pass before the drain, since answers and link events are due only after
        // their latencies. Draining first would leave them for the next run().
        rig.stall(us);
        for (TakenMessage& m : rig.drain(0)) {
            if (m.opcode == kOutboundHwEvent) {
                events.push_back(HwEvent::decode(m.payload));
            } else {
                answers.push_back(std::move(m));
            }
        }
    }
    // The events other than PHY_START_STATUS.
    std::vector<HwEvent> linkEvents() const {
        // Returns copies, so the result stays valid when a later run() makes events grow.
        std::vector<HwEvent> out;
        for (const HwEvent& e : events) {
            if (e.event != hwevent::kPhyStartStatus) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Forgets only what the host side has taken. The model's own records, such as d().events(),
    // owedAcks() and errors(), are left as they are, so their counts still include what happened
    // before.
    void clear() {
        events.clear();
        answers.clear();
    }
    // Word 1 holds the port in bits 0 to 3, the phy from bit 4 and the event code from bit 8.
    // Acknowledging PHY_DOWN (0x07) of phy 4 on port 0 gives 0x740. The tag 0x900 comes back as
    // word 0 of the answer.
    void ack(unsigned port, unsigned phy, uint16_t event) {
        command(kInboundHwEventAck, {0x900, port | phy << 4 | uint32_t(event) << 8, 0, 0});
    }

    HostRig rig;
    // Hardware events in order of arrival, PHY_START statuses included; linkEvents() leaves those
    // out.
    std::vector<HwEvent> events;
    std::vector<TakenMessage> answers;
};

// Disk A on one phy.
Topology sasDiskOn(unsigned phy) {
    Topology t;
    t.attachSasDisk(phy, kDiskA);
    return t;
}

// An expander on two phys from `phy`.
Topology expanderOn(unsigned phy) {
    Topology t;
    // Both phys reach the same address, so they join one port. The wide-port tests rely on that
    // and on it being the first port, id 0.
    t.attachExpander(phy, 2, kExpander, 12);
    return t;
}

// Text for failure messages. gtest evaluates what is streamed into an assertion only when it
// fails, so passing tests do not pay for it. snprintf cuts an overlong line instead of running
// past the buffer.
std::string text(const std::vector<HwEvent>& events) {
    std::string out;
    for (const HwEvent& e : events) {
        char line[80];
        std::snprintf(line, sizeof(line), "[event %02x port %u phy %u state %u n %u rate %u] ",
                      e.event, e.portId, e.phyId, e.portState, e.phyNumInPort, e.linkRate);
        out += line;
    }
    return out;
}

// ---- PHY_START and the phy-up of each kind of attachment ------------------------------------

struct AttachCase {
    // The test looks at phy 3 alone, so build has to attach there. It gets an empty topology,
    // which is why the cases can reach their node at index 0.
    const char* name;
    std::function<void(Topology&)> build;
    uint16_t upEvent; // 0: no link event
};

class ModelDomainPhyUpTest : public testing::TestWithParam<AttachCase> {};

// Starts phy 3 and checks two things in order: the status answer, which comes for every kind of
// attachment, then the single link event with the contents that kind calls for. The expected
// values are read back from the topology, so one body serves all the cases.
TEST_P(ModelDomainPhyUpTest, PhyStartIsAnsweredWithItsStatusThenThePhyUpOfWhatThePhyReaches) {
    const AttachCase& k = GetParam();
    Topology t;
    k.build(t);
    Rig r(t);
    r.start(3);
    // Taken before any time passes, as the base for the exact time of the phy-up below.
    uint64_t posted = r.rig.clock.nowUs();
    r.run(5000);

    ASSERT_GE(r.events.size(), 1u);
    const HwEvent& status = r.events[0];
    // Phy 3 from bit 4 and event 0x11 from bit 8 make 0x1130. The port, status and rate fields are
    // zero, so comparing the whole word also proves that nothing else is set.
    EXPECT_EQ(status.word0(), 3u << 4 | 0x11u << 8);
    EXPECT_EQ(status.param, 0x103u);
    // The model's own log of posted link events. PHY_START statuses are not in it, so it holds one
    // entry here while the host has received two messages.
    const std::vector<EventRecord>& posts = r.d().events();
    std::vector<HwEvent> link = r.linkEvents();
    // With nothing attached the status is the only message, and there is no link event left to
    // decode.
    if (k.upEvent == 0) {
        EXPECT_TRUE(link.empty()) << text(link);
        EXPECT_TRUE(posts.empty());
        return;
    }
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(link.size(), 1u) << text(link);
    const HwEvent& up = link[0];
    EXPECT_EQ(up.event, k.upEvent);
    EXPECT_EQ(up.phyId, 3u);
    EXPECT_EQ(up.status, 0u);
    // The model posts the phy-up linkUpUs after the answer's latency.
    EXPECT_EQ(posts.back().timeUs, posted + 5 + 10 + 50);

    if (k.upEvent == hwevent::kSasPhyUp) {
        EXPECT_EQ(up.portId, 0u);
        EXPECT_EQ(up.linkRate, 4u); // 6 Gbit/s
        // Port state 1 (valid) in the low nibble and the number of phys in the port from bit 4:
        // one phy gives 0x11.
        EXPECT_EQ(up.word2(), 0x11u);
        std::vector<uint8_t> f = up.identifyFrame();
        uint64_t address = t.address(t.phys[3].to);
        // A disk reports device type 1. An expander reports its own type, which is what tells the
        // edge and fanout cases apart.
        uint8_t type = t.phys[3].to.kind == NodeKind::SasDisk ? 1 : t.expanders[0].deviceType;
        EXPECT_EQ(f[0], type << 4);
        EXPECT_EQ(f[2], 0u);
        // The target protocol bits: a disk offers SSP and an expander offers SMP. Byte 2, the
        // initiator bits, has to stay zero for both.
        EXPECT_EQ(f[3], type == 1 ? kProtoSsp : kProtoSmp);
        // The address lies in the frame with its highest byte first. For disk A, byte 12 is 0x50
        // (shift 56) and byte 19 is 0x01 (shift 0).
        for (int b = 0; b < 8; b++) {
            EXPECT_EQ(f[12 + b], static_cast<uint8_t>(address >> (56 - 8 * b))) << b;
        }
        EXPECT_EQ(f[20], t.phys[3].remotePhy);
        EXPECT_EQ(r.d().phy(3).attachedAddress, address);
    } else if (k.upEvent == hwevent::kSataPhyUp) {
        // The made-up address: high word = the phy's low word + phy, low word = its high word.
        uint64_t made = uint64_t(uint32_t(kHba) + 3) << 32 | uint32_t(kHba >> 32);
        EXPECT_EQ(up.sataRemoteAddress(), made);
        std::vector<uint8_t> fis = up.sataFis();
        SignatureFis want = t.sataDisks[0].signature;
        // This form of std::equal takes its length from the first range only, so the signature
        // must be at least as long as the FIS in the event.
        EXPECT_TRUE(std::equal(fis.begin(), fis.end(), want.begin()));
        // 0x34 is the type of a device-to-host register FIS, the form in which a SATA device
        // delivers its signature.
        EXPECT_EQ(fis[0], 0x34u);
        EXPECT_EQ(up.word2(), 0x11u);
        // The port keeps the made-up address too. Registering the disk later is matched against
        // it, as a SATA disk has no SAS address of its own.
        EXPECT_EQ(r.d().port(up.portId).address, made);
    } else if (k.upEvent == hwevent::kSataSpinupHold) {
        // A held phy has seen its disk but has no link yet, so no port id is taken until the
        // release.
        EXPECT_EQ(r.d().phy(3).link, LinkState::SpinUpHold);
        EXPECT_EQ(r.d().port(0).phase, PortPhase::Free);
        // The release (local phy control 1) brings the SATA phy-up after the spin-up time.
        r.clear();
        r.command(kInboundLocalPhyControl, {0x77, 3 | 1 << 8});
        r.run(1000);
        ASSERT_EQ(r.answers.size(), 1u);
        EXPECT_EQ(r.answers[0].opcode, kOutboundLocalPhyControl);
        EXPECT_EQ(r.answers[0].word(1), 0x103u);
        // Only the command's answer may have come by now. The disk still has to spin up, so a
        // phy-up here would mean the delay was skipped.
        EXPECT_TRUE(r.events.empty()) << text(r.events);
        // A further full spin-up time on top of the 1000 us already spent, so the phy-up is
        // certainly due.
        r.run(r.c().config().domain.spinUpUs);
        ASSERT_EQ(r.events.size(), 1u) << text(r.events);
        EXPECT_EQ(r.events[0].event, hwevent::kSataPhyUp);
        EXPECT_EQ(r.events[0].phyId, 3u);
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelDomainPhyUpTest,
    testing::Values(
        AttachCase{"Nothing", [](Topology&) {}, 0},
        AttachCase{"SasDisk",
                   [](Topology& t) {
                       // Built by hand so that the link ends at the disk's phy 1. Byte 20 of the
                       // identify frame is then non-zero, and a phy number that was never filled
                       // in would be noticed.
                       NodeRef n = t.add(SasDisk{});
                       t.sasDisks[0].address = kDiskA;
                       t.attach(3, 1, n, 1);
                   },
                   hwevent::kSasPhyUp},
        AttachCase{"EdgeExpander", [](Topology& t) { t.attachExpander(3, 1, kExpander, 12); },
                   hwevent::kSasPhyUp},
        AttachCase{"FanoutExpander",
                   [](Topology& t) {
                       t.attachExpander(3, 1, kExpander, 12);
                       // Changed after attaching, which works because the controller is given the
                       // topology only once build has returned.
                       t.expanders[0].deviceType = kTypeFanoutExpander;
                   },
                   hwevent::kSasPhyUp},
        AttachCase{"SataDisk", [](Topology& t) { t.attachSataDisk(3); }, hwevent::kSataPhyUp},
        AttachCase{"AtapiDevice",
                   [](Topology& t) {
                       t.attachSataDisk(3);
                       // The event code is the same as for a disk. Only the signature differs, and
                       // the test compares the FIS with it.
                       t.sataDisks[0].signature = atapiSignature();
                   },
                   hwevent::kSataPhyUp},
        AttachCase{"SpinUpHold", [](Topology& t) { t.attachSataDisk(3, true); },
                   hwevent::kSataSpinupHold}),
    [](const testing::TestParamInfo<AttachCase>& info) { return info.param.name; });

// What the host sent wrong in PHY_START: each is a model error and the phy
// still gets the status the controller gives.
struct BadStartCase {
    // spoil changes one field of a payload that is otherwise correct. The tag is in bytes 0 to 3,
    // the phy and link word follow from byte 4, and the 32-byte identify frame fills bytes 8 to
    // 39. So p[28] is the frame's byte 20, its phy id, and p[40] is the first byte after the
    // frame.
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    ErrorKind kind;
};

class ModelDomainBadPhyStartTest : public testing::TestWithParam<BadStartCase> {};

TEST_P(ModelDomainBadPhyStartTest, IsAModelError) {
    Rig r(sasDiskOn(0));
    std::vector<uint8_t> p = phyStart(0x55, 0, 0x37);
    GetParam().spoil(p);
    ASSERT_TRUE(r.rig.postInbound(0, kInboundPhyStart, p));
    r.run();
    // One error of the expected kind and, in the next check, one in total: the spoiled field must
    // be reported once and must not set off a second complaint.
    EXPECT_EQ(r.c().errors().count(GetParam().kind), 1u) << r.c().errors().text();
    EXPECT_EQ(r.c().errors().list().size(), 1u) << r.c().errors().text();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ModelDomainBadPhyStartTest,
    testing::Values(BadStartCase{"FrameType", [](std::vector<uint8_t>& p) { p[8] = 0x20; },
                                 ErrorKind::BadCommand},
                    BadStartCase{"InitiatorBits", [](std::vector<uint8_t>& p) { p[10] = 0x08; },
                                 ErrorKind::BadCommand},
                    BadStartCase{"TargetBits", [](std::vector<uint8_t>& p) { p[11] = 0x08; },
                                 ErrorKind::BadCommand},
                    BadStartCase{"FramePhyId", [](std::vector<uint8_t>& p) { p[28] = 1; },
                                 ErrorKind::BadCommand},
                    BadStartCase{"ReservedFrameByte",
                                 [](std::vector<uint8_t>& p) { p[8 + 24] = 1; },
                                 ErrorKind::BadCommand},
                    BadStartCase{"LinkWordReservedBit",
                                 [](std::vector<uint8_t>& p) { p[5] = 0x3F; },
                                 ErrorKind::BadCommand},
                    BadStartCase{"ByteAfterTheFrame", [](std::vector<uint8_t>& p) { p[40] = 1; },
                                 ErrorKind::BadCommand}),
    [](const testing::TestParamInfo<BadStartCase>& info) { return info.param.name; });

// Covers the four statuses in one sequence. The starts of phys 0, 1 and 8 go out together; phy 0
// is started again only after run(), when it is known to be started.
TEST(ModelDomainPhyStart, StatusesFromTheKnobTheRangeAndASecondStart) {
    Topology t;
    t.attachSasDisk(0, kDiskA);
    t.attachSasDisk(1, kDiskB);
    DomainKnobs knobs;
    // Makes the controller refuse phy 1 although its start is correct and a disk is attached, so
    // the refusal is no host error.
    knobs.phyStartStatus[1] = 3;
    Rig r(t, knobs);
    r.start(0);
    r.start(1);
    ASSERT_TRUE(r.rig.postInbound(0, kInboundPhyStart, phyStart(0x108, 8, 0x37)));
    r.run();
    r.start(0);
    r.run();
    std::vector<unsigned> statuses;
    for (const HwEvent& e : r.events) {
        if (e.event == hwevent::kPhyStartStatus) {
            statuses.push_back(e.status);
        }
    }
    // In order of posting: phy 0 starts (0), phy 1 gets the knob's status (3), phy 8 is beyond the
    // last phy (1), and phy 0 is already started (2).
    EXPECT_EQ(statuses, (std::vector<unsigned>{0, 3, 1, 2}));
    std::vector<HwEvent> link = r.linkEvents();
    ASSERT_EQ(link.size(), 1u) << text(link); // only phy 0 started
    EXPECT_EQ(link[0].phyId, 0u);
    // The out-of-range phy and the second start are the host's mistakes. The scripted refusal of
    // phy 1 is not counted.
    EXPECT_EQ(r.c().errors().count(ErrorKind::PhyState), 2u) << r.c().errors().text();
    EXPECT_FALSE(r.d().phy(1).started);
    // Each PHY_START is recorded, the refused ones too, so the list shows what the host sent and
    // not what took effect.
    ASSERT_EQ(r.d().phyStarts().size(), 4u);
    EXPECT_EQ(r.d().phyStarts()[0].localAddress, kHba);
    EXPECT_EQ(r.d().phyStarts()[0].linkWord, 0x37u);
}

TEST(ModelDomainPhyStart, WrongTagKnobReplacesTheTagWordNotTheEventWord) {
    Rig r;
    // Without the knob the answer would carry tag 0x102. The phy id sits in the event word, so it
    // has to survive the replaced tag.
    r.c().answers().knobs(kInboundPhyStart).tag = 0x10000;
    r.start(2);
    r.run();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].event, hwevent::kPhyStartStatus);
    EXPECT_EQ(r.events[0].phyId, 2u);
    EXPECT_EQ(r.events[0].param, 0x10000u);
}

// ---- the link word against what the far end supports ---------------------------------------

struct RateCase {
    // farRates is the mask of rates the far end supports and linkWord is what the host allows.
    // rate is the code reported in the event: 1 for 1.5, 2 for 3 and 4 for 6 Gbit/s.
    const char* name;
    bool sata;
    uint8_t farRates;
    uint8_t linkWord;
    uint8_t rate; // event rate code, 0: no link
};

class ModelDomainLinkRateTest : public testing::TestWithParam<RateCase> {};

// A link needs both a mode the host allows for that kind of disk and a rate in both masks; the
// highest shared rate wins. Where either is lacking, the phy stays down without an event.
TEST_P(ModelDomainLinkRateTest, LinkComesUpAtTheHighestCommonRateOrNotAtAll) {
    const RateCase& k = GetParam();
    Topology t;
    // Only the SAS disk is given an address. For a directly attached SATA disk the controller
    // makes one up from its own.
    NodeRef n = k.sata ? t.add(SataDisk{}) : t.add(SasDisk{});
    if (!k.sata) {
        t.sasDisks[0].address = kDiskA;
    }
    ASSERT_TRUE(t.attach(0, 1, n, 0, k.farRates));
    Rig r(t);
    r.start(0, k.linkWord);
    r.run(5000);
    std::vector<HwEvent> link = r.linkEvents();
    if (k.rate == 0) {
        EXPECT_TRUE(link.empty()) << text(link);
        // Tells a phy that reaches something it cannot talk to from one that reaches nothing; the
        // host sees no link event in either case.
        EXPECT_TRUE(r.d().phy(0).noCommonLink);
        EXPECT_EQ(r.d().phy(0).link, LinkState::Down);
    } else {
        ASSERT_EQ(link.size(), 1u) << text(link);
        EXPECT_EQ(link[0].linkRate, k.rate);
        EXPECT_EQ(r.d().phy(0).rate, k.rate);
    }
    // Also holds where no link comes up: limits that do not match are a legal setting, not a host
    // error.
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// With link word 0x13 the host allows rates 1 and 2 (mask 3), and a far end with only 6 Gbit/s has
// mask 4, so nothing is shared. With 0x22 it allows SATA at 3 Gbit/s only, so a disk that could
// run faster comes up with code 2.
INSTANTIATE_TEST_SUITE_P(
    Words, ModelDomainLinkRateTest,
    testing::Values(RateCase{"AllRatesBothModes", false, kAllRates, 0x37, 4},
                    RateCase{"DiskUpTo3G", false, kRate1G5 | kRate3G, 0x37, 2},
                    RateCase{"HostLimitedTo1G5", false, kAllRates, 0x31, 1},
                    RateCase{"NoCommonRate", false, kRate6G, 0x13, 0},
                    RateCase{"SasDiskOnSataOnlyPhy", false, kAllRates, 0x27, 0},
                    RateCase{"SataDiskOnSasOnlyPhy", true, kAllRates, 0x17, 0},
                    RateCase{"SataDiskAt3G", true, kAllRates, 0x22, 2},
                    RateCase{"ZeroLinkWord", false, kAllRates, 0x00, 0}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

// ---- port ids --------------------------------------------------------------------------------

struct PortIdCase {
    // The policy decides how a new port gets its id. Phys that reach an address already in a port
    // join that port under either policy.
    PortIdPolicy policy;
    std::vector<int> ids; // per phy, -1 where nothing comes up
};

class ModelDomainPortIdTest : public testing::TestWithParam<PortIdCase> {};

// Phy 0 reaches disk A, phys 2 and 3 the expander, phy 5 disk B, and phys 6 and 7 one wide disk.
// Phys 1 and 4 reach nothing, which leaves gaps that make the two policies give different ids.
TEST_P(ModelDomainPortIdTest, PhysReachingOneAddressShareAPortId) {
    Topology t;
    t.attachSasDisk(0, kDiskA);
    t.attachExpander(2, 2, kExpander, 12);
    t.attachSasDisk(5, kDiskB, 1);
    t.attachSasDisk(6, 0x5000C50000000006ull, 2); // a disk wide on two phys
    DomainKnobs knobs;
    knobs.portIds = GetParam().policy;
    Rig r(t, knobs);
    r.startAll();
    r.run(5000);
    std::vector<int> ids(kPhys, -1);
    std::vector<unsigned> counts(kPhys, 0);
    for (const HwEvent& e : r.linkEvents()) {
        ASSERT_EQ(e.event, hwevent::kSasPhyUp) << text(r.linkEvents());
        ids[e.phyId] = e.portId;
        // The number of phys as it stood when the event was sent. The first phy of a wide port
        // therefore reports 1 and the second 2.
        counts[e.phyId] = e.phyNumInPort;
    }
    EXPECT_EQ(ids, GetParam().ids);
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(counts[3], 2u);
    EXPECT_EQ(counts[7], 2u);
    // Bits 2 and 3, the two phys that reach the expander.
    EXPECT_EQ(r.d().port(unsigned(ids[3])).phyMask, 0x0Cu);
    EXPECT_EQ(r.d().port(unsigned(ids[3])).address, kExpander);
    // A wide device's phys are numbered from the first: phy 7 reaches the disk's phy 1.
    EXPECT_EQ(r.events.back().phyId, 7u);
    EXPECT_EQ(r.events.back().identifyFrame()[20], 1u);
}

// Lowest-free numbers the ports in the order they appear: 0, 1, 2, 3. By phy id, a port is named
// after the first phy that formed it, so the expander's port is 2, and phy 3 joins it instead of
// opening port 3.
INSTANTIATE_TEST_SUITE_P(
    Policies, ModelDomainPortIdTest,
    testing::Values(PortIdCase{PortIdPolicy::LowestFree, {0, -1, 1, 1, -1, 2, 3, 3}},
                    PortIdCase{PortIdPolicy::PhyId, {0, -1, 2, 2, -1, 5, 6, 6}}));

// ---- unplug, replug, recovery and time-outs --------------------------------------------------

enum class Then { Replug, Expire, Auto };

// One way for a port to lose its only phy and what happens next: the link returns, the port timer
// is made to expire at once, or the timer is left to run out by itself.
struct SequenceCase {
    const char* name;
    PortState state;
    Then then;
    std::vector<uint16_t> events; // after the PHY_DOWN
    unsigned secondPort;          // port id of what comes back
    bool ackOwedAtEnd;
};

class ModelDomainUnplugTest : public testing::TestWithParam<SequenceCase> {};

// The state given with the PHY_DOWN decides the rest. A valid port comes back with a plain phy-up,
// a port in recovery or reset comes back with its own event or times out, and an invalid port is
// gone at once. Only a port that is gone leaves an acknowledgement owed, and its id stays taken
// until that arrives.
TEST_P(ModelDomainUnplugTest, PortStateDecidesWhatFollowsThePhyDown) {
    const SequenceCase& k = GetParam();
    Rig r(sasDiskOn(4));
    r.up({4});
    // The port's recovery and reset times, as the host sets them at phy up.
    r.command(kInboundPortControl, {0x31, 2 << 8 | 0, 20, 0});
    // Word 1 is the operation from bit 8 with the port below it. Operation 2, just sent, stores 20
    // as the recovery time; operation 4 stores 3 as the reset time.
    r.command(kInboundPortControl, {0x32, 4 << 8 | 0, 3, 0});
    r.run();
    // The self-expiring cases compute their waiting time from these two numbers, so the test stops
    // here if they were not stored.
    ASSERT_EQ(r.d().port(0).recoveryTime, 20u);
    ASSERT_EQ(r.d().port(0).resetTime, 3u);
    r.clear();

    uint64_t down = r.rig.clock.nowUs();
    r.d().unplug(4, k.state);
    r.run(10);
    ASSERT_EQ(r.events.size(), 1u) << text(r.events);
    // Port 0, phy 4 from bit 4 and event 0x07 from bit 8: 0x740. The link rate is zero because the
    // link is gone.
    EXPECT_EQ(r.events[0].word0(), 0u | 4u << 4 | 0x07u << 8);
    // The bare state value: the count of phys from bit 4 is zero because the port's only phy has
    // left.
    EXPECT_EQ(r.events[0].word2(), uint32_t(k.state));
    // The unplug takes effect at the moment of the call, so the port timer runs from this time
    // too.
    EXPECT_EQ(r.d().events().back().timeUs, down);
    r.clear();

    uint64_t unit = r.c().config().domain.portTimerUnitUs;
    if (k.then == Then::Replug) {
        // The link returns 700 us from now, well before the port's timer would run out, so the
        // 1000 us run sees the return and nothing else.
        r.d().replug(4, 700);
        r.run(1000);
    } else if (k.then == Then::Expire) {
        r.d().expirePortTimer(4);
        r.run(10);
    } else {
        // A lost port waits for its recovery time and a port in reset for its reset time, 20 or 3
        // timer units. The 10 us already run count: the next run ends 10 us before the limit and
        // must be silent, and the 20 us after it end 10 us past the limit.
        uint64_t wait = (k.state == PortState::LostComm ? 20 : 3) * unit;
        r.run(wait - 20);
        EXPECT_TRUE(r.events.empty()) << text(r.events);
        r.run(20);
    }
    std::vector<uint16_t> got;
    for (const HwEvent& e : r.events) {
        got.push_back(e.event);
    }
    ASSERT_EQ(got, k.events) << text(r.events);
    if (!r.events.empty()) {
        const HwEvent& last = r.events.back();
        EXPECT_EQ(last.phyId, 4u);
        EXPECT_EQ(last.portId, k.secondPort);
        // After a time-out the port is reported invalid (8) with no link rate. After a return it
        // is valid (1) at 6 Gbit/s (4).
        bool gone = last.event == hwevent::kPortRecoveryTimerTmo ||
                    last.event == hwevent::kPortResetTimerTmo;
        EXPECT_EQ(last.portState, gone ? 8u : 1u);
        EXPECT_EQ(last.linkRate, gone ? 0u : 4u);
    }
    bool owed = r.d().owedAcks().size() == 1;
    EXPECT_EQ(owed, k.ackOwedAtEnd);
    if (owed) {
        // What is owed is the acknowledgement of the earlier PHY_DOWN, not of the time-out event
        // that followed. It names port 0 even where the replugged disk has come up as port 1.
        const OwedAck& o = r.d().owedAcks()[0];
        EXPECT_EQ(o.portId, 0u);
        EXPECT_EQ(o.phyId, 4u);
        EXPECT_EQ(o.event, hwevent::kPhyDown);
        EXPECT_TRUE(o.deferred);
        // A gone port is not yet free. If its id were given out now, the host could confuse the
        // new port with the one it is still cleaning up.
        EXPECT_EQ(r.d().port(0).phase, PortPhase::Gone);
        // Its acknowledgement frees port 0.
        r.ack(0, 4, hwevent::kPhyDown);
        r.run();
        EXPECT_TRUE(r.d().owedAcks().empty());
        EXPECT_EQ(r.d().port(0).phase, PortPhase::Free);
        ASSERT_FALSE(r.answers.empty());
        EXPECT_EQ(r.answers.back().opcode, kOutboundHwEventAck);
        EXPECT_EQ(r.answers.back().word(1), 0u);
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

INSTANTIATE_TEST_SUITE_P(
    States, ModelDomainUnplugTest,
    testing::Values(
        SequenceCase{
            "ValidThenReplug", PortState::Valid, Then::Replug, {hwevent::kSasPhyUp}, 0, false},
        SequenceCase{"LostCommThenReplug",
                     PortState::LostComm,
                     Then::Replug,
                     {hwevent::kPortRecover},
                     0,
                     false},
        SequenceCase{"LostCommThenExpire",
                     PortState::LostComm,
                     Then::Expire,
                     {hwevent::kPortRecoveryTimerTmo},
                     0,
                     true},
        SequenceCase{"LostCommTimesOut",
                     PortState::LostComm,
                     Then::Auto,
                     {hwevent::kPortRecoveryTimerTmo},
                     0,
                     true},
        SequenceCase{"InResetThenReplug",
                     PortState::InReset,
                     Then::Replug,
                     {hwevent::kPortResetComplete},
                     0,
                     false},
        SequenceCase{"InResetThenExpire",
                     PortState::InReset,
                     Then::Expire,
                     {hwevent::kPortResetTimerTmo},
                     0,
                     true},
        SequenceCase{"InResetTimesOut",
                     PortState::InReset,
                     Then::Auto,
                     {hwevent::kPortResetTimerTmo},
                     0,
                     true},
        // The gone port's id stays taken until its PHY_DOWN is acknowledged.
        SequenceCase{
            "InvalidThenReplug", PortState::Invalid, Then::Replug, {hwevent::kSasPhyUp}, 1, true}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// While one phy is left, a wide port stays up; it starts to wait only when the last one goes. On
// the way back the first link recovers the port, and the second merely joins it.
TEST(ModelDomainPorts, WidePortLosesItsLinksOneByOneAndRecoversThemOneByOne) {
    Rig r(expanderOn(2));
    r.up({2, 3}, 5000);
    r.clear();
    r.d().unplug(2, PortState::LostComm);
    r.run(10);
    EXPECT_EQ(r.d().port(0).phase, PortPhase::Up); // phy 3 still up
    r.d().unplug(3, PortState::LostComm);
    r.run(10);
    EXPECT_EQ(r.d().port(0).phase, PortPhase::Recovering);
    r.d().replug(3);
    // Returns 100 us after phy 3, to fix the order: phy 3 brings the recovery event, phy 2 the
    // ordinary phy-up.
    r.d().replug(2, 100);
    r.run(1000);
    ASSERT_EQ(r.events.size(), 4u) << text(r.events);
    // State 2 (lost communication) with one phy left from bit 4: 0x12. The state is reported even
    // though the port itself is still up.
    EXPECT_EQ(r.events[0].word2(), 2u | 1u << 4); // PHY_DOWN phy 2, one phy left
    EXPECT_EQ(r.events[1].word2(), 2u);           // PHY_DOWN phy 3, none left
    EXPECT_EQ(r.events[2].event, hwevent::kPortRecover);
    EXPECT_EQ(r.events[2].phyId, 3u);
    EXPECT_EQ(r.events[3].event, hwevent::kSasPhyUp);
    EXPECT_EQ(r.events[3].phyId, 2u);
    EXPECT_EQ(r.events[3].portId, 0u);
    EXPECT_EQ(r.events[3].phyNumInPort, 2u);
    // Recovered: the automatic time-out never comes.
    r.clear();
    r.run(3000000);
    EXPECT_TRUE(r.events.empty()) << text(r.events);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelDomainPorts, WithEveryPortIdTakenALinkWaitsForTheAcknowledgementThatFreesOne) {
    Topology t;
    // Eight different addresses make eight ports, which uses up every id.
    for (unsigned phy = 0; phy < kPhys; phy++) {
        t.attachSasDisk(phy, kDiskA + phy);
    }
    Rig r(t);
    r.startAll();
    r.run(5000);
    ASSERT_EQ(r.linkEvents().size(), 8u);
    r.clear();
    // Leaves port 5 gone but still holding its id, so the link that returns 10 us later finds no
    // id free.
    r.d().unplug(5, PortState::Invalid);
    r.d().replug(5, 10);
    r.run(100);
    ASSERT_EQ(r.events.size(), 1u) << text(r.events); // the PHY_DOWN only
    // The link is made but nothing is reported to the host, since a phy-up has to name a port.
    EXPECT_EQ(r.d().phy(5).link, LinkState::WaitingForPort);
    r.clear();
    // Frees id 5. The waiting link takes it, and the phy-up follows without a new replug or
    // PHY_START.
    r.ack(5, 5, hwevent::kPhyDown);
    r.run();
    ASSERT_EQ(r.events.size(), 1u) << text(r.events);
    EXPECT_EQ(r.events[0].event, hwevent::kSasPhyUp);
    EXPECT_EQ(r.events[0].portId, 5u);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// The reset clears what the controller knows. What is plugged in lies outside the controller, so
// the unplugged disk stays unplugged across it.
TEST(ModelDomainPorts, SoftResetForgetsPhysPortsAndOwedAcknowledgements) {
    Rig r(sasDiskOn(0));
    r.up({0});
    r.d().unplug(0, PortState::Invalid);
    r.run();
    ASSERT_EQ(r.d().owedAcks().size(), 1u);
    ASSERT_EQ(r.rig.softReset(), 0);
    // The queues have to be set up again before a command can be posted.
    ASSERT_EQ(r.rig.bringUp(), 0);
    EXPECT_TRUE(r.d().owedAcks().empty());
    EXPECT_FALSE(r.d().phy(0).started);
    EXPECT_EQ(r.d().port(0).phase, PortPhase::Free);
    // Unplugged before the reset: a new PHY_START finds no link until the replug.
    r.clear();
    r.start(0);
    r.run();
    EXPECT_TRUE(r.linkEvents().empty()) << text(r.events);
    // The phy is already started by now, so plugging the disk in is enough to bring the link up.
    r.d().replug(0);
    r.run();
    ASSERT_EQ(r.linkEvents().size(), 1u);
    EXPECT_EQ(r.linkEvents()[0].portId, 0u);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelDomainPorts, ChangedTopologyTakesTheOldLinkDownAndBringsTheNewOneUp) {
    Rig r(sasDiskOn(1));
    r.up({1});
    r.clear();
    Topology other;
    other.attachSasDisk(1, kDiskB);
    // The phy now reaches another address, so the model ends the old link as an unplug with an
    // invalid port before the new one comes up.
    r.d().setTopology(other);
    r.run();
    ASSERT_EQ(r.events.size(), 2u) << text(r.events);
    EXPECT_EQ(r.events[0].event, hwevent::kPhyDown);
    EXPECT_EQ(r.events[0].portState, 8u);
    EXPECT_EQ(r.events[1].event, hwevent::kSasPhyUp);
    EXPECT_EQ(r.events[1].portId, 1u); // port 0 waits for its acknowledgement
    EXPECT_EQ(r.d().phy(1).attachedAddress, kDiskB);
}

// ---- events the test drives, and their acknowledgements --------------------------------------

TEST(ModelDomainEvents, BroadcastAndPhyErrorsOweAnAcknowledgementWithTheirOwnCode) {
    // Both phys belong to port 0, so the events can be checked for the right phy and for a count
    // of two phys.
    Rig r(expanderOn(0));
    r.up({0, 1}, 5000);
    r.clear();
    const uint16_t codes[] = {hwevent::kBroadcastChange,     hwevent::kPhyErrInboundCrc,
                              hwevent::kPhyErrInvalidDword,  hwevent::kPhyErrDisparity,
                              hwevent::kPhyErrCodeViolation, hwevent::kPhyErrLossOfDwordSync,
                              hwevent::kPhyErrPhyResetFailed};
    uint64_t at = 0;
    for (uint16_t code : codes) {
        // The delay grows by 10 us per event, from 10 to 70, which fixes the order of arrival. The
        // broadcast goes through the same hook as the phy errors.
        r.d().phyError(1, code, at += 10);
    }
    r.run(200);
    ASSERT_EQ(r.events.size(), 7u) << text(r.events);
    for (size_t k = 0; k < 7; k++) {
        EXPECT_EQ(r.events[k].word0(), 0u | 1u << 4 | uint32_t(codes[k]) << 8) << k;
        // Port state 1 with two phys from bit 4: 0x21. None of these events takes the link down.
        EXPECT_EQ(r.events[k].word2(), 1u | 2u << 4) << k;
    }
    ASSERT_EQ(r.d().owedAcks().size(), 7u);
    for (uint16_t code : codes) {
        r.ack(0, 1, code);
    }
    r.run();
    EXPECT_TRUE(r.d().owedAcks().empty());
    ASSERT_EQ(r.d().acks().size(), 7u);
    // Each acknowledgement is recorded with whether one was owed, so a stray one would show here
    // as well as in the error list.
    for (const AckRecord& a : r.d().acks()) {
        EXPECT_TRUE(a.expected);
    }
    for (const TakenMessage& m : r.answers) {
        EXPECT_EQ(m.opcode, kOutboundHwEventAck);
        EXPECT_EQ(m.word(0), 0x900u);
        EXPECT_EQ(m.word(1), 0u);
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

// A single broadcast is owed for port 0 and phy 2. An acknowledgement has to match the port, the
// phy and the event code together, and the matching one uses up the debt.
TEST(ModelDomainEvents, AcknowledgementsThatNobodyIsOwedAreErrors) {
    Rig r(sasDiskOn(2));
    r.up({2});
    r.d().broadcastChange(2);
    r.run();
    r.ack(0, 2, hwevent::kPhyErrInboundCrc); // wrong event
    r.ack(1, 2, hwevent::kBroadcastChange);  // wrong port
    r.ack(0, 3, hwevent::kBroadcastChange);  // wrong phy
    r.ack(0, 2, hwevent::kBroadcastChange);  // the right one
    r.ack(0, 2, hwevent::kBroadcastChange);  // once only
    r.ack(0, 2, hwevent::kPhyDown);          // a PHY_DOWN that was never sent
    r.run();
    EXPECT_EQ(r.c().errors().count(ErrorKind::UnexpectedAck), 5u) << r.c().errors().text();
    std::vector<uint32_t> statuses;
    for (const TakenMessage& m : r.answers) {
        statuses.push_back(m.word(1));
    }
    // Only the fourth one matches and gets status 0. The three before it must not have used up the
    // debt, and the repeat after it finds nothing owed any more.
    EXPECT_EQ(statuses, (std::vector<uint32_t>{1, 1, 1, 0, 1, 1}));
    EXPECT_TRUE(r.d().owedAcks().empty());
}

// A raw event is sent without regard to the model's state: there is no port 9 here and phy 6 was
// never started. The broadcast owes an acknowledgement while its port state is valid, but not when
// it is invalid.
TEST(ModelDomainEvents, RawEventsGoOutAsGivenAndOweWhatTheirCodeAndStateSay) {
    Rig r;
    HwEvent e;
    e.portId = 9;
    e.phyId = 6;
    e.event = hwevent::kBroadcastChange;
    e.status = 3;
    e.linkRate = 2;
    e.param = 0xCAFE;
    e.portState = 1;
    e.phyNumInPort = 5;
    e.body = {1, 2, 3};
    r.d().rawEvent(e, 40);
    HwEvent invalid = e;
    invalid.portState = 8;
    r.d().rawEvent(invalid, 50);
    HwEvent odd = e;
    odd.event = 0x22;
    // The third argument forces an acknowledgement to be owed for a code that would not ask for
    // one by itself.
    r.d().rawEvent(odd, 60, true);
    r.run(100);
    ASSERT_EQ(r.events.size(), 3u);
    // Port 9, phy 6 from bit 4, event 0x09 from bit 8, status 3 from bit 24 and rate 2 from bit 28
    // add up to 0x23000969.
    EXPECT_EQ(r.events[0].word0(), 9u | 6u << 4 | 0x09u << 8 | 3u << 24 | 2u << 28);
    EXPECT_EQ(r.events[0].param, 0xCAFEu);
    EXPECT_EQ(r.events[0].word2(), 0x51u);
    EXPECT_EQ(r.events[0].body[2], 3u);
    // The delays of 40 and 50 us run from the same moment, so the log shows the two events exactly
    // 10 us apart.
    EXPECT_EQ(r.d().events()[0].timeUs + 10, r.d().events()[1].timeUs);
    // Owed: the first (port 9 is no port, so 0 is accepted too) and the forced one.
    ASSERT_EQ(r.d().owedAcks().size(), 2u);
    EXPECT_TRUE(r.d().owedAcks()[0].portZeroAccepted);
    // Names port 0 although the event carried port 9; it is accepted because of the flag checked
    // above. The forced event is then acknowledged under its real port number.
    r.ack(0, 6, hwevent::kBroadcastChange);
    r.ack(9, 6, 0x22);
    r.run();
    EXPECT_TRUE(r.d().owedAcks().empty());
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelDomainEvents, HardResetReceivedCarriesThePortStateOfThePhy) {
    Rig r(sasDiskOn(1));
    r.up({1});
    r.clear();
    // Phy 1 is in port 0, whose state is valid, so the event carries 1. Phy 4 is in no port and
    // reports port 0 with state 0.
    r.d().hardResetReceived(1);
    r.d().hardResetReceived(4, 10); // not in a port
    r.run();
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].word0(), 0u | 1u << 4 | 0x0Du << 8);
    EXPECT_EQ(r.events[0].portState, 1u);
    EXPECT_EQ(r.events[1].word0(), 0u | 4u << 4 | 0x0Du << 8);
    EXPECT_EQ(r.events[1].portState, 0u);
    EXPECT_TRUE(r.d().owedAcks().empty());
}

TEST(ModelDomainEvents, HooksThatCannotBeHonouredAreErrors) {
    // The disk is attached but PHY_START is not sent, so phy 0 is never running in this test.
    Rig r(sasDiskOn(0));
    r.d().broadcastChange(0); // not started
    r.d().phyError(0, hwevent::kPhyDown);
    r.d().expirePortTimer(0); // no port waits
    r.d().unplug(9, PortState::Invalid);
    r.run();
    // Each of the four calls is recorded once as misuse of a hook and sends nothing to the host.
    EXPECT_EQ(r.c().errors().count(ErrorKind::HookMisuse), 4u) << r.c().errors().text();
    EXPECT_TRUE(r.events.empty());
}

// ---- registration and handles ----------------------------------------------------------------

constexpr uint64_t kBehindSas = 0x5000C500000000B1ull;
// Addresses of what lies behind the expander. These devices are reached through the expander's
// port and cause no phy-up of their own.
constexpr uint64_t kBehindSata = 0x500605B0000000B2ull;
constexpr uint64_t kChild = 0x500605B0000000C0ull;

// DEV_REGIST as the driver lays it.
std::vector<uint32_t> regDev(uint32_t tag, unsigned port, unsigned phyBits, uint8_t typeRate,
                             uint64_t address, uint16_t deviceId, uint8_t flags = 1) {
    // Word 2 carries bit 0 of flags unchanged, bit 1 set at all times, bit 1 of flags moved to bit
    // 2, and the device type and rate in its top byte: 0x1A with flags 1 gives 0x1A000003. The
    // address goes in big-endian, high half first, and the device id fills the upper half of the
    // last word.
    return {tag,
            port | phyBits << 4,
            (flags & 1u) | 2u | (flags & 2u) << 1 | uint32_t(typeRate) << 24,
            2000,
            be32(static_cast<uint32_t>(address >> 32)),
            be32(static_cast<uint32_t>(address)),
            uint32_t(deviceId) << 16};
}

uint64_t madeUp(unsigned phy) {
    // The same rule the model uses for a SATA disk attached directly to a phy. The phy is added in
    // 32 bits, so a carry is dropped and never reaches the rest of the address.
    return uint64_t(uint32_t(kHba) + phy) << 32 | uint32_t(kHba >> 32);
}

// SAS disk on phy 0, SATA disk on phy 1, an expander on phys 2-3 with a SAS
// disk, a SATA disk and a child expander behind it.
Topology mixed() {
    // Made to give each kind of registration at once. The expander is wide on the host side, so
    // all that lies behind it is registered through one port.
    Topology t;
    t.attachSasDisk(0, kDiskA);
    t.attachSataDisk(1);
    NodeRef e = t.attachExpander(2, 2, kExpander, 12);
    SasDisk behind;
    behind.address = kBehindSas;
    t.attachBehind(e.index, 4, 1, t.add(std::move(behind)));
    SataDisk sata;
    sata.address = kBehindSata;
    t.attachBehind(e.index, 5, 1, t.add(std::move(sata)));
    Expander child;
    child.address = kChild;
    child.phys.resize(8);
    // The child hangs on two phys of the first expander, from phy 8, and is reached through its
    // route table.
    t.attachBehind(e.index, 8, 2, t.add(std::move(child)), 0, kAllRates, kRouteTable);
    return t;
}

// Disk A registered on port 0, as handle 0x4000.
void registerDiskA(Rig& r) {
    // The handle is 0x4000 only if this is the first registration on the controller. Its answer
    // stays in r.answers, so tests that count answers clear them afterwards.
    r.command(kInboundDevRegist, regDev(1, 0, 0, 0x1A, kDiskA, 10));
    r.run();
}

// Registers one device of each kind, then takes a handle away and uses it again to see that it is
// refused.
TEST(ModelDomainRegistration, EveryReachableDeviceGetsAHandleApartFromTheDeviceIds) {
    Rig r(mixed());
    r.startAll();
    r.run(5000);
    // The registrations below name port 2 for the expander and all behind it, so the port layout
    // is checked first.
    ASSERT_EQ(r.d().port(2).phyMask, 0x0Cu);
    struct Want {
        unsigned port, phyBits;
        uint8_t typeRate;
        uint64_t address;
        NodeKind kind;
        uint8_t flags;
    };
    // The phy bits are filled in only for the directly attached SATA disk. A type nibble of 1
    // stands for SAS devices and expanders, 2 for that SATA disk and 0 for the one behind the
    // expander.
    const Want want[] = {
        {0, 0, 0x1A, kDiskA, NodeKind::SasDisk, 1},
        {1, 1, 0x2A, madeUp(1), NodeKind::SataDisk, 0},
        {2, 0, 0x1A, kExpander, NodeKind::Expander, 1},
        {2, 0, 0x1A, kBehindSas, NodeKind::SasDisk, 1},
        {2, 0, 0x0A, kBehindSata, NodeKind::SataDisk, 0},
        {2, 0, 0x1A, kChild, NodeKind::Expander, 1},
        {2, 0, 0x19, kHba, NodeKind::Host, 1}, // the adapter on the expander's phys
    };
    // Counts down from 255 while the handles count up from 0x4000, so mixing up a device id and a
    // handle cannot go unnoticed.
    uint16_t deviceId = 255;
    for (const Want& w : want) {
        r.command(kInboundDevRegist, regDev(0x200 + deviceId, w.port, w.phyBits, w.typeRate,
                                            w.address, deviceId, w.flags));
        deviceId--;
    }
    r.run();
    ASSERT_EQ(r.answers.size(), 7u);
    for (size_t k = 0; k < 7; k++) {
        const TakenMessage& a = r.answers[k];
        EXPECT_EQ(a.opcode, kOutboundDevRegist);
        EXPECT_EQ(a.word(0), 0x200u + 255 - k);
        EXPECT_EQ(a.word(1), 0u) << k;
        // Handles are given out one after another in the order of the commands: the fourth
        // registration, the SAS disk behind the expander, gets 0x4003.
        EXPECT_EQ(a.word(2), 0x4000u + k);
        const DeviceHandle& h = r.d().handles().at(0x4000u + uint32_t(k));
        EXPECT_EQ(h.address, want[k].address);
        EXPECT_EQ(h.node.kind, want[k].kind) << k;
        EXPECT_EQ(h.deviceId, 255 - k);
        EXPECT_EQ(h.portId, want[k].port);
        const RegistrationRecord& rec = r.d().registrations()[k];
        EXPECT_EQ(rec.itNexusTimeout, 2000u);
        EXPECT_EQ(rec.linkRate, want[k].typeRate & 0xF);
        EXPECT_EQ(rec.deviceType, want[k].typeRate >> 4);
        EXPECT_EQ(rec.phyId, want[k].phyBits);
        // Bit 1 is set in each of these commands, so flags 1 are recorded as 3 and flags 0 as 2.
        EXPECT_EQ(rec.flags, (want[k].flags & 1) | 2);
    }
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();

    // Deregistration forgets the handle; a second one finds nothing; handles are never reused.
    r.clear();
    r.command(kInboundDeregDev, {0x301, 0x4003, 2});
    r.command(kInboundDeregDev, {0x302, 0x4003, 2});
    r.command(kInboundSetDeviceState, {0x303, 0x4003, 1});
    // Handle 0x4000 is still registered, so this one succeeds among the refused commands. It sets
    // the state the device already has.
    r.command(kInboundSetDeviceState, {0x304, 0x4000, 1});
    r.command(kInboundDeregDev, {0x305, 0x0000, 0}); // a device id is not a handle
    r.command(kInboundDevRegist, regDev(0x306, 2, 0, 0x1A, kBehindSas, 7));
    r.run();
    ASSERT_EQ(r.answers.size(), 6u);
    EXPECT_EQ(r.answers[0].opcode, kOutboundDeregDev);
    EXPECT_EQ(r.answers[0].word(1), 0u);
    EXPECT_EQ(r.answers[1].word(1), 2u);
    EXPECT_EQ(r.answers[2].opcode, kOutboundSetDeviceState);
    EXPECT_EQ(r.answers[2].word(1), 2u);
    EXPECT_EQ(r.answers[3].word(1), 0u);
    EXPECT_EQ(r.answers[3].word(2), 0x4000u);
    // The old state from bit 4 and the new one below it: from 1 to 1 gives 0x11.
    EXPECT_EQ(r.answers[3].word(3), 0x11u);
    EXPECT_EQ(r.answers[4].word(1), 2u);
    // Seven handles, 0x4000 to 0x4006, have been given out. The disk that had 0x4003 gets the next
    // new number, so an old handle can never point at another device.
    EXPECT_EQ(r.answers[5].word(2), 0x4007u);
    // The second deregistration, the state change on the dropped handle, and the device id used as
    // a handle.
    EXPECT_EQ(r.c().errors().count(ErrorKind::UnknownHandle), 3u) << r.c().errors().text();
    EXPECT_EQ(r.c().errors().list().size(), 3u) << r.c().errors().text();
    EXPECT_EQ(r.d().handles().count(0x4003), 0u);
}

// status is what the controller answers, and error is the host mistake the model records, if there
// is one. The two are independent: a command can succeed with status 0 and still be reported.
// handle says whether the answer carries a handle.
struct RefusalCase {
    const char* name;
    std::function<std::vector<uint32_t>()> command;
    uint32_t status;
    std::optional<ErrorKind> error;
    bool handle;
};

class ModelDomainRegistrationRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Prepares one port of each sort: port 0 up with a SAS disk, port 1 with a SATA disk that is
// already registered, port 2 waiting for its link, and port 5 free. Each case then sends a single
// registration.
TEST_P(ModelDomainRegistrationRefusalTest, IsAnsweredWithTheStatusTheControllerGives) {
    const RefusalCase& k = GetParam();
    Topology t;
    t.attachSasDisk(0, kDiskA);
    t.attachSataDisk(1);
    t.attachSasDisk(2, kDiskB);
    Rig r(t);
    r.startAll();
    r.run(5000);
    r.d().unplug(2, PortState::LostComm); // port 2 waits for its link
    // Holds a handle from here on.
    r.command(kInboundDevRegist, regDev(0x40, 1, 1, 0x2A, madeUp(1), 1, 0));
    r.run();
    r.clear();
    // What the preparation recorded must not be counted against the case.
    r.c().errors().clear();

    r.command(kInboundDevRegist, k.command());
    r.run();
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].word(0), 0x41u);
    EXPECT_EQ(r.answers[0].word(1), k.status);
    EXPECT_EQ(r.answers[0].word(2) != 0, k.handle);
    if (k.error) {
        EXPECT_EQ(r.c().errors().count(*k.error), 1u) << r.c().errors().text();
        EXPECT_EQ(r.c().errors().list().size(), 1u) << r.c().errors().text();
    } else {
        EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
    }
}

// Status 5 stands for a port number out of range, 6 for a port without a link, 1 for an address
// not found on the port, 7 for the wrong device type, 3 for the wrong phy and 2 for a device
// already registered, which still gives its handle. The cases with status 0 and an error are
// accepted but laid out wrongly.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelDomainRegistrationRefusalTest,
    testing::Values(
        RefusalCase{"SasDisk", [] { return regDev(0x41, 0, 0, 0x1A, kDiskA, 2); }, 0, {}, true},
        RefusalCase{"PortOutOfRange", [] { return regDev(0x41, 9, 0, 0x1A, kDiskA, 2); }, 5,
                    ErrorKind::UnknownPort, false},
        // A port that went down but may come back: the registration raced
        // it, which the driver cannot always know.
        RefusalCase{"PortWaitingForItsLink", [] { return regDev(0x41, 2, 0, 0x1A, kDiskB, 2); }, 6,
                    std::nullopt, false},
        RefusalCase{"FreePort", [] { return regDev(0x41, 5, 0, 0x1A, kDiskA, 2); }, 6,
                    ErrorKind::UnknownPort, false},
        RefusalCase{"AddressNotOnThePort", [] { return regDev(0x41, 0, 0, 0x1A, kDiskB, 2); }, 1,
                    ErrorKind::UnknownDevice, false},
        RefusalCase{"SataAddressOnAnotherPort",
                    [] { return regDev(0x41, 0, 0, 0x1A, madeUp(1), 2); }, 1,
                    ErrorKind::UnknownDevice, false},
        RefusalCase{"SasDiskAsSata", [] { return regDev(0x41, 0, 0, 0x2A, kDiskA, 2); }, 7,
                    ErrorKind::UnknownDevice, false},
        RefusalCase{"SataDiskAsSas", [] { return regDev(0x41, 1, 0, 0x1A, madeUp(1), 2); }, 7,
                    ErrorKind::UnknownDevice, false},
        RefusalCase{"SataDiskOnAnotherPhy",
                    [] { return regDev(0x41, 1, 0, 0x2A, madeUp(1), 2, 0); }, 3,
                    ErrorKind::BadCommand, false},
        RefusalCase{"AlreadyRegistered", [] { return regDev(0x41, 1, 1, 0x2A, madeUp(1), 2, 0); },
                    2, ErrorKind::AlreadyRegistered, true},
        RefusalCase{"RateAgainstThePort", [] { return regDev(0x41, 0, 0, 0x19, kDiskA, 2); }, 0,
                    ErrorKind::BadCommand, true},
        RefusalCase{"RateOutOfRange", [] { return regDev(0x41, 0, 0, 0x17, kDiskA, 2); }, 0,
                    ErrorKind::BadCommand, true},
        RefusalCase{"Word2Bit1Clear",
                    [] {
                        // Clears the bit that regDev sets at all times, the only way to get a
                        // registration without it.
                        std::vector<uint32_t> w = regDev(0x41, 0, 0, 0x1A, kDiskA, 2);
                        w[2] &= ~2u;
                        return w;
                    },
                    0, ErrorKind::BadCommand, true},
        RefusalCase{"DeviceIdInTheLowHalf",
                    [] {
                        std::vector<uint32_t> w = regDev(0x41, 0, 0, 0x1A, kDiskA, 2);
                        // Leaves the upper half, where the device id belongs, at zero. The
                        // registration goes through and only the misplaced value is reported.
                        w[6] = 2;
                        return w;
                    },
                    0, ErrorKind::BadCommand, true},
        RefusalCase{"PhyBitsForASasDevice", [] { return regDev(0x41, 0, 1, 0x1A, kDiskA, 2); }, 0,
                    ErrorKind::BadCommand, true}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A SATA disk behind an expander is registered with the rate of its own
// link, which may be above the host link's: 6 Gbit/s behind a 3 Gbit/s port.
TEST(ModelDomainRegistration, StpBehindAnExpanderTakesTheRateOfItsOwnLink) {
    Topology t;
    Expander e;
    e.address = kExpander;
    e.phys.resize(12);
    NodeRef en = t.add(std::move(e));
    // The expander's link to the host is limited to 3 Gbit/s, while the disk behind it keeps the
    // default rates.
    ASSERT_TRUE(t.attach(2, 1, en, 0, kRate1G5 | kRate3G));
    SataDisk sata;
    sata.address = 0x5000C500000000EEull;
    ASSERT_TRUE(t.attachBehind(en.index, 5, 1, t.add(std::move(sata))));
    Rig r(t);
    r.startAll();
    r.run(5000);
    // Read back instead of assumed, as the number depends on the port id policy.
    unsigned port = static_cast<unsigned>(r.d().phy(2).portId);
    // Type 0 with rate 0xA, 6 Gbit/s, on a port that runs at 3. A directly attached disk with a
    // rate unlike its port's is reported as an error; this one must not be.
    r.command(kInboundDevRegist, regDev(1, port, 0, 0x0A, 0x5000C500000000EEull, 20));
    r.run();
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].word(1), 0u);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelDomainRegistration, ScriptedStatusesPerAddress) {
    Topology t;
    t.attachSasDisk(0, kDiskA);
    t.attachSasDisk(1, kDiskB);
    t.attachSasDisk(2, 0x5000C50000000003ull);
    DomainKnobs knobs;
    // Status, whether a handle comes with it, and for how many registrations. Disk A is refused
    // once, disk B fails but still brings a handle, and the third disk is answered as already
    // registered.
    knobs.registration[kDiskA] = RegistrationKnob{4, false, 1};
    knobs.registration[kDiskB] = RegistrationKnob{1, true, 0};
    knobs.registration[0x5000C50000000003ull] = RegistrationKnob{2, false, 0};
    Rig r(t, knobs);
    r.startAll();
    r.run(5000);
    r.command(kInboundDevRegist, regDev(1, 0, 0, 0x1A, kDiskA, 10));
    r.command(kInboundDevRegist, regDev(2, 0, 0, 0x1A, kDiskA, 10)); // the knob was for one
    r.command(kInboundDevRegist, regDev(3, 1, 0, 0x1A, kDiskB, 11));
    r.command(kInboundDevRegist, regDev(4, 2, 0, 0x1A, 0x5000C50000000003ull, 12));
    r.run();
    ASSERT_EQ(r.answers.size(), 4u);
    EXPECT_EQ(r.answers[0].word(1), 4u);
    EXPECT_EQ(r.answers[0].word(2), 0u);
    EXPECT_EQ(r.answers[1].word(1), 0u);
    // The refused attempt used up no number, so disk A gets the first handle on its second try.
    EXPECT_EQ(r.answers[1].word(2), 0x4000u);
    EXPECT_EQ(r.answers[2].word(1), 1u);
    EXPECT_EQ(r.answers[2].word(2), 0x4001u);
    EXPECT_EQ(r.answers[3].word(1), 2u);
    EXPECT_EQ(r.answers[3].word(2), 0x4002u);
    // A handle that comes with a failure names no device the controller
    // keeps: deregistering it is answered as an unknown handle (and is the
    // driver's mistake); the already-registered one is live.
    r.clear();
    r.command(kInboundDeregDev, {5, 0x4001, 1});
    r.command(kInboundDeregDev, {6, 0x4002, 2});
    // The answer registry's status knob goes over everything.
    r.c().answers().knobs(kInboundDevRegist).status = 6;
    // Disk B's own knob would give status 1 with a handle; the answer registry's status 6 takes
    // its place, and no handle is given.
    r.command(kInboundDevRegist, regDev(7, 1, 0, 0x1A, kDiskB, 11));
    r.run();
    ASSERT_EQ(r.answers.size(), 3u);
    EXPECT_EQ(r.answers[0].word(1), 2u);
    EXPECT_EQ(r.answers[1].word(1), 0u);
    EXPECT_EQ(r.answers[2].word(1), 6u);
    EXPECT_EQ(r.answers[2].word(2), 0u);
    // Disk A alone is left. Disk B's handle was never kept, and the third disk's was just given
    // back.
    EXPECT_EQ(r.d().handles().size(), 1u);
    EXPECT_EQ(r.c().errors().list().size(), 1u) << r.c().errors().text();
    EXPECT_EQ(r.c().errors().count(ErrorKind::UnknownHandle), 1u) << r.c().errors().text();
}

TEST(ModelDomainRegistration, DeregistrationChecksItsPortAndItsReservedBytes) {
    Rig r(sasDiskOn(0));
    r.up({0});
    registerDiskA(r);
    // Port 3 instead of port 0, and a value in a reserved word: two mistakes in one command, both
    // reported.
    r.command(kInboundDeregDev, {2, 0x4000, 3, 0, 0x77});
    r.run();
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 2u) << r.c().errors().text();
    EXPECT_EQ(r.answers.back().word(1), 0u); // the handle is what counts
    EXPECT_TRUE(r.d().handles().empty());
}

// ---- local phy control, port control and device state ---------------------------------------

struct PhyControlCase {
    // word1 holds the phy in its low byte and the operation from bit 8, so a hard reset of phy 1
    // is 0x201. events lists what follows the answer, in order.
    const char* name;
    uint32_t word1;
    bool start;
    uint32_t status;
    std::optional<ErrorKind> error;
    std::vector<uint16_t> events;
};

class ModelDomainPhyControlTest : public testing::TestWithParam<PhyControlCase> {};

TEST_P(ModelDomainPhyControlTest, AnswerEchoesTheWordAndResetsBounceTheLink) {
    const PhyControlCase& k = GetParam();
    Rig r(sasDiskOn(1));
    // Left out for the case of a phy that was never started; the command then has to be refused.
    if (k.start) {
        r.start(1);
    }
    r.run();
    r.clear();
    r.command(kInboundLocalPhyControl, {0x66, k.word1});
    r.run(5000);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].opcode, kOutboundLocalPhyControl);
    EXPECT_EQ(r.answers[0].word(0), 0x66u);
    EXPECT_EQ(r.answers[0].word(1), k.word1);
    EXPECT_EQ(r.answers[0].word(2), k.status);
    std::vector<uint16_t> got;
    for (const HwEvent& e : r.events) {
        got.push_back(e.event);
    }
    EXPECT_EQ(got, k.events) << text(r.events);
    if (k.error) {
        EXPECT_EQ(r.c().errors().count(*k.error), 1u) << r.c().errors().text();
    } else {
        EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
    }
}

// Operations 1 and 2 take the link down and bring it back through a port reset. 0x10, 0x12 and
// 0x20 are accepted without a link event. Unknown operations and unusable phys get status 1, while
// a reserved bit is reported but the reset is still carried out.
INSTANTIATE_TEST_SUITE_P(
    Operations, ModelDomainPhyControlTest,
    testing::Values(
        PhyControlCase{
            "HardReset", 1 | 2 << 8, true, 0, {}, {hwevent::kPhyDown, hwevent::kPortResetComplete}},
        PhyControlCase{
            "LinkReset", 1 | 1 << 8, true, 0, {}, {hwevent::kPhyDown, hwevent::kPortResetComplete}},
        PhyControlCase{"NotifySpinUp", 1 | 0x10 << 8, true, 0, {}, {}},
        PhyControlCase{"Op12", 1 | 0x12 << 8, true, 0, {}, {}},
        PhyControlCase{"Op20", 1 | 0x20 << 8, true, 0, {}, {}},
        PhyControlCase{"UnknownOperation", 1 | 7 << 8, true, 1, ErrorKind::BadCommand, {}},
        PhyControlCase{"CounterReadIsNoCommand", 1 | 3 << 8, true, 1, ErrorKind::BadCommand, {}},
        PhyControlCase{"PhyOutOfRange", 9 | 2 << 8, true, 1, ErrorKind::PhyState, {}},
        PhyControlCase{"PhyNotStarted", 1 | 2 << 8, false, 1, ErrorKind::PhyState, {}},
        PhyControlCase{"ReservedBits",
                       1 | 2 << 8 | 1 << 20,
                       true,
                       0,
                       ErrorKind::BadCommand,
                       {hwevent::kPhyDown, hwevent::kPortResetComplete}}),
    [](const testing::TestParamInfo<PhyControlCase>& info) { return info.param.name; });

TEST(ModelDomainPhyControl, HardResetTimingDeviceStateAndTheBounceStateKnob) {
    Rig r(sasDiskOn(1));
    r.up({1});
    registerDiskA(r);
    r.clear();
    r.command(kInboundLocalPhyControl, {0x66, 1 | 2 << 8});
    uint64_t posted = r.rig.clock.nowUs();
    r.run(5000);
    // The model's log reaches back to the first phy-up, since clear() empties only what the host
    // side has collected.
    ASSERT_EQ(r.d().events().size(), 3u); // phy-up, down, reset complete
    // The link drops when the command is answered, 15 us after posting, and the reset completes
    // 1000 us after that.
    EXPECT_EQ(r.d().events()[1].timeUs, posted + 5 + 10);
    EXPECT_EQ(r.d().events()[1].event.portState, 4u);
    EXPECT_EQ(r.d().events()[2].timeUs, posted + 5 + 10 + 1000);
    EXPECT_EQ(r.d().events()[2].event.linkRate, 4u);
    // The reset the host asked for left the device non-operational until it says otherwise.
    EXPECT_EQ(r.d().handles().at(0x4000).state, 7u);
    r.command(kInboundSetDeviceState, {0x70, 0x4000, 1});
    r.run();
    // From state 7 to state 1, so the answer shows 0x71. Without this command the device would
    // stay in state 7 even though its link is back.
    EXPECT_EQ(r.answers.back().word(3), 0x71u);
    EXPECT_EQ(r.d().handles().at(0x4000).state, 1u);

    // The PHY_DOWN of the next reset now reports a valid port. As after an unplug in that state,
    // the disk returns with a plain phy-up on the same port and not with a reset-complete event.
    r.d().knobs().bounceState = PortState::Valid;
    r.clear();
    r.command(kInboundLocalPhyControl, {0x67, 1 | 2 << 8});
    r.run(5000);
    ASSERT_EQ(r.events.size(), 2u) << text(r.events);
    EXPECT_EQ(r.events[0].portState, 1u);
    EXPECT_EQ(r.events[1].event, hwevent::kSasPhyUp);
    EXPECT_EQ(r.events[1].portId, 0u);
    EXPECT_TRUE(r.c().errors().empty()) << r.c().errors().text();
}

TEST(ModelDomainPortControl, OperationsAreRecordedAndAHardResetBouncesEveryPhyOfThePort) {
    Rig r(expanderOn(4));
    r.up({4, 5}, 5000);
    r.clear();
    // Operation 5, a hard reset of port 0, which holds phys 4 and 5. The two commands after it are
    // refused and must not disturb it.
    r.command(kInboundPortControl, {0x81, 5 << 8 | 0, 0, 0});
    r.command(kInboundPortControl, {0x82, 1 << 8 | 3, 7, 8}); // no such port
    r.command(kInboundPortControl, {0x83, 6 << 8 | 0, 0, 0}); // no such operation
    r.run(5000);
    ASSERT_EQ(r.answers.size(), 3u);
    EXPECT_EQ(r.answers[0].opcode, kOutboundPortControl);
    EXPECT_EQ(r.answers[0].word(0), 0x81u);
    EXPECT_EQ(r.answers[0].word(1), 0x500u);
    EXPECT_EQ(r.answers[0].word(2), 0u);
    // The refused commands get their word 1 back as well: operation 1 from bit 8 and port 3 make
    // 0x103.
    EXPECT_EQ(r.answers[1].word(1), 0x103u);
    EXPECT_EQ(r.answers[1].word(2), 1u);
    EXPECT_EQ(r.answers[2].word(2), 1u);
    // Refused operations are recorded too, with their parameters.
    ASSERT_EQ(r.d().portControls().size(), 3u);
    const PortControlRecord& rec = r.d().portControls()[1];
    EXPECT_EQ(rec.op, 1u);
    EXPECT_EQ(rec.portId, 3u);
    EXPECT_EQ(rec.param0, 7u);
    EXPECT_EQ(rec.param1, 8u);
    EXPECT_EQ(r.c().errors().count(ErrorKind::UnknownPort), 1u) << r.c().errors().text();
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 1u) << r.c().errors().text();

    ASSERT_EQ(r.events.size(), 4u) << text(r.events);
    // State 4 (in reset) with one phy left from bit 4: 0x14. The phys go down one after the other,
    // and the last leaves the count at zero.
    EXPECT_EQ(r.events[0].word2(), 4u | 1u << 4); // phy 4 down, phy 5 left
    EXPECT_EQ(r.events[1].word2(), 4u);           // phy 5 down: the port is in reset
    // The first phy to return completes the port's reset, and the second joins the port as an
    // ordinary phy-up with a count of two.
    EXPECT_EQ(r.events[2].event, hwevent::kPortResetComplete);
    EXPECT_EQ(r.events[2].phyId, 4u);
    EXPECT_EQ(r.events[3].event, hwevent::kSasPhyUp);
    EXPECT_EQ(r.events[3].phyId, 5u);
    EXPECT_EQ(r.events[3].phyNumInPort, 2u);
}

TEST(ModelDomainDeviceState, StateChangesAreCheckedAndEchoed) {
    Rig r(sasDiskOn(0));
    r.up({0});
    registerDiskA(r);
    r.clear();
    // A new device is in state 1, so this gives 0x13, and the way back gives 0x31: old state from
    // bit 4, new state below. State 0 is refused with status 1 and leaves the device in state 1.
    r.command(kInboundSetDeviceState, {0x10, 0x4000, 3});
    r.command(kInboundSetDeviceState, {0x11, 0x4000, 1});
    r.command(kInboundSetDeviceState, {0x12, 0x4000, 0});
    r.run();
    ASSERT_EQ(r.answers.size(), 3u);
    EXPECT_EQ(r.answers[0].word(3), 0x13u);
    EXPECT_EQ(r.answers[1].word(3), 0x31u);
    EXPECT_EQ(r.answers[2].word(1), 1u);
    EXPECT_EQ(r.d().handles().at(0x4000).state, 1u);
    EXPECT_EQ(r.c().errors().count(ErrorKind::BadCommand), 1u) << r.c().errors().text();
    // The refused change is recorded along with the other two, so the list shows each command the
    // host sent.
    ASSERT_EQ(r.d().deviceStates().size(), 3u);
    EXPECT_EQ(r.d().deviceStates()[1].oldState, 3u);
}

} // namespace
