// Ports and phy start end to end: the phys started at bring-up with the
// adapter's IDENTIFY frame and link word, PHY_START_STATUS giving the
// request back, taking and freeing ports, PORT_CONTROL and the
// acknowledgement of hardware events, against the controller model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "controller/dfl_timer_ops.h"
#include "domain/dfl_port.h"
#include "domain/dfl_port_event.h"
#include "domain/dfl_port_start.h"
#include "model/nvmd.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/found.h"
#include "support/iomb_bytes.h"

using hbatest::beyondTheTable;
using hbatest::DriverTest;
using hbatest::freeTag;

using hbatest::header;
using hbatest::heldTag;
using hbatest::iombPayload;
using hbatest::le;
using hbatest::payloadBytes;
using hbatest::payloadWord;

namespace {

// Each phy's settings lie in a subkey of this path, PhyParms0 to PhyParms7, which the link word
// test fills in.
const std::string kParameters =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters";

// The adapter's IDENTIFY frame for a phy: an end device with SMP and SSP
// initiator ports, the phy's address words as they lie in memory.
std::vector<uint8_t> localFrame(uint32_t hi, uint32_t lo, uint8_t phy) {
    // Starts from 28 zero bytes, so each byte not set below is expected to be zero in the frame
    // that was sent.
    std::vector<uint8_t> f(28, 0);
    f[0] = 0x10;
    f[2] = 0x0A;
    // Both address words are stored least significant byte first, the high word at bytes 12 to 15
    // and the low word at 16 to 19. 0x50011223 thus becomes 23 12 01 50.
    auto h = le(hi), l = le(lo);
    std::copy(h.begin(), h.end(), f.begin() + 12);
    std::copy(l.begin(), l.end(), f.begin() + 16);
    f[20] = phy;
    return f;
}

// Shared ground for the tests here: a driver brought up against the controller model, with canned
// answers for the three commands under test. A test calls bringUp() first, since c and root are
// null until then, and mostly clearRecords() next, so that the eight phy starts of bring-up are
// not counted as its own.
class PortsTest : public DriverTest {
  protected:
    // The order matters. Registry values are written before the controller is added, so they are
    // in place when the driver comes up. The answers are installed before bench.bringUp(), because
    // bring-up itself starts the phys and their requests only come back through these answers.
    void bringUp(const std::function<void(standin::Registry&)>& registry = {}) {
        if (registry) {
            registry(bench.pd().registry());
        }
        c = &bench.addController();
        // PHY_START: PHY_START_STATUS with the command's tag in word 1.
        c->answers().add(OPC_INB_PHY_START, "PHY_START (test)", [](model::AnswerContext& ctx) {
            // Word 0 is put together from the phy number in bits 4 to 7, the event code 0x11 from
            // bit 8 and the status in bits 24 to 27. Phy 3 with status 2 gives 0x30 + 0x1100 +
            // 0x02000000 = 0x02001130. The tag goes in word 1, unlike the two answers below, which
            // carry it in word 0.
            uint32_t phy = ctx.command().word(1) & 0xF;
            ctx.post(OPC_OUB_HW_EVENT,
                     iombPayload({phy << 4 | 0x11u << 8 | (ctx.status(0) & 0xF) << 24,
                                  ctx.command().tag()}));
        });
        c->answers().add(
            OPC_INB_PORT_CONTROL, "PORT_CONTROL (test)", [](model::AnswerContext& ctx) {
                // Word 1 of the command is echoed, since the response handler takes the operation
                // it logs from the answer.
                ctx.post(OPC_OUB_PORT_CONTROL,
                         iombPayload({ctx.command().tag(), ctx.command().word(1), ctx.status(0)}));
            });
        c->answers().add(OPC_INB_SAS_HW_EVENT_ACK, "SAS_HW_EVENT_ACK (test)",
                         [](model::AnswerContext& ctx) {
                             ctx.post(OPC_OUB_SAS_HW_EVENT_ACK,
                                      iombPayload({ctx.command().tag(), ctx.status(0)}));
                         });
        ASSERT_TRUE(bench.bringUp());
        root = &bench.card<Card_t>()->root;
        // Lets the model answer the phy starts, so that their requests are back in the pool before
        // a test counts free ones.
        bench.pd().runFor(1000);
        // Set only once bring-up is over; the tests that look for log lines depend on the messages
        // printed from here on.
        gDebgLevel = 4;
    }
    // Drops the consumed commands together with the debug text, so later counts and logged()
    // checks see only what the test itself caused.
    void clearRecords() {
        c->queues().clearRecords();
        bench.pd().clearDebug();
    }
    // The result points at the queue's own records, so read it before the next clearRecords().
    std::vector<const model::ElementRecord*> consumed(uint16_t opcode) {
        return hbatest::withOpcode(c->queues().consumed(), opcode);
    }
    // Walks the free list. Tests compare the length before and after a call: one less while a
    // command is in flight, and equal again once its answer has come or the post has failed.
    size_t freeRequests() { return hbatest::listLength(&root->ioMgr.freeIORequestList); }
    // A tag is free when its node names no request. The tag indexes the table unchecked, so pass
    // only tags taken from commands that were really sent.
    bool tagFree(u32 tag) { return root->ioMgr.hostTagNodes[tag].pIoRequest == nullptr; }
    // Every request of the pool, taken; given back by giveBack().
    void exhaustPool() {
        // Stops at the first null, which is how the pool reports that it is empty. The requests
        // are kept in taken, as nothing else refers to them.
        while (IORequest_t* r = dfl_io_get_iorequest(root, nullptr)) {
            taken.push_back(r);
        }
    }
    void giveBack() {
        for (IORequest_t* r : taken) {
            dfl_io_put_iorequest(root, r);
        }
        // Forgetting the pointers keeps a second giveBack() from putting the same request on the
        // free list twice.
        taken.clear();
    }
    // Puts a message straight into outbound queue 0 with no command behind it, then runs the
    // system so that the driver handles it. This is how answers with a wrong tag are made.
    void postEvent(uint16_t opcode, std::vector<uint8_t> payload) {
        model::OutboundMessage m;
        m.opcode = opcode;
        m.payload = std::move(payload);
        ASSERT_TRUE(c->queues().post(0, m));
        bench.pd().runFor(200);
    }
    // Looks for the text anywhere in the output since the last clearRecords(), so a case may give
    // only the part of a line that doesn't vary.
    bool logged(const std::string& text) { return bench.pd().debugContains(text); }
    Port_t& port(unsigned i) { return root->sasataMgr.habPorts[i]; }

    model::Controller* c = nullptr;
    DflRoot_t* root = nullptr;
    std::vector<IORequest_t*> taken;
};

// ---- phy start --------------------------------------------------------------------------------

struct LinkCase {
    // In the expected word, mode is the high digit and rate the low one: rate 2 with mode 1 gives
    // 0x12. The table also pins values out of the plain range: rates 8 and 9 both give rate digit
    // 1, mode 6 gives mode digit 3, and a zero in either setting gives 0x37 for the whole word.
    uint32_t linkRate, mode, word;
};

// One phy per example: LinkRate and Mode from PhyParms<n> give the link word.
const LinkCase kLinks[8] = {{7, 3, 0x37}, {2, 1, 0x12}, {4, 2, 0x24}, {9, 3, 0x31},
                            {5, 6, 0x35}, {0, 2, 0x37}, {3, 0, 0x37}, {8, 1, 0x11}};

TEST_F(PortsTest, BringUpStartsEveryPhyWithItsFrameAndLinkWord) {
    bringUp([](standin::Registry& r) {
        for (unsigned i = 0; i < 8; i++) {
            std::string key = kParameters + "\\PhyParms" + std::to_string(i);
            r.setDword(key, "LinkRate", kLinks[i].linkRate);
            r.setDword(key, "Mode", kLinks[i].mode);
        }
    });
    auto starts = consumed(OPC_INB_PHY_START);
    // Exactly one start per phy, and in phy order, since starts[i] is compared with phy i below.
    ASSERT_EQ(starts.size(), 8u);
    for (unsigned i = 0; i < 8; i++) {
        SCOPED_TRACE("phy " + std::to_string(i));
        const model::ElementRecord& e = *starts[i];
        const DflPhyParms_t& parms = root->dflConfig.phyParms[i];
        const Phy_t& phy = root->sasataMgr.phys[i];
        EXPECT_EQ(header(e), 0x81002004u) << "queue 0";
        // The phy number is in the low bits and the link word starts at bit 8, so phy 1 with link
        // word 0x12 is sent as 0x1201.
        EXPECT_EQ(payloadWord(e, 1), i | kLinks[i].word << 8);
        // The expected frame is built from the driver's own configuration, so it proves only that
        // the two agree. The check after the loop ties phy 0's address to the one the model's
        // EEPROM holds.
        auto frame = localFrame(parms.sasAddressHigh, parms.sasAddressLow, static_cast<uint8_t>(i));
        EXPECT_EQ(payloadBytes(e, 8, 28), frame);
        // The frame takes bytes 8 to 35 of the payload; the remaining 24 bytes, up to 60, must be
        // sent as zero and not as leftovers of an earlier command in the same queue element.
        EXPECT_EQ(payloadBytes(e, 36, 24), std::vector<uint8_t>(24, 0));
        // The phy table keeps what was sent.
        EXPECT_EQ(phy.linkSetting, kLinks[i].word);
        EXPECT_EQ(std::vector<uint8_t>(phy.identifyFrame, phy.identifyFrame + 28), frame);
        EXPECT_EQ(phy.phyState, 0u);
        // PHY_START_STATUS gave the request back.
        EXPECT_TRUE(tagFree(payloadWord(e, 0)));
    }
    // The address is the adapter's own, read from its EEPROM, not the
    // built-in default.
    EXPECT_EQ(uint64_t(root->dflConfig.phyParms[0].sasAddressHigh) << 32 |
                  root->dflConfig.phyParms[0].sasAddressLow,
              model::nvmd::kDefaultAdapterSasAddress);
}

// An address set after the phy table was built (as the adapter's own
// address read at initialisation is) reaches the table through the refresh
// and the frame least significant byte first.
TEST_F(PortsTest, AdapterAddressReachesThePhyTableAndTheFrame) {
    bringUp();
    clearRecords();
    for (unsigned i = 0; i < 8; i++) {
        // Only the configuration is changed here. The phy table still holds the old address until
        // the refresh call copies it over, and the start command takes its frame from the table.
        root->dflConfig.phyParms[i].sasAddressHigh = 0x50011223;
        root->dflConfig.phyParms[i].sasAddressLow = 0x34455660 + i;
    }
    dfl_sasata_refresh_phy_settings(root);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(root->sasataMgr.phys[i].sasAddressHi, 0x50011223u);
        EXPECT_EQ(root->sasataMgr.phys[i].sasAddressLo, 0x34455660u + i);
    }
    ASSERT_EQ(dfl_sasata_port_start(root, 6), 0u);
    bench.pd().runFor(200);
    auto starts = consumed(OPC_INB_PHY_START);
    ASSERT_EQ(starts.size(), 1u);
    // The address starts at byte 12 of the frame and the frame at byte 8 of the payload, hence
    // offset 20. Phy 6 has the low word 0x34455660 + 6 = 0x34455666, seen here as 66 56 45 34.
    EXPECT_EQ(payloadBytes(*starts[0], 20, 8),
              (std::vector<uint8_t>{0x23, 0x12, 0x01, 0x50, 0x66, 0x56, 0x45, 0x34}));
}

struct StatusCase {
    uint32_t status;
    const char* text;
};

class PhyStartStatusTest : public PortsTest, public ::testing::WithParamInterface<StatusCase> {};

// Whatever status the controller reports, the request must return to the pool, otherwise each
// failed start would cost one for good. The cases run up to 15, the largest value the four status
// bits can hold, and those above 3 share one message.
TEST_P(PhyStartStatusTest, GivesTheRequestBackAndLogsTheStatus) {
    bringUp();
    clearRecords();
    // A nonzero state is planted so that the reset is visible. It is checked before the model
    // runs, which shows that the start call clears it and not the answer.
    root->sasataMgr.phys[3].phyState = 1;
    // The PHY_START answer installed in bringUp() picks this value up through ctx.status(0).
    c->answers().knobs(OPC_INB_PHY_START).status = GetParam().status;
    size_t free = freeRequests();
    ASSERT_EQ(dfl_sasata_port_start(root, 3), 0u);
    EXPECT_EQ(root->sasataMgr.phys[3].phyState, 0u);
    // The request stays out of the pool until the answer arrives, because its tag is what links
    // the two.
    EXPECT_EQ(freeRequests(), free - 1);
    bench.pd().runFor(200);
    EXPECT_EQ(freeRequests(), free);
    EXPECT_TRUE(tagFree(payloadWord(*consumed(OPC_INB_PHY_START).at(0), 0)));
    EXPECT_TRUE(logged(std::string("dfl_sasata_phy_start_status: phyId= 3, "
                                   "HW_EVENT_PHY_START_STATUS, ") +
                       GetParam().text + "\n"))
        << bench.pd().debugText();
}

INSTANTIATE_TEST_SUITE_P(Statuses, PhyStartStatusTest,
                         ::testing::Values(StatusCase{0, "success."}, StatusCase{1, "Invalid phy"},
                                           StatusCase{2, "phy not disabled."},
                                           StatusCase{3, "other failture."},
                                           StatusCase{4, "default, unknow status."},
                                           StatusCase{15, "default, unknow status."}));

TEST_F(PortsTest, PhyStartRefusesPhysBeyondTheConfiguredCount) {
    bringUp();
    clearRecords();
    size_t free = freeRequests();
    // Marker values in the caller's link word and frame; they must survive, as a refused phy may
    // not have anything built into them.
    u32 link = 0xAA;
    u8 frame[28];
    std::memset(frame, 0xEE, sizeof(frame));
    EXPECT_EQ(dfl_sasata_phy_start(root, 0, 8, &link, frame), 1u);
    EXPECT_TRUE(logged("dfl_sasata_phy_start: invalid phyId [8]\n"));
    EXPECT_EQ(dfl_sasata_port_start(root, 8), 1u);
    // With the count lowered to 4, phy 4 is refused although the table has an entry for it, and
    // phy 3 is still accepted. The limit is therefore the configured count and not the size of the
    // table.
    root->dflConfig.numPhys = 4;
    EXPECT_EQ(dfl_sasata_port_start(root, 4), 1u);
    EXPECT_TRUE(logged("dfl_sasata_phy_start: invalid phyId [4]\n"));
    EXPECT_EQ(dfl_sasata_port_start(root, 3), 0u);
    bench.pd().runFor(200);
    // The single command is the one for phy 3; none of the three refused calls reached the queue.
    EXPECT_EQ(consumed(OPC_INB_PHY_START).size(), 1u);
    EXPECT_EQ(link, 0xAAu);
    EXPECT_EQ(frame[0], 0xEE) << "nothing built for a refused phy";
    EXPECT_EQ(freeRequests(), free);
}

TEST_F(PortsTest, PhyStartWithoutRequestOrWithAFailedPostSendsNothingAndKeepsThePool) {
    bringUp();
    clearRecords();
    exhaustPool();
    EXPECT_EQ(dfl_sasata_port_start(root, 1), 1u);
    EXPECT_TRUE(logged("dfl_sasata_phy_start: busy, no free iorequest.\n"));
    // The requests must be back before the second half, which needs one to get as far as the post.
    giveBack();

    size_t free = freeRequests();
    u32 link = 0;
    u8 frame[28] = {};
    // Here a request is taken first and the post then fails, so the start routine has to return it
    // itself: no answer will ever come to do so.
    EXPECT_EQ(dfl_sasata_phy_start(root, 5, 1, &link, frame), 1u) << "no inbound queue 5";
    EXPECT_TRUE(logged("dfl_sasata_phy_start: error, phy start command failed.\n"));
    EXPECT_EQ(freeRequests(), free);
    bench.pd().runFor(200);
    EXPECT_TRUE(consumed(OPC_INB_PHY_START).empty());
}

// ---- answers naming no request of theirs ------------------------------------------------------

struct StrayCase {
    const char* name;
    uint16_t opcode;
    // For HW_EVENT answers this selects the event and phy. The acknowledgement cases leave it 0
    // and it is not sent.
    uint32_t word0;  // HW_EVENT word 0; for an ACK answer the tag comes here
    bool tagInWord1; // PHY_START_STATUS carries the tag in word 1
    // Works out the tag from the request the test holds: one past the table, one with no request,
    // or the held request's own tag.
    std::function<u32(DflRoot_t*, IORequest_t*)> tag;
    const char* line;
};

class StrayPortAnswerTest : public PortsTest, public ::testing::WithParamInterface<StrayCase> {};

// An answer's tag comes from outside the driver, so a handler has to check its range, that a
// request stands behind it, and that this request is of the kind it answers. Acting on a wrong one
// would free a request another command is still using.
TEST_P(StrayPortAnswerTest, IsLoggedAndLeavesEveryRequestAlone) {
    bringUp();
    clearRecords();
    const StrayCase& k = GetParam();
    IORequest_t* held = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(held, nullptr);
    held->internalRequest = 1;
    held->valid = 1;
    // Marking the request as SMP makes heldTag a valid tag of the wrong kind, the case that range
    // and null checks alone would let through.
    held->requestType = DFL_IO_REQUEST_SMP; // an SMP request in flight
    // Counted after the held request was taken, so the number must not move at all when the stray
    // answer is handled.
    size_t free = freeRequests();
    u32 tag = k.tag(root, held);
    postEvent(k.opcode, k.tagInWord1 ? iombPayload({k.word0, tag}) : iombPayload({tag, 0}));
    EXPECT_TRUE(logged(k.line)) << bench.pd().debugText();
    EXPECT_EQ(root->ioMgr.hostTagNodes[held->hostTag].pIoRequest, held);
    EXPECT_EQ(freeRequests(), free);
    dfl_io_put_iorequest(root, held);
}

// Comes to 0x1120. The status bits are 0, success, so only the tag can be the reason for the
// rejection.
const uint32_t kPhyStartStatusOnPhy2 = 2u << 4 | 0x11u << 8;

INSTANTIATE_TEST_SUITE_P(
    Handlers, StrayPortAnswerTest,
    ::testing::Values(
        StrayCase{"PhyStartStatusTagBeyondTheTable", OPC_OUB_HW_EVENT, kPhyStartStatusOnPhy2, true,
                  beyondTheTable,
                  "dfl_sasata_phy_start_status: error, invalid IORequest_t instance.\n"},
        StrayCase{"PhyStartStatusFreeTag", OPC_OUB_HW_EVENT, kPhyStartStatusOnPhy2, true, freeTag,
                  "dfl_sasata_phy_start_status: error, invalid IORequest_t instance.\n"},
        StrayCase{"PhyStartStatusOtherKind", OPC_OUB_HW_EVENT, kPhyStartStatusOnPhy2, true, heldTag,
                  "dfl_sasata_phy_start_status: error, invalid IORequest_t instance.\n"},
        StrayCase{"AckTagBeyondTheTable", OPC_OUB_SAS_HW_EVENT_ACK, 0, false, beyondTheTable,
                  "dfl_sasata_sas_hw_event_ack_rsp: Bad Response IOMB!!! pRequest is NULL. "
                  "TAG=0x10000\n"},
        StrayCase{"AckFreeTag", OPC_OUB_SAS_HW_EVENT_ACK, 0, false, freeTag,
                  "dfl_sasata_sas_hw_event_ack_rsp: Bad Response IOMB!!! pRequest is NULL."},
        StrayCase{"AckOtherKind", OPC_OUB_SAS_HW_EVENT_ACK, 0, false, heldTag,
                  "is not an acknowledgement request.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- taking and freeing ports -----------------------------------------------------------------

struct FreePortCase {
    const char* name;
    std::vector<unsigned> inUse;
    u32 portId;
    // The index is the port id if that entry is free, otherwise the lowest free one. With 0, 3 and
    // 4 in use, id 3 gives entry 1 and not 5.
    int expected; // index in habPorts, -1 for none
};

class FreePortTest : public PortsTest, public ::testing::WithParamInterface<FreePortCase> {};

TEST_P(FreePortTest, TakesTheEntryOfThePortIdOrTheLowestFreeOne) {
    bringUp();
    const FreePortCase& k = GetParam();
    for (unsigned i : k.inUse) {
        // Marking an entry valid is all it takes to count as in use; no link or discovery stands
        // behind it, so the marks are taken off again at the end.
        port(i).valid = 1;
    }
    Port_t* p = dfl_sasata_get_free_port(root, k.portId);
    if (k.expected < 0) {
        EXPECT_EQ(p, nullptr);
        EXPECT_TRUE(logged("dfl_sasata_get_free_port: error, no free port left.\n"));
    } else {
        EXPECT_EQ(p, &port(static_cast<unsigned>(k.expected)));
    }
    for (unsigned i : k.inUse) {
        port(i).valid = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FreePortTest,
    ::testing::Values(FreePortCase{"EntryOfThePortId", {0, 1}, 5, 5},
                      FreePortCase{"LowestFreeNotTheNextOne", {0, 3, 4}, 3, 1},
                      FreePortCase{"LastEntry", {}, 7, 7},
                      // Port ids have 4 bits; 8 to 15 name no entry.
                      FreePortCase{"PortIdEight", {0}, 8, 1},
                      FreePortCase{"PortIdFifteen", {}, 15, 0},
                      FreePortCase{"AllInUse", {0, 1, 2, 3, 4, 5, 6, 7}, 2, -1},
                      FreePortCase{"AllInUsePortIdBeyond", {0, 1, 2, 3, 4, 5, 6, 7}, 12, -1}),
    [](const auto& info) { return std::string(info.param.name); });

unsigned gPortTimerCalls = 0;
// Must never run in the test below; the count shows whether a timer of the freed port still fired.
// It is a global, so the test resets it first.
void countingTimerCb(DflRoot_t*, u64, u64, u64) {
    gPortTimerCalls++;
}

bool onTimerList(DflRoot_t* root, const TimerRequest_t* t) {
    const DflListEntry_t* head = &root->timerList;
    // The list is circular with the head as its end mark, so the walk ends on returning to the
    // head. Entries are compared by the address of their link, which lies inside the timer.
    for (const DflListEntry_t* p = head->flink; p != head; p = p->flink) {
        if (p == &t->timerLink) {
            return true;
        }
    }
    return false;
}

// Every field is first given a nonzero value, since a field that free forgets would otherwise look
// correctly cleared. What must survive is the port's index, and the pending phy id goes to 255
// instead of 0, because 0 is a real phy.
TEST_F(PortsTest, FreedPortIsEmptyCleanAndItsTimersAreStopped) {
    bringUp();
    gPortTimerCalls = 0;
    Port_t& p = port(2);
    // A port in use, with devices and expanders on its lists.
    p.valid = 1;
    // Differs from the table index 2 on purpose, so clearing the id and keeping the index are seen
    // as two separate things.
    p.portId = 6;
    p.count = 2;
    p.portState = PORT_VALID;
    p.linkRate = 10;
    p.phyMap[2] = p.phyMap[3] = 1;
    p.nativeSATAMode = 1;
    p.directAttatchedSASEndDevice = 1;
    p.sataSignature[0] = 1;
    p.attachedIdentify[5] = 0x77;
    p.sasLocalAddressHi = p.sasLocalAddressLo = p.sasRemoteAddressHi = p.sasRemoteAddressLo = 9;
    p.discoveryState = DFL_DISCOVERY_STATE_COMPLETED;
    p.discoveryOption = DFL_DISCOVERY_OPTION_DYNAMIC;
    p.firstDiscoveryStarted = 1;
    p.registeredDeviceCount = 2;
    p.pendingAckPhyId = 3;
    Discovery_t& d = p.discovery;
    d.discoveryStatus = 2;
    d.discoveryType = DFL_DISCOVERY_TYPE_SATA;
    d.reportGeneralRetries = d.deviceRegistrationRetries = d.notifyBuschangeRetries = 1;
    d.smpOutstanding = d.rediscoverPending = d.devmapChanged = 1;
    // The test owns these records. Freeing the port must only unlink them, one by one: resetting
    // just the list heads would leave links in the records that point into the port.
    auto devices = std::make_unique<Device_t[]>(2);
    for (unsigned i = 0; i < 2; i++) {
        dfl_list_insert_head(&p.portDeviceList, &devices[i].portLink);
    }
    auto expanders = std::make_unique<expander_t[]>(3);
    // Each expander sits on a different list, so all three lists have to be emptied, and the
    // current-expander pointer must be dropped as well.
    d.pCurrentExpander = &expanders[0];
    dfl_list_insert_tail(&d.discoveringExpanderlist, &expanders[0].discoveringLink);
    dfl_list_insert_tail(&p.routingConfig.furtherConfigList, &expanders[1].furtherConfigLink);
    dfl_list_insert_tail(&p.routingConfig.routeSourceExpList, &expanders[2].routeSourceLink);
    // The pointer is kept because the buffer is read again after the free: its contents are wiped
    // while the memory itself stays.
    u8* dma = reinterpret_cast<u8*>(static_cast<uintptr_t>(p.dmaBuffer.virtPtr));
    ASSERT_NE(dma, nullptr);
    std::memset(dma, 0xAB, p.dmaBuffer.totalLength);
    // Two timers running, two idle.
    dfl_setup_timer_request(root, &d.discoveryTimer, 3, countingTimerCb, 1, 2, 3);
    dfl_start_timer_request(root, &root->timerList, &d.discoveryTimer);
    dfl_setup_timer_request(root, &d.notifyBuschangeTimer, 1, countingTimerCb, 1, 2, 3);
    dfl_start_timer_request(root, &root->timerList, &d.notifyBuschangeTimer);
    // Set up but not started, so it has a callback and a timeout without being on the timer list.
    // Free has to clear it without trying to unlink it.
    dfl_setup_timer_request(root, &d.registrationTimer, 2, countingTimerCb, 4, 5, 6);

    dfl_sasata_free_port(root, &p);

    EXPECT_EQ(p.portIndex, 2u);
    EXPECT_EQ(p.valid, 0u);
    EXPECT_EQ(p.portId, 0u);
    EXPECT_EQ(p.count, 0u);
    EXPECT_EQ(p.portState, 0u);
    EXPECT_EQ(p.linkRate, 0u);
    EXPECT_EQ(p.nativeSATAMode, 0u);
    EXPECT_EQ(p.directAttatchedSASEndDevice, 0u);
    EXPECT_EQ(p.registeredDeviceCount, 0u);
    EXPECT_EQ(p.discoveryState, 0u);
    EXPECT_EQ(p.discoveryOption, 0u);
    EXPECT_EQ(p.firstDiscoveryStarted, 0u);
    EXPECT_EQ(p.pendingAckPhyId, 255u);
    EXPECT_EQ(p.sasLocalAddressHi | p.sasLocalAddressLo | p.sasRemoteAddressHi |
                  p.sasRemoteAddressLo,
              0u);
    EXPECT_EQ(std::vector<uint8_t>(p.phyMap, p.phyMap + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(p.sataSignature, p.sataSignature + 8),
              std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(p.attachedIdentify, p.attachedIdentify + 28),
              std::vector<uint8_t>(28, 0));
    EXPECT_EQ(d.discoveryStatus | d.discoveryType | d.reportGeneralRetries |
                  d.deviceRegistrationRetries | d.notifyBuschangeRetries | d.smpOutstanding |
                  d.rediscoverPending | d.devmapChanged,
              0u);
    EXPECT_EQ(d.pCurrentExpander, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(dma, dma + p.dmaBuffer.totalLength),
              std::vector<uint8_t>(p.dmaBuffer.totalLength, 0));
    // The lists are empty and no record keeps a link into the port.
    EXPECT_TRUE(dfl_list_empty(&p.portDeviceList));
    EXPECT_TRUE(dfl_list_empty(&d.discoveringExpanderlist));
    EXPECT_TRUE(dfl_list_empty(&p.routingConfig.furtherConfigList));
    EXPECT_TRUE(dfl_list_empty(&p.routingConfig.routeSourceExpList));
    EXPECT_FALSE(dfl_list_linked(&devices[0].portLink));
    EXPECT_FALSE(dfl_list_linked(&devices[1].portLink));
    EXPECT_FALSE(dfl_list_linked(&expanders[0].discoveringLink));
    EXPECT_FALSE(dfl_list_linked(&expanders[1].furtherConfigLink));
    EXPECT_FALSE(dfl_list_linked(&expanders[2].routeSourceLink));
    // Every timer of the port is stopped and cleared; none fires later.
    for (TimerRequest_t* t :
         {&d.discoveryTimer, &d.registrationTimer, &d.notifyBuschangeTimer, &p.spareTimer}) {
        EXPECT_FALSE(onTimerList(root, t));
        EXPECT_FALSE(dfl_list_linked(&t->timerLink));
        EXPECT_EQ(t->timerCBFunc, nullptr);
        EXPECT_EQ(t->timeout, 0u);
    }
    // Six rounds exceed the longest timeout set above, 3, so a timer left running would have fired
    // by now.
    for (int i = 0; i < 6; i++) {
        dfl_timer_process(root);
    }
    bench.pd().runFor(3000000);
    EXPECT_EQ(gPortTimerCalls, 0u);
    // The freed port is taken again first for its id.
    EXPECT_EQ(dfl_sasata_get_free_port(root, 2), &p);
}

// ---- PORT_CONTROL -----------------------------------------------------------------------------

struct PortControlCase {
    const char* name;
    u8 operation;
    u8 portId;
    u32 param0, param1;
    // The operation starts at bit 8 and the port id is in the low bits: operation 5 on port id 15
    // gives 0x50F.
    u32 word1;
    const char* answerLine;
};

class PortControlTest : public PortsTest, public ::testing::WithParamInterface<PortControlCase> {};

TEST_P(PortControlTest, IsSentAtOnceAndItsAnswerGivesTheRequestBack) {
    bringUp();
    clearRecords();
    const PortControlCase& k = GetParam();
    // The entry has index 1 while no case uses port id 1, so a command built from the index
    // instead of the port id would fail the word 1 check.
    Port_t& p = port(1);
    p.valid = 1;
    p.portId = k.portId;
    size_t free = freeRequests();
    // Time is read from the bench's simulated clock, so the limit below measures waits made by the
    // driver and not the speed of the test machine.
    uint64_t t0 = bench.pd().clock().nowUs();
    ASSERT_EQ(dfl_sasata_port_control(root, &p, k.operation, k.param0, k.param1), 0u);
    EXPECT_LT(bench.pd().clock().nowUs() - t0, 1000u) << "no delay in this build";
    EXPECT_EQ(freeRequests(), free - 1);
    bench.pd().runFor(200);
    auto sent = consumed(OPC_INB_PORT_CONTROL);
    ASSERT_EQ(sent.size(), 1u);
    const model::ElementRecord& e = *sent[0];
    EXPECT_EQ(header(e), 0x81002027u) << "queue 0";
    EXPECT_EQ(payloadWord(e, 1), k.word1);
    EXPECT_EQ(payloadWord(e, 2), k.param0);
    EXPECT_EQ(payloadWord(e, 3), k.param1);
    // The command uses four words, tag, word 1 and the two parameters; bytes 16 to 59 must be
    // zero.
    EXPECT_EQ(payloadBytes(e, 16, 44), std::vector<uint8_t>(44, 0));
    EXPECT_TRUE(tagFree(payloadWord(e, 0)));
    EXPECT_EQ(freeRequests(), free);
    EXPECT_TRUE(logged(k.answerLine)) << bench.pd().debugText();
    p.valid = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PortControlTest,
    ::testing::Values(
        PortControlCase{"RecoveryTime", DFL_PORT_SET_PORT_RECOVERY_TIME, 4, 20, 0, 0x204,
                        "dfl_comm_port_control_rsp: portOperation "
                        "DFL_PORT_SET_PORT_RECOVERY_TIME\n"},
        PortControlCase{"ResetTime", DFL_PORT_SET_PORT_RESET_TIME, 0, 3, 0, 0x400,
                        "dfl_comm_port_control_rsp: portOperation DFL_PORT_SET_PORT_RESET_TIME\n"},
        PortControlCase{"HardReset", DFL_PORT_HARD_RESET, 15, 0, 0, 0x50F,
                        "dfl_comm_port_control_rsp: portOperation DFL_PORT_HARD_RESET\n"},
        PortControlCase{"SmpPhyWidth", DFL_PORT_SET_SMP_PHY_WIDTH, 7, 1, 2, 0x107,
                        "dfl_comm_port_control_rsp: portOperation DFL_PORT_SET_SMP_PHY_WIDTH\n"},
        PortControlCase{"IoAbort", DFL_PORT_IO_ABORT, 2, 0xFFFFFFFF, 0x12345678, 0x302,
                        "dfl_comm_port_control_rsp: portOperation DFL_PORT_IO_ABORT\n"},
        PortControlCase{"Undefined", 0x7E, 3, 0, 0, 0x7E03,
                        "dfl_comm_port_control_rsp: undefined portOperation 0x7e\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortsTest, PortControlWithoutRequestOrWithAFullQueueKeepsThePool) {
    bringUp();
    clearRecords();
    Port_t& p = port(0);
    exhaustPool();
    EXPECT_EQ(dfl_sasata_port_control(root, &p, DFL_PORT_HARD_RESET, 0, 0), 1u);
    EXPECT_TRUE(logged("dfl_sasata_port_control: busy, no free iorequest.\n"));
    giveBack();

    // While queue 0 is stalled the model consumes nothing, so posting filler commands fills it up.
    // The loop ends at the first nonzero result, and its limit of 600 keeps the test from hanging
    // if the queue never fills.
    c->queues().setStalled(0, true);
    u32 result = 0;
    for (int i = 0; i < 600 && result == 0; i++) {
        result = dfl_comm_mpi_local_phy_control_cmd(root, 1, 0, 0, 0);
    }
    ASSERT_EQ(result, 2u);
    size_t free = freeRequests();
    // The result of the failed post, 2, is passed on to the caller, whereas an empty pool gives 1.
    EXPECT_EQ(dfl_sasata_port_control(root, &p, DFL_PORT_HARD_RESET, 0, 0), 2u);
    EXPECT_TRUE(logged("dfl_sasata_port_control: error, port control command failed.\n"));
    EXPECT_EQ(freeRequests(), free);
    // Has to be in place before the stall is lifted, because the fillers are consumed at once then
    // and should get no answer.
    c->answers().add(OPC_INB_LOCAL_PHY_CNTRL, "silent (test)", [](model::AnswerContext&) {});
    c->queues().setStalled(0, false);
    bench.pd().runFor(1000);
    // Once the queue has drained, this shows that neither failed call left a command behind in it.
    EXPECT_TRUE(consumed(OPC_INB_PORT_CONTROL).empty());
}

// ---- SAS_HW_EVENT_ACK -------------------------------------------------------------------------

struct AckCase {
    const char* name;
    int portIndex; // -1: no port
    u8 portValid;
    u8 portId;
    u32 event, phyId, param0, param1;
    // Event from bit 8, phy in bits 4 to 7, port id in bits 0 to 3: event 9, phy 2 and port id 3
    // give 0x923. Without a port the low digit is 0, as in 0x750.
    u32 word1;
    const char* line;
};

class AckTest : public PortsTest, public ::testing::WithParamInterface<AckCase> {};

// A port that is no longer valid still has its id sent, as in 0x1676 with port id 6; its state
// changes only the log line, which prints the event in hex.
TEST_P(AckTest, CarriesPortPhyAndEventAndItsAnswerGivesTheRequestBack) {
    bringUp();
    clearRecords();
    const AckCase& k = GetParam();
    HwEventAckRecord_t ack = {0, nullptr, k.event, k.phyId};
    if (k.portIndex >= 0) {
        Port_t& p = port(static_cast<unsigned>(k.portIndex));
        p.valid = k.portValid;
        p.portId = k.portId;
        ack.pPort = &p;
    }
    size_t free = freeRequests();
    ASSERT_EQ(dfl_sasata_sas_hw_event_ack_start(root, &ack, k.param0, k.param1), 0u);
    // Checked before the model runs: the acknowledgement is in flight and its own answer, not the
    // original event, gives the request back.
    EXPECT_EQ(freeRequests(), free - 1);
    EXPECT_TRUE(logged("dfl_sasata_sas_hw_event_ack_start: started.\n\n"));
    EXPECT_TRUE(logged(k.line)) << bench.pd().debugText();
    bench.pd().runFor(200);
    auto sent = consumed(OPC_INB_SAS_HW_EVENT_ACK);
    ASSERT_EQ(sent.size(), 1u);
    const model::ElementRecord& e = *sent[0];
    EXPECT_EQ(header(e), 0x81002025u);
    EXPECT_EQ(payloadWord(e, 1), k.word1);
    EXPECT_EQ(payloadWord(e, 2), k.param0);
    EXPECT_EQ(payloadWord(e, 3), k.param1);
    EXPECT_EQ(payloadBytes(e, 16, 44), std::vector<uint8_t>(44, 0));
    EXPECT_TRUE(tagFree(payloadWord(e, 0)));
    EXPECT_EQ(freeRequests(), free);
    if (k.portIndex >= 0) {
        port(static_cast<unsigned>(k.portIndex)).valid = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, AckTest,
    ::testing::Values(
        AckCase{"PhyDownWithoutPort", -1, 0, 0, 7, 5, 0, 0, 0x00000750,
                "dfl_sasata_sas_hw_event_ack_start: enent=7, param=5, port is invalid\n"},
        AckCase{"BroadcastOnValidPort", 4, 1, 3, 9, 2, 0x11, 0x22, 0x00000923,
                "dfl_sasata_sas_hw_event_ack_start: enent=9, param=2, portId=3\n"},
        AckCase{"ErrorOnPortNoLongerValid", 6, 0, 6, 0x16, 7, 0, 0, 0x00001676,
                "dfl_sasata_sas_hw_event_ack_start: enent=16, param=7, port is invalid\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortsTest, AckWithoutRequestIsBusyAndAFailedPostKeepsThePool) {
    bringUp();
    clearRecords();
    HwEventAckRecord_t ack = {0, nullptr, 9, 1};
    exhaustPool();
    // An empty pool and a full queue both return 2 here, so only the log lines tell the two
    // failures apart.
    EXPECT_EQ(dfl_sasata_sas_hw_event_ack_start(root, &ack, 0, 0), 2u);
    EXPECT_TRUE(logged("dfl_sasata_sas_hw_event_ack_start: error, unable to get IORequest.\n"));
    giveBack();

    c->queues().setStalled(0, true);
    u32 result = 0;
    for (int i = 0; i < 600 && result == 0; i++) {
        // Fills the stalled queue in the same way as the PORT_CONTROL test, so that the
        // acknowledgement gets a request but finds no room to post.
        result = dfl_comm_mpi_local_phy_control_cmd(root, 1, 0, 0, 0);
    }
    ASSERT_EQ(result, 2u);
    size_t free = freeRequests();
    EXPECT_EQ(dfl_sasata_sas_hw_event_ack_start(root, &ack, 0, 0), 2u);
    EXPECT_TRUE(logged("dfl_sasata_sas_hw_event_ack_start: error, "
                       "dfl_comm_mpi_sas_hw_event_ack_cmd() = 0x2.\n"));
    EXPECT_EQ(freeRequests(), free);
    c->answers().add(OPC_INB_LOCAL_PHY_CNTRL, "silent (test)", [](model::AnswerContext&) {});
    c->queues().setStalled(0, false);
    bench.pd().runFor(1000);
    EXPECT_TRUE(consumed(OPC_INB_SAS_HW_EVENT_ACK).empty());
}

} // namespace
