/*
 * Builds simulated controllers on the port driver's clock and trace, then takes the driver through
 * load, find and start, in that order; the two report functions join recorded violations and model
 * errors into text that is empty when there are none.
 */
#include "support/bench.h"

#include "osi_entry.h"
#include "rig/rig.h"

namespace hbatest {

Bench::Bench() {
    resetDriverGlobals();
}

Bench::~Bench() = default;

model::Controller& Bench::addController(const model::ControllerConfig& config) {
    model::ControllerConfig c = config;
    // The caller's instance number is overwritten with the controller's index, which also offsets
    // the slot: with slot 3 configured, the second controller lands in slot 4.
    c.instance = static_cast<unsigned>(controllers_.size());
    controllers_.push_back(std::make_unique<model::Controller>(c, pd_.clock(), pd_.trace()));
    pd_.addDevice(controllers_.back().get(), c.bus, c.slot + c.instance);
    return *controllers_.back();
}

ULONG Bench::load(bool dump) {
    return pd_.loadDriver(DriverEntry, dump);
}

ULONG Bench::find(unsigned i) {
    return pd_.findAdapter(adapter(i));
}

BOOLEAN Bench::start(unsigned i) {
    return pd_.initializeAdapter(adapter(i));
}

bool Bench::bringUp(bool dump) {
    if (controllers_.empty()) {
        addController();
    }
    // Short-circuiting keeps a later step from running after a failed one; only adapter 0 is
    // started, however many were added.
    return load(dump) == STATUS_SUCCESS && find() == SP_RETURN_FOUND && start() == TRUE;
}

std::string Bench::violations() const {
    std::string text;
    for (const auto& v : const_cast<standin::PortDriver&>(pd_).verifier().violations()) {
        text += v.message() + "\n";
    }
    return text;
}

std::string Bench::modelErrors() const {
    std::string text;
    for (const auto& c : controllers_) {
        text += c->errors().text();
    }
    return text;
}

void resetDriverGlobals() {
    rig::resetDriverGlobals();
}

} // namespace hbatest
