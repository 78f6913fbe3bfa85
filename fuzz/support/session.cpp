#include "fuzz/support/session.h"

#include "fuzz/support/rules.h"

#include <cstdio>
#include <cstdlib>

#if HBA_FUZZ_SNAPSHOTS
#include "fuzz/support/arena.h"
#endif

namespace hbafuzz {

namespace {

#if HBA_FUZZ_SNAPSHOTS
constexpr unsigned kVariants = 8;
constexpr size_t kArenaReserve = size_t(1) << 30;

struct Snapshot {
    Arena* arena = nullptr;
    rig::World* world = nullptr;
};
Snapshot gSnapshots[kVariants];

void keepPristine() {
    static bool kept = false;
    if (!kept) {
        savePristineSections();
        kept = true;
    }
}

rig::World* snapshotWorld(unsigned variant, Builder build) {
    keepPristine();
    Snapshot& s = gSnapshots[variant % kVariants];
    if (s.world == nullptr) {
        restorePristineSections();
        s.arena = newArena(kArenaReserve);
        setCurrentArena(s.arena);
        s.world = build(variant);
        setCurrentArena(nullptr);
        require(s.world != nullptr, "session",
                "the world of variant " + std::to_string(variant) + " does not come up");
        takeSnapshot(s.arena);
        if (std::getenv("HBA_FUZZ_VERBOSE") != nullptr) {
            std::fprintf(stderr, "session: variant %u snapshot of %zu bytes\n", variant,
                         arenaUsed(s.arena));
        }
    } else {
        restoreSnapshot(s.arena);
    }
    setCurrentArena(s.arena);
    return s.world;
}
#endif

// Nothing can happen in the world any more: no model event is due, no
// timer call asked for, no interrupt asserted or DPC queued, no SRB held
// by the port driver. Running virtual time on changes nothing then (the
// crash-dump build, which has no timer, waiting for an answer that never
// comes is such a world for the whole of the settling).
bool quiescent(rig::World& world) {
    standin::Adapter& a = world.adapter();
    bool timer = a.started && a.timerRoutine != nullptr && a.timerDueUs != 0;
    return !timer && !a.dpcQueued && a.held.empty() && !a.device->anyInterruptAsserted() &&
           world.controller().nextEventTime() == UINT64_MAX;
}

// rig::World::settle, which stops early in a quiescent world.
void settle(rig::World& world, uint64_t limitUs) {
    constexpr uint64_t kStepUs = 100000;
    for (uint64_t t = 0; t < limitUs && world.outstanding() != 0 && !quiescent(world);
         t += kStepUs) {
        world.run(kStepUs);
    }
}

} // namespace

Session::Session(unsigned variant, Builder build) {
#if HBA_FUZZ_SNAPSHOTS
    if (snapshotsAvailable()) {
        world_ = snapshotWorld(variant, build);
        return;
    }
#endif
    fresh_ = true;
    world_ = build(variant);
    require(world_ != nullptr, "session",
            "the world of variant " + std::to_string(variant) + " does not come up");
}

Session::~Session() {
    if (fresh_) {
        delete world_;
        return;
    }
#if HBA_FUZZ_SNAPSHOTS
    setCurrentArena(nullptr);
#endif
}

size_t Session::arenaBytes() const {
#if HBA_FUZZ_SNAPSHOTS
    if (!fresh_ && currentArena() != nullptr) {
        return arenaUsed(currentArena());
    }
#endif
    return 0;
}

void require(bool ok, const char* target, const std::string& reason) {
    if (ok) {
        return;
    }
    std::fprintf(stderr, "%s: FINDING: %s\n", target, reason.c_str());
    std::fflush(stderr);
    std::abort();
}

void finish(rig::World& world, const char* target, uint64_t settleUs, const Rules* rules) {
    settle(world, settleUs);
    world.pd().finish();
    standin::Verifier& verifier = world.pd().verifier();
    if (world.dump()) {
        // The crash-dump build has no timer: a request whose answer never
        // comes waits for the dump stack's port driver to reset the bus.
        verifier.take(standin::rule::kSrbNeverCompleted);
    } else if (rules != nullptr && rules->tookAnswerAway()) {
        for (const standin::Violation& v : verifier.take(standin::rule::kSrbNeverCompleted)) {
            if (v.detail.find("(function 0x02,") == std::string::npos) {
                verifier.report(v.rule.c_str(), v.detail);
            }
        }
    }
    if (!world.violations().empty() && std::getenv("HBA_FUZZ_DEBUG") != nullptr) {
        std::fputs(world.pd().debugText().c_str(), stderr);
        std::fputs(world.modelErrors().c_str(), stderr);
    }
    require(world.violations().empty(), target, world.violations());
}

} // namespace hbafuzz
