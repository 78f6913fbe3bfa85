// Virtual time shared by the stand-in and the model, in microseconds.
// Nothing sleeps: time moves when the driver stalls or the harness steps.
#pragma once

#include <cstdint>

namespace model {

class VirtualClock {
  public:
    uint64_t nowUs() const { return nowUs_; }
    void advance(uint64_t us) { nowUs_ += us; }
    void advanceTo(uint64_t us) {
        if (us > nowUs_) {
            nowUs_ = us;
        }
    }

  private:
    uint64_t nowUs_ = 0;
};

} // namespace model
