// The dispatchers of the crash-dump build: the messages and events it only
// logs, the handlers it keeps, its trace levels, and its one-shot
// device-ready check.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_dispatch.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_config.h"
#include "dfl_osi.h"
#include "io/dfl_io.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/iomb_bytes.h"

using namespace dfl_dump;

#include "support/found.h"

namespace {

using hbatest::putWord;

class DumpDispatchTest : public hbatest::DebugLinesTest {
  protected:
    DumpDispatchTest() { dumpBuild = true; }
    u32 dispatchEvent(u32 type, u32 portId = 3, u32 phyId = 2, u32 portState = 1) {
        std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
        putWord(payload, 0, portId | phyId << 4 | type << 8);
        putWord(payload, 8, portState);
        bench.pd().clearDebug();
        return dfl_comm_mpi_hw_event_rsp(root, payload.data());
    }
};

struct ObCase {
    u16 opcode;
    const char* name;
    const char* handler; // nullptr: only logged in this build
};

const ObCase kObCases[] = {
    {19, "OPC_OUB_DEV_INFO", "dfl_config_ioctl_get_device_info_rsp"},
    {20, "OPC_OUB_FW_FLASH_UPDATE", nullptr},
    {35, "OPC_OUB_GET_NVMD_DATA", "dfl_config_ioctl_get_nvmd_data_rsp"},
    {36, "OPC_OUB_SET_NVMD_DATA", nullptr},
    {37, "OPC_OUB_DEVICE_HANDLE_REMOVAL", nullptr},
    {38, "OPC_OUB_SET_DEVICE_STATE", "dfl_comm_mpi_set_device_state_rsp"},
    {39, "OPC_OUB_GET_DEVICE_STATE", "dfl_config_ioctl_get_device_state_rsp"},
    {40, "OPC_OUB_SET_DEV_INFO", nullptr},
    {6, "OPC_OUB_SMP_COMP", "dfl_sasata_smp_completed_rsp"},
};

TEST_F(DumpDispatchTest, ManagementAnswersWithoutHandlerAreOnlyLogged) {
    for (const ObCase& c : kObCases) {
        SCOPED_TRACE(c.opcode);
        std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
        putWord(payload, 0, 0x21);
        bench.pd().clearDebug();
        dfl_comm_mpi_parse_ob_iomb(root, payload.data(), 2, c.opcode, 1);
        ASSERT_FALSE(prints().empty());
        EXPECT_EQ(prints().front(),
                  std::string("dfl_comm_mpi_parse_ob_iomb, ") + c.name + " Response received.\n");
        std::set<std::string> expected;
        if (c.handler != nullptr) {
            expected.insert(c.handler);
        }
        EXPECT_EQ(handlersThatPrinted(), expected);
    }
    for (u16 opcode : {0, 2, 42}) {
        bench.pd().clearDebug();
        dfl_comm_mpi_parse_ob_iomb(root, nullptr, 2, opcode, 1);
        EXPECT_EQ(prints(),
                  std::vector<std::string>{
                      "dfl_comm_mpi_parse_ob_iomb, default, unknowed Response received.\n"});
    }
}

struct EventCase {
    u32 type;
    const char* name;
    const char* handler;                   // nullptr: only logged in this build, result 0
    std::vector<const char*> callees = {}; // functions the handler calls that print too
    u32 portState = 1;
    u32 result = 0;
};

// The functions an acknowledged event goes through.
const std::vector<const char*> kAck = {"dfl_sasata_sas_hw_event_ack_start",
                                       "dfl_comm_mpi_sas_hw_event_ack_cmd"};

const EventCase kEventCases[] = {
    {0x09, "IOP_HW_EVENT_BROADCAST_CHANGE", nullptr},
    {0x13, "IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR", nullptr},
    {0x14, "IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION", nullptr},
    {0x15, "IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH", nullptr},
    {0x16, "IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED", nullptr},
    {0x17, "IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO", nullptr},
    {0x18, "IOP_HW_EVENT_PORT_RECOVER", nullptr},
    {0x19, "IOP_HW_EVENT_PORT_RESET_TIMER_TMO", nullptr},
    {0x0C, "IOP_HW_EVENT_PHY_ERR_INBOUND_CRC", "dfl_sasata_phy_error_inbound_crc", kAck},
    // Port state 0: a hard reset of the phy, which the controller names no
    // phys to take before bring-up.
    {0x0D, "IOP_HW_EVENT_HARD_RESET_RECEIVED", nullptr, {"dfl_sasata_phy_local_phy_control"}, 0},
    {0x12, "IOP_HW_EVENT_PHY_ERR_INVALID_DWORD", "dfl_sasata_phy_error_invalid_dword", kAck},
    // No port has id 3.
    {0x20, "IOP_HW_EVENT_PORT_RESET_COMPLETE", "dfl_sasata_phy_port_reset_complete", {}, 1, 1},
    // Nothing attached: the port's discovery ends at once, through the gate
    // and the device-ready check, whose line names no function.
    {0x04,
     "IOP_HW_EVENT_SAS_PHY_UP",
     "dfl_sasata_phy_sas_phy_up",
     {"osi_cb_discovery_done", "pDflRoot->devmapMgr.allDeviceReady = TRUE;\n",
      "dfl_sasata_check_all_device_ready"}},
    {0x07, "IOP_HW_EVENT_PHY_DOWN", "dfl_sasata_phy_down"},
};

TEST_F(DumpDispatchTest, EventsWithoutHandlerInThisBuildAreOnlyLogged) {
    for (const EventCase& c : kEventCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatchEvent(c.type, 3, 2, c.portState), c.result);
        EXPECT_TRUE(printed(std::string("dfl_comm_mpi_hw_event_rsp: ") + c.name + "\n"));
        std::set<std::string> expected;
        if (c.handler != nullptr) {
            expected.insert(c.handler);
        }
        expected.insert(c.callees.begin(), c.callees.end());
        EXPECT_EQ(handlersThatPrinted(), expected);
    }
    EXPECT_EQ(dispatchEvent(0x22), 1u);
    EXPECT_EQ(prints().back(), "dfl_comm_mpi_hw_event_rsp: Unknown event\n");
}

// The decode lines and the out-of-range line print only at level 4 here.
TEST_F(DumpDispatchTest, EventTraceLinesPrintAtLevelFour) {
    for (u32 level : {3u, 4u}) {
        SCOPED_TRACE(level);
        gDebgLevel = level;
        // No port has id 9: the phy-down handler has nothing to act on.
        EXPECT_EQ(dispatchEvent(IOP_HW_EVENT_PHY_DOWN, 9, 2, 0), 1u);
        bool detail = level == 4;
        EXPECT_EQ(printed("dfl_comm_mpi_hw_event_rsp: portId=9, phyId=2, linkRate=0, status=0x0\n"),
                  detail);
        EXPECT_EQ(printed("dfl_comm_mpi_hw_event_rsp: portState=0x0; phyNumInPort=0.\n"), detail);
        EXPECT_EQ(printed("dfl_comm_mpi_hw_event_rsp: port id out of range, portId=9, phyId=2.\n"),
                  detail);
        EXPECT_TRUE(printed("dfl_comm_mpi_hw_event_rsp: port 9 hasn't been initialized.\n"));
    }
    gDebgLevel = 2;
    EXPECT_EQ(dispatchEvent(IOP_HW_EVENT_PHY_DOWN, 9, 2, 1), 1u);
    EXPECT_TRUE(
        bench.pd().debugContains("PORT_ID is bad with correct Port State, PhyID 2 PortID 9"));
}

TEST_F(DumpDispatchTest, PhyIdsAboveTheTablesAreRefused) {
    for (u32 phyId : {8u, 15u}) {
        EXPECT_EQ(dispatchEvent(IOP_HW_EVENT_PHY_START_STATUS, 3, phyId), 1u);
        EXPECT_TRUE(handlersThatPrinted().empty());
    }
}

// The dump build's tag table ends at 256.
TEST_F(DumpDispatchTest, SasReinitializeAnswerUsesTheDumpTagTable) {
    IORequest_t* pRequest = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(pRequest, nullptr);
    pRequest->internalRequest = 1;
    pRequest->requestType = DFL_IO_REQUEST_CMD_SAS_REINITIALIZE;
    std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
    for (u32 tag : {0x100u, pRequest->hostTag + 0x100}) {
        putWord(payload, 0, tag);
        root->dflConfig.sasReinitializeFlag = 0;
        bench.pd().clearDebug();
        dfl_comm_mpi_parse_ob_iomb(root, payload.data(), 2, OPC_OUB_SAS_RE_INITIALIZE, 1);
        EXPECT_TRUE(bench.pd().debugContains("Bad Response IOMB!!!"));
    }
    putWord(payload, 0, pRequest->hostTag);
    root->dflConfig.sasReinitializeFlag = 0;
    dfl_comm_mpi_parse_ob_iomb(root, payload.data(), 2, OPC_OUB_SAS_RE_INITIALIZE, 1);
    EXPECT_EQ(root->dflConfig.sasReinitializeFlag,
              DFL_SAS_REINIT_ANSWERED | DFL_SAS_REINIT_SUCCEEDED);
    EXPECT_EQ(dfl_io_request_of_tag(root, pRequest->hostTag), nullptr);
}

TEST_F(DumpDispatchTest, DeviceReadyCheckSetsAllDeviceReadyOnce) {
    gDebgLevel = 3;
    root->devmapMgr.allDeviceReady = 0;
    dfl_common_check_device_ready(root);
    EXPECT_EQ(root->devmapMgr.allDeviceReady, 1u);
    // The line as it stands, with no function name in front.
    const std::vector<std::string>& lines = bench.pd().debugPrints();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pDflRoot->devmapMgr.allDeviceReady = TRUE;\n"),
              lines.end())
        << bench.pd().debugText();
}

// The polled wait ends after one pass when its drain finds nothing to
// take: a queue of no depth is as empty as one with no message in it.
TEST_F(DumpDispatchTest, PolledWaitEndsAtOnceWhenTheQueueHoldsNothing) {
    OutboundQueue_t* pQueue = &root->commMgr.outboundQueue[0];
    const u32 depth = pQueue->elementNum;
    for (u32 elements : {depth, 0u}) {
        SCOPED_TRACE(elements);
        pQueue->elementNum = elements;
        obprocessed = 0;
        bench.pd().clearDebug();
        u64 before = bench.pd().systemTime100ns();
        osi_poll_completions_h(root, nullptr);
        EXPECT_EQ(obprocessed, 1u);
        // No 10 ms pause between passes.
        EXPECT_LT(bench.pd().systemTime100ns() - before, 100000u);
        EXPECT_TRUE(printed("obprocessed==TRUE Break!!!"));
    }
    pQueue->elementNum = depth;
}

} // namespace
