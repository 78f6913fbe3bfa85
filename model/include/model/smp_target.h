// The expanders' SMP targets behind the controller: SMP_REQUEST (inbound
// 18) is checked field by field, routed to the expander its handle names
// (through the table-routed hops on the way, which must hold the
// expander's address), answered by the expander with the SAS-2 response of
// REPORT GENERAL, DISCOVER, REPORT PHY SATA, CONFIGURE ROUTE INFORMATION,
// PHY CONTROL or REPORT ROUTE INFORMATION, and completed with SMP_COMP
// (outbound 6). SMP_ABORT (inbound 20) completes what it names with
// SSA_IO_ABORTED and is answered with outbound 34. Faults are set per
// expander (by SAS address) and function; every answered request counts in
// a tally the tests read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/answer_kit.h"

namespace model {

class Controller;
class AnswerContext;

constexpr uint16_t kInboundSmpRequest = 18;
constexpr uint16_t kInboundSmpAbort = 20;
constexpr uint16_t kOutboundSmpComp = 6;
constexpr uint16_t kOutboundSmpAbortRsp = 34;

// A fault on the SMP requests of one expander. The first fault of the list
// that takes a request applies; a fault is gone once it took `count`
// requests (0: it stays).
struct SmpFault {
    uint64_t expander = 0;           // SAS address; 0: any expander
    std::optional<uint8_t> function; // any when unset
    std::optional<uint8_t> phy;      // the request's phy identifier (byte 9), any when unset
    unsigned skip = 0;
    unsigned count = 1;

    // The controller answers this status (param 0, no response frame).
    std::optional<uint32_t> status;
    // The expander answers with this function result (header only).
    std::optional<uint8_t> result;
    // The response's function byte (the rest as it would be).
    std::optional<uint8_t> responseFunction;
    // The completion's param (the response length) instead of the real one.
    std::optional<uint32_t> param;
    // DISCOVER: the attached address and protocol bits show 0.
    bool addressZero = false;
    // Never answered; only SMP_ABORT ends the request.
    bool withhold = false;

    static SmpFault controllerStatus(uint64_t expander, uint8_t function, uint32_t status,
                                     unsigned count = 1);
    static SmpFault functionResult(uint64_t expander, uint8_t function, uint8_t result,
                                   unsigned count = 1);
    static SmpFault withheld(uint64_t expander, uint8_t function, unsigned count = 1);
};

// What the model keeps of each expander beyond its topology record.
struct SmpExpanderState {
    unsigned configuringAnswers = 0; // REPORT GENERAL answers still showing "configuring"
    bool configuringForever = false;
    std::optional<uint8_t> reportedPhys; // REPORT GENERAL's number of phys instead of the real one
    std::vector<bool> vacant;            // phys hidden by zoning (PHY VACANT), by phy
    std::map<unsigned, unsigned> phyResets; // PHY CONTROL link and hard resets, by phy
};

struct SmpKnobs {
    // A PHY CONTROL link or hard reset makes the expander report a change
    // (BROADCAST_CHANGE on the ports that reach it) once the link is back,
    // as a real expander does: the driver learns the reset device is back.
    bool broadcastOnPhyReset = true;
    uint64_t phyResetUs = 1000; // how long a reset phy's link stays down
    size_t recordLimit = 100000;
};

enum class SmpDisposition { Answered, Withheld, Aborted };

struct SmpRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0;
    uint64_t expander = 0; // the expander's address (0 when the handle named none)
    uint8_t function = 0;
    uint8_t phy = 0;            // byte 9 of the request
    std::vector<uint8_t> frame; // the request frame, DPdLen bytes
    uint32_t status = 0;
    uint32_t param = 0;
    uint8_t result = 0;
    SmpDisposition disposition = SmpDisposition::Answered;
};

using SmpAbortRecord = AbortRecord; // never ignored, always answered

class SmpTargets {
  public:
    explicit SmpTargets(Controller& controller);

    SmpKnobs& knobs() { return knobs_; }
    // The model's state of the expander with this address, made on first use.
    SmpExpanderState& expander(uint64_t address) { return state_[address]; }
    void addFault(SmpFault fault) { faults_.push_back(std::move(fault)); }
    // Lifts the faults that stay (count 0), as a mended expander would.
    void removeLastingFaults();
    // The expander reports "configuring" in its next `answers` REPORT GENERAL
    // answers (for ever when `forever`).
    void configuring(uint64_t address, unsigned answers, bool forever = false);

    // ---- tallies and records ------------------------------------------------------------------
    // SMP requests the expanders answered (a withheld or aborted one does
    // not count), by function, and all together.
    unsigned answered(uint8_t function) const;
    unsigned answeredTotal() const;
    const std::vector<SmpRecord>& requests() const { return records_; }
    const std::vector<SmpAbortRecord>& aborts() const { return aborts_; }
    // Requests withheld and not yet aborted.
    size_t outstanding() const { return pending_.size(); }
    void clearRecords();

    // The route table entries of an expander phy as written (0: none).
    std::vector<uint64_t> routes(uint64_t expander, unsigned phy) const;

  private:
    struct Pending {
        uint32_t tag = 0;
        uint32_t handle = 0;
        unsigned queue = 0;
        size_t record = 0;
    };
    void request(AnswerContext& ctx);
    void abort(AnswerContext& ctx);
    std::optional<SmpFault> takeFault(uint64_t expander, uint8_t function, uint8_t phy);
    std::vector<uint8_t> answer(unsigned expanderIndex, const std::vector<uint8_t>& frame,
                                uint8_t& result);
    std::vector<uint8_t> reportGeneral(unsigned x);
    std::vector<uint8_t> discover(unsigned x, unsigned phy, bool addressZero, uint8_t& result);
    std::vector<uint8_t> reportPhySata(unsigned x, unsigned phy, uint8_t& result);
    std::vector<uint8_t> configureRoute(unsigned x, const std::vector<uint8_t>& frame,
                                        uint8_t& result);
    std::vector<uint8_t> phyControl(unsigned x, const std::vector<uint8_t>& frame, uint8_t& result);
    std::vector<uint8_t> reportRoute(unsigned x, const std::vector<uint8_t>& frame,
                                     uint8_t& result);
    void keep(SmpRecord r);
    void purgeStale();

    Controller& c_;
    SmpKnobs knobs_;
    std::map<uint64_t, SmpExpanderState> state_;
    std::vector<SmpFault> faults_;
    std::map<uint8_t, unsigned> answered_;
    std::vector<SmpRecord> records_;
    std::vector<SmpAbortRecord> aborts_;
    std::vector<Pending> pending_;
};

} // namespace model
