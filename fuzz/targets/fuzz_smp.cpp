// SMP responses and expander topologies. The adapter runs on a tree of two
// expanders (a configurable root on a wide link, a child behind its table
// phys, SAS and SATA disks on both); the input grows new trees on the free
// controller phys (depth, fan-out, wide links, edge and fanout expanders,
// loops and addresses seen twice, every routing attribute, configurable
// route tables of any size, SATA disks behind expanders) and edits the
// running one followed by a broadcast, so that full and dynamic walks run
// over topologies of its own. It rewrites the SMP answers of every function
// (REPORT GENERAL, DISCOVER, REPORT PHY SATA, CONFIGURE ROUTE INFORMATION,
// PHY CONTROL): the controller's status, the length, the function result,
// any field of the response (phy counts, routing attributes, addresses,
// device types); it loses, delays, repeats them or gives them another
// request's tag; it sets the expanders reporting "configuring", vacant
// phys and other phy counts, while READs and WRITEs run. The SMP transport
// with its retries, aborts and time-outs, the walk, the route
// configuration, the SATA stage, device add and removal and the device map
// all run. Faults and "configuring" may also last: the driver then fails,
// resets and rediscovers the expander for as long as they do, and they end
// with the program (the expander mended), as do addresses given to two
// devices. The end: every SRB completes exactly once, untouched afterwards,
// within its buffer; and in the normal build, every discovery ends within
// a bounded time once nothing lasts any more, no device is registered on
// one side only, and no target maps a device that is gone.
#include "fuzz/support/domain_view.h"
#include "fuzz/support/program.h"
#include "model/smp_target.h"

#include <algorithm>
#include <set>
#include <utility>

namespace {

using hbafuzz::Input;
using hbafuzz::Rule;
using hbafuzz::Rules;

constexpr const char* kTarget = "fuzz_smp";
constexpr unsigned kMaxSrbs = 24;
constexpr unsigned kMaxGrown = 3;
constexpr unsigned kMaxNodes = 8; // devices an input adds to one tree
constexpr uint16_t kRspAt = 12;   // the response frame's place in the completion's payload
// Virtual time every discovery gets to end once the input is over: room
// for each time-out, retry and bus reset of the SMP road, several times.
constexpr uint64_t kDiscoveryLimitUs = 600000000ull;
constexpr uint64_t kDiscoveryStepUs = 1000000ull;
// Debug lines the stand-in keeps: a broadcast storm at debug level 4 (an
// address seen twice, each rediscovery resetting a SATA disk whose reset
// brings the next broadcast) prints some 400,000 lines a second of virtual
// time, which would fill the world's arena.
constexpr size_t kDebugLines = 20000;
// What an input may take of the world's arena beyond its snapshot; more is
// a model record or a debug log growing without bound (the arena's whole
// reserve is 1 GiB).
constexpr size_t kArenaBudget = size_t(256) << 20;

// Addresses the input gives the nodes it adds: those of the tree the
// adapter runs on (so that the same address turns up twice; pickAddress
// keeps those of SATA disks apart), and others.
const uint64_t kAddresses[] = {hbafuzz::kRootExpander,
                               hbafuzz::kChildExpander,
                               0x5000C50000000100ull,
                               0x5000C50000000200ull,
                               0x500605B000000A00ull,
                               0x500605B000000B00ull,
                               0x500605B000000C00ull,
                               0x5000C50000000A01ull,
                               0x5000C50000000A02ull,
                               0x5000C50000000A03ull,
                               0x0ull,
                               0xFFFFFFFFFFFFFFFFull};
// SMP functions, those the driver sends first.
const uint8_t kFunctions[] = {0x00, 0x10, 0x12, 0x90, 0x91, 0x01, 0x13, 0x80, 0xFF};
// Controller statuses of SMP completions: every one the driver names, and others.
const uint32_t kStatuses[] = {0,  1,  2,  7,  13, 14, 15, 16, 17, 18, 19,   20,
                              21, 23, 28, 36, 55, 56, 57, 58, 63, 99, 0xFF, 0xFFFFFFFF};
// SMP function results: accepted, unknown function, function failed, the
// phy and index errors, PHY VACANT, and others.
const uint8_t kResults[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x16, 0x12, 0x80, 0xFF};
// Response lengths: each function's own, their neighbours, and others.
const uint32_t kLengths[] = {0,  1,  3,  4,  8,  24, 27, 28, 29,   44,
                             48, 51, 52, 53, 56, 57, 60, 64, 1024, 0xFFFFFFFF};
// Response bytes the driver reads (function, result, change count, route
// indexes, phy counts and identifiers, flags, device type, rate, protocols,
// addresses, attached phy, routing attribute, FIS bytes), and the values
// that matter there.
const uint8_t kFields[] = {1, 2, 4, 5, 6, 7, 9, 10, 12, 13, 14, 15, 24, 27, 28, 31, 32, 36, 44};
const uint8_t kValues[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x0A, 0x0F, 0x10,
                           0x16, 0x20, 0x30, 0x34, 0x40, 0x7F, 0x80, 0xFE, 0xFF};
// Routing attributes of expander phys: direct, subtractive, table, and others.
const uint8_t kRoutings[] = {
    model::kRouteDirect, model::kRouteSubtractive, model::kRouteTable, model::kRouteTable, 3, 0x0F};
const uint16_t kRouteIndexes[] = {0, 1, 2, 4, 16, 64, 256, 0xFFFF};
// Time an answer comes late: inside and past the SMP time-out.
const uint64_t kDelays[] = {100, 10000, 1000000, 3500000, 5000000, 12000000};
const uint16_t kAnswers[] = {model::kOutboundSmpComp, model::kOutboundSmpAbortRsp};
constexpr size_t kAnswerCount = sizeof(kAnswers) / sizeof(kAnswers[0]);

// Where the addresses come from that the input did not choose: none of
// its own.
constexpr uint64_t kSpareAddresses = 0x5000A0E000000000ull;

bool addressUsed(const model::Topology& t, uint64_t address, bool sata, bool others) {
    auto has = [address](const auto& devices) {
        return std::any_of(devices.begin(), devices.end(),
                           [address](const auto& d) { return d.address == address; });
    };
    return (sata && has(t.sataDisks)) || (others && (has(t.sasDisks) || has(t.expanders)));
}

// An address no device of the topology has.
uint64_t spareAddress(const model::Topology& t) {
    uint64_t address = kSpareAddresses;
    while (addressUsed(t, address, true, true)) {
        address++;
    }
    return address;
}

// The address of a new device of the topology (a SATA disk when `sata`),
// or a new one for a device in it: the input's choice, unless a device of
// the other side (a SATA disk, or a SAS disk or expander) has it, when it
// is a spare one. A SATA disk and another device of one address behind a
// port keep it rediscovering for as long as both are there: each walk
// removes the disk's record when it meets the other device, the next walk
// registers the disk anew, which resets it, and the reset's broadcast
// starts the walk after that; at some 2,000 walks a second of virtual
// time, an input that let it run took minutes.
uint64_t pickAddress(const model::Topology& t, Input& in, bool sata) {
    uint64_t address = in.flag() ? in.pick(kAddresses) : 0x500605B000000000ull | in.u16();
    return addressUsed(t, address, !sata, sata) ? spareAddress(t) : address;
}

// What lasts until the program ends besides the faults that stay (count
// 0): expanders "configuring" for ever. While either lasts, no discovery
// of its port can end for good (the driver gives the expander up, resets
// it, and the reset brings it back, by design); the end check counts from
// its end.
struct Lasting {
    std::vector<uint64_t> configuring;
};

// ---- answers ---------------------------------------------------------------------------------

model::SmpFault readFault(Input& in) {
    model::SmpFault f;
    f.expander = in.flag() ? 0 : in.pick(kAddresses);
    if (in.flag()) {
        f.function = in.pick(kFunctions);
    }
    if (in.flag()) {
        f.phy = static_cast<uint8_t>(in.below(16));
    }
    switch (in.below(6)) {
        case 0:
            f.status = in.pick(kStatuses);
            break;
        case 1:
            f.result = in.pick(kResults);
            break;
        case 2:
            f.responseFunction = in.flag() ? in.pick(kFunctions) : in.u8();
            break;
        case 3:
            f.param = in.pick(kLengths);
            break;
        case 4:
            f.addressZero = true;
            break;
        default:
            f.withhold = true;
            break;
    }
    f.skip = in.below(8);
    // One to three requests, or (one in 16) every request until the
    // program ends.
    uint8_t count = in.u8();
    f.count = count < 0xF0 ? 1 + count % 3 : 0;
    return f;
}

// The next SMP completion with its status, its length, its element count
// and fields of its response changed.
Rule readResponseEdit(Input& in) {
    Rule r;
    r.opcode = model::kOutboundSmpComp;
    r.skip = in.below(8);
    uint8_t fields = in.u8();
    std::vector<uint8_t> words;
    if (fields & 1) {
        Rules::putWord(words, 4, in.pick(kStatuses));
        r.patches.emplace_back(static_cast<uint16_t>(4), words);
    }
    if (fields & 2) {
        words.clear();
        Rules::putWord(words, 0, in.flag() ? in.pick(kLengths) : in.u32());
        r.patches.emplace_back(static_cast<uint16_t>(8), words);
    }
    if (fields & 4) {
        r.elementCount = static_cast<int>(in.below(4));
    }
    for (unsigned n = in.below(4); n > 0; n--) {
        uint16_t at = static_cast<uint16_t>(kRspAt + (in.flag() ? in.pick(kFields) : in.below(64)));
        std::vector<uint8_t> value;
        if (in.flag()) {
            value.push_back(in.pick(kValues));
        } else {
            value = in.sized(56);
        }
        r.patches.emplace_back(at, value);
    }
    return r;
}

// ---- topologies ------------------------------------------------------------------------------

// A free run of `count` phys of an expander from `from` on (wrapping), or -1.
int freePhys(const model::Expander& e, unsigned from, unsigned count) {
    unsigned n = static_cast<unsigned>(e.phys.size());
    for (unsigned k = 0; k < n; k++) {
        unsigned first = (from + k) % n;
        if (first + count > n) {
            continue;
        }
        bool free = true;
        for (unsigned i = 0; i < count && free; i++) {
            free = e.phys[first + i].link.to.kind == model::NodeKind::None;
        }
        if (free) {
            return static_cast<int>(first);
        }
    }
    return -1;
}

model::Expander readExpander(const model::Topology& t, Input& in) {
    model::Expander e;
    e.address = pickAddress(t, in, false);
    e.deviceType = in.flag() ? model::kTypeEdgeExpander : model::kTypeFanoutExpander;
    e.phys.resize(2 + in.below(23));
    e.routeIndexes = in.pick(kRouteIndexes);
    e.configurable = in.flag();
    e.changeCount = in.u8();
    return e;
}

// Whether expander `to` is reached from expander `from` over the links
// between expanders.
bool reaches(const model::Topology& t, unsigned from, unsigned to) {
    std::vector<bool> seen(t.expanders.size(), false);
    std::vector<unsigned> next{from};
    seen[from] = true;
    while (!next.empty()) {
        unsigned x = next.back();
        next.pop_back();
        if (x == to) {
            return true;
        }
        for (const model::ExpanderPhy& p : t.expanders[x].phys) {
            const model::NodeRef& n = p.link.to;
            if (n.kind == model::NodeKind::Expander && t.valid(n) && !seen[n.index]) {
                seen[n.index] = true;
                next.push_back(n.index);
            }
        }
    }
    return false;
}

// A node hung on a free run of phys of expander `parent`: a new expander,
// a SAS disk, a SATA disk, or an expander already in its tree (a loop, or
// a second way to it); its routing attributes on both ends from
// the input.
void hangNode(model::Topology& t, Input& in, unsigned parent) {
    unsigned width = 1 + (in.flag() ? in.below(4) : 0);
    int first = freePhys(t.expanders[parent], in.below(32), width);
    if (first < 0) {
        return;
    }
    uint8_t routing = in.pick(kRoutings);
    model::NodeRef node;
    uint8_t remote = 0;
    switch (in.below(5)) {
        case 0:
        case 1: {
            node = t.add(readExpander(t, in));
            remote = static_cast<uint8_t>(
                in.below(static_cast<uint32_t>(t.expanders[node.index].phys.size())));
            break;
        }
        case 2: {
            model::SasDisk disk;
            disk.address = pickAddress(t, in, false);
            if (in.flag()) {
                disk.initiatorProtocols = in.u8() & 0x0E;
                disk.targetProtocols = in.u8() & 0x0F;
            }
            node = t.add(std::move(disk));
            width = 1;
            break;
        }
        case 3: {
            model::SataDisk disk;
            disk.address = pickAddress(t, in, true);
            node = t.add(std::move(disk));
            width = 1;
            break;
        }
        default: {
            node = model::NodeRef{model::NodeKind::Expander,
                                  in.below(static_cast<uint32_t>(t.expanders.size()))};
            int back = freePhys(t.expanders[node.index], in.below(32), width);
            // Within its tree only: a link into the tree of another
            // controller port would let the adapter reach the same
            // expanders through two of its ports, which no real domain
            // does (the adapter's address is seen on two ways), and the
            // two ports' discoveries then never end.
            if (back < 0 || !reaches(t, parent, node.index)) {
                return;
            }
            remote = static_cast<uint8_t>(back);
            break;
        }
    }
    if (!t.attachBehind(parent, static_cast<unsigned>(first), width, node, remote, model::kAllRates,
                        routing)) {
        return;
    }
    // The child's own phys towards its parent: subtractive as a rule,
    // table-routed (the multiple route configuration) or anything else.
    if (node.kind == model::NodeKind::Expander && in.flag()) {
        uint8_t up = in.pick(kRoutings);
        for (unsigned k = 0; k < width; k++) {
            t.expanders[node.index].phys[remote + k].routing = up;
        }
    }
}

// A new tree on free controller phys: its root on a link of one to four
// phys, then up to kMaxNodes nodes hung on its expanders.
void growTree(rig::World& world, Input& in) {
    model::Domain& domain = world.controller().domain();
    model::Topology t = domain.topology();
    unsigned width = 1 + in.below(4);
    unsigned first = model::kPhys;
    for (unsigned p = 0; p + width <= model::kPhys && first == model::kPhys; p++) {
        bool free = true;
        for (unsigned k = 0; k < width && free; k++) {
            free = t.phys[p + k].to.kind == model::NodeKind::None;
        }
        first = free ? p : first;
    }
    if (first == model::kPhys) {
        return;
    }
    size_t firstExpander = t.expanders.size();
    model::NodeRef root = t.add(readExpander(t, in));
    if (!t.attach(first, width, root)) {
        return;
    }
    for (unsigned n = in.below(kMaxNodes + 1); n > 0; n--) {
        unsigned parent = static_cast<unsigned>(
            firstExpander + in.below(static_cast<uint32_t>(t.expanders.size() - firstExpander)));
        hangNode(t, in, parent);
    }
    domain.setTopology(std::move(t));
}

// A change to the running tree, then a broadcast on the port: a node
// hung, a phy cut, a routing attribute, an address, an expander's type,
// route table or vacant phy changed.
void editTree(rig::World& world, Input& in) {
    model::Domain& domain = world.controller().domain();
    model::Topology t = domain.topology();
    if (t.expanders.empty()) {
        return;
    }
    unsigned x = in.below(static_cast<uint32_t>(t.expanders.size()));
    model::Expander& e = t.expanders[x];
    unsigned phy = e.phys.empty() ? 0 : in.below(static_cast<uint32_t>(e.phys.size()));
    switch (in.below(7)) {
        case 0:
        case 1:
            hangNode(t, in, x);
            break;
        case 2:
            if (!e.phys.empty() && e.phys[phy].link.to.kind != model::NodeKind::Host) {
                model::NodeRef to = e.phys[phy].link.to;
                if (to.kind == model::NodeKind::Expander && t.valid(to)) {
                    model::Expander& other = t.expanders[to.index];
                    uint8_t remote = e.phys[phy].link.remotePhy;
                    if (remote < other.phys.size()) {
                        other.phys[remote].link = model::Link{};
                    }
                }
                e.phys[phy].link = model::Link{};
            }
            break;
        case 3:
            if (!e.phys.empty()) {
                e.phys[phy].routing = in.pick(kRoutings);
            }
            break;
        case 4:
            e.address = pickAddress(t, in, false);
            break;
        case 5:
            e.deviceType = in.flag() ? model::kTypeEdgeExpander : model::kTypeFanoutExpander;
            e.configurable = in.flag();
            e.routeIndexes = in.pick(kRouteIndexes);
            e.changeCount = static_cast<uint16_t>(e.changeCount + 1);
            break;
        default:
            if (!e.phys.empty()) {
                e.phys[phy].vacant = !e.phys[phy].vacant;
            }
            break;
    }
    domain.setTopology(std::move(t));
    domain.broadcastChange(in.below(model::kPhys), in.flag() ? 0 : in.below(5000000));
}

// What the model keeps of an expander beyond the topology.
void expanderState(rig::World& world, Input& in, Lasting& lasting) {
    model::SmpTargets& smp = world.controller().smp();
    uint64_t address = in.pick(kAddresses);
    switch (in.below(3)) {
        case 0: {
            unsigned answers = in.below(8);
            bool forever = in.below(8) == 0;
            smp.configuring(address, answers, forever);
            if (forever) {
                lasting.configuring.push_back(address);
            }
            break;
        }
        case 1:
            if (in.flag()) {
                smp.expander(address).reportedPhys = in.flag() ? uint8_t(in.below(40)) : in.u8();
            } else {
                smp.expander(address).reportedPhys.reset();
            }
            break;
        default: {
            std::vector<bool>& vacant = smp.expander(address).vacant;
            unsigned phy = in.below(32);
            if (vacant.size() <= phy) {
                vacant.resize(phy + 1, false);
            }
            vacant[phy] = !vacant[phy];
            break;
        }
    }
}

void domainEvent(rig::World& world, Input& in) {
    model::Domain& d = world.controller().domain();
    unsigned phy = in.below(model::kPhys);
    uint64_t inUs = in.flag() ? 0 : in.below(3000000);
    switch (in.below(6)) {
        case 0:
        case 1:
            d.broadcastChange(phy, inUs);
            break;
        case 2:
            d.unplug(phy, in.flag() ? model::PortState::Invalid : model::PortState::LostComm, inUs);
            break;
        case 3:
            d.replug(phy, inUs);
            break;
        case 4:
            if (in.flag()) {
                d.pull(in.pick(kAddresses), inUs);
            } else {
                d.plug(in.pick(kAddresses), inUs);
            }
            break;
        default:
            d.hardResetReceived(phy, inUs);
            break;
    }
}

// ---- the end ---------------------------------------------------------------------------------

uint64_t& addressOf(model::Topology& t, model::NodeRef node) {
    switch (node.kind) {
        case model::NodeKind::SasDisk:
            return t.sasDisks[node.index].address;
        case model::NodeKind::SataDisk:
            return t.sataDisks[node.index].address;
        default:
            return t.expanders[node.index].address;
    }
}

// The devices a link of the topology reaches, each once: the expanders,
// then the SAS disks, then the SATA disks, each kind in the order of its
// records (those of the world the input began with first).
std::vector<model::NodeRef> linkedDevices(const model::Topology& t) {
    std::set<std::pair<model::NodeKind, unsigned>> linked;
    auto note = [&linked](const model::Link& l) { linked.insert({l.to.kind, l.to.index}); };
    for (const model::Link& l : t.phys) {
        note(l);
    }
    for (const model::Expander& e : t.expanders) {
        for (const model::ExpanderPhy& p : e.phys) {
            note(p.link);
        }
    }
    std::vector<model::NodeRef> out;
    for (model::NodeKind kind :
         {model::NodeKind::Expander, model::NodeKind::SasDisk, model::NodeKind::SataDisk}) {
        for (const auto& k : linked) {
            model::NodeRef node{k.first, k.second};
            if (k.first == kind && t.valid(node)) {
                out.push_back(node);
            }
        }
    }
    return out;
}

// An address the input gave two devices ends with the program as well:
// the first device keeps it, every other one is given a spare one, and the
// ports that reach a renamed device hear a broadcast. No real domain has
// two devices of one address; the end checks that the driver settles on a
// real one.
void mendAddresses(rig::World& world) {
    model::Domain& domain = world.controller().domain();
    model::Topology t = domain.topology();
    std::vector<model::NodeRef> devices = linkedDevices(t);
    std::set<uint64_t> held;
    std::vector<model::NodeRef> renamed;
    for (model::NodeRef node : devices) {
        if (held.insert(t.address(node)).second) {
            continue;
        }
        addressOf(t, node) = spareAddress(t);
        renamed.push_back(node);
    }
    if (renamed.empty()) {
        return;
    }
    domain.setTopology(std::move(t));
    std::set<unsigned> phys;
    for (model::NodeRef node : renamed) {
        for (unsigned phy : domain.physReaching(node)) {
            phys.insert(phy);
        }
    }
    for (unsigned phy : phys) {
        domain.broadcastChange(phy);
    }
}

// What lasts ends with the program: the faults that stay are lifted and
// the expanders end configuring. (It lasted through the program's runs,
// as long as the input chose.)
void endLasting(rig::World& world, const Lasting& lasting) {
    model::SmpTargets& smp = world.controller().smp();
    smp.removeLastingFaults();
    for (uint64_t address : lasting.configuring) {
        smp.configuring(address, 0, false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    hbafuzz::Session session(hbafuzz::domainVariant(in), hbafuzz::buildExpanderWorld);
    rig::World& world = session.world();
    const size_t arenaBefore = session.arenaBytes();
    world.pd().setDebugLimit(kDebugLines);
    Rules rules(world);
    Lasting lasting;
    unsigned srbs = 0, grown = 0;
    for (unsigned step = 0; step < 48 && !in.empty(); step++) {
        switch (in.u8() % 11) {
            case 0:
                if (srbs < kMaxSrbs && hbafuzz::startReadWrite(world, in) != nullptr) {
                    srbs++;
                }
                break;
            case 1:
                world.controller().smp().addFault(readFault(in));
                break;
            case 2: {
                // Of the SMP answers only: the other answers have targets
                // of their own.
                Rule r = rules.read(in, kAnswers, kAnswerCount, 2);
                if (r.opcode < 0) {
                    r.opcode = model::kOutboundSmpComp;
                }
                rules.add(std::move(r));
                break;
            }
            case 3:
                rules.add(readResponseEdit(in));
                break;
            case 4: {
                Rule r;
                r.kind = Rule::Late;
                r.opcode = in.pick(kAnswers);
                r.skip = in.below(8);
                r.delayUs = in.pick(kDelays);
                rules.add(std::move(r));
                break;
            }
            case 5:
                expanderState(world, in, lasting);
                break;
            case 6:
                if (grown < kMaxGrown) {
                    growTree(world, in);
                    grown++;
                }
                break;
            case 7:
                if (grown < kMaxGrown) {
                    editTree(world, in);
                    grown++;
                }
                break;
            case 8:
                domainEvent(world, in);
                break;
            default:
                world.run(hbafuzz::runTime(in));
                break;
        }
    }
    endLasting(world, lasting);
    mendAddresses(world);
    hbafuzz::requireDomainSettles(world, kTarget, kDiscoveryLimitUs, rules, kDiscoveryStepUs);
    hbafuzz::finish(world, kTarget, hbafuzz::kSettleUs, &rules);
    hbafuzz::require(session.arenaBytes() <= arenaBefore + kArenaBudget, kTarget,
                     "the input took " +
                         std::to_string((session.arenaBytes() - arenaBefore) >> 20) +
                         " MiB of the world's arena");
    return 0;
}
