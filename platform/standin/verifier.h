// The stand-in's verifier: rules the port driver enforces on a miniport.
// A broken rule is recorded with a message naming the rule and the SRB or
// address; tests fail on any record they did not expect.
#pragma once

#include <string>
#include <vector>

namespace standin {

// Rule names, as they appear in messages.
namespace rule {
constexpr const char* kSrbCompletedTwice = "srb-completed-twice";
constexpr const char* kSrbNeverCompleted = "srb-never-completed";
constexpr const char* kSrbWrittenAfterCompletion = "srb-written-after-completion";
constexpr const char* kSrbDataOverrun = "srb-data-written-past-its-buffer";
constexpr const char* kDmaAfterCompletion = "dma-into-a-completed-srb";
constexpr const char* kUncachedOutsideFindAdapter = "uncached-extension-outside-find-adapter";
constexpr const char* kUncachedTwice = "uncached-extension-twice";
constexpr const char* kRegisterOutsideRange = "register-access-outside-mapped-range";
constexpr const char* kSerialisedReentry = "serialised-callback-reentered";
constexpr const char* kRegistryHandleLeaked = "registry-handle-leaked";
constexpr const char* kRegistryStringLeaked = "registry-string-leaked";
constexpr const char* kSpinLockMisuse = "spin-lock-misuse";
constexpr const char* kBadArgument = "bad-argument";
} // namespace rule

struct Violation {
    std::string rule;
    std::string detail;
    std::string message() const { return rule + ": " + detail; }
};

class Verifier {
  public:
    void report(const char* ruleName, const std::string& detail);
    const std::vector<Violation>& violations() const { return violations_; }
    // Removes and returns the violations of one rule (for tests that expect them).
    std::vector<Violation> take(const char* ruleName);
    void clear() { violations_.clear(); }
    // Violations are also written to stderr when set (the front end's mode).
    void setEcho(bool echo) { echo_ = echo; }

  private:
    std::vector<Violation> violations_;
    bool echo_ = false;
};

} // namespace standin
