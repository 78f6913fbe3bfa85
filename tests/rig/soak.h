// The fault-injection soak: random READs and WRITEs of 4 KiB and more, with
// random data, across SAS and SATA disks (directly attached and behind an
// expander), at random queue depths, while the model injects its faults
// at seeded random points. It checks that every SRB completes exactly
// once, that every successful READ returns what the last successful WRITE
// put there, that nothing touches a request after its completion, that no
// request to a disk that is away (pulled, behind an expander too, or its
// link down) succeeds before it is back, that a disk found again takes the
// slot it had and is mapped once, and that at the end, the faults over and
// every pulled cable back, every disk is in the driver's map again, has
// one controller handle, and serves.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rig {

struct SoakConfig {
    uint64_t ios = 10000;        // READs and WRITEs to run
    uint64_t seed = 1;           // of every random choice
    unsigned maxDepth = 32;      // per disk; each phase picks a depth up to it
    unsigned faultPerMille = 20; // the chance of a fault before each I/O
    unsigned lbaSpan = 1u << 16; // blocks of each disk the I/Os fall in
    bool quiet = false;          // no progress lines
    std::string trace;           // the event trace and the debug prints to this file
    bool verbose = false;        // every problem as it is found
    unsigned debugLevel = 0;     // the driver's debug level (registry DebugLevel; 0: none)
};

struct SoakCounts {
    uint64_t ios = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t bytes = 0;
    uint64_t checkedReads = 0;                   // successful READs compared with what was written
    std::map<std::string, uint64_t> faults;      // injected, by kind
    std::map<std::string, uint64_t> completions; // by SRB status
    uint64_t lost = 0;                           // never completed
    uint64_t doubles = 0;                        // completed more than once
    uint64_t mismatches = 0;      // a successful READ that differs, or a short success
    uint64_t touchedAfter = 0;    // SRB, extension or buffer changed after completion
    uint64_t lateDma = 0;         // DMA to memory no live request owns
    uint64_t otherViolations = 0; // other port-driver rules broken
    uint64_t otherModelErrors = 0;
    uint64_t removalRaces = 0; // commands that reached the controller for a device it had just lost
    // Requests sent to a disk while it was pulled (or its link down) that
    // ended before it came back, by SRB status; none of them may succeed.
    std::map<std::string, uint64_t> endedWhileAway;
    uint64_t servedWhileAway = 0; // such a request that ended with success
    uint64_t mappedTwice = 0;     // a disk in two slots of the map at once
    uint64_t slotMoved = 0;       // a disk found again at another slot than its first
    uint64_t handlesAtEnd = 0;    // disks whose controller handles at the end are not exactly one
    unsigned disks = 0;
    unsigned expanderDisks = 0; // of them, behind the expander
    bool stalled = false;       // no I/O could start for two minutes of virtual time
    unsigned mappedAtEnd = 0;   // disks in the driver's map at the end
    unsigned servingAtEnd = 0;  // of them, those whose last WRITE and READ succeeded
    uint64_t virtualSeconds = 0;
    std::string firstProblem; // the first of the faults counted above, as text

    bool clean() const {
        return lost == 0 && doubles == 0 && mismatches == 0 && touchedAfter == 0 && lateDma == 0 &&
               otherViolations == 0 && otherModelErrors == 0 && !stalled && mappedAtEnd == disks &&
               servingAtEnd == mappedAtEnd && servedWhileAway == 0 && mappedTwice == 0 &&
               slotMoved == 0 && handlesAtEnd == 0;
    }
};

SoakCounts runSoak(const SoakConfig& config);
std::string soakReport(const SoakConfig& config, const SoakCounts& counts);

} // namespace rig
