// SCSI requests to SAS disks end to end: SRB in, SSP_START to the
// controller model, SSP_COMP back, the SRB completed with the SRB status,
// SCSI status, sense and data the driver's mapping gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>

#include "controller/dfl_opcodes.h"
#include "io/dfl_io.h"
#include "io/dfl_io_request.h"
#include "io/dfl_io_ssp.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_identify.h"
#include "model/cdb.h"
#include "model/ssp_answer.h"
#include "osi_io.h"
#include "osi_srb.h"
#include "osi_timer.h"
#include "support/disks.h"

using hbatest::diskAddress;
using hbatest::DiskTest;
using model::rw10;
using model::rw16;
using model::Sense;
using model::SspFault;
using standin::SrbRecord;

namespace {

class SspTest : public DiskTest {
  protected:
    void SetUp() override {
        up();
        t = mapDisk(0);
        ASSERT_NE(t, nullptr);
        address = diskAddress(0);
        // The spin-up sweep's commands belong to the bring-up.
        ssp().clearRecords();
    }
    model::SspTargets& ssp() { return controller().ssp(); }
    model::SasDisk& disk() { return controller().domain().mutableTopology().sasDisks.at(0); }

    SrbRecord& read(uint64_t lba, uint32_t blocks, unsigned fragments = 1) {
        return run(newScsi(t, rw16(0x88, lba, blocks), blocks * 512, true, fragments));
    }
    SrbRecord& write(uint64_t lba, const std::vector<uint8_t>& data, unsigned fragments = 1) {
        SrbRecord& r = newScsi(t, rw16(0x8A, lba, static_cast<uint32_t>(data.size() / 512)),
                               static_cast<uint32_t>(data.size()), false, fragments);
        std::memcpy(r.data.data(), data.data(), data.size());
        return run(r);
    }
    // The completion status words the controller sent for this tag's commands.
    const model::SspCommandRecord& lastCommand() { return ssp().commands().back(); }

    Target_t* t = nullptr;
    uint64_t address = 0;
};

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> p(length);
    for (size_t i = 0; i < length; i++) {
        p[i] = static_cast<uint8_t>(seed ^ (i * 131 + (i >> 9)));
    }
    return p;
}

// ---- data --------------------------------------------------------------------------------------

// What is written through the driver lies in the disk's store, and reads
// back the same, whatever the size and however the buffer is split.
TEST_F(SspTest, DataWrittenReadsBackForEverySizeAndSplit) {
    struct Case {
        uint32_t blocks;
        unsigned fragments;
    };
    const Case cases[] = {{1, 1}, {8, 1}, {8, 2}, {8, 8}, {64, 17}, {2048, 1}, {2048, 255}};
    uint64_t lba = 100;
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks in " << c.fragments << " pieces");
        std::vector<uint8_t> data = pattern(c.blocks * 512, seed++);
        SrbRecord& w = write(lba, data, c.fragments);
        ASSERT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(lastCommand().sglElements, c.fragments);
        EXPECT_EQ(lastCommand().sglTable, c.fragments > 1);
        std::vector<uint8_t> stored(data.size());
        disk().data.read(lba * 512, stored.size(), stored.data());
        EXPECT_EQ(stored, data);
        // Read back split differently from how it was written.
        SrbRecord& r = read(lba, c.blocks, c.fragments == 1 ? 3 : 1);
        ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data, data);
        EXPECT_EQ(r.srb.DataTransferLength, data.size());
        lba += c.blocks + 7;
    }
}

TEST_F(SspTest, TenByteCommandsReachTheSameBlocks) {
    std::vector<uint8_t> data = pattern(4096, 0x5A);
    SrbRecord& w = newScsi(t, rw10(0x2A, 0x123456, 8), 4096, false, 2);
    std::memcpy(w.data.data(), data.data(), data.size());
    ASSERT_EQ(run(w).srb.SrbStatus, SRB_STATUS_SUCCESS);
    SrbRecord& r = read(0x123456, 8);
    EXPECT_EQ(r.data, data);
}

// The command message as the controller received it.
TEST_F(SspTest, CommandCarriesHandleDirectionAttributeAndCdb) {
    SrbRecord& r = newScsi(t, rw10(0x28, 9, 1), 512, true);
    r.srb.SrbFlags |= SRB_FLAGS_QUEUE_ACTION_ENABLE;
    r.srb.QueueAction = SRB_ORDERED_QUEUE_TAG_REQUEST;
    run(r);
    const model::SspCommandRecord& c = lastCommand();
    EXPECT_EQ(c.handle, t->pDevice->registeredDeviceId);
    EXPECT_EQ(c.directionWord, 0x100u);
    EXPECT_EQ(c.taskAttribute, 2u);
    EXPECT_EQ(c.dataLength, 512u);
    EXPECT_EQ(std::memcmp(c.cdb.data(), r.srb.Cdb, 10), 0);
    SrbRecord& nodata = run(newScsi(t, {0x00, 0, 0, 0, 0, 0}, 0, false));
    EXPECT_EQ(nodata.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(lastCommand().directionWord, 0x200u);
    EXPECT_EQ(lastCommand().sglElements, 0u);
}

// ---- INQUIRY -----------------------------------------------------------------------------------

TEST_F(SspTest, StandardInquiryReportsCommandQueuingButVpdPagesAreUntouched) {
    SrbRecord& std36 = run(newScsi(t, {0x12, 0, 0, 0, 36, 0}, 36, true));
    ASSERT_EQ(std36.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std36.data[7] & 0x02, 0x02);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&std36.data[8]), 8), "HBASIM  ");

    // Page 0x83 as the disk sent it: byte 7 is the first designator's length.
    // The page is shorter than the buffer: the rest is reported as not moved.
    SrbRecord& vpd = run(newScsi(t, {0x12, 1, 0x83, 0, 64, 0}, 64, true));
    ASSERT_EQ(vpd.srb.SrbStatus, SRB_STATUS_DATA_OVERRUN);
    model::ScsiUnitState unit;
    model::ScsiTarget direct(disk(), unit);
    model::ScsiRequest q;
    q.cdb = {0x12, 1, 0x83, 0, 64, 0};
    model::ScsiResult expected = direct.execute(q);
    ASSERT_GE(expected.dataIn.size(), 8u);
    EXPECT_EQ(vpd.srb.DataTransferLength, expected.dataIn.size());
    EXPECT_EQ(vpd.data[7], expected.dataIn[7]);
    EXPECT_EQ(std::vector<uint8_t>(vpd.data.begin(), vpd.data.begin() + expected.dataIn.size()),
              expected.dataIn);

    // The same page asked for with its own length ends well, and still only
    // standard data is adjusted: its byte 7 stays the designator's length 8.
    ASSERT_EQ(expected.dataIn.size(), 36u);
    SrbRecord& whole = run(newScsi(t, {0x12, 1, 0x83, 0, 36, 0}, 36, true));
    ASSERT_EQ(whole.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(whole.data[7], 0x08);
    EXPECT_EQ(whole.data, expected.dataIn);
}

TEST_F(SspTest, InquiryAdjustmentsForSpecialAndBlankIdentities) {
    struct Case {
        const char* name;
        std::string vendor, product;
        uint32_t length;
        uint8_t byte0, byte3Mask;
    };
    const Case cases[] = {
        {"array", "DGC", "RAID 5", 36, 0x00, 0x10},
        {"blank", std::string(8, '\0'), std::string(16, '\0'), 36, 0x7F, 0x00},
        {"short buffer", std::string(8, '\0'), std::string(16, '\0'), 31, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> inquiry(36, ' ');
        inquiry[0] = 0;
        inquiry[2] = 6;
        inquiry[3] = 2;
        inquiry[4] = 31;
        inquiry[7] = 0;
        std::memcpy(&inquiry[8], c.vendor.data(), std::min<size_t>(8, c.vendor.size()));
        std::memcpy(&inquiry[16], c.product.data(), std::min<size_t>(16, c.product.size()));
        ssp().disk(address).unit.inquiry = inquiry;
        SrbRecord& r =
            run(newScsi(t, {0x12, 0, 0, 0, static_cast<uint8_t>(c.length), 0}, c.length, true));
        ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data[0], c.byte0);
        EXPECT_EQ(r.data[3] & 0x10, c.byte3Mask);
        EXPECT_EQ(r.data[7] & 0x02, c.length >= 32 ? 0x02 : 0x00);
    }
}

// ---- the status mapping ------------------------------------------------------------------------

struct MappingCase {
    const char* name;
    SspFault fault;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    uint32_t transferred; // of the 4096 bytes asked for
};

class SspMappingTest : public SspTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(SspMappingTest, ControllerAndScsiStatusesBecomeTheSrbStatus) {
    const MappingCase& c = GetParam();
    ssp().addFault(address, c.fault);
    SrbRecord& r = read(40, 8);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
    EXPECT_EQ(r.srb.ScsiStatus, c.scsiStatus);
    EXPECT_EQ(r.srb.DataTransferLength, c.transferred);
}

MappingCase mapping(const char* name, SspFault f, UCHAR srb, UCHAR scsi, uint32_t moved = 4096) {
    return MappingCase{name, std::move(f), srb, scsi, moved};
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SspMappingTest,
    ::testing::Values(
        mapping("Busy", SspFault::status(0x08), SRB_STATUS_BUSY, 0x08),
        mapping("TaskSetFull", SspFault::status(0x28), SRB_STATUS_BUSY, 0x28),
        mapping("ConditionMet", SspFault::status(0x04), SRB_STATUS_SUCCESS, 0x04),
        mapping("ReservationConflict", SspFault::status(0x18), SRB_STATUS_ERROR, 0x18),
        mapping("Underflow", SspFault::shortTransfer(512), SRB_STATUS_DATA_OVERRUN, 0, 3584),
        mapping("UnderflowLargerThanTransfer", SspFault::controller(3, 8192),
                SRB_STATUS_DATA_OVERRUN, 0, 0),
        mapping("NoDevice", SspFault::controller(7), SRB_STATUS_NO_DEVICE, 0),
        mapping("UnknownStatus", SspFault::controller(63), SRB_STATUS_SELECTION_TIMEOUT, 0),
        mapping("Overflow", SspFault::controller(2), SRB_STATUS_SELECTION_TIMEOUT, 0),
        mapping("AbortedWithoutAction", SspFault::controller(1), SRB_STATUS_SELECTION_TIMEOUT, 0),
        mapping("ParamBelowHeader", SspFault::malformed({model::IuFault::Kind::ParamBelowHeader}),
                SRB_STATUS_SELECTION_TIMEOUT, 0),
        mapping("LengthsBeyondParam",
                SspFault::malformed({model::IuFault::Kind::LengthsBeyondParam}),
                SRB_STATUS_SELECTION_TIMEOUT, 0),
        mapping("ResponseCodeSucceeded",
                SspFault::malformed({model::IuFault::Kind::ResponseData, 16, 1, 8, 0}),
                SRB_STATUS_SUCCESS, 0),
        mapping("ResponseCodeFailed",
                SspFault::malformed({model::IuFault::Kind::ResponseData, 16, 1, 5, 0}),
                SRB_STATUS_BUSY, 0),
        mapping("DataPresThree", SspFault::malformed({model::IuFault::Kind::DataPres3}),
                SRB_STATUS_BUSY, 0)),
    [](const auto& info) { return std::string(info.param.name); });

// CHECK CONDITION: the sense reaches the SRB, cut to its sense buffer, and
// the autosense flag says so only when there was somewhere to put it.
TEST_F(SspTest, CheckConditionSenseIsCutToTheSenseBuffer) {
    struct Case {
        uint32_t senseBuffer;
        size_t senseLength;
        UCHAR srbStatus;
        UCHAR copied;
    };
    const Case cases[] = {
        {32, 18, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 18},
        {14, 18, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 14},
        {255, 252, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 252},
        {0, 18, SRB_STATUS_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.senseBuffer << " / " << c.senseLength);
        std::vector<uint8_t> sense = model::fixedSense(0x05, 0x24, 0x00);
        sense.resize(c.senseLength, 0xEE);
        sense[7] = static_cast<uint8_t>(c.senseLength - 8 < 244 ? c.senseLength - 8 : 244);
        ssp().addFault(address, SspFault::check(Sense(sense)));
        SrbRecord& r = run(newScsi(t, rw16(0x88, 0, 1), 512, true, 1, c.senseBuffer));
        EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(r.srb.ScsiStatus, 0x02);
        EXPECT_EQ(r.srb.SenseInfoBufferLength, c.copied);
        EXPECT_TRUE(std::equal(r.sense.begin(), r.sense.begin() + c.copied, sense.begin()));
    }
}

// Sense longer than one element continues over further elements of the
// completion; the driver reads it all and no further.
TEST_F(SspTest, LongSenseSpanningElementsArrivesWhole) {
    std::vector<uint8_t> sense = model::fixedSense(0x03, 0x11, 0x00, 77);
    sense.resize(200);
    for (size_t i = 18; i < sense.size(); i++) {
        sense[i] = static_cast<uint8_t>(i);
    }
    ssp().addFault(address, SspFault::check(Sense(sense)));
    SrbRecord& r = run(newScsi(t, rw16(0x88, 77, 1), 512, true, 1, 255));
    ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    ASSERT_EQ(r.srb.SenseInfoBufferLength, 200u);
    EXPECT_TRUE(std::equal(sense.begin(), sense.end(), r.sense.begin()));
}

// The RESPONSE IU spans the message's elements whatever size the outbound
// queues' elements were given: a long sense arrives whole with 64-, 128-
// and 256-byte elements.
class SspElementSizeTest : public DiskTest, public ::testing::WithParamInterface<u32> {};

TEST_P(SspElementSizeTest, LongSenseArrivesWhole) {
    bench.pd().registry().setDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
        "OBQueueElementSize", GetParam());
    up();
    Target_t* t = mapDisk(0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(root()->dflConfig.OBQueueElementSize, GetParam());
    std::vector<uint8_t> sense = model::fixedSense(0x03, 0x11, 0x00, 77);
    sense.resize(100);
    for (size_t i = 18; i < sense.size(); i++) {
        sense[i] = static_cast<uint8_t>(i);
    }
    controller().ssp().addFault(diskAddress(0), SspFault::check(Sense(sense)));
    SrbRecord& r = run(newScsi(t, rw16(0x88, 77, 1), 512, true, 1, 255));
    ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.srb.ScsiStatus, 2);
    ASSERT_EQ(r.srb.SenseInfoBufferLength, 100u);
    EXPECT_TRUE(std::equal(sense.begin(), sense.end(), r.sense.begin()));
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, SspElementSizeTest, ::testing::Values(64u, 128u, 256u));

TEST_F(SspTest, MediumErrorReportsTheFailingBlock) {
    gDebgLevel = 4; // the sense bytes are printed at level 4
    ssp().addMediumError(address, 1000, 4);
    SrbRecord& r = read(998, 8);
    ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x03);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ((r.sense[3] << 24 | r.sense[4] << 16 | r.sense[5] << 8 | r.sense[6]), 1000);
    char line[64];
    std::snprintf(line, sizeof(line), "osi_cb_io_completed: SENSE DATA: 0x%02x 00 03 00 00 03 e8 ",
                  r.sense[0]);
    EXPECT_TRUE(bench.pd().debugContains(line)) << bench.pd().debugText();
}

// ---- retries -----------------------------------------------------------------------------------

// Transport errors are retried from the timer while the budget lasts; a
// request that keeps failing fails for good after its third retry.
TEST_F(SspTest, TransportErrorsAreRetriedWithinTheBudget) {
    struct Case {
        unsigned failures;
        UCHAR srbStatus;
        unsigned commands;
    };
    const Case cases[] = {{1, SRB_STATUS_SUCCESS, 2},
                          {3, SRB_STATUS_SUCCESS, 4},
                          {4, SRB_STATUS_SELECTION_TIMEOUT, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        ssp().clearRecords();
        ssp().addFault(address, SspFault::controller(14, 0, c.failures));
        // Each retry waits for a timer tick.
        SrbRecord& r = run(newScsi(t, rw16(0x88, 7, 1), 512, true), 10000000);
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(ssp().commands().size(), c.commands);
        ssp().disk(address).faults.clear();
    }
}

// A request restarted after an error gets a fresh host tag; the old one
// was given back when its completion arrived.
TEST_F(SspTest, RetriedRequestGoesOutWithAFreshTag) {
    ssp().addFault(address, SspFault::controller(18, 0, 1));
    read(7, 1);
    ASSERT_EQ(ssp().commands().size(), 2u);
    EXPECT_NE(ssp().commands()[0].tag, ssp().commands()[1].tag);
    EXPECT_EQ(dfl_io_request_of_tag(root(), ssp().commands()[0].tag), nullptr);
    EXPECT_EQ(dfl_io_request_of_tag(root(), ssp().commands()[1].tag), nullptr);
}

// The completion's lines name the tag the answer carries, though an OS
// request gives its tag back as soon as its answer arrives.
TEST_F(SspTest, CompletionLinesNameTheTagOfTheAnswer) {
    gDebgLevel = 4;
    char line[80];
    bench.pd().clearDebug();
    EXPECT_EQ(read(7, 1).srb.SrbStatus, SRB_STATUS_SUCCESS);
    std::snprintf(line, sizeof(line), "dfl_IO_ssp_completion: IO SUCESS Tag 0x%x\n",
                  lastCommand().tag);
    EXPECT_TRUE(bench.pd().debugContains(line)) << line;

    ssp().addFault(address, SspFault::controller(1));
    bench.pd().clearDebug();
    EXPECT_EQ(read(8, 1).srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    std::snprintf(line, sizeof(line), "dfl_IO_ssp_completion: SSA_IO_ABORTED IOMB Tag 0x%x\n",
                  lastCommand().tag);
    EXPECT_TRUE(bench.pd().debugContains(line)) << line;
}

// The retry pass prints the queue it walks at level 3, before and after:
// its head, one line per request and how the walk ended; a list whose
// forward link breaks is reported as destroyed.
TEST_F(SspTest, RetryPassPrintsTheQueueItWalks) {
    gDebgLevel = 3;
    bench.pd().clearDebug();
    ssp().addFault(address, SspFault::controller(14, 0, 1));
    SrbRecord& r = read(7, 1);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    size_t heads = 0, entries = 0, ends = 0;
    for (const auto& line : bench.pd().debugPrints()) {
        heads += line.rfind("osi_start_queued_io: queue head = ", 0) == 0;
        entries += line.rfind("    ->next = ", 0) == 0;
        ends += line == "osi_start_queued_io: queue is normal end.\n";
    }
    // Before the walk the retried read is on the queue; after it, nothing.
    EXPECT_EQ(heads, 2u);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(ends, 2u);

    DflListEntry_t head{};
    DflListEntry_t entry{};
    head.flink = &entry;
    entry.flink = nullptr;
    bench.pd().clearDebug();
    dfl_dbg_print_queue_element(&head);
    EXPECT_TRUE(
        bench.pd().debugContains("osi_start_queued_io: queue is destroied ->next = NULL.\n"));
}

// Statuses that lose the connection reset the device: this request and
// every other one of the device complete with a bus reset.
TEST_F(SspTest, ConnectionLossResetsTheDeviceAndFlushesItsRequests) {
    ssp().disk(address).holdCompletions = true;
    std::vector<SrbRecord*> others;
    for (int i = 0; i < 3; i++) {
        others.push_back(&newScsi(t, rw16(0x88, 200 + i, 1), 512, true));
        bench.pd().startSrb(*others.back());
    }
    bench.pd().runFor(1000);
    ssp().disk(address).holdCompletions = false;
    ssp().addFault(address, SspFault::controller(19));
    SrbRecord& r = read(5, 1);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUS_RESET);
    // Non-operational, with the hard reset of its phy in progress.
    EXPECT_EQ(t->pDevice->deviceState, DFL_DEVICE_STATE_NON_OPERATIONAL | DFL_DEVICE_RESET_ISSUED);
    // The started ones wait on the abort queue for their completions.
    ssp().release(address);
    for (SrbRecord* o : others) {
        waitFor(*o);
        EXPECT_EQ(o->srb.SrbStatus, SRB_STATUS_BUS_RESET);
    }
    EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
}

// ---- limits and queues -------------------------------------------------------------------------

// 256 requests may be outstanding on one target; the port driver holds the
// 257th (it was completed busy) and sends it again once one completes.
TEST_F(SspTest, TheTwoHundredFiftySeventhRequestWaitsForRoom) {
    bench.adapter(0).busyRetryLimit = 20;
    ssp().disk(address).holdCompletions = true;
    std::vector<SrbRecord*> srbs;
    for (int i = 0; i < 257; i++) {
        srbs.push_back(&newScsi(t, rw16(0x88, i, 1), 512, true));
        bench.pd().startSrb(*srbs.back());
    }
    bench.pd().runFor(2000);
    EXPECT_EQ(t->numberOutstandingIOs, 256u);
    EXPECT_EQ(ssp().outstanding(address).size(), 256u);
    EXPECT_FALSE(srbs.back()->completed());
    EXPECT_EQ(srbs.back()->busyRetries, 1u);
    ssp().release(address, 1);
    bench.pd().runFor(4000);
    EXPECT_TRUE(srbs.front()->completed());
    EXPECT_EQ(ssp().outstanding(address).size(), 256u) << "the held request went out";
    ssp().disk(address).holdCompletions = false;
    ssp().release(address);
    for (SrbRecord* r : srbs) {
        waitFor(*r);
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(t->numberOutstandingIOs, 0u);
}

// Without the port driver's retry the 257th comes back busy at once.
TEST_F(SspTest, OverTheTargetLimitIsBusy) {
    ssp().disk(address).holdCompletions = true;
    for (int i = 0; i < 256; i++) {
        bench.pd().startSrb(newScsi(t, rw16(0x88, i, 1), 512, true));
    }
    gDebgLevel = 3;
    SrbRecord& extra = newScsi(t, rw16(0x88, 0, 1), 512, true);
    bench.pd().startSrb(extra);
    ASSERT_TRUE(extra.completed());
    EXPECT_EQ(extra.srb.SrbStatus, SRB_STATUS_BUSY);
    EXPECT_TRUE(bench.pd().debugContains("numberOutstandingIOs = 0x100"));
    ssp().disk(address).holdCompletions = false;
    ssp().release(address);
    bench.pd().runFor(10000);
}

// The target's count follows its list: a finished request that lost its
// link to the target still leaves the list and the count together, so the
// per-target limit is never reached early; taking a request off twice
// lowers the count once.
TEST_F(SspTest, TheOutstandingCountFollowsTheTargetsList) {
    ssp().disk(address).holdCompletions = true;
    SrbRecord& a = newScsi(t, rw16(0x88, 1, 1), 512, true);
    SrbRecord& b = newScsi(t, rw16(0x88, 2, 1), 512, true);
    bench.pd().startSrb(a);
    bench.pd().startSrb(b);
    bench.pd().runFor(1000);
    ASSERT_EQ(t->numberOutstandingIOs, 2u);
    auto* pExtA = reinterpret_cast<SrbExt_t*>(a.extension.data());
    pExtA->ioRequest.pTarget = nullptr;
    ssp().disk(address).holdCompletions = false;
    ssp().release(address);
    waitFor(a);
    waitFor(b);
    ASSERT_TRUE(a.completed());
    ASSERT_TRUE(b.completed());
    EXPECT_EQ(t->numberOutstandingIOs, 0u);
    EXPECT_TRUE(dfl_list_empty(&t->outstandingList));

    SrbRecord& c = newScsi(t, rw16(0x88, 3, 1), 512, true);
    SrbRecord& d = newScsi(t, rw16(0x88, 4, 1), 512, true);
    ssp().disk(address).holdCompletions = true;
    bench.pd().startSrb(c);
    bench.pd().startSrb(d);
    bench.pd().runFor(1000);
    ASSERT_EQ(t->numberOutstandingIOs, 2u);
    auto* pExtC = reinterpret_cast<SrbExt_t*>(c.extension.data());
    osi_unlink_from_target(&pExtC->ioRequest, pExtC);
    osi_unlink_from_target(&pExtC->ioRequest, pExtC);
    EXPECT_EQ(t->numberOutstandingIOs, 1u) << "d is still outstanding";
    ssp().disk(address).holdCompletions = false;
    ssp().release(address);
    waitFor(c);
    waitFor(d);
    EXPECT_EQ(t->numberOutstandingIOs, 0u);
    EXPECT_TRUE(dfl_list_empty(&t->outstandingList));
}

// A completion that names a tag the driver never gave, or gave back, is
// ignored: nothing completes twice and nothing is lost.
TEST_F(SspTest, CompletionsWithStrangeTagsAreIgnored) {
    ssp().addFault(address, SspFault::held());
    SrbRecord& r = newScsi(t, rw16(0x88, 3, 1), 512, true);
    bench.pd().startSrb(r);
    bench.pd().runFor(1000);
    ASSERT_EQ(ssp().outstanding(address).size(), 1u);
    u32 tag = ssp().outstanding(address).front().tag;
    struct Case {
        u32 tag;
        const char* line;
    };
    gDebgLevel = 3;
    const Case cases[] = {
        {0, "dfl_io_ssp_completion: error, invalid hostTag = 0.\n"},
        {0x10000, "dfl_io_ssp_completion: error, invalid hostTag = 65536.\n"},
        {tag + 1, "dfl_io_ssp_completion: invalid request.\n"},
    };
    for (const Case& c : cases) {
        u8 payload[IOMB_PAYLOAD_SIZE] = {};
        dfl_payload_put_word(payload, 0, c.tag);
        bench.pd().clearDebug();
        EXPECT_EQ(dfl_io_ssp_completion(root(), payload, 1), 1u);
        EXPECT_TRUE(bench.pd().debugContains(c.line)) << c.line;
    }
    EXPECT_FALSE(r.completed());
    ssp().release(address);
    waitFor(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // The same completion again finds the tag free.
    u8 again[IOMB_PAYLOAD_SIZE] = {};
    dfl_payload_put_word(again, 0, tag);
    EXPECT_EQ(dfl_io_ssp_completion(root(), again, 1), 1u);
}

// ---- aborts ------------------------------------------------------------------------------------

// A request whose aborts go unanswered is failed by the sixth, off its
// device's list; the controller's late completion then finds nothing.
TEST_F(SspTest, TheSixthAbortFailsTheRequestOffItsDeviceList) {
    ssp().disk(address).holdCompletions = true;
    ssp().disk(address).ignoreAborts = true;
    SrbRecord& r = newScsi(t, rw16(0x88, 3, 1), 512, true);
    bench.pd().startSrb(r);
    bench.pd().runFor(1000);
    Device_t* d = t->pDevice;
    ASSERT_EQ(d->numPendingIOs, 1u);
    IORequest_t* pRequest = &reinterpret_cast<SrbExt_t*>(r.extension.data())->ioRequest;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(dfl_io_request_abort(root(), pRequest), 0u);
        bench.pd().runFor(1000);
        ASSERT_FALSE(r.completed());
    }
    EXPECT_EQ(controller().answers().commands(OPC_INB_SSP_ABORT), 5u);
    EXPECT_EQ(dfl_io_request_abort(root(), pRequest), 0u);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(controller().answers().commands(OPC_INB_SSP_ABORT), 5u);
    EXPECT_EQ(d->numPendingIOs, 0u);
    EXPECT_TRUE(dfl_list_empty(&d->pendingIOs));
    ssp().release(address);
    bench.pd().runFor(2000);
    EXPECT_EQ(r.completions, 1u);
}

// The abort limit ends a request that was marked with a saved status (a
// time-out here) with that status, like every other ending of it.
TEST_F(SspTest, TheAbortLimitEndsARequestWithItsSavedStatus) {
    ssp().disk(address).holdCompletions = true;
    ssp().disk(address).ignoreAborts = true;
    SrbRecord& r = newScsi(t, rw16(0x88, 3, 1), 512, true);
    bench.pd().startSrb(r);
    bench.pd().runFor(1000);
    IORequest_t* pRequest = &reinterpret_cast<SrbExt_t*>(r.extension.data())->ioRequest;
    pRequest->abortAction = COMPLETE_AFTER_ABORT;
    pRequest->savedStatus = IOTimeout;
    pRequest->savedDetail = 0;
    for (int i = 0; i < 6; i++) {
        dfl_io_request_abort(root(), pRequest);
        bench.pd().runFor(1000);
    }
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_COMMAND_TIMEOUT);
    EXPECT_EQ(r.completions, 1u);
}

// The answer to an abort gives back only the abort request it names.
TEST_F(SspTest, AbortAnswerGivesBackOnlyAnAbortRequest) {
    ssp().disk(address).holdCompletions = true;
    SrbRecord& r = newScsi(t, rw16(0x88, 3, 1), 512, true);
    bench.pd().startSrb(r);
    bench.pd().runFor(1000);
    u32 osTag = ssp().outstanding(address).front().tag;
    IORequest_t* pInternal = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(pInternal, nullptr);
    pInternal->internalRequest = 1;
    pInternal->requestType = DFL_IO_REQUEST_SSP;
    for (u32 tag : {osTag, pInternal->hostTag, 0u, 0x10000u}) {
        u8 payload[IOMB_PAYLOAD_SIZE] = {};
        dfl_payload_put_word(payload, 0, tag);
        EXPECT_EQ(dfl_io_ssp_abort_rsp(root(), payload), 1u) << tag;
    }
    EXPECT_EQ(dfl_io_request_of_tag(root(), pInternal->hostTag), pInternal);
    dfl_io_put_iorequest(root(), pInternal);
    ssp().disk(address).holdCompletions = false;
    ssp().release(address);
    waitFor(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// ---- time-outs ---------------------------------------------------------------------------------

// A command the disk never answers is aborted once it is 4 seconds old and
// ends as a command timeout however it ends: by the abort's completion of
// it, by a late answer after the abort, or, when nothing answers, by the
// recycling once it is 7 seconds old. The ages follow the time that
// passed, so a sub-second tick keeps the same limits.
struct TimeoutCase {
    const char* name;
    u32 usecsPerTick;
    bool abortEndsIt;      // the abort completes the command; else the disk keeps it
    bool answerAfterAbort; // the disk answers it after the abort went out
    uint64_t earliestUs;   // the completion's window, from the start
    uint64_t latestUs;
};

class SspTimeoutTest : public DiskTest, public ::testing::WithParamInterface<TimeoutCase> {
  protected:
    void SetUp() override {
        bench.pd().registry().setDword(
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
            "UsecsPerTick", GetParam().usecsPerTick);
        up();
        t = mapDisk(0);
        ASSERT_NE(t, nullptr);
    }
    Target_t* t = nullptr;
};

TEST_P(SspTimeoutTest, CompletesOnceAsCommandTimeout) {
    const TimeoutCase& c = GetParam();
    uint64_t address = diskAddress(0);
    model::SspTargets& ssp = controller().ssp();
    ssp.disk(address).holdCompletions = true;
    ssp.disk(address).ignoreAborts = !c.abortEndsIt;
    SrbRecord& r = newScsi(t, rw16(0x88, 3, 1), 512, true);
    uint64_t start = bench.pd().clock().nowUs();
    bench.pd().startSrb(r);
    while (controller().answers().commands(OPC_INB_SSP_ABORT) == 0 &&
           bench.pd().clock().nowUs() - start < 20000000) {
        bench.pd().runFor(10000);
    }
    uint64_t abortedAt = bench.pd().clock().nowUs() - start;
    EXPECT_GE(abortedAt, 4000000u);
    EXPECT_LE(abortedAt, 4000000u + c.usecsPerTick + 10000);
    if (c.answerAfterAbort) {
        bench.pd().runFor(100000);
        ASSERT_FALSE(r.completed());
        EXPECT_EQ(ssp.release(address), 1u);
    }
    while (!r.completed() && bench.pd().clock().nowUs() - start < 20000000) {
        bench.pd().runFor(10000);
    }
    ASSERT_TRUE(r.completed());
    uint64_t completedAt = r.completedAtUs - start;
    EXPECT_GE(completedAt, c.earliestUs);
    EXPECT_LE(completedAt, c.latestUs);
    EXPECT_EQ(r.srb.SrbStatus, 0x0B) << "SRB_STATUS_COMMAND_TIMEOUT";
    EXPECT_EQ(r.srb.ScsiStatus, 0);
    // Whatever the disk does now, the request ended once.
    ssp.release(address);
    bench.pd().runFor(3 * uint64_t(c.usecsPerTick));
    EXPECT_EQ(r.completions, 1u);
    EXPECT_EQ(controller().answers().commands(OPC_INB_SSP_ABORT), 1u);
    EXPECT_EQ(t->numberOutstandingIOs, 0u);
    EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SspTimeoutTest,
    ::testing::Values(
        TimeoutCase{"AbortEndsIt", 1000000, true, false, 4000000, 5010000},
        TimeoutCase{"AnsweredAfterTheAbort", 1000000, false, true, 4000000, 5200000},
        TimeoutCase{"NothingAnswersRecycledAfterSevenSeconds", 1000000, false, false, 7000000,
                    8010000},
        TimeoutCase{"QuarterSecondTickAbortEndsIt", 250000, true, false, 4000000, 4260000},
        TimeoutCase{"QuarterSecondTickRecycled", 250000, false, false, 7000000, 7260000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the first-load gate -----------------------------------------------------------------------

// Requests that arrive while the gate is closed wait without using up their
// retries, and go out in arrival order on the first tick after it opens.
TEST_F(SspTest, RequestsWaitForTheGateAndGoOutInOrder) {
    card()->cardFlags &= ~CARD_FLAG_CAN_SEND_IO;
    std::vector<SrbRecord*> srbs;
    for (int i = 0; i < 5; i++) {
        srbs.push_back(&newScsi(t, rw16(0x88, 50 + i, 1), 512, true));
        bench.pd().startSrb(*srbs.back());
    }
    ssp().clearRecords();
    bench.pd().runFor(6000000); // six ticks with the gate closed
    for (SrbRecord* r : srbs) {
        EXPECT_FALSE(r->completed());
    }
    EXPECT_TRUE(ssp().commands().empty());
    card()->cardFlags |= CARD_FLAG_CAN_SEND_IO;
    bench.pd().runFor(1100000);
    ASSERT_EQ(ssp().commands().size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(ssp().commands()[i].cdb[9], 50 + i);
        EXPECT_EQ(srbs[i]->srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
}

// A device that cannot take commands: requests wait on the recovery queue
// while it may come back, and are failed once it is gone.
TEST_F(SspTest, RequestsForADeviceThatIsNotOperational) {
    Device_t* d = t->pDevice;
    d->deviceState = DFL_DEVICE_STATE_PORT_IN_RESET;
    SrbRecord& r = newScsi(t, rw16(0x88, 1, 1), 512, true);
    bench.pd().startSrb(r);
    EXPECT_FALSE(r.completed());
    EXPECT_FALSE(dfl_list_empty(&root()->ioMgr.ioRecoveryQueue));
    d->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
    bench.pd().runFor(1100000);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);

    d->registered = 0;
    SrbRecord& gone = newScsi(t, rw16(0x88, 1, 1), 512, true);
    bench.pd().startSrb(gone);
    ASSERT_TRUE(gone.completed());
    EXPECT_EQ(gone.srb.SrbStatus, SRB_STATUS_NO_DEVICE);
    d->registered = 1;
}

// The queue walk keeps the next entry while it handles one; a handler that
// removes the device (an internal IDENTIFY given up on a disk whose resets
// are spent) flushes that same queue, which takes the kept entry away. The OS request behind it is
// finished once, as no device, and the walk does not touch it again.
TEST_F(SspTest, QueueWalkSurvivesAFlushOfTheEntryItKept) {
    Device_t* d = t->pDevice;
    d->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL; // the read waits on the recovery queue
    SrbRecord& r = newScsi(t, rw16(0x88, 1, 1), 512, true);
    bench.pd().startSrb(r);
    DflListEntry_t* q = &root()->ioMgr.ioRecoveryQueue;
    ASSERT_FALSE(dfl_list_empty(q));
    ASSERT_FALSE(r.completed());
    IORequest_t* identify = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(identify, nullptr);
    identify->internalRequest = 1;
    identify->requestType = DFL_SATA_REQUEST_PIO_IN;
    identify->completionCB = dfl_io_sata_identify_CB;
    identify->pDevice = d;
    identify->pPortContext = d->pPortContext;
    identify->valid = 1;
    identify->retryCount = 10; // its retries are spent
    identify->sataRequestBody.fis[2] = 0xEC;
    // An IDENTIFY goes to a SATA device; the record stands for one here.
    d->deviceType = DFL_DEVICE_TYPE_SATA;
    d->resetCount = 3; // the reset that would identify it again removes it
    dfl_list_insert_head(q, &identify->ListNodeIORequest);
    osi_start_queued_io(card(), q);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.completions, 1u);
    EXPECT_TRUE(dfl_list_empty(q));
}

} // namespace
