// The controller's firmware as the host sees it: the reset state machine
// (chip reset through the top-level register, soft reset through the
// processors' reset bits in chip memory, the NMI that readies the firmware
// for a soft reset), the scratch pads and the inbound doorbell, and the MPI
// area in BAR5 with its main configuration table, general status table,
// queue configuration tables and analog setup table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/errors.h"

namespace model {

class Controller;

// Where the firmware lays out the MPI area (offsets within BAR5).
namespace mpi {
constexpr uint32_t kTableBar = 0x24; // PCI configuration offset of BAR5
constexpr uint32_t kMainTable = 0x0400;
constexpr uint32_t kMainTableSize = 0x8C;
// Offsets relative to the main table, as the table reports them.
constexpr uint32_t kGstOffset = 0x0100;
constexpr uint32_t kGstSize = 0x0100;
constexpr uint32_t kIqTableOffset = 0x0200;
constexpr uint32_t kOqTableOffset = 0x0A00;
constexpr uint32_t kAnalogTableOffset = 0x1300;
constexpr unsigned kQueues = 64;
constexpr uint32_t kIqEntrySize = 32;
constexpr uint32_t kOqEntrySize = 36;
constexpr unsigned kAnalogEntries = 10;
constexpr uint32_t kAnalogEntrySize = 40;
// Index registers, outside the tables (absolute BAR5 offsets).
constexpr uint32_t kInboundProducerRegs = 0x2000;  // + 4 x inbound queue
constexpr uint32_t kOutboundConsumerRegs = 0x2200; // + 4 x outbound queue
constexpr uint32_t kOutboundDIntTRegs = 0x2400;    // + 4 x outbound queue
// Fatal-error register dump areas (absolute BAR5 offsets).
constexpr uint32_t kMsguDumpArea = 0x8000;
constexpr uint32_t kIopDumpArea = 0xC000;
constexpr uint32_t kDumpAreaMax = 0x4000;

// MPI states in bits 0-2 of the general status word.
constexpr uint32_t kStateNotInitialized = 0;
constexpr uint32_t kStateInitialized = 1;
constexpr uint32_t kStateTerminating = 2;

// Error codes the firmware puts in bits 16-31 of the general status word
// when it refuses a configuration table (the MPI state stays 0).
constexpr uint16_t kErrBadInboundEntry = 0x0010;
constexpr uint16_t kErrBadOutboundEntry = 0x0011;
constexpr uint16_t kErrUnmappedAddress = 0x0012;
constexpr uint16_t kErrNoQueue = 0x0013;
constexpr uint16_t kErrBadVector = 0x0014;
} // namespace mpi

// Controller addresses reached through the window.
namespace chip {
constexpr uint32_t kTopRegister = 0x000000;
constexpr uint32_t kTopRegisterInitial = 0x00020019;
constexpr uint32_t kTopProcessors = 0x18;  // bits 3-4: IOP and AAP1 out of reset
constexpr uint32_t kTopBdmaOssp = 0x20001; // bits 0 and 17: BDMA and OSSP out of reset
constexpr uint32_t kTopDeviceLclk = 0x000058;
constexpr uint32_t kSmod0 = 0x0000D8;
constexpr uint32_t kSmod0Initial = 0x8990C016;
constexpr uint32_t kPhyBlocks03 = 0x030000;
constexpr uint32_t kPhyBlocks47 = 0x040000;
constexpr uint32_t kPhyCapabilities = 0x1074;
constexpr uint32_t kPhyOpenRetry = 0x30B4;
constexpr uint32_t kPhyStpIdle = 0x30B8;
constexpr uint32_t kPhyCapabilitiesInitial = 0x00001501;
constexpr uint32_t kPhyOpenRetryInitial = 0x000000FF;
constexpr uint32_t kPhyStpIdleInitial = 0x00000032;
constexpr uint32_t kIopNmiEnable = 0x060418;
constexpr uint32_t kAap1NmiEnable = 0x070418;
constexpr uint32_t kNmiEnableInitial = 0x00000001;
constexpr uint32_t kNmiTrigger = 0x6A80C0;
constexpr uint32_t kGsm = 0x700000;
constexpr uint32_t kGsmConfig = kGsm + 0x00;
constexpr uint32_t kGsmResetBits = 0x3B00;
constexpr uint32_t kGsmConfigInitial = 0x00003B00;
constexpr uint32_t kGsmParityChecks[3] = {kGsm + 0x38, kGsm + 0x40, kGsm + 0x48};
constexpr uint32_t kGsmParityInitial[3] = {0x00000001, 0x00000003, 0x00000007};
constexpr uint32_t kGsmIndications[4] = {kGsm + 0x18, kGsm + 0x58, kGsm + 0x60, kGsm + 0x68};
// Controller address of register `reg` of phy p (0-7).
constexpr uint32_t phyRegister(unsigned p, uint32_t reg) {
    return (p < 4 ? kPhyBlocks03 : kPhyBlocks47) + ((p % 4) << 14) + reg;
}
} // namespace chip

// Top-level registers (logical BAR 1) that the reset involves.
namespace top {
constexpr uint32_t kResetRegister = 0x0000;
constexpr uint32_t kChipRunning = 0x80000000u; // bit 31: 0 holds the chip in reset
constexpr uint32_t kPcieEventEnable = 0x3040;
constexpr uint32_t kPcieEvent = 0x3044;
constexpr uint32_t kPcieErrorEnable = 0x3048;
constexpr uint32_t kPcieError = 0x304C;
constexpr uint32_t kPcieEventEnableInitial = 0x0000000F;
constexpr uint32_t kPcieErrorEnableInitial = 0x000000FF;
} // namespace top

enum class StartState {
    Cold,                    // ready, MPI not initialised
    Running,                 // left running: MPI initialised, SCRATCH_PAD2 bit 2 set
    RunningNotReadyForReset, // left running with SCRATCH_PAD2 bit 2 clear
};

// How a boot of the firmware ends.
enum class BootOutcome {
    Ready,
    NeverReady, // SCRATCH_PAD1/2 stay at state 0
    AapError,   // SCRATCH_PAD1 state 2, the code in SCRATCH_PAD0
    IopError,   // SCRATCH_PAD2 state 2, the code in SCRATCH_PAD3
    WrongState, // SCRATCH_PAD1/2 show wrongStateSp1/wrongStateSp2
};

enum class ResetKind { None, Chip, Soft };

enum class FirmwareState {
    HeldInChipReset,   // top-level register bit 31 is 0
    ProcessorsInReset, // IOP and AAP1 held by the top register in chip memory
    Booting,           // coming up; SCRATCH_PAD1/2 at state 0
    Ready,             // both processors ready (MPI state in the general status table)
    Error,             // a boot ended in an error or wrong state
    Halted,            // processors released without a recognised soft reset
};

const char* firmwareStateName(FirmwareState state);

struct FirmwareConfig {
    StartState startState = StartState::Cold;

    // What the main table reports.
    uint8_t versionMajor = 1;
    uint8_t versionMinor = 8;
    uint8_t versionSubMinor = 0;
    uint8_t releaseType = 0;    // bits 0-3 of byte 8
    uint8_t releaseVariant = 0; // bits 4-7 of byte 8
    uint32_t interfaceRevision = 0x00000001;
    uint32_t maxOutstandingIOs = 1024;
    uint16_t maxSGListElements = 256;
    uint16_t maxDevices = 1024;
    uint8_t maxNumOfIQs = 64;
    uint8_t maxNumOfOQs = 64;
    // Word at 0x16: bit 0 high-priority queues, bit 2 coalescing, bits 3-8
    // the phys, bits 9-15 the SAS revision.
    uint16_t capabilities = 0x0001 | 0x0004 | (8 << 3) | (2 << 9);
    uint32_t hdaWord = 0;
    uint32_t msguDumpLength = mpi::kDumpAreaMax;
    uint32_t iopDumpLength = mpi::kDumpAreaMax;

    // Timing, in virtual microseconds.
    uint64_t chipBootUs = 25000;      // from the release of bit 31 to ready
    uint64_t softToggleUs = 500;      // from the release of the processors to the toggle
    uint64_t softBootUs = 5000;       // from the toggle to ready
    uint64_t nmiUs = 20000;           // from the NMI trigger to SCRATCH_PAD2 bit 2
    uint64_t doorbellUs = 20;         // from an IBDB write to the bit clearing
    unsigned terminationGstReads = 2; // reads of the general status word that still show state 2

    // Faults. Boot 0 is the start state; every reset release starts the next.
    BootOutcome bootOutcome = BootOutcome::Ready;
    std::vector<BootOutcome> bootOutcomes; // per boot, overrides bootOutcome
    bool chipResetHeals = false;           // a chip reset always boots Ready
    uint32_t aapErrorCode = 0x0000B001;
    uint32_t iopErrorCode = 0x0000C001;
    uint32_t wrongStateSp1 = 0x13; // bit 2 is replaced by the toggle bit
    uint32_t wrongStateSp2 = 0x03;
    unsigned readyOnSp1Read = 0;  // N: the N-th SCRATCH_PAD1 read of a boot shows ready
    unsigned toggleOnSp1Read = 0; // N: the N-th SCRATCH_PAD1 read after release shows the toggle
    unsigned softResetsWithoutToggle = 0; // the first N soft resets boot without the toggle
    unsigned softResetsRefused = 0; // the first N soft resets are ignored as without signature
    bool nmiNeverWorks = false;
    bool configUpdateNeverClears = false; // IBDB bit 0 stays set and nothing is applied
    bool configResetNeverClears = false;  // IBDB bit 1 stays set
    bool terminationNeverEnds = false;    // the general status word stays at state 2
    unsigned ibdbClearOnRead = 0;         // N: a doorbell bit clears on the N-th IBDB read
    uint32_t sp0Bar = mpi::kTableBar;     // bits 26-31 of SCRATCH_PAD0
    uint32_t tableSignature = 0x584D4C54; // "TLMX"
    uint16_t gstErrorCode = 0;            // a configuration ends in state 1 with this error
    // Where the queue tables place the queues' index registers (offsets in
    // the table's BAR); a controller at fault can name them outside it.
    uint32_t inboundProducerRegs = mpi::kInboundProducerRegs;
    uint32_t outboundConsumerRegs = mpi::kOutboundConsumerRegs;
    bool resetSequenceErrorState = false; // an out-of-order soft reset boots into AAP error
};

struct ResetRecord {
    ResetKind kind = ResetKind::None;
    uint64_t timeUs = 0;
    bool recognised = true; // a soft reset whose release the firmware accepted
};

// Which reset preceded a successful MPI initialisation.
struct BringUpOrigin {
    bool valid = false;                    // false until the firmware took a configuration
    ResetKind lastReset = ResetKind::None; // None: from power-on
    unsigned chipResets = 0;               // resets seen before it, since the start
    unsigned softResets = 0;
    uint64_t timeUs = 0;
};

struct IqEntry {
    uint32_t word0 = 0;
    uint32_t depth = 0, size = 0, priority = 0;
    uint64_t base = 0;
    uint64_t ciShadow = 0;
};

struct OqEntry {
    uint32_t word0 = 0;
    uint32_t depth = 0, size = 0;
    bool interruptEnable = false;
    uint64_t base = 0;
    uint64_t piShadow = 0;
    uint32_t word28 = 0;
    uint16_t coalescingTimeout = 0;
    uint8_t coalescingCount = 0;
    uint8_t vector = 0;
};

// The host words as the firmware found them at the last configuration
// update that it took (or refused).
struct AppliedConfig {
    bool taken = false;
    uint64_t timeUs = 0;
    uint32_t hostConfigWord = 0;
    uint32_t reserved[10] = {};
    uint64_t aap1EventLog = 0;
    uint32_t aap1EventLogSize = 0;
    uint32_t aap1EventLogOption = 0;
    uint64_t iopEventLog = 0;
    uint32_t iopEventLogSize = 0;
    uint32_t iopEventLogOption = 0;
    uint32_t fatalErrorInterrupt = 0;
    bool analogTableZeroed = false;
    IqEntry iq[mpi::kQueues];
    OqEntry oq[mpi::kQueues];
    uint16_t refusedWith = 0; // the error code when refused
};

struct ChipWrite {
    uint64_t timeUs = 0;
    uint32_t address = 0;
    uint32_t value = 0;
};

class Firmware {
  public:
    explicit Firmware(Controller& controller);

    FirmwareConfig& knobs() { return knobs_; }
    const FirmwareConfig& knobs() const { return knobs_; }

    FirmwareState state() const { return state_; }
    uint32_t generalStatus() const { return gst_; }
    uint32_t mpiState() const { return gst_ & 7; }
    unsigned bootCount() const { return bootIndex_; }

    const std::vector<ResetRecord>& resets() const { return resets_; }
    unsigned chipResets() const;
    unsigned softResets() const;
    const BringUpOrigin& lastBringUp() const { return origin_; }
    // "from power-on", "after soft reset", "after chip reset", or
    // "not brought up".
    const char* cameUp() const;

    const AppliedConfig& appliedConfig() const { return applied_; }

    // Phy register `reg` (chip::kPhy*) of phy p, and every write that
    // reached chip memory through the window.
    uint32_t phyRegister(unsigned phy, uint32_t reg) const;
    const std::vector<ChipWrite>& chipWrites() const { return chipWrites_; }

    // Hooks: put the firmware into an error state now (SCRATCH_PAD1 or
    // SCRATCH_PAD2 state 2 with the code), or start a boot now that
    // becomes ready on the N-th SCRATCH_PAD1 read.
    void enterError(BootOutcome outcome);
    void rebootAfterReads(unsigned reads);

    // ---- register traffic, from the controller ----------------------------------------------
    void start();
    uint32_t msguRead(uint32_t offset);
    void msguWrite(uint32_t offset, uint32_t value);
    uint32_t topRead(uint32_t offset);
    void topWrite(uint32_t offset, uint32_t value);
    void chipWrite(uint32_t address, uint32_t value);
    uint32_t mpiRead(uint32_t offset);
    void mpiWrite(uint32_t offset, uint32_t value);
    bool chipHeld() const { return state_ == FirmwareState::HeldInChipReset; }

  private:
    void error(ErrorKind kind, const std::string& text);
    uint64_t now() const;
    uint32_t& sp(uint32_t offset);
    void setSp(uint32_t offset, uint32_t value);

    // Resets and boots.
    void goDown(bool chipReset);
    void chipResetAsserted();
    void chipResetReleased();
    void processorsIntoReset();
    void processorsReleased();
    void beginBoot(ResetKind after);
    void finishBoot(BootOutcome outcome);
    void flipToggle();
    BootOutcome outcomeFor(unsigned boot, ResetKind after) const;
    void resetChipRegisters(bool chipReset);
    void writeMainTable();
    void onSp1Read();
    void nmiTriggered();

    // The doorbell.
    void doorbellDone(uint32_t bit);
    void applyConfiguration();
    void onGstRead();

    uint32_t table(uint32_t offsetInMainTable) const;
    uint32_t mpiWord(uint32_t offset) const;
    void setMpiWord(uint32_t offset, uint32_t value);

    Controller& c_;
    FirmwareConfig& knobs_;
    FirmwareState state_ = FirmwareState::Booting;
    uint32_t gst_ = 0;
    unsigned bootIndex_ = 0;
    bool toggle_ = false; // SCRATCH_PAD1 bit 2
    bool readyForSoftReset_ = false;
    unsigned softResetCount_ = 0; // soft resets released so far
    // Read-counted step of the current boot.
    unsigned readsLeft_ = 0;
    int readStep_ = 0; // 0 none, 1 toggle, 2 finish the boot
    BootOutcome pendingOutcome_ = BootOutcome::Ready;
    // Doorbell bits waiting for the N-th IBDB read.
    unsigned ibdbReadsLeft_[2] = {0, 0};
    unsigned terminationReadsLeft_ = 0;
    bool terminationEnding_ = false;
    bool updateRefused_ = false; // the pending configuration update is refused
    // The soft-reset sequence as it was seen.
    bool bdmaOsspWentDown_ = false;
    bool sequenceFault_ = false;
    uint32_t parityBefore_[3] = {};

    std::vector<ResetRecord> resets_;
    BringUpOrigin origin_;
    AppliedConfig applied_;
    std::vector<ChipWrite> chipWrites_;
};

} // namespace model
