// The controller model: PCI identity and configuration space, the register
// ranges behind the BARs (MSGU with doorbells, scratch pads, interrupt mask
// and the MSI-X table; the top-level range with the window translation; the
// window onto chip memory; the MPI area), and its interrupts. The firmware
// (reset state machine, MPI configuration), the queue engine, the answerers
// and the SAS domain behind the phys are its parts; they run in virtual time on the model's own
// schedule, when the stand-in advances the model or a register access
// reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "model/answers.h"
#include "model/clock.h"
#include "model/domain.h"
#include "model/errors.h"
#include "model/firmware.h"
#include "model/nvmd.h"
#include "model/pci_function.h"
#include "model/queues.h"
#include "model/sata_answer.h"
#include "model/scheduler.h"
#include "model/smp_target.h"
#include "model/ssp_answer.h"
#include "model/topology.h"
#include "model/trace.h"

namespace model {

// The words of a register range, looked up by byte offset: the aligned
// offsets of the range in a flat table (the driver reads and writes them
// at every interrupt), any other in a map. A word never written reads 0.
class RegisterFile {
  public:
    explicit RegisterFile(uint32_t bytes) : words_(bytes / 4, 0) {}
    uint32_t get(uint32_t offset) const {
        if (flat(offset)) {
            return words_[offset >> 2];
        }
        auto it = other_.find(offset);
        return it == other_.end() ? 0 : it->second;
    }
    uint32_t& operator[](uint32_t offset) {
        return flat(offset) ? words_[offset >> 2] : other_[offset];
    }

  private:
    bool flat(uint32_t offset) const { return (offset & 3) == 0 && (offset >> 2) < words_.size(); }
    std::vector<uint32_t> words_;
    std::map<uint32_t, uint32_t> other_;
};

enum class InterruptMode { Legacy, Msi, Msix };

struct ControllerConfig {
    uint16_t vendorId = 0x11F8;
    uint16_t deviceId = 0x8001;
    uint8_t revision = 0x06;
    uint32_t bus = 1;
    uint32_t slot = 0;
    // Distinguishes the BAR addresses of several adapters in one run.
    unsigned instance = 0;

    // Interrupt capabilities. MSI counts are powers of two given as
    // exponents (Multiple Message Capable / Enable).
    InterruptMode interruptMode = InterruptMode::Msix;
    unsigned msiCapableLog2 = 3;
    unsigned msiEnabledLog2 = 0;
    unsigned msixTableSize = 16;
    uint32_t msixTableOffset = 0x2000; // within the BAR that msixTableBir names
    // The MSI-X table's BAR indicator: the PCI BAR (0 to 5; 6 and 7 are
    // reserved) whose range holds the table. Entries read there are the
    // vectors' entries, whose controls also sit at their MSGU offsets.
    unsigned msixTableBir = 0;
    // Entries whose message address the system left 0.
    std::vector<unsigned> msixZeroAddressEntries;
    // When set, the capability is listed but not enabled.
    bool capabilityDisabled = false;
    // A faulty device whose last capability points back to the first.
    bool loopCapabilityList = false;
    // A vendor-specific capability at the top of configuration space (0xFC),
    // between the power-management and MSI capabilities: legal, if unusual.
    bool capabilityAtTop = false;

    // Window translation: read-back lags this many reads behind a write;
    // never matches when windowNeverMatches.
    unsigned windowReadBackLag = 0;
    bool windowNeverMatches = false;

    // The firmware (resets, MPI configuration) and the queue engine.
    FirmwareConfig firmware;
    QueueConfig queues;
    // The SAS domain behind the phys (empty: every phy down) and its knobs.
    Topology topology;
    DomainKnobs domain;
    // The adapter's non-volatile data: its SAS address in the VPD device
    // (TWI 0xA8; unset: the model's default for this instance), and the disks
    // of the BIOS SAS information block (TWI 0xAE), in the BIOS's order.
    std::optional<uint64_t> adapterSasAddress;
    std::vector<uint64_t> biosDisks;
    // Seed of every random fault.
    uint64_t seed = 1;
};

class Controller : public PciFunction {
  public:
    Controller(const ControllerConfig& config, VirtualClock& clock, Trace& trace);
    ~Controller() override;

    // PciFunction
    uint32_t configRead(uint32_t offset, void* buffer, uint32_t length) override;
    uint32_t configWrite(uint32_t offset, const void* buffer, uint32_t length) override;
    std::vector<AccessRangeInfo> accessRanges() const override;
    uint32_t regRead32(unsigned range, uint32_t offset) override;
    void regWrite32(unsigned range, uint32_t offset, uint32_t value) override;
    void attachHostMemory(HostMemory* memory) override;
    void advanceTo(uint64_t nowUs) override;
    uint64_t nextEventTime() const override;
    bool interruptAsserted(unsigned vector) const override;
    unsigned vectorCount() const override;
    bool anyInterruptAsserted() const override;
    uint64_t activity() const override { return scheduler_.scheduled() + activity_; }

    const ControllerConfig& config() const { return config_; }

    // For tests: direct views of state, no trace lines.
    uint32_t msgu(uint32_t offset) const;
    void setMsgu(uint32_t offset, uint32_t value);
    // Raise outbound work on vector v as the queue engine will.
    void raiseOutbound(unsigned vector);
    uint32_t chipMemory(uint32_t controllerAddress) const;
    void setChipMemory(uint32_t controllerAddress, uint32_t value);
    uint32_t windowTranslation() const { return window_; }
    uint8_t configByte(uint32_t offset) const { return config_space_[offset & 0xFF]; }
    uint32_t mpiMemory(uint32_t offset) const;

    // The parts, with their knobs, state and records.
    Firmware& firmware() { return *firmware_; }
    QueueEngine& queues() { return *queues_; }
    AnswerRegistry& answers() { return *answers_; }
    Domain& domain() { return *domain_; }
    SspTargets& ssp() { return *ssp_; }
    SataTargets& sata() { return *sata_; }
    Nvmd& nvmd() { return *nvmd_; }
    SmpTargets& smp() { return *smp_; }
    ModelErrors& errors() { return errors_; }
    Scheduler& scheduler() { return scheduler_; }
    VirtualClock& clock() { return clock_; }
    Trace& trace() { return trace_; }
    HostMemory* hostMemory() { return host_; }

    // Called after every register write the driver makes (range, offset,
    // value), once the model has acted on it: a test can post a message at
    // exactly that moment.
    using WriteHook = std::function<void(unsigned range, uint32_t offset, uint32_t value)>;
    void setWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }

    // ---- for the parts ----------------------------------------------------------------------
    ControllerConfig& mutableConfig() { return config_; }
    void recordError(ErrorKind kind, const std::string& text);
    // The model's time: that of the event it runs, else the clock's.
    uint64_t now() const { return scheduler_.running() ? scheduler_.eventTime() : clock_.nowUs(); }
    // Runs the events due by the clock's time.
    void runDue();
    // Outbound doorbell and MSI-X pending bits cleared (a reset).
    void clearOutboundInterrupts();
    void resetWindow() {
        window_ = 0;
        windowReadsSinceWrite_ = 0;
    }
    bool msixActive() const;
    // The driver took or released something (activity()).
    void noteActivity() { activity_++; }
    uint32_t random32() { return static_cast<uint32_t>(rng_()); }
    RegisterFile& msguStore() { return msgu_; }
    std::map<uint32_t, uint32_t>& topStore() { return top_; }
    std::map<uint32_t, uint32_t>& chipStore() { return chip_; }
    std::map<uint32_t, uint32_t>& mpiStore() { return mpi_; }

  private:
    void buildConfigSpace();
    uint32_t msguRead(uint32_t offset);
    void msguWrite(uint32_t offset, uint32_t value);
    uint32_t topRead(uint32_t offset);
    void topWrite(uint32_t offset, uint32_t value);
    // True when (range, offset) falls in the MSI-X table where the
    // capability places it; *pEntry is then the offset into the table.
    bool msixTableEntry(unsigned range, uint32_t offset, uint32_t* pEntry) const;

    ControllerConfig config_;
    VirtualClock& clock_;
    Trace& trace_;
    HostMemory* host_ = nullptr;
    uint8_t config_space_[256] = {};
    RegisterFile msgu_;
    std::map<uint32_t, uint32_t> top_;
    std::map<uint32_t, uint32_t> chip_;
    std::map<uint32_t, uint32_t> mpi_;
    uint32_t window_ = 0;
    unsigned windowReadsSinceWrite_ = 0;
    std::vector<bool> msixPending_;
    unsigned msixPendingCount_ = 0; // vectors set in msixPending_
    uint64_t activity_ = 0;

    ModelErrors errors_;
    Scheduler scheduler_;
    std::mt19937_64 rng_;
    std::unique_ptr<Firmware> firmware_;
    std::unique_ptr<QueueEngine> queues_;
    std::unique_ptr<AnswerRegistry> answers_;
    std::unique_ptr<Domain> domain_;
    std::unique_ptr<SspTargets> ssp_;
    std::unique_ptr<SataTargets> sata_;
    std::unique_ptr<Nvmd> nvmd_;
    std::unique_ptr<SmpTargets> smp_;
    WriteHook writeHook_;
};

} // namespace model
