// Pieces the command answerers share: the records they keep of the commands
// they took, and the choice of the fault that takes a command.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace model {

// Records by a running number, the oldest forgotten past a limit; a number
// stays valid (or finds nothing) whatever was forgotten since.
template <typename Record>
class RecordLog {
  public:
    const std::deque<Record>& all() const { return records_; }
    uint64_t keep(Record r, size_t limit) {
        records_.push_back(std::move(r));
        while (records_.size() > std::max<size_t>(1, limit)) {
            records_.pop_front();
            base_++;
        }
        return base_ + records_.size() - 1;
    }
    Record* at(uint64_t id) {
        if (id < base_ || id - base_ >= records_.size()) {
            return nullptr;
        }
        return &records_[static_cast<size_t>(id - base_)];
    }
    void clear() {
        base_ += records_.size();
        records_.clear();
    }

  private:
    std::deque<Record> records_;
    uint64_t base_ = 0;
};

// The first fault of the list that takes a command with this operation
// code: one naming the code (or none), past its `skip`, and with perMille
// set, drawn at random; a fault is gone once it took `count` commands (0:
// it stays).
// GCC 12 takes the copy of a fault's optional members for a read of
// uninitialised bytes; every member has an initialiser.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <typename Fault, typename Random>
std::optional<Fault> takeFault(std::vector<Fault>& faults, uint8_t opcode, Random random) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        Fault& f = *it;
        if (f.opcode && *f.opcode != opcode) {
            continue;
        }
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        if (f.perMille != 0 && random() % 1000 >= f.perMille) {
            continue;
        }
        Fault taken = f;
        if (f.count != 0 && --f.count == 0) {
            faults.erase(it);
        }
        return taken;
    }
    return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace model
