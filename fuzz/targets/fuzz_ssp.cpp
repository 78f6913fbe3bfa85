// SSP completions with arbitrary RESPONSE IUs. SCSI commands go to the SAS
// disks; the input rewrites the completions the controller sends back: the
// controller's status (every one the driver names, and others), its param
// (the IU's length), the element count, and the RESPONSE IU itself
// (DATAPRES, SCSI status, the sense and response lengths and their bytes),
// or drops or repeats a completion. The RESPONSE IU parse, the status
// classes (success, retry, device reset, removal, failure), the retry
// budget, sense delivery and the request lists after each all run. The
// end: every SRB completes exactly once, untouched afterwards, within its
// buffer and its sense buffer.
#include "fuzz/support/program.h"

namespace {

using hbafuzz::Input;
using hbafuzz::Rule;
using hbafuzz::Rules;

constexpr const char* kTarget = "fuzz_ssp";
constexpr unsigned kMaxSrbs = 48;
constexpr uint16_t kSspComp = 5;
constexpr uint16_t kCompIu = 16; // the IU's place in the completion's payload

// Controller statuses: those the driver names (success, aborted, the
// overflow and underflow pair, no device, the retry and reset classes) and
// some it does not.
const uint32_t kStatuses[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,    9,         10, 11, 12,
                              13, 14, 15, 16, 17, 18, 19, 20, 21,   22,        23, 24, 25,
                              26, 27, 28, 29, 30, 31, 32, 33, 34,   35,        36, 37, 38,
                              39, 40, 41, 50, 56, 57, 58, 63, 0xFF, 0x7FFFFFFF};
// SCSI statuses, and one no standard names.
const uint8_t kScsiStatuses[] = {0x00, 0x02, 0x04, 0x08, 0x10, 0x14, 0x18,
                                 0x22, 0x28, 0x30, 0x40, 0xFF, 0x01};

// Commands a SAS disk takes, with the length of their data in.
constexpr hbafuzz::ScsiCommand kCommands[] = {
    {{0x00}, 6, 0},                                                  // TEST UNIT READY
    {{0x12, 0, 0, 0, 0x60}, 6, 0x60},                                // INQUIRY
    {{0x03, 0, 0, 0, 0x60}, 6, 0x60},                                // REQUEST SENSE
    {{0x25}, 10, 8},                                                 // READ CAPACITY(10)
    {{0x1A, 0, 0x3F, 0, 0xFF}, 6, 0xFF},                             // MODE SENSE(6)
    {{0x35}, 10, 0},                                                 // SYNCHRONIZE CACHE(10)
    {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, 12, 0x10},                // REPORT LUNS
    {{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, 16, 0x20}, // READ CAPACITY(16)
};

void startCommand(rig::World& world, Input& in) {
    std::vector<rig::Disk> disks = world.disks();
    if (disks.empty()) {
        return;
    }
    const rig::Disk& disk = disks[in.below(static_cast<uint32_t>(disks.size()))];
    if (in.flag()) {
        hbafuzz::startReadWrite(world, in);
        return;
    }
    hbafuzz::startScsi(world, in, disk, in.pick(kCommands), 1);
}

// The completion's words and a RESPONSE IU made of its fields.
Rule readCompletion(Input& in) {
    Rule r;
    r.opcode = kSspComp;
    r.skip = in.below(4);
    uint32_t status = in.flag() ? in.u32() : in.pick(kStatuses);
    std::vector<uint8_t> words;
    Rules::putWord(words, 0, status);
    uint8_t dataPres = in.u8() & 3;
    uint8_t scsiStatus = in.flag() ? in.u8() : in.pick(kScsiStatuses);
    // Lengths: near what a sense or a response holds, or anything.
    auto length = [&in]() -> uint32_t { return in.flag() ? in.below(300) : in.u32(); };
    uint32_t senseLength = length();
    uint32_t responseLength = length();
    std::vector<uint8_t> data = in.sized(400);
    std::vector<uint8_t> iu(24, 0);
    iu[10] = dataPres | (in.u8() & 0xFC);
    iu[11] = scsiStatus;
    for (int i = 0; i < 4; i++) {
        iu[16 + i] = static_cast<uint8_t>(senseLength >> (24 - 8 * i));
        iu[20 + i] = static_cast<uint8_t>(responseLength >> (24 - 8 * i));
    }
    iu.insert(iu.end(), data.begin(), data.end());
    uint32_t param = in.flag() ? static_cast<uint32_t>(iu.size()) : length();
    Rules::putWord(words, 4, param);
    r.patches.emplace_back(static_cast<uint16_t>(4), words);
    r.patches.emplace_back(kCompIu, iu);
    // The element count: what the IU needs, fewer, or more.
    if (in.flag()) {
        r.elementCount = static_cast<int>(in.below(9));
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned srbs = 0;
    return hbafuzz::runDomainProgram(
        data, size, kTarget, 64, 5,
        [&](unsigned action, rig::World& world, Input& in, Rules& rules) {
            switch (action) {
                case 0:
                    if (srbs++ < kMaxSrbs) {
                        startCommand(world, in);
                    }
                    break;
                case 1:
                case 2:
                    rules.add(readCompletion(in));
                    break;
                case 3:
                    rules.add(hbafuzz::dropOrRepeat(in, kSspComp));
                    break;
                case 4:
                    world.run(hbafuzz::runTime(in));
                    break;
            }
        });
}
