// Outbound elements: the controller's messages to the driver, of every
// opcode and of none, in place of the firmware's answers or beside them.
// An input is a program of actions on a running adapter with SAS disks:
// start READs and WRITEs, change or drop or repeat the next message of an
// opcode, post raw elements (any header: valid bit, element count,
// category, opcode, queue bits) on either outbound queue, write the
// producer index shadow, raise a stray interrupt on any vector, let time
// run. The whole road runs: the drain, the dispatcher, each handler,
// host-tag matching, request lists and completion to the port driver. The
// end: every SRB completes exactly once, untouched afterwards, within its
// buffer.
#include "fuzz/support/program.h"

namespace {

using hbafuzz::Input;
using hbafuzz::Rules;

constexpr const char* kTarget = "fuzz_outbound";
constexpr unsigned kMaxSrbs = 48;
constexpr unsigned kQueues = 2;

// The outbound opcodes the driver knows, and a few it does not.
const uint16_t kOpcodes[] = {1,  4,  5,  6,  7,  10, 11, 12, 13, 14, 15,   16,   17, 18,
                             19, 20, 22, 23, 24, 26, 27, 28, 29, 30, 31,   32,   33, 34,
                             35, 36, 37, 38, 39, 40, 41, 0,  2,  42, 0x3F, 0xFFF};
constexpr size_t kOpcodeCount = sizeof(kOpcodes) / sizeof(kOpcodes[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned srbs = 0;
    return hbafuzz::runDomainProgram(
        data, size, kTarget, 64, 7,
        [&](unsigned action, rig::World& world, Input& in, Rules& rules) {
            model::QueueEngine& queues = world.controller().queues();
            switch (action) {
                case 0:
                    if (srbs < kMaxSrbs && hbafuzz::startReadWrite(world, in) != nullptr) {
                        srbs++;
                    }
                    break;
                case 1:
                case 2:
                    rules.add(rules.read(in, kOpcodes, kOpcodeCount, kQueues));
                    break;
                case 3: {
                    unsigned queue = in.below(kQueues);
                    unsigned slots = 1 + in.below(4);
                    rules.postRaw(queue, Rules::readRaw(in, slots, kOpcodes, kOpcodeCount), slots);
                    break;
                }
                case 4:
                    world.run(hbafuzz::runTime(in));
                    break;
                case 5:
                    queues.setProducerShadow(in.below(kQueues),
                                             in.flag() ? in.u32() : in.below(600));
                    break;
                case 6:
                    world.controller().raiseOutbound(in.below(16));
                    break;
            }
        });
}
