// The pending rule of management commands, shown with the VPD read: the
// SRB stays open while the controller's answer is due and is completed by
// that answer, once; the host tag and the DMA loan it took come back; a
// command that cannot be sent fails at once and keeps nothing.
#include <gtest/gtest.h>

#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_dispatch.h"
#include "io/dfl_io.h"
#include "management/dfl_ioctl_command.h"
#include "model/nvmd.h"
#include "osi_srb.h"
#include "support/iomb_bytes.h"
#include "support/mgmt.h"

using hbatest::listLength;
using hbatest::mgmtPayload;
using standin::SrbRecord;

namespace {

constexpr uint16_t kGetNvmd = 40; // inbound GET_NVMD_DATA

class PendingTest : public hbatest::MgmtCommandTest {
  protected:
    model::AnswerKnobs& nvmdKnobs() { return controller().answers().knobs(kGetNvmd); }
    const std::vector<uint8_t>& vpdStore() {
        return controller().nvmd().stores().twiDevice(0, 0xA8);
    }
};

TEST_F(PendingTest, AVpdReadIsCompletedByItsAnswerOnce) {
    nvmdKnobs().hold = true;
    SrbRecord& r = sendMgmt(mgmtPayload(3, 2, 147));
    bench.pd().runFor(10000);
    ASSERT_FALSE(r.completed()) << "the answer is held by the controller";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(returnCode(r), 0u);
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(listLength(&root()->ioMgr.mgmtPendingList), 1u);

    // The command: TWI device 0xA8 on bus 0, page-size code 2, indirect,
    // 128 bytes into the first lent chunk.
    std::vector<model::ElementRecord> sent = consumed(kGetNvmd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0]), 0x81002028u);
    EXPECT_EQ(word(sent[0], 1), 0x80A80200u);
    EXPECT_EQ(word(sent[0], 2), 0u);
    EXPECT_EQ(word(sent[0], 13), 128u);
    const MemDescriptor_t& dma = root()->ioMgr.memDynamicDma;
    EXPECT_EQ(word(sent[0], 11), dma.physAddrLower);
    EXPECT_EQ(word(sent[0], 12), dma.physAddrUpper);
    u32 tag = word(sent[0], 0);
    EXPECT_EQ(root()->ioMgr.hostTagNodes[tag].pIoRequest,
              &reinterpret_cast<SrbExt_t*>(r.extension.data())->ioRequest);
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 1u) << "one chunk of 512 bytes lent";

    controller().answers().release(kGetNvmd);
    waitFor(r);
    ASSERT_EQ(r.completions, 1u);
    EXPECT_EQ(r.completedIn, standin::Callback::Dpc);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(returnCode(r), 0u);
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(length(r), 147u) << "the answer leaves length as it was";
    EXPECT_EQ(data(r, 128), std::vector<uint8_t>(vpdStore().begin(), vpdStore().begin() + 128));
    expectNothingHeld();
    EXPECT_TRUE(logged("dfl_config_ioctl_get_nvmd_data_rsp: indirect=1; nvmd=0, status=0x0000, "
                       "directLen=0\n"));
}

TEST_F(PendingTest, AVpdReadOneByteShortIsRefusedAtOnce) {
    SrbRecord& r = sendMgmt(mgmtPayload(3, 2, 146));
    ASSERT_EQ(r.completions, 1u);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(status(r), 2u);
    EXPECT_EQ(returnCode(r), 2u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_vpd_info: pIoctlPayload->length=146\n"));
    bench.pd().runFor(10000);
    EXPECT_TRUE(consumed(kGetNvmd).empty());
    expectNothingHeld();
}

// No free element in the inbound queue: the command is not sent, the
// request fails at once with status 6 and gives back its tag and chunks.
TEST_F(PendingTest, AFullQueueFailsTheRequestAtOnce) {
    controller().queues().setInboundFull(0, true);
    SrbRecord& r = sendMgmt(mgmtPayload(3, 2, 147));
    ASSERT_EQ(r.completions, 1u);
    EXPECT_EQ(r.completedIn, standin::Callback::StartIo);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(status(r), 6u);
    EXPECT_EQ(returnCode(r), 6u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_vpd_info: send get_nvmd cmd failed.\n"));
    expectNothingHeld();
    controller().queues().setInboundFull(0, false);
    SrbRecord& again = sendMgmt(mgmtPayload(3, 2, 147));
    waitFor(again);
    EXPECT_EQ(status(again), 0u);
    expectNothingHeld();
}

TEST_F(PendingTest, AnErrorAnswerGivesItsStatusAndCopiesNothing) {
    nvmdKnobs().status = 0x0005;
    std::vector<uint8_t> mine(128, 0x3C);
    SrbRecord& r = sendMgmt(mgmtPayload(3, 2, 147, 0, mine));
    waitFor(r);
    ASSERT_EQ(r.completions, 1u);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(status(r), 5u);
    EXPECT_EQ(returnCode(r), 0u) << "the gateway's value from when the command went out";
    EXPECT_EQ(data(r, 128), mine);
    expectNothingHeld();
}

// A request too large for the DMA area (63 chunks of 512 bytes) is refused
// before anything is sent; one that needs all of it goes.
TEST_F(PendingTest, TheLoanIsBoundedByTheDmaArea) {
    controller().nvmd().stores().twiDevice(0, 0xA8).resize(63 * 512 + 1, 0x11);
    SrbRecord& all = sendMgmt(mgmtPayload(3, 2, 19 + 63 * 512));
    waitFor(all);
    EXPECT_EQ(status(all), 0u);
    SrbRecord& more = sendMgmt(mgmtPayload(3, 2, 19 + 63 * 512 + 1));
    ASSERT_TRUE(more.completed());
    EXPECT_EQ(status(more), 2u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_vpd_info: cannot get dynamic dma mem.\n"));
    expectNothingHeld();
}

// Answers the request did not wait for complete nothing: a second copy of
// its answer, and an answer whose tag names a request of another command.
TEST_F(PendingTest, AnAnswerCompletesOnlyTheRequestWaitingForIt) {
    nvmdKnobs().duplicates = 1;
    SrbRecord& r = sendMgmt(mgmtPayload(3, 2, 147));
    waitFor(r);
    bench.pd().runFor(10000);
    EXPECT_EQ(r.completions, 1u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_nvmd_data_rsp: pIoRequest == NULL\n"));

    IORequest_t* pEcho = dfl_comm_get_command_request(root(), DFL_IO_REQUEST_CMD_ECHO);
    ASSERT_NE(pEcho, nullptr);
    std::vector<u8> answer(IOMB_PAYLOAD_SIZE, 0);
    hbatest::putWord(answer, 0, pEcho->hostTag);
    hbatest::putWord(answer, 1, 0x80000000u);
    dfl_comm_mpi_parse_ob_iomb(root(), answer.data(), IOMB_CATEGORY_SAS_SATA, 35, 1);
    EXPECT_EQ(pEcho->valid, 1u) << "the echo's request is still its own";
    EXPECT_EQ(root()->ioMgr.hostTagNodes[pEcho->hostTag].pIoRequest, pEcho);
    dfl_io_put_iorequest(root(), pEcho);
}

// An answer that never comes keeps the SRB pending with what it took, on
// the adapter's list, until whoever ends the adapter's work completes it.
TEST_F(PendingTest, APendingRequestWaitsOnTheAdaptersListUntilItIsEnded) {
    nvmdKnobs().dropAll = true;
    SrbRecord& a = sendMgmt(mgmtPayload(3, 2, 147));
    SrbRecord& b = sendMgmt(mgmtPayload(3, 2, 600));
    bench.pd().runFor(5000000);
    EXPECT_FALSE(a.completed());
    EXPECT_FALSE(b.completed());
    EXPECT_EQ(listLength(&root()->ioMgr.mgmtPendingList), 2u);
    EXPECT_EQ(root()->ioMgr.dmaChunkBitmap[0], 0x7u) << "one chunk for a, two for b";
    EXPECT_EQ(dfl_config_ioctl_complete_all(root(), SRB_STATUS_BUS_RESET), 2u);
    for (SrbRecord* r : {&a, &b}) {
        EXPECT_EQ(r->completions, 1u);
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_BUS_RESET);
    }
    expectNothingHeld();
}

} // namespace
