// SSP events about outstanding requests, aborts inside the controller and
// the task-management functions, end to end: the controller model raises
// the event, the driver asks the target about the task, aborts it or
// resets the device, and the SRB ends the way the event's class says.
// Answers that are short, late, duplicated or name another request change
// nothing they do not own.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "io/dfl_io.h"
#include "io/dfl_io_ssp.h"
#include "io/dfl_io_start.h"
#include "model/cdb.h"
#include "model/ssp_answer.h"
#include "support/disks.h"
#include "support/found.h"

using hbatest::diskAddress;
using hbatest::DiskTest;
using model::rw16;
using model::SspFault;
using model::SspHold;
using model::TmFault;
using standin::SrbRecord;

namespace {

constexpr uint8_t kQueryTask = 0x80;
constexpr uint8_t kAbortTask = 0x01;

class SspEventTest : public DiskTest {
  protected:
    void SetUp() override {
        up();
        t = mapDisk(0);
        ASSERT_NE(t, nullptr);
        address = diskAddress(0);
        ssp().clearRecords();
        controller().domain().clearRecords();
    }
    model::SspTargets& ssp() { return controller().ssp(); }
    model::Domain& domain() { return controller().domain(); }
    Device_t* device() { return t->pDevice; }

    // A READ whose command the controller holds, with an event about it.
    SrbRecord& heldRead(uint32_t event) {
        ssp().addFault(address, SspFault::withEvent(event, SspHold::UntilReleased));
        SrbRecord& r = newScsi(t, rw16(0x88, 16, 1), 512, true);
        bench.pd().startSrb(r);
        bench.pd().runFor(2000);
        return r;
    }
    // A READ the controller holds, without an event.
    SrbRecord& held() {
        ssp().addFault(address, SspFault::held(SspHold::UntilReleased));
        SrbRecord& r = newScsi(t, rw16(0x88, 16, 1), 512, true);
        bench.pd().startSrb(r);
        bench.pd().runFor(2000);
        return r;
    }
    uint32_t outstandingTag() {
        std::vector<model::SspOutstanding> o = ssp().outstanding(address);
        EXPECT_EQ(o.size(), 1u);
        return o.empty() ? 0 : o[0].tag;
    }
    std::vector<model::SspTaskRecord> tasks(uint8_t function) {
        std::vector<model::SspTaskRecord> out;
        for (const model::SspTaskRecord& k : ssp().tasks()) {
            if (k.function == function) {
                out.push_back(k);
            }
        }
        return out;
    }
    unsigned hardResets() { return hbatest::phyOperations(domain(), 2); }
    size_t freeRequests() { return hbatest::listLength(&root()->ioMgr.freeIORequestList); }

    Target_t* t = nullptr;
    uint64_t address = 0;
};

// Events 2 and 54 are only logged: no task query, the request keeps
// waiting for its completion and ends with it.
TEST_F(SspEventTest, IgnoredEventsChangeNothing) {
    for (uint32_t event : {2u, 54u}) {
        SCOPED_TRACE(event);
        ssp().clearRecords();
        SrbRecord& r = heldRead(event);
        EXPECT_FALSE(r.completed());
        EXPECT_TRUE(ssp().tasks().empty());
        EXPECT_EQ(device()->numPendingIOs, 1u);
        EXPECT_EQ(ssp().release(address), 1u);
        waitFor(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(device()->numPendingIOs, 0u);
    }
}

// The retry class asks the target about the task with QUERY TASK: the
// message names the device by its handle, the managed request by its tag,
// with task-management flags 2 (word 6 bit 4).
TEST_F(SspEventTest, RetryClassSendsQueryTaskForTheRequest) {
    for (uint32_t event : {14u, 15u, 16u, 17u, 18u, 20u, 21u, 23u, 25u, 26u, 38u, 39u, 40u, 48u,
                           49u, 50u, 52u, 53u}) {
        SCOPED_TRACE(event);
        ssp().clearRecords();
        SrbRecord& r = heldRead(event);
        uint32_t tag = outstandingTag();
        std::vector<model::SspTaskRecord> q = tasks(kQueryTask);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].managedTag, tag);
        EXPECT_EQ(q[0].handle, device()->registeredDeviceId);
        EXPECT_EQ(q[0].flagsWord, 0x10u);
        EXPECT_TRUE(q[0].held);
        EXPECT_EQ(q[0].responseCode, 0x08);
        // The target holds the task: nothing more is sent, the request waits.
        EXPECT_TRUE(tasks(kAbortTask).empty());
        EXPECT_TRUE(ssp().aborts().empty());
        EXPECT_FALSE(r.completed());
        ssp().release(address);
        waitFor(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// What follows the target's answer to QUERY TASK, by its response code:
// 0x08 holds the task (nothing more); 0x00 does not (ABORT TASK, whose
// answer makes the controller abort the request, which is retried); any
// other code resets the device before ABORT TASK.
struct QueryCase {
    const char* name;
    uint8_t code;
    bool abortTask;
    bool hardReset;
};

class QueryAnswerTest : public SspEventTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryAnswerTest, ResponseCodeDecidesWhatFollows) {
    const QueryCase& c = GetParam();
    TmFault f;
    f.function = kQueryTask;
    f.responseCode = c.code;
    ssp().addTmFault(address, f);
    SrbRecord& r = heldRead(14);
    ASSERT_FALSE(ssp().commands().empty());
    uint32_t tag = ssp().commands().front().tag;
    bench.pd().runFor(5000);
    ASSERT_EQ(tasks(kQueryTask).size(), 1u);
    EXPECT_EQ(hardResets(), c.hardReset ? 1u : 0u);
    if (!c.abortTask) {
        EXPECT_TRUE(tasks(kAbortTask).empty());
        EXPECT_TRUE(ssp().aborts().empty());
        ssp().release(address);
        waitFor(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        return;
    }
    std::vector<model::SspTaskRecord> a = tasks(kAbortTask);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].managedTag, tag);
    ASSERT_EQ(ssp().aborts().size(), 1u) << "the controller aborts the request";
    EXPECT_EQ(ssp().aborts()[0].scope, 0u);
    EXPECT_EQ(ssp().aborts()[0].abortTag, tag);
    // Aborted, it is requeued and goes out again with a fresh tag.
    waitFor(r, 10000000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_NE(ssp().commands().back().tag, tag);
    EXPECT_EQ(ssp().commands().back().cdb[0], 0x88);
    if (c.hardReset) {
        EXPECT_EQ(device()->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL))
            << "back after its reset";
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, QueryAnswerTest,
                         ::testing::Values(QueryCase{"Succeeded", 0x08, false, false},
                                           QueryCase{"Complete", 0x00, true, false},
                                           QueryCase{"Failed", 0x05, true, true},
                                           QueryCase{"NotSupported", 0x04, true, true}),
                         [](const ::testing::TestParamInfo<QueryCase>& i) { return i.param.name; });

// An answer to QUERY TASK without usable response data is a function that
// failed: the device is reset and the task aborted. Nothing is read past
// what the message holds.
struct ShortCase {
    const char* name;
    TmFault::Iu iu;
    std::optional<uint32_t> status;
};

class ShortQueryAnswerTest : public SspEventTest,
                             public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortQueryAnswerTest, IsAFailedFunction) {
    const ShortCase& c = GetParam();
    TmFault f;
    f.function = kQueryTask;
    f.iu = c.iu;
    f.controllerStatus = c.status;
    ssp().addTmFault(address, f);
    SrbRecord& r = heldRead(14);
    bench.pd().runFor(5000);
    EXPECT_EQ(hardResets(), 1u);
    EXPECT_EQ(tasks(kAbortTask).size(), 1u);
    waitFor(r, 10000000);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShortQueryAnswerTest,
    ::testing::Values(ShortCase{"NoIu", TmFault::Iu::None, {}},
                      ShortCase{"BelowHeader", TmFault::Iu::Short, {}},
                      ShortCase{"NoResponseData", TmFault::Iu::NoResponseData, {}},
                      ShortCase{"ResponseBeyondParam", TmFault::Iu::LengthBeyondParam, {}},
                      ShortCase{"ControllerStatus", TmFault::Iu::Normal, 14u}),
    [](const ::testing::TestParamInfo<ShortCase>& i) { return i.param.name; });

// ABORT TASK answered, whatever the code, while the managed request is
// still outstanding: the controller aborts it, up to five times; the next
// time the request is failed.
TEST_F(SspEventTest, AbortTaskAbortsTheRequestUpToFiveTimes) {
    ssp().disk(address).ignoreAborts = true;
    TmFault f;
    f.function = kQueryTask;
    f.responseCode = 0x00;
    f.count = 0;
    ssp().addTmFault(address, f);
    SrbRecord& r = heldRead(14);
    uint32_t tag = outstandingTag();
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(ssp().event(tag, 14));
        bench.pd().runFor(5000);
    }
    EXPECT_EQ(tasks(kAbortTask).size(), 6u);
    ASSERT_EQ(ssp().aborts().size(), 5u);
    for (const model::SspAbortRecord& a : ssp().aborts()) {
        EXPECT_EQ(a.abortTag, tag);
    }
    ASSERT_TRUE(r.completed()) << "the sixth abort fails it";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(device()->numPendingIOs, 0u);
}

// Events 19 and 36 reset the device and flush it: started requests wait on
// the abort queue for the controller to give them back, then end with
// (IOFailed, 0), which the port driver retries as busy.
TEST_F(SspEventTest, ResetClassResetsTheDeviceAndFlushesIt) {
    for (uint32_t event : {19u, 36u}) {
        SCOPED_TRACE(event);
        ssp().clearRecords();
        domain().clearRecords();
        SrbRecord& other = held();
        SrbRecord& r = heldRead(event);
        EXPECT_EQ(hardResets(), 1u);
        ASSERT_FALSE(ssp().aborts().empty());
        EXPECT_EQ(ssp().aborts()[0].scope, 1u);
        waitFor(r, 5000000);
        waitFor(other, 5000000);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUSY);
        EXPECT_EQ(other.srb.SrbStatus, SRB_STATUS_BUSY);
        EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
        // The port's reset completes and the disk serves again.
        bench.pd().runFor(3000000);
        EXPECT_EQ(device()->deviceState, static_cast<u32>(DFL_DEVICE_STATE_OPERATIONAL));
        SrbRecord& again = run(newScsi(t, rw16(0x88, 16, 1), 512, true));
        EXPECT_EQ(again.srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
}

// An event of no class fails the request at once, off its device's list.
TEST_F(SspEventTest, UnknownEventFailsTheRequest) {
    SrbRecord& r = heldRead(99);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(device()->numPendingIOs, 0u);
    EXPECT_TRUE(dfl_list_empty(&device()->pendingIOs));
}

// An event naming a handle of no registered device ends the request with
// "no device"; one naming a tag that holds no SSP request of ours changes
// nothing.
TEST_F(SspEventTest, EventForNoDeviceOrNoRequest) {
    SrbRecord& r = held();
    uint32_t tag = outstandingTag();
    // Tags outside the table, of no request, and of a command request.
    IORequest_t* pCommand = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(pCommand, nullptr);
    pCommand->internalRequest = 1;
    pCommand->valid = 1;
    pCommand->requestType = DFL_IO_REQUEST_CMD;
    for (uint32_t other : {0u, 0x10000u, 0xFFFFFFFFu, 0x1234u, pCommand->hostTag}) {
        ssp().rawEvent(other, 99, 0, device()->registeredDeviceId);
        bench.pd().runFor(1000);
    }
    EXPECT_EQ(pCommand->valid, 1);
    EXPECT_EQ(dfl_io_request_of_tag(root(), pCommand->hostTag), pCommand);
    EXPECT_FALSE(r.completed());
    dfl_io_put_iorequest(root(), pCommand);

    ssp().rawEvent(tag, 14, 0, 0xDEAD);
    bench.pd().runFor(1000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(ssp().tasks().empty());
    EXPECT_EQ(device()->numPendingIOs, 0u);
}

// An event that ends a request (no device of its handle, or a code of no
// class) is no completion: the controller still holds the command and may
// still move its data. The SRB ends only once the controller gives the
// command back after an abort of that one request: here the event comes
// before the controller has even taken the command from its queue, and the
// READ's data lands in the SRB's buffer while the SRB is still ours.
TEST_F(SspEventTest, EventEndsARequestOnlyOnceTheControllerGivesItBack) {
    struct Case {
        uint32_t event;
        bool ownHandle;
        UCHAR status;
    };
    for (const Case& c :
         {Case{99, true, SRB_STATUS_SELECTION_TIMEOUT}, Case{14, false, SRB_STATUS_NO_DEVICE}}) {
        SCOPED_TRACE(c.event);
        ssp().clearRecords();
        unsigned queue = device()->inboundQueueNum;
        controller().queues().setStalled(queue, true);
        SrbRecord& r = newScsi(t, rw16(0x88, 16, 8), 8 * 512, true);
        bench.pd().startSrb(r);
        bench.pd().runFor(1000);
        ASSERT_EQ(device()->numPendingIOs, 1u);
        IORequest_t* pRequest =
            DFL_CONTAINER_OF(device()->pendingIOs.flink, IORequest_t, ListNodeIORequest);
        uint32_t tag = pRequest->hostTag;
        ssp().rawEvent(tag, c.event, 0, c.ownHandle ? device()->registeredDeviceId : 0xDEAD);
        bench.pd().runFor(1000);
        EXPECT_FALSE(r.completed()) << "the controller has not even taken the command";
        EXPECT_EQ(device()->numPendingIOs, 0u);

        controller().queues().setStalled(queue, false);
        bench.pd().runFor(10000);
        EXPECT_EQ(bench.violations(), "") << "no DMA into the buffer of a completed SRB";
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, c.status);
        ASSERT_EQ(ssp().aborts().size(), 1u);
        EXPECT_EQ(ssp().aborts()[0].scope, 0u);
        EXPECT_EQ(ssp().aborts()[0].abortTag, tag);
        EXPECT_EQ(ssp().aborts()[0].handle, device()->registeredDeviceId);
        EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
    }
    // A command the controller keeps (it ignores the abort) keeps its SRB
    // until the controller answers it.
    ssp().disk(address).ignoreAborts = true;
    SrbRecord& r = held();
    ssp().rawEvent(outstandingTag(), 99, 0, device()->registeredDeviceId);
    bench.pd().runFor(100000);
    EXPECT_FALSE(r.completed());
    EXPECT_EQ(ssp().release(address), 1u);
    waitFor(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A retry-class event about a request already being aborted (a device
// flush marked it) asks nothing and leaves the ending its abort chose.
TEST_F(SspEventTest, EventAboutAnAbortedRequestKeepsItsAbort) {
    ssp().disk(address).ignoreAborts = true;
    SrbRecord& r = held();
    uint32_t tag = outstandingTag();
    dfl_io_complete_one_device_all_io(root(), device(), IOBusReset);
    IORequest_t* pRequest = dfl_io_request_of_tag(root(), tag);
    ASSERT_NE(pRequest, nullptr);
    ASSERT_EQ(pRequest->ioAborted, 1);
    ASSERT_TRUE(ssp().event(tag, 14));
    bench.pd().runFor(2000);
    EXPECT_TRUE(ssp().tasks().empty());
    EXPECT_EQ(pRequest->abortAction, COMPLETE_AFTER_ABORT);
    ssp().release(address);
    waitFor(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUS_RESET) << "the flush's status";
}

// ---- answers that do not fit -------------------------------------------------------------------

// A duplicated, late or stray abort answer gives back only the abort
// request it names, once.
TEST_F(SspEventTest, AbortAnswersReleaseOnlyTheirOwnRequest) {
    controller().answers().knobs(OPC_INB_SSP_ABORT).duplicates = 1;
    controller().answers().knobs(OPC_INB_SSP_ABORT).delayUs = 30000;
    SrbRecord& r = held();
    uint32_t tag = outstandingTag();
    EXPECT_EQ(dfl_io_ssp_abort(root(), device(), 0, dfl_io_request_of_tag(root(), tag)), 0u);
    bench.pd().runFor(50000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));

    // An answer naming another request's tag leaves that request alone.
    SrbRecord& other = held();
    uint32_t otherTag = outstandingTag();
    controller().answers().knobs(OPC_INB_SSP_ABORT).duplicates = 0;
    controller().answers().knobs(OPC_INB_SSP_ABORT).tag = otherTag;
    EXPECT_EQ(dfl_io_ssp_abort(root(), device(), 1, nullptr), 0u);
    ssp().disk(address).ignoreAborts = true;
    bench.pd().runFor(50000);
    EXPECT_FALSE(other.completed());
    EXPECT_EQ(dfl_io_request_of_tag(root(), otherTag)->valid, 1);
    ssp().release(address);
    waitFor(other);
    EXPECT_TRUE(other.completed());
}

// Abort arguments: a scope other than 0 and 1, no device, no request for
// scope 0: refused with nothing sent.
TEST_F(SspEventTest, AbortWithBadArgumentsSendsNothing) {
    unsigned before = controller().answers().commands(OPC_INB_SSP_ABORT);
    EXPECT_EQ(dfl_io_ssp_abort(root(), device(), 2, nullptr), 1u);
    EXPECT_EQ(dfl_io_ssp_abort(root(), nullptr, 1, nullptr), 1u);
    EXPECT_EQ(dfl_io_ssp_abort(root(), device(), 0, nullptr), 1u);
    bench.pd().runFor(1000);
    EXPECT_EQ(controller().answers().commands(OPC_INB_SSP_ABORT), before);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));
}

// A duplicated task-management answer finishes its request once; a late
// one, after the managed request completed, aborts nothing; one carrying a
// tag that names nothing is ignored.
TEST_F(SspEventTest, TaskManagementAnswersChangeOnlyWhatTheyOwn) {
    TmFault f;
    f.function = kQueryTask;
    f.responseCode = 0x00;
    f.count = 0;
    ssp().addTmFault(address, f);
    model::AnswerKnobs& tm = controller().answers().knobs(OPC_INB_SSP_INI_TM_START);

    // Late: the request completes before the answer to its query arrives.
    tm.delayUs = 100000;
    SrbRecord& r = heldRead(14);
    ssp().release(address);
    waitFor(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    bench.pd().runFor(200000);
    EXPECT_TRUE(tasks(kAbortTask).empty()) << "its tag no longer names it";
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));

    // Duplicated: one ABORT TASK, the request back in the pool once.
    tm.delayUs = 0;
    tm.duplicates = 1;
    ssp().clearRecords();
    SrbRecord& d = heldRead(14);
    bench.pd().runFor(5000);
    EXPECT_EQ(tasks(kQueryTask).size(), 1u);
    EXPECT_EQ(tasks(kAbortTask).size(), 1u);
    waitFor(d, 10000000);
    EXPECT_EQ(d.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE));

    // A tag of nothing: the answer is dropped, the managed request untouched.
    tm.duplicates = 0;
    tm.tag = 0x7777;
    ssp().clearRecords();
    SrbRecord& w = heldRead(14);
    bench.pd().runFor(5000);
    EXPECT_TRUE(tasks(kAbortTask).empty());
    EXPECT_FALSE(w.completed());
    EXPECT_EQ(device()->numPendingIOs, 2u) << "the request and its unanswered query";
    ssp().release(address);
    waitFor(w);
    EXPECT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// ---- internal commands -------------------------------------------------------------------------

// The three internal commands as the controller sees them: no data, the
// flags word of each, its CDB, the request's own tag, and the device's
// queue pair whatever the pool record carried from its last use.
TEST_F(SspEventTest, InternalCommandsGoOutAsTheSweepsNeedThem) {
    struct Case {
        const char* name;
        u32 (*send)(DflRoot_t*, Device_t*, IORequest_t*);
        uint32_t flags;
        std::vector<uint8_t> cdb;
    };
    const Case cases[] = {
        {"TEST UNIT READY", dfl_io_sas_internal_test_unit_ready, 0x000, {0, 0, 0, 0, 0, 0}},
        {"START STOP UNIT",
         dfl_io_sas_internal_start_stop_unit,
         0x200,
         {0x1B, 0x01, 0x00, 0x00, 0x01, 0x00}},
        {"SYNCHRONIZE CACHE(10)",
         dfl_io_sas_internal_synchronize_cache_10,
         0x200,
         {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ssp().clearRecords();
        IORequest_t* pRequest = dfl_io_get_iorequest(root(), nullptr);
        ASSERT_NE(pRequest, nullptr);
        pRequest->inboundQueueIndex = 7;
        pRequest->outboundQueueIndex = 9;
        u32 tag = pRequest->hostTag;
        ASSERT_EQ(c.send(root(), device(), pRequest), 0u);
        bench.pd().runFor(2000);
        ASSERT_EQ(ssp().commands().size(), 1u);
        const model::SspCommandRecord& k = ssp().commands()[0];
        EXPECT_EQ(k.tag, tag);
        EXPECT_EQ(k.handle, device()->registeredDeviceId);
        EXPECT_EQ(k.dataLength, 0u);
        EXPECT_EQ(k.directionWord, c.flags);
        EXPECT_EQ(k.sglElements, 0u);
        std::vector<uint8_t> cdb(k.cdb.begin(), k.cdb.end());
        std::vector<uint8_t> want = c.cdb;
        want.resize(16, 0);
        EXPECT_EQ(cdb, want);
        EXPECT_EQ(freeRequests(), static_cast<size_t>(DFL_IO_POOL_SIZE)) << "given back";
    }
    EXPECT_EQ(ssp().disk(address).unit.syncs, 1u);
}

TEST(FrameCopy, CopiesOnlyBelowTheLimitAndFromASource) {
    std::vector<u8> source(5000, 0xAB);
    std::vector<u8> out(5000, 0);
    dfl_sasata_copy_frame_bytes(source.data(), 24, out.data(), 4096);
    EXPECT_EQ(out[0], 0);
    dfl_sasata_copy_frame_bytes(nullptr, 0, out.data(), 16);
    EXPECT_EQ(out[0], 0);
    dfl_sasata_copy_frame_bytes(source.data(), 24, out.data(), 4095);
    EXPECT_EQ(out[4094], 0xAB);
    EXPECT_EQ(out[4095], 0);
}

} // namespace
