// Controller commands end to end: the driver is brought up against the
// model, a builder is called, and the bytes the model consumed are checked;
// answers are posted by the model and their handlers' effects checked.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "domain/dfl_port.h"
#include "domain/dfl_sasata_device.h"
#include "management/dfl_nvmd.h"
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

// Registry key that holds the driver's parameters. A value written here has to be in place before
// the driver starts.
const char kParameters[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters";

// Each test calls bringUp first, which leaves a running driver, an empty command record and an
// empty debug log. It then calls one builder, lets simulated time run so the model consumes the
// element, and checks the element's bytes. Answers travel the other way, either from a handler
// registered in bringUp or from post, and are judged by device states, the request pool and the
// log.
class CommandsTest : public DriverTest {
  protected:
    // Two outbound queues, so that the answer queue a builder chooses shows
    // in the header.
    void bringUp() {
        // Has to precede the bring-up, which fixes the number of queues. With a single outbound
        // queue each header would carry queue 0, and a builder that ignored the queue it was given
        // would still pass.
        bench.pd().registry().setDword(kParameters, "NumOutboundQueues", 2);
        c = &bench.addController();
        // Registered before the bring-up because that already starts the phys. Each answer returns
        // the command's tag, so the driver can release the start's request. For phy 3 the first
        // word is 0x30 | 0x1100 = 0x1130.
        c->answers().add(OPC_INB_PHY_START, "PHY_START (test)", [](model::AnswerContext& ctx) {
            uint32_t phy = ctx.command().word(1) & 0xF;
            ctx.post(OPC_OUB_HW_EVENT, iombPayload({phy << 4 | 0x11u << 8, ctx.command().tag()}));
        });
        // Commands whose answers these tests do not need: consumed and kept.
        for (uint16_t opcode :
             {OPC_INB_DEV_REGIST, OPC_INB_DEREG_DEV, OPC_INB_LOCAL_PHY_CNTRL, OPC_INB_GET_NVMD_DATA,
              OPC_INB_SET_NVMD_DATA, OPC_INB_FW_FLASH_UPDATE}) {
            // With no answer posted, a request passed to one of these builders stays bound after
            // the command is consumed, and the test that took it has to put it back.
            c->answers().add(opcode, "silent (test)", [](model::AnswerContext&) {});
        }
        // Echoes the tag and the device handle. The status is 0 unless a test sets the knob, and
        // the last word takes the requested state into its low four bits, so state 1 gives 0x71.
        c->answers().add(OPC_INB_SET_DEVICE_STATE, "SET_DEVICE_STATE (test)",
                         [](model::AnswerContext& ctx) {
                             const auto& cmd = ctx.command();
                             ctx.post(OPC_OUB_SET_DEVICE_STATE,
                                      iombPayload({cmd.tag(), ctx.status(0), cmd.word(1),
                                                   0x70u | (cmd.word(2) & 0xF)}));
                         });
        // A gtest ASSERT returns from the enclosing function, so this helper has to stay void. A
        // failure here ends bringUp but not the test that called it.
        ASSERT_TRUE(bench.bringUp());
        root = &bench.card<Card_t>()->root;
        // Gives the phy start answers time to arrive, so their requests are back in the pool
        // before a test counts free ones.
        bench.pd().runFor(1000);
        gDebgLevel = 4;
        // Dropping the bring-up's own commands and log lines last lets single() expect exactly one
        // element and keeps logged() from matching older text.
        c->queues().clearRecords();
        bench.pd().clearDebug();
    }

    // The only element consumed since the records were cleared.
    const model::ElementRecord& single() {
        // EXPECT rather than ASSERT, because the function returns a value. When nothing was
        // consumed, the caller gets 64 bytes of 0xEE, so its comparisons fail as plain mismatches
        // instead of front() being called on an empty container.
        EXPECT_EQ(c->queues().consumed().size(), 1u);
        static const model::ElementRecord none{0, 0, 0, std::vector<uint8_t>(64, 0xEE), false};
        return c->queues().consumed().empty() ? none : c->queues().consumed().front();
    }

    // Meant for comparison before and after a call: one fewer means a command holds a request, an
    // equal count means it was given back.
    size_t freeRequests() { return hbatest::listLength(&root->ioMgr.freeIORequestList); }
    // Checks the link from both sides, the tag table's pointer and the tag stored in the request.
    // The tag indexes the table directly, so it must be within range.
    bool bound(const IORequest_t* r, u32 tag) {
        return root->ioMgr.hostTagNodes[tag].pIoRequest == r && r->hostTag == tag;
    }
    // Takes a request from the driver's pool and marks it live, as a command's owner would. The
    // kind matters for answers, since the handlers compare it before they accept a tag; the queue
    // indexes decide where a builder posts and where the answer is asked for. The caller gives it
    // back with dfl_io_put_iorequest unless a handler does so.
    IORequest_t* takeRequest(u32 kind = DFL_IO_REQUEST_CMD, u8 outboundQueue = 0) {
        IORequest_t* r = dfl_io_get_iorequest(root, nullptr);
        // An empty pool fails the test here and yields null, which the callers do not check again.
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            r->internalRequest = 1;
            r->valid = 1;
            r->requestType = kind;
            r->inboundQueueIndex = 0;
            r->outboundQueueIndex = outboundQueue;
        }
        return r;
    }
    // Posts an answer that no command asked for on outbound queue 0, then runs the clock so that
    // the driver has handled it by the time the call returns.
    void post(uint16_t opcode, std::vector<uint8_t> payload) {
        model::OutboundMessage m;
        m.opcode = opcode;
        m.payload = std::move(payload);
        ASSERT_TRUE(c->queues().post(0, m));
        bench.pd().runFor(200);
    }
    bool logged(const std::string& text) { return bench.pd().debugContains(text); }

    // Both are null until bringUp has run. They point at objects the bench holds, so a test must
    // not free them.
    model::Controller* c = nullptr;
    DflRoot_t* root = nullptr;
};

// A zeroed device record outside the pool.
std::unique_ptr<Device_t> newDevice() {
    // The record is freed when the test ends, so one that was linked into a port's device list has
    // to be unlinked before that.
    auto d = std::make_unique<Device_t>();
    std::memset(d.get(), 0, sizeof(Device_t));
    return d;
}

// ---- DEV_REGIST -------------------------------------------------------------------------------

struct RegisterCase {
    const char* name;
    u8 deviceType;
    u8 regDevFlags;
    u8 regDevTypeRate;
    u8 portId;
    // The driver's own index of the device. It is expected in the upper half of payload word 6, so
    // 5 is sent as 0x00050000.
    u32 deviceId;
    u64 address; // in sasDeviceData for SAS devices, in sasAddrHi/Lo for SATA devices
    // The port in bits 0-3 and, for a directly attached SATA device, the upper four flag bits in
    // bits 4-7: port 1 with flags 0x30 gives 0x31.
    u32 word1;
    // The type and rate byte in bits 24-31, above the flag bits. Flag bit 0 keeps its place, flag
    // bit 1 moves to bit 2, and bit 1 is set in each case here: rate 0x19 with flags 0x72 gives
    // 0x19000006.
    u32 word2;
    // The address as it lies in the element, most significant byte first, unlike the little-endian
    // words around it.
    std::vector<uint8_t> addressBytes;
};

class RegisterTest : public CommandsTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterTest, PayloadCarriesTheDeviceAsTheControllerReadsIt) {
    bringUp();
    const RegisterCase& k = GetParam();
    auto d = newDevice();
    d->deviceType = k.deviceType;
    d->regDevFlags = k.regDevFlags;
    d->regDevTypeRate = k.regDevTypeRate;
    d->portId = k.portId;
    d->deviceId = k.deviceId;
    d->ITNexusTimeOut = 2000;
    // 0x5001122334455667 splits into 0x50011223 and 0x34455667, the two halves the device record
    // stores separately.
    u32 hi = static_cast<u32>(k.address >> 32), lo = static_cast<u32>(k.address);
    if (k.deviceType == DFL_DEVICE_TYPE_SATA) {
        // The SAS part of the union holds something else for a SATA device.
        std::memset(&d->satDevData, 0xEE, sizeof(d->satDevData));
        d->sasAddrHi = hi;
        d->sasAddrLo = lo;
    } else {
        d->sasDeviceData.sasAddress.sasAddressHi = hi;
        d->sasDeviceData.sasAddress.sasAddressLo = lo;
        // Decoys: a builder that took a SAS device's address from these fields would send BAD0BAD0
        // and fail the byte comparison.
        d->sasAddrHi = 0xBAD0BAD0;
        d->sasAddrLo = 0xBAD1BAD1;
    }
    // The last argument packs the queue pair, inbound queue 0 in the low half and outbound queue 1
    // in the high half. The tag belongs to no request, which is harmless because this command gets
    // no answer here.
    ASSERT_EQ(dfl_comm_mpi_device_register_cmd(root, d.get(), 0x1234, 0x00010000), 0u);
    bench.pd().runFor(100);
    const model::ElementRecord& e = single();
    // The low digits 0x016 are opcode 22, and the 1 at bit 16 is the outbound queue taken from
    // 0x00010000.
    EXPECT_EQ(header(e), 0x81012016u) << "opcode 22 on the caller's queue pair";
    EXPECT_EQ(payloadWord(e, 0), 0x1234u);
    EXPECT_EQ(payloadWord(e, 1), k.word1);
    EXPECT_EQ(payloadWord(e, 2), k.word2);
    EXPECT_EQ(payloadWord(e, 3), 2000u);
    EXPECT_EQ(payloadBytes(e, 16, 8), k.addressBytes);
    EXPECT_EQ(payloadWord(e, 6), k.deviceId << 16);
    // Bytes 28 to 59 complete the 60-byte payload of a 64-byte element. They must be zero, so that
    // nothing left from an earlier use of the slot reaches the controller.
    EXPECT_EQ(payloadBytes(e, 28, 32), std::vector<uint8_t>(32, 0));
    EXPECT_TRUE(logged("dfl_comm_mpi_device_register_cmd: RegDevCmd_t . tag = 4660 = 0x1234\n"));
}

// The two SATA cases share the flags 0x30 and differ in the upper digit of the rate byte. With
// 0x2A the flags' 3 appears in word 1 as 0x31; with 0x0A it is dropped and word 1 is just port 4.
INSTANTIATE_TEST_SUITE_P(
    Devices, RegisterTest,
    ::testing::Values(RegisterCase{"SasEndDevice",
                                   DFL_DEVICE_TYPE_SAS,
                                   1,
                                   0x1A,
                                   2,
                                   5,
                                   0x5001122334455667ull,
                                   0x00000002,
                                   0x1A000003,
                                   {0x50, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67}},
                      // Flag bit 1 goes to bit 2; bits 4-7 of the flags only for direct SATA.
                      RegisterCase{"SasFlagBitOne",
                                   DFL_DEVICE_TYPE_SAS,
                                   0x72,
                                   0x19,
                                   15,
                                   255,
                                   0x500A0B0C0D0E0F10ull,
                                   0x0000000F,
                                   0x19000006,
                                   {0x50, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
                      RegisterCase{"DirectSataOnPhy3",
                                   DFL_DEVICE_TYPE_SATA,
                                   0x30,
                                   0x2A,
                                   1,
                                   200,
                                   0x50000000A1B2C3D4ull,
                                   0x00000031,
                                   0x2A000002,
                                   {0x50, 0x00, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}},
                      RegisterCase{"SataBehindExpander",
                                   DFL_DEVICE_TYPE_SATA,
                                   0x30,
                                   0x0A,
                                   4,
                                   7,
                                   0x5000112233445501ull,
                                   0x00000004,
                                   0x0A000002,
                                   {0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- DEREG_DEV, LOCAL_PHY_CNTRL ---------------------------------------------------------------

TEST_F(CommandsTest, DeregistrationNamesTheControllersHandleOnTheRequestsQueues) {
    bringUp();
    // Outbound queue 1 differs from the default 0, so the header shows whether the builder used
    // the request's own queue.
    IORequest_t* r = takeRequest(DFL_IO_REQUEST_CMD, 1);
    auto d = newDevice();
    d->deviceId = 17; // the pool index must not be sent
    d->registeredDeviceId = 0xABCD0012;
    d->portId = 3;
    ASSERT_EQ(dfl_comm_mpi_deregister_device_handle_cmd(root, r, d.get()), 0u);
    bench.pd().runFor(100);
    const model::ElementRecord& e = single();
    EXPECT_EQ(header(e), 0x81012010u) << "answer on the request's outbound queue 1";
    EXPECT_EQ(payloadWord(e, 0), r->hostTag);
    EXPECT_EQ(payloadWord(e, 1), 0xABCD0012u);
    EXPECT_EQ(payloadWord(e, 2), 3u);
    EXPECT_EQ(payloadBytes(e, 12, 48), std::vector<uint8_t>(48, 0));
    EXPECT_TRUE(bound(r, r->hostTag)) << "the request stays with the caller";
    // The command gets no answer in these tests, so no handler returns the request.
    dfl_io_put_iorequest(root, r);
}

TEST_F(CommandsTest, LocalPhyControlPutsPhyAndOperationInWordOne) {
    bringUp();
    // The operation goes above the phy number: 2 << 8 | 6 = 0x206. The log prints the packed queue
    // pair as one decimal number, so 0x00010000 appears as 65536.
    ASSERT_EQ(dfl_comm_mpi_local_phy_control_cmd(root, 0x77, 6, 2, 0x00010000), 0u);
    bench.pd().runFor(100);
    const model::ElementRecord& e = single();
    EXPECT_EQ(header(e), 0x81012019u);
    EXPECT_EQ(payloadWord(e, 0), 0x77u);
    EXPECT_EQ(payloadWord(e, 1), 0x206u);
    EXPECT_EQ(payloadBytes(e, 8, 52), std::vector<uint8_t>(52, 0));
    EXPECT_TRUE(logged("dfl_comm_mpi_local_phy_control_cmd: tag[0x77], phyId[6], queueNum[65536], "
                       "operation[2].\n"));
}

// A builder whose post fails returns the transport's code and leaves the
// request with its caller.
TEST_F(CommandsTest, FailedPostReturnsTheTransportsCode) {
    // Two failures are told apart by their codes: 1 for a queue that does not exist and 2 for a
    // full one. The builder taking a request must not release it in either case, or the caller's
    // own put would return it twice.
    bringUp();
    IORequest_t* r = takeRequest();
    r->inboundQueueIndex = 9; // no such inbound queue
    auto d = newDevice();
    EXPECT_EQ(dfl_comm_mpi_deregister_device_handle_cmd(root, r, d.get()), 1u);
    // As a packed queue pair, 9 means inbound queue 9 with outbound queue 0, so it fails just as
    // the request's index 9 does.
    EXPECT_EQ(dfl_comm_mpi_local_phy_control_cmd(root, 5, 1, 2, 9), 1u);
    EXPECT_EQ(dfl_comm_mpi_device_register_cmd(root, d.get(), 5, 9), 1u);

    // A full inbound queue: busy.
    r->inboundQueueIndex = 0;
    // The model stops consuming, so posted elements pile up until the queue has no room.
    c->queues().setStalled(0, true);
    u32 result = 0;
    // An inbound queue has 512 elements by default, so 600 tries are enough to fill it. The loop
    // stops at the first code other than 0.
    for (int i = 0; i < 600 && result == 0; i++) {
        result = dfl_comm_mpi_local_phy_control_cmd(root, 5, 1, 2, 0);
    }
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(dfl_comm_mpi_deregister_device_handle_cmd(root, r, d.get()), 2u);
    EXPECT_TRUE(bound(r, r->hostTag));
    dfl_io_put_iorequest(root, r);
    // Lets the model drain the accumulated commands before the test ends.
    c->queues().setStalled(0, false);
    bench.pd().runFor(1000);
}

// ---- SET_DEVICE_STATE -------------------------------------------------------------------------

struct DeviceStateCase {
    const char* name;
    bool sata;
    uint32_t status;          // the controller's answer status
    bool removedBeforeAnswer; // the device left its port before the answer came
    // 1 is operational, the state asked for; 7 is the state each device starts in, so it means
    // nothing changed.
    u32 expectedState;        // of the device and, for SATA, of the other paths
    const char* expectedLine; // "" for none
};

class DeviceStateTest : public CommandsTest,
                        public ::testing::WithParamInterface<DeviceStateCase> {};

TEST_P(DeviceStateTest, AnswerSetsTheStateOfTheDeviceAndItsOtherPaths) {
    bringUp();
    const DeviceStateCase& k = GetParam();
    Port_t* ports = root->sasataMgr.habPorts;
    // One device seen through three ports, and a bystander on the first port.
    std::unique_ptr<Device_t> paths[3] = {newDevice(), newDevice(), newDevice()};
    auto other = newDevice();
    // The records stand for one device reached through three ports. Each is linked into its own
    // port's list, and each names paths[0] as the head of the group.
    for (unsigned i = 0; i < 3; i++) {
        Device_t* d = paths[i].get();
        d->deviceType = k.sata ? DFL_DEVICE_TYPE_SATA : DFL_DEVICE_TYPE_SAS;
        d->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
        d->pPortContext = &ports[i];
        dfl_list_insert_head(&ports[i].portDeviceList, &d->portLink);
        d->pSameDeviceHead = paths[0].get();
    }
    // Only the SATA cases join the paths in a list, with paths[0]'s own link as its head. A walk
    // over the entries therefore visits paths 1 and 2, and the head has to be updated separately.
    if (k.sata) {
        dfl_list_init(&paths[0]->sameDeviceLink);
        dfl_list_insert_tail(&paths[0]->sameDeviceLink, &paths[1]->sameDeviceLink);
        dfl_list_insert_tail(&paths[0]->sameDeviceLink, &paths[2]->sameDeviceLink);
    }
    other->deviceType = k.sata ? DFL_DEVICE_TYPE_SATA : DFL_DEVICE_TYPE_SAS;
    other->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    // The bystander shares a port with the path named in the command, so a handler that changed
    // every device on that port would be caught by the check on it below.
    other->pPortContext = &ports[1];
    dfl_list_insert_head(&ports[1].portDeviceList, &other->portLink);

    // The second path is the one named.
    Device_t* d = paths[1].get();
    d->registeredDeviceId = 0x4321;
    d->inboundQueueNum = 0;
    d->outboundQueueNum = 1;
    if (k.status != 0) {
        c->answers().knobs(OPC_INB_SET_DEVICE_STATE).status = k.status;
    }
    if (k.removedBeforeAnswer) {
        // The command is consumed in the 50 us run below, while the answer is held back for 1000
        // us. That leaves a gap in which the device can be unlinked.
        c->answers().knobs(OPC_INB_SET_DEVICE_STATE).delayUs = 1000;
    }
    size_t free = freeRequests();
    ASSERT_EQ(dfl_comm_mpi_set_device_state_cmd(root, d, DFL_DEVICE_STATE_OPERATIONAL), 0u);
    EXPECT_EQ(freeRequests(), free - 1) << "the command holds a request until its answer";
    bench.pd().runFor(50);
    // Stops the test here when nothing was consumed, since front() needs an element.
    ASSERT_EQ(c->queues().consumed().size(), 1u);
    const model::ElementRecord& e = c->queues().consumed().front();
    EXPECT_EQ(header(e), 0x8101202Au) << "on the device's queue pair";
    // Kept so that the tag's table entry can be checked after the answer has released the request.
    u32 tag = payloadWord(e, 0);
    EXPECT_EQ(payloadWord(e, 1), 0x4321u);
    EXPECT_EQ(payloadWord(e, 2), 1u);
    if (k.removedBeforeAnswer) {
        // Takes the device off its port while the command is outstanding. The record itself stays
        // allocated, so the handler has to notice the missing link rather than a missing record.
        dfl_list_remove(&d->portLink);
    }
    // Longer than the 1000 us delay, so the answer has been handled in each case.
    bench.pd().runFor(2000);

    EXPECT_EQ(d->deviceState, k.expectedState);
    // For SAS the other records keep state 7 even though they name the same head; only SATA
    // devices share their state across paths.
    for (unsigned i : {0u, 2u}) {
        EXPECT_EQ(paths[i]->deviceState,
                  k.sata ? k.expectedState : u32{DFL_DEVICE_STATE_NON_OPERATIONAL})
            << "path " << i;
    }
    EXPECT_EQ(other->deviceState, u32{DFL_DEVICE_STATE_NON_OPERATIONAL});
    // Holds for the failed status and the missing device too: an answer ends the command whatever
    // it reports.
    EXPECT_EQ(freeRequests(), free) << "the answer gives the request back";
    EXPECT_EQ(root->ioMgr.hostTagNodes[tag].pIoRequest, nullptr);
    if (k.expectedLine[0] != '\0') {
        EXPECT_TRUE(logged(k.expectedLine)) << bench.pd().debugText();
    }

    // The port lists belong to the driver and outlive these records, so each record is unlinked
    // before its pointer frees it. When the device had left its port, paths[1] goes through the
    // removal a second time.
    for (auto* p : {paths[0].get(), paths[1].get(), paths[2].get(), other.get()}) {
        dfl_list_remove(&p->portLink);
    }
}

// A status of 2 leaves the named device and its other paths at 7, and so does status 0 when the
// device is no longer on its port.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceStateTest,
    ::testing::Values(DeviceStateCase{"SasDevice", false, 0, false, 1, ""},
                      DeviceStateCase{"SataDeviceAndItsOtherPaths", true, 0, false, 1, ""},
                      DeviceStateCase{"FailedStatusChangesNothing", true, 2, false, 7,
                                      "dfl_comm_mpi_set_device_state_rsp: status error"},
                      DeviceStateCase{
                          "DeviceGoneFromItsPort", true, 0, true, 7,
                          "dfl_comm_mpi_set_device_state_rsp: invaid device pointer.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsTest, DeviceStateCommandTakesAndGivesBackItsOwnRequest) {
    bringUp();
    auto d = newDevice();
    // No free request: nothing is posted.
    std::vector<IORequest_t*> taken;
    // Empties the pool, so the command finds no request and has to return 1 before it posts
    // anything.
    while (IORequest_t* r = dfl_io_get_iorequest(root, nullptr)) {
        taken.push_back(r);
    }
    EXPECT_EQ(dfl_comm_mpi_set_device_state_cmd(root, d.get(), 1), 1u);
    EXPECT_TRUE(logged("dfl_comm_mpi_set_device_state_cmd: no request can be got.\n"));
    // The second half needs a free request, because it checks a failure that comes after one was
    // taken.
    for (IORequest_t* r : taken) {
        dfl_io_put_iorequest(root, r);
    }
    // A queue pair that names no inbound queue: the post fails and the
    // request goes back to the pool.
    size_t free = freeRequests();
    // Inbound queue 7 does not exist. Here the builder took the request itself, so it must also
    // return it when the post fails, unlike the builders that are handed one by their caller.
    d->inboundQueueNum = 7;
    EXPECT_EQ(dfl_comm_mpi_set_device_state_cmd(root, d.get(), 1), 1u);
    EXPECT_EQ(freeRequests(), free);
    bench.pd().runFor(100);
    EXPECT_TRUE(c->queues().consumed().empty());
}

// ---- answers that name no request of theirs ---------------------------------------------------

struct StrayAnswerCase {
    const char* name;
    uint16_t opcode;
    // The tag the answer carries: made by the test from a request it holds.
    std::function<u32(DflRoot_t* pDflRoot, IORequest_t* pHeld)> tag;
    const char* line;
    // The request some other command or I/O holds: by default an SSP I/O.
    u32 heldType = DFL_IO_REQUEST_SSP;
};

class StrayAnswerTest : public CommandsTest,
                        public ::testing::WithParamInterface<StrayAnswerCase> {};

// The tag comes from the controller. An answer whose tag is out of range,
// free, or bound to a request of another kind changes nothing: the request
// held elsewhere stays bound and the pool keeps its size.
TEST_P(StrayAnswerTest, IsLoggedAndLeavesEveryRequestAlone) {
    bringUp();
    const StrayAnswerCase& k = GetParam();
    // A request that some other command or I/O holds.
    IORequest_t* held = takeRequest(k.heldType);
    // Counted after the held request left the pool, so a handler that wrongly released it would
    // show as one more.
    size_t free = freeRequests();
    u32 tag = k.tag(root, held);
    // The status word is 0, so a device-state answer is refused for its tag and not for a reported
    // failure.
    post(k.opcode, iombPayload({tag, 0, 0, 0x71}));
    EXPECT_TRUE(logged(k.line)) << bench.pd().debugText();
    EXPECT_TRUE(bound(held, held->hostTag));
    EXPECT_EQ(freeRequests(), free);
    dfl_io_put_iorequest(root, held);
}

// Tag 0 names no request, so the handlers must treat it like an unknown tag.
u32 zero(DflRoot_t*, IORequest_t*) {
    return 0;
}

// Three kinds of bad tag are covered: 0x10000, which lies past the table, tags with no request
// behind them, and tags of a live request of another kind. The cases that hold another command
// show that being a command is not enough; the request type has to be the handler's own.
INSTANTIATE_TEST_SUITE_P(
    Handlers, StrayAnswerTest,
    ::testing::Values(
        StrayAnswerCase{"EchoTagBeyondTheTable", OPC_OUB_ECHO, beyondTheTable,
                        "dfl_comm_mpi_echo_rsp: Bad Response IOMB!!! pRequest is NULL. "
                        "TAG=0x10000\n"},
        StrayAnswerCase{"EchoTagZero", OPC_OUB_ECHO, zero,
                        "dfl_comm_mpi_echo_rsp: Bad Response IOMB!!! pRequest is NULL. TAG=0x0\n"},
        StrayAnswerCase{"PortControlTagBeyondTheTable", OPC_OUB_PORT_CONTROL, beyondTheTable,
                        "dfl_comm_port_control_rsp: Bad Response IOMB!!! pRequest is NULL. "
                        "TAG=0x10000\n"},
        StrayAnswerCase{"PortControlFreeTag", OPC_OUB_PORT_CONTROL, freeTag,
                        "dfl_comm_port_control_rsp: Bad Response IOMB!!! pRequest is NULL."},
        StrayAnswerCase{"PortControlOtherKind", OPC_OUB_PORT_CONTROL, heldTag,
                        "is not a port control request.\n"},
        StrayAnswerCase{"DeviceStateTagBeyondTheTable", OPC_OUB_SET_DEVICE_STATE, beyondTheTable,
                        "dfl_comm_mpi_set_device_state_rsp: invaid tag.\n"},
        StrayAnswerCase{"DeviceStateTagZero", OPC_OUB_SET_DEVICE_STATE, zero,
                        "dfl_comm_mpi_set_device_state_rsp: invaid tag.\n"},
        StrayAnswerCase{"DeviceStateFreeTag", OPC_OUB_SET_DEVICE_STATE, freeTag,
                        "dfl_comm_mpi_set_device_state_rsp: invaid IO request.\n"},
        StrayAnswerCase{"DeviceStateOtherKind", OPC_OUB_SET_DEVICE_STATE, heldTag,
                        "dfl_comm_mpi_set_device_state_rsp: invaid IO request.\n"},
        StrayAnswerCase{"DeviceStateOtherCommand", OPC_OUB_SET_DEVICE_STATE, heldTag,
                        "dfl_comm_mpi_set_device_state_rsp: invaid IO request.\n",
                        DFL_IO_REQUEST_CMD_REG_DEV},
        StrayAnswerCase{"EchoOtherKind", OPC_OUB_ECHO, heldTag, "is not an echo request.\n"},
        StrayAnswerCase{"EchoOtherCommand", OPC_OUB_ECHO, heldTag, "is not an echo request.\n",
                        DFL_IO_REQUEST_CMD_PHY_START},
        StrayAnswerCase{"PortControlSmpRequest", OPC_OUB_PORT_CONTROL, heldTag,
                        "is not a port control request.\n", DFL_IO_REQUEST_SMP},
        StrayAnswerCase{"SasReinitializeOtherKind", OPC_OUB_SAS_RE_INITIALIZE, heldTag,
                        "is not a SAS re-initialisation request.\n"},
        StrayAnswerCase{"EventAckOtherCommand", OPC_OUB_SAS_HW_EVENT_ACK, heldTag,
                        "is not an acknowledgement request.\n",
                        DFL_IO_REQUEST_CMD_SET_DEVICE_STATE}),
    [](const auto& info) { return std::string(info.param.name); });

// A device-state request that is no longer live is given back without
// touching its device.
TEST_F(CommandsTest, DeviceStateAnswerForARequestNoLongerValidGivesItBack) {
    bringUp();
    auto d = newDevice();
    d->deviceState = 7;
    IORequest_t* r = takeRequest(DFL_IO_REQUEST_CMD_SET_DEVICE_STATE);
    r->pDevice = d.get();
    // The type matches and the tag is bound, so this flag alone makes the handler refuse the
    // answer.
    r->valid = 0;
    // Saved first, because the handler gives the request back to the pool.
    u32 tag = r->hostTag;
    // The request is already out of the pool here, so its return must raise the count by one. The
    // test must not put it back as well.
    size_t free = freeRequests();
    post(OPC_OUB_SET_DEVICE_STATE, iombPayload({tag, 0, 0, 0x71}));
    EXPECT_TRUE(logged("dfl_comm_mpi_set_device_state_rsp: invaid IO request.\n"));
    EXPECT_EQ(d->deviceState, 7u);
    EXPECT_EQ(freeRequests(), free + 1);
    EXPECT_EQ(root->ioMgr.hostTagNodes[tag].pIoRequest, nullptr);
}

// ---- NVMD and flash ---------------------------------------------------------------------------

struct NvmdCase {
    const char* name;
    std::function<void(NvmdInfo_t&)> fill;
    bool posted;
    // The payload words that depend on the descriptor: type and addressing, offset, then the DMA
    // address low, high and length. For a refused descriptor they are unused and left 0.
    u32 word1, word2, word11, word12, word13;
    const char* refusal; // when not posted
};

class NvmdReadTest : public CommandsTest, public ::testing::WithParamInterface<NvmdCase> {};

TEST_P(NvmdReadTest, WordsFollowTheDeviceType) {
    bringUp();
    const NvmdCase& k = GetParam();
    NvmdInfo_t info;
    std::memset(&info, 0, sizeof(info));
    k.fill(info);
    // Taken for refused descriptors too, since the builder leaves the request with its caller
    // whether or not it posts.
    IORequest_t* r = takeRequest(DFL_IO_REQUEST_CMD, 1);
    u32 result = dfl_comm_mpi_get_nvmd_data_cmd(root, r, &info);
    bench.pd().runFor(100);
    if (!k.posted) {
        EXPECT_EQ(result, 1u);
        EXPECT_TRUE(c->queues().consumed().empty());
        EXPECT_TRUE(logged(k.refusal)) << bench.pd().debugText();
    } else {
        EXPECT_EQ(result, 0u);
        const model::ElementRecord& e = single();
        EXPECT_EQ(header(e), 0x81012028u) << "on the request's queue pair";
        EXPECT_EQ(payloadWord(e, 0), r->hostTag);
        EXPECT_EQ(payloadWord(e, 1), k.word1);
        EXPECT_EQ(payloadWord(e, 2), k.word2);
        EXPECT_EQ(payloadWord(e, 11), k.word11);
        EXPECT_EQ(payloadWord(e, 12), k.word12);
        EXPECT_EQ(payloadWord(e, 13), k.word13);
        // The rest of the 15 payload words. A direct read must also leave words 11 to 13 at 0, so
        // an unused DMA address is not passed on.
        for (unsigned w : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 14u}) {
            EXPECT_EQ(payloadWord(e, w), 0u) << "word " << w;
        }
    }
    EXPECT_TRUE(bound(r, r->hostTag)) << "the request stays with the caller";
    dfl_io_put_iorequest(root, r);
}

// Word 1 packs the address at bit 16, the bus at bit 12, the page size at bit 8 and the address
// size at bit 4, above the type: 0x00A81230. A direct read puts its length of 32 above the offset,
// giving 0x20000010. An indirect one sets bit 31 of word 1, drops that length and sends the DMA
// fields.
void twi(NvmdInfo_t& n, u32 indirect) {
    n.nvmdType = NVMD_TWI;
    n.indirect = indirect;
    n.twiAddress = 0xA8;
    n.twiBus = 1;
    n.twiPageSize = 2;
    n.twiAddressSize = 3;
    n.dataOffsetAddress = 0x10;
    n.directLen = 32;
    n.dmaAddrLow = 0x12345000;
    n.dmaAddrHigh = 0x9;
    n.dataLength = 128;
}
// For these types word 1 holds just the type and the indirect bit, so type 4 read indirectly gives
// 0x80000004. The direct length of 8 is not sent either: word 2 is the bare offset 0x3000 for
// direct and indirect reads.
void ofType(NvmdInfo_t& n, u32 type, u32 indirect) {
    n.nvmdType = type;
    n.indirect = indirect;
    n.twiAddress = 0xAE; // not sent for these types
    n.dataOffsetAddress = 0x3000;
    n.directLen = 8;
    n.dmaAddrLow = 0xABC00000;
    n.dmaAddrHigh = 0x1;
    n.dataLength = 4096;
}

// The SEEPROM is accepted only at offset 0, shown by the pair with offsets 0 and 0x100. Types 2,
// 3, 8 and 15 are refused before anything is posted.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, NvmdReadTest,
    ::testing::Values(
        NvmdCase{"TwiDirect", [](NvmdInfo_t& n) { twi(n, 0); }, true, 0x00A81230, 0x20000010, 0, 0,
                 0, ""},
        NvmdCase{"TwiIndirect", [](NvmdInfo_t& n) { twi(n, 1); }, true, 0x80A81230, 0x00000010,
                 0x12345000, 0x9, 128, ""},
        NvmdCase{"SeepromAtOffsetZero",
                 [](NvmdInfo_t& n) {
                     ofType(n, NVMD_SEEPROM, 0);
                     n.dataOffsetAddress = 0;
                 },
                 true, 0x00000001, 0, 0, 0, 0, ""},
        NvmdCase{"Type4", [](NvmdInfo_t& n) { ofType(n, 4, 1); }, true, 0x80000004, 0x3000,
                 0xABC00000, 0x1, 4096, ""},
        NvmdCase{"Aap1DumpDirect", [](NvmdInfo_t& n) { ofType(n, NVMD_AAP1_DUMP, 0); }, true,
                 0x00000005, 0x3000, 0, 0, 0, ""},
        NvmdCase{"IopDumpIndirect", [](NvmdInfo_t& n) { ofType(n, NVMD_IOP_DUMP, 1); }, true,
                 0x80000006, 0x3000, 0xABC00000, 0x1, 4096, ""},
        NvmdCase{"ExpansionRom", [](NvmdInfo_t& n) { ofType(n, NVMD_EXPANSION_ROM, 1); }, true,
                 0x80000007, 0x3000, 0xABC00000, 0x1, 4096, ""},
        NvmdCase{"SeepromAtOffset0x100",
                 [](NvmdInfo_t& n) {
                     ofType(n, NVMD_SEEPROM, 0);
                     n.dataOffsetAddress = 0x100;
                 },
                 false, 0, 0, 0, 0, 0,
                 "dfl_comm_mpi_get_nvmd_data_cmd: nvmdInfo->dataOffsetAddress != 0\n"},
        NvmdCase{"Type2", [](NvmdInfo_t& n) { ofType(n, 2, 1); }, false, 0, 0, 0, 0, 0,
                 "dfl_comm_mpi_get_nvmd_data_cmd: unknown cmd\n"},
        NvmdCase{"Type3", [](NvmdInfo_t& n) { ofType(n, 3, 1); }, false, 0, 0, 0, 0, 0,
                 "dfl_comm_mpi_get_nvmd_data_cmd: unknown cmd\n"},
        NvmdCase{"Type8", [](NvmdInfo_t& n) { ofType(n, 8, 1); }, false, 0, 0, 0, 0, 0,
                 "dfl_comm_mpi_get_nvmd_data_cmd: unknown cmd\n"},
        NvmdCase{"Type15", [](NvmdInfo_t& n) { ofType(n, 15, 0); }, false, 0, 0, 0, 0, 0,
                 "dfl_comm_mpi_get_nvmd_data_cmd: unknown cmd\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The descriptor is a fixed layout of the management protocol: its fields
// lie where a management application puts them.
TEST(NvmdInfoLayout, FieldsLieAtTheirBitPositions) {
    // Needs no driver, so it is a plain test without the fixture. The field values differ from one
    // another, so two swapped fields would show.
    NvmdInfo_t n;
    std::memset(&n, 0, sizeof(n));
    n.indirect = 1;
    n.twiAddress = 0xA8;
    n.twiBus = 0x3;
    n.twiPageSize = 0x2;
    n.twiAddressSize = 0x1;
    n.nvmdType = 0x7;
    n.directLen = 0x40;
    n.dataOffsetAddress = 0x123456;
    n.pData = 0x1122334455667788ull;
    n.dmaAddrHigh = 0xA;
    n.dmaAddrLow = 0xB;
    n.dataLength = 0xC;
    n.setWord = 0xD;
    uint32_t w[8];
    // Copies the first 32 bytes as eight words, which reads the bit fields without breaking the
    // aliasing rules.
    std::memcpy(w, &n, sizeof(w));
    // From the low end: indirect 01, address A8, bus 3, page size 2, address size 1, type 7. The
    // descriptor's order differs from the command's word 1, so the builder has to repack the
    // fields rather than copy them.
    EXPECT_EQ(w[0], 0x7123A801u);
    EXPECT_EQ(w[1], 0x12345640u);
    // The 64-bit pointer lies low word first, while the DMA address that follows has its high word
    // first.
    EXPECT_EQ(w[2], 0x55667788u);
    EXPECT_EQ(w[3], 0x11223344u);
    EXPECT_EQ(w[4], 0xAu);
    EXPECT_EQ(w[5], 0xBu);
    EXPECT_EQ(w[6], 0xCu);
    EXPECT_EQ(w[7], 0xDu);
}

TEST_F(CommandsTest, NvmdReadWithoutRequestOrDescriptorIsRefused) {
    bringUp();
    NvmdInfo_t info;
    std::memset(&info, 0, sizeof(info));
    IORequest_t* r = takeRequest();
    // Each argument is null in turn while the other is valid, so both checks are exercised.
    EXPECT_EQ(dfl_comm_mpi_get_nvmd_data_cmd(root, nullptr, &info), 1u);
    EXPECT_EQ(dfl_comm_mpi_get_nvmd_data_cmd(root, r, nullptr), 1u);
    EXPECT_TRUE(logged("dfl_comm_mpi_get_nvmd_data_cmd: input param is null.\n"));
    bench.pd().runFor(100);
    EXPECT_TRUE(c->queues().consumed().empty());
    dfl_io_put_iorequest(root, r);
}

TEST_F(CommandsTest, NvmdWriteCarriesTheCallersWordsAndParameterArea) {
    bringUp();
    IORequest_t* r = takeRequest(DFL_IO_REQUEST_CMD, 1);
    // 48 bytes fill the payload from byte 12 to its end at 60. The values run from 0xC0 to 0xEF
    // without repeating, so a shifted or shortened copy would be seen.
    std::vector<uint8_t> area(48);
    for (unsigned i = 0; i < 48; i++) {
        area[i] = static_cast<uint8_t>(0xC0 + i);
    }
    // Unlike the read, this builder takes words 1 and 2 ready made and sends them unchanged.
    ASSERT_EQ(dfl_comm_mpi_set_nvmd_data_cmd(root, r, area.data(), 0x80A80200, 0x00000040), 0u);
    bench.pd().runFor(100);
    const model::ElementRecord& e = single();
    EXPECT_EQ(header(e), 0x81012029u);
    EXPECT_EQ(payloadWord(e, 0), r->hostTag);
    EXPECT_EQ(payloadWord(e, 1), 0x80A80200u);
    EXPECT_EQ(payloadWord(e, 2), 0x00000040u);
    EXPECT_EQ(payloadBytes(e, 12, 48), area);

    EXPECT_EQ(dfl_comm_mpi_set_nvmd_data_cmd(root, r, nullptr, 1, 2), 1u);
    EXPECT_EQ(dfl_comm_mpi_set_nvmd_data_cmd(root, nullptr, area.data(), 1, 2), 1u);
    EXPECT_TRUE(logged("dfl_comm_mpi_set_nvmd_data_cmd: input param is null.\n"));
    dfl_io_put_iorequest(root, r);
}

TEST_F(CommandsTest, FlashUpdateSendsTheCallersPayloadUnderTheRequestsTag) {
    bringUp();
    IORequest_t* r = takeRequest(DFL_IO_REQUEST_CMD, 1);
    // A whole 60-byte payload, of which the first four bytes are replaced in the element by the
    // request's tag. Bytes 4 to 59 must arrive as the caller wrote them.
    std::vector<uint8_t> payload(60);
    for (unsigned i = 0; i < 60; i++) {
        payload[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(dfl_comm_mpi_fw_flash_update(root, r, payload.data()), 0u);
    bench.pd().runFor(100);
    const model::ElementRecord& e = single();
    EXPECT_EQ(header(e), 0x81012020u);
    EXPECT_EQ(payloadWord(e, 0), r->hostTag);
    EXPECT_EQ(payloadBytes(e, 4, 56), std::vector<uint8_t>(payload.begin() + 4, payload.end()));
    // Byte 0 lies where the tag goes, so it would have changed if the builder had written the tag
    // into the caller's buffer before copying it.
    EXPECT_EQ(payload[0], 1u) << "the caller's buffer is not written";

    EXPECT_EQ(dfl_comm_mpi_fw_flash_update(root, r, nullptr), 1u);
    EXPECT_TRUE(logged("dfl_comm_mpi_fw_flash_update: input param is null.\n"));
    dfl_io_put_iorequest(root, r);
}

} // namespace
