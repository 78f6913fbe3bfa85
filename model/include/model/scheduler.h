// The model's own schedule in virtual time. Events run in time order (and in
// the order they were scheduled within one time) when the stand-in advances
// the model or a register access reaches it. An owner groups events so that
// a reset can cancel everything that one part of the controller had planned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace model {

// Owners of scheduled events.
namespace owner {
constexpr unsigned kBoot = 1;     // firmware boot steps
constexpr unsigned kNmi = 2;      // the NMI readying the firmware for a soft reset
constexpr unsigned kDoorbell = 3; // inbound doorbell handling
constexpr unsigned kQueues = 4;   // consumption and posting
constexpr unsigned kLink = 5;     // the domain's link changes and port timers (lost on a restart)
constexpr unsigned kScript = 6;   // events a test or the front end scheduled (kept)
} // namespace owner

class Scheduler {
  public:
    using Action = std::function<void()>;

    void at(uint64_t timeUs, unsigned owner, Action action) {
        events_.emplace(Key{timeUs, next_++}, Event{owner, std::move(action)});
    }
    void cancel(unsigned owner) {
        for (auto it = events_.begin(); it != events_.end();) {
            it = it->second.owner == owner ? events_.erase(it) : std::next(it);
        }
    }
    bool pending(unsigned owner) const {
        for (const auto& e : events_) {
            if (e.second.owner == owner) {
                return true;
            }
        }
        return false;
    }
    // Runs every event due at or before nowUs, including those that due
    // events schedule, each at its own time (eventTime() while it runs;
    // `before` hears of it first). Not re-entered from inside an event.
    template <typename Before>
    void runDue(uint64_t nowUs, Before before) {
        if (running_) {
            return;
        }
        running_ = true;
        while (!events_.empty() && events_.begin()->first.first <= nowUs) {
            eventTime_ = events_.begin()->first.first;
            Action action = std::move(events_.begin()->second.action);
            events_.erase(events_.begin());
            before(eventTime_);
            action();
        }
        running_ = false;
    }
    void runDue(uint64_t nowUs) {
        runDue(nowUs, [](uint64_t) {});
    }
    bool running() const { return running_; }
    // Events scheduled so far.
    uint64_t scheduled() const { return next_; }
    uint64_t eventTime() const { return eventTime_; }
    uint64_t nextTime() const {
        return events_.empty() ? UINT64_MAX : events_.begin()->first.first;
    }

  private:
    using Key = std::pair<uint64_t, uint64_t>;
    struct Event {
        unsigned owner;
        Action action;
    };
    std::map<Key, Event> events_;
    uint64_t next_ = 0;
    bool running_ = false;
    uint64_t eventTime_ = 0;
};

} // namespace model
