// The message queues end to end after bring-up: commands posted on the
// inbound queue and consumed by the model, answers and events posted by the
// model and drained by the interrupt road, and outbound elements that the
// controller gets wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_opcodes.h"
#include "osi_card.h"
#include "support/bench.h"

using hbatest::DriverTest;

namespace {

class QueueTest : public DriverTest {
  protected:
    void bringUp(const model::ControllerConfig& config = {}) {
        c = &bench.addController(config);
        ASSERT_TRUE(bench.bringUp());
        gDebgLevel = 4;
        root = &bench.card<Card_t>()->root;
        // The phy starts of the bring-up are answered once it returns.
        bench.pd().runFor(1000);
        c->queues().clearRecords();
        bench.pd().clearDebug();
    }
    u32 echo(u32 tag) {
        u32 payload[15] = {tag};
        return dfl_comm_mpi_issue_cmd(root, payload, IOMB_CATEGORY_SAS_SATA, model::kInboundEcho,
                                      64, 0);
    }
    // An unsolicited echo answer: the dispatcher reaches its handler, which
    // finds no request for the tag.
    model::OutboundMessage echoAnswer(u32 tag, unsigned elements = 1) {
        model::OutboundMessage m;
        m.opcode = OPC_OUB_ECHO;
        m.payload.assign(60 + 64 * (elements - 1), 0);
        std::memcpy(m.payload.data(), &tag, 4);
        m.elementCount = elements;
        return m;
    }
    size_t echoesHandled() {
        size_t n = 0;
        for (const auto& s : bench.pd().debugPrints()) {
            n += s.find("dfl_comm_mpi_echo_rsp:") == 0 && s.find("HTAG") != std::string::npos;
        }
        return n;
    }
    OutboundQueue_t& ob() { return root->commMgr.outboundQueue[0]; }
    InboundQueue_t& ib() { return root->commMgr.inboundQueue[0]; }

    model::Controller* c = nullptr;
    DflRoot_t* root = nullptr;
};

TEST_F(QueueTest, FullInboundQueueReportsBusyAndOversizeReportsError) {
    bringUp();
    c->queues().setStalled(0, true);
    for (u32 i = 0; i < 511; i++) {
        ASSERT_EQ(echo(i + 1), 0u) << i;
    }
    u32 producer = ib().producerIdx;
    EXPECT_EQ(echo(600), 2u);
    EXPECT_TRUE(bench.pd().debugContains("dfl_comm_mpi_issue_cmd: busy, no free msg buffer.\n"));
    EXPECT_EQ(ib().producerIdx, producer);

    u32 payload[15] = {};
    EXPECT_EQ(dfl_comm_mpi_issue_cmd(root, payload, 2, model::kInboundEcho, 65, 0), 1u);
    EXPECT_TRUE(
        bench.pd().debugContains("dfl_comm_mpi_issue_cmd: error, get free msg buffer failed.\n"));
    EXPECT_EQ(ib().producerIdx, producer);

    // Once consumed, the queue takes commands again.
    c->queues().setStalled(0, false);
    bench.pd().runFor(1000);
    EXPECT_EQ(echo(700), 0u);
}

// A selector naming an inbound queue that was not configured, or one past
// the queue records, is refused as an error and posts nothing; a consumer
// index the controller wrote past the depth makes the queue busy rather
// than send the reader outside its ring.
TEST_F(QueueTest, SelectorsAndShadowsOutsideTheQueuesAreRefused) {
    bringUp();
    gDebgLevel = 1;
    u32 producer = ib().producerIdx;
    u32 payload[15] = {0x77};
    for (u32 queueNum : {1u, 0x3Fu, 0x40u, 0xFFu, 0x00010005u}) {
        SCOPED_TRACE(queueNum);
        bench.pd().clearDebug();
        EXPECT_EQ(dfl_comm_mpi_issue_cmd(root, payload, 2, model::kInboundEcho, 64, queueNum), 1u);
        char line[80];
        std::snprintf(line, sizeof(line),
                      "dfl_comm_mpi_issue_cmd: error, inbound queue %u is not configured.\n",
                      queueNum & 0xFF);
        EXPECT_TRUE(bench.pd().debugContains(line)) << bench.pd().debugText();
    }
    EXPECT_EQ(ib().producerIdx, producer);

    u32 consumer = *ib().pCIShadow;
    *ib().pCIShadow = 512;
    bench.pd().clearDebug();
    EXPECT_EQ(echo(0x78), 2u);
    EXPECT_TRUE(bench.pd().debugContains("consumer index 512 is past its depth 512"));
    EXPECT_EQ(ib().producerIdx, producer);
    *ib().pCIShadow = consumer;
    EXPECT_EQ(echo(0x79), 0u);
    EXPECT_EQ(c->errors().text(), "");
}

TEST_F(QueueTest, CommandsWrapTheRingAndAreConsumedInOrderWithTheirHeaders) {
    bringUp();
    bench.pd().trace().setCapture(true);
    u32 first = ib().producerIdx;
    for (u32 i = 0; i < 700; i++) {
        ASSERT_EQ(echo(i + 1), 0u) << i;
        bench.pd().runFor(50);
    }
    const auto& consumed = c->queues().consumed();
    ASSERT_EQ(consumed.size(), 700u);
    for (u32 i = 0; i < 700; i++) {
        const auto& e = consumed[i];
        u32 header, tag;
        std::memcpy(&header, e.bytes.data(), 4);
        std::memcpy(&tag, e.bytes.data() + 4, 4);
        ASSERT_EQ(header, 0x81002001u) << i;
        ASSERT_EQ(tag, i + 1);
        ASSERT_EQ(e.index, (first + i) % 512);
        ASSERT_TRUE(e.accepted);
    }
    // Every answer came back through the interrupt road and the DPC.
    EXPECT_EQ(echoesHandled(), 700u);
    EXPECT_GT(bench.adapter(0).dpcsRun, 0u);
    EXPECT_EQ(c->errors().text(), "");
    size_t ib = 0, obLines = 0, irq = 0;
    for (const auto& l : bench.pd().trace().lines()) {
        ib += l.find(" IB 0 ") != std::string::npos;
        obLines += l.find(" OB 0 ") != std::string::npos;
        irq += l.find(" IRQ ") != std::string::npos;
    }
    EXPECT_EQ(ib, 700u);
    EXPECT_EQ(obLines, 700u);
    EXPECT_GT(irq, 0u);
}

TEST_F(QueueTest, HighPriorityQueueAndAnswerQueueGoIntoTheHeader) {
    bench.pd().registry().setDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
        "IBQueuePriority0", 1);
    bench.pd().registry().setDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
        "NumOutboundQueues", 2);
    bringUp();
    u32 payload[15] = {9};
    ASSERT_EQ(dfl_comm_mpi_issue_cmd(root, payload, 2, model::kInboundEcho, 64, 0x00010000), 0u);
    bench.pd().runFor(100);
    ASSERT_EQ(c->queues().consumed().size(), 1u);
    u32 header;
    std::memcpy(&header, c->queues().consumed()[0].bytes.data(), 4);
    EXPECT_EQ(header, 0xC1012001u);
    // The answer came on outbound queue 1, and the drain of every queue found it.
    EXPECT_EQ(c->queues().outbound(1).postedTotal, 1u);
    EXPECT_EQ(echoesHandled(), 1u);
}

// A message of two elements that would cross the ring's end is preceded by
// a SKIP_ENTRY; the reader skips it without dispatching it.
TEST_F(QueueTest, MultiElementAnswerAtTheRingEndFollowsASkipEntry) {
    bringUp();
    for (u32 i = ob().consumerIdx; i < 511; i++) {
        ASSERT_TRUE(c->queues().post(0, echoAnswer(i + 1)));
        bench.pd().runFor(20);
    }
    ASSERT_EQ(ob().consumerIdx, 511u);
    bench.pd().clearDebug();
    ASSERT_TRUE(c->queues().post(0, echoAnswer(0xBEEF, 2)));
    bench.pd().runFor(100);
    EXPECT_EQ(echoesHandled(), 1u);
    EXPECT_EQ(ob().consumerIdx, 2u) << "skip entry at 511, the message at 0-1";
    EXPECT_EQ(c->queues().outbound(0).consumer, 2u) << "consumer index reported";
    EXPECT_EQ(c->errors().text(), "");
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> element; // written raw at the producer index
    unsigned slots;
    const char* message;
};

std::vector<uint8_t> element(u32 header) {
    std::vector<uint8_t> e(64, 0);
    std::memcpy(e.data(), &header, 4);
    return e;
}

class MalformedTest : public QueueTest, public ::testing::WithParamInterface<MalformedCase> {};

// The controller's elements are outside input: a bad one is refused with a
// message, the drain ends, and the next good message still gets through.
TEST_P(MalformedTest, IsRefusedAndTheDrainGoesOn) {
    bringUp();
    const MalformedCase& m = GetParam();
    ASSERT_TRUE(c->queues().postRaw(0, m.element, m.slots));
    bench.pd().runFor(100);
    if (m.message[0] != '\0') {
        EXPECT_TRUE(bench.pd().debugContains(m.message)) << bench.pd().debugText();
    }
    ASSERT_TRUE(c->queues().post(0, echoAnswer(0x77)));
    bench.pd().runFor(100);
    EXPECT_EQ(echoesHandled(), 1u);
    EXPECT_EQ(ob().consumerIdx, ob().producerIdx);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, MalformedTest,
    ::testing::Values(
        MalformedCase{"InvalidCountZero", element(0x00002001), 1, "without valid bit or count.\n"},
        MalformedCase{"SkipEntryCountZero", element(0x80002000 | 33), 1, "with count 0.\n"},
        MalformedCase{"ValidCountZero", element(0x80002001), 1,
                      "opcode 0x1 with count 0 refused.\n"},
        MalformedCase{"CountBeyondWhatWasProduced", element(0x85002001), 1,
                      "opcode 0x1 with count 5 refused.\n"},
        MalformedCase{"UnknownOpcode", element(0x81002000 | 0x55), 1,
                      "dfl_comm_mpi_parse_ob_iomb, default, unknowed Response received.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, ProducerIndexPastTheDepthIsIgnored) {
    bringUp();
    u32 consumer = ob().consumerIdx;
    ASSERT_TRUE(c->queues().setProducerShadow(0, 600));
    c->raiseOutbound(0);
    bench.pd().runFor(100);
    EXPECT_TRUE(bench.pd().debugContains("outbound queue 0 producer index 600 is past its depth"));
    EXPECT_EQ(ob().consumerIdx, consumer);
    ASSERT_TRUE(c->queues().post(0, echoAnswer(0x78)));
    bench.pd().runFor(100);
    EXPECT_EQ(echoesHandled(), 1u);
}

// A stray vector that no handler of the driver clears stays asserted. The
// port driver delivers it again and again, 64 rounds of the handlers at
// every scheduling point; once the stand-in stops stuck interrupts, a
// round that moved nothing of the controller ends the point, and what is
// posted meanwhile is still drained.
TEST_F(QueueTest, StrayVectorTakesOneRoundPerPointOnceStuckInterruptsStop) {
    bringUp();
    standin::Adapter& a = bench.adapter(0);
    c->raiseOutbound(5);
    ASSERT_TRUE(c->interruptAsserted(5));
    unsigned before = a.interruptsDelivered;
    bench.pd().schedule();
    EXPECT_EQ(a.interruptsDelivered - before, 64u);

    bench.pd().stopStuckInterrupts(true);
    before = a.interruptsDelivered;
    bench.pd().schedule();
    EXPECT_EQ(a.interruptsDelivered - before, 1u);
    EXPECT_TRUE(c->interruptAsserted(5));

    ASSERT_TRUE(c->queues().post(0, echoAnswer(0x79)));
    ASSERT_TRUE(c->queues().post(0, echoAnswer(0x7A)));
    before = a.interruptsDelivered;
    bench.pd().schedule();
    EXPECT_EQ(echoesHandled(), 2u);
    EXPECT_EQ(ob().consumerIdx, ob().producerIdx);
    // The round that drained them, then the one that found nothing more.
    EXPECT_EQ(a.interruptsDelivered - before, 2u);
}

// A message the controller posts while the driver re-enables the doorbell
// (right after its unmask write) must still be drained, not left waiting
// for an interrupt that will never come.
TEST_F(QueueTest, MessagePostedWhileTheDoorbellIsReenabledIsNotLeftBehind) {
    model::ControllerConfig config;
    config.interruptMode = model::InterruptMode::Legacy;
    bringUp(config);
    bool armed = true;
    c->setWriteHook([&](unsigned range, uint32_t offset, uint32_t value) {
        if (armed && range == 0 && offset == MSGU_ODMR && value == 0) {
            armed = false;
            c->queues().post(0, echoAnswer(0x99));
        }
    });
    ASSERT_TRUE(c->queues().post(0, echoAnswer(0x98)));
    bench.pd().runFor(200);
    EXPECT_FALSE(armed);
    EXPECT_EQ(echoesHandled(), 2u);
    EXPECT_EQ(ob().consumerIdx, ob().producerIdx);
    EXPECT_EQ(c->queues().outbound(0).consumer, c->queues().outbound(0).producer);
}

// A controller that answers every consumed message with another, for longer
// than one drain may run, then stops: the drain gives up on its bound, and
// what it left (whose doorbell it may have cleared) is drained by the next
// timer tick, in either interrupt mode.
class QueueFloodTest : public QueueTest,
                       public ::testing::WithParamInterface<model::InterruptMode> {};

TEST_P(QueueFloodTest, WhatTheBoundedDrainLeftIsDrainedByTheNextTick) {
    model::ControllerConfig config;
    config.interruptMode = GetParam();
    bringUp(config);
    gDebgLevel = 2;
    u32 ciBar = ob().CIPCIBar, ciOff = ob().CIPCIOffset;
    const unsigned kTotal = 8 * 4 * 512 + 100;
    unsigned posted = 1;
    c->setWriteHook([&](unsigned range, uint32_t offset, uint32_t) {
        if (range == ciBar && offset == ciOff && posted < kTotal) {
            posted++;
            c->queues().post(0, echoAnswer(0x5000 + posted));
        }
    });
    ASSERT_TRUE(c->queues().post(0, echoAnswer(0x5000)));
    bench.pd().runFor(uint64_t(2) * root->dflConfig.UsecsPerTick);
    EXPECT_EQ(posted, kTotal);
    EXPECT_TRUE(bench.pd().debugContains("still busy, drain stopped"));
    EXPECT_TRUE(bench.pd().debugContains("HwTimer: the last drain stopped on its bound"));
    EXPECT_EQ(c->queues().outbound(0).consumer, c->queues().outbound(0).producer)
        << "messages left in the ring with no interrupt to come";
    EXPECT_EQ(root->hwMgr.drainCutShort, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueFloodTest,
                         ::testing::Values(model::InterruptMode::Legacy,
                                           model::InterruptMode::Msix));

// Several outbound queues: one interrupt drains all of them.
TEST_F(QueueTest, OneInterruptDrainsEveryOutboundQueue) {
    bench.pd().registry().setDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
        "NumOutboundQueues", 4);
    bringUp();
    for (unsigned q = 0; q < 4; q++) {
        ASSERT_TRUE(c->queues().post(q, echoAnswer(0x100 + q)));
    }
    bench.pd().runFor(100);
    EXPECT_EQ(echoesHandled(), 4u);
    for (unsigned q = 0; q < 4; q++) {
        EXPECT_EQ(root->commMgr.outboundQueue[q].consumerIdx,
                  root->commMgr.outboundQueue[q].producerIdx)
            << q;
    }
}

} // namespace
