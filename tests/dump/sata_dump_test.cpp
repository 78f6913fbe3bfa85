// SATA disks served by the crash-dump build: identified during the polled
// discovery, then written and read back through the translation, each
// command's answer fetched by polling; no request is reported done that the
// disk did not answer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model/cdb.h"
#include "io/dfl_io_start.h"
#include "model/sata_answer.h"
#include "dfl_osi.h"
#include "osi_card.h"
#include "support/bench.h"

using namespace dfl_dump;

#include "support/sata.h"

using hbatest::SataTest;
using model::rw10;
using standin::SrbRecord;

namespace {

class DumpSataTest : public SataTest {
  protected:
    void SetUp() override {
        debugLevel = 0; // the dump build reads no registry
        addDisk(2, sataDisk());
        upSata(/*dump=*/true);
        ASSERT_NE(slot(0), nullptr);
    }
};

TEST_F(DumpSataTest, WritesReadsAndLocalAnswers) {
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    SrbRecord& w = newScsi(slot(0), rw10(0x2A, 64, 8), 4096, false);
    std::memcpy(w.data.data(), data.data(), data.size());
    bench.pd().startSrb(w);
    ASSERT_TRUE(w.completed()) << "answered within the start, by polling";
    EXPECT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
    SrbRecord& r = newScsi(slot(0), rw10(0x28, 64, 8), 4096, true);
    bench.pd().startSrb(r);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data, data);
    SrbRecord& inquiry = newScsi(slot(0), {0x12, 0, 0, 0, 36, 0}, 36, true);
    bench.pd().startSrb(inquiry);
    ASSERT_TRUE(inquiry.completed());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&inquiry.data[8]), 8), "ATA     ");
    SrbRecord& sync = newScsi(slot(0), {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false);
    bench.pd().startSrb(sync);
    ASSERT_TRUE(sync.completed());
    EXPECT_EQ(sync.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(sata().disk(0).ata.dirty.empty()) << "the flush reached the disk";
}

// The first request of the dump stack finds a command the disk has not
// answered yet still on the device's list: it is left there, never reported
// done without its answer, and the new request waits behind it.
TEST_F(DumpSataTest, LeftOverRequestIsNotReportedDoneWithoutItsAnswer) {
    sata().addFault(0, model::SataFault::held().onCommand(0x60));
    gDumpFirstSataIo = 0;
    SrbRecord& stuck = newScsi(slot(0), rw10(0x28, 1, 1), 512, true);
    bench.pd().startSrb(stuck);
    ASSERT_FALSE(stuck.completed());
    gDumpFirstSataIo = 1;
    SrbRecord& next = newScsi(slot(0), rw10(0x28, 2, 1), 512, true);
    bench.pd().startSrb(next);
    EXPECT_FALSE(stuck.completed()) << "no answer, no success";
    EXPECT_FALSE(next.completed()) << "one command at a time";
    EXPECT_EQ(sataDevice(0)->numPendingIOs, 2u);
    sata().release(0u);
    bench.pd().runFor(1000);
    osi_poll_completions_h(root(), nullptr);
    ASSERT_TRUE(stuck.completed());
    EXPECT_EQ(stuck.srb.SrbStatus, SRB_STATUS_SUCCESS);
    osi_poll_completions_h(root(), nullptr);
    ASSERT_TRUE(next.completed());
    EXPECT_EQ(next.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// START STOP UNIT with START 0 (the disk goes to standby) ends in the start
// that polls for it, as every command of the dump stack must: the polled
// drain must not send the request again and again while its answer keeps
// coming back within the same drain.
TEST_F(DumpSataTest, StopUnitEndsWithinItsStart) {
    SrbRecord& stop = newScsi(slot(0), {0x1B, 0, 0, 0, 0x00, 0}, 0, false);
    bench.pd().startSrb(stop);
    ASSERT_TRUE(stop.completed());
    EXPECT_EQ(stop.srb.SrbStatus, SRB_STATUS_SUCCESS);
    SrbRecord& r = newScsi(slot(0), rw10(0x28, 8, 1), 512, true);
    bench.pd().startSrb(r);
    ASSERT_TRUE(r.completed()) << "a read after the stop spins the disk up";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

} // namespace

namespace {

// A 28-bit disk's VERIFY(10) of 300 blocks takes two commands; both are
// answered within the start that polls for them.
class DumpSata28BitTest : public SataTest {
  protected:
    void SetUp() override {
        debugLevel = 0;
        addDisk(2, sataDisk(false, false, true));
        upSata(/*dump=*/true);
        ASSERT_NE(slot(0), nullptr);
    }
};

TEST_F(DumpSata28BitTest, LongVerifyEndsWithinItsStart) {
    size_t from = mark();
    SrbRecord& v = newScsi(slot(0), {0x2F, 0, 0, 0, 0x10, 0, 0, 0x01, 0x2C, 0}, 0, false);
    bench.pd().startSrb(v);
    ASSERT_TRUE(v.completed());
    EXPECT_EQ(v.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(commandsSince(from).size(), 2u);
    SrbRecord& r = newScsi(slot(0), {0x2F, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, 0, false);
    bench.pd().startSrb(r);
    ASSERT_TRUE(r.completed()) << "the disk goes on";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

} // namespace
