// SATA completions with arbitrary device-to-host FISes, SATA events, and
// IDENTIFY DEVICE data. SCSI commands go to the SATA disk, through the
// SCSI-to-ATA translation; the input rewrites the completions the
// controller sends back (the controller's status, its param (the returned
// FIS's length), the element count, the FIS itself: its type, status and
// error registers, LBA and count), drops or repeats them, rewrites SATA
// events and abort answers, makes the disk refuse a command with an ATA
// error, hold it or answer it late, has the controller raise a SATA event
// for a command, and gives the disk IDENTIFY data of its own and pulls and
// puts back its cable so that the driver identifies it again. The
// completion by status with its retry and reset classes, the FIS's error
// decode into sense, NCQ tags, the device's pending list, SATA_ABORT, the
// IDENTIFY parse with its per-device flags and the device map all run. The
// end: every SRB completes exactly once, untouched afterwards, within its
// buffer and its sense buffer.
#include "fuzz/support/program.h"
#include "model/ata_device.h"
#include "model/sata_answer.h"

namespace {

using hbafuzz::Input;
using hbafuzz::Rule;
using hbafuzz::Rules;

constexpr const char* kTarget = "fuzz_sata";
constexpr unsigned kMaxSrbs = 40;
constexpr unsigned kSataPhy = 4;
constexpr uint16_t kSataComp = 13;
constexpr uint16_t kSataEvent = 14;
constexpr uint16_t kSataAbortRsp = 27;
constexpr uint16_t kFisAt = 12; // the returned FIS's place in the completion's payload
constexpr size_t kFisLength = 20;
constexpr size_t kIdentifyLength = 512;

// Controller statuses and SATA event codes: every class the driver names,
// and some no class names.
const uint32_t kStatuses[] = {0,  1,  2,  3,  7,  13, 14, 15, 16, 17, 18, 19, 20, 21, 22,  23,
                              25, 26, 28, 29, 31, 33, 36, 55, 56, 57, 58, 61, 62, 63, 0xFF};
const uint32_t kEvents[] = {2,  14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27,
                            35, 36, 38, 39, 40, 52, 53, 54, 60, 0,  1,  99};
// ATA error register values: ABRT, UNC, IDNF, ICRC, and mixes.
const uint8_t kAtaErrors[] = {0x04, 0x40, 0x10, 0x80, 0x84, 0x01, 0x02, 0x08, 0x20, 0xFF};
// ATA status register values: ready, error, device fault, busy, DRQ.
const uint8_t kAtaStatuses[] = {0x50, 0x51, 0x41, 0x71, 0x80, 0xD0, 0x58, 0x00, 0xFF};
// ATA command codes the translation sends.
const uint8_t kAtaCommands[] = {0xC8, 0xCA, 0x25, 0x35, 0x60, 0x61, 0xE7, 0xEA,
                                0xEC, 0xE0, 0xE2, 0x40, 0x42, 0xEF, 0xB0};

// Commands the translation takes, with the length of their data in.
constexpr hbafuzz::ScsiCommand kCommands[] = {
    {{0x00}, 6, 0},                                                  // TEST UNIT READY
    {{0x12, 0, 0, 0, 0x60}, 6, 0x60},                                // INQUIRY
    {{0x12, 1, 0x00, 0, 0xFF}, 6, 0xFF},                             // INQUIRY page 0
    {{0x12, 1, 0x80, 0, 0xFF}, 6, 0xFF},                             // INQUIRY page 80
    {{0x12, 1, 0x83, 0, 0xFF}, 6, 0xFF},                             // INQUIRY page 83
    {{0x12, 1, 0x89, 0x02, 0x38}, 6, 0x238},                         // INQUIRY page 89
    {{0x25}, 10, 8},                                                 // READ CAPACITY(10)
    {{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, 16, 0x20}, // READ CAPACITY(16)
    {{0x1A, 0, 0x3F, 0, 0xFF}, 6, 0xFF},                             // MODE SENSE(6)
    {{0x5A, 0, 0x08, 0, 0, 0, 0, 0, 0xFF}, 10, 0xFF},                // MODE SENSE(10)
    {{0x35}, 10, 0},                                                 // SYNCHRONIZE CACHE(10)
    {{0x1B, 0, 0, 0, 0x01}, 6, 0},                                   // START STOP UNIT start
    {{0x1B, 0, 0, 0, 0x00}, 6, 0},                                   // START STOP UNIT stop
    {{0x2F, 0, 0, 0, 0, 0x10, 0, 0, 8}, 10, 0},                      // VERIFY(10)
    {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, 12, 0x10},                // REPORT LUNS
    {{0x03, 0, 0, 0, 0x12}, 6, 0x12},                                // REQUEST SENSE
};

void startCommand(rig::World& world, Input& in, const rig::Disk& disk) {
    if (in.flag()) {
        hbafuzz::startReadWriteOn(world, in, disk);
        return;
    }
    hbafuzz::startScsi(world, in, disk, in.pick(kCommands), 3);
}

// A register device-to-host FIS made of its fields, or any 20 bytes.
std::vector<uint8_t> readFis(Input& in) {
    std::vector<uint8_t> fis(kFisLength, 0);
    if (in.flag()) {
        std::vector<uint8_t> raw = in.bytes(kFisLength);
        std::copy(raw.begin(), raw.end(), fis.begin());
        return fis;
    }
    fis[0] = in.flag() ? uint8_t(0x34) : in.u8();
    fis[1] = in.u8() & 0x40; // the interrupt bit
    fis[2] = in.pick(kAtaStatuses);
    fis[3] = in.flag() ? in.pick(kAtaErrors) : in.u8();
    for (int i = 4; i < 11; i++) {
        fis[i] = in.flag() ? 0 : in.u8(); // LBA and device
    }
    fis[12] = in.u8();
    fis[13] = in.u8();
    return fis;
}

// The completion's status and param words and its FIS.
Rule readCompletion(Input& in) {
    Rule r;
    r.opcode = kSataComp;
    r.skip = in.below(4);
    std::vector<uint8_t> words;
    Rules::putWord(words, 0, in.flag() ? in.u32() : in.pick(kStatuses));
    uint32_t param = in.flag() ? static_cast<uint32_t>(kFisLength) : in.below(64);
    if (in.flag()) {
        param = in.u32();
    }
    Rules::putWord(words, 4, param);
    r.patches.emplace_back(static_cast<uint16_t>(4), words);
    if (in.flag()) {
        r.patches.emplace_back(kFisAt, readFis(in));
    }
    if (in.flag()) {
        r.elementCount = static_cast<int>(in.below(9));
    }
    return r;
}

// An edit of the next SATA event or abort answer: its status or event word
// and any bytes after it.
Rule readEventEdit(Input& in) {
    Rule r;
    r.opcode = in.flag() ? kSataEvent : kSataAbortRsp;
    r.skip = in.below(4);
    std::vector<uint8_t> words;
    Rules::putWord(words, 0, in.flag() ? in.pick(kEvents) : in.u32());
    r.patches.emplace_back(static_cast<uint16_t>(4), words);
    if (in.flag()) {
        r.patches.emplace_back(static_cast<uint16_t>(in.below(56)), in.sized(16));
    }
    return r;
}

model::SataFault readFault(Input& in) {
    model::SataFault f;
    switch (in.below(5)) {
        case 0:
            f = model::SataFault::error(in.pick(kAtaErrors), 1, in.below(4096));
            break;
        case 1:
            f = model::SataFault::controller(in.pick(kStatuses), in.below(64));
            break;
        case 2:
            f = model::SataFault::raise(in.pick(kEvents));
            break;
        case 3:
            f = model::SataFault::delayed(in.flag() ? 1000 : 40000000);
            break;
        default:
            f = model::SataFault::held(model::SataHold::Forever);
            break;
    }
    if (in.flag()) {
        f.onCommand(in.pick(kAtaCommands));
    }
    f.skip = in.below(4);
    return f;
}

// IDENTIFY data of the disk's own with words patched, or any 512 bytes;
// then the cable pulled and put back, for the driver to identify it anew.
void reidentify(rig::World& world, Input& in) {
    model::SataDisk& disk = world.controller().domain().mutableTopology().sataDisks.at(0);
    if (in.flag()) {
        std::vector<uint8_t> raw = in.bytes(kIdentifyLength);
        raw.resize(kIdentifyLength, 0);
        disk.identify = raw;
    } else {
        disk.identify.clear();
        model::AtaDeviceState fresh;
        std::array<uint8_t, kIdentifyLength> built = model::identifyData(disk, fresh);
        disk.identify.assign(built.begin(), built.end());
        for (unsigned n = 1 + in.below(8); n > 0; n--) {
            unsigned word = in.below(256);
            uint16_t value = in.flag() ? 0xFFFF : in.u16();
            disk.identify[2 * word] = static_cast<uint8_t>(value);
            disk.identify[2 * word + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    model::Domain& d = world.controller().domain();
    d.unplug(kSataPhy, model::PortState::Invalid);
    world.run(hbafuzz::runTime(in));
    d.replug(kSataPhy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const rig::DiskKind sata = rig::DiskKind::Sata;
    unsigned srbs = 0;
    return hbafuzz::runDomainProgram(
        data, size, kTarget, 64, 7,
        [&](unsigned action, rig::World& world, Input& in, Rules& rules) {
            switch (action) {
                case 0:
                case 1: {
                    rig::Disk disk;
                    if (srbs < kMaxSrbs && hbafuzz::pickDisk(world, in, disk, &sata)) {
                        startCommand(world, in, disk);
                        srbs++;
                    }
                    break;
                }
                case 2:
                    rules.add(readCompletion(in));
                    break;
                case 3:
                    rules.add(in.flag() ? readEventEdit(in) : hbafuzz::dropOrRepeat(in, kSataComp));
                    break;
                case 4:
                    world.controller().sata().addFault(0, readFault(in));
                    break;
                case 5:
                    reidentify(world, in);
                    break;
                case 6:
                    world.run(hbafuzz::runTime(in));
                    break;
            }
        });
}
