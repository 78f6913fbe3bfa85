// The controller's SATA initiator side and the SATA disks behind it, direct
// or behind expanders alike (a device handle names the disk): SATA_START
// (inbound 23) is checked field by field (the ATA protocol word against
// the FIS's command, the NCQ tag, the data length against the sectors the
// command moves, the scatter-gather list), the command run on the disk's
// ATA engine (ata_device.h), its data moved by DMA, and SATA_COMP
// (outbound 13) answered: status 0 with param 0 when the disk carried it
// out, status 0 with the device-to-host FIS (param 20) when it reported an
// error, or the controller's own status. Completions can be held, delayed
// or never sent; SATA_ABORT (inbound 24) completes what it names with
// SSA_IO_ABORTED and is answered with outbound 27; SATA_EVENT (outbound 14)
// is raised on request. Checkers record a model error when a second command
// reaches a disk while a non-NCQ one is outstanding (or a non-NCQ one while
// any is), when an NCQ tag is reused while outstanding, and when a non-data
// command carries a length or an SGL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/ata_device.h"
#include "model/sgl.h"
#include "model/ssp_answer.h"

namespace model {

class Controller;
class AnswerContext;

constexpr uint16_t kInboundSataStart = 23;
constexpr uint16_t kInboundSataAbort = 24;
constexpr uint16_t kOutboundSataComp = 13;
constexpr uint16_t kOutboundSataEvent = 14;
constexpr uint16_t kOutboundSataAbortRsp = 27;

// Bits 15:8 of the ATA protocol word (payload word 3): the protocol in bits
// 15:10, the direction in bits 9:8.
namespace atap {
constexpr uint8_t kNone = 0x00; // what the stop-adapter sweep's flush carries
constexpr uint8_t kNonData = 0x10;
constexpr uint8_t kPioIn = 0x15;
constexpr uint8_t kPioOut = 0x16;
constexpr uint8_t kDmaIn = 0x19;
constexpr uint8_t kDmaOut = 0x1A;
constexpr uint8_t kFpdmaIn = 0x1D;
constexpr uint8_t kFpdmaOut = 0x1E;
} // namespace atap

// The length of the device-to-host FIS a completion returns (its param).
constexpr uint32_t kReturnedFisLength = 20;

using SataHold = AnswerHold;

// A fault on the commands of one disk (operation codes are ATA command
// codes). The first fault of the disk's list that takes a command applies
// to it; a fault is gone once it took `count` commands.
struct SataFault : CommandFault<SataFault> {
    // The disk refuses the command with this error register (ABRT, UNC,
    // IDNF, ...), at errorLba; the command does not run.
    std::optional<uint8_t> ataError;
    uint64_t errorLba = 0;
    // The controller raises this SATA event for the command instead of
    // completing it, and holds the command until it is aborted.
    std::optional<uint32_t> event;

    static SataFault error(uint8_t ataError, unsigned count = 1, uint64_t lba = 0) {
        return with(count, &SataFault::ataError, ataError, &SataFault::errorLba, lba);
    }
    static SataFault raise(uint32_t event, unsigned count = 1) {
        return with(count, &SataFault::event, event);
    }
    SataFault& onCommand(uint8_t ataCommand) {
        opcode = ataCommand;
        return *this;
    }
};

// One disk as the SATA side keeps it, by its index in the topology.
struct SataDiskState {
    AtaDeviceState ata;
    std::vector<SataFault> faults;
    bool holdCompletions = false;    // hold every completion until released
    bool ignoreAborts = false;       // SATA_ABORT leaves this disk's commands outstanding ...
    bool answerIgnoredAborts = true; // ... and is answered (status 0) or not
};

struct SataKnobs {
    // The status of a command whose scatter-gather list is malformed or does
    // not reach host memory (an unnamed status, which the driver fails).
    uint32_t sglFaultStatus = 26;
    size_t recordLimit = 100000; // command records kept
};

using SataDisposition = CommandDisposition;

struct SataCommandRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0;
    int disk = -1;             // the disk's index in the topology (-1 when the handle named none)
    uint32_t protocolWord = 0; // payload word 3 as sent
    uint8_t ncqTag = 0;        // its bits 23:16
    std::array<uint8_t, ata::kFisLength> fis{};
    uint32_t dataLength = 0;
    unsigned sglElements = 0; // 0 without a list, 1 a direct element, else the table's entries
    bool sglTable = false;
    // What came of it.
    bool executed = false; // the disk ran the command
    uint8_t ataStatus = 0;
    uint8_t ataError = 0;
    uint64_t bytesMoved = 0;
    uint32_t status = 0; // as first answered (ABORTED once aborted)
    uint32_t param = 0;
    std::optional<uint32_t> event; // the SATA event raised for it
    SataDisposition disposition = SataDisposition::Answered;
    std::optional<uint64_t> answeredUs;
};

using SataAbortRecord = AbortRecord;

struct SataEventRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t event = 0;
    uint32_t portId = 0;
    uint32_t handle = 0;
};

struct SataOutstanding {
    uint32_t tag = 0;
    uint32_t handle = 0;
    unsigned disk = 0;
    uint8_t ncqTag = 0;
    bool queued = false; // an FPDMA command
    uint64_t sinceUs = 0;
    SataHold hold = SataHold::No; // No: delayed until dueUs
    uint64_t dueUs = 0;
};

class SataTargets {
  public:
    explicit SataTargets(Controller& controller);

    SataKnobs& knobs() { return knobs_; }
    // The disk's SATA state (its ATA state, faults and knobs), made on first use.
    SataDiskState& disk(unsigned index) { return disks_[index]; }
    // The disk's ATA engine on the topology's disk.
    AtaDevice device(unsigned index);

    // ---- faults -------------------------------------------------------------------------------
    void addFault(unsigned disk, SataFault fault) { this->disk(disk).faults.push_back(fault); }
    void addMediumError(unsigned disk, uint64_t firstLba, uint64_t blocks = 1) {
        this->disk(disk).ata.mediumErrors.push_back({firstLba, blocks});
    }

    // ---- events -------------------------------------------------------------------------------
    // Posts SATA_EVENT (tag, event, port id, handle) now; false, with a
    // HookMisuse error, for a handle the controller does not hold.
    bool raiseEvent(uint32_t handle, uint32_t event, uint32_t tag = 0);

    // ---- outstanding commands -----------------------------------------------------------------
    // In the order they arrived (held or delayed ones); those of one disk when given.
    std::vector<SataOutstanding> outstanding(std::optional<unsigned> disk = {});
    // Sends the held completions (not those held for ever), oldest first, at
    // most `count`; the number sent.
    size_t release(std::optional<unsigned> disk = {}, size_t count = SIZE_MAX);

    // ---- records ------------------------------------------------------------------------------
    const std::deque<SataCommandRecord>& commands() const { return records_.all(); }
    const std::vector<SataAbortRecord>& aborts() const { return aborts_; }
    const std::vector<SataEventRecord>& events() const { return events_; }
    void clearRecords() {
        records_.clear();
        aborts_.clear();
        events_.clear();
    }

  private:
    struct Pending {
        uint32_t tag = 0;
        uint32_t handle = 0;
        unsigned disk = 0;
        uint8_t ncqTag = 0;
        bool queued = false;
        unsigned queue = 0;
        SataHold hold = SataHold::No;
        uint64_t sinceUs = 0;
        uint64_t dueUs = 0;
        bool sent = false; // answered through the queue engine; outstanding until dueUs
        std::vector<uint8_t> completion;
        uint64_t record = 0;
        bool awaitingAnswer() const { return !sent; }
    };

    void start(AnswerContext& ctx);
    void abort(AnswerContext& ctx);
    void checkOrder(AnswerContext& ctx, const Pending& arriving, const std::string& what);
    void run(AnswerContext& ctx, SataCommandRecord& r, unsigned diskIndex, const AtaShape& shape,
             const sgl::List& list, uint32_t& status, uint32_t& param, std::vector<uint8_t>& fis);
    void purge();
    bool alive(uint32_t handle) const;
    void send(uint64_t seq, uint64_t latencyUs);
    void postEvent(unsigned queue, uint32_t tag, uint32_t event, uint32_t portId, uint32_t handle);

    Controller& c_;
    SataKnobs knobs_;
    std::map<unsigned, SataDiskState> disks_;
    std::map<uint64_t, Pending> pending_; // by arrival
    uint64_t nextPending_ = 0;
    RecordLog<SataCommandRecord> records_;
    std::vector<SataAbortRecord> aborts_;
    std::vector<SataEventRecord> events_;
};

} // namespace model
