#include "rig/rig.h"

#include <cstring>

#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "osi_entry.h"

namespace dfl_dump {
extern u32 driverEntries;
extern volatile u32 gMemTraceIndex;
extern u32 gDumpFirstSataIo;
} // namespace dfl_dump

namespace rig {

World::World(const WorldConfig& config) : config_(config) {
    // Must precede load: the driver's globals belong to the process, and an earlier World has left
    // its values in them.
    resetDriverGlobals();
    // The controller is built on pd_'s clock and trace; pd_ is declared before controller_ and so
    // outlives it.
    controller_ = std::make_unique<model::Controller>(config_.controller, pd_.clock(), pd_.trace());
    pd_.addDevice(controller_.get(), config_.controller.bus, config_.controller.slot);
}

World::~World() = default;

bool World::load() {
    if (!config_.registry.empty()) {
        std::string error;
        if (!pd_.registry().loadText(config_.registry, &error)) {
            return false;
        }
    }
    // The registry is filled before this, so that the driver can read its parameters while
    // loading. The && stops at the first failure, so adapter() is asked for only after the driver
    // has loaded.
    return pd_.loadDriver(DriverEntry, config_.dump) == STATUS_SUCCESS &&
           pd_.findAdapter(adapter()) == SP_RETURN_FOUND && pd_.initializeAdapter(adapter());
}

bool World::gateOpen() {
    return config_.dump ? gateOpenDump(extension()) : gateOpenNormal(extension());
}

std::vector<Disk> World::disks() {
    return config_.dump ? mappedDump(extension()) : mappedNormal(extension());
}

bool World::waitReady(size_t disks, uint64_t limitUs) {
    // The crash-dump build has no timer: its discovery moves as fast as the
    // polls that drive it.
    uint64_t step = config_.dump ? 10000 : 100000;
    // The state is checked before each step and once more after the last, so a limit of 0 still
    // gives an answer.
    for (uint64_t t = 0; t < limitUs; t += step) {
        if (gateOpen() && this->disks().size() >= disks) {
            return true;
        }
        pd_.runFor(step);
    }
    return gateOpen() && this->disks().size() >= disks;
}

standin::SrbRecord& World::newScsi(const Disk& disk, const std::vector<uint8_t>& cdb,
                                   uint32_t length, bool dataIn, unsigned fragments,
                                   uint32_t senseLength) {
    standin::SrbRecord& r = pd_.newSrb(adapter(), SRB_FUNCTION_EXECUTE_SCSI, length, senseLength);
    r.srb.PathId = disk.path;
    r.srb.TargetId = disk.target;
    r.srb.Lun = disk.lun;
    r.srb.CdbLength = static_cast<UCHAR>(cdb.size() < 16 ? cdb.size() : 16);
    std::memcpy(r.srb.Cdb, cdb.data(), r.srb.CdbLength);
    r.srb.SrbFlags = length == 0 ? 0 : (dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT);
    standin::PortDriver::fragment(r, fragments);
    return r;
}

void World::setReadWrite(standin::SrbRecord& r, bool write, uint64_t lba, uint32_t blocks) {
    uint8_t cdb[16] = {static_cast<uint8_t>(write ? 0x8A : 0x88)};
    // LBA and length are big-endian: LBA 0x12345 puts 01 23 45 into bytes 7 to 9.
    for (int i = 0; i < 8; i++) {
        cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; i++) {
        cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    }
    r.srb.CdbLength = 16;
    std::memcpy(r.srb.Cdb, cdb, sizeof(cdb));
    r.srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
}

size_t World::outstanding() {
    size_t n = 0;
    for (const auto& r : pd_.srbs()) {
        n += !r->completed();
    }
    return n;
}

bool World::settle(uint64_t limitUs, uint64_t stepUs) {
    for (uint64_t t = 0; t < limitUs && outstanding() != 0; t += stepUs) {
        pd_.runFor(stepUs);
    }
    return outstanding() == 0;
}

std::string World::violations() {
    std::string text;
    for (const auto& v : pd_.verifier().violations()) {
        text += v.message() + "\n";
    }
    return text;
}

std::string World::modelErrors(const std::vector<model::ErrorKind>& kinds) {
    std::string text;
    for (const model::ModelError& e : controller_->errors().list()) {
        bool wanted = kinds.empty();
        for (model::ErrorKind k : kinds) {
            wanted = wanted || k == e.kind;
        }
        if (wanted) {
            text += std::to_string(e.timeUs) + " " + model::errorKindName(e.kind) + ": " + e.text +
                    "\n";
        }
    }
    return text;
}

void resetDriverGlobals() {
    driverEntries = 0;
    gMemTraceIndex = 0;
    dfl_dump::driverEntries = 0;
    dfl_dump::gMemTraceIndex = 0;
    dfl_dump::gDumpFirstSataIo = 1;
}

} // namespace rig
