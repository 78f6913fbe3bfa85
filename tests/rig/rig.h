// A running adapter outside the test framework, for the fuzz targets and the
// soak: the stand-in with one simulated adapter, the driver (either build)
// loaded into it and brought up until its first-load gate opens, the disks
// it mapped, SCSI requests in and out, and what went wrong as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/controller.h"
#include "standin/port_driver.h"

namespace rig {

enum class DiskKind { Sas, Sata };

// A slot of the driver's device map that has a device.
struct Disk {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    DiskKind kind = DiskKind::Sas;
    uint64_t address = 0;
};

struct WorldConfig {
    bool dump = false; // load the driver as the crash-dump stack does
    model::ControllerConfig controller;
    std::string registry; // driver parameters in the registry editor's export format ("": none)
};

// Bytes of a block of the simulated disks.
constexpr uint32_t kBlockBytes = 512;

class World {
  public:
    explicit World(const WorldConfig& config);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Driver entry, adapter discovery and initialisation; false when one fails
    // (a registry text that does not load counts as a failure too).
    bool load();
    // Runs until the gate is open and at least `disks` slots are mapped, at
    // most `limitUs` of virtual time.
    bool waitReady(size_t disks, uint64_t limitUs);
    bool up(size_t disks, uint64_t limitUs = 300000000ull) {
        return load() && waitReady(disks, limitUs);
    }

    bool dump() const { return config_.dump; }
    bool gateOpen();
    std::vector<Disk> disks();

    standin::PortDriver& pd() { return pd_; }
    model::Controller& controller() { return *controller_; }
    standin::Adapter& adapter() { return *pd_.adapters().at(0); }
    void* extension() { return adapter().extension(); }

    // A SCSI request for a disk: the CDB, a data buffer of `length` bytes
    // (in or out) in `fragments` physical pieces, and a sense buffer.
    standin::SrbRecord& newScsi(const Disk& disk, const std::vector<uint8_t>& cdb, uint32_t length,
                                bool dataIn, unsigned fragments = 1, uint32_t senseLength = 18);
    // The CDB of READ(16) or WRITE(16) of `blocks` blocks at `lba`, for a
    // request whose buffer holds them.
    static void setReadWrite(standin::SrbRecord& r, bool write, uint64_t lba, uint32_t blocks);
    void start(standin::SrbRecord& r) { pd_.startSrb(r); }
    void run(uint64_t us) { pd_.runFor(us); }
    // SRBs handed to the driver and not completed.
    size_t outstanding();
    // Runs in steps of `stepUs` until no SRB is outstanding, at most `limitUs`.
    bool settle(uint64_t limitUs, uint64_t stepUs = 100000);

    // Broken port-driver rules so far, one per line ("" when none).
    std::string violations();
    // What the model found wrong, one error per line, of the kinds given
    // (every kind when the list is empty).
    std::string modelErrors(const std::vector<model::ErrorKind>& kinds = {});

  private:
    WorldConfig config_;
    standin::PortDriver pd_;
    std::unique_ptr<model::Controller> controller_;
};

// Resets the driver's globals that outlive one load in a process (both builds).
void resetDriverGlobals();

// The driver's own view, per build: whether the first-load gate is open, and
// the device map's slots that have a device.
bool gateOpenNormal(void* extension);
bool gateOpenDump(void* extension);
std::vector<Disk> mappedNormal(void* extension);
std::vector<Disk> mappedDump(void* extension);

} // namespace rig
