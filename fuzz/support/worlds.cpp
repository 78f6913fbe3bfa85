/*
 * Builds the simulated adapter worlds that inputs run in and turns input bytes into work for them.
 * Each builder takes a variant's settings, fills in the topology, then hands the finished
 * configuration to bringUp, which returns a settled world or NULL. The request helpers draw their
 * choices from the input, prepare an SRB and start it; time passes only when the caller runs the
 * world.
 */
#include "fuzz/support/worlds.h"

namespace hbafuzz {

namespace {

// A plain pointer to a literal, as a global std::string would own heap memory.
const char* const kParameters =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters]\n";

std::string registryText(unsigned variant) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    text += kParameters;
    // fuzz_outbound draws queue numbers below its kQueues, 2, so the outbound count must keep step
    // with it.
    text += "\"NumInboundQueues\"=dword:00000002\n";
    text += "\"NumOutboundQueues\"=dword:00000002\n";
    text += "\"InitialHoldTime\"=dword:00000002\n";
    if (variant & kVariantDebug) {
        text += "\"DebugLevel\"=dword:00000004\n";
    }
    return text;
}

rig::WorldConfig worldConfig(unsigned variant) {
    rig::WorldConfig config;
    config.dump = (variant & kVariantDump) != 0;
    // The dump variant leaves the rig's default registry in place, so the queue counts above apply
    // to the normal build only.
    if (!config.dump) {
        config.registry = registryText(variant);
    }
    return config;
}

// Brought up until the gate opens and `disks` are mapped; whatever
// discovery still has in flight then settles before the snapshot. A stray
// vector an input raises, which no handler of the driver clears, takes one
// round of the handlers at each scheduling point, not 64 of the same.
rig::World* bringUp(const rig::WorldConfig& config, size_t disks) {
    // The caller owns the world returned; one that fails to come up is deleted here.
    rig::World* world = new rig::World(config);
    world->pd().stopStuckInterrupts(true);
    if (!world->up(disks)) {
        delete world;
        return nullptr;
    }
    world->run(2000000);
    return world;
}

} // namespace

rig::World* buildDomainWorld(unsigned variant) {
    rig::WorldConfig config = worldConfig(variant);
    // A reference into config, so the topology must be complete before bringUp constructs the
    // world from it.
    model::Topology& t = config.controller.topology;
    t.attachSasDisk(0, 0x5000C50000000100ull);
    t.attachSasDisk(1, 0x5000C50000000200ull);
    t.attachSasDisk(2, 0x5000C50000000300ull, 2);
    t.attachSataDisk(4);
    return bringUp(config, config.dump ? 1 : 3);
}

rig::World* buildExpanderWorld(unsigned variant) {
    rig::WorldConfig config = worldConfig(variant);
    model::Topology& t = config.controller.topology;
    model::NodeRef root = t.attachExpander(0, 4, kRootExpander, 16);
    t.expanders[root.index].routeIndexes = 16;
    t.expanders[root.index].configurable = true;
    model::Expander child;
    child.address = kChildExpander;
    child.phys.resize(12);
    model::NodeRef c = t.add(std::move(child));
    // The link takes root phys 4 and 5, so the root's own disks go on 8 and 9.
    t.attachBehind(root.index, 4, 2, c, 0, model::kAllRates, model::kRouteTable);
    model::SasDisk disk;
    disk.address = 0x5000C50000000100ull;
    t.attachBehind(root.index, 8, 1, t.add(disk));
    disk.address = 0x5000C50000000200ull;
    t.attachBehind(c.index, 4, 1, t.add(disk));
    model::SataDisk sata;
    // A SATA disk's address is its expander's plus the phy number: root ...1000 + 9 gives ...1009,
    // child ...0100 + 5 gives ...0105. Moving a disk means changing both.
    sata.address = 0x500605B000001009ull;
    t.attachBehind(root.index, 9, 1, t.add(sata));
    sata.address = 0x500605B000000105ull;
    t.attachBehind(c.index, 5, 1, t.add(sata));
    return bringUp(config, config.dump ? 2 : 4);
}

unsigned domainVariant(Input& in) {
    // The remainder is 0, 1 or 2 (a byte of 5 gives 2, debug), so the dump and debug bits never
    // come together.
    return in.u8() % kDomainVariants;
}

bool pickDisk(rig::World& world, Input& in, rig::Disk& disk, const rig::DiskKind* kind) {
    std::vector<rig::Disk> disks;
    for (const rig::Disk& d : world.disks()) {
        if (kind == nullptr || d.kind == *kind) {
            disks.push_back(d);
        }
    }
    // Leaves `disk` untouched and draws nothing from the input.
    if (disks.empty()) {
        return false;
    }
    disk = disks[in.below(static_cast<uint32_t>(disks.size()))];
    return true;
}

standin::SrbRecord* startReadWrite(rig::World& world, Input& in) {
    rig::Disk disk;
    return pickDisk(world, in, disk) ? startReadWriteOn(world, in, disk) : nullptr;
}

standin::SrbRecord* startReadWriteOn(rig::World& world, Input& in, const rig::Disk& disk) {
    // Separate statements fix the order of the draws, which C++ leaves open among call arguments;
    // reordering them changes what a saved input does.
    bool write = in.flag();
    uint32_t blocks = 1 + in.below(128);
    uint64_t lba = in.below(4096);
    unsigned fragments = 1 + in.below(4);
    standin::SrbRecord& r = world.newScsi(disk, {0}, blocks * rig::kBlockBytes, !write, fragments);
    // Replaces the placeholder CDB, so it has to precede the start.
    rig::World::setReadWrite(r, write, lba, blocks);
    world.start(r);
    return &r;
}

void startScsi(rig::World& world, Input& in, const rig::Disk& disk, const ScsiCommand& c,
               unsigned maxFragments) {
    uint32_t sense = in.flag() ? 18 : in.below(256);
    std::vector<uint8_t> cdb(c.cdb, c.cdb + c.cdbLength);
    // With a limit of 1 no input is consumed for the count.
    unsigned fragments = maxFragments > 1 ? 1 + in.below(maxFragments) : 1;
    world.start(world.newScsi(disk, cdb, c.length, true, fragments, sense));
}

uint64_t runTime(Input& in) {
    // Constant data, not built during an input, so it holds no arena memory. Microseconds, from 1
    // to five seconds.
    static const uint64_t kTimes[] = {1, 10, 50, 200, 1000, 10000, 100000, 1000000, 5000000};
    return in.pick(kTimes);
}

} // namespace hbafuzz
