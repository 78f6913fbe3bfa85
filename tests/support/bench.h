// A stand-in with simulated adapters and the driver loaded into it: the
// common fixture of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/controller.h"
#include "standin/port_driver.h"

namespace hbatest {

class Bench {
  public:
    Bench();
    ~Bench();

    standin::PortDriver& pd() { return pd_; }
    model::Controller& addController(const model::ControllerConfig& config = {});
    model::Controller& controller(unsigned i) { return *controllers_.at(i); }
    standin::Adapter& adapter(unsigned i) { return *pd_.adapters().at(i); }

    // Loads the driver as the system does (normal) or as the crash-dump stack does.
    ULONG load(bool dump = false);
    // Offers adapter i to the driver's HwFindAdapter.
    ULONG find(unsigned i = 0);
    // HwInitialize of adapter i, then its passive initialisation.
    BOOLEAN start(unsigned i = 0);
    // load, find and start adapter 0; false when any step fails.
    bool bringUp(bool dump = false);
    // The adapter's device extension, as the loaded build's Card_t.
    template <typename CardT>
    CardT* card(unsigned i = 0) {
        return static_cast<CardT*>(adapter(i).extension());
    }

    // Violations of the port driver's rules so far, one per line.
    std::string violations() const;
    // Errors every controller model recorded about what the driver did.
    std::string modelErrors() const;

  private:
    standin::PortDriver pd_;
    std::vector<std::unique_ptr<model::Controller>> controllers_;
};

// Resets the driver's globals that outlive one load in a test process.
void resetDriverGlobals();

// Base fixture: a bench, and no rule of the port driver broken by the end.
class DriverTest : public ::testing::Test {
  protected:
    void TearDown() override {
        bench.pd().finish();
        EXPECT_EQ(bench.violations(), "");
        if (expectNoModelErrors) {
            EXPECT_EQ(bench.modelErrors(), "");
        }
    }
    // Tests that make the controller misbehave on purpose clear this.
    bool expectNoModelErrors = true;
    Bench bench;
};

} // namespace hbatest
