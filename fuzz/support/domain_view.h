// The driver's domain as the end of a topology input checks it: whether a
// discovery still runs on a port, and the devices that are registered on
// one side only (the driver holds a handle the controller does not keep,
// the controller keeps a handle the driver has no device for), and target
// slots that map a device that is gone. Written against each build of the
// driver (domain_view_normal.cpp, domain_view_dump.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/support/rules.h"
#include "fuzz/support/session.h"
#include "rig/rig.h"

namespace hbafuzz {

struct DomainView {
    bool discoveryRunning = false; // a valid port whose discovery has not ended
    std::string problems;          // one per line ("" when none)
    std::string ports;             // each valid port's discovery fields, for debugging
};

// `excused`: handles that may be registered on one side only (those of
// registration answers a rule took away or changed). With
// `answersMayBeLost` (a rule took a message away, gave one another tag, or
// changed the framing of the queue) any handle the controller keeps may
// be one the driver never heard of: a registration answer lost with the
// framing, or taken for another request's answer, so that its own found
// no request and was dropped; the controller's handles are not checked.
DomainView domainViewNormal(void* extension, const model::Domain& domain,
                            const std::set<uint32_t>& excused, bool answersMayBeLost);
DomainView domainViewDump(void* extension, const model::Domain& domain,
                          const std::set<uint32_t>& excused, bool answersMayBeLost);

inline DomainView domainView(rig::World& world, const std::set<uint32_t>& excused = {},
                             bool answersMayBeLost = false) {
    model::Domain& domain = world.controller().domain();
    return world.dump() ? domainViewDump(world.extension(), domain, excused, answersMayBeLost)
                        : domainViewNormal(world.extension(), domain, excused, answersMayBeLost);
}

// Runs the world until every discovery has ended and every SRB completed,
// at most `limitUs`; a discovery still running then is a finding, and so is
// a device registered on one side only (but for the handles `rules` took
// away) or a target that maps a device that is gone. The crash-dump build
// has no interrupt and no timer: it takes the controller's messages only
// while it polls for a request of its own, so its discovery moves only
// then, and is not checked.
inline void requireDomainSettles(rig::World& world, const char* target, uint64_t limitUs,
                                 const Rules& rules, uint64_t stepUs = 1000000) {
    if (world.dump()) {
        return;
    }
    DomainView view;
    uint64_t t = 0;
    // Quiet twice in a row, a step apart, with no command taken nor message
    // posted for a step: what the end of a run sent (a DEREG_DEV, say) has
    // been answered by then.
    bool quietBefore = false;
    for (;;) {
        view = domainView(world, rules.registrationHandlesTaken(), rules.mayHaveLostAnswers());
        const model::QueueEngine& q = world.controller().queues();
        uint64_t last = 0;
        if (!q.consumed().empty()) {
            last = q.consumed().back().timeUs;
        }
        if (!q.posted().empty() && q.posted().back().timeUs > last) {
            last = q.posted().back().timeUs;
        }
        bool quiet = !view.discoveryRunning && world.outstanding() == 0 &&
                     world.pd().clock().nowUs() >= last + stepUs;
        if ((quiet && quietBefore) || t >= limitUs) {
            break;
        }
        quietBefore = quiet;
        world.run(stepUs);
        t += stepUs;
    }
    if ((view.discoveryRunning || !view.problems.empty()) &&
        std::getenv("HBA_FUZZ_DEBUG") != nullptr) {
        std::fputs(world.pd().debugText().c_str(), stderr);
        std::fputs(view.ports.c_str(), stderr);
        std::fprintf(stderr, "at %llu us: timer calls %u, next at %llu us\n",
                     static_cast<unsigned long long>(world.pd().clock().nowUs()),
                     world.adapter().timerCalls,
                     static_cast<unsigned long long>(world.adapter().timerDueUs));
    }
    require(!view.discoveryRunning, target,
            "a discovery still runs after " + std::to_string(limitUs / 1000000) + " s");
    require(view.problems.empty(), target, view.problems);
}

} // namespace hbafuzz
