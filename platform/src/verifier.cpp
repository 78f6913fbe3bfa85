/*
 * Keeps rule violations in the order they were reported, echoing each to stderr if asked, and lets
 * a caller extract one rule's violations while the others stay in order.
 */
#include "standin/verifier.h"

#include <cstdio>

namespace standin {

void Verifier::report(const char* ruleName, const std::string& detail) {
    violations_.push_back(Violation{ruleName, detail});
    if (echo_) {
        std::fprintf(stderr, "verifier: %s: %s\n", ruleName, detail.c_str());
    }
}

std::vector<Violation> Verifier::take(const char* ruleName) {
    std::vector<Violation> taken;
    std::vector<Violation> kept;
    for (auto& v : violations_) {
        (v.rule == ruleName ? taken : kept).push_back(v);
    }
    violations_.swap(kept);
    return taken;
}

} // namespace standin
