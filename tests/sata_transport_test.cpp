// SATA disks end to end through the transport: the SATA_START bytes of each
// command kind, one command in flight per disk (NCQ tags distinct, requests
// started in order), the completion by controller status with the retry and
// reset classes, SATA events, SATA_ABORT and its answer, and NCQ tags given
// back on every ending.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "io/sata/dfl_io_sata.h"
#include "io/sata/dfl_io_sata_identify.h"
#include "model/cdb.h"
#include "osi_card.h"
#include "support/sata.h"

using hbatest::SataTest;
using model::rw10;
using model::SataFault;
using standin::SrbRecord;

namespace {

class SataTransportTest : public SataTest {
  protected:
    void SetUp() override {
        model::SataDisk ncq = sataDisk(true, true, true);
        ncq.sectors = 0x20000000;                 // room for the LBA of the READ(10) below
        addDisk(0, ncq);                          // NCQ
        addDisk(1, sataDisk(false, true, true));  // 48-bit DMA
        addDisk(2, sataDisk(false, true, false)); // 48-bit PIO
        addDisk(3, sataDisk(false, false, true)); // 28-bit
        upSata();
        for (unsigned k = 0; k < disks.size(); k++) {
            ASSERT_NE(slot(k), nullptr) << "disk " << k << " is mapped";
        }
    }
    SrbRecord& read10(unsigned k, uint32_t lba, uint16_t blocks) {
        return scsi(k, rw10(0x28, lba, blocks), blocks * 512u, true);
    }
};

std::vector<uint8_t> bytes(const model::ElementRecord& e, unsigned from, unsigned n) {
    return hbatest::payloadBytes(e, from, n);
}

// The command message of each kind, as the controller took it: the ATA
// protocol word, the FIS, the data length and the list.
TEST_F(SataTransportTest, CommandBytesOfEachKind) {
    struct Case {
        const char* name;
        unsigned disk;
        std::vector<uint8_t> cdb;
        uint32_t length;
        uint32_t word3;
        std::vector<uint8_t> fis;
    };
    const Case cases[] = {
        {"READ(10) on an NCQ disk",
         0,
         {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x02, 0},
         0x102 * 512,
         0x00001D00,
         {0x27, 0x80, 0x60, 0x02, 0x78, 0x56, 0x34, 0x40, 0x12, 0,
          0,    0x01, 0,    0,    0,    0,    0,    0,    0,    0}},
        {"WRITE(10) with FUA on an NCQ disk",
         0,
         {0x2A, 0x08, 0, 0, 0, 9, 0, 0, 2, 0},
         1024,
         0x00001E00,
         {0x27, 0x80, 0x61, 0x02, 9, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"READ(10) on a DMA disk",
         1,
         {0x28, 0, 0, 0, 1, 0, 0, 0, 8, 0},
         4096,
         0x00001900,
         {0x27, 0x80, 0x25, 0, 0, 1, 0, 0x40, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}},
        {"WRITE(10) on a DMA disk",
         1,
         {0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0},
         512,
         0x00001A00,
         {0x27, 0x80, 0x35, 0, 7, 0, 0, 0x40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"READ(10) on a PIO disk",
         2,
         {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0},
         512,
         0x00001500,
         {0x27, 0x80, 0x24, 0, 3, 0, 0, 0x40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"WRITE(10) on a PIO disk",
         2,
         {0x2A, 0, 0, 0, 0, 3, 0, 0, 1, 0},
         512,
         0x00001600,
         {0x27, 0x80, 0x34, 0, 3, 0, 0, 0x40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"SYNCHRONIZE CACHE(10) on a 48-bit disk",
         1,
         {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0x00001000,
         {0x27, 0x80, 0xEA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"SYNCHRONIZE CACHE(10) on a 28-bit disk",
         3,
         {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0x00001000,
         {0x27, 0x80, 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = sataStarts().size();
        SrbRecord& r = runSrb(newScsi(slot(c.disk), c.cdb, c.length, c.cdb[0] == 0x28));
        ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS) << std::hex << senseCode(r);
        std::vector<model::ElementRecord> starts = sataStarts();
        ASSERT_EQ(starts.size(), before + 1);
        const model::ElementRecord& e = starts.back();
        EXPECT_EQ(header(e), 0x81002017u);
        EXPECT_EQ(word(e, 1), handle(c.disk));
        EXPECT_EQ(word(e, 2), c.length);
        EXPECT_EQ(word(e, 3), c.word3);
        EXPECT_EQ(bytes(e, 16, 20), c.fis);
        EXPECT_EQ(bytes(e, 36, 8), std::vector<uint8_t>(8, 0));
        if (c.length == 0) {
            EXPECT_EQ(bytes(e, 44, 16), std::vector<uint8_t>(16, 0)) << "no list without data";
        } else {
            EXPECT_EQ(word(e, 13), c.length) << "a direct element of the data length";
            EXPECT_EQ(word(e, 14), 0u);
        }
    }
}

// A non-NCQ disk gets one command at a time, in the order they came; an NCQ
// disk too, each with a tag of its own while it holds one.
TEST_F(SataTransportTest, OneCommandInFlightRequestsStartedInOrder) {
    for (unsigned k : {0u, 1u}) {
        SCOPED_TRACE(k == 0 ? "NCQ" : "non-NCQ");
        sata().disk(k).holdCompletions = true;
        size_t from = mark();
        std::vector<SrbRecord*> rs;
        for (uint32_t lba = 10; lba < 14; lba++) {
            rs.push_back(&newScsi(slot(k), rw10(0x28, lba, 1), 512, true));
            bench.pd().startSrb(*rs.back());
        }
        run(1000);
        ASSERT_EQ(commandsSince(from).size(), 1u) << "the others wait on the device";
        EXPECT_EQ(sataDevice(k)->numPendingIOs, 4u);
        for (unsigned n = 1; n <= 4; n++) {
            sata().release(k);
            run(1000);
            EXPECT_TRUE(rs[n - 1]->completed());
            ASSERT_EQ(commandsSince(from).size(), std::min(n + 1, 4u));
        }
        std::vector<model::SataCommandRecord> cmds = commandsSince(from);
        for (unsigned n = 0; n < 4; n++) {
            EXPECT_EQ(cmds[n].fis[4], 10 + n) << "started in order";
        }
        if (k == 0) {
            EXPECT_EQ(sataDevice(k)->satDevData.ncqTagBitmap, 0u) << "every tag given back";
        }
        sata().disk(k).holdCompletions = false;
        for (SrbRecord* r : rs) {
            EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
        }
    }
}

// ---- the completion by status ------------------------------------------------------------------

struct StatusCase {
    const char* name;
    SataFault fault;
    UCHAR srbStatus;
    uint32_t transferred; // of 4096 (a failure leaves the length as it was)
    unsigned commands;    // SATA_STARTs the read took
};

class SataStatusTest : public SataTransportTest,
                       public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SataStatusTest, ControllerStatusesEndTheRequestAsTheTableSays) {
    const StatusCase& c = GetParam();
    sata().addFault(1, c.fault);
    size_t from = mark();
    SrbRecord& r = read10(1, 40, 8);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
    EXPECT_EQ(r.srb.DataTransferLength, c.transferred);
    std::vector<model::SataCommandRecord> cmds = commandsSince(from);
    ASSERT_EQ(cmds.size(), c.commands);
    for (size_t n = 1; n < cmds.size(); n++) {
        EXPECT_NE(cmds[n].tag, cmds[n - 1].tag) << "re-posted with a new tag";
    }
    // The disk serves the next request.
    EXPECT_EQ(read10(1, 40, 8).srb.SrbStatus, SRB_STATUS_SUCCESS);
}

StatusCase status(const char* name, SataFault f, UCHAR srb, uint32_t moved, unsigned commands) {
    return StatusCase{name, std::move(f), srb, moved, commands};
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SataStatusTest,
    ::testing::Values(
        status("Success", SataFault::delayed(0, 0), SRB_STATUS_SUCCESS, 4096, 1),
        status("AbortedWithoutAbort", SataFault::controller(1), SRB_STATUS_SELECTION_TIMEOUT, 4096,
               1),
        status("UnderflowWithResidual", SataFault::controller(3, 1024), SRB_STATUS_DATA_OVERRUN,
               3072, 1),
        status("NoDevice", SataFault::controller(7), SRB_STATUS_NO_DEVICE, 4096, 1),
        status("RetryClassRetried", SataFault::controller(14, 0, 2), SRB_STATUS_SUCCESS, 4096, 3),
        status("RetryClassGivenUp", SataFault::controller(22, 0, 4), SRB_STATUS_SELECTION_TIMEOUT,
               4096, 4),
        status("UnknownStatus", SataFault::controller(40), SRB_STATUS_SELECTION_TIMEOUT, 4096, 1),
        status("DeviceErrorReturnsAFis", SataFault::error(0x04),
               SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 4096, 1)),
    [](const auto& info) { return std::string(info.param.name); });

// The reset class: two error retries, then the device is hard reset and
// every request of it ends with a bus reset; 19 also takes the device out
// of service, 31 does not, until the reset completes.
class SataResetClassTest : public SataTransportTest,
                           public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SataResetClassTest, RetriesTwiceThenResetsTheDevice) {
    uint32_t st = GetParam();
    sata().addFault(1, SataFault::controller(st, 0, 3).onCommand(0x25));
    sata().addFault(1, SataFault::held().onCommand(0x35));
    // A write held at the disk first, so that the reads wait behind it.
    SrbRecord& held = newScsi(slot(1), rw10(0x2A, 1, 1), 512, false);
    bench.pd().startSrb(held);
    run(500);
    SrbRecord& r = newScsi(slot(1), rw10(0x28, 2, 1), 512, true);
    SrbRecord& behind = newScsi(slot(1), rw10(0x28, 3, 1), 512, true);
    bench.pd().startSrb(r);
    bench.pd().startSrb(behind);
    size_t from = mark();
    size_t resets = domain().phyControls().size();
    Device_t* d = sataDevice(1);
    sata().release(1u);
    run(5000);
    ASSERT_TRUE(held.completed());
    EXPECT_EQ(held.srb.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(commandsSince(from).size(), 3u) << "the read and its two retries";
    ASSERT_TRUE(behind.completed());
    EXPECT_EQ(behind.srb.SrbStatus, SRB_STATUS_BUS_RESET) << "flushed with the device";
    ASSERT_EQ(domain().phyControls().size(), resets + 1);
    EXPECT_EQ(domain().phyControls()[resets].phy, disks[1].phy);
    // The reset completes: the disk is back in service and serves again; 19
    // had taken it out of service, so only 19 sets the controller's state 1.
    EXPECT_EQ(d->deviceState, 1u);
    size_t backToService = 0;
    for (const model::DeviceStateRecord& s : domain().deviceStates()) {
        backToService += s.handle == d->registeredDeviceId && s.state == 1 ? 1 : 0;
    }
    EXPECT_EQ(backToService, st == 19 ? 1u : 0u);
    SrbRecord& again = newScsi(slot(1), rw10(0x28, 4, 1), 512, true);
    bench.pd().startSrb(again);
    run(500);
    ASSERT_TRUE(again.completed());
    EXPECT_EQ(again.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SataResetClassTest, ::testing::Values(19u, 31u));

// ---- events, abort, NCQ tags -------------------------------------------------------------------

struct EventCase {
    uint32_t event;
    UCHAR srbStatus;
    bool hardReset;
};

class SataEventTest : public SataTransportTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(SataEventTest, AbortsOrResetsOrEndsTheRequest) {
    const EventCase& c = GetParam();
    Device_t* d = sataDevice(1);
    sata().addFault(1, SataFault::raise(c.event).onCommand(0x25));
    size_t resets = domain().phyControls().size();
    SrbRecord& r = newScsi(slot(1), rw10(0x28, 5, 1), 512, true);
    SrbRecord& next = newScsi(slot(1), rw10(0x28, 6, 1), 512, true);
    bench.pd().startSrb(r);
    bench.pd().startSrb(next);
    run(5000);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
    EXPECT_EQ(domain().phyControls().size() > resets, c.hardReset);
    if (c.event == 14) {
        ASSERT_GE(sata().aborts().size(), 2u);
        EXPECT_EQ(sata().aborts()[0].scope, 0u) << "the request's own abort first";
        EXPECT_EQ(sata().aborts()[1].scope, 1u) << "then the device's";
    }
    ASSERT_TRUE(next.completed());
    if (c.hardReset) {
        EXPECT_EQ(next.srb.SrbStatus, SRB_STATUS_BUS_RESET) << "flushed with the device";
    } else {
        EXPECT_EQ(next.srb.SrbStatus, SRB_STATUS_SUCCESS) << "the request behind it went on";
        EXPECT_EQ(d->numPendingIOs, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, SataEventTest,
                         ::testing::Values(EventCase{14, SRB_STATUS_BUS_RESET, true},
                                           EventCase{19, SRB_STATUS_BUS_RESET, true},
                                           EventCase{70, SRB_STATUS_NO_DEVICE, false}));

TEST_F(SataTransportTest, EventsWithoutRequestOrDevice) {
    // An event naming no request and no device only logs.
    std::vector<uint8_t> p = hbatest::iombPayload({0, 35, 0, 0x7777});
    EXPECT_EQ(dfl_io_sata_event_rsp(root(), p.data()), 1u);
    EXPECT_TRUE(logged("dfl_io_sata_event_rsp: No device found\n"));
    // Ignored events change nothing.
    SrbRecord& r = read10(1, 1, 1);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    std::vector<uint8_t> stale = hbatest::iombPayload({0xFFFF, 2, 0, handle(1)});
    EXPECT_EQ(dfl_io_sata_event_rsp(root(), stale.data()), 1u) << "a tag naming no request";
    EXPECT_TRUE(logged("dfl_io_sata_event_rsp: error, pIoRequest == NULL.\n"));
}

// An event that ends a request (no device of its handle, or a code of no
// class) is no completion: the SRB ends only once the controller gives the
// command back after an abort of it. Here the event comes before the
// controller has even taken the command from its queue, and the READ's
// data lands in the SRB's buffer while the SRB is still ours; the request
// behind it goes once the abort is answered.
TEST_F(SataTransportTest, EventEndsARequestOnlyOnceTheControllerGivesItBack) {
    for (bool ownHandle : {false, true}) {
        SCOPED_TRACE(ownHandle);
        Device_t* d = sataDevice(1);
        size_t abortsBefore = sata().aborts().size();
        unsigned queue = d->inboundQueueNum;
        controller().queues().setStalled(queue, true);
        SrbRecord& r = newScsi(slot(1), rw10(0x28, 5, 8), 8 * 512, true);
        SrbRecord& next = newScsi(slot(1), rw10(0x28, 6, 1), 512, true);
        bench.pd().startSrb(r);
        bench.pd().startSrb(next);
        run(500);
        IORequest_t* pRequest =
            DFL_CONTAINER_OF(d->pendingIOs.flink, IORequest_t, ListNodeIORequest);
        uint32_t tag = pRequest->hostTag;
        model::OutboundMessage m;
        m.opcode = 14;
        m.payload =
            hbatest::iombPayload({tag, ownHandle ? 70u : 14u, 0, ownHandle ? handle(1) : 0xDEADu});
        controller().queues().post(d->outboundQueueNum, m);
        run(500);
        EXPECT_FALSE(r.completed()) << "the controller has not even taken the command";

        controller().queues().setStalled(queue, false);
        run(5000);
        EXPECT_EQ(bench.violations(), "") << "no DMA into the buffer of a completed SRB";
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_NO_DEVICE);
        ASSERT_EQ(sata().aborts().size(), abortsBefore + 1);
        EXPECT_EQ(sata().aborts().back().scope, 0u);
        EXPECT_EQ(sata().aborts().back().abortTag, tag);
        ASSERT_TRUE(next.completed()) << "the request behind it went on";
        EXPECT_EQ(next.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
        EXPECT_EQ(d->numPendingIOs, 0u);
    }
}

TEST_F(SataTransportTest, AbortNamesTheRequestAndItsAnswerStartsTheNext) {
    sata().addFault(1, SataFault::held(model::SataHold::Forever).onCommand(0x25));
    SrbRecord& r = newScsi(slot(1), rw10(0x28, 5, 1), 512, true);
    bench.pd().startSrb(r);
    run(500);
    IORequest_t* pRequest =
        DFL_CONTAINER_OF(sataDevice(1)->pendingIOs.flink, IORequest_t, ListNodeIORequest);
    u32 tag = pRequest->hostTag;
    pRequest->abortAction = RETRY_AFTER_ABORT;
    ASSERT_EQ(dfl_io_sata_abort(root(), sataDevice(1), 0, pRequest), 0u);
    run(2000);
    std::vector<model::ElementRecord> aborts = consumed(24);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(header(aborts[0]), 0x81002018u);
    EXPECT_EQ(word(aborts[0], 1), handle(1));
    EXPECT_EQ(word(aborts[0], 2), tag);
    EXPECT_EQ(word(aborts[0], 3), 0u);
    ASSERT_TRUE(r.completed()) << "retried after the abort";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // Scope 1 names no request.
    ASSERT_EQ(dfl_io_sata_abort(root(), sataDevice(1), 1, nullptr), 0u);
    run(1000);
    aborts = consumed(24);
    ASSERT_EQ(aborts.size(), 2u);
    EXPECT_EQ(word(aborts[1], 2), 0u);
    EXPECT_EQ(word(aborts[1], 3), 1u);
    // An answer naming anything but a live abort request is dropped.
    std::vector<uint8_t> stray = hbatest::iombPayload({tag, 0, 0});
    EXPECT_EQ(dfl_io_sata_abort_rsp(root(), stray.data()), 1u);
    EXPECT_EQ(dfl_io_sata_abort(root(), nullptr, 0, pRequest), 1u);
    EXPECT_EQ(dfl_io_sata_abort(root(), sataDevice(1), 2, pRequest), 1u);
    EXPECT_EQ(dfl_io_sata_abort(root(), sataDevice(1), 0, nullptr), 1u);
}

// A request that times out leaves its device with its NCQ tag given back:
// forty time-outs later the disk still serves I/O.
TEST_F(SataTransportTest, NcqTagsComeBackWhateverEndsTheRequest) {
    sata().addFault(0, SataFault::held(model::SataHold::Forever, 40).onCommand(0x60));
    for (int n = 0; n < 40; n++) {
        SrbRecord& r = newScsi(slot(0), rw10(0x28, 1, 1), 512, true);
        bench.pd().startSrb(r);
        for (int t = 0; t < 10 && !r.completed(); t++) {
            ticks(1);
        }
        ASSERT_TRUE(r.completed()) << "time-out " << n;
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_COMMAND_TIMEOUT);
    }
    EXPECT_EQ(sataDevice(0)->satDevData.ncqTagBitmap, 0u);
    EXPECT_EQ(read10(0, 1, 1).srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// Requests that run over six seconds on one disk: only the first is with
// the controller, and it alone is aborted, to end as a command time-out;
// those waiting behind it are handed back busy, for the port driver to send
// again, and an internal request among them is failed and named in its line.
TEST_F(SataTransportTest, OnlyTheHeadIsAbortedTheRequestsBehindItComeBackBusy) {
    sata().disk(1).holdCompletions = true;
    std::vector<SrbRecord*> srbs;
    for (uint32_t i = 0; i < 3; i++) {
        srbs.push_back(&newScsi(slot(1), rw10(0x28, 8 * i, 1), 512, true));
        bench.pd().startSrb(*srbs.back());
    }
    Device_t* d = sataDevice(1);
    ASSERT_EQ(dfl_io_sata_identify_send(root(), d), 0u);
    ASSERT_EQ(d->numPendingIOs, 4u);
    const IORequest_t* pIdentify =
        DFL_CONTAINER_OF(d->pendingIOs.blink, IORequest_t, ListNodeIORequest);
    ASSERT_EQ(pIdentify->internalRequest, 1u);
    size_t sent = sata().commands().size();
    ticks(6);
    gDebgLevel = 4;
    bench.pd().clearDebug();
    for (SrbRecord* r : srbs) {
        EXPECT_FALSE(r->completed()) << "nothing has reached six seconds yet";
    }
    ticks(1);
    EXPECT_FALSE(srbs[0]->completed());
    for (unsigned i = 1; i < 3; i++) {
        ASSERT_TRUE(srbs[i]->completed()) << i;
        EXPECT_EQ(srbs[i]->completions, 1u);
        EXPECT_EQ(srbs[i]->srb.SrbStatus, SRB_STATUS_BUSY) << i;
        EXPECT_EQ(srbs[i]->srb.ScsiStatus, 0u) << i;
    }
    char line[160];
    std::snprintf(line, sizeof(line),
                  "HwTimerPendingIoTimeoutCheck: SATA, should not happen, pIoRequest=0x%08x, "
                  "command=0x%x.\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pIdentify)), 0xECu);
    EXPECT_TRUE(bench.pd().debugContains(line)) << bench.pd().debugText();
    EXPECT_EQ(d->numPendingIOs, 0u);
    // No command went out for the requests that waited.
    EXPECT_EQ(sata().commands().size(), sent + 1);
    run(2000);
    EXPECT_EQ(sata().aborts().size(), 1u);
    for (unsigned n = 0; n < 4 && !srbs[0]->completed(); n++) {
        ticks(1);
    }
    ASSERT_TRUE(srbs[0]->completed());
    EXPECT_EQ(srbs[0]->completions, 1u);
    EXPECT_EQ(srbs[0]->srb.SrbStatus, SRB_STATUS_COMMAND_TIMEOUT);
    sata().disk(1).holdCompletions = false;
    EXPECT_EQ(read10(1, 1, 1).srb.SrbStatus, SRB_STATUS_SUCCESS);
}

} // namespace
