// Management requests: SRB_IO_CONTROL requests with arbitrary headers
// (header length, signature, time-out, control code, return code, length)
// and payloads, in buffers of arbitrary DataTransferLength, shorter or
// longer than the header says, with the stand-in's guard region after
// each; the answers of the controller commands they send (NVMD, firmware
// flash, device information and state) changed or dropped; READs and
// WRITEs beside them. The gateway's checks, the dispatcher and each
// function run. The end: every SRB completes exactly once, nothing written
// past a buffer or after completion.
#include <cstring>

#include "fuzz/support/program.h"

namespace {

using hbafuzz::Input;
using hbafuzz::Rules;

constexpr const char* kTarget = "fuzz_ioctl";
constexpr unsigned kMaxSrbs = 32;
constexpr uint32_t kHeader = 28; // sizeof(SRB_IO_CONTROL)

// The answers management requests wait for.
const uint16_t kManagementAnswers[] = {19, 20, 34, 35, 36, 37, 38, 39, 40, 1};
constexpr size_t kManagementAnswerCount =
    sizeof(kManagementAnswers) / sizeof(kManagementAnswers[0]);

uint32_t transferLength(Input& in) {
    static const uint32_t kLengths[] = {0,    1,    27,   28,    29,    31,    32,    44,
                                        47,   48,   64,   100,   128,   256,   512,   1024,
                                        4096, 4124, 8192, 16384, 65536, 65564, 131072};
    return in.flag() ? in.pick(kLengths) : in.below(140000);
}

void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// The management payload made of its fields: its signature, a function the
// dispatcher knows (or any), its minor, a length near the room a function
// uses (or any), the window or offset word, then data.
std::vector<uint8_t> payload(Input& in) {
    static const uint16_t kMajors[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 64, 0, 1, 11, 0xFFFF};
    static const uint16_t kMinors[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 0xFFFF};
    static const uint16_t kLengths[] = {0, 18, 19, 20, 23, 27, 35, 51, 83, 147, 275, 531, 4115};
    std::vector<uint8_t> p(16, 0);
    put32(&p[0], in.flag() ? 0x1234u : in.u32());
    put16(&p[4], in.flag() ? in.pick(kMajors) : in.u16());
    put16(&p[6], in.flag() ? in.pick(kMinors) : in.u16());
    put16(&p[8], in.flag() ? in.pick(kLengths) : in.u16());
    put16(&p[10], in.flag() ? 0 : in.u16());
    put32(&p[12], in.flag() ? in.below(16) : in.u32());
    std::vector<uint8_t> data = in.sized(496);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

void startIoctl(rig::World& world, Input& in) {
    uint32_t length = transferLength(in);
    standin::SrbRecord& r = world.pd().newSrb(world.adapter(), SRB_FUNCTION_IO_CONTROL, length, 0);
    r.srb.SrbFlags = in.flag() ? (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT) : in.u32();
    std::vector<uint8_t> header(kHeader, 0);
    put32(&header[0], in.flag() ? kHeader : in.u32());
    if (in.flag()) {
        std::memcpy(&header[4], "ZOR-SIGN", 8);
    } else {
        std::vector<uint8_t> sig = in.bytes(8);
        std::copy(sig.begin(), sig.end(), header.begin() + 4);
    }
    put32(&header[12], in.flag() ? 10 : in.u32());
    put32(&header[16], in.flag() ? 0x1234u : in.u32());
    put32(&header[20], in.flag() ? 0 : in.u32());
    uint32_t claimed = length > kHeader ? length - kHeader : 0;
    put32(&header[24], in.flag() ? claimed : (in.flag() ? claimed + in.below(64) : in.u32()));
    std::vector<uint8_t> body = in.flag() ? payload(in) : in.sized(512);
    header.insert(header.end(), body.begin(), body.end());
    if (length != 0) {
        std::memcpy(r.data.data(), header.data(), std::min<size_t>(header.size(), length));
    }
    world.start(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned srbs = 0;
    return hbafuzz::runDomainProgram(
        data, size, kTarget, 32, 5,
        [&](unsigned action, rig::World& world, Input& in, Rules& rules) {
            switch (action) {
                case 0:
                case 1:
                    if (srbs++ < kMaxSrbs) {
                        startIoctl(world, in);
                    }
                    break;
                case 2:
                    if (srbs++ < kMaxSrbs) {
                        hbafuzz::startReadWrite(world, in);
                    }
                    break;
                case 3:
                    rules.add(rules.read(in, kManagementAnswers, kManagementAnswerCount, 2));
                    break;
                case 4:
                    world.run(hbafuzz::runTime(in));
                    break;
            }
        });
}
