// The controller's SSP initiator side and the SAS disks behind it: SSP_START
// (inbound 6) is checked field by field, its scatter-gather list walked in
// host memory (a direct element or a table of them), the command run on the
// disk's SCSI unit (ssp_target.h), its data moved by DMA, and SSP_COMP
// (outbound 5) answered with the controller's status and, when the target
// sent one, the RESPONSE IU. Completions can be held so that many commands
// stay outstanding, delayed, or never sent; SSP_ABORT (inbound 15) completes
// what it names with SSA_IO_ABORTED and is answered with outbound 26. Faults
// are set per disk (by SAS address) and are reproducible: the random ones
// draw from the controller's seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/answer_kit.h"
#include "model/ssp_target.h"

namespace model {

class Controller;
class AnswerContext;

constexpr uint16_t kInboundSspStart = 6;
constexpr uint16_t kInboundSspTaskManagement = 7;
constexpr uint16_t kInboundSspAbort = 15;
constexpr uint16_t kOutboundSspComp = 5;
constexpr uint16_t kOutboundSspEvent = 15;
constexpr uint16_t kOutboundSspAbortRsp = 26;

// Task-management functions and response codes (SAS).
namespace tm {
constexpr uint8_t kAbortTask = 0x01;
constexpr uint8_t kQueryTask = 0x80;
constexpr uint8_t kComplete = 0x00;     // function complete: the target does not hold the task
constexpr uint8_t kNotSupported = 0x04; // function not supported
constexpr uint8_t kFailed = 0x05;       // function failed
constexpr uint8_t kSucceeded = 0x08;    // function succeeded: the target holds the task
} // namespace tm

// The controller's I/O statuses of SSP_COMP that the model gives on its own.
namespace ssa {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kAborted = 1;
constexpr uint32_t kOverflow = 2;
constexpr uint32_t kUnderflow = 3;
constexpr uint32_t kNoDevice = 7;
constexpr uint32_t kPortInReset = 56;
} // namespace ssa

// SSP_ABORT_RSP statuses.
constexpr uint32_t kSspAbortDone = 0;     // what it named was aborted (scope 1: all, maybe none)
constexpr uint32_t kSspAbortNotFound = 1; // scope 0: no such command outstanding on the device
constexpr uint32_t kSspAbortBadParameter = 2; // a scope other than 0 and 1
constexpr uint32_t kSspAbortNoDevice = 7;     // a handle the controller does not hold

// DATAPRES of the RESPONSE IU (byte 10 bits 1:0).
constexpr uint8_t kDataPresNone = 0;
constexpr uint8_t kDataPresResponse = 1;
constexpr uint8_t kDataPresSense = 2;
constexpr size_t kResponseIuHeader = 24;

using SspHold = AnswerHold;

// A RESPONSE IU that does not add up.
struct IuFault {
    enum class Kind {
        ParamBelowHeader,   // param below 24, with that many IU bytes
        LengthsBeyondParam, // the sense length claims more bytes than param holds
        ResponseData,       // DATAPRES 1 with 4 bytes of response data
        DataPres3,          // DATAPRES 3
    };
    Kind kind = Kind::ParamBelowHeader;
    uint32_t param = 16;      // ParamBelowHeader
    uint32_t beyond = 1;      // LengthsBeyondParam: the extra bytes claimed
    uint8_t responseCode = 0; // ResponseData: byte 3 of the response data
    uint8_t status = 0;       // STATUS of the ResponseData and DataPres3 IUs
};

// A fault on the commands of one disk (operation codes are CDB bytes 0).
// The first fault of the disk's list that takes a command applies to it; a
// fault is gone once it took `count` commands.
struct SspFault : CommandFault<SspFault> {
    // The target answers this instead of running the command.
    std::optional<Sense> checkCondition; // CHECK CONDITION with this sense
    std::optional<uint8_t> scsiStatus;   // any other status, DATAPRES 0 (BUSY, TASK SET FULL, ...)
    // The command runs, but its data phase moves this many bytes fewer (an underrun).
    uint32_t shortBy = 0;
    // The command runs, and its completion carries this RESPONSE IU.
    std::optional<IuFault> iu;

    // The controller reports this SSP event about the command when it is
    // taken (before any completion).
    std::optional<uint32_t> event;

    static SspFault check(Sense sense, unsigned count = 1) {
        return with(count, &SspFault::checkCondition, std::move(sense));
    }
    static SspFault check(uint8_t key, uint8_t asc, uint8_t ascq, unsigned count = 1) {
        return check(Sense{key, asc, ascq}, count);
    }
    static SspFault status(uint8_t scsiStatus, unsigned count = 1) {
        return with(count, &SspFault::scsiStatus, scsiStatus);
    }
    static SspFault shortTransfer(uint32_t bytes, unsigned count = 1) {
        return with(count, &SspFault::shortBy, bytes);
    }
    static SspFault malformed(IuFault iu, unsigned count = 1) {
        return with(count, &SspFault::iu, iu);
    }
    // The event, and the command held until released (or aborted).
    static SspFault withEvent(uint32_t event, SspHold hold = SspHold::UntilReleased,
                              unsigned count = 1) {
        return with(count, &SspFault::event, event, &SspFault::hold, hold);
    }
    SspFault& onOpcode(uint8_t op) {
        opcode = op;
        return *this;
    }
};

// How the target answers a task-management function, instead of by what
// it holds: the first fault of the disk's list that takes a function
// applies; a fault is gone once it took `count` of them (0: every one).
struct TmFault {
    enum class Iu {
        Normal,            // DATAPRES 1 with 4 bytes of response data
        None,              // status 0 with no IU at all (param 0)
        Short,             // param below the IU's 24-byte header
        NoResponseData,    // DATAPRES 0
        LengthBeyondParam, // a response data length past what param holds
    };
    std::optional<uint8_t> function; // which functions (any when unset)
    unsigned count = 1;
    std::optional<uint8_t> responseCode;      // answer this code
    Iu iu = Iu::Normal;                       // in an IU of this shape
    std::optional<uint32_t> controllerStatus; // or the controller reports this status instead
};

// One disk as the SSP side keeps it, by SAS address.
struct SspDisk {
    ScsiUnitState unit;
    bool seeded = false; // the unit took how the topology says the disk comes up
    std::vector<SspFault> faults;
    std::vector<TmFault> tmFaults;
    bool holdCompletions = false;    // hold every completion until released
    bool ignoreAborts = false;       // SSP_ABORT leaves this disk's commands outstanding ...
    bool answerIgnoredAborts = true; // ... and is answered (status 0) or not
    unsigned queueDepth = 0;         // TASK SET FULL once this many are outstanding (0: no limit)
};

struct SspKnobs {
    // The status of a command whose scatter-gather list is malformed or does
    // not reach host memory (an unnamed status, which the driver fails).
    uint32_t sglFaultStatus = 26;
    size_t recordLimit = 100000; // command records kept
};

using SspDisposition = CommandDisposition;

struct SspCommandRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0;
    uint64_t address = 0;       // the disk's (0 when the handle named none)
    uint32_t directionWord = 0; // payload word 3 as sent
    uint8_t taskAttribute = 0;
    std::array<uint8_t, 8> lun{};
    std::array<uint8_t, 16> cdb{};
    uint32_t dataLength = 0;
    unsigned sglElements = 0; // 0 without a list, 1 a direct element, else the table's entries
    bool sglTable = false;
    // What came of it.
    bool executed = false; // the disk ran the command
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;
    uint64_t bytesMoved = 0;
    uint32_t status = 0; // as first answered (ABORTED once aborted)
    uint32_t param = 0;
    SspDisposition disposition = SspDisposition::Answered;
    std::optional<uint64_t> answeredUs; // handed to the queue engine (its latency follows)
};

using SspAbortRecord = AbortRecord;

struct SspTaskRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0; // payload word 1 as sent (the controller's handle)
    uint64_t address = 0;
    uint32_t managedTag = 0;
    uint8_t function = 0;
    std::array<uint8_t, 8> lun{};
    uint32_t flagsWord = 0; // payload word 6 as sent
    bool held = false;      // the managed task was outstanding on the device
    uint32_t status = 0;    // the controller's status of the answer
    uint8_t responseCode = 0;
};

struct SspEventRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t event = 0;
    uint32_t portId = 0;
    uint32_t handle = 0;
};

struct SspOutstanding {
    uint32_t tag = 0;
    uint32_t handle = 0;
    uint64_t address = 0;
    uint64_t sinceUs = 0;
    SspHold hold = SspHold::No; // No: delayed until dueUs
    uint64_t dueUs = 0;
};

class SspTargets {
  public:
    explicit SspTargets(Controller& controller);

    SspKnobs& knobs() { return knobs_; }
    // The disk's SSP state, made on first use.
    SspDisk& disk(uint64_t address) { return disks_[address]; }

    // ---- faults and unit states ---------------------------------------------------------------
    void addFault(uint64_t address, SspFault fault) {
        disk(address).faults.push_back(std::move(fault));
    }
    void addMediumError(uint64_t address, uint64_t firstLba, uint64_t blocks = 1) {
        disk(address).unit.mediumErrors.push_back({firstLba, blocks});
    }
    // Stopped: media commands answer NOT READY 04/02 until START UNIT.
    void stop(uint64_t address) { disk(address).unit.stopped = true; }
    // Media commands answer CHECK CONDITION with `sense` for `reports`
    // commands, or until START UNIT when 0 (04/01 becoming ready, 04/11
    // notify required, ...).
    void notReady(uint64_t address, Sense sense, unsigned reports = 0) {
        disk(address).unit.notReady = ScsiUnitState::Condition{std::move(sense), reports};
    }
    // Faults of the task-management answers.
    void addTmFault(uint64_t address, TmFault fault) {
        disk(address).tmFaults.push_back(std::move(fault));
    }

    // ---- events -------------------------------------------------------------------------------
    // The controller reports trouble on an outstanding command: SSP_EVENT
    // (outbound 15) with its tag, the event code, its port and handle. False
    // when no command with that tag is outstanding.
    bool event(uint32_t tag, uint32_t code);
    // An SSP_EVENT with these words, whatever is outstanding.
    void rawEvent(uint32_t tag, uint32_t code, uint32_t portId, uint32_t handle,
                  unsigned queue = 0);

    // Reported once (29/00 power on or reset by default).
    void unitAttention(uint64_t address, Sense sense = Sense{scsi::kUnitAttention, 0x29, 0x00}) {
        disk(address).unit.unitAttention = std::move(sense);
    }

    // ---- outstanding commands -----------------------------------------------------------------
    // In the order they arrived; those of one disk when an address is given.
    std::vector<SspOutstanding> outstanding(std::optional<uint64_t> address = {});
    // Sends the held completions (not those held for ever), oldest first, at
    // most `count`; the number sent.
    size_t release(std::optional<uint64_t> address = {}, size_t count = SIZE_MAX);
    bool releaseTag(uint32_t tag);

    // ---- records ------------------------------------------------------------------------------
    const std::deque<SspCommandRecord>& commands() const { return records_.all(); }
    const std::vector<SspAbortRecord>& aborts() const { return aborts_; }
    const std::vector<SspTaskRecord>& tasks() const { return tasks_; }
    const std::vector<SspEventRecord>& events() const { return events_; }
    void clearRecords() {
        records_.clear();
        aborts_.clear();
        tasks_.clear();
        events_.clear();
    }

  private:
    struct Pending {
        uint32_t tag = 0;
        uint32_t handle = 0;
        uint64_t address = 0;
        unsigned queue = 0;
        SspHold hold = SspHold::No;
        uint64_t sinceUs = 0;
        uint64_t dueUs = 0;
        std::vector<uint8_t> completion;
        uint64_t record = 0;
        bool awaitingAnswer() const { return true; } // an answered one leaves at once
    };

    void start(AnswerContext& ctx);
    void abort(AnswerContext& ctx);
    void taskManagement(AnswerContext& ctx);
    std::optional<TmFault> takeTmFault(SspDisk& d, uint8_t function);
    void seed(SspDisk& d, const SasDisk& media);
    void purgeStale();
    bool alive(uint32_t handle) const;
    void send(uint64_t seq, uint64_t latencyUs);

    Controller& c_;
    SspKnobs knobs_;
    std::map<uint64_t, SspDisk> disks_;
    std::map<uint64_t, Pending> pending_; // by arrival
    uint64_t nextPending_ = 0;
    RecordLog<SspCommandRecord> records_;
    std::vector<SspAbortRecord> aborts_;
    std::vector<SspTaskRecord> tasks_;
    std::vector<SspEventRecord> events_;
};

} // namespace model
