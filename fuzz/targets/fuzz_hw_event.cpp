// Hardware events with arbitrary words: phy-up events with the IDENTIFY
// frames and signature FISes of any device, phy down with every port state,
// port recovery and reset and their time-outs, broadcasts, phy errors, hard
// resets received, spin-up holds, phy start and stop statuses and codes the
// driver does not know; beside them the domain's own unplugs and replugs,
// and the answers of the registration road (DEV_REGIST, DEREG_DEV, local
// phy control, event acknowledgements, port control) changed or dropped,
// while READs and WRITEs run. The event split, ports and phys, device add,
// registration and removal, discovery and the device map all run. The end:
// every SRB completes exactly once, untouched afterwards, within its buffer;
// and in the normal build, every port's discovery ends within a bound
// computed from the driver's timers, no device is registered on one side
// only, and no target maps a device that is gone.
#include "fuzz/support/domain_view.h"
#include "fuzz/support/program.h"

namespace {

using hbafuzz::Input;
using hbafuzz::Rules;

constexpr const char* kTarget = "fuzz_hw_event";
constexpr unsigned kMaxSrbs = 32;
constexpr size_t kFrame = 28;
// Virtual time every discovery gets to end once the input is over, from
// the driver's waits (one-second ticks): a registration answer that never
// comes is waited for seven times on the three-second registration timer,
// each expiry on the fourth tick; a target left unregistered, six times on
// the one-second bus-change timer, each on the second tick. A port may run
// that many times over (a broadcast or a port event during a run starts
// another; a bus reset rediscovers every port).
constexpr uint64_t kTickUs = 1000000;
constexpr uint64_t kRegistrationGiveUpUs = 7 * 4 * kTickUs;
constexpr uint64_t kBusChangeGiveUpUs = 6 * 2 * kTickUs;
constexpr uint64_t kDiscoveryLimitUs = 4 * (kRegistrationGiveUpUs + kBusChangeGiveUpUs);

// Every event type the controller defines, and some it does not.
const uint16_t kEvents[] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0B, 0x0C,  0x0D, 0x0F,
                            0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  0x18, 0x19,
                            0x20, 0x21, 0x00, 0x08, 0x1A, 0x1F, 0x22, 0xFFFF};
const uint8_t kPortStates[] = {1, 2, 4, 8, 0, 3, 0xF};
const uint8_t kRates[] = {1, 2, 4, 0, 3, 8, 0xF};
// The SAS addresses of the domain's disks, and others.
const uint64_t kAddresses[] = {0x5000C50000000100ull,
                               0x5000C50000000200ull,
                               0x5000C50000000300ull,
                               0x5000C50000000400ull,
                               0x0ull,
                               0xFFFFFFFFFFFFFFFFull};
// The answers of the registration road.
const uint16_t kDomainAnswers[] = {7, 10, 11, 31, 32, 38, 4};
constexpr size_t kDomainAnswerCount = sizeof(kDomainAnswers) / sizeof(kDomainAnswers[0]);

void putAddress(std::vector<uint8_t>& b, size_t at, uint64_t address) {
    for (int i = 0; i < 8; i++) {
        b[at + i] = static_cast<uint8_t>(address >> (56 - 8 * i));
    }
}

// An IDENTIFY address frame made of its fields, or any 28 bytes.
std::vector<uint8_t> identifyFrame(Input& in) {
    if (in.flag()) {
        std::vector<uint8_t> raw = in.bytes(kFrame);
        raw.resize(kFrame, 0);
        return raw;
    }
    std::vector<uint8_t> f(kFrame, 0);
    f[0] = static_cast<uint8_t>((in.below(8) << 4) | (in.flag() ? 0 : in.below(16)));
    f[2] = in.u8(); // initiator protocols
    f[3] = in.flag() ? uint8_t(0x08) : in.u8();
    putAddress(f, 12, in.flag() ? in.pick(kAddresses) : in.u64());
    f[20] = static_cast<uint8_t>(in.flag() ? in.below(16) : in.u8());
    return f;
}

// A SATA_PHY_UP's body: the remote address words, then the D2H FIS with an
// ATA, ATAPI, port multiplier or enclosure signature, or any bytes.
std::vector<uint8_t> sataBody(Input& in) {
    std::vector<uint8_t> b(48, 0);
    uint64_t address = in.flag() ? in.pick(kAddresses) : in.u64();
    for (int i = 0; i < 4; i++) {
        b[12 + i] = static_cast<uint8_t>(address >> (32 + 8 * i));
        b[16 + i] = static_cast<uint8_t>(address >> (8 * i));
    }
    static const uint8_t kSignatures[][2] = {
        {0x00, 0x00}, {0x14, 0xEB}, {0x69, 0x96}, {0x3C, 0xC3}, {0xFF, 0xFF}};
    std::vector<uint8_t> fis(20, 0);
    if (in.flag()) {
        fis = in.bytes(20);
        fis.resize(20, 0);
    } else {
        const uint8_t* sig = kSignatures[in.below(5)];
        fis[0] = in.flag() ? uint8_t(0x34) : in.u8();
        fis[2] = 0x50;                                           // status
        fis[5] = sig[0];                                         // LBA mid
        fis[6] = sig[1];                                         // LBA high
        fis[4] = 1;                                              // LBA low
        fis[12] = static_cast<uint8_t>(in.flag() ? 1 : in.u8()); // sector count
    }
    std::copy(fis.begin(), fis.end(), b.begin() + 28);
    return b;
}

model::HwEvent readEvent(Input& in) {
    model::HwEvent e;
    e.portId = static_cast<uint8_t>(in.below(16));
    e.phyId = static_cast<uint8_t>(in.flag() ? in.below(8) : in.below(16));
    e.event = in.flag() ? in.pick(kEvents) : in.u16();
    e.status = static_cast<uint8_t>(in.below(16));
    e.linkRate = in.pick(kRates);
    e.param = in.flag() ? in.below(16) : in.u32();
    e.portState = in.pick(kPortStates);
    e.phyNumInPort = static_cast<uint8_t>(in.below(16));
    if (e.event == 0x04 || (e.event != 0x05 && in.flag())) {
        e.body = identifyFrame(in);
    } else if (e.event == 0x05) {
        e.body = sataBody(in);
    } else {
        e.body = in.sized(48);
    }
    return e;
}

void domainAction(rig::World& world, Input& in) {
    model::Domain& d = world.controller().domain();
    unsigned phy = in.below(8);
    switch (in.below(6)) {
        case 0:
            d.unplug(phy, static_cast<model::PortState>(in.pick(kPortStates) & 0xF));
            break;
        case 1:
            d.replug(phy);
            break;
        case 2:
            d.expirePortTimer(phy);
            break;
        case 3:
            d.broadcastChange(phy);
            break;
        case 4: {
            static const uint16_t kErrors[] = {0x0C, 0x12, 0x13, 0x14, 0x15, 0x16};
            d.phyError(phy, in.pick(kErrors));
            break;
        }
        case 5:
            d.hardResetReceived(phy);
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned srbs = 0;
    return hbafuzz::runDomainProgram(
        data, size, kTarget, 48, 6,
        [&](unsigned action, rig::World& world, Input& in, Rules& rules) {
            switch (action) {
                case 0:
                    if (srbs < kMaxSrbs && hbafuzz::startReadWrite(world, in) != nullptr) {
                        srbs++;
                    }
                    break;
                case 1:
                case 2:
                    world.controller().domain().rawEvent(readEvent(in), 0, in.flag());
                    break;
                case 3:
                    domainAction(world, in);
                    break;
                case 4:
                    rules.add(rules.read(in, kDomainAnswers, kDomainAnswerCount, 2));
                    break;
                case 5:
                    world.run(hbafuzz::runTime(in));
                    break;
            }
        },
        [](rig::World& world, const Rules& rules) {
            hbafuzz::requireDomainSettles(world, kTarget, kDiscoveryLimitUs, rules);
        });
}
