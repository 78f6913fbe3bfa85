/*
 * Models the controller's firmware as a state machine driven by the host's register reads and
 * writes and by scheduled events. Resets pass through goDown, which drops all planned work, and
 * then a boot that ends in finishBoot, where the scratch pads and the main table are filled. The
 * host then writes its tables and rings a doorbell, and applyConfiguration checks them and starts
 * the queues or reports a code. Configuration knobs choose delays, read counts and failures along
 * the way. Registers live in the controller's stores, while gst_, toggle_ and the read counters
 * are kept here and must stay in step with them.
 */
#include "model/firmware.h"

#include <algorithm>
#include <cstring>

#include "model/controller.h"
#include "spc_hw.h"
#include "util.h"

namespace model {

using util::hex;

namespace {

constexpr uint32_t kStateReady = SPC_SP_STATE_READY;
constexpr uint32_t kStateError = SPC_SP_STATE_ERROR;
constexpr uint32_t kSp2ReadyForSoftReset = SPC_SP2_SOFT_RESET_READY;
constexpr uint32_t kSp1Toggle = SPC_SP1_SOFT_RESET_TOGGLE;

// These are absolute offsets in the MPI area. The main table itself publishes the bare offsets,
// relative to its own start, so the two forms must not be mixed.
constexpr uint32_t kGstWord = mpi::kMainTable + mpi::kGstOffset;
constexpr uint32_t kIqTable = mpi::kMainTable + mpi::kIqTableOffset;
constexpr uint32_t kOqTable = mpi::kMainTable + mpi::kOqTableOffset;
constexpr uint32_t kAnalogTable = mpi::kMainTable + mpi::kAnalogTableOffset;
constexpr uint32_t kIqTableEnd = kIqTable + mpi::kQueues * mpi::kIqEntrySize;
constexpr uint32_t kOqTableEnd = kOqTable + mpi::kQueues * mpi::kOqEntrySize;
constexpr uint32_t kAnalogTableEnd = kAnalogTable + mpi::kAnalogEntries * mpi::kAnalogEntrySize;
// Each queue has one four-byte register in this last block. Everything from the inbound producer
// registers up to here is handed to the queues object by mpiRead and mpiWrite.
constexpr uint32_t kRegistersEnd = mpi::kOutboundDIntTRegs + 4 * mpi::kQueues;

// The end is exclusive, so tables that touch each other never both claim an offset.
bool inRange(uint32_t offset, uint32_t start, uint32_t end) {
    return offset >= start && offset < end;
}

// Each word holds the mark with its own word index ORed in, so a dump read can be checked by
// position: with mark 0x4D000000, the word at byte offset 8 is 0x4D000002. The area size has to be
// a multiple of 4, since the loop writes whole words.
std::vector<uint8_t> dumpPattern(uint32_t mark) {
    std::vector<uint8_t> bytes(mpi::kDumpAreaMax);
    for (uint32_t i = 0; i < mpi::kDumpAreaMax; i += 4) {
        util::put32(bytes.data() + i, mark | (i / 4));
    }
    return bytes;
}

// The word at `offset` of a dump store; bytes past its end read 0.
uint32_t dumpWord(const std::vector<uint8_t>& store, uint32_t offset) {
    uint8_t word[4] = {};
    for (uint32_t k = 0; k < 4 && offset + k < store.size(); k++) {
        word[k] = store[offset + k];
    }
    return util::get32(word);
}

} // namespace

const char* firmwareStateName(FirmwareState state) {
    switch (state) {
        case FirmwareState::HeldInChipReset:
            return "held in chip reset";
        case FirmwareState::ProcessorsInReset:
            return "processors in reset";
        case FirmwareState::Booting:
            return "booting";
        case FirmwareState::Ready:
            return "ready";
        case FirmwareState::Error:
            return "in an error state";
        case FirmwareState::Halted:
            return "halted";
    }
    return "?";
}

Firmware::Firmware(Controller& controller)
    : c_(controller), knobs_(controller.mutableConfig().firmware),
      msguDump_(dumpPattern(0x4D000000u)), iopDump_(dumpPattern(0x49000000u)) {}

uint64_t Firmware::now() const {
    return c_.now();
}

void Firmware::error(ErrorKind kind, const std::string& text) {
    c_.recordError(kind, text);
}

// Gives a reference into the controller's store, so callers can set or clear single bits without
// disturbing the rest of the word.
uint32_t& Firmware::sp(uint32_t offset) {
    return c_.msguStore()[offset];
}

void Firmware::setSp(uint32_t offset, uint32_t value) {
    c_.msguStore()[offset] = value;
}

// Counted from the reset records, which are added when the chip reset is asserted, so a reset that
// is never released counts too.
unsigned Firmware::chipResets() const {
    return static_cast<unsigned>(std::count_if(
        resets_.begin(), resets_.end(), [](const auto& r) { return r.kind == ResetKind::Chip; }));
}

// Includes soft resets that the firmware did not recognise, because processorsReleased records
// those as well.
unsigned Firmware::softResets() const {
    return static_cast<unsigned>(std::count_if(
        resets_.begin(), resets_.end(), [](const auto& r) { return r.kind == ResetKind::Soft; }));
}

// Describes the last configuration that was taken, not the present state: origin_ is filled at the
// end of applyConfiguration and goDown leaves it alone.
const char* Firmware::cameUp() const {
    if (!origin_.valid) {
        return "not brought up";
    }
    switch (origin_.lastReset) {
        case ResetKind::Chip:
            return "after chip reset";
        case ResetKind::Soft:
            return "after soft reset";
        default:
            return "from power-on";
    }
}

uint32_t Firmware::phyRegister(unsigned phy, uint32_t reg) const {
    return c_.chipMemory(chip::phyRegister(phy, reg));
}

// ---- start, resets and boots -----------------------------------------------------------------

void Firmware::start() {
    c_.topStore()[top::kResetRegister] = top::kChipRunning;
    resetChipRegisters(true);
    state_ = FirmwareState::Booting;
    bootIndex_ = 0;
    BootOutcome outcome = outcomeFor(0, ResetKind::None);
    if (knobs_.readyOnSp1Read != 0) {
        readStep_ = 2;
        readsLeft_ = knobs_.readyOnSp1Read;
        pendingOutcome_ = outcome;
        return;
    }
    finishBoot(outcome);
}

// A chip reset wipes the whole chip store and seeds it again. With false, only the registers the
// firmware sets up at boot are rewritten, so the GSM configuration and parity enables stay as the
// host left them, while the NMI enables the host zeroed for the soft reset come back.
void Firmware::resetChipRegisters(bool chipReset) {
    auto& chipMem = c_.chipStore();
    if (chipReset) {
        chipMem.clear();
        chipMem[chip::kTopRegister] = chip::kTopRegisterInitial;
        chipMem[chip::kGsmConfig] = chip::kGsmConfigInitial;
        for (unsigned k = 0; k < 3; k++) {
            chipMem[chip::kGsmParityChecks[k]] = chip::kGsmParityInitial[k];
        }
        auto& topMem = c_.topStore();
        topMem[top::kPcieEventEnable] = top::kPcieEventEnableInitial;
        topMem[top::kPcieEvent] = 0;
        topMem[top::kPcieErrorEnable] = top::kPcieErrorEnableInitial;
        topMem[top::kPcieError] = 0;
    }
    // What the firmware itself sets up whenever it boots.
    chipMem[chip::kSmod0] = chip::kSmod0Initial;
    chipMem[chip::kIopNmiEnable] = chip::kNmiEnableInitial;
    chipMem[chip::kAap1NmiEnable] = chip::kNmiEnableInitial;
    for (unsigned p = 0; p < 8; p++) {
        chipMem[chip::phyRegister(p, chip::kPhyCapabilities)] = chip::kPhyCapabilitiesInitial;
        chipMem[chip::phyRegister(p, chip::kPhyOpenRetry)] = chip::kPhyOpenRetryInitial;
        chipMem[chip::phyRegister(p, chip::kPhyStpIdle)] = chip::kPhyStpIdleInitial;
    }
}

// A healing chip reset wins over the list, and the list wins over the general outcome. With two
// listed outcomes, boots 0 and 1 use them and boot 2 onwards uses bootOutcome.
BootOutcome Firmware::outcomeFor(unsigned boot, ResetKind after) const {
    if (after == ResetKind::Chip && knobs_.chipResetHeals) {
        return BootOutcome::Ready;
    }
    if (boot < knobs_.bootOutcomes.size()) {
        return knobs_.bootOutcomes[boot];
    }
    return knobs_.bootOutcome;
}

// The firmware stops: whatever it had planned is dropped, the queues are
// forgotten, the outbound doorbell cleared and the MPI area gone.
void Firmware::goDown(bool chipReset) {
    // Events planned before the reset must not fire after it: a leftover boot event would finish a
    // boot that no longer exists, and a leftover doorbell event would apply tables that are
    // cleared below.
    c_.scheduler().cancel(owner::kBoot);
    c_.scheduler().cancel(owner::kNmi);
    c_.scheduler().cancel(owner::kDoorbell);
    c_.queues().forget();
    c_.answers().firmwareRestarted();
    c_.domain().firmwareRestarted();
    c_.clearOutboundInterrupts();
    c_.mpiStore().clear();
    gst_ = 0;
    readyForSoftReset_ = false;
    readStep_ = 0;
    readsLeft_ = 0;
    ibdbReadsLeft_[0] = ibdbReadsLeft_[1] = 0;
    terminationEnding_ = false;
    updateRefused_ = false;
    // Only a chip reset clears the toggle and MSGU_HOST_SCRATCH_PAD0. A soft reset has to keep
    // both: the signature is checked when the processors are released, and the toggle's next value
    // depends on its present one.
    if (chipReset) {
        toggle_ = false;
        setSp(MSGU_HOST_SCRATCH_PAD0, 0);
        c_.resetWindow();
        resetChipRegisters(true);
    }
    setSp(IBDB, 0);
    setSp(SCRATCH_PAD0, 0);
    // The toggle bit is put back because this write replaces the whole word.
    setSp(SCRATCH_PAD1, toggle_ ? kSp1Toggle : 0);
    setSp(SCRATCH_PAD2, 0);
    setSp(SCRATCH_PAD3, 0);
}

// Runs after topWrite has stored the new register value; goDown does not touch that register, so
// the chip still reads as held in reset afterwards.
void Firmware::chipResetAsserted() {
    resets_.push_back(ResetRecord{ResetKind::Chip, now(), true});
    goDown(true);
    state_ = FirmwareState::HeldInChipReset;
}

// A sequence fault left over from an earlier soft reset has no effect here, since beginBoot looks
// at it only for soft resets.
void Firmware::chipResetReleased() {
    state_ = FirmwareState::Booting;
    beginBoot(ResetKind::Chip);
}

// Checks what the host must have quieted before stopping the processors. A failed check is
// recorded and remembered in sequenceFault_, but the reset goes on; beginBoot may later turn the
// fault into an error state.
void Firmware::processorsIntoReset() {
    auto& chipMem = c_.chipStore();
    auto check = [&](bool ok, const std::string& text) {
        if (!ok) {
            error(ErrorKind::ResetSequence, text);
            sequenceFault_ = true;
        }
    };
    sequenceFault_ = false;
    check((chipMem[chip::kGsmConfig] & chip::kGsmResetBits) == 0,
          "processors into reset with GSM configuration bits 0x3B00 still set (" +
              hex(chipMem[chip::kGsmConfig]) + ")");
    for (unsigned k = 0; k < 3; k++) {
        check(chipMem[chip::kGsmParityChecks[k]] == 0,
              "processors into reset with GSM parity check enable at " +
                  hex(chip::kGsmParityChecks[k]) + " not zeroed (" +
                  hex(chipMem[chip::kGsmParityChecks[k]]) + ")");
    }
    check(chipMem[chip::kIopNmiEnable] == 0,
          "processors into reset with the IOP NMI enable not zeroed");
    check(chipMem[chip::kAap1NmiEnable] == 0,
          "processors into reset with the AAP1 NMI enable not zeroed");
    check(c_.topStore()[top::kPcieEventEnable] == 0,
          "processors into reset with the PCIe event interrupt enable not zeroed");
    check(c_.topStore()[top::kPcieErrorEnable] == 0,
          "processors into reset with the PCIe error interrupt enable not zeroed");
    bool keepFault = sequenceFault_;
    goDown(false);
    sequenceFault_ = keepFault;
    state_ = FirmwareState::ProcessorsInReset;
    // chipWrite has already stored the new top register value, so this catches a host that drops
    // BDMA and OSSP in the same write as the processors. If they go down in a later write,
    // chipWrite sets the flag then.
    bdmaOsspWentDown_ = (chipMem[chip::kTopRegister] & chip::kTopBdmaOssp) != chip::kTopBdmaOssp;
}

// The second half of a soft reset, entered when both processors come out of reset. It checks that
// the host restored what it had changed, decides whether the firmware recognises the reset, and
// then picks how the toggle and the boot follow.
void Firmware::processorsReleased() {
    auto& chipMem = c_.chipStore();
    auto check = [&](bool ok, const std::string& text) {
        if (!ok) {
            error(ErrorKind::ResetSequence, text);
            sequenceFault_ = true;
        }
    };
    uint32_t topValue = chipMem[chip::kTopRegister];
    // Both halves matter: BDMA and OSSP must have been down at some time during this reset and
    // must be up again now.
    check(bdmaOsspWentDown_ && (topValue & chip::kTopBdmaOssp) == chip::kTopBdmaOssp,
          "processors released without BDMA and OSSP cycled through reset (top register " +
              hex(topValue) + ")");
    check((chipMem[chip::kGsmConfig] & chip::kGsmResetBits) == chip::kGsmResetBits,
          "processors released with GSM configuration bits 0x3B00 not restored (" +
              hex(chipMem[chip::kGsmConfig]) + ")");
    // The values to restore are those chipWrite saved when the host zeroed the enables, not the
    // initial ones.
    for (unsigned k = 0; k < 3; k++) {
        check(chipMem[chip::kGsmParityChecks[k]] == parityBefore_[k],
              "processors released with GSM parity check enable " +
                  hex(chipMem[chip::kGsmParityChecks[k]]) + " at " +
                  hex(chip::kGsmParityChecks[k]) + " instead of its saved " +
                  hex(parityBefore_[k]));
    }
    bool signature = sp(MSGU_HOST_SCRATCH_PAD0) == SPC_SOFT_RESET_SIGNATURE;
    // A missing signature does not set sequenceFault_. It makes the reset unrecognised instead,
    // which halts the firmware below.
    if (!signature) {
        error(ErrorKind::ResetSequence,
              "processors released without the soft-reset signature in MSGU_HOST_SCRATCH_PAD0 (" +
                  hex(sp(MSGU_HOST_SCRATCH_PAD0)) + ")");
    }
    // Attempts are counted whether or not they succeed. With softResetsRefused at 1 and
    // softResetsWithoutToggle at 3, attempt 1 is refused, attempts 2 and 3 boot without flipping
    // the toggle, and attempt 4 flips it.
    softResetCount_++;
    bool refused = softResetCount_ <= knobs_.softResetsRefused;
    bool recognised = signature && !refused;
    resets_.push_back(ResetRecord{ResetKind::Soft, now(), recognised});
    // No boot is planned on this path and the signature stays in place, so the firmware remains
    // halted until something restarts it.
    if (!recognised) {
        state_ = FirmwareState::Halted;
        return;
    }
    setSp(MSGU_HOST_SCRATCH_PAD0, 0); // the firmware takes the signature
    // Restores the boot-time registers only; a full reset here would undo the GSM values that were
    // just checked.
    resetChipRegisters(false);
    state_ = FirmwareState::Booting;
    if (softResetCount_ <= knobs_.softResetsWithoutToggle) {
        beginBoot(ResetKind::Soft);
    } else if (knobs_.toggleOnSp1Read != 0) {
        readStep_ = 1;
        readsLeft_ = knobs_.toggleOnSp1Read;
    } else {
        // The boot delay starts after the toggle flips, so the time until ready is softToggleUs
        // plus the boot's own delay.
        c_.scheduler().at(now() + knobs_.softToggleUs, owner::kBoot, [this] {
            flipToggle();
            beginBoot(ResetKind::Soft);
        });
    }
}

// Updates the kept flag and the register bit together, leaving the other bits of SCRATCH_PAD1
// alone. Later pad writes rebuild the bit from the flag.
void Firmware::flipToggle() {
    toggle_ = !toggle_;
    sp(SCRATCH_PAD1) = (sp(SCRATCH_PAD1) & ~kSp1Toggle) | (toggle_ ? kSp1Toggle : 0);
}

// The index goes up before the outcome is looked up, so the first boot after power-on uses entry 1
// of the outcome list, entry 0 having served start.
void Firmware::beginBoot(ResetKind after) {
    bootIndex_++;
    BootOutcome outcome = outcomeFor(bootIndex_, after);
    // A faulty soft-reset sequence overrides whatever outcome the list gave, provided the knob
    // asks for it.
    if (after == ResetKind::Soft && sequenceFault_ && knobs_.resetSequenceErrorState) {
        outcome = BootOutcome::AapError;
    }
    // Read-driven readiness replaces the timed boot: no event is scheduled, and the outcome waits
    // in pendingOutcome_ until enough reads have been made.
    if (knobs_.readyOnSp1Read != 0) {
        readStep_ = 2;
        readsLeft_ = knobs_.readyOnSp1Read;
        pendingOutcome_ = outcome;
        return;
    }
    uint64_t delay = after == ResetKind::Chip ? knobs_.chipBootUs : knobs_.softBootUs;
    c_.scheduler().at(now() + delay, owner::kBoot, [this, outcome] { finishBoot(outcome); });
}

// Publishes the result of a boot in the four scratch pads. The setSp calls replace whole words, so
// the toggle bit has to be merged into each SCRATCH_PAD1 value or the host would see a toggle that
// never happened.
void Firmware::finishBoot(BootOutcome outcome) {
    uint32_t toggle = toggle_ ? kSp1Toggle : 0;
    uint32_t location = mpi::kMainTable | (knobs_.sp0Bar << SPC_SP0_TABLE_BAR_SHIFT);
    switch (outcome) {
        case BootOutcome::Ready:
            state_ = FirmwareState::Ready;
            // Cleared before writeMainTable, which copies gst_ into the status table.
            gst_ = 0;
            writeMainTable();
            setSp(SCRATCH_PAD0, location);
            setSp(SCRATCH_PAD1, toggle | kStateReady);
            setSp(SCRATCH_PAD2, kStateReady);
            setSp(SCRATCH_PAD3, 0);
            // A start state other than Cold applies to the power-on boot alone. It marks the MPI
            // as initialised without running applyConfiguration, so the queues are not configured
            // by it; Running also sets the soft-reset ready bit.
            if (bootIndex_ == 0 && knobs_.startState != StartState::Cold) {
                gst_ = mpi::kStateInitialized;
                setMpiWord(kGstWord, gst_);
                readyForSoftReset_ = knobs_.startState == StartState::Running;
                if (readyForSoftReset_) {
                    sp(SCRATCH_PAD2) |= kSp2ReadyForSoftReset;
                }
            }
            break;
        case BootOutcome::NeverReady:
            // The scratch pads are not written, so they keep what they held before the boot.
            state_ = FirmwareState::Booting;
            break;
        case BootOutcome::AapError:
            state_ = FirmwareState::Error;
            // Here SCRATCH_PAD0 carries the error code in place of the table location. An IOP
            // error keeps the location there and puts its code in SCRATCH_PAD3.
            setSp(SCRATCH_PAD0, knobs_.aapErrorCode);
            setSp(SCRATCH_PAD1, toggle | kStateError);
            setSp(SCRATCH_PAD2, kStateReady);
            setSp(SCRATCH_PAD3, 0);
            break;
        case BootOutcome::IopError:
            state_ = FirmwareState::Error;
            setSp(SCRATCH_PAD0, location);
            setSp(SCRATCH_PAD1, toggle | kStateReady);
            setSp(SCRATCH_PAD2, kStateError);
            setSp(SCRATCH_PAD3, knobs_.iopErrorCode);
            break;
        case BootOutcome::WrongState:
            state_ = FirmwareState::Error;
            writeMainTable();
            setSp(SCRATCH_PAD0, location);
            // The toggle bit of the configured value is ignored in favour of the real one, so a
            // wrong state cannot look like a finished soft reset.
            setSp(SCRATCH_PAD1, (knobs_.wrongStateSp1 & ~kSp1Toggle) | toggle);
            setSp(SCRATCH_PAD2, knobs_.wrongStateSp2);
            setSp(SCRATCH_PAD3, 0);
            break;
    }
}

// Fills the table with what the firmware offers. Values come from the knobs on each boot, since
// goDown empties the MPI area.
void Firmware::writeMainTable() {
    const FirmwareConfig& k = knobs_;
    uint32_t t = mpi::kMainTable;
    setMpiWord(t + 0x00, k.tableSignature);
    setMpiWord(t + 0x04, k.interfaceRevision);
    // Type takes bits 0 to 3, variant bits 4 to 7, then one byte each for sub-minor, minor and
    // major. Version 1.2.3 with type 4 and variant 0 gives 0x01020304.
    setMpiWord(t + 0x08, uint32_t(k.releaseType & 0xF) | uint32_t(k.releaseVariant & 0xF) << 4 |
                             uint32_t(k.versionSubMinor) << 8 | uint32_t(k.versionMinor) << 16 |
                             uint32_t(k.versionMajor) << 24);
    setMpiWord(t + 0x0C, k.maxOutstandingIOs);
    setMpiWord(t + 0x10, uint32_t(k.maxSGListElements) | uint32_t(k.maxDevices) << 16);
    setMpiWord(t + 0x14, uint32_t(k.maxNumOfIQs) | uint32_t(k.maxNumOfOQs) << 8 |
                             uint32_t(k.capabilities) << 16);
    setMpiWord(t + 0x18, mpi::kGstOffset);
    setMpiWord(t + 0x1C, mpi::kIqTableOffset);
    setMpiWord(t + 0x20, mpi::kOqTableOffset);
    // These twenty words belong to the host, the same range mpiWrite lets it write. Zeroing them
    // matters because applyConfiguration reports non-zero reserved words.
    for (uint32_t f = 0x24; f <= 0x70; f += 4) {
        setMpiWord(t + f, 0);
    }
    setMpiWord(t + 0x74, mpi::kMsguDumpArea);
    // The length is capped exactly as mpiRead caps it, so the host is never told of more dump
    // bytes than can be read.
    setMpiWord(t + 0x78, std::min(k.msguDumpLength, mpi::kDumpAreaMax));
    setMpiWord(t + 0x7C, mpi::kIopDumpArea);
    setMpiWord(t + 0x80, std::min(k.iopDumpLength, mpi::kDumpAreaMax));
    setMpiWord(t + 0x84, k.hdaWord);
    setMpiWord(t + 0x88, mpi::kAnalogTableOffset);
    setMpiWord(kGstWord, gst_);
}

// Ends in the given outcome at once, without goDown: the MPI area stays, no reset is recorded and
// the boot index does not move.
void Firmware::enterError(BootOutcome outcome) {
    c_.scheduler().cancel(owner::kBoot);
    c_.queues().forget();
    c_.domain().firmwareRestarted();
    readStep_ = 0;
    finishBoot(outcome);
}

// A restart the host did not ask for: it adds no reset record, and the outcome is looked up with
// no reset kind, so chipResetHeals does not apply.
void Firmware::rebootAfterReads(unsigned reads) {
    goDown(false);
    state_ = FirmwareState::Booting;
    bootIndex_++;
    readStep_ = 2;
    // At least one read is needed, because onSp1Read ignores a count of 0 and the boot would then
    // never finish.
    readsLeft_ = std::max(1u, reads);
    pendingOutcome_ = outcomeFor(bootIndex_, ResetKind::None);
}

// Counts down the reads of SCRATCH_PAD1 that a waiting step needs; with 3 left, the third read
// triggers it. Step 1 waits to flip the toggle and step 2 waits to finish the boot.
void Firmware::onSp1Read() {
    if (readStep_ == 0 || readsLeft_ == 0 || --readsLeft_ != 0) {
        return;
    }
    int step = readStep_;
    // Must be cleared before the calls below, as beginBoot may set it to 2 for the next wait.
    readStep_ = 0;
    if (step == 1) {
        flipToggle();
        beginBoot(ResetKind::Soft);
    } else {
        finishBoot(pendingOutcome_);
    }
}

// A trigger while an earlier one is still pending is ignored, so it does not push the ready time
// back. A reset before the event fires cancels it.
void Firmware::nmiTriggered() {
    if (knobs_.nmiNeverWorks || c_.scheduler().pending(owner::kNmi)) {
        return;
    }
    c_.scheduler().at(now() + knobs_.nmiUs, owner::kNmi, [this] {
        readyForSoftReset_ = true;
        sp(SCRATCH_PAD2) |= kSp2ReadyForSoftReset;
    });
}

// ---- register traffic ------------------------------------------------------------------------

uint32_t Firmware::msguRead(uint32_t offset) {
    if (offset == SCRATCH_PAD1) {
        onSp1Read();
    } else if (offset == IBDB) {
        for (uint32_t b = 0; b < 2; b++) {
            // A counter of 0 means no countdown is running for that bit. One that falls from 1 to
            // 0 finishes the doorbell.
            if (ibdbReadsLeft_[b] != 0 && --ibdbReadsLeft_[b] == 0) {
                doorbellDone(b);
            }
        }
    }
    return sp(offset);
}

void Firmware::msguWrite(uint32_t offset, uint32_t value) {
    if (offset != IBDB) {
        error(ErrorKind::ControllerRegister, "scratch pad " + hex(offset) + " written with " +
                                                 hex(value) + "; the firmware owns it");
        return;
    }
    // The stray bits are only recorded; bits 0 and 1 of the same write still act.
    if (value & ~3u) {
        error(ErrorKind::UnusedRegister,
              "IBDB written with bits other than 0 and 1: " + hex(value));
    }
    for (uint32_t b = 0; b < 2; b++) {
        uint32_t bit = 1u << b;
        if ((value & bit) == 0) {
            continue;
        }
        // A second ring is dropped, so it cannot restart the countdown or the event of the first
        // one.
        if (sp(IBDB) & bit) {
            error(ErrorKind::WrongState,
                  "IBDB bit " + std::to_string(b) + " rung again before the firmware cleared it");
            continue;
        }
        // Set before the state is checked: rung while the firmware is not ready, the bit stays set
        // until a reset clears IBDB.
        sp(IBDB) |= bit;
        if (state_ != FirmwareState::Ready) {
            if (b == 0) {
                error(ErrorKind::WrongState,
                      std::string("configuration update rung while the firmware is ") +
                          firmwareStateName(state_));
            }
            continue; // nobody serves the doorbell
        }
        if (b == 0) {
            // Decided at ring time and used later by doorbellDone. A refused update still clears
            // its doorbell bit, but the tables are not applied.
            updateRefused_ = mpiState() != mpi::kStateNotInitialized;
            if (updateRefused_) {
                error(ErrorKind::WrongState,
                      "configuration update rung in MPI state " + std::to_string(mpiState()));
            }
            if (knobs_.configUpdateNeverClears) {
                continue;
            }
        } else {
            // Termination starts at once: the state bits change while the rest of the word is
            // kept, and the queues stop before the doorbell clears. The end comes later, through
            // onGstRead.
            gst_ = (gst_ & ~MPI_STATE_MASK) | mpi::kStateTerminating;
            setMpiWord(kGstWord, gst_);
            terminationEnding_ = false;
            c_.queues().forget();
            c_.domain().firmwareRestarted();
            if (knobs_.configResetNeverClears) {
                continue;
            }
        }
        // The bit clears after a number of IBDB reads or after a delay, never both.
        if (knobs_.ibdbClearOnRead != 0) {
            ibdbReadsLeft_[b] = knobs_.ibdbClearOnRead;
        } else {
            c_.scheduler().at(now() + knobs_.doorbellUs, owner::kDoorbell,
                              [this, b] { doorbellDone(b); });
        }
    }
}

// For an update, the configuration is applied before the bit clears, so a host that sees the bit
// clear also finds the outcome in the status word. For a termination, the bit clears first and the
// state follows only after further status reads.
void Firmware::doorbellDone(uint32_t bit) {
    if (bit == 0) {
        if (!updateRefused_) {
            applyConfiguration();
        }
        updateRefused_ = false;
        sp(IBDB) &= ~IBDB_CONFIG_UPDATE;
        return;
    }
    sp(IBDB) &= ~IBDB_CONFIG_RESET;
    if (!knobs_.terminationNeverEnds) {
        terminationEnding_ = true;
        terminationReadsLeft_ = knobs_.terminationGstReads;
    }
}

// Ends a termination after a number of status reads. With terminationGstReads at 2, the first two
// reads still show the terminating state and the third shows it gone, since mpiRead calls this
// before returning gst_.
void Firmware::onGstRead() {
    if (!terminationEnding_) {
        return;
    }
    if (terminationReadsLeft_ > 0) {
        terminationReadsLeft_--;
        return;
    }
    terminationEnding_ = false;
    gst_ &= ~MPI_STATE_MASK;
    setMpiWord(kGstWord, gst_);
    // Not initialised any more, so no longer ready for a soft reset (an NMI
    // can make it so again).
    readyForSoftReset_ = false;
    sp(SCRATCH_PAD2) &= ~kSp2ReadyForSoftReset;
}

uint32_t Firmware::topRead(uint32_t offset) {
    return c_.topStore()[offset];
}

void Firmware::topWrite(uint32_t offset, uint32_t value) {
    auto& topMem = c_.topStore();
    switch (offset) {
        case top::kResetRegister: {
            uint32_t old = topMem[offset];
            // Stored before the handlers run. Only a change of the running bit acts; writing the
            // same state again does nothing.
            topMem[offset] = value;
            bool wasRunning = (old & top::kChipRunning) != 0;
            bool running = (value & top::kChipRunning) != 0;
            if (wasRunning && !running) {
                chipResetAsserted();
            } else if (!wasRunning && running) {
                chipResetReleased();
            }
            return;
        }
        case top::kPcieEvent:
        case top::kPcieError:
            topMem[offset] &= ~value; // pending bits clear when written back
            return;
        default:
            topMem[offset] = value;
            return;
    }
}

// Logs each write and stores it before interpreting it, because the reset handlers read the new
// values back from the store.
void Firmware::chipWrite(uint32_t address, uint32_t value) {
    chipWrites_.push_back(ChipWrite{now(), address, value});
    auto& chipMem = c_.chipStore();
    // The lookup avoids creating an entry; an address not yet in the store counts as 0.
    uint32_t old = chipMem.count(address) ? chipMem[address] : 0;
    chipMem[address] = value;
    if (address == chip::kTopRegister) {
        // Out of reset means that both processor bits are set, so losing either one counts as
        // going in.
        bool wereOut = (old & chip::kTopProcessors) == chip::kTopProcessors;
        bool areOut = (value & chip::kTopProcessors) == chip::kTopProcessors;
        if (state_ == FirmwareState::ProcessorsInReset) {
            // Remembered for the whole reset, since the host may raise BDMA and OSSP again in a
            // write before the one that releases the processors.
            if ((value & chip::kTopBdmaOssp) != chip::kTopBdmaOssp) {
                bdmaOsspWentDown_ = true;
            }
            if (areOut) {
                processorsReleased();
            }
        } else if (wereOut && !areOut) {
            // Dropping just one processor is recorded as an error but is then handled as a full
            // soft reset.
            if ((value & chip::kTopProcessors) != 0) {
                error(ErrorKind::ResetSequence,
                      "only one of IOP and AAP1 put into reset (" + hex(value) + ")");
            }
            processorsIntoReset();
        }
        return;
    }
    for (unsigned k = 0; k < 3; k++) {
        // Saves the enable at the moment it is turned off. A repeated zero write has an old value
        // of 0 and so cannot overwrite what was saved.
        if (address == chip::kGsmParityChecks[k] && value == 0 && old != 0) {
            parityBefore_[k] = old;
        }
    }
    if (address == chip::kNmiTrigger) {
        if (value == SPC_NMI_TRIGGER_VALUE) {
            nmiTriggered();
        } else {
            error(ErrorKind::NmiTrigger, "NMI trigger written with " + hex(value));
        }
    }
}

// ---- the MPI area ----------------------------------------------------------------------------

uint32_t Firmware::mpiWord(uint32_t offset) const {
    return c_.mpiMemory(offset);
}

void Firmware::setMpiWord(uint32_t offset, uint32_t value) {
    c_.mpiStore()[offset] = value;
}

uint32_t Firmware::table(uint32_t offsetInMainTable) const {
    return mpiWord(mpi::kMainTable + offsetInMainTable);
}

// The host's view of the MPI area. Queue registers go to the queues object, the status word and
// dumps are produced here, and the rest comes from the store.
uint32_t Firmware::mpiRead(uint32_t offset) {
    if (inRange(offset, mpi::kInboundProducerRegs, kRegistersEnd)) {
        return c_.queues().registerRead(offset);
    }
    // While in either reset state, the read falls through to the store, which goDown has emptied,
    // and does not advance a termination.
    if (offset == kGstWord && state_ != FirmwareState::ProcessorsInReset &&
        state_ != FirmwareState::HeldInChipReset) {
        onGstRead();
        return gst_;
    }
    // The dump patterns show only while the firmware is ready, and only up to the published
    // lengths. Beyond those, the read falls back to the store.
    if (state_ == FirmwareState::Ready) {
        uint32_t msguLength = std::min(knobs_.msguDumpLength, mpi::kDumpAreaMax);
        uint32_t iopLength = std::min(knobs_.iopDumpLength, mpi::kDumpAreaMax);
        if (inRange(offset, mpi::kMsguDumpArea, mpi::kMsguDumpArea + msguLength)) {
            return dumpWord(msguDump_, offset - mpi::kMsguDumpArea);
        }
        if (inRange(offset, mpi::kIopDumpArea, mpi::kIopDumpArea + iopLength)) {
            return dumpWord(iopDump_, offset - mpi::kIopDumpArea);
        }
    }
    return mpiWord(offset);
}

// Works out first who owns the word, then acts on the owner: firmware words are reported and left
// unchanged, host words are stored, and unclaimed offsets are both reported and stored.
void Firmware::mpiWrite(uint32_t offset, uint32_t value) {
    if (inRange(offset, mpi::kInboundProducerRegs, kRegistersEnd)) {
        c_.queues().registerWrite(offset, value);
        return;
    }
    enum { Host, Controller, Unused } owner = Unused;
    std::string what;
    if (inRange(offset, mpi::kMainTable, mpi::kMainTable + mpi::kMainTableSize)) {
        uint32_t f = offset - mpi::kMainTable;
        owner = (f >= 0x24 && f <= 0x70) ? Host : Controller;
        what = "main table word " + hex(f);
    } else if (inRange(offset, kGstWord, kGstWord + mpi::kGstSize)) {
        owner = Controller;
        what = "general status table word " + hex(offset - kGstWord);
    } else if (inRange(offset, kIqTable, kIqTableEnd)) {
        uint32_t f = (offset - kIqTable) % mpi::kIqEntrySize;
        // The host owns the first five words of an entry, at 0 to 16: sizes, ring address and
        // shadow address. The words at 20 and 24 are filled in by applyConfiguration.
        owner = f <= 16 ? Host : Controller;
        what = "inbound queue entry " + std::to_string((offset - kIqTable) / mpi::kIqEntrySize) +
               " word " + hex(f);
    } else if (inRange(offset, kOqTable, kOqTableEnd)) {
        uint32_t f = (offset - kOqTable) % mpi::kOqEntrySize;
        // An outbound entry has one more host word, at 28, with the coalescing and vector fields;
        // 20, 24 and 32 are the firmware's.
        owner = (f <= 16 || f == 28) ? Host : Controller;
        what = "outbound queue entry " + std::to_string((offset - kOqTable) / mpi::kOqEntrySize) +
               " word " + hex(f);
    } else if (inRange(offset, kAnalogTable, kAnalogTableEnd)) {
        owner = Host;
        what = "analog setup table word " + hex(offset - kAnalogTable);
    } else if (inRange(offset, mpi::kMsguDumpArea, mpi::kIopDumpArea + mpi::kDumpAreaMax)) {
        owner = Controller;
        what = "fatal-error dump area word " + hex(offset);
    }
    switch (owner) {
        case Controller:
            error(ErrorKind::ControllerRegister,
                  what + " written with " + hex(value) + "; the firmware owns it");
            return;
        case Unused:
            error(ErrorKind::UnusedRegister,
                  "MPI area offset " + hex(offset) + " written with " + hex(value));
            setMpiWord(offset, value);
            return;
        case Host:
            // A write at the wrong time is recorded but still takes effect in the store.
            if (state_ != FirmwareState::Ready || mpiState() != mpi::kStateNotInitialized) {
                error(ErrorKind::WrongState, what + " written while the firmware is " +
                                                 firmwareStateName(state_) + " in MPI state " +
                                                 std::to_string(mpiState()));
            }
            setMpiWord(offset, value);
            return;
    }
}

// The firmware takes the host's configuration: it checks the main table's
// host words and every queue entry, and either programs the queues or
// refuses the table with an error code and MPI state 0.
void Firmware::applyConfiguration() {
    AppliedConfig a;
    a.timeUs = now();
    a.hostConfigWord = table(0x24);
    // The ten words from 0x28 to 0x4C. A non-zero one is reported, but it does not cause a
    // refusal.
    for (unsigned k = 0; k < 10; k++) {
        a.reserved[k] = table(0x28 + 4 * k);
        if (a.reserved[k] != 0) {
            error(ErrorKind::ConfigGarbage,
                  "main table reserved word " + hex(0x28 + 4 * k) + " is " + hex(a.reserved[k]));
        }
    }
    // The high half comes first, and the cast before the shift keeps it: words 1 and 0x20000000
    // make the address 0x120000000.
    a.aap1EventLog = uint64_t(table(0x50)) << 32 | table(0x54);
    a.aap1EventLogSize = table(0x58);
    a.aap1EventLogOption = table(0x5C);
    a.iopEventLog = uint64_t(table(0x60)) << 32 | table(0x64);
    a.iopEventLogSize = table(0x68);
    a.iopEventLogOption = table(0x6C);
    a.fatalErrorInterrupt = table(0x70);
    a.analogTableZeroed = true;
    for (uint32_t off = kAnalogTable; off < kAnalogTableEnd; off += 4) {
        if (mpiWord(off) != 0) {
            a.analogTableZeroed = false;
        }
    }

    uint16_t code = 0;
    // Checking goes on after a failure, so each problem found is reported, but the host gets only
    // the code of the first.
    auto refuse = [&](uint16_t why, const std::string& text) {
        error(ErrorKind::ConfigRefused, text);
        if (code == 0) {
            code = why;
        }
    };
    HostMemory* host = c_.hostMemory();
    std::vector<uint8_t> probe;
    // Tests an address by reading the full length through DMA into a scratch buffer. Without host
    // memory, with length 0 or above 64 MiB, the answer is no and nothing is read.
    auto reaches = [&](uint64_t address, uint64_t length) {
        if (host == nullptr || length == 0 || length > (64u << 20)) {
            return false;
        }
        probe.resize(static_cast<size_t>(length));
        return host->dmaRead(address, probe.data(), probe.size());
    };

    unsigned inboundQueues = 0, outboundQueues = 0;
    for (unsigned i = 0; i < mpi::kQueues; i++) {
        uint32_t e = kIqTable + i * mpi::kIqEntrySize;
        IqEntry& q = a.iq[i];
        q.word0 = mpiWord(e);
        // Depth is in bits 0 to 15, element size in bits 16 to 29 and priority in the top two. The
        // word 0x00400100 means 256 elements of 64 bytes at priority 0.
        q.depth = q.word0 & 0xFFFF;
        q.size = (q.word0 >> 16) & 0x3FFF;
        q.priority = q.word0 >> 30;
        q.base = uint64_t(mpiWord(e + 4)) << 32 | mpiWord(e + 8);
        q.ciShadow = uint64_t(mpiWord(e + 12)) << 32 | mpiWord(e + 16);
        std::string name = "inbound queue " + std::to_string(i);
        // Depth 0 marks an unused queue. Leftover values in such an entry are reported as garbage
        // but do not refuse the table.
        if (q.depth == 0) {
            if (q.word0 != 0 || q.base != 0 || q.ciShadow != 0) {
                error(ErrorKind::ConfigGarbage, name + " has depth 0 but non-zero words");
            }
            continue;
        }
        inboundQueues++;
        if (q.depth < 2) {
            refuse(mpi::kErrBadInboundEntry, name + ": depth " + std::to_string(q.depth));
        }
        if (q.size < 64) {
            refuse(mpi::kErrBadInboundEntry, name + ": element size " + std::to_string(q.size));
        }
        // The ring is probed only if depth and size passed, so a bad entry is not reported a
        // second time as unreachable.
        if (q.depth >= 2 && q.size >= 64 && !reaches(q.base, uint64_t(q.depth) * q.size)) {
            refuse(mpi::kErrUnmappedAddress,
                   name + ": ring at " + hex(q.base) + " does not reach host memory");
        }
        if (!reaches(q.ciShadow, 4)) {
            refuse(mpi::kErrUnmappedAddress, name + ": consumer index shadow at " +
                                                 hex(q.ciShadow) + " does not reach host memory");
        }
    }
    // Without active MSI-X there is a single vector, so an outbound queue may then name only
    // vector 0.
    unsigned vectors = c_.msixActive() ? c_.vectorCount() : 1;
    for (unsigned i = 0; i < mpi::kQueues; i++) {
        uint32_t e = kOqTable + i * mpi::kOqEntrySize;
        OqEntry& q = a.oq[i];
        q.word0 = mpiWord(e);
        q.depth = q.word0 & 0xFFFF;
        q.size = (q.word0 >> 16) & 0x3FFF;
        // Unlike inbound entries, bit 30 is a flag of its own here, and bit 31 has to be clear or
        // the entry is refused below.
        q.interruptEnable = (q.word0 >> 30) & 1;
        q.base = uint64_t(mpiWord(e + 4)) << 32 | mpiWord(e + 8);
        q.piShadow = uint64_t(mpiWord(e + 12)) << 32 | mpiWord(e + 16);
        q.word28 = mpiWord(e + 28);
        // Timeout is in bits 0 to 15, count in bits 16 to 23 and vector above. The word 0x02010064
        // means timeout 100, count 1 and vector 2.
        q.coalescingTimeout = q.word28 & 0xFFFF;
        q.coalescingCount = (q.word28 >> 16) & 0xFF;
        q.vector = q.word28 >> 24;
        std::string name = "outbound queue " + std::to_string(i);
        if (q.depth == 0) {
            if (q.word0 != 0 || q.base != 0 || q.piShadow != 0 || q.word28 != 0) {
                error(ErrorKind::ConfigGarbage, name + " has depth 0 but non-zero words");
            }
            continue;
        }
        outboundQueues++;
        if (q.depth < 2) {
            refuse(mpi::kErrBadOutboundEntry, name + ": depth " + std::to_string(q.depth));
        }
        if (q.size < 64) {
            refuse(mpi::kErrBadOutboundEntry, name + ": element size " + std::to_string(q.size));
        }
        if (q.word0 & 0x80000000u) {
            refuse(mpi::kErrBadOutboundEntry, name + ": bit 31 of word 0 set");
        }
        if (q.vector >= vectors) {
            refuse(mpi::kErrBadVector, name + ": interrupt vector " + std::to_string(q.vector) +
                                           " of " + std::to_string(vectors));
        }
        if (q.depth >= 2 && q.size >= 64 && !reaches(q.base, uint64_t(q.depth) * q.size)) {
            refuse(mpi::kErrUnmappedAddress,
                   name + ": ring at " + hex(q.base) + " does not reach host memory");
        }
        if (!reaches(q.piShadow, 4)) {
            refuse(mpi::kErrUnmappedAddress, name + ": producer index shadow at " +
                                                 hex(q.piShadow) + " does not reach host memory");
        }
    }
    if (inboundQueues == 0 || outboundQueues == 0) {
        refuse(mpi::kErrNoQueue, "no inbound or no outbound queue configured");
    }
    // A log of size 0 is unused, so its address is not checked.
    if (a.aap1EventLogSize != 0 && !reaches(a.aap1EventLog, a.aap1EventLogSize)) {
        refuse(mpi::kErrUnmappedAddress,
               "AAP1 event log at " + hex(a.aap1EventLog) + " does not reach host memory");
    }
    if (a.iopEventLogSize != 0 && !reaches(a.iopEventLog, a.iopEventLogSize)) {
        refuse(mpi::kErrUnmappedAddress,
               "IOP event log at " + hex(a.iopEventLog) + " does not reach host memory");
    }

    a.refusedWith = code;
    // The code goes into the upper half of the status word. The queues are not configured, and the
    // MPI state lets the host correct its tables and ring again.
    if (code != 0) {
        gst_ = uint32_t(code) << 16 | mpi::kStateNotInitialized;
        setMpiWord(kGstWord, gst_);
        applied_ = a;
        return;
    }
    // Failures chosen by the knobs, for tables that passed every check. gstErrorCode applies each
    // time and leaves the counter alone; with failNextConfigurations at 2, the next two fail and
    // the third goes through. The status then shows the initialised state along with an error
    // code, yet the queues are not configured.
    uint16_t failWith = knobs_.gstErrorCode;
    if (failWith == 0 && knobs_.failNextConfigurations > 0) {
        knobs_.failNextConfigurations--;
        failWith = knobs_.failedConfigurationCode;
    }
    if (failWith != 0) {
        gst_ = uint32_t(failWith) << 16 | mpi::kStateInitialized;
        setMpiWord(kGstWord, gst_);
        applied_ = a;
        return;
    }
    // Tells the host where each queue's registers are, four bytes apart, so queue 3 gets the base
    // plus 12. Unused queues get zeros.
    for (unsigned i = 0; i < mpi::kQueues; i++) {
        bool in = a.iq[i].depth != 0, out = a.oq[i].depth != 0;
        uint32_t e = kIqTable + i * mpi::kIqEntrySize;
        setMpiWord(e + 20, in ? mpi::kTableBar : 0);
        setMpiWord(e + 24, in ? knobs_.inboundProducerRegs + 4 * i : 0);
        e = kOqTable + i * mpi::kOqEntrySize;
        setMpiWord(e + 20, out ? mpi::kTableBar : 0);
        setMpiWord(e + 24, out ? knobs_.outboundConsumerRegs + 4 * i : 0);
        setMpiWord(e + 32, out ? mpi::kOutboundDIntTRegs + 4 * i : 0);
    }
    a.taken = true;
    applied_ = a;
    c_.queues().configure(a);
    if (knobs_.fillEventLogs) {
        fillEventLog(a.aap1EventLog, a.aap1EventLogSize, mpi::kAap1EventLogMark);
        fillEventLog(a.iopEventLog, a.iopEventLogSize, mpi::kIopEventLogMark);
    }
    // Set after the queues are configured, so the initialised state is not shown before they can
    // serve.
    gst_ = mpi::kStateInitialized;
    setMpiWord(kGstWord, gst_);
    readyForSoftReset_ = true;
    sp(SCRATCH_PAD2) |= kSp2ReadyForSoftReset;
    origin_.valid = true;
    // A snapshot for cameUp: later resets add records but do not change what is kept here. With no
    // reset recorded, the bring-up counts as from power-on.
    origin_.lastReset = resets_.empty() ? ResetKind::None : resets_.back().kind;
    origin_.chipResets = chipResets();
    origin_.softResets = softResets();
    origin_.timeUs = now();
}

// The log's pattern, whole words; the bytes of a last partial word are
// those of its word.
const std::vector<uint8_t>& Firmware::eventLogPattern(uint32_t size, uint32_t mark) {
    // One pattern is kept per log, so repeated configurations with the same size need not build it
    // again. The returned reference holds good until a call for the same log with another size
    // rebuilds the buffer.
    EventLogPattern& kept = eventLogPatterns_[mark == mpi::kAap1EventLogMark ? 0 : 1];
    if (kept.mark == mark && kept.bytes.size() == size) {
        return kept.bytes;
    }
    kept.mark = mark;
    kept.bytes.assign(size, 0);
    uint8_t* p = kept.bytes.data();
    uint32_t whole = size & ~3u;
    for (uint32_t i = 0; i < whole; i += 4) {
        uint32_t w = mpi::eventLogWord(mark, i);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        // The pattern is little-endian in memory, so a big-endian host has to swap each word
        // before the copy.
        w = __builtin_bswap32(w);
#endif
        std::memcpy(p + i, &w, sizeof(w));
    }
    // With size 10, the loop fills bytes 0 to 7 and this copies the first two bytes of the word at
    // offset 8, staying inside the buffer.
    if (whole < size) {
        uint8_t word[4];
        util::put32(word, mpi::eventLogWord(mark, whole));
        std::memcpy(p + whole, word, size - whole);
    }
    return kept.bytes;
}

// A log of size 0, or no host memory, means there is nothing to fill. A failed write is recorded
// as a DMA fault but does not undo the configuration, which goes on to the initialised state.
void Firmware::fillEventLog(uint64_t address, uint32_t size, uint32_t mark) {
    HostMemory* host = c_.hostMemory();
    if (host == nullptr || size == 0) {
        return;
    }
    const std::vector<uint8_t>& bytes = eventLogPattern(size, mark);
    if (!host->dmaWrite(address, bytes.data(), bytes.size())) {
        error(ErrorKind::DmaFault, "event log at " + hex(address) + " does not reach host memory");
    }
}

} // namespace model
