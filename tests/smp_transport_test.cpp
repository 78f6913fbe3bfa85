// The SMP transport end to end: the SMP_REQUEST bytes of each function as
// the controller took them, the completion filter's refusals, the retry
// budget with re-issue under the same tag, the time-out with SMP_ABORT and
// the bus reset once the budget is spent, and the policy of each
// controller status and function result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io.h"
#include "support/expanders.h"

using hbatest::ExpanderTest;
using hbatest::listLength;
using hbatest::sasAddress;

namespace {

using namespace hbatest::tree;

const uint64_t kSata = sasAddress(9);

class SmpTransportTest : public ExpanderTest {
  protected:
    // R (6 phys) with D1 on phy 2 and D2 on phy 3.
    void smallTree() {
        model::NodeRef r = rootExpander(kRoot, 6);
        sasDiskBehind(r, 2, kD1);
        sasDiskBehind(r, 3, kD2);
    }
    // The payload bytes of an inbound element (after its header).
    static std::vector<uint8_t> payload(const model::ElementRecord& e) {
        return std::vector<uint8_t>(e.bytes.begin() + 4, e.bytes.begin() + 64);
    }
    uint32_t handleOf(uint64_t address) {
        Device_t* d = device(address);
        return d != nullptr ? d->registeredDeviceId : 0;
    }
    // An SMP_COMP as the controller would post it.
    void postCompletion(uint32_t tag, uint32_t status, uint32_t param,
                        std::vector<uint8_t> response = {}) {
        model::OutboundMessage m;
        m.opcode = OPC_OUB_SMP_COMP;
        putWord(m.payload, 0, tag);
        putWord(m.payload, 4, status);
        putWord(m.payload, 8, param);
        m.payload.insert(m.payload.end(), response.begin(), response.end());
        ASSERT_TRUE(controller().queues().post(0, m));
    }
    // An answer of `opcode` naming `tag`, status and param 0.
    void postAnswer(uint16_t opcode, uint32_t tag) {
        model::OutboundMessage m;
        m.opcode = opcode;
        putWord(m.payload, 0, tag);
        putWord(m.payload, 4, 0);
        putWord(m.payload, 8, 0);
        ASSERT_TRUE(controller().queues().post(0, m));
    }
    // A live internal request of `kind` on the root expander, as its owner
    // would hold it.
    IORequest_t* heldRequest(u32 kind, u32 started) {
        IORequest_t* q = dfl_io_get_iorequest(root(), nullptr);
        if (q != nullptr) {
            q->valid = 1;
            q->internalRequest = 1;
            q->requestType = kind;
            q->ioStarted = started;
            q->pDevice = device(kRoot);
            q->pPortContext = device(kRoot)->pPortContext;
        }
        return q;
    }
    static void putWord(std::vector<uint8_t>& p, size_t at, uint32_t v) {
        if (p.size() < at + 4) {
            p.resize(at + 4, 0);
        }
        for (unsigned b = 0; b < 4; b++) {
            p[at + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
};

// Each function's SMP_REQUEST: word 0 the tag, word 1 the expander's
// controller handle, word 2 the frame's length in bits 16-23 (no IR, no
// IP), the frame from byte 12 with its header 0x40, function, 0, 0 and
// only the function's own fields set; the rest of the element zero.
TEST_F(SmpTransportTest, EachFunctionGoesOutWithItsFrame) {
    model::NodeRef r = rootExpander(kRoot, 8);
    configurable(r, 32);
    model::NodeRef a = childExpander(r, 5, kA, 8);
    sasDiskBehind(a, 3, kD2);
    sataDiskBehind(r, 6, kSata);
    up();
    ASSERT_NE(device(kD2), nullptr);
    ASSERT_EQ(dfl_sasata_hardreset_device(root(), device(kD2)), 0u);
    run(5000);

    struct Want {
        uint8_t function;
        uint64_t to;
        unsigned length;
        std::vector<std::pair<unsigned, uint8_t>> fields; // frame byte, value
    };
    const Want wants[] = {
        {0x00, kRoot, 4, {}},
        {0x10, kRoot, 12, {{9, 5}}},
        {0x90,
         kRoot,
         40,
         {{7, 0},
          {9, 5},
          {16, 0x50},
          {17, 0x00},
          {18, 0xC5},
          {19, 0x00},
          {20, 0x00},
          {21, 0x00},
          {22, 0x12},
          {23, 0x00}}},
        {0x12, kRoot, 12, {{9, 6}}},
        {0x91, kA, 40, {{9, 3}, {10, 2}}},
    };
    std::vector<model::ElementRecord> sent = consumed(OPC_INB_SMP_REQUEST);
    for (const Want& w : wants) {
        SCOPED_TRACE(w.function);
        auto it = std::find_if(sent.begin(), sent.end(), [&](const model::ElementRecord& e) {
            std::vector<uint8_t> p = payload(e);
            if (p[13] != w.function) {
                return false;
            }
            // The DISCOVER of the phy towards A, the reset of D2's phy (the
            // SATA disk's first path is reset too).
            return (w.function != 0x10 || p[12 + 9] == 5) && (w.function != 0x91 || p[12 + 9] == 3);
        });
        ASSERT_NE(it, sent.end());
        std::vector<uint8_t> p = payload(*it);
        EXPECT_EQ(header(*it), 0x81002012u);
        EXPECT_EQ(word(*it, 1), handleOf(w.to));
        EXPECT_NE(word(*it, 1), device(w.to)->deviceId) << "the handle, not the pool index";
        EXPECT_EQ(word(*it, 2), w.length << 16);
        std::vector<uint8_t> frame(48, 0);
        frame[0] = 0x40;
        frame[1] = w.function;
        for (const auto& f : w.fields) {
            frame[f.first] = f.second;
        }
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), frame);
    }
    // The tag is a live request's while it is out, and each answer returns it.
    EXPECT_EQ(freeRequests(), 256u);
}

// A completion is the controller's word: one whose tag names no SMP
// request in flight (out of the table, free, another command's request, an
// SMP request waiting for re-issue, an SMP abort) is dropped with nothing
// sent and nothing released.
TEST_F(SmpTransportTest, CompletionFilterDropsWhatNamesNoSmpRequestInFlight) {
    smallTree();
    up();
    ASSERT_TRUE(gateOpen());
    size_t before = controller().queues().consumed().size();
    size_t pool = freeRequests();

    postCompletion(0x10000, 0, 28);
    run(1000);
    EXPECT_TRUE(logged("dfl_sasata_smp_completed_rsp: error, invalid hostTag = 65536.\n"));
    postCompletion(0x4321, 0, 28);
    run(1000);
    EXPECT_TRUE(logged("dfl_sasata_smp_completed_rsp: error, pIoRequest == NULL.\n"));

    struct Held {
        u32 requestType;
        u32 ioStarted;
    };
    for (Held h : {Held{DFL_IO_REQUEST_CMD_REG_DEV, 1}, Held{DFL_IO_REQUEST_SMP, 0},
                   Held{DFL_IO_REQUEST_SMP_ABORT, 1}, Held{DFL_IO_REQUEST_SMP_PORT_CONTROL, 1}}) {
        SCOPED_TRACE(h.requestType);
        IORequest_t* q = heldRequest(h.requestType, h.ioStarted);
        ASSERT_NE(q, nullptr);
        postCompletion(q->hostTag, 0, 28);
        run(1000);
        EXPECT_EQ(q->valid, 1) << "still its owner's";
        EXPECT_EQ(q->ioStarted, h.ioStarted);
        EXPECT_EQ(dfl_io_request_of_tag(root(), q->hostTag), q);
        dfl_io_put_iorequest(root(), q);
    }
    EXPECT_EQ(controller().queues().consumed().size(), before) << "nothing sent";
    EXPECT_EQ(freeRequests(), pool);

    // An SMP abort answer that names an SMP request in flight leaves it too.
    IORequest_t* q = dfl_io_get_iorequest(root(), nullptr);
    ASSERT_NE(q, nullptr);
    q->valid = 1;
    q->internalRequest = 1;
    q->requestType = DFL_IO_REQUEST_SMP;
    q->ioStarted = 1;
    postAnswer(OPC_OUB_SMP_ABORT_RSP, q->hostTag);
    run(1000);
    EXPECT_EQ(q->valid, 1);
    dfl_io_put_iorequest(root(), q);
    EXPECT_EQ(controller().queues().consumed().size(), before);
}

// An SSP completion is no answer for a request of another kind: one whose
// tag names the walk's SMP request in flight, a SATA command, a controller
// command or an SMP abort leaves it to its owner. (Taken as SSP, the walk's
// request was released and its port's discovery waited for good.)
TEST_F(SmpTransportTest, SspCompletionNamingAnotherKindOfRequestLeavesIt) {
    smallTree();
    up();
    ASSERT_TRUE(gateOpen());
    size_t pool = freeRequests();
    for (u32 kind : {DFL_IO_REQUEST_SMP, DFL_IO_REQUEST_STP, DFL_IO_REQUEST_CMD_REG_DEV,
                     DFL_IO_REQUEST_SMP_ABORT}) {
        SCOPED_TRACE(kind);
        IORequest_t* q = heldRequest(kind, 1);
        ASSERT_NE(q, nullptr);
        postAnswer(OPC_OUB_SSP_COMP, q->hostTag);
        run(1000);
        EXPECT_EQ(q->valid, 1) << "still its owner's";
        EXPECT_EQ(q->ioStarted, 1u);
        EXPECT_EQ(dfl_io_request_of_tag(root(), q->hostTag), q);
        dfl_io_put_iorequest(root(), q);
    }
    EXPECT_EQ(freeRequests(), pool);

    // The walk itself: the answer to its REPORT GENERAL comes first as an
    // SSP completion, then as its own; the walk goes on.
    bool posted = false;
    controller().queues().setInterceptor([&](unsigned& queue, model::OutboundMessage& m) {
        if (m.opcode == OPC_OUB_SMP_COMP && m.payload.size() > 13 && m.payload[13] == 0x00 &&
            !posted) {
            posted = true;
            model::OutboundMessage ssp;
            ssp.opcode = OPC_OUB_SSP_COMP;
            ssp.payload.assign(m.payload.begin(), m.payload.begin() + 12);
            putWord(ssp.payload, 8, 0);
            controller().queues().post(queue, ssp);
        }
        return true;
    });
    controller().domain().broadcastChange(0);
    run(5000000);
    controller().queues().setInterceptor(nullptr);
    EXPECT_TRUE(posted);
    EXPECT_EQ(device(kRoot)->pPortContext->discoveryState, DFL_DISCOVERY_STATE_COMPLETED);
    EXPECT_TRUE(writeAndReadBack(kD2, 1));
    EXPECT_EQ(freeRequests(), pool);
}

// A DISCOVER that fails is re-issued from the retry queue on the next
// ticks with its tag and frame, three times; the fourth failure aborts the
// port's discovery. The same for an answer whose length is not the
// function's.
struct BudgetCase {
    const char* name;
    model::SmpFault fault;
};

class SmpBudgetTest : public SmpTransportTest, public testing::WithParamInterface<BudgetCase> {};

TEST_P(SmpBudgetTest, ReissuesWithTheSameTagThenAbortsTheDiscovery) {
    smallTree();
    upWith([&](model::Controller& mc) { mc.smp().addFault(GetParam().fault); });
    ASSERT_TRUE(gateOpen());
    std::vector<model::SmpRecord> d2 = taken(0x10, 2);
    ASSERT_EQ(d2.size(), 4u);
    for (const model::SmpRecord& r : d2) {
        EXPECT_EQ(r.tag, d2[0].tag);
        EXPECT_EQ(r.frame, d2[0].frame);
    }
    EXPECT_TRUE(taken(0x10, 3).empty()) << "the walk stopped";
    Port_t* pPort = device(kRoot)->pPortContext;
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(freeRequests(), 256u);
}

model::SmpFault discoverOfPhy2(model::SmpFault f) {
    f.function = 0x10;
    f.phy = 2;
    f.count = 0;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SmpBudgetTest,
    testing::Values(BudgetCase{"status2",
                               discoverOfPhy2(model::SmpFault::controllerStatus(kRoot, 0x10, 2))},
                    BudgetCase{"param48",
                               [] {
                                   model::SmpFault f;
                                   f.param = 48;
                                   return discoverOfPhy2(f);
                               }()}),
    [](const testing::TestParamInfo<BudgetCase>& i) { return std::string(i.param.name); });

// A REPORT GENERAL that fails four times on an expander never reset is
// given up: the expander is hard reset through its parent and the walk goes
// on with the next one.
TEST_F(SmpTransportTest, ReportGeneralGivenUpResetsTheExpanderAndTheWalkGoesOn) {
    model::NodeRef r = rootExpander(kRoot, 8);
    childExpander(r, 2, kA, 6, 1, model::kRouteTable);
    model::NodeRef c = childExpander(r, 4, kC, 6);
    sasDiskBehind(c, 1, kD3);
    upWith([&](model::Controller& mc) {
        mc.smp().addFault(model::SmpFault::controllerStatus(kA, 0x00, 13, 4));
    });
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(taken(0x00).size(), 6u) << "R, A four times, C";
    std::vector<model::SmpRecord> resets = taken(0x91);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].expander, kRoot);
    EXPECT_EQ(resets[0].phy, 2);
    EXPECT_EQ(resets[0].frame[10], 2) << "HARD RESET";
    EXPECT_TRUE(writeAndReadBack(kD3, 1));
}

// A request that gets no answer is aborted once it is older than three
// seconds (SMP_ABORT of that tag), comes back ABORTED, and is sent again
// with its tag; the walk then goes on.
TEST_F(SmpTransportTest, TimedOutRequestIsAbortedAndReissuedWithItsTag) {
    smallTree();
    upWith([&](model::Controller& mc) {
        model::SmpFault f = model::SmpFault::withheld(kRoot, 0x10, 1);
        f.phy = 2;
        mc.smp().addFault(f);
    });
    ASSERT_TRUE(gateOpen());
    std::vector<model::SmpRecord> d2 = taken(0x10, 2);
    ASSERT_EQ(d2.size(), 2u);
    EXPECT_EQ(d2[0].disposition, model::SmpDisposition::Aborted);
    EXPECT_EQ(d2[1].tag, d2[0].tag);
    EXPECT_EQ(d2[1].disposition, model::SmpDisposition::Answered);
    std::vector<model::ElementRecord> aborts = consumed(OPC_INB_SMP_ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(header(aborts[0]), 0x81002014u);
    EXPECT_EQ(word(aborts[0], 1), handleOf(kRoot));
    EXPECT_EQ(word(aborts[0], 2), d2[0].tag);
    EXPECT_EQ(word(aborts[0], 3), 0u) << "this request only";
    EXPECT_NE(word(aborts[0], 0), d2[0].tag) << "the abort has its own tag";
    // Aborted on the fifth tick after it went out.
    EXPECT_GE(aborts[0].timeUs - d2[0].timeUs, 4000000u);
    EXPECT_LT(aborts[0].timeUs - d2[0].timeUs, 5000000u);
    EXPECT_TRUE(writeAndReadBack(kD2, 1));
    EXPECT_EQ(freeRequests(), 256u);
}

// One that never gets an answer is aborted and re-issued three times; the
// fourth time-out resets the bus.
TEST_F(SmpTransportTest, RequestTimingOutAfterItsRetriesResetsTheBus) {
    smallTree();
    upWith(
        [&](model::Controller& mc) {
            model::SmpFault f = model::SmpFault::withheld(kRoot, 0x10, 4);
            f.phy = 2;
            mc.smp().addFault(f);
        },
        30);
    EXPECT_TRUE(logged("HwTimerPendingIoTimeoutCheck: smp report general timeout, reset bus.\n"));
    std::vector<model::ElementRecord> aborts = consumed(OPC_INB_SMP_ABORT);
    EXPECT_EQ(aborts.size(), 3u);
    EXPECT_GE(controller().firmware().softResets(), 1u);
}

// An answer the controller loses on its way, so that the abort finds no
// request to end either: the request is aborted once a tick until its five
// aborts are spent, then the bus is reset as for a request that kept timing
// out, and the discovery that follows finds every disk. (Given up silently,
// the request left its port's walk waiting for good, and the gate shut.)
TEST_F(SmpTransportTest, RequestNeitherAnsweredNorAbortedResetsTheBus) {
    smallTree();
    unsigned lost = 0;
    upWith(
        [&](model::Controller& mc) {
            mc.queues().setInterceptor([&lost](unsigned&, model::OutboundMessage& m) {
                // DISCOVER's answer for phy 2: function byte 13, phy byte 21.
                bool discover2 = m.opcode == OPC_OUB_SMP_COMP && m.payload.size() > 21 &&
                                 m.payload[13] == 0x10 && m.payload[21] == 2;
                return !(discover2 && lost++ == 0);
            });
        },
        60);
    EXPECT_EQ(lost, 2u) << "lost once, answered after the reset";
    EXPECT_EQ(consumed(OPC_INB_SMP_ABORT).size(), 5u);
    EXPECT_TRUE(logged("HwTimerPendingIoTimeoutCheck: smp report general timeout, reset bus.\n"));
    EXPECT_GE(controller().firmware().softResets(), 1u);
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(writeAndReadBack(kD2, 1));
    EXPECT_EQ(freeRequests(), 256u);
}

// The policy of each controller status: most are retried; ABORTED without
// a retry asked for, NO_DEVICE, IT_NEXUS_LOSS and PORT_IN_RESET 57 abort the
// discovery, the last two after resetting the expander; CONNECTION RATE NOT
// SUPPORTED retries once, then resets the directly attached device above.
enum Policy { Retry, Abort, ResetAndAbort };
struct StatusCase {
    uint32_t status;
    unsigned failures;
    Policy policy;
};

class SmpStatusTest : public SmpTransportTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(SmpStatusTest, HasItsPolicy) {
    const StatusCase& c = GetParam();
    smallTree();
    upWith([&](model::Controller& mc) {
        model::SmpFault f = model::SmpFault::controllerStatus(kRoot, 0x10, c.status, c.failures);
        f.phy = 2;
        mc.smp().addFault(f);
    });
    ASSERT_TRUE(gateOpen());
    std::vector<model::SmpRecord> d1 = taken(0x10, 2);
    bool hardReset = std::any_of(domain().phyControls().begin(), domain().phyControls().end(),
                                 [](const model::PhyControlRecord& r) { return r.op == 2; });
    if (c.policy == Retry) {
        ASSERT_EQ(d1.size(), c.failures + 1u);
        EXPECT_EQ(d1.back().tag, d1.front().tag);
        EXPECT_NE(device(kD1), nullptr);
        EXPECT_NE(device(kD2), nullptr);
        EXPECT_FALSE(hardReset);
    } else {
        // The run stops at the failing phy: nothing follows the last failure
        // but, once a reset expander is back, a new run from REPORT GENERAL.
        const std::vector<model::SmpRecord>& all = controller().smp().requests();
        unsigned seen = 0;
        size_t next = all.size();
        for (size_t k = 0; k < all.size() && next == all.size(); k++) {
            if (all[k].function == 0x10 && all[k].phy == 2 && ++seen == c.failures) {
                next = k + 1;
            }
        }
        ASSERT_EQ(seen, c.failures);
        if (next < all.size()) {
            EXPECT_EQ(all[next].function, 0x00) << "the walk stopped at the failing phy";
        }
        EXPECT_EQ(next < all.size(), c.policy == ResetAndAbort);
        EXPECT_EQ(hardReset, c.policy == ResetAndAbort)
            << "the expander is attached directly: a local phy hard reset";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SmpStatusTest,
    testing::Values(StatusCase{1, 1, Abort}, StatusCase{2, 1, Retry}, StatusCase{7, 1, Abort},
                    StatusCase{13, 1, Retry}, StatusCase{14, 1, Retry}, StatusCase{15, 1, Retry},
                    StatusCase{16, 1, Retry}, StatusCase{17, 1, Retry}, StatusCase{18, 1, Retry},
                    StatusCase{19, 1, ResetAndAbort}, StatusCase{20, 1, Retry},
                    StatusCase{21, 1, Retry}, StatusCase{21, 2, ResetAndAbort},
                    StatusCase{23, 1, Retry}, StatusCase{28, 1, Retry}, StatusCase{36, 1, Retry},
                    StatusCase{55, 1, Retry}, StatusCase{56, 1, Retry},
                    StatusCase{57, 1, ResetAndAbort}, StatusCase{58, 1, Retry},
                    StatusCase{63, 1, Retry}, StatusCase{99, 1, Retry}),
    [](const testing::TestParamInfo<StatusCase>& i) {
        return "Status" + std::to_string(i.param.status) + "x" + std::to_string(i.param.failures);
    });

// PHY VACANT continues the walk only for DISCOVER. REPORT PHY SATA of a
// vacant phy goes on with the next SATA device; for REPORT GENERAL it is a
// failure like any other, retried.
TEST_F(SmpTransportTest, PhyVacantMovesOnForDiscoverAndReportPhySataOnly) {
    model::NodeRef r = rootExpander(kRoot, 8);
    sataDiskBehind(r, 2, sasAddress(11));
    sataDiskBehind(r, 3, sasAddress(12));
    model::NodeRef a = childExpander(r, 5, kA, 4);
    sasDiskBehind(a, 2, kD1);
    upWith([&](model::Controller& mc) {
        model::SmpFault rps = model::SmpFault::functionResult(kRoot, 0x12, 0x16, 1);
        mc.smp().addFault(rps);
        mc.smp().addFault(model::SmpFault::functionResult(kA, 0x00, 0x16, 1));
    });
    ASSERT_TRUE(gateOpen());
    std::vector<model::SmpRecord> rps = taken(0x12);
    ASSERT_EQ(rps.size(), 2u) << "the vacant one, then the next";
    EXPECT_NE(rps[0].phy, rps[1].phy);
    std::vector<model::SmpRecord> rg = taken(0x00);
    ASSERT_EQ(rg.size(), 3u) << "R, then A twice";
    EXPECT_EQ(rg[1].tag, rg[2].tag);
    EXPECT_TRUE(writeAndReadBack(kD1, 1));
}

// A failed CLEAR AFFILIATION is given back without a retry; a failed HARD
// RESET is retried like any other request.
TEST_F(SmpTransportTest, FailedClearAffiliationIsNotRetriedAFailedHardResetIs) {
    smallTree();
    upWith([&](model::Controller& mc) {
        mc.smp().addFault(model::SmpFault::controllerStatus(kRoot, 0x91, 2, 2));
    });
    ASSERT_TRUE(gateOpen());
    ASSERT_EQ(dfl_sasata_smp_request_start(root(), device(kD1), 0x60091), 0u);
    ticks(3);
    EXPECT_EQ(taken(0x91).size(), 1u);
    ASSERT_EQ(dfl_sasata_smp_request_start(root(), device(kD1), 0x20091), 0u);
    ticks(3);
    std::vector<model::SmpRecord> pc = taken(0x91);
    ASSERT_EQ(pc.size(), 3u);
    EXPECT_EQ(pc[2].tag, pc[1].tag);
    EXPECT_EQ(pc[2].frame[10], 2);
    EXPECT_EQ(freeRequests(), 256u);
}

// An expander removed while its request is out: the request loses its
// device, SMP_ABORT of everything of the device goes out before the
// deregistration, and the aborted completion only gives the request back.
TEST_F(SmpTransportTest, AbortedRequestOfARemovedExpanderIsOnlyGivenBack) {
    model::NodeRef r = rootExpander(kRoot, 8);
    childExpander(r, 2, kA, 6);
    upWith(
        [&](model::Controller& mc) { mc.smp().addFault(model::SmpFault::withheld(kA, 0x10, 0)); },
        0);
    for (unsigned n = 0; n < 1000 && controller().smp().outstanding() == 0; n++) {
        run(1000);
    }
    Device_t* a = device(kA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(controller().smp().outstanding(), 1u);
    dfl_sasata_discovery_remove_one_device(root(), a);
    run(2000);
    std::vector<model::ElementRecord> aborts = consumed(OPC_INB_SMP_ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(word(aborts[0], 3), 1u) << "everything of the device";
    EXPECT_TRUE(logged("dfl_sasata_smp_completed_rsp: It is an aborted SMP request because of the "
                       "removal of the expander device.\n"));
    EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
    EXPECT_EQ(controller().smp().outstanding(), 0u);
}

// An expander removed while the walk waits for its answer (the I/O engine
// removes a device the controller says is gone): the aborted answer comes
// back to a request that lost its device, or, for a request waiting to be
// sent again after an error, no answer comes at all; nothing else would
// move the port's discovery on, so it ends there. The port is not left
// walking, and the next broadcast walks what is still there.
struct LostExpanderCase {
    const char* name;
    bool child;       // the expander behind the root, in the first run
    uint8_t function; // the walk's request that is out
    bool queued;      // failed once (13, a hardware time-out) and queued for its re-issue
};

class SmpLostExpanderTest : public SmpTransportTest,
                            public testing::WithParamInterface<LostExpanderCase> {};

TEST_P(SmpLostExpanderTest, DiscoveryWaitingForItEnds) {
    const LostExpanderCase& c = GetParam();
    model::NodeRef r = rootExpander(kRoot, 8);
    sasDiskBehind(r, 3, kD1);
    model::NodeRef a = childExpander(r, 2, kA, 6);
    sasDiskBehind(a, 4, kD2);
    const uint64_t lost = c.child ? kA : kRoot;
    model::SmpFault f = c.queued ? model::SmpFault::controllerStatus(lost, c.function, 13, 1)
                                 : model::SmpFault::withheld(lost, c.function, 1);
    if (c.child) {
        upWith([&](model::Controller& mc) { mc.smp().addFault(f); }, 0);
    } else {
        up();
        ASSERT_TRUE(gateOpen());
        controller().smp().addFault(f);
        domain().broadcastChange(0);
    }
    DflListEntry_t* pRetryQueue = &root()->ioMgr.ioRetryQueue;
    auto waiting = [&] {
        return c.queued ? !dfl_list_empty(pRetryQueue) : controller().smp().outstanding() != 0;
    };
    for (unsigned n = 0; n < 100000 && !waiting(); n++) {
        run(10);
    }
    ASSERT_TRUE(waiting());
    Device_t* pLost = device(lost);
    ASSERT_NE(pLost, nullptr);
    Port_t* pPort = pLost->pPortContext;
    ASSERT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_STARTED));
    size_t requests = controller().smp().requests().size();
    dfl_sasata_discovery_remove_one_device(root(), pLost);
    ticks(2);
    ASSERT_EQ(controller().smp().outstanding(), 0u) << "the SMP_ABORT took it";
    EXPECT_TRUE(dfl_list_empty(pRetryQueue));
    EXPECT_EQ(logged("dfl_sasata_smp_completed_rsp: It is an aborted SMP request because of the "
                     "removal of the expander device.\n"),
              !c.queued);
    EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
    EXPECT_EQ(controller().smp().requests().size(), requests) << "no walk goes on";
    EXPECT_TRUE(dfl_list_empty(&pPort->discovery.discoveringExpanderlist));
    runUntilGateOpens(20);
    EXPECT_TRUE(gateOpen());
    if (c.child) {
        // The root still shows the child: the next run walks it again.
        domain().broadcastChange(0);
        ticks(6);
        EXPECT_EQ(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_COMPLETED));
        EXPECT_NE(device(kA), nullptr);
        EXPECT_TRUE(writeAndReadBack(kD1, 6));
        EXPECT_TRUE(writeAndReadBack(kD2, 6));
    }
    EXPECT_EQ(freeRequests(), 256u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmpLostExpanderTest,
    testing::Values(
        LostExpanderCase{"ChildWithItsReportGeneralOut", true, 0x00, false},
        LostExpanderCase{"ChildWithItsDiscoverOut", true, 0x10, false},
        LostExpanderCase{"RootWithItsReportGeneralOutInADynamicRun", false, 0x00, false},
        LostExpanderCase{"ChildWithItsReportGeneralQueued", true, 0x00, true},
        LostExpanderCase{"ChildWithItsDiscoverQueued", true, 0x10, true},
        LostExpanderCase{"RootWithItsReportGeneralQueuedInADynamicRun", false, 0x00, true}),
    [](const testing::TestParamInfo<LostExpanderCase>& i) { return i.param.name; });

// How many times the request with this tag ended through the exit of
// aborted requests since `mark`, and with which status and detail.
struct AbortedEnds {
    unsigned count = 0;
    unsigned status = 0, detail = 0;
};

class SmpAbortEndTest : public SmpTransportTest {
  protected:
    size_t mark() { return bench.pd().debugText().size(); }
    AbortedEnds endsOf(uint32_t tag, size_t from) {
        AbortedEnds out;
        char prefix[96];
        std::snprintf(prefix, sizeof(prefix), "dfl_io_done_after_abort: hostTag = 0x%x, ", tag);
        std::string text = bench.pd().debugText();
        for (size_t at = text.find(prefix, from); at != std::string::npos;
             at = text.find(prefix, at + 1)) {
            out.count++;
            std::sscanf(text.c_str() + at + std::strlen(prefix), "status = %u, detail = %u",
                        &out.status, &out.detail);
        }
        return out;
    }
    // Runs until the walk has the DISCOVER of the root's phy 2 out.
    uint32_t untilDiscoverOfPhy2IsOut() {
        for (unsigned n = 0; n < 1000 && taken(0x10, 2).empty(); n++) {
            run(1000);
        }
        EXPECT_FALSE(taken(0x10, 2).empty());
        return taken(0x10, 2).empty() ? 0 : taken(0x10, 2).back().tag;
    }
};

// The port loses its link while the walk has a request out. Whether the
// abort that the loss sends ends it, or its own answer comes back first,
// the request ends once, through the exit of aborted requests, with the
// status saved for it (IONoDevice, detail 0); the port comes back and is
// walked again, and every request is back in the pool.
struct LossCase {
    const char* name;
    bool answeredFirst; // the answer is on its way when the link goes
};

class SmpLinkLossTest : public SmpAbortEndTest, public testing::WithParamInterface<LossCase> {};

TEST_P(SmpLinkLossTest, RequestOfTheWalkEndsOnceWithItsSavedStatus) {
    const LossCase& c = GetParam();
    smallTree();
    upWith(
        [&](model::Controller& mc) {
            if (c.answeredFirst) {
                mc.answers().knobs(OPC_INB_SMP_REQUEST).after = 3; // RG, D 0, D 1
                mc.answers().knobs(OPC_INB_SMP_REQUEST).hold = true;
            } else {
                model::SmpFault f = model::SmpFault::withheld(kRoot, 0x10, 1);
                f.phy = 2;
                mc.smp().addFault(f);
            }
        },
        0);
    uint32_t tag = untilDiscoverOfPhy2IsOut();
    ASSERT_NE(tag, 0u);
    run(5000);
    Port_t* pPort = portOfPhy(0);
    ASSERT_NE(pPort, nullptr);
    size_t from = mark();
    domain().unplug(0, model::PortState::LostComm);
    run(5000);
    EXPECT_EQ(consumed(OPC_INB_SMP_ABORT).size(), 1u);
    if (c.answeredFirst) {
        controller().answers().knobs(OPC_INB_SMP_REQUEST).hold = false;
        controller().answers().release(OPC_INB_SMP_REQUEST);
        run(5000);
    }
    AbortedEnds ends = endsOf(tag, from);
    EXPECT_EQ(ends.count, 1u) << "ended once, through the exit of aborted requests";
    EXPECT_EQ(ends.status, 6u) << "IONoDevice";
    EXPECT_EQ(ends.detail, 0u);
    EXPECT_EQ(pPort->valid, 1) << "the port waits for its link";
    EXPECT_EQ(pPort->discovery.smpOutstanding, 0u);
    EXPECT_NE(pPort->discoveryState, static_cast<u32>(DFL_DISCOVERY_STATE_STARTED));
    domain().replug(0);
    runUntilGateOpens(20);
    EXPECT_EQ(endsOf(tag, from).count, 1u) << "and never again";
    ticks(3);
    EXPECT_TRUE(gateOpen());
    EXPECT_TRUE(writeAndReadBack(kD1, 2));
    EXPECT_TRUE(writeAndReadBack(kD2, 2));
    EXPECT_EQ(freeRequests(), 256u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmpLinkLossTest,
                         testing::Values(LossCase{"AbortedByTheLoss", false},
                                         LossCase{"AnsweredBeforeTheAbort", true}),
                         [](const testing::TestParamInfo<LossCase>& i) { return i.param.name; });

// A request whose time-outs outlast its retries starts the bus reset: it
// ends first, once, through the exit of aborted requests with its time-out
// saved (IOTimeout, detail 0); the reset controller is walked again, the
// disks serve I/O and every request is back in the pool.
TEST_F(SmpAbortEndTest, RequestTimingOutIntoTheBusResetEndsOnceWithItsSavedStatus) {
    smallTree();
    upWith(
        [&](model::Controller& mc) {
            model::SmpFault f = model::SmpFault::withheld(kRoot, 0x10, 4);
            f.phy = 2;
            mc.smp().addFault(f);
        },
        0);
    uint32_t tag = untilDiscoverOfPhy2IsOut();
    ASSERT_NE(tag, 0u);
    size_t from = mark();
    unsigned resets = controller().firmware().softResets();
    for (unsigned n = 0; n < 30 && controller().firmware().softResets() == resets; n++) {
        ticks(1);
    }
    ASSERT_GT(controller().firmware().softResets(), resets);
    EXPECT_EQ(consumed(OPC_INB_SMP_ABORT).size(), 3u);
    AbortedEnds ends = endsOf(tag, from);
    EXPECT_EQ(ends.count, 1u);
    EXPECT_EQ(ends.status, 7u) << "IOTimeout";
    EXPECT_EQ(ends.detail, 0u);
    runUntilGateOpens(30);
    ticks(3);
    ASSERT_TRUE(gateOpen());
    EXPECT_TRUE(writeAndReadBack(kD1, 4));
    EXPECT_TRUE(writeAndReadBack(kD2, 4));
    EXPECT_EQ(freeRequests(), 256u);
}

} // namespace
