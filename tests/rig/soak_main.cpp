// hba_soak: the fault-injection soak (rig/soak.h) from the command line.
//   hba_soak [--ios N] [--seed S] [--depth D] [--faults PER-MILLE] [--quiet] [--verbose]
//   [--trace FILE] [--debug-level N]
// Prints the counts; exits 0 when nothing was lost, completed twice,
// mismatched or touched after completion and every disk serves at the end,
// 1 otherwise, 2 on a bad option.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rig/soak.h"

namespace {

bool number(const char* text, uint64_t& out) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') {
        return false;
    }
    out = v;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: hba_soak [--ios N] [--seed S] [--depth D] [--faults PER-MILLE] "
                         "[--quiet] [--verbose] [--trace FILE] [--debug-level N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    rig::SoakConfig config;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        uint64_t v = 0;
        if (a == "--quiet" || a == "--verbose") {
            (a == "--quiet" ? config.quiet : config.verbose) = true;
            continue;
        }
        if (a == "--trace" && i + 1 < argc) {
            config.trace = argv[++i];
            continue;
        }
        if (i + 1 >= argc || !number(argv[i + 1], v)) {
            return usage();
        }
        i++;
        if (a == "--ios" && v > 0) {
            config.ios = v;
        } else if (a == "--seed") {
            config.seed = v;
        } else if (a == "--depth" && v >= 1 && v <= 256) {
            config.maxDepth = static_cast<unsigned>(v);
        } else if (a == "--debug-level" && v <= 4) {
            config.debugLevel = static_cast<unsigned>(v);
        } else if (a == "--faults" && v <= 1000) {
            config.faultPerMille = static_cast<unsigned>(v);
        } else {
            return usage();
        }
    }
    rig::SoakCounts counts = rig::runSoak(config);
    std::fputs(rig::soakReport(config, counts).c_str(), stdout);
    return counts.clean() ? 0 : 1;
}
