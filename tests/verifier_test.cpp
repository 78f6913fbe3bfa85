// The stand-in's verifier catches a miniport that breaks the port driver's
// rules.
#include <gtest/gtest.h>

#include "controller/dfl_opcodes.h"
#include "model/cdb.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/disks.h"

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

// A byte written past the data buffer while the miniport holds the SRB is
// found when the SRB completes; the bytes inside the buffer come back.
class GuardTest : public hbatest::DiskTest {};

TEST_F(GuardTest, AWritePastTheDataBufferIsReportedAtCompletion) {
    up();
    Target_t* t = mapDisk(0);
    ASSERT_NE(t, nullptr);
    controller().answers().knobs(OPC_INB_SSP_START).delayUs = 1000;
    standin::SrbRecord& r = newScsi(t, model::rw10(0x28, 0, 1), 512, true);
    bench.pd().poisonGuards(false);
    bench.pd().startSrb(r);
    ASSERT_FALSE(r.completed());
    ASSERT_NE(r.srb.DataBuffer, r.data.data()) << "the miniport works on a window of its own";
    static_cast<uint8_t*>(r.srb.DataBuffer)[512 + 100] = 0; // a faulty miniport's late byte
    waitFor(r);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    bench.pd().finish();
    auto v = bench.pd().verifier().take(standin::rule::kSrbDataOverrun);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].detail.find("byte 612 of a 512-byte data buffer"), std::string::npos)
        << v[0].message();
}

// The controller moving data for an SRB that is already back with the port
// driver: here the port driver completes the SRB behind the miniport's back
// while its command still waits in the inbound queue, so the controller
// reads the buffer after the completion.
TEST_F(GuardTest, DmaIntoTheBufferOfACompletedSrbIsReported) {
    up();
    Target_t* t = mapDisk(0);
    ASSERT_NE(t, nullptr);
    standin::SrbRecord& r = newScsi(t, model::rw10(0x28, 0, 8), 4096, true);
    bench.pd().startSrb(r);
    ASSERT_FALSE(r.completed());
    StorPortCompleteRequest(bench.adapter(0).extension(), t->pathId, t->targetId, t->lun,
                            SRB_STATUS_BUS_RESET);
    ASSERT_EQ(r.completions, 1u);
    bench.pd().runFor(1000);
    bench.pd().finish();
    auto v = bench.pd().verifier().take(standin::rule::kDmaAfterCompletion);
    ASSERT_FALSE(v.empty());
    EXPECT_NE(v[0].detail.find("data buffer of SRB"), std::string::npos) << v[0].message();
    // The miniport, which knows nothing of it, completes the SRB a second
    // time, writing its status into it.
    EXPECT_EQ(bench.pd().verifier().take(standin::rule::kSrbCompletedTwice).size(), 1u);
    EXPECT_EQ(bench.pd().verifier().take(standin::rule::kSrbWrittenAfterCompletion).size(), 1u);
    expectNoModelErrors = false;
}

} // namespace
