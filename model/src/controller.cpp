/*
 * Presents a PCI storage controller as a host sees it: configuration space, four register ranges
 * and outbound interrupts. A register access first runs the events that are due and is then routed
 * by range to the message unit, the top registers, a movable window into chip memory or the
 * firmware's own area. Firmware, queues, answers, domain and targets are separate parts that hold
 * a reference back to the controller. Outbound work enters through raiseOutbound, is held in
 * MSGU_ODR and the pending vectors, and is cleared by the host through MSGU_ODCR.
 */
#include "model/controller.h"

#include <algorithm>
#include <cstring>

#include "spc_hw.h"
#include "util.h"

namespace model {

namespace {

constexpr uint32_t kBarSize = 0x10000;
constexpr unsigned kRanges = 4;

// Capability list: power management, MSI, PCI Express, MSI-X.
constexpr uint8_t kCapPm = 0x40;
constexpr uint8_t kCapMsi = 0x50;
constexpr uint8_t kCapPcie = 0x70;
constexpr uint8_t kCapMsix = 0x90;

constexpr uint64_t kBar64Base = 0x0000004000000000ull;
constexpr uint32_t kBar32Base = 0xE0000000u;
constexpr uint32_t kInstanceStride = 0x01000000u;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
using util::put32;

} // namespace

// The parts receive *this while it is still being built, so each may use only what was created
// before it. Domain, for one, registers its handlers with answers() in its constructor. The
// firmware is started last, when every part exists.
Controller::Controller(const ControllerConfig& config, VirtualClock& clock, Trace& trace)
    : config_(config), clock_(clock), trace_(trace), msgu_(kBarSize), rng_(config.seed) {
    buildConfigSpace();
    // There is at least one slot even with an empty table, in line with vectorCount, which does
    // not go below 1.
    msixPending_.assign(std::max(1u, config_.msixTableSize), false);
    for (unsigned v = 0; v < config_.msixTableSize; v++) {
        bool zero =
            std::find(config_.msixZeroAddressEntries.begin(), config_.msixZeroAddressEntries.end(),
                      v) != config_.msixZeroAddressEntries.end();
        // An entry takes 16 bytes: address low, address high, data and vector control. Entry 2
        // lies 32 bytes into the table with address 0xFEE00020 and data 0x4002, unless it is
        // listed as having a zero address.
        uint32_t entry = MSGU_MSIX_TABLE + 16 * v;
        msgu_[entry + 0] = zero ? 0 : 0xFEE00000u + 0x10 * v;
        msgu_[entry + 4] = 0;
        msgu_[entry + 8] = 0x4000 + v;
        msgu_[entry + 12] = 1; // masked until the driver unmasks it
    }
    firmware_ = std::make_unique<Firmware>(*this);
    queues_ = std::make_unique<QueueEngine>(*this);
    answers_ = std::make_unique<AnswerRegistry>(*this);
    domain_ = std::make_unique<Domain>(*this, config_.topology);
    ssp_ = std::make_unique<SspTargets>(*this);
    sata_ = std::make_unique<SataTargets>(*this);
    nvmd_ = std::make_unique<Nvmd>(*this);
    smp_ = std::make_unique<SmpTargets>(*this);
    firmware_->start();
}

Controller::~Controller() = default;

// Instances are spaced by kInstanceStride so that several controllers do not overlap. Instance 1
// gets 0x4001000000 and 0x4001100000 for the 64-bit ranges and 0xE1000000 and 0xE1100000 for the
// 32-bit ones.
std::vector<AccessRangeInfo> Controller::accessRanges() const {
    uint64_t base64 = kBar64Base + uint64_t(config_.instance) * kInstanceStride;
    uint32_t base32 = kBar32Base + config_.instance * kInstanceStride;
    return {
        AccessRangeInfo{base64, kBarSize, true},
        AccessRangeInfo{base64 + 0x100000, kBarSize, true},
        AccessRangeInfo{base32, kBarSize, true},
        AccessRangeInfo{base32 + 0x100000u, kBarSize, true},
    };
}

// Fills the header and links the capabilities through their next pointers: power management, MSI,
// PCI Express, MSI-X. Each structure's second byte is the offset of the next one, so moving a
// capability means changing its predecessor too.
void Controller::buildConfigSpace() {
    uint8_t* c = config_space_;
    std::memset(c, 0, sizeof(config_space_));
    put16(c + 0x00, config_.vendorId);
    put16(c + 0x02, config_.deviceId);
    put16(c + 0x06, 0x0010); // capabilities list present
    c[0x08] = config_.revision;
    c[0x09] = 0x00;
    c[0x0A] = 0x07; // serial attached SCSI controller
    c[0x0B] = 0x01; // mass storage
    std::vector<AccessRangeInfo> r = accessRanges();
    // Ranges 0 and 1 each take two BAR slots and ranges 2 and 3 take slots 4 and 5. kRangeOfBar in
    // msixTableEntry has to agree with this layout.
    put32(c + 0x10, static_cast<uint32_t>(r[0].start) | 0x4); // 64-bit memory
    put32(c + 0x14, static_cast<uint32_t>(r[0].start >> 32));
    put32(c + 0x18, static_cast<uint32_t>(r[1].start) | 0x4);
    put32(c + 0x1C, static_cast<uint32_t>(r[1].start >> 32));
    put32(c + 0x20, static_cast<uint32_t>(r[2].start)); // 32-bit memory
    put32(c + 0x24, static_cast<uint32_t>(r[3].start));
    put16(c + 0x2C, config_.vendorId);
    put16(c + 0x2E, 0x0100);
    c[0x34] = kCapPm;
    c[0x3C] = 0x0B;
    c[0x3D] = 0x01; // INTA

    c[kCapPm] = 0x01;
    c[kCapPm + 1] = config_.capabilityAtTop ? 0xFC : kCapMsi;
    // Puts an extra capability into the last four bytes of the standard 256-byte space, between
    // power management and MSI, so that a walk of the list has to cope with the highest possible
    // offset.
    if (config_.capabilityAtTop) {
        c[0xFC] = 0x09; // vendor specific
        c[0xFD] = kCapMsi;
    }
    put16(c + kCapPm + 2, 0x0003);

    // A disabled capability stays in the list with its enable bit clear. msixActive applies the
    // same condition, so interrupts follow what the host reads here.
    bool enabled = !config_.capabilityDisabled;
    c[kCapMsi] = 0x05;
    c[kCapMsi + 1] = kCapPcie;
    // Bits 1-3 hold the supported and bits 4-6 the enabled message count as powers of two, bit 0
    // the enable. Values 3 and 2 give 0x86 when disabled and 0xA7 when enabled.
    uint16_t msiControl = static_cast<uint16_t>(((config_.msiCapableLog2 & 7) << 1) | 0x80);
    if (config_.interruptMode == InterruptMode::Msi && enabled) {
        msiControl |= static_cast<uint16_t>(0x1 | ((config_.msiEnabledLog2 & 7) << 4));
    }
    put16(c + kCapMsi + 2, msiControl);

    c[kCapPcie] = 0x10;
    c[kCapPcie + 1] = kCapMsix;
    put16(c + kCapPcie + 2, 0x0002);

    c[kCapMsix] = 0x11;
    // Pointing back to the first capability makes the list endless, so a walker without a limit
    // would not finish.
    c[kCapMsix + 1] = config_.loopCapabilityList ? kCapPm : 0x00;
    uint16_t msixControl =
        static_cast<uint16_t>((config_.msixTableSize ? config_.msixTableSize - 1 : 0) & 0x7FF);
    if (config_.interruptMode == InterruptMode::Msix && enabled) {
        msixControl |= 0x8000;
    }
    put16(c + kCapMsix + 2, msixControl);
    put32(c + kCapMsix + 4, (config_.msixTableOffset & ~7u) | (config_.msixTableBir & 7u));
    put32(c + kCapMsix + 8, 0x3000); // pending bit array, BIR 0
}

// Copies what lies inside the space and returns that number of bytes. A start past the end returns
// 0 and leaves the buffer as it was.
uint32_t Controller::configRead(uint32_t offset, void* buffer, uint32_t length) {
    if (offset >= sizeof(config_space_)) {
        return 0;
    }
    uint32_t n = std::min<uint32_t>(length, sizeof(config_space_) - offset);
    std::memcpy(buffer, config_space_ + offset, n);
    return n;
}

// Returns the number of bytes inside the space, ignored ones included. Working byte by byte lets a
// four-byte write at 0x04 change the command register while its upper half, the status register,
// stays as it is.
uint32_t Controller::configWrite(uint32_t offset, const void* buffer, uint32_t length) {
    if (offset >= sizeof(config_space_)) {
        return 0;
    }
    uint32_t n = std::min<uint32_t>(length, sizeof(config_space_) - offset);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t at = offset + i;
        // The command register is the only writable field that matters here;
        // identity, BARs and capabilities are fixed by the platform.
        if (at == 0x04 || at == 0x05) {
            config_space_[at] = bytes[i];
        }
    }
    return n;
}

// Due events run first so that the host reads the state as of the present time. An unknown range,
// a misaligned offset or one beyond 0xFFFC reads as all ones.
uint32_t Controller::regRead32(unsigned range, uint32_t offset) {
    runDue();
    if (range >= kRanges || offset > kBarSize - 4 || (offset & 3) != 0) {
        return 0xFFFFFFFFu;
    }
    uint32_t entry = 0;
    // The configured table position may fall into any range, so it is tested before the routing.
    // The entries themselves live in the message unit, and the offset within the table is added to
    // their base there.
    if (msixTableEntry(range, offset, &entry)) {
        return msgu(MSGU_MSIX_TABLE + entry);
    }
    switch (range) {
        case SPC_BAR_MSGU:
            return msguRead(offset);
        case SPC_BAR_TOP:
            return topRead(offset);
        case SPC_BAR_WINDOW:
            return chipMemory(window_ + offset);
        default:
            return firmware_->mpiRead(offset);
    }
}

// A bad range or offset is dropped without an error record. The hook runs after the write has
// taken effect, and not for writes that were dropped or refused.
void Controller::regWrite32(unsigned range, uint32_t offset, uint32_t value) {
    runDue();
    if (range >= kRanges || offset > kBarSize - 4 || (offset & 3) != 0) {
        return;
    }
    // The reset register has to remain writable while the chip is held, since the host needs it to
    // end the reset.
    bool resetRegister = range == SPC_BAR_TOP && offset == top::kResetRegister;
    if (firmware_->chipHeld() && !resetRegister) {
        recordError(ErrorKind::WrongState, "register " + std::to_string(range) + ":" +
                                               std::to_string(offset) +
                                               " written while the chip is held in reset");
        return;
    }
    switch (range) {
        case SPC_BAR_MSGU:
            msguWrite(offset, value);
            break;
        case SPC_BAR_TOP:
            topWrite(offset, value);
            break;
        case SPC_BAR_WINDOW:
            firmware_->chipWrite(window_ + offset, value);
            break;
        default:
            firmware_->mpiWrite(offset, value);
            break;
    }
    if (writeHook_) {
        writeHook_(range, offset, value);
    }
}

// The access range of each PCI BAR: the upper halves of the two 64-bit BARs
// (1 and 3) and the reserved indicators 6 and 7 name none.
bool Controller::msixTableEntry(unsigned range, uint32_t offset, uint32_t* pEntry) const {
    static const int kRangeOfBar[8] = {0, -1, 1, -1, 2, 3, -1, -1};
    int tableRange = kRangeOfBar[config_.msixTableBir & 7u];
    uint32_t start = config_.msixTableOffset & ~7u;
    uint64_t end = uint64_t(start) + 16ull * config_.msixTableSize;
    if (tableRange < 0 || range != static_cast<unsigned>(tableRange) || offset < start ||
        offset >= end) {
        return false;
    }
    *pEntry = offset - start;
    return true;
}

uint32_t Controller::mpiMemory(uint32_t offset) const {
    auto it = mpi_.find(offset);
    return it == mpi_.end() ? 0 : it->second;
}

void Controller::recordError(ErrorKind kind, const std::string& text) {
    errors_.record(now(), kind, text);
}

// Reads the stored value without side effects; msguRead is the path for host accesses, which hands
// some registers to the firmware.
uint32_t Controller::msgu(uint32_t offset) const {
    return msgu_.get(offset);
}

void Controller::setMsgu(uint32_t offset, uint32_t value) {
    msgu_[offset] = value;
}

uint32_t Controller::msguRead(uint32_t offset) {
    switch (offset) {
        case IBDB:
        case SCRATCH_PAD0:
        case SCRATCH_PAD1:
        case SCRATCH_PAD2:
        case SCRATCH_PAD3:
            return firmware_->msguRead(offset);
        default:
            return msgu(offset);
    }
}

void Controller::msguWrite(uint32_t offset, uint32_t value) {
    switch (offset) {
        case IBDB:
        case SCRATCH_PAD0:
        case SCRATCH_PAD1:
        case SCRATCH_PAD2:
        case SCRATCH_PAD3:
            firmware_->msguWrite(offset, value);
            break;
        case MSGU_ODR:
            recordError(ErrorKind::ControllerRegister,
                        "MSGU_ODR written; only the controller sets it (MSGU_ODCR clears)");
            break;
        case MSGU_ODCR:
            // Writing a 1 clears that bit and also drops the pending vector of the same number:
            // 0x5 clears bits 0 and 2 and vectors 0 and 2.
            msgu_[MSGU_ODR] = msgu(MSGU_ODR) & ~value;
            // Each round removes the lowest set bit. The loop ends at 0, for which __builtin_ctz
            // has no defined result.
            for (uint32_t bits = value; bits != 0; bits &= bits - 1) {
                unsigned v = static_cast<unsigned>(__builtin_ctz(bits));
                // The count goes down only for a vector that was pending, because
                // anyInterruptAsserted trusts it to equal the number of set entries.
                if (v < msixPending_.size() && msixPending_[v]) {
                    msixPending_[v] = false;
                    msixPendingCount_--;
                }
            }
            break;
        default:
            msgu_[offset] = value;
            break;
    }
}

uint32_t Controller::topRead(uint32_t offset) {
    switch (offset) {
        case top::kResetRegister:
        case top::kPcieEventEnable:
        case top::kPcieEvent:
        case top::kPcieErrorEnable:
        case top::kPcieError:
            return firmware_->topRead(offset);
        default:
            break;
    }
    if (offset == SPC_IBW_AXI_TRANSLATION_LOW) {
        if (config_.windowNeverMatches) {
            return window_ ^ 0x1u;
        }
        // After a write the window register reads back wrong, with bit 0 flipped, for the
        // configured number of reads. With a lag of 2 the first two reads differ and the third
        // matches, so a host has to poll before it uses the window.
        if (windowReadsSinceWrite_ < config_.windowReadBackLag) {
            windowReadsSinceWrite_++;
            return window_ ^ 0x1u;
        }
        return window_;
    }
    auto it = top_.find(offset);
    return it == top_.end() ? 0 : it->second;
}

void Controller::topWrite(uint32_t offset, uint32_t value) {
    switch (offset) {
        case top::kResetRegister:
        case top::kPcieEventEnable:
        case top::kPcieEvent:
        case top::kPcieErrorEnable:
        case top::kPcieError:
            firmware_->topWrite(offset, value);
            return;
        default:
            break;
    }
    if (offset == SPC_IBW_AXI_TRANSLATION_LOW) {
        window_ = value;
        // Restarts the read-back lag for each write, even one that repeats the current window.
        windowReadsSinceWrite_ = 0;
        return;
    }
    top_[offset] = value;
}

// Chip memory is sparse: a word that was not stored reads as 0. Words are found by their exact
// address.
uint32_t Controller::chipMemory(uint32_t controllerAddress) const {
    auto it = chip_.find(controllerAddress);
    return it == chip_.end() ? 0 : it->second;
}

void Controller::setChipMemory(uint32_t controllerAddress, uint32_t value) {
    chip_[controllerAddress] = value;
}

void Controller::attachHostMemory(HostMemory* memory) {
    host_ = memory;
}

// An event handler may reach registers and so come back here through runDue. Returning while the
// scheduler runs keeps events from being nested inside one another. During a run the trace is
// stamped with each event's own time instead of the clock's.
void Controller::advanceTo(uint64_t nowUs) {
    if (scheduler_.running()) {
        return;
    }
    scheduler_.runDue(nowUs, [this](uint64_t t) { trace_.setEventTime(t); });
    trace_.clearEventTime();
}

void Controller::runDue() {
    advanceTo(clock_.nowUs());
}

uint64_t Controller::nextEventTime() const {
    return scheduler_.nextTime();
}

bool Controller::msixActive() const {
    return config_.interruptMode == InterruptMode::Msix && !config_.capabilityDisabled;
}

// The register, the pending vectors and their count describe the same interrupts and are reset
// together.
void Controller::clearOutboundInterrupts() {
    msgu_[MSGU_ODR] = 0;
    std::fill(msixPending_.begin(), msixPending_.end(), false);
    msixPendingCount_ = 0;
}

unsigned Controller::vectorCount() const {
    if (msixActive()) {
        return std::max(1u, config_.msixTableSize);
    }
    return 1;
}

// With MSI-X a vector counts when it is pending and its table entry is unmasked. Otherwise there
// is just vector 0, driven by the outbound work bit and its mask. Masking hides an interrupt
// without dropping it, so it shows again once unmasked.
bool Controller::interruptAsserted(unsigned vector) const {
    if (msixActive()) {
        if (vector >= msixPending_.size()) {
            return false;
        }
        return msixPending_[vector] && (msgu(MSGU_MSIX_VECTOR_CONTROL(vector)) & 1) == 0;
    }
    return vector == 0 && (msgu(MSGU_ODR) & ~msgu(MSGU_ODMR) & MSGU_ODR_OUTBOUND_WORK) != 0;
}

// The same answer as asking each vector, from the pending vectors alone.
bool Controller::anyInterruptAsserted() const {
    if (!msixActive()) {
        return interruptAsserted(0);
    }
    // Saves the walk over the vectors in the common idle case; it relies on the count being kept
    // in step wherever an entry changes.
    if (msixPendingCount_ == 0) {
        return false;
    }
    unsigned count = vectorCount();
    for (unsigned v = 0; v < count && v < msixPending_.size(); v++) {
        if (msixPending_[v] && (msgu(MSGU_MSIX_VECTOR_CONTROL(v)) & 1) == 0) {
            return true;
        }
    }
    return false;
}

void Controller::raiseOutbound(unsigned vector) {
    activity_++;
    // The state before and after is compared so that the trace shows an interrupt when it becomes
    // asserted. Work on a masked or already asserted vector leaves no trace entry.
    bool before = interruptAsserted(vector);
    if (msixActive()) {
        if (vector < msixPending_.size() && !msixPending_[vector]) {
            msixPending_[vector] = true;
            msixPendingCount_++;
        }
        // The register has 32 bits, so higher vectors are tracked in msixPending_ alone.
        if (vector < 32) {
            msgu_[MSGU_ODR] = msgu(MSGU_ODR) | (1u << vector);
        }
    } else {
        msgu_[MSGU_ODR] = msgu(MSGU_ODR) | MSGU_ODR_OUTBOUND_WORK;
    }
    if (!before && interruptAsserted(vector)) {
        trace_.irq(vector);
    }
}

} // namespace model
