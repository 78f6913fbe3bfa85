// The crash-dump build's bus reset and adapter control: requests whose
// answers the polled waits gave up on end once, with a bus reset, after the
// controller was reset; no later poll finishes them a second time, and the
// adapter goes on serving requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dfl_osi.h"
#include "model/cdb.h"
#include "model/sata_answer.h"
#include "model/ssp_answer.h"
#include "osi_card.h"
#include "support/bench.h"

using namespace dfl_dump;

#include "support/sata.h"

using hbatest::sasAddress;
using hbatest::SataTest;
using model::rw10;
using standin::SrbRecord;

namespace {

class DumpResetTest : public SataTest {
  protected:
    void SetUp() override {
        debugLevel = 0; // the dump build reads no registry
        config.topology.attachSasDisk(0, sasAddress(0));
        addDisk(2, sataDisk());
        upSata(/*dump=*/true);
        ASSERT_NE(slot(0), nullptr);
        sas = device(sasAddress(0)) != nullptr ? device(sasAddress(0))->pTarget : nullptr;
        ASSERT_NE(sas, nullptr);
    }
    BOOLEAN resetBus() { return bench.pd().resetBus(bench.adapter(0), 0); }
    Target_t* sas = nullptr;
};

TEST_F(DumpResetTest, RequestsTheDriverStillHoldsCompleteOnceAndTheAdapterServesAgain) {
    controller().ssp().disk(sasAddress(0)).holdCompletions = true;
    sata().disk(0).holdCompletions = true;
    SrbRecord& a = newScsi(sas, rw10(0x28, 0, 8), 4096, true);
    SrbRecord& b = newScsi(slot(0), rw10(0x28, 0, 8), 4096, true);
    bench.pd().startSrb(a);
    bench.pd().startSrb(b);
    ASSERT_FALSE(a.completed());
    ASSERT_FALSE(b.completed());
    // Commands held so far stay held; the bring-up after the reset is not.
    controller().ssp().disk(sasAddress(0)).holdCompletions = false;
    sata().disk(0).holdCompletions = false;
    unsigned soft = controller().firmware().softResets();

    EXPECT_TRUE(resetBus());
    EXPECT_EQ(controller().firmware().softResets(), soft + 1);
    for (SrbRecord* s : {&a, &b}) {
        EXPECT_EQ(s->completions, 1u);
        EXPECT_EQ(s->srb.SrbStatus, SRB_STATUS_BUS_RESET);
    }
    // The controller forgot the held commands: released, they are not
    // answered, and the polls of the requests below complete nothing twice.
    controller().ssp().release();
    sata().release();
    ASSERT_TRUE(card()->cardFlags & CARD_FLAG_CAN_SEND_IO);
    ASSERT_NE(slot(0), nullptr);

    for (Target_t* t : {sas, slot(0)}) {
        SrbRecord& w = newScsi(t, rw10(0x2A, 32, 8), 4096, false);
        for (size_t i = 0; i < w.data.size(); i++) {
            w.data[i] = static_cast<uint8_t>(i * 5 + 1);
        }
        std::vector<uint8_t> written = w.data;
        bench.pd().startSrb(w);
        ASSERT_TRUE(w.completed());
        EXPECT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
        SrbRecord& r = newScsi(t, rw10(0x28, 32, 8), 4096, true);
        bench.pd().startSrb(r);
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data, written);
    }
    EXPECT_EQ(a.completions, 1u);
    EXPECT_EQ(b.completions, 1u);
}

TEST_F(DumpResetTest, AdapterControlInTheDumpBuild) {
    ULONG room[2] = {};
    auto* pList = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(room);
    pList->MaxControlType = 4;
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiQuerySupportedControlTypes, pList),
              ScsiAdapterControlSuccess);
    EXPECT_TRUE(pList->SupportedTypeList[0]);
    EXPECT_TRUE(pList->SupportedTypeList[1]);
    EXPECT_TRUE(pList->SupportedTypeList[2]);
    EXPECT_FALSE(pList->SupportedTypeList[3]);
    EXPECT_EQ(bench.pd().adapterControl(bench.adapter(0), ScsiSetBootConfig, nullptr),
              ScsiAdapterControlUnsuccessful);
}

} // namespace
