// The controller model's queue engine and answers: inbound consumption in
// virtual time with its strict checks and the consumer index shadow,
// outbound posting with the producer index shadow and the interrupt, a full
// queue on either side, SKIP_ENTRY at the ring end, the built-in answers and
// their fault knobs, and the test hooks for malformed outbound elements.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/host_rig.h"
#include "support/iomb_bytes.h"

using namespace model;

using hbatest::wordBytes;

namespace {

// In this mode a posted answer raises vector 0 whatever vector the queue names, so tests can watch
// interruptAsserted(0) and bit 0 of MSGU_ODR.
ControllerConfig legacy() {
    ControllerConfig config;
    config.interruptMode = InterruptMode::Legacy;
    return config;
}

// A rig brought up and ready for commands.
struct Up {
    explicit Up(const ControllerConfig& config = {}, const RigQueues& queues = {})
        : rig(config, queues) {
        // An ASSERT_ macro returns from its function and cannot be used in a constructor, so a
        // failed bring-up is recorded here and the test goes on.
        EXPECT_EQ(rig.bringUp(), 0);
        // Clearing the doorbell mask and every vector's control word lets interrupts through in
        // either mode. Without it interruptAsserted() would not follow a post.
        rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0);
        for (unsigned v = 0; v < rig.c().vectorCount(); v++) {
            rig.write(SPC_BAR_MSGU, MSGU_MSIX_VECTOR_CONTROL(v), 0);
        }
        // Last, so that anything reported during bring-up or unmasking is gone and each test
        // counts errors from zero.
        rig.c().errors().clear();
    }
    Controller& c() { return rig.c(); }
    HostRig rig;
};

// ---- consumption and the answer ---------------------------------------------------------------

TEST(ModelQueue, CommandIsConsumedAfterTheLatencyAndAnsweredWithShadowAndInterrupt) {
    ControllerConfig config = legacy();
    config.queues.inboundLatencyUs = 7;
    config.queues.answerLatencyUs = 30;
    Up up(config);
    HostRig& rig = up.rig;
    std::vector<uint8_t> payload = wordBytes({0x1234, 0xAABBCCDD, 0x55});
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, payload));
    uint64_t posted = rig.clock.nowUs();

    // Stops one microsecond short of the inbound latency; the next stall of 1 reaches it. The
    // answer's 30 us start at consumption, so the stalls of 29 and 1 below bring the total to 37
    // us after the post.
    rig.stall(6);
    EXPECT_EQ(rig.ciShadow(0), 0u);
    EXPECT_TRUE(up.c().queues().consumed().empty());
    rig.stall(1);
    EXPECT_EQ(rig.ciShadow(0), 1u);
    ASSERT_EQ(up.c().queues().consumed().size(), 1u);
    const ElementRecord& in = up.c().queues().consumed()[0];
    EXPECT_EQ(in.timeUs, posted + 7);
    // The whole 64-byte element is recorded, although the payload fills only 12 bytes after the
    // header. The header is little-endian, so the opcode is byte 0, and byte 3 holds the valid bit
    // and the element count.
    EXPECT_EQ(in.bytes.size(), 64u);
    EXPECT_EQ(in.bytes[0], 0x01);
    EXPECT_EQ(in.bytes[3], 0x81);
    EXPECT_TRUE(in.accepted);
    EXPECT_EQ(up.c().answers().commands(kInboundEcho), 1u);

    rig.stall(29);
    EXPECT_EQ(rig.piShadow(0), 0u);
    EXPECT_FALSE(up.c().interruptAsserted(0));
    rig.stall(1);
    EXPECT_EQ(rig.piShadow(0), 1u);
    EXPECT_TRUE(up.c().interruptAsserted(0));
    EXPECT_EQ(up.c().msgu(MSGU_ODR), 1u);

    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 1u);
    // Reading 0x81002001 from the top: bit 31 valid, a count of 1 from bit 24, queue 0 from bit
    // 16, category 2 from bit 12, and opcode 1 in the low bits.
    EXPECT_EQ(answers[0].header, 0x81002001u);
    // An element of 64 bytes less its 4-byte header. Only the 12 bytes that were sent are
    // compared; the rest of the echo is not checked.
    EXPECT_EQ(answers[0].payload.size(), 60u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), answers[0].payload.begin()));
    EXPECT_EQ(up.c().queues().outbound(0).consumer, 1u) << "the host's release reached the model";
    EXPECT_TRUE(up.c().errors().empty()) << up.c().errors().text();
}

// The host trusts a shadow only once what it points past is in memory:
// the element is read before the consumer shadow moves, and an answer's
// element is written before the producer shadow, and that before the
// interrupt.
TEST(ModelQueue, DmaOrderIsElementThenShadowThenInterrupt) {
    // Stands between the controller and the rig's memory, noting each DMA transfer in order before
    // passing it on. The host side of the rig uses rig.memory directly, so its own reads and
    // writes stay out of the log.
    struct Recorder : HostMemory {
        HostMemory* inner = nullptr;
        Controller* c = nullptr;
        std::vector<std::string>* log = nullptr;
        bool dmaRead(uint64_t physical, void* destination, size_t length) override {
            log->push_back("R " + std::to_string(physical) + " " + std::to_string(length));
            return inner->dmaRead(physical, destination, length);
        }
        bool dmaWrite(uint64_t physical, const void* source, size_t length) override {
            // A write made while the interrupt is already up gets an " irq" suffix. The expected
            // strings have none, so raising the interrupt before the producer shadow is written
            // would fail the comparison.
            log->push_back("W " + std::to_string(physical) + " " + std::to_string(length) +
                           (c->interruptAsserted(0) ? " irq" : ""));
            return inner->dmaWrite(physical, source, length);
        }
    };
    Up up(legacy());
    HostRig& rig = up.rig;
    std::vector<std::string> log;
    Recorder recorder;
    recorder.inner = &rig.memory;
    recorder.c = &up.c();
    recorder.log = &log;
    // Attached only after Up has finished, which keeps the accesses of the bring-up out of the
    // log.
    up.c().attachHostMemory(&recorder);
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({1})));
    rig.stall(5);
    auto at = [](uint64_t a) { return std::to_string(a); };
    EXPECT_EQ(log, (std::vector<std::string>{"R " + at(rig.ibRing(0)) + " 64",
                                             "W " + at(rig.ciShadowAddress(0)) + " 4"}));
    log.clear();
    // Nine more microseconds, 14 in all, must pass without any transfer. The answer's element and
    // its shadow then appear together in the fifteenth.
    rig.stall(9);
    EXPECT_TRUE(log.empty());
    rig.stall(1);
    EXPECT_EQ(log, (std::vector<std::string>{"W " + at(rig.obRing(0)) + " 64",
                                             "W " + at(rig.piShadowAddress(0)) + " 4"}));
    EXPECT_TRUE(up.c().interruptAsserted(0)) << "raised after the shadow write";
    // The recorder is declared after up and so is destroyed before it. Giving the controller the
    // rig's memory back avoids leaving it with a pointer to a dead object.
    up.c().attachHostMemory(&rig.memory);
}

TEST(ModelQueue, SeveralElementsInOneProducerWriteAreConsumedInOrder) {
    Up up;
    HostRig& rig = up.rig;
    for (uint32_t tag = 1; tag <= 5; tag++) {
        ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({tag})));
    }
    rig.stall(100);
    EXPECT_EQ(rig.ciShadow(0), 5u);
    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 5u);
    for (uint32_t k = 0; k < 5; k++) {
        EXPECT_EQ(answers[k].word(0), k + 1);
        // Each command takes one element, so its record carries the ring index equal to its place
        // in the order of posting.
        EXPECT_EQ(up.c().queues().consumed()[k].index, k);
    }
}

// Every malformed element is consumed (the consumer index passes it), named
// and left unanswered.
struct MalformedCase {
    const char* name;
    uint32_t header;
    ErrorKind kind;
};

class ModelMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ModelMalformedTest, MalformedInboundElementIsAnErrorAndNotAnswered) {
    Up up;
    HostRig& rig = up.rig;
    // The raw call puts the given header into the ring unchanged, which is how a header the normal
    // post would not build gets there.
    ASSERT_TRUE(rig.postInboundRaw(0, GetParam().header, wordBytes({9})));
    // Far longer than consumption and answer take together, so an empty outbound queue means that
    // no answer was made, not that it is still on its way.
    rig.stall(1000);
    EXPECT_EQ(rig.ciShadow(0), 1u);
    ASSERT_EQ(up.c().errors().list().size(), 1u) << up.c().errors().text();
    EXPECT_EQ(up.c().errors().list()[0].kind, GetParam().kind);
    EXPECT_FALSE(up.c().queues().consumed()[0].accepted);
    EXPECT_EQ(rig.piShadow(0), 0u);
    EXPECT_TRUE(rig.drain(0).empty());
}

// Each header departs in one field from the good 0x81002001: the valid bit, the count in the low
// bits of the top byte, the category from bit 12, or the opcode. Each must give its own kind of
// error, except that counts 0 and 2 share one.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ModelMalformedTest,
    ::testing::Values(MalformedCase{"ValidBitClear", 0x01002001, ErrorKind::InboundNotValid},
                      MalformedCase{"CountZero", 0x80002001, ErrorKind::InboundBadCount},
                      MalformedCase{"CountTwo", 0x82002001, ErrorKind::InboundBadCount},
                      MalformedCase{"CategoryOne", 0x81001001, ErrorKind::InboundBadCategory},
                      MalformedCase{"UnknownOpcode", 0x81002063, ErrorKind::InboundUnknownOpcode}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelQueue, HeaderBitsAgainstTheQueueAreErrorsButAnswered) {
    RigQueues q;
    q.outbound = 1;
    Up up({}, q);
    HostRig& rig = up.rig;
    // High-priority bit on a priority-0 queue; an answer queue not configured.
    ASSERT_TRUE(rig.postInboundRaw(0, 0xC1002001, wordBytes({1})));
    // The 05 in bits 16 to 23 names outbound queue 5, while this rig has only queue 0. The engine
    // reports it and falls back to queue 0, so the command is not lost.
    ASSERT_TRUE(rig.postInboundRaw(0, 0x81052001, wordBytes({2})));
    rig.stall(1000);
    EXPECT_EQ(up.c().errors().count(ErrorKind::InboundBadHeaderBits), 1u);
    EXPECT_EQ(up.c().errors().count(ErrorKind::InboundBadOutboundQueue), 1u);
    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 2u) << "both answered, the second on queue 0";
    EXPECT_EQ(answers[1].word(0), 2u);
}

TEST(ModelQueue, AnswerGoesToTheQueueTheHeaderNames) {
    RigQueues q;
    q.outbound = 3;
    Up up({}, q);
    HostRig& rig = up.rig;
    // The last argument is the outbound queue for the answer and goes into the header. Queue 0 is
    // drained first to show that nothing was sent there.
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({0x42}), 2));
    rig.stall(1000);
    EXPECT_TRUE(rig.drain(0).empty());
    std::vector<TakenMessage> answers = rig.drain(2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].word(0), 0x42u);
}

TEST(ModelQueue, IndexRegisterFaultsAreErrors) {
    Up up;
    HostRig& rig = up.rig;
    // The index equals the depth of 512; valid values are 0 to 511. A rejected index must not be
    // stored, as the producer read at the end shows.
    rig.writeProducer(0, 512);
    EXPECT_EQ(up.c().errors().count(ErrorKind::ProducerIndex), 1u);
    rig.write(SPC_BAR_MPI, mpi::kInboundProducerRegs + 4, 1); // queue 1 is not configured
    EXPECT_EQ(up.c().errors().count(ErrorKind::ProducerIndex), 2u);
    EXPECT_EQ(up.c().queues().inbound(0).producer, 0u);
}

// ---- full queues ----------------------------------------------------------------------------

TEST(ModelQueue, StalledInboundQueueStaysFullUntilReleased) {
    Up up;
    HostRig& rig = up.rig;
    up.c().queues().setStalled(0, true);
    unsigned posted = 0;
    // postInbound() returns false when the ring is full, which ends the loop. The stall in the
    // body gives the model time on each pass to consume, so a queue that was not really stalled
    // would never fill up.
    while (rig.postInbound(0, kInboundEcho, wordBytes({posted + 1}))) {
        posted++;
        rig.stall(10);
    }
    // Equal producer and consumer indexes mean an empty ring, so a ring of 512 can hold only 511
    // elements.
    EXPECT_EQ(posted, 511u) << "one element always stays empty";
    EXPECT_EQ(rig.ciShadow(0), 0u);
    EXPECT_TRUE(up.c().queues().consumed().empty());

    up.c().queues().setStalled(0, false);
    rig.stall(100);
    EXPECT_EQ(rig.ciShadow(0), 511u);
    std::vector<TakenMessage> answers = rig.drain(0);
    // The outbound ring is also 512 deep, so the 511 answers just fit without the host releasing
    // any in between.
    ASSERT_EQ(answers.size(), 511u);
    for (unsigned k = 0; k < 511; k++) {
        EXPECT_EQ(answers[k].word(0), k + 1) << k;
    }
}

// A completion put in the firmware's place answers the waiting command of
// its tag: that command leaves the queue unrun (no answer, nothing moved);
// each call takes the oldest still waiting, and a tag nothing waits with
// takes none.
TEST(ModelQueue, CommandAnsweredWhileWaitingLeavesTheQueueUnrun) {
    Up up;
    HostRig& rig = up.rig;
    QueueEngine& queues = up.c().queues();
    queues.setStalled(0, true);
    // Tag 1 waits twice, at positions 0 and 2. The first two calls of answerWaiting(1) take these
    // in turn and the third finds none, which leaves tags 2 and 3 to be answered.
    for (uint32_t tag : {1u, 2u, 1u, 3u}) {
        ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({tag})));
    }
    rig.stall(10);
    EXPECT_TRUE(queues.answerWaiting(1));
    EXPECT_TRUE(queues.answerWaiting(1));
    EXPECT_FALSE(queues.answerWaiting(1));
    EXPECT_FALSE(queues.answerWaiting(7));
    queues.setStalled(0, false);
    rig.stall(100);
    // Answered commands still occupy their elements. Were they not consumed, the index could not
    // move past them and the host would never get the room back.
    EXPECT_EQ(rig.ciShadow(0), 4u) << "the answered commands are consumed all the same";
    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].word(0), 2u);
    EXPECT_EQ(answers[1].word(0), 3u);
    EXPECT_FALSE(queues.answerWaiting(2)) << "a consumed command no longer waits";
}

TEST(ModelQueue, FullOutboundQueueHoldsMessagesUntilTheHostReleasesRoom) {
    RigQueues q;
    q.obDepth = 8;
    Up up({}, q);
    HostRig& rig = up.rig;
    for (uint32_t tag = 1; tag <= 12; tag++) {
        ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({tag})));
    }
    rig.stall(1000);
    EXPECT_EQ(rig.piShadow(0), 7u) << "seven of eight elements, never over unreleased ones";
    EXPECT_EQ(up.c().queues().outbound(0).waiting, 5u);
    // The limit of 7 takes just what is in the ring. Draining writes the consumer index, and that
    // release is what lets the held messages go out.
    std::vector<TakenMessage> first = rig.drain(0, 7);
    ASSERT_EQ(first.size(), 7u);
    // The held messages need the clock to move before they are posted, so draining at once could
    // find the ring empty.
    rig.stall(1);
    std::vector<TakenMessage> rest = rig.drain(0);
    ASSERT_EQ(rest.size(), 5u);
    for (uint32_t k = 0; k < 5; k++) {
        // Tags 1 to 7 came out in the first batch. The held ones follow in order, from 8 to 12.
        EXPECT_EQ(rest[k].word(0), 8 + k);
    }
    EXPECT_EQ(up.c().queues().outbound(0).waiting, 0u);
    EXPECT_TRUE(up.c().errors().empty()) << up.c().errors().text();
}

TEST(ModelQueue, ConsumerIndexPastTheProducerIsAnError) {
    Up up;
    HostRig& rig = up.rig;
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({1})));
    rig.stall(100);
    // Only one answer was posted, so the producer stands at 1 and a consumer index of 2 would
    // release an element never written. The 600 below fails on the range alone. Neither moves the
    // stored index from 0.
    rig.writeConsumer(0, 2);
    EXPECT_EQ(up.c().errors().count(ErrorKind::ConsumerIndex), 1u);
    rig.writeConsumer(0, 600);
    EXPECT_EQ(up.c().errors().count(ErrorKind::ConsumerIndex), 2u);
    EXPECT_EQ(up.c().queues().outbound(0).consumer, 0u);
}

// ---- multi-element messages and SKIP_ENTRY ------------------------------------------------------

TEST(ModelQueue, MultiElementMessageNeverWrapsTheRingEnd) {
    RigQueues q;
    q.obDepth = 8;
    Up up({}, q);
    HostRig& rig = up.rig;
    QueueEngine& queues = up.c().queues();
    // Draining after each post keeps the consumer level with the producer, so the ring is empty
    // when both reach 6 and has room for seven elements.
    for (uint32_t tag = 1; tag <= 6; tag++) {
        OutboundMessage m;
        m.opcode = 5;
        m.payload = wordBytes({tag});
        ASSERT_TRUE(queues.post(0, m));
        ASSERT_EQ(rig.drain(0).size(), 1u);
    }
    // Producer at 6 of 8: a three-element message leaves two at the end.
    OutboundMessage big;
    big.opcode = 5;
    // With the 4-byte header this makes 154 bytes, which need three elements of 64.
    big.payload.assign(150, 0);
    for (size_t k = 0; k < big.payload.size(); k++) {
        big.payload[k] = static_cast<uint8_t>(k);
    }
    up.rig.trace.setCapture(true);
    ASSERT_TRUE(queues.post(0, big));
    // From 6 the skip entry covers two elements and wraps to 0, and the message then takes three.
    // Together they need five of the seven free.
    EXPECT_EQ(queues.outbound(0).producer, 3u);
    std::vector<std::string> ob;
    for (const std::string& line : up.rig.trace.lines()) {
        if (line.find(" OB ") != std::string::npos) {
            // Keeps 16 characters after the marker: queue, index and the first four bytes of the
            // element. This relies on one-digit numbers, which a depth of 8 guarantees.
            ob.push_back(line.substr(line.find(" OB ") + 4, 16));
        }
    }
    // The skip entry at 6 (count 2), the message at 0, 1 and 2.
    ASSERT_EQ(ob.size(), 4u);
    EXPECT_EQ(ob[0], "0 6 21 20 00 82 ");
    EXPECT_EQ(ob[1], "0 0 05 20 00 83 ");
    // Only the first element of a message has a header. The following ones hold payload from their
    // first byte, so just the queue and index are compared.
    EXPECT_EQ(ob[2].substr(0, 4), "0 1 ");
    EXPECT_EQ(ob[3].substr(0, 4), "0 2 ");

    std::vector<TakenMessage> taken = rig.drain(0);
    ASSERT_EQ(taken.size(), 1u) << "the skip entry is consumed, not delivered";
    EXPECT_EQ(taken[0].count, 3u);
    EXPECT_EQ(taken[0].index, 0u);
    for (size_t k = 0; k < big.payload.size(); k++) {
        ASSERT_EQ(taken[0].payload[k], big.payload[k]) << k;
    }
}

TEST(ModelQueue, SkipEntryGoesFirstWhenTheMessageMustWaitForRoom) {
    RigQueues q;
    q.obDepth = 4;
    Up up({}, q);
    HostRig& rig = up.rig;
    QueueEngine& queues = up.c().queues();
    OutboundMessage one;
    one.opcode = 5;
    for (int k = 0; k < 2; k++) {
        ASSERT_TRUE(queues.post(0, one));
    }
    ASSERT_EQ(rig.drain(0).size(), 2u); // producer and consumer at 2
    OutboundMessage three;
    three.opcode = 6;
    // The count is forced to three although there is no payload, which gives a large message
    // without filling one in.
    three.elementCount = 3;
    ASSERT_TRUE(queues.post(0, three));
    // Two elements remain before the ring end, so the skip entry takes 2 and 3 and the producer
    // wraps to 0. With the consumer still at 2 only one element is free, too few for three, and
    // the message waits.
    EXPECT_EQ(queues.outbound(0).producer, 0u) << "the skip entry alone";
    EXPECT_EQ(queues.outbound(0).waiting, 1u);
    EXPECT_TRUE(rig.drain(0).empty()); // takes the skip entry, releases up to 0
    // Taking the skip entry moved the consumer to 0, so three elements are free. The waiting
    // message goes out once the clock runs.
    rig.stall(1);
    std::vector<TakenMessage> taken = rig.drain(0);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].opcode, 6u);
    EXPECT_EQ(taken[0].index, 0u);
}

// ---- interrupts -----------------------------------------------------------------------------

struct InterruptCase {
    const char* name;
    InterruptMode mode;
    uint8_t vector;
    bool enabled;
    // The value expected in MSGU_ODR after one post, with one bit for each vector: vector 3 gives
    // 1 << 3 = 8, and a queue with interrupts off leaves 0.
    uint32_t odr;
};

class ModelInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ModelInterruptTest, PostingRaisesTheQueueVector) {
    const InterruptCase& k = GetParam();
    ControllerConfig config;
    config.interruptMode = k.mode;
    RigQueues q;
    q.vector = k.vector;
    q.interrupts = k.enabled;
    Up up(config, q);
    up.rig.trace.setCapture(true);
    OutboundMessage m;
    m.opcode = 1;
    ASSERT_TRUE(up.c().queues().post(0, m));
    EXPECT_EQ(up.c().msgu(MSGU_ODR), k.odr);
    for (unsigned v = 0; v < up.c().vectorCount(); v++) {
        // Only in MSI-X mode does the queue's own vector count; in legacy mode vector 0 is the one
        // raised. All other vectors must stay quiet.
        bool expected = k.enabled && v == (k.mode == InterruptMode::Msix ? k.vector : 0);
        EXPECT_EQ(up.c().interruptAsserted(v), expected) << v;
    }
    // Joins the IRQ lines of the trace into one string. Comparing it whole also catches a second
    // interrupt for the same post, which the register bit alone would not show.
    std::string irq;
    for (const std::string& line : up.rig.trace.lines()) {
        if (line.find(" IRQ ") != std::string::npos) {
            irq += line.substr(line.find(" IRQ ") + 1) + ";";
        }
    }
    EXPECT_EQ(irq, k.enabled ? "IRQ " + std::to_string(k.vector) + ";" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Interrupt, ModelInterruptTest,
    ::testing::Values(InterruptCase{"Doorbell", InterruptMode::Legacy, 0, true, 1},
                      InterruptCase{"DoorbellDisabled", InterruptMode::Legacy, 0, false, 0},
                      InterruptCase{"MsixVectorZero", InterruptMode::Msix, 0, true, 1},
                      InterruptCase{"MsixVectorThree", InterruptMode::Msix, 3, true, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelQueue, ResetDropsAnswersInFlight) {
    Up up;
    HostRig& rig = up.rig;
    up.c().answers().knobs(kInboundEcho).delayUs = 50000;
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({1})));
    rig.stall(100); // consumed, the answer not yet posted
    ASSERT_EQ(rig.ciShadow(0), 1u);
    ASSERT_EQ(rig.softReset(), 0);
    // Runs well past the 50000 us the answer was delayed by. An answer that outlived the reset
    // would come due in this time and show up as a post.
    rig.stall(100000);
    EXPECT_EQ(rig.piShadow(0), 0u);
    EXPECT_TRUE(up.c().queues().posted().empty());
    EXPECT_TRUE(up.c().errors().empty()) << up.c().errors().text();
}

// ---- built-in answers -------------------------------------------------------------------------

struct ReinitCase {
    const char* name;
    // Word 1 is the option bits, word 2 the port count, word 3 the command retries in the high
    // half and the data retries in the low half, and word 4 the timeout. Word 0, the tag, is added
    // by the test.
    std::vector<uint32_t> in;  // payload words 1-4
    std::vector<uint32_t> out; // answer words 1-5
    // Filled by position, so the cases depend on the field order of SasSettings. The first two
    // fields are not compared in the test.
    SasSettings settings;
    size_t badCommands;
};

class ModelReinitTest : public ::testing::TestWithParam<ReinitCase> {};

TEST_P(ModelReinitTest, AnswerEchoesTheOptionsAndTheFirmwareTakesThem) {
    const ReinitCase& k = GetParam();
    Up up;
    HostRig& rig = up.rig;
    std::vector<uint8_t> payload = wordBytes({0x77});
    for (uint32_t w : k.in) {
        auto b = wordBytes({w});
        payload.insert(payload.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(rig.postInbound(0, kInboundSasReinitialize, payload));
    rig.stall(1000);
    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].opcode, kOutboundSasReinitialize);
    EXPECT_EQ(answers[0].word(0), 0x77u);
    // Answer word 1 is the status and words 2 to 5 repeat the command's words 1 to 4, hence the
    // shift by one between the two lists.
    for (unsigned n = 0; n < k.out.size(); n++) {
        EXPECT_EQ(answers[0].word(n + 1), k.out[n]) << "word " << n + 1;
    }
    const SasSettings& s = up.c().answers().sasSettings();
    EXPECT_EQ(s.maxPorts, k.settings.maxPorts);
    EXPECT_EQ(s.openRejectCmdRetries, k.settings.openRejectCmdRetries);
    EXPECT_EQ(s.openRejectDataRetries, k.settings.openRejectDataRetries);
    EXPECT_EQ(s.sataHeadOfLineTimeout, k.settings.sataHeadOfLineTimeout);
    EXPECT_EQ(s.remapOpenRejectNoDestination, k.settings.remapOpenRejectNoDestination);
    EXPECT_EQ(up.c().errors().count(ErrorKind::BadCommand), k.badCommands)
        << up.c().errors().text();
}

// 0x00050003 gives 5 command and 3 data retries. A value whose option bit is missing is refused
// but still echoed, while a stray option bit is refused and left out of the echo. Both refusals
// answer status 1, count one BadCommand and leave the settings at their defaults.
INSTANTIATE_TEST_SUITE_P(
    Reinit, ModelReinitTest,
    ::testing::Values(ReinitCase{"NoOptions", {0, 0, 0, 0}, {0, 0, 0, 0, 0}, {}, 0},
                      ReinitCase{"AllOptions",
                                 {0x3E000000, 8, 0x00050003, 250},
                                 {0, 0x3E000000, 8, 0x00050003, 250},
                                 {1, 0x3E000000, 8, 5, 3, 250, true},
                                 0},
                      ReinitCase{"RetriesOnly",
                                 {0x10000000, 0, 0x00070000, 0},
                                 {0, 0x10000000, 0, 0x00070000, 0},
                                 {1, 0x10000000, 0, 7, 0, 0, false},
                                 0},
                      ReinitCase{"ValueWithoutItsBit", {0, 8, 0, 0}, {1, 0, 8, 0, 0}, {}, 1},
                      ReinitCase{"StrayOptionBit", {0x00000001, 0, 0, 0}, {1, 0, 0, 0, 0}, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- answer knobs ---------------------------------------------------------------------------

struct KnobCase {
    const char* name;
    // Called once before the first command, so counting knobs such as dropNext and after run
    // across all three.
    std::function<void(AnswerKnobs&)> set;
    std::vector<uint32_t> tags; // word 0 of the answers to three ECHOs tagged 1, 2, 3
};

class ModelKnobTest : public ::testing::TestWithParam<KnobCase> {};

TEST_P(ModelKnobTest, KnobsShapeTheAnswers) {
    Up up;
    HostRig& rig = up.rig;
    GetParam().set(up.c().answers().knobs(kInboundEcho));
    for (uint32_t tag = 1; tag <= 3; tag++) {
        ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({tag, 0x10 + tag})));
        // Each command is answered or dropped before the next is posted, so the knobs see the tags
        // strictly in the order 1, 2, 3.
        rig.stall(2000);
    }
    std::vector<uint32_t> tags;
    for (const TakenMessage& m : rig.drain(0)) {
        tags.push_back(m.word(0));
    }
    EXPECT_EQ(tags, GetParam().tags);
}

// The after knob lets that many answers through before dropping starts. With after = 1 and
// dropNext = 1, answer 1 passes, answer 2 is dropped and answer 3 passes again, which gives {1,
// 3}. The duplicates knob counts extra copies, so 1 means each answer comes twice.
INSTANTIATE_TEST_SUITE_P(
    Knob, ModelKnobTest,
    ::testing::Values(
        KnobCase{"None", [](AnswerKnobs&) {}, {1, 2, 3}},
        KnobCase{"DropAll", [](AnswerKnobs& k) { k.dropAll = true; }, {}},
        KnobCase{"DropNext", [](AnswerKnobs& k) { k.dropNext = 2; }, {3}},
        KnobCase{"DropAllAfterOne",
                 [](AnswerKnobs& k) {
                     k.dropAll = true;
                     k.after = 1;
                 },
                 {1}},
        KnobCase{"DropNextAfterOne",
                 [](AnswerKnobs& k) {
                     k.dropNext = 1;
                     k.after = 1;
                 },
                 {1, 3}},
        KnobCase{"Duplicate", [](AnswerKnobs& k) { k.duplicates = 1; }, {1, 1, 2, 2, 3, 3}},
        KnobCase{"WrongTag", [](AnswerKnobs& k) { k.tag = 0xBEEF; }, {0xBEEF, 0xBEEF, 0xBEEF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelQueue, DelayKnobMovesTheAnswerInVirtualTime) {
    ControllerConfig config;
    config.queues.inboundLatencyUs = 5;
    config.queues.answerLatencyUs = 10;
    Up up(config);
    HostRig& rig = up.rig;
    up.c().answers().knobs(kInboundEcho).delayUs = 500;
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, wordBytes({1})));
    uint64_t posted = rig.clock.nowUs();
    // The delay adds to both latencies: 5 + 10 + 500 = 515. One microsecond earlier nothing may
    // have been posted.
    rig.stall(514);
    EXPECT_EQ(rig.piShadow(0), 0u);
    rig.stall(1);
    EXPECT_EQ(rig.piShadow(0), 1u);
    EXPECT_EQ(up.c().queues().posted().back().timeUs, posted + 515);
}

TEST(ModelQueue, StatusKnobReachesTheAnswer) {
    Up up;
    HostRig& rig = up.rig;
    up.c().answers().knobs(kInboundSasReinitialize).status = 0x5;
    // On its own this command is valid and would set maxPorts to 4. Only the forced status keeps
    // the setting at 0.
    ASSERT_TRUE(rig.postInbound(0, kInboundSasReinitialize, wordBytes({9, 0x20000000, 4})));
    rig.stall(1000);
    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].word(1), 5u);
    EXPECT_EQ(up.c().answers().sasSettings().maxPorts, 0u) << "a failed command sets nothing";
}

TEST(ModelQueue, RandomDropsFollowTheSeed) {
    // Builds a fresh rig on each call, so the random sequence starts again from the seed. Reusing
    // one rig would carry on the sequence and the two runs with seed 7 would not have to match.
    auto pattern = [](uint64_t seed) {
        ControllerConfig config;
        config.seed = seed;
        Up up(config);
        up.c().answers().knobs(kInboundEcho).dropPerMille = 500;
        for (uint32_t tag = 0; tag < 40; tag++) {
            EXPECT_TRUE(up.rig.postInbound(0, kInboundEcho, wordBytes({tag})));
        }
        up.rig.stall(1000);
        std::string seen(40, '-');
        for (const TakenMessage& m : up.rig.drain(0)) {
            // The tag serves as the position in the string, so tags must stay below 40. An 'x'
            // marks an answered command and '-' a dropped one.
            seen[m.word(0)] = 'x';
        }
        return seen;
    };
    std::string a = pattern(7);
    EXPECT_EQ(a, pattern(7));
    EXPECT_NE(a, pattern(8));
    // Guards against a knob that drops everything or nothing: two equal runs would then prove
    // little about the seed.
    EXPECT_NE(a.find('x'), std::string::npos);
    EXPECT_NE(a.find('-'), std::string::npos);
}

// Opcode 3 has no answerer of its own.
TEST(ModelQueue, NewAnswerersPlugInByOpcode) {
    Up up;
    HostRig& rig = up.rig;
    ASSERT_TRUE(rig.postInbound(0, 3, wordBytes({1})));
    rig.stall(100);
    EXPECT_EQ(up.c().errors().count(ErrorKind::InboundUnknownOpcode), 1u);

    // Once added, the answerer serves commands posted from then on; the earlier one was already
    // consumed as unknown and gets no answer.
    up.c().answers().add(3, "PROBE", [](AnswerContext& ctx) {
        std::vector<uint8_t> event =
            wordBytes({ctx.command().word(1) << 4 | 0x11 << 8, ctx.command().tag()});
        ctx.post(4, event);
    });
    ASSERT_TRUE(rig.postInbound(0, 3, wordBytes({0x33, 5})));
    rig.stall(100);
    std::vector<TakenMessage> answers = rig.drain(0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].opcode, 4u);
    // Payload word 1 is 5, so 5 << 4 | 0x11 << 8 = 0x50 | 0x1100 = 0x1150. The tag, payload word
    // 0, arrives as the event's second word.
    EXPECT_EQ(answers[0].word(0), 0x1150u);
    EXPECT_EQ(answers[0].word(1), 0x33u);
    EXPECT_EQ(up.c().answers().name(3), "PROBE");
}

// ---- hooks for malformed outbound elements ----------------------------------------------------

TEST(ModelQueue, MalformedOutboundElementsLandAsAskedFor) {
    RigQueues q;
    q.obDepth = 16;
    Up up({}, q);
    HostRig& rig = up.rig;
    QueueEngine& queues = up.c().queues();
    // Valid bit clear with count 2, over two slots: the host skips both.
    ASSERT_TRUE(queues.postRaw(0, wordBytes({0x02002001, 0xAA}), 2));
    // The last argument of postRaw() is the number of elements to advance, and the shadow moves by
    // it even though the element is not valid. The skip of three then brings it to 5, where the
    // good message lands.
    EXPECT_EQ(rig.piShadow(0), 2u);
    // A SKIP_ENTRY of three in the middle of the ring.
    ASSERT_TRUE(queues.postSkip(0, 3));
    EXPECT_EQ(rig.piShadow(0), 5u);
    OutboundMessage m;
    m.opcode = 1;
    m.payload = wordBytes({0x99});
    ASSERT_TRUE(queues.post(0, m));
    std::vector<TakenMessage> taken = rig.drain(0);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].index, 5u);
    EXPECT_EQ(taken[0].word(0), 0x99u);

    // Valid bit clear with count 0: the host waits on it until it is rewritten.
    ASSERT_TRUE(queues.postRaw(0, wordBytes({0x00002001}), 1));
    EXPECT_TRUE(rig.drain(0).empty());
    // With a count of 0 the host cannot tell how far to step, so it stays at 6 although the
    // producer is already at 7.
    EXPECT_EQ(rig.hostConsumer(0), 6u);
    // Rewrites the element in place without moving the producer, so the next drain finds a valid
    // header at the index where the host was waiting.
    ASSERT_TRUE(queues.writeElement(0, 6, wordBytes({0x81002001, 0x1234})));
    taken = rig.drain(0);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].word(0), 0x1234u);

    // A producer shadow at the depth.
    ASSERT_TRUE(queues.setProducerShadow(0, 16));
    EXPECT_EQ(rig.piShadow(0), 16u);
    EXPECT_EQ(queues.outbound(0).producer, 7u) << "the firmware's own index is unchanged";

    // Hooks refuse what cannot be done.
    EXPECT_FALSE(queues.postRaw(0, std::vector<uint8_t>(64, 0), 16));
    EXPECT_FALSE(queues.postSkip(0, 0));
    EXPECT_FALSE(queues.post(3, m));
    // One error for each refused hook: 16 elements in a ring that holds at most 15, a skip entry
    // of length zero, and a post to queue 3, which is not configured.
    EXPECT_EQ(up.c().errors().count(ErrorKind::HookMisuse), 3u);
}

TEST(ModelQueue, AnswerPostedAtTheMomentOfARegisterWrite) {
    ControllerConfig config = legacy();
    Up up(config);
    HostRig& rig = up.rig;
    // Masks everything before the hook is installed, so the write of 0 below is the one that
    // unmasks and triggers the post.
    rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0xFFFFFFFF);
    up.c().setWriteHook([&](unsigned range, uint32_t offset, uint32_t value) {
        if (range == SPC_BAR_MSGU && offset == MSGU_ODMR && value == 0) {
            OutboundMessage m;
            m.opcode = 1;
            up.c().queues().post(0, m);
        }
    });
    EXPECT_EQ(rig.piShadow(0), 0u);
    rig.write(SPC_BAR_MSGU, MSGU_ODMR, 0);
    EXPECT_EQ(rig.piShadow(0), 1u);
    // The post and the unmasking happen within one register write. The interrupt must be up
    // afterwards, or the host would be left with an answer it was never told about.
    EXPECT_TRUE(up.c().interruptAsserted(0));
}

} // namespace
