// The SCSI logical unit of one SAS disk: a CDB (and the data-out bytes the
// command asks for) in; SCSI status, fixed-format sense and data-in bytes
// out. It knows nothing of IOMBs, scatter-gather lists or completions; the
// SSP answerer (ssp_answer.h) moves its data and reports its result. The
// medium is the disk's sparse BlockStore, so what was written reads back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "model/topology.h"

namespace model {

namespace scsi {

// Status codes.
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kConditionMet = 0x04;
constexpr uint8_t kBusy = 0x08;
constexpr uint8_t kReservationConflict = 0x18;
constexpr uint8_t kTaskSetFull = 0x28;

// Sense keys.
constexpr uint8_t kNoSense = 0x0;
constexpr uint8_t kNotReady = 0x2;
constexpr uint8_t kMediumError = 0x3;
constexpr uint8_t kIllegalRequest = 0x5;
constexpr uint8_t kUnitAttention = 0x6;

// Operation codes the unit answers.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kSynchronizeCache16 = 0x91;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReadCapacity16 = 0x10; // service action of 0x9E
constexpr uint8_t kReportLuns = 0xA0;

constexpr size_t kFixedSenseLength = 18;
// The most sense an SSP RESPONSE IU carries: the frame's 1024 bytes less its
// 24-byte header.
constexpr size_t kMaxSenseLength = 1000;

} // namespace scsi

// Sense data: fixed format built from key/ASC/ASCQ (with the information
// field and VALID when `information` is set and fits 32 bits), or `raw`
// bytes as given when not empty.
struct Sense {
    Sense() = default;
    Sense(uint8_t k, uint8_t c, uint8_t q, std::optional<uint64_t> info = {})
        : key(k), asc(c), ascq(q), information(info) {}
    explicit Sense(std::vector<uint8_t> bytes) : raw(std::move(bytes)) {}

    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    std::optional<uint64_t> information;
    std::vector<uint8_t> raw;

    std::vector<uint8_t> bytes() const;
};

// Builds 18 bytes of fixed-format sense (response code 0x70).
std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq,
                                std::optional<uint64_t> information = {});

// What the unit remembers besides the medium. The answerer keeps one per disk.
struct ScsiUnitState {
    // STOP UNIT (or a test) stopped it: media commands answer NOT READY 04/02
    // until START UNIT.
    bool stopped = false;
    // A NOT READY (or any) condition that media commands report: for
    // `reports` commands, or, when 0, until START UNIT.
    struct Condition {
        Sense sense;
        unsigned reports = 0;
    };
    std::optional<Condition> notReady;
    // Reported once, on the next command other than INQUIRY, REPORT LUNS and
    // REQUEST SENSE (REQUEST SENSE returns and clears it).
    std::optional<Sense> unitAttention;
    // READ over any of these fails with MEDIUM ERROR 11/00 at the first bad
    // LBA of the transfer; a WRITE over them clears them when writeRepairs.
    std::vector<MediumError> mediumErrors;
    bool writeRepairs = false;
    // Standard INQUIRY data to answer instead of the data built from the
    // disk's identity (empty: build it).
    std::vector<uint8_t> inquiry;
    bool writeCacheEnabled = true; // the caching page's WCE
    // START UNIT of a stopped unit leaves it becoming ready (NOT READY
    // 04/01) for this many media commands: a disk that takes its time.
    unsigned spinUpReports = 0;
    // No medium: media commands answer NOT READY 3A/00, whatever else.
    bool noMedium = false;

    // What the unit was asked to do.
    unsigned starts = 0, stops = 0, syncs = 0;
    // Blocks written into the write cache (WCE) since the last SYNCHRONIZE
    // CACHE; the sync makes them durable.
    uint64_t cachedBlocks = 0;
};

struct ScsiRequest {
    std::array<uint8_t, 16> cdb{};
    std::array<uint8_t, 8> lun{};
    // The most data-in bytes worth building (what the initiator can take);
    // `ScsiResult::dataInLength` still tells what the command defines.
    uint64_t dataInLimit = UINT64_MAX;
};

// Asked for the data-out bytes of a command once its CDB was checked: fills
// `out` with at most `wanted` bytes (fewer when the initiator has fewer).
using DataOutSource = std::function<void(uint64_t wanted, std::vector<uint8_t>& out)>;

struct ScsiResult {
    uint8_t status = scsi::kGood;
    std::vector<uint8_t> sense;  // with CHECK CONDITION
    std::vector<uint8_t> dataIn; // at most dataInLimit bytes
    uint64_t dataInLength = 0;   // what the command defines (allocation length honoured)
    uint64_t dataOutWanted = 0;  // what the command asked the initiator for
    uint64_t dataOutTaken = 0;   // what arrived (and was used)
};

// The engine: one command against one disk and its unit state.
class ScsiTarget {
  public:
    ScsiTarget(SasDisk& disk, ScsiUnitState& state) : disk_(disk), state_(state) {}

    ScsiResult execute(const ScsiRequest& request, const DataOutSource& dataOut = {});

    // The standard INQUIRY data the disk answers (36 bytes unless overridden).
    std::vector<uint8_t> standardInquiry() const;

  private:
    void check(ScsiResult& r, uint8_t key, uint8_t asc, uint8_t ascq,
               std::optional<uint64_t> information = {});
    void invalidField(ScsiResult& r) { check(r, scsi::kIllegalRequest, 0x24, 0x00); }
    void dataIn(ScsiResult& r, const std::vector<uint8_t>& data, uint64_t allocation);
    // Reports the unit's not-ready state; true when the command must stop.
    bool mediaGate(ScsiResult& r);
    void inquiry(const ScsiRequest& q, ScsiResult& r, bool lunPresent);
    void requestSense(const ScsiRequest& q, ScsiResult& r, bool lunPresent);
    void readCapacity10(const ScsiRequest& q, ScsiResult& r);
    void readCapacity16(const ScsiRequest& q, ScsiResult& r);
    void readWrite(const ScsiRequest& q, ScsiResult& r, const DataOutSource& dataOut);
    void synchronizeCache(const ScsiRequest& q, ScsiResult& r);
    void startStopUnit(const ScsiRequest& q, ScsiResult& r);
    void modeSense(const ScsiRequest& q, ScsiResult& r);
    void reportLuns(const ScsiRequest& q, ScsiResult& r);
    std::vector<uint8_t> modePage(uint8_t page, bool changeable) const;

    SasDisk& disk_;
    ScsiUnitState& state_;
};

} // namespace model
