// The management gateway and dispatcher end to end: IO_CONTROL SRBs as the
// port driver passes them, the header checks and their answers, the
// function table, the data room that `length` claims against the buffer
// the request really has, and the routing before the DPC exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mgmt.h"

using hbatest::get16;
using hbatest::get32;
using hbatest::kMgmtData;
using hbatest::mgmtPayload;
using standin::SrbRecord;

namespace {

class GatewayTest : public hbatest::MgmtTest {
  protected:
    void SetUp() override {
        up();
        gDebgLevel = 4;
        bench.pd().clearDebug();
        before = commandsPosted();
    }
    void TearDown() override {
        gDebgLevel = 0;
        MgmtTest::TearDown();
    }
    // Completed inside the HwStartIo call, once, with nothing sent.
    void expectAnsweredAtOnce(const SrbRecord& r) {
        EXPECT_EQ(r.completions, 1u);
        EXPECT_EQ(r.completedIn, standin::Callback::StartIo);
        bench.pd().runFor(1000);
        EXPECT_EQ(commandsPosted(), before) << "no controller message";
    }
    size_t before = 0;
};

// ---- the header ----------------------------------------------------------------------------

// Too short for the header and 20 payload bytes: SRB_STATUS_ERROR, and 2 in
// ReturnCode and the payload's status only where the buffer reaches them.
TEST_F(GatewayTest, ShortRequestsAreRefusedWritingOnlyWhatTheirBufferHolds) {
    struct Case {
        uint32_t transferLength;
        bool returnCodeWritten, statusWritten;
        uint32_t lengthPrinted;
    };
    const Case cases[] = {
        {47, true, true, 19}, {40, true, true, 12}, {39, true, false, 11}, {28, true, false, 0},
        {27, true, false, 0}, {24, true, false, 0}, {23, false, false, 0}, {1, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transferLength);
        bench.pd().clearDebug();
        SrbRecord& r = sendMgmt(mgmtPayload(7, 0, 4115), c.transferLength);
        expectAnsweredAtOnce(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
        std::vector<uint8_t> b = r.data;
        if (c.returnCodeWritten) {
            EXPECT_EQ(get32(b, 20), 2u);
        }
        if (c.statusWritten) {
            EXPECT_EQ(get16(b, 38), 2u);
        } else if (b.size() > 38) {
            EXPECT_EQ(b[38], 0u);
        }
        std::string line = "do_ioctl: length error! srb->DataTransferLength = " +
                           std::to_string(c.transferLength) +
                           ", srbIoCtrl->Length = " + std::to_string(c.lengthPrinted) + "\n";
        EXPECT_TRUE(bench.pd().debugContains(line)) << bench.pd().debugText();
    }
    // No buffer at all.
    SrbRecord& none = bench.pd().newSrb(bench.adapter(0), SRB_FUNCTION_IO_CONTROL, 0);
    bench.pd().startSrb(none);
    expectAnsweredAtOnce(none);
    EXPECT_EQ(none.srb.SrbStatus, SRB_STATUS_ERROR);
}

TEST_F(GatewayTest, ASignatureOtherThanOursIsUnsupportedAndPrintedAsItsEightCharacters) {
    // The header's Timeout follows the signature with a non-zero byte.
    SrbRecord& r = sendMgmt(mgmtPayload(7, 0, 4115), 0, "ZOR-SIGX");
    expectAnsweredAtOnce(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(returnCode(r), 7u);
    EXPECT_EQ(status(r), 7u);
    EXPECT_TRUE(bench.pd().debugContains(
        "do_ioctl: IOCTL_SIGNATURE unmatched!srbIoCtrl->Signature = ZOR-SIGX, "
        "ZOR_IOCTL_SIGNATURE = ZOR-SIGN\n"))
        << bench.pd().debugText();
    EXPECT_FALSE(bench.pd().debugContains("dfl_config_ioctl_mj_dispatch"));
}

TEST_F(GatewayTest, AControlCodeOtherThan0x1234IsAnError) {
    for (ULONG code : {0x1235ul, 0x0ul, 0x12340000ul}) {
        SCOPED_TRACE(code);
        SrbRecord& r = sendMgmt(mgmtPayload(7, 0, 4115), 0, "ZOR-SIGN", code);
        expectAnsweredAtOnce(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
        EXPECT_EQ(returnCode(r), 3u);
        EXPECT_EQ(status(r), 7u);
    }
    EXPECT_TRUE(bench.pd().debugContains("do_ioctl: srbIoCtrl->ControlCode != ZOR_IOCTL_SCSI!\n"));
}

TEST_F(GatewayTest, APayloadSignatureOtherThan0x1234IsAnsweredWithStatus3) {
    SrbRecord& r = sendMgmt(mgmtPayload(7, 0, 4115, 0, {}, 0x1235));
    expectAnsweredAtOnce(r);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(returnCode(r), 3u);
    EXPECT_EQ(status(r), 3u);
    EXPECT_EQ(length(r), 4115u) << "no function ran";
    EXPECT_TRUE(bench.pd().debugContains("dfl_config_ioctl_mj_dispatch: start.\n"));
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_config_ioctl_mj_dispatch: mj function is 7, mn function is 0.\n"));
    EXPECT_TRUE(bench.pd().debugContains("do_ioctl: srbIoCtrl->ReturnCode = 3\n"));
}

// ---- the function table --------------------------------------------------------------------

TEST_F(GatewayTest, EveryUndefinedFunctionIsUnsupportedAtOnce) {
    const std::pair<uint16_t, uint16_t> undefined[] = {
        {0, 0},  {1, 0},      {1, 2},   {3, 0},       {3, 1},  {3, 5},     {3, 6},
        {3, 9},  {3, 0xFFFF}, {11, 0},  {20, 0},      {39, 0}, {41, 0},    {63, 1},
        {64, 0}, {64, 3},     {64, 10}, {64, 0xFFFF}, {65, 0}, {0x100, 0}, {0xFFFF, 0}};
    for (auto [major, minor] : undefined) {
        SCOPED_TRACE(testing::Message() << major << ":" << minor);
        SrbRecord& r = sendMgmt(mgmtPayload(major, minor, 4115));
        expectAnsweredAtOnce(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(returnCode(r), 7u);
        EXPECT_EQ(status(r), 7u);
    }
}

// Each row of the table reaches its own function, with an empty request
// of its smallest length: the functions answered at once give their status
// (their refusals name them), the command functions send their command and
// the SRB waits for the answer and its status.
TEST_F(GatewayTest, EveryDefinedFunctionReachesItsHandler) {
    struct Row {
        uint16_t major, minor;
        uint16_t length;
        const char* handler; // a function that prints its name, or nullptr
        uint16_t sends;      // the inbound opcode of the command sent, or 0
        uint16_t status;
    };
    const Row rows[] = {
        // No segment to flash.
        {2, 0, 59, "dfl_config_ioctl_fw_flash_update", 0, 2},
        {2, 9, 59, "dfl_config_ioctl_fw_flash_update", 0, 2},
        // TWI device 0 on bus 0, which the adapter does not have.
        {3, 3, 547, nullptr, 40, 3},
        {3, 4, 4115, nullptr, 40, 0},
        // Dump kind 0 is not one.
        {3, 7, 4115, "dfl_config_ioctl_core_dump", 0, 2},
        {3, 8, 2067, nullptr, 40, 0},
        // A direct write of no bytes to TWI device 0.
        {4, 1, 51, nullptr, 41, 3},
        {4, 5, 51, nullptr, 41, 3},
        {4, 6, 51, nullptr, 41, 3},
        {4, 2, 51, "dfl_config_ioctl_set_nvmd_data", 0, 6},
        {8, 0, 21, nullptr, 0, 0},
        {10, 0, 3127, nullptr, 0, 0},
        {64, 1, 27, nullptr, 0, 0},
        {64, 2, 23, nullptr, 0, 0},
        {64, 4, 119, nullptr, 0, 0},
        {64, 5, 59, nullptr, 0, 0},
        {64, 6, 119, nullptr, 0, 0},
        {64, 7, 39, nullptr, 0, 0},
        {64, 8, 20423, nullptr, 0, 0},
        {64, 9, 95, nullptr, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.major << ":" << row.minor);
        bench.pd().clearDebug();
        before = commandsPosted();
        size_t sent = row.sends ? consumed(row.sends).size() : 0;
        SrbRecord& r = sendMgmt(mgmtPayload(row.major, row.minor, row.length));
        if (row.sends != 0) {
            EXPECT_FALSE(r.completed()) << "the command's answer completes it";
            waitFor(r);
            EXPECT_EQ(r.completions, 1u);
            EXPECT_EQ(consumed(row.sends).size(), sent + 1);
        } else {
            expectAnsweredAtOnce(r);
        }
        EXPECT_EQ(status(r), row.status);
        if (row.handler != nullptr) {
            EXPECT_TRUE(bench.pd().debugContains(std::string(row.handler) + ":"))
                << bench.pd().debugText();
        }
    }
    // Setting the debug level 0 silences the driver.
    SrbRecord& level = sendMgmt(mgmtPayload(9, 0, 21));
    expectAnsweredAtOnce(level);
    EXPECT_EQ(status(level), 0u);
    EXPECT_EQ(gDebgLevel, 0u);
    gDebgLevel = 4;
    for (uint16_t major : {5, 6, 7}) {
        for (uint16_t minor : {0, 1, 0xFFFF}) {
            SCOPED_TRACE(testing::Message() << major << ":" << minor);
            SrbRecord& r = sendMgmt(mgmtPayload(major, minor, 4115));
            expectAnsweredAtOnce(r);
            EXPECT_EQ(status(r), 0u);
            EXPECT_GT(length(r), 0u) << "a window of the log or the trace";
        }
    }
    size_t reads = consumed(40).size(); // the adapter's own, at initialisation
    SrbRecord& vpd = sendMgmt(mgmtPayload(3, 2, 147));
    EXPECT_FALSE(vpd.completed()) << "the VPD read waits for its answer";
    waitFor(vpd);
    EXPECT_EQ(vpd.completions, 1u);
    EXPECT_EQ(consumed(40).size(), reads + 1);
}

// Major 40 answers 0 and touches nothing of the request, whatever it claims.
TEST_F(GatewayTest, TheNoOperationAnswersZeroAndTouchesNothing) {
    for (uint16_t claimed : {0, 19, 65535}) {
        SCOPED_TRACE(claimed);
        std::vector<uint8_t> fill(32, 0xEE);
        SrbRecord& r = sendMgmt(mgmtPayload(40, 3, claimed, 0x77, fill), 48 + 28);
        expectAnsweredAtOnce(r);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(returnCode(r), 0u);
        EXPECT_EQ(status(r), 0u);
        EXPECT_EQ(length(r), claimed);
        EXPECT_EQ(data(r, 32), fill);
    }
}

// ---- the data room against the buffer ------------------------------------------------------

// Every function of the table, in a request whose `length` claims more room
// than its buffer has, or less than the payload's own 19 bytes: status 2
// before the handler runs, nothing read or written past the buffer (its
// guard is checked, and under the address sanitizer poisoned), nothing sent.
TEST_F(GatewayTest, ALengthTheBufferDoesNotHoldIsRefusedForEveryFunction) {
    const std::pair<uint16_t, uint16_t> functions[] = {
        {2, 0},  {3, 2},  {3, 3},  {3, 4},  {3, 7},  {3, 8},  {4, 1},  {4, 5},
        {4, 6},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {64, 1},
        {64, 2}, {64, 4}, {64, 5}, {64, 6}, {64, 7}, {64, 8}, {64, 9}};
    struct Claim {
        uint16_t length;
        uint32_t transferLength;
    };
    const Claim claims[] = {{65535, 48}, {4115, 4139}, {4115, 48}, {30, 48},
                            {18, 4140},  {0, 4140},    {5, 48}};
    for (auto [major, minor] : functions) {
        for (const Claim& c : claims) {
            SCOPED_TRACE(testing::Message() << major << ":" << minor << " length " << c.length
                                            << " in " << c.transferLength << " bytes");
            SrbRecord& r = sendMgmt(mgmtPayload(major, minor, c.length), c.transferLength);
            expectAnsweredAtOnce(r);
            EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
            EXPECT_EQ(returnCode(r), 2u);
            EXPECT_EQ(status(r), 2u);
            EXPECT_EQ(length(r), c.length) << "the refusal leaves length as it came";
        }
    }
    EXPECT_TRUE(bench.pd().debugContains(
        "dfl_config_ioctl_mj_dispatch: length 65535 claims 65516 data bytes, the request holds 4, "
        "refused.\n"))
        << bench.pd().debugText();
    EXPECT_TRUE(bench.pd().debugContains("dfl_config_ioctl_mj_dispatch: length 18 is below 19, "
                                         "refused.\n"));
}

// The room is exactly what the buffer holds behind the two headers.
TEST_F(GatewayTest, ARoomThatEndsAtTheBuffersEndIsTaken) {
    SrbRecord& fits = sendMgmt(mgmtPayload(7, 0, 4115), 28 + 16 + 4096);
    EXPECT_EQ(status(fits), 0u);
    SrbRecord& over = sendMgmt(mgmtPayload(7, 0, 4115), 28 + 16 + 4095);
    EXPECT_EQ(status(over), 2u);
}

// ---- before the DPC exists -----------------------------------------------------------------

class GatewayBeforeDpcTest : public hbatest::MgmtTest {};

// Until passive initialisation has created the DPC the interrupt drains
// answers inline: the gateway runs synchronised with it, as SCSI requests do.
TEST_F(GatewayBeforeDpcTest, TheGatewayRunsSynchronisedUntilTheDpcExists) {
    bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    bench.adapter(0).deferPassiveInitialization = true;
    ASSERT_TRUE(bench.start());
    bench.adapter(0).pausedUntilUs = 0; // the request gets through the initial hold
    SrbRecord& early = sendMgmt(mgmtPayload(40, 0, 19));
    ASSERT_TRUE(early.completed());
    EXPECT_EQ(early.completedIn, standin::Callback::Synchronized);
    bench.pd().runPassiveInitialization(bench.adapter(0));
    SrbRecord& later = sendMgmt(mgmtPayload(40, 0, 19));
    ASSERT_TRUE(later.completed());
    EXPECT_EQ(later.completedIn, standin::Callback::StartIo);
}

} // namespace
