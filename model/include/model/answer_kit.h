// Pieces the command answerers share: the records they keep of the commands
// they took and of the aborts, what every fault on a disk's commands holds and how it is
// built, and the choice of the fault that takes a command.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace model {

enum class AnswerHold {
    No,
    UntilReleased, // sent when a test releases it (or an abort ends it)
    Forever,       // never sent; only an abort ends it
};

// What came of a command the controller took.
enum class CommandDisposition {
    Answered,    // completed when it was taken
    Delayed,     // outstanding until its delay ran out
    Held,        // outstanding until released
    HeldForever, // outstanding until aborted
    Aborted,     // ended by an abort (SSP_ABORT, SATA_ABORT)
    Discarded,   // its device handle went away (firmware restart, DEREG_DEV) while outstanding
};

// An abort of a device's commands or requests (SSP_ABORT, SATA_ABORT,
// SMP_ABORT) and what came of it.
struct AbortRecord {
    uint64_t timeUs = 0;
    uint32_t tag = 0;
    uint32_t handle = 0;
    uint32_t abortTag = 0;
    uint32_t scope = 0;
    uint32_t status = 0;
    unsigned aborted = 0; // commands completed with SSA_IO_ABORTED
    bool ignored = false; // the disk ignores aborts
    bool answered = true;
};

// What a fault on the commands of one disk holds whatever the protocol, and
// the builders of those parts; `Fault` is the protocol's fault, which adds
// what its disks can answer instead.
template <typename Fault>
struct CommandFault {
    // Which commands: those with this operation code (any when unset), after
    // letting `skip` of them pass, `count` of them (0: every one); with
    // perMille set, each at random with that chance.
    std::optional<uint8_t> opcode;
    unsigned skip = 0;
    unsigned count = 1;
    unsigned perMille = 0;

    // The controller reports this status and param instead; the command does not run.
    std::optional<uint32_t> controllerStatus;
    uint32_t param = 0;

    // When the completion goes out: this much later, held, or never.
    uint64_t delayUs = 0;
    AnswerHold hold = AnswerHold::No;

    static Fault controller(uint32_t status, uint32_t param = 0, unsigned count = 1) {
        return with(count, &Fault::controllerStatus, status, &Fault::param, param);
    }
    static Fault delayed(uint64_t us, unsigned count = 1) {
        return with(count, &Fault::delayUs, us);
    }
    static Fault held(AnswerHold hold = AnswerHold::UntilReleased, unsigned count = 1) {
        return with(count, &Fault::hold, hold);
    }

  protected:
    // A fault of `count` commands with the members named set to the values
    // that follow them.
    template <typename... Settings>
    static Fault with(unsigned count, Settings... settings) {
        Fault f;
        f.count = count;
        set(f, std::move(settings)...);
        return f;
    }

  private:
    static void set(Fault&) {}
    template <typename Member, typename Owner, typename Value, typename... Rest>
    static void set(Fault& f, Member Owner::*member, Value value, Rest... rest) {
        f.*member = std::move(value);
        set(f, std::move(rest)...);
    }
};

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
