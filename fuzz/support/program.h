// The shape every target on the domain world has: the input's first byte
// picks the world's variant, then each step a byte picks one of the
// target's actions, which reads what it needs from the input; at the end
// the world settles and the common checks run (finish()).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/support/input.h"
#include "fuzz/support/rules.h"
#include "fuzz/support/session.h"
#include "fuzz/support/worlds.h"

namespace hbafuzz {

// Virtual time the end gives the world to settle: enough for every
// time-out and abort the driver may start.
constexpr uint64_t kSettleUs = 120000000ull;

// `act(action, world, in, rules)` for action 0 .. actions-1, at most
// `steps` times; then `end(world, rules)`, the target's own checks, before
// the common ones.
template <typename Act, typename End>
int runDomainProgram(const uint8_t* data, size_t size, const char* target, unsigned steps,
                     unsigned actions, Act act, End end) {
    Input in(data, size);
    Session session(domainVariant(in), buildDomainWorld);
    rig::World& world = session.world();
    Rules rules(world);
    for (unsigned step = 0; step < steps && !in.empty(); step++) {
        act(in.u8() % actions, world, in, rules);
    }
    end(world, rules);
    finish(world, target, kSettleUs, &rules);
    return 0;
}

template <typename Act>
int runDomainProgram(const uint8_t* data, size_t size, const char* target, unsigned steps,
                     unsigned actions, Act act) {
    return runDomainProgram(data, size, target, steps, actions, act,
                            [](rig::World&, const Rules&) {});
}

// A rule that drops or repeats one of the next messages of an opcode.
inline Rule dropOrRepeat(Input& in, uint16_t opcode) {
    Rule r;
    r.kind = in.flag() ? Rule::Drop : Rule::Repeat;
    r.opcode = opcode;
    r.skip = in.below(4);
    return r;
}

} // namespace hbafuzz
