// The registry reader: arbitrary text in the registry editor's export
// format, loaded by the stand-in's registry (which refuses what the format
// does not allow, as the registry editor would) and read by the driver at
// its entry, through the kernel's registry routines, into its
// configuration. Each configuration the driver takes is then brought up
// once: adapter discovery carves the memory it sizes, initialisation runs
// the controller with its queues and settings, the gate opens, and a READ
// goes to the disk. The end: nothing the port driver forbids, no registry
// handle or string left behind, and the READ completed once.
#include <cstring>
#include <string>

#include "fuzz/support/session.h"
#include "osi_entry.h"
#include "osi_registry.h"

namespace {

constexpr const char* kTarget = "fuzz_registry";

uint64_t digest(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ b[i]) * 1099511628211ull;
    }
    return h;
}

// Configurations brought up already (their digests; the same one comes up
// the same way): a plain table, since a world's arena, put back after
// every input, may not own what outlives the input. Once it is full, every
// configuration not in it is brought up.
constexpr size_t kBroughtUpSlots = size_t(1) << 16;
uint64_t gBroughtUp[kBroughtUpSlots];
size_t gBroughtUpCount = 0;

// True when the digest was not in the table (and is now, if there is room).
bool firstBringUp(uint64_t d) {
    d = d == 0 ? 1 : d; // 0 marks a free slot
    size_t slot = d & (kBroughtUpSlots - 1);
    for (size_t probes = 0; probes < kBroughtUpSlots; probes++) {
        if (gBroughtUp[slot] == d) {
            return false;
        }
        if (gBroughtUp[slot] == 0) {
            if (gBroughtUpCount + 1 < kBroughtUpSlots) {
                gBroughtUp[slot] = d;
                gBroughtUpCount++;
            }
            return true;
        }
        slot = (slot + 1) & (kBroughtUpSlots - 1);
    }
    return true;
}

// The world before anything is loaded into it: the same for every input,
// so that it is restored from its snapshot rather than built each time.
rig::World* buildBareWorld(unsigned) {
    rig::WorldConfig config;
    config.controller.topology.attachSasDisk(0, 0x5000C50000000100ull);
    config.controller.topology.attachSataDisk(4);
    return new rig::World(config);
}

void bringUp(rig::World& world) {
    standin::PortDriver& pd = world.pd();
    if (pd.findAdapter(world.adapter()) != SP_RETURN_FOUND ||
        !pd.initializeAdapter(world.adapter())) {
        return;
    }
    if (!world.waitReady(1, 60000000ull)) {
        return;
    }
    standin::SrbRecord& r = world.newScsi(world.disks().front(), {0}, 8 * rig::kBlockBytes, true);
    rig::World::setReadWrite(r, false, 0, 8);
    world.start(r);
    world.settle(60000000ull);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hbafuzz::Session session(0, buildBareWorld);
    rig::World& world = session.world();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (!world.pd().registry().loadText(text, &error)) {
        return 0;
    }
    world.pd().loadDriver(DriverEntry, false);
    if (firstBringUp(digest(&gConfigTemplate, sizeof(gConfigTemplate)))) {
        bringUp(world);
    }
    world.pd().finish();
    hbafuzz::require(world.violations().empty(), kTarget, world.violations());
    return 0;
}
