// The event trace: one line per event, in virtual time, fields separated by
// single spaces, numbers in hex without 0x unless said. The format is kept
// stable (docs/trace-format.md); new kinds may be added.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model/clock.h"

namespace model {

class Trace {
  public:
    explicit Trace(const VirtualClock& clock) : clock_(clock) {}

    // Lines go to an open file, to memory (for tests), both or neither.
    void setFile(FILE* file) { file_ = file; }
    void setCapture(bool capture) { capture_ = capture; }
    bool enabled() const { return file_ != nullptr || capture_; }
    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

    void mmio(bool write, unsigned bar, uint32_t offset, uint32_t value);
    void inbound(unsigned queue, uint32_t index, const uint8_t* element, size_t length);
    void outbound(unsigned queue, uint32_t index, const uint8_t* element, size_t length);
    void irq(unsigned vector);
    void srbDone(unsigned path, unsigned target, unsigned lun, unsigned status,
                 unsigned scsiStatus);
    void busChange(unsigned path);
    // Any other kind: "T KIND fields".
    void line(const char* kind, const std::string& fields);

    // While a model runs an event that fell due during a stall, its lines
    // carry the event's own time rather than the end of the stall.
    void setEventTime(uint64_t us) {
        eventTime_ = us;
        eventTimeSet_ = true;
    }
    void clearEventTime() { eventTimeSet_ = false; }

  private:
    void emit(const std::string& text);

    const VirtualClock& clock_;
    FILE* file_ = nullptr;
    bool capture_ = false;
    std::vector<std::string> lines_;
    uint64_t eventTime_ = 0;
    bool eventTimeSet_ = false;
};

} // namespace model
