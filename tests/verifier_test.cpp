// The stand-in's verifier catches a miniport that breaks the port driver's
// rules.
#include <gtest/gtest.h>

#include "osi_card.h"
#include "support/bench.h"

namespace {

class VerifierTest : public ::testing::Test {
  protected:
    hbatest::Bench bench;
    void bringUp() {
        bench.addController();
        ASSERT_EQ(bench.load(), STATUS_SUCCESS);
        ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    }
    std::vector<standin::Violation> finish(const char* rule) {
        bench.pd().finish();
        auto taken = bench.pd().verifier().take(rule);
        EXPECT_EQ(bench.violations(), "");
        return taken;
    }
};

TEST_F(VerifierTest, AnSrbCompletedTwiceIsReported) {
    bringUp();
    standin::SrbRecord& r = bench.pd().newSrb(bench.adapter(0), SRB_FUNCTION_FLUSH);
    bench.pd().startSrb(r);
    ASSERT_EQ(r.completions, 1u);
    StorPortNotification(RequestComplete, bench.adapter(0).extension(), &r.srb);
    auto v = finish(standin::rule::kSrbCompletedTwice);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].message().find("function 0x08"), std::string::npos) << v[0].message();
}

TEST_F(VerifierTest, AnSrbNeverCompletedIsReportedAtTheEnd) {
    bringUp();
    bench.pd().newSrb(bench.adapter(0), SRB_FUNCTION_EXECUTE_SCSI);
    EXPECT_EQ(finish(standin::rule::kSrbNeverCompleted).size(), 1u);
}

TEST_F(VerifierTest, AnSrbWrittenAfterCompletionIsReported) {
    bringUp();
    standin::SrbRecord& r = bench.pd().newSrb(bench.adapter(0), SRB_FUNCTION_FLUSH);
    bench.pd().startSrb(r);
    r.srb.SrbStatus = SRB_STATUS_BUSY; // a late write by a faulty miniport
    EXPECT_EQ(finish(standin::rule::kSrbWrittenAfterCompletion).size(), 1u);
}

TEST_F(VerifierTest, TheUncachedExtensionOutsideHwFindAdapterIsRefused) {
    bringUp();
    EXPECT_EQ(StorPortGetUncachedExtension(bench.adapter(0).extension(), nullptr, 4096), nullptr);
    EXPECT_EQ(finish(standin::rule::kUncachedOutsideFindAdapter).size(), 1u);
}

TEST_F(VerifierTest, ARegisterAccessOutsideEveryMappedRangeIsReported) {
    bringUp();
    Card_t* pCard = bench.card<Card_t>();
    // One word past the end of the MSGU range.
    hw_reg_read32(&pCard->root.hwMgr, 0x10000);
    EXPECT_EQ(finish(standin::rule::kRegisterOutsideRange).size(), 1u);
}

} // namespace
