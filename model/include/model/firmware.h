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
#include "spc_hw.h"

namespace model {

class Controller;

// Where the firmware lays out the MPI area (offsets within BAR5). The
// register facts come from spc_hw.h, which the driver shares; the layout is
// the model's own.
namespace mpi {
constexpr uint32_t kTableBar = SPC_PCI_BAR5;
constexpr uint32_t kMainTable = 0x0400;
constexpr uint32_t kMainTableSize = 0x8C;
// Offsets relative to the main table, as the table reports them.
constexpr uint32_t kGstOffset = 0x0100;
constexpr uint32_t kGstSize = 0x0100;
constexpr uint32_t kIqTableOffset = 0x0200;
constexpr uint32_t kOqTableOffset = 0x0A00;
constexpr uint32_t kAnalogTableOffset = 0x1300;
constexpr unsigned kQueues = MPI_QUEUES;
constexpr uint32_t kIqEntrySize = MPI_IQ_ENTRY_SIZE;
constexpr uint32_t kOqEntrySize = MPI_OQ_ENTRY_SIZE;
constexpr unsigned kAnalogEntries = MPI_ANALOG_ENTRIES;
constexpr uint32_t kAnalogEntrySize = MPI_ANALOG_ENTRY_SIZE;
// Index registers, outside the tables (absolute BAR5 offsets).
constexpr uint32_t kInboundProducerRegs = 0x2000;  // + 4 x inbound queue
constexpr uint32_t kOutboundConsumerRegs = 0x2200; // + 4 x outbound queue
constexpr uint32_t kOutboundDIntTRegs = 0x2400;    // + 4 x outbound queue
// Fatal-error register dump areas (absolute BAR5 offsets).
constexpr uint32_t kMsguDumpArea = 0x8000;
constexpr uint32_t kIopDumpArea = 0xC000;
constexpr uint32_t kDumpAreaMax = 0x4000;

// The firmware fills both event logs when it takes a configuration: the
// 32-bit word at byte offset i of a log holds the log's mark | i, so that a
// window read back tells where it came from.
constexpr uint32_t kAap1EventLogMark = 0xA0000000u;
constexpr uint32_t kIopEventLogMark = 0xB0000000u;
constexpr uint32_t eventLogWord(uint32_t mark, uint32_t offset) {
    return mark | offset;
}

// MPI states in bits 0-2 of the general status word.
constexpr uint32_t kStateNotInitialized = MPI_STATE_NOT_INITIALIZED;
constexpr uint32_t kStateInitialized = MPI_STATE_INITIALIZED;
constexpr uint32_t kStateTerminating = MPI_STATE_TERMINATING;

// Error codes the firmware puts in bits 16-31 of the general status word
// when it refuses a configuration table (the MPI state stays 0).
constexpr uint16_t kErrBadInboundEntry = 0x0010;
constexpr uint16_t kErrBadOutboundEntry = 0x0011;
constexpr uint16_t kErrUnmappedAddress = 0x0012;
constexpr uint16_t kErrNoQueue = 0x0013;
constexpr uint16_t kErrBadVector = 0x0014;
} // namespace mpi

// Controller addresses reached through the window: the window position of
// spc_hw.h plus the register's offset from there. The initial values are
// the model's own.
namespace chip {
constexpr uint32_t kTopRegister = SPC_WINDOW_TOP + SPC_TOP_REGISTER;
constexpr uint32_t kTopRegisterInitial = 0x00020019;
constexpr uint32_t kTopProcessors = SPC_TOP_PROCESSORS;
constexpr uint32_t kTopBdmaOssp = SPC_TOP_BDMA_OSSP;
constexpr uint32_t kTopDeviceLclk = SPC_WINDOW_TOP + SPC_TOP_DEVICE_LCLK;
constexpr uint32_t kSmod0 = SPC_WINDOW_TOP + SPC_DEVICE_MABC_SMOD0;
constexpr uint32_t kSmod0Initial = 0x8990C016;
constexpr uint32_t kPhyBlocks03 = SPC_WINDOW_PHY_0_3;
constexpr uint32_t kPhyBlocks47 = SPC_WINDOW_PHY_4_7;
constexpr uint32_t kPhyCapabilities = SPC_PHY_CAPABILITIES;
constexpr uint32_t kPhyOpenRetry = SPC_PHY_OPEN_RETRY;
constexpr uint32_t kPhyStpIdle = SPC_PHY_STP_IDLE;
constexpr uint32_t kPhyCapabilitiesInitial = 0x00001501;
constexpr uint32_t kPhyOpenRetryInitial = 0x000000FF;
constexpr uint32_t kPhyStpIdleInitial = 0x00000032;
constexpr uint32_t kIopNmiEnable = SPC_WINDOW_IOP_NMI + SPC_NMI_ENABLE_VPE0;
constexpr uint32_t kAap1NmiEnable = SPC_WINDOW_AAP1_NMI + SPC_NMI_ENABLE_VPE0;
constexpr uint32_t kNmiEnableInitial = 0x00000001;
constexpr uint32_t kNmiTrigger = SPC_WINDOW_NMI_TRIGGER + SOFT_RESET_NMI_TRIGGER;
constexpr uint32_t kGsm = SPC_WINDOW_GSM;
constexpr uint32_t kGsmConfig = kGsm + SPC_GSM_CONFIG_RESET;
constexpr uint32_t kGsmResetBits = SPC_GSM_RESET_BITS;
constexpr uint32_t kGsmConfigInitial = 0x00003B00;
constexpr uint32_t kGsmParityChecks[3] = {kGsm + SPC_GSM_READ_ADDR_PARITY_CHECK,
                                          kGsm + SPC_GSM_WRITE_ADDR_PARITY_CHECK,
                                          kGsm + SPC_GSM_WRITE_DATA_PARITY_CHECK};
constexpr uint32_t kGsmParityInitial[3] = {0x00000001, 0x00000003, 0x00000007};
constexpr uint32_t kGsmIndications[4] = {
    kGsm + SPC_GSM_ECC_ERROR, kGsm + SPC_GSM_READ_ADDR_PARITY_ERROR,
    kGsm + SPC_GSM_WRITE_ADDR_PARITY_ERROR, kGsm + SPC_GSM_WRITE_DATA_PARITY_ERROR};
// Controller address of register `reg` of phy p (0-7).
constexpr uint32_t phyRegister(unsigned p, uint32_t reg) {
    return SPC_PHY_WINDOW(p) + SPC_PHY_BLOCK(p) + reg;
}
} // namespace chip

// Top-level registers (logical BAR 1) that the reset involves.
namespace top {
constexpr uint32_t kResetRegister = SPC_TOP_RESET_REGISTER;
constexpr uint32_t kChipRunning = SPC_TOP_CHIP_RUNNING; // 0 holds the chip in reset
constexpr uint32_t kPcieEventEnable = SPC_PCIE_EVENT_ENABLE;
constexpr uint32_t kPcieEvent = SPC_PCIE_EVENT;
constexpr uint32_t kPcieErrorEnable = SPC_PCIE_ERROR_ENABLE;
constexpr uint32_t kPcieError = SPC_PCIE_ERROR;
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
    // The next N configurations end in state 1 with failedConfigurationCode
    // (counted down as they come): bring-ups that fail N times in a row.
    unsigned failNextConfigurations = 0;
    uint16_t failedConfigurationCode = 0x00E1;
    // Where the queue tables place the queues' index registers (offsets in
    // the table's BAR); a controller at fault can name them outside it.
    uint32_t inboundProducerRegs = mpi::kInboundProducerRegs;
    uint32_t outboundConsumerRegs = mpi::kOutboundConsumerRegs;
    bool resetSequenceErrorState = false; // an out-of-order soft reset boots into AAP error
    bool fillEventLogs = true;            // write the event logs' pattern at configuration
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
    uint32_t mpiState() const { return gst_ & MPI_STATE_MASK; }
    unsigned bootCount() const { return bootIndex_; }

    const std::vector<ResetRecord>& resets() const { return resets_; }
    unsigned chipResets() const;
    unsigned softResets() const;
    const BringUpOrigin& lastBringUp() const { return origin_; }
    // "from power-on", "after soft reset", "after chip reset", or
    // "not brought up".
    const char* cameUp() const;

    const AppliedConfig& appliedConfig() const { return applied_; }

    // The fatal-error register dumps behind the MPI area (kMsguDumpArea and
    // kIopDumpArea, kDumpAreaMax bytes each): byte arrays a test fills; a
    // word reads from them while the firmware is ready, within the length
    // the main table reports (msguDumpLength, iopDumpLength). By default the
    // word at byte i holds 0x4D000000 (MSGU) or 0x49000000 (IOP) | i / 4.
    std::vector<uint8_t>& msguDump() { return msguDump_; }
    std::vector<uint8_t>& iopDump() { return iopDump_; }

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
    void fillEventLog(uint64_t address, uint32_t size, uint32_t mark);
    const std::vector<uint8_t>& eventLogPattern(uint32_t size, uint32_t mark);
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

    std::vector<uint8_t> msguDump_;
    std::vector<uint8_t> iopDump_;
    // The last pattern made for each event log: the same log of the same
    // size is written at every configuration (a megabyte, at every reset).
    struct EventLogPattern {
        uint32_t mark = 0;
        std::vector<uint8_t> bytes;
    };
    EventLogPattern eventLogPatterns_[2];
    std::vector<ResetRecord> resets_;
    BringUpOrigin origin_;
    AppliedConfig applied_;
    std::vector<ChipWrite> chipWrites_;
};

} // namespace model
