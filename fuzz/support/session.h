// The world an input runs in. Each fuzz target names its variants of a
// world (a build of the driver, a domain, a registry) and how to bring one
// up; an input gets the variant's world in the state it had right after it
// came up: restored from a snapshot where the process can take them (the
// fuzz build, arena.h), else built anew for the input and destroyed after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rig/rig.h"

namespace hbafuzz {

class Rules;

// Brings a world of the variant up; NULL when it does not come up.
using Builder = rig::World* (*)(unsigned variant);

class Session {
  public:
    Session(unsigned variant, Builder build);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    rig::World& world() { return *world_; }
    // Bytes of the world's arena in use (its snapshot and what the input
    // took since); 0 for a world built anew.
    size_t arenaBytes() const;

  private:
    rig::World* world_ = nullptr;
    bool fresh_ = false;
};

// Ends the run with the reason when `ok` is false: the fuzzer keeps the
// input as a finding.
void require(bool ok, const char* target, const std::string& reason);

// The common end of an input: the world is run until its SRBs completed
// (at most `settleUs`), and every port-driver rule it broke, and every SRB
// still outstanding, is a finding. Once one of the `rules` took a message
// away, a management request still outstanding is no finding: it waits for
// a controller answer that never comes, and only the port driver's
// time-out, with the bus reset it starts, ends it (the stand-in runs no
// such time-out).
void finish(rig::World& world, const char* target, uint64_t settleUs, const Rules* rules = nullptr);

} // namespace hbafuzz
