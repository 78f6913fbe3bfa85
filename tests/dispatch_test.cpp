// The outbound dispatcher and the hardware-event dispatcher of a discovered
// adapter: which handler each message reaches, with which arguments, and
// the port and phy id rules of hardware events; the port answers that are
// handled for real (SAS re-initialisation, event acknowledgement).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_dispatch.h"
#include "dfl_config.h"
#include "domain/dfl_port.h"
#include "io/dfl_io.h"
#include "osi_card.h"
#include "support/found.h"
#include "support/iomb_bytes.h"

namespace {

// The declaration stands apart from the definition because GCC does not accept a trailing
// attribute on a function definition. With the attribute, the compiler checks each call's
// arguments against its format string, which matters here because the expected lines mix %u, %x
// and %p.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // vsnprintf cuts a longer text to 511 characters plus the terminator. An expected line above
    // that length would lose its end, and a check by containment would then pass on the shortened
    // text, so expected lines have to stay well below this size.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

using hbatest::putWord;

class DispatchTest : public hbatest::DebugLinesTest {};

// ---- outbound dispatch -------------------------------------------------------------------------

struct ObCase {
    u16 opcode;
    const char* line;    // the dispatcher's line, or nullptr when it prints none
    const char* handler; // the handler that runs, or nullptr when none does (or it is silent)
};

// One row per opcode that has an entry of its own, in rising order. The numbers left out up to 41
// are 0, 2, 3, 8, 9, 21 and 25, and OpcodesWithoutHandlerPrintTheDefaultLine expects the default
// line for exactly those. An opcode that gains or loses an entry therefore has to move between the
// two lists.
const ObCase kObCases[] = {
    {1, "dfl_comm_mpi_parse_ob_iomb, ECHO Response received.\n", "dfl_comm_mpi_echo_rsp"},
    {4, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_HW_EVENT Response received.\n", nullptr},
    {5, nullptr, "dfl_io_ssp_completion"},
    {6, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SMP_COMP Response received.\n",
     "dfl_sasata_smp_completed_rsp"},
    {7, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_LOCAL_PHY_CNTRL Response received.\n",
     "dfl_sasata_phy_local_phy_control_rsp"},
    {10, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_DEV_REGIST Response received.\n",
     "dfl_sasata_phy_device_registration_rsp"},
    {11, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_DEREG_DEV Response received.\n",
     "dfl_sasata_phy_deregister_device_handle_rsp"},
    {12, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GET_DEV_HANDLE Response received.\n", nullptr},
    {13, nullptr, "dfl_io_sata_completed_rsp"},
    {14, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SATA_EVENT Response received.\n",
     "dfl_io_sata_event_rsp"},
    {15, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SSP_EVENT Response received.\n",
     "dfl_io_ssp_event_rsp"},
    {16, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_DEV_HANDLE_ARRIV Response received.\n", nullptr},
    {17, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SMP_RECV_EVENT Response received.\n", nullptr},
    {18, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SSP_RECV_EVENT Response received.\n", nullptr},
    {19, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_DEV_INFO Response received.\n",
     "dfl_config_ioctl_get_device_info_rsp"},
    {20, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_FW_FLASH_UPDATE Response received.\n",
     "dfl_config_ioctl_fw_flash_update_rsp"},
    {22, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GPIO_RESPONSE Response received.\n", nullptr},
    {23, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GPIO_EVENT Response received.\n", nullptr},
    {24, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GENERAL_EVENT Response received.\n", nullptr},
    {26, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SSP_ABORT_RSP Response received.\n",
     "dfl_io_ssp_abort_rsp"},
    {27, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SATA_ABORT_RSP Response received.\n",
     "dfl_io_sata_abort_rsp"},
    {28, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SAS_DIAG_MODE_START_END Response received.\n",
     nullptr},
    {29, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SAS_DIAG_EXECUTE Response received.\n", nullptr},
    {30, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GET_TIME_STAMP Response received.\n", nullptr},
    {31, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SAS_HW_EVENT_ACK Response received.\n",
     "dfl_sasata_sas_hw_event_ack_rsp"},
    {32, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_PORT_CONTROL Response received.\n",
     "dfl_comm_port_control_rsp"},
    {33, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SKIP_ENTRY Response received.\n", nullptr},
    {34, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SMP_ABORT_RSP Response received.\n",
     "dfl_sasata_smp_abort_rsp"},
    {35, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GET_NVMD_DATA Response received.\n",
     "dfl_config_ioctl_get_nvmd_data_rsp"},
    {36, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SET_NVMD_DATA Response received.\n",
     "dfl_config_ioctl_set_nvmd_data_rsp"},
    {37, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_DEVICE_HANDLE_REMOVAL Response received.\n", nullptr},
    {38, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SET_DEVICE_STATE Response received.\n",
     "dfl_comm_mpi_set_device_state_rsp"},
    {39, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_GET_DEVICE_STATE Response received.\n",
     "dfl_config_ioctl_get_device_state_rsp"},
    {40, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SET_DEV_INFO Response received.\n",
     "dfl_config_ioctl_set_dev_info_rsp"},
    {41, "dfl_comm_mpi_parse_ob_iomb, OPC_OUB_SAS_RE_INITIALIZE Response received.\n",
     "dfl_sasata_sas_reinitialize_rsp"},
};

// Every opcode of the table reaches its own handler, and only it, with the
// payload (its tag shows in the handler's lines) and, for the SSP
// completion, the element count.
TEST_F(DispatchTest, EveryOutboundOpcodeReachesItsHandler) {
    const u32 tag = 0x4321; // bound to no request
    for (const ObCase& c : kObCases) {
        SCOPED_TRACE(c.opcode);
        std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
        // Word 0 is a request tag for the other messages, but for a hardware event it packs port,
        // phy and event type, with the type from bit 8 up. The phy-stop type, 0x03, gives 0x300,
        // which is port 0, phy 0 and an event without a handler. That keeps the row's expected
        // handler set empty.
        putWord(payload, 0, c.opcode == OPC_OUB_HW_EVENT ? IOP_HW_EVENT_PHY_STOP_STATUS << 8 : tag);
        // The captured lines are dropped for each row, so that front() below is the first line of
        // this message and handlersThatPrinted() holds nothing from the row before.
        bench.pd().clearDebug();
        // The handler's result is not the dispatcher's, which is always 0.
        EXPECT_EQ(
            dfl_comm_mpi_parse_ob_iomb(root, payload.data(), IOMB_CATEGORY_SAS_SATA, c.opcode, 2),
            0u);

        ASSERT_FALSE(prints().empty());
        if (c.line != nullptr) {
            EXPECT_EQ(prints().front(), c.line);
        } else {
            // Rows 5 and 13 name no dispatcher line. Their first captured line must then come from
            // some other function, which shows that the dispatcher printed nothing ahead of the
            // handler.
            EXPECT_NE(emitter(prints().front()), "dfl_comm_mpi_parse_ob_iomb");
        }
        std::set<std::string> expected;
        if (c.handler != nullptr) {
            expected.insert(c.handler);
        }
        // The sets are compared whole: a second handler that runs by mistake fails the row just as
        // a missing one does. For a row with a null handler the set must be empty.
        EXPECT_EQ(handlersThatPrinted(), expected);
        if (c.handler != nullptr) {
            // The tag sits only in the payload, so its appearance in the output shows that the
            // handler was given the payload and read word 0 from it.
            EXPECT_TRUE(bench.pd().debugContains("0x4321")) << bench.pd().debugText();
        }
    }
}

// Opcodes without a handler, inside the table's range or above it, print
// the default line and nothing else; the category is not examined.
TEST_F(DispatchTest, OpcodesWithoutHandlerPrintTheDefaultLine) {
    std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
    // The first seven values are the gaps in kObCases, 42 and 43 lie just past its last row, and
    // 0xFFF is the largest value that the 12 opcode bits of a message header can hold.
    for (u16 opcode : {0, 2, 3, 8, 9, 21, 25, 42, 43, 0x7FF, 0xFFF}) {
        for (u32 category : {0u, 2u, 15u}) {
            SCOPED_TRACE(testing::Message() << "opcode " << opcode << " category " << category);
            bench.pd().clearDebug();
            EXPECT_EQ(dfl_comm_mpi_parse_ob_iomb(root, payload.data(), category, opcode, 1), 0u);
            // The whole list of captured lines is compared, so one more line from any function
            // fails the case, as does a line that depends on the category.
            EXPECT_EQ(prints(), std::vector<std::string>{
                                    "dfl_comm_mpi_parse_ob_iomb, default, unknowed Response "
                                    "received.\n"});
        }
    }
}

// ---- hardware events ---------------------------------------------------------------------------

enum class Args {
    // The value picks the lines that handlerLines expects. None expects no handler lines at all;
    // the test then checks just the dispatcher's own lines and that no handler printed.
    None,
    SasPhyUp,
    SataPhyUp,
    SpinupHold,
    PhyDown,
    Ack,       // acknowledged at once: the acknowledgement names the event's phy and port
    Broadcast, // the same, then the port's discovery
    HardReset, // port state 1: a hard reset of the event's port
    PortTimer, // port state 1: refused
    PortBack,  // port state 8: refused
    // This kind needs a live request, because the event's parameter word is the tag of the
    // PHY_START request it answers. nameStartRequest supplies it before each dispatch.
    StartStatus,
};

// The functions an acknowledged event goes through.
constexpr const char* kAckSender = "dfl_sasata_sas_hw_event_ack_start";
constexpr const char* kAckBuilder = "dfl_comm_mpi_sas_hw_event_ack_cmd";

// One event type with what its dispatch must show. The trailing members have defaults, so a short
// row means result 0, no further function that prints, and port state 1.
struct EventCase {
    u32 type;
    const char* name;
    const char* handler;
    // Selects the branch of handlerLines, and also whether nameStartRequest has to create a
    // request first.
    Args args;
    u32 result = 0;
    const char* callee = nullptr;  // a function the handler calls that prints too
    const char* callee2 = nullptr; // and another
    // Goes into the event's port state before dispatch. The two PortBack rows set it to 8, a state
    // their handlers refuse with result 1.
    u32 portState = 1;
};

// Types are written as numbers, so each row ties the value found in the message to the name the
// dispatcher prints, independently of the header's constants. The hard-reset row has no handler
// but does have a callee: the only function expected to print there is the port control it leads
// to. The callee columns matter because the set of printing functions is compared exactly.
const EventCase kEventCases[] = {
    {0x03, "IOP_HW_EVENT_PHY_STOP_STATUS", nullptr, Args::None},
    {0x04, "IOP_HW_EVENT_SAS_PHY_UP", "dfl_sasata_phy_sas_phy_up", Args::SasPhyUp},
    {0x05, "IOP_HW_EVENT_SATA_PHY_UP", "dfl_sasata_phy_sata_phy_up", Args::SataPhyUp},
    // Before bring-up the controller names no phys: the spin-up release is refused.
    {0x06, "IOP_HW_EVENT_SATA_SPINUP_HOLD", "dfl_sasata_phy_sata_spinup_hold", Args::SpinupHold, 1,
     "dfl_sasata_phy_local_phy_control"},
    {0x07, "IOP_HW_EVENT_PHY_DOWN", "dfl_sasata_phy_down", Args::PhyDown},
    {0x09, "IOP_HW_EVENT_BROADCAST_CHANGE", "dfl_sasata_phy_broadcast_change", Args::Broadcast, 0,
     kAckSender, kAckBuilder},
    {0x0B, "IOP_HW_EVENT_BROADCAST_SES", nullptr, Args::None},
    {0x0C, "IOP_HW_EVENT_PHY_ERR_INBOUND_CRC", "dfl_sasata_phy_error_inbound_crc", Args::Ack, 0,
     kAckSender, kAckBuilder},
    {0x0D, "IOP_HW_EVENT_HARD_RESET_RECEIVED", nullptr, Args::HardReset, 0,
     "dfl_sasata_port_control"},
    {0x0F, "IOP_HW_EVENT_ID_FRAME_TIMEOUT", nullptr, Args::None},
    {0x10, "IOP_HW_EVENT_BROADCAST_EXP", nullptr, Args::None},
    {0x11, "IOP_HW_EVENT_PHY_START_STATUS", "dfl_sasata_phy_start_status", Args::StartStatus},
    {0x12, "IOP_HW_EVENT_PHY_ERR_INVALID_DWORD", "dfl_sasata_phy_error_invalid_dword", Args::Ack, 0,
     kAckSender, kAckBuilder},
    {0x13, "IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR", "dfl_sasata_phy_error_disparity_error",
     Args::Ack, 0, kAckSender, kAckBuilder},
    {0x14, "IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION", "dfl_sasata_phy_error_code_violation", Args::Ack,
     0, kAckSender, kAckBuilder},
    {0x15, "IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH", "dfl_sasata_phy_error_loss_dword_synch",
     Args::Ack, 0, kAckSender, kAckBuilder},
    {0x16, "IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED", "dfl_sasata_phy_error_phy_reset_failed",
     Args::Ack, 0, kAckSender, kAckBuilder},
    {0x17, "IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO", "dfl_sasata_phy_port_recovery_timer_tmo",
     Args::PortTimer, 1},
    {0x18, "IOP_HW_EVENT_PORT_RECOVER", "dfl_sasaata_phy_port_recover", Args::PortBack, 1, nullptr,
     nullptr, 8},
    {0x19, "IOP_HW_EVENT_PORT_RESET_TIMER_TMO", "dfl_sasata_phy_port_reset_timer_tmo",
     Args::PortTimer, 1},
    {0x20, "IOP_HW_EVENT_PORT_RESET_COMPLETE", "dfl_sasata_phy_port_reset_complete", Args::PortBack,
     1, nullptr, nullptr, 8},
    {0x21, "IOP_HW_EVENT_BROADCAST_ASYNCH_EVENT", nullptr, Args::None},
};

// A HW_EVENT payload: word 0 (port, phy, type, status, link rate), the
// parameter, word 2 (port state, phys in port), the IDENTIFY frame at 12,
// the remote address at 24/28 and the FIS at 40, each byte telling its offset.
struct Event {
    // The defaults of port, phy, status and link rate all differ, so a decoder that swaps two of
    // these fields prints a wrong number. Port id 3 matches the entry set up by validPort, and phy
    // id 6 lies below the limit of 8.
    u32 portId = 3;
    u32 phyId = 6;
    u32 type = 0;
    u32 status = 0x9;
    u32 linkRate = 0xA;
    u32 parameter = 0x00C0FFEE;
    u32 portState = 1;
    u32 physInPort = 2;

    // The fields are not masked, so port, phy, status and link rate must each fit in 4 bits and
    // the type in 16, or they spill into their neighbour. With the defaults and type 0x07 the word
    // is 3 | 0x60 | 0x700 | 0x09000000 | 0xA0000000 = 0xA9000763.
    u32 word0() const { return portId | phyId << 4 | type << 8 | status << 24 | linkRate << 28; }
    // The defaults give 1 | 2 << 4 = 0x21. DecodedFieldsAreTraced uses state 4 and 7 phys, which
    // gives 0x74.
    u32 word2() const { return portState | physInPort << 4; }
    std::vector<u8> payload() const {
        std::vector<u8> p(IOMB_PAYLOAD_SIZE);
        // The pattern has to be written before the three words, which then replace bytes 0 to 11.
        // From byte 12 on each byte keeps 0x80 plus its offset, so a handler that reads a frame at
        // the wrong place prints a value that tells which offset it used.
        for (size_t i = 0; i < p.size(); i++) {
            p[i] = static_cast<u8>(0x80 + i);
        }
        putWord(p, 0, word0());
        putWord(p, 4, parameter);
        putWord(p, 8, word2());
        return p;
    }
};

// The lines each handler prints with the arguments it was given.
std::vector<std::string> handlerLines(const EventCase& c, const Event& e, const Port_t* pPort) {
    // The %p conversion takes a void pointer, and a pointer to const does not convert to one by
    // itself. The port is only printed here, never written. It may be null, when the dispatcher is
    // expected to find no port.
    void* port = const_cast<Port_t*>(pPort);
    switch (c.args) {
        case Args::None:
            return {};
        case Args::SasPhyUp:
            // The expected numbers come from the byte pattern of Event::payload. Byte 12 is 0x8C,
            // and its bits 4 to 6 are 0, so the device type prints as 0x0. Bytes 14 and 15 give
            // the protocols 0x8e and 0x8f.
            return {format("%s: deviceType = 0x%x, initiatorProtocols = 0x%02x, targetProtocols = "
                           "0x%02x\n",
                           c.handler, ((0x80 + 12) >> 4) & 7, 0x80 + 14, 0x80 + 15),
                    format("%s: portId = %u, phyId = %u, linkRate = %u, status = 0x%x, portState = "
                           "0x%x, pPort = %p\n",
                           c.handler, e.portId, e.phyId, e.linkRate, e.status, e.portState, port)};
        case Args::SataPhyUp:
            // The FIS begins at offset 40, so its first byte, the FIS type, is 0x80 + 40 = 0xA8
            // and prints as A8.
            return {
                format("%s: portId = %u, phyId = %u, linkRate = %u, portState = 0x%x, pPort = "
                       "%p\n",
                       c.handler, e.portId, e.phyId, e.linkRate, e.portState, port),
                format("%s: FisRegDeviceToHost_t:\n  fisType (8)  = %02X\n", c.handler, 0x80 + 40)};
        case Args::SpinupHold:
            return {format("%s: phyId = 0x%x\n", c.handler, e.phyId)};
        case Args::PhyDown:
            return {format("%s: start, pPort = %p\n", c.handler, port),
                    format("%s: phyId = %u, portState = 0x%x\n", c.handler, e.phyId, e.portState)};
        case Args::Ack:
            // The second line carries no function name. It is tied to the case by the type, phy
            // and port it shows, which are the fields the acknowledgement has to name.
            return {format("%s: Start\n", c.handler),
                    format("event=0x%x, phyId=%u, portId=%u.\n", e.type, e.phyId, e.portId)};
        case Args::Broadcast:
            return {format("%s: Start\n", c.handler),
                    format("event=0x%x, phyId=%u, portId=%u.\n", e.type, e.phyId, e.portId),
                    format("%s: Trigger discovery later!\n", c.handler)};
        case Args::HardReset:
            // The line is built from the callee because the row's handler is null, and a null
            // pointer must not be handed to %s.
            return {format("%s: operation = 5, param0 = 0x0, param1 = 0x0\n", c.callee)};
        case Args::PortTimer:
            // Spacing is part of the expected text: no space after the first colon, and one after
            // the final newline of the second line. Tidying either string here breaks the match
            // with what the handler prints.
            return {format("%s:start\n", c.handler),
                    format("%s: Start, port state is 0x%02x\n ", c.handler, e.portState)};
        case Args::PortBack:
            return {format("%s: start.\n", c.handler),
                    format("%s: portstate == %02x\n", c.handler, e.portState)};
        case Args::StartStatus:
            // The event's default status of 0x9 is what leads to this branch of the handler.
            // Changing that default in Event would change the line to expect here.
            return {format("%s: phyId= %u, HW_EVENT_PHY_START_STATUS, default, unknow status.\n",
                           c.handler, e.phyId)};
    }
    // The switch returns for every enumerator, so this is reached only by a value outside the
    // enum. It gives the function a result on every path.
    return {};
}

class HwEventTest : public DispatchTest {
  protected:
    // Port id 3 lives in entry 5, so that a lookup by index would miss it.
    Port_t* validPort() {
        Port_t* pPort = &root->sasataMgr.habPorts[5];
        // Both members count: the lookup goes by port id but takes only entries marked valid, as
        // ValidPortIsFoundByItsIdNotByIndex shows.
        pPort->valid = 1;
        pPort->portId = 3;
        return pPort;
    }
    // A PHY_START_STATUS names the PHY_START request it answers.
    void nameStartRequest(const EventCase& c, Event& e) {
        // For the other kinds the parameter keeps its default value and no request is taken from
        // the pool.
        if (c.args != Args::StartStatus) {
            return;
        }
        IORequest_t* pRequest = dfl_io_get_iorequest(root, nullptr);
        // A fatal assertion leaves only the function it stands in. If the pool were empty, this
        // helper would return and the calling test would go on with the default parameter, after
        // the failure has been recorded.
        ASSERT_NE(pRequest, nullptr);
        pRequest->internalRequest = 1;
        pRequest->valid = 1;
        pRequest->requestType = DFL_IO_REQUEST_CMD_PHY_START;
        // The tag is the only link between event and request: the handler gets no pointer, just
        // this word of the payload.
        e.parameter = pRequest->hostTag;
    }
    u32 dispatch(const Event& e) {
        std::vector<u8> payload = e.payload();
        // Clearing comes right before the call, so whatever a test reads afterwards belongs to
        // this one event. The event dispatcher is called directly here, which lets the tests see
        // its own result; the outbound dispatcher would return 0 in any case.
        bench.pd().clearDebug();
        return dfl_comm_mpi_hw_event_rsp(root, payload.data());
    }
};

// Every event type reaches its handler with the arguments of its kind,
// through the outbound dispatcher's HW_EVENT entry as through the event
// dispatcher itself.
TEST_F(HwEventTest, EveryEventTypeReachesItsHandlerWithItsArguments) {
    Port_t* pPort = validPort();
    for (const EventCase& c : kEventCases) {
        SCOPED_TRACE(c.name);
        Event e;
        e.type = c.type;
        e.portState = c.portState;
        // This has to follow the setting of the other fields and come before dispatch, since the
        // payload is built from the event inside dispatch.
        nameStartRequest(c, e);
        EXPECT_EQ(dispatch(e), c.result);
        EXPECT_TRUE(printed(format("dfl_comm_mpi_hw_event_rsp: %s\n", c.name)))
            << bench.pd().debugText();
        EXPECT_TRUE(printed(format("dfl_comm_mpi_hw_event_rsp: eventType=0x%04x\n", c.type)));
        std::set<std::string> expected;
        for (const std::string& line : handlerLines(c, e, pPort)) {
            EXPECT_TRUE(bench.pd().debugContains(line)) << line << bench.pd().debugText();
        }
        // Null columns are skipped, so a row without handler and callees leaves the set empty and
        // the comparison below demands silence from all handlers.
        for (const char* f : {c.handler, c.callee, c.callee2}) {
            if (f != nullptr) {
                expected.insert(f);
            }
        }
        EXPECT_EQ(handlersThatPrinted(), expected);

        // The second pass gets a request of its own, so a PHY_START_STATUS sent again through the
        // outbound dispatcher does not depend on what the first answer did with its request.
        nameStartRequest(c, e);
        std::vector<u8> payload = e.payload();
        bench.pd().clearDebug();
        dfl_comm_mpi_parse_ob_iomb(root, payload.data(), 2, OPC_OUB_HW_EVENT, 1);
        EXPECT_TRUE(printed(format("dfl_comm_mpi_hw_event_rsp: %s\n", c.name)));
        EXPECT_EQ(handlersThatPrinted(), expected);
    }
}

TEST_F(HwEventTest, DecodedFieldsAreTraced) {
    validPort();
    Event e;
    e.type = IOP_HW_EVENT_PHY_DOWN;
    e.portState = 4;
    e.physInPort = 7;
    // The comparison below holds every line the event dispatcher prints at level 3. The event's
    // name and the "eventType=" line are not among them, so moving either to this level would
    // break the test.
    gDebgLevel = 3;
    dispatch(e);
    std::vector<std::string> decoded;
    for (const std::string& line : prints()) {
        if (emitter(line) == "dfl_comm_mpi_hw_event_rsp") {
            decoded.push_back(line);
        }
    }
    EXPECT_EQ(decoded,
              (std::vector<std::string>{
                  "dfl_comm_mpi_hw_event_rsp: portId=3, phyId=6, linkRate=10, status=0x9\n",
                  "dfl_comm_mpi_hw_event_rsp: portState=0x4; phyNumInPort=7.\n",
                  "dfl_comm_mpi_hw_event_rsp: port 3 has been initialized.\n"}));
}

TEST_F(HwEventTest, SataPhyUpPrintsTheRemoteAddress) {
    Event e;
    e.type = IOP_HW_EVENT_SATA_PHY_UP;
    // The payload is built by hand because dispatch() makes a fresh one from the event, and the
    // two address words written over the byte pattern would be lost.
    std::vector<u8> payload = e.payload();
    putWord(payload, 24, 0x50010203);
    putWord(payload, 28, 0x04050607);
    dfl_comm_mpi_hw_event_rsp(root, payload.data());
    EXPECT_TRUE(bench.pd().debugContains("0x50010203"));
    EXPECT_TRUE(bench.pd().debugContains("0x04050607"));
}

// Types without a handler return 1 with the unknown-event line; nothing runs.
TEST_F(HwEventTest, EventTypesWithoutHandlerAreRefused) {
    // With port 3 in use the port lookup succeeds, so the result 1 can only come from the event
    // type.
    validPort();
    // The values are gaps between the known types, the first number past the last one, and two
    // that need more than 8 bits. 0xFFFF fills the whole type field, bits 8 to 23, without
    // touching the status above it.
    for (u32 type :
         {0x00u, 0x01u, 0x02u, 0x08u, 0x0Au, 0x0Eu, 0x1Au, 0x1Fu, 0x22u, 0x100u, 0xFFFFu}) {
        SCOPED_TRACE(type);
        Event e;
        e.type = type;
        EXPECT_EQ(dispatch(e), 1u);
        EXPECT_EQ(prints().back(), "dfl_comm_mpi_hw_event_rsp: Unknown event\n");
        EXPECT_TRUE(handlersThatPrinted().empty()) << bench.pd().debugText();
    }
}

struct PortIdCase {
    const char* what;
    u32 portId;
    u32 portState;
    bool portValid; // entry 5 holds the case's port id
    u32 result;
    bool handlerRuns;
    // Tells which pointer the handler must print: entry 5 when true, null when false. It has a
    // meaning only where handlerRuns is set.
    bool portFound;
    const char* line; // a line the dispatcher prints, or nullptr
};

// The cases walk along the limit of 8. Ids up to and including 8 are looked up. From 9 on there is
// no lookup, even though entry 5 is valid and holds id 9: with port state 0 the handler still
// runs, with a null port, and with another state the event is refused before any handler.
const PortIdCase kPortIdCases[] = {
    {"valid port found by its id", 3, 1, true, 0, true, true,
     "dfl_comm_mpi_hw_event_rsp: port 3 has been initialized.\n"},
    // Without a port the phy-down handler has nothing to act on: 1.
    {"port id not in use", 3, 1, false, 1, true, false,
     "dfl_comm_mpi_hw_event_rsp: port 3 hasn't been initialized.\n"},
    {"port id equal to the phy count is looked up", 8, 1, true, 0, true, true, nullptr},
    {"port id above the phy count without state", 9, 0, true, 1, true, false,
     "dfl_comm_mpi_hw_event_rsp: port id out of range, portId=9, phyId=6.\n"},
    {"port id above the phy count with a state", 9, 1, true, 1, false, false,
     "mpiHWEvent: PORT_ID is bad with correct Port State, PhyID 6 PortID 9\n"},
    {"port id 15 with state invalid", 15, 8, false, 1, false, false, nullptr},
};

TEST_F(HwEventTest, PortIdRules) {
    for (const PortIdCase& c : kPortIdCases) {
        SCOPED_TRACE(c.what);
        Port_t* pPort = &root->sasataMgr.habPorts[5];
        // Entry 5 is rewritten for each case, so no case leans on what an earlier phy-down event
        // left there. In the case of an unused port the id still matches and only the valid flag
        // is 0, which shows that the flag decides.
        pPort->valid = c.portValid ? 1 : 0;
        pPort->portId = static_cast<u8>(c.portId);
        Event e;
        e.type = IOP_HW_EVENT_PHY_DOWN;
        e.portId = c.portId;
        e.portState = c.portState;
        gDebgLevel = 4;
        EXPECT_EQ(dispatch(e), c.result);
        // A row made on the spot for handlerLines, which needs just the handler's name and the
        // kind. The result and port state of the case are taken from kPortIdCases instead.
        EventCase phyDown = {e.type, "IOP_HW_EVENT_PHY_DOWN", "dfl_sasata_phy_down", Args::PhyDown};
        if (c.handlerRuns) {
            for (const std::string& line :
                 handlerLines(phyDown, e, c.portFound ? pPort : nullptr)) {
                EXPECT_TRUE(printed(line)) << line << bench.pd().debugText();
            }
        } else {
            EXPECT_TRUE(handlersThatPrinted().empty());
            // The dispatcher prints this text for an event it goes on to handle. Its absence shows
            // that the refusal comes before the type is acted upon.
            EXPECT_FALSE(bench.pd().debugContains("eventType="));
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(printed(c.line)) << bench.pd().debugText();
        }
    }
}

// The bad-port-id lines are warnings: they print at level 2.
TEST_F(HwEventTest, BadPortIdLinesAreWarnings) {
    Event e;
    e.type = IOP_HW_EVENT_PHY_DOWN;
    e.portId = 12;
    for (u32 state : {0u, 2u}) {
        e.portState = state;
        gDebgLevel = 2;
        dispatch(e);
        // For state 0 the phy-down handler still runs, as the port id rules show, yet exactly one
        // line is expected. The handler's own lines must therefore stay above level 2.
        ASSERT_EQ(prints().size(), 1u);
        EXPECT_NE(prints()[0].find(state == 0 ? "port id out of range" : "PORT_ID is bad"),
                  std::string::npos);
    }
}

// A phy id of 8 and above names no phy entry: refused before the port is
// looked up and before any handler runs, whatever the event.
TEST_F(HwEventTest, PhyIdsAboveTheTablesAreRefused) {
    validPort();
    // The phy field has 4 bits, so 8 to 15 are all the values it can carry beyond the eight phy
    // entries.
    for (u32 phyId = 8; phyId <= 15; phyId++) {
        for (u32 type : {IOP_HW_EVENT_SAS_PHY_UP, IOP_HW_EVENT_SATA_PHY_UP,
                         IOP_HW_EVENT_SATA_SPINUP_HOLD, IOP_HW_EVENT_PHY_START_STATUS,
                         IOP_HW_EVENT_BROADCAST_CHANGE, IOP_HW_EVENT_PHY_STOP_STATUS}) {
            SCOPED_TRACE(testing::Message() << "phy " << phyId << " type " << type);
            Event e;
            e.type = type;
            e.phyId = phyId;
            EXPECT_EQ(dispatch(e), 1u);
            EXPECT_EQ(prints().back(),
                      format("dfl_comm_mpi_hw_event_rsp: phy id out of range, phyId=%u, "
                             "portId=3.\n",
                             phyId));
            EXPECT_TRUE(handlersThatPrinted().empty());
            // Both outcomes of the port lookup print a line with this word, "has been initialized"
            // or "hasn't been initialized". Finding neither shows that the phy id is checked
            // first.
            EXPECT_FALSE(bench.pd().debugContains("initialized"));
        }
    }
    // Phy 7 is the last id accepted. The result is 1 here as well, so only the printed lines tell
    // a refusal by the handler from one by the dispatcher.
    Event last;
    last.type = IOP_HW_EVENT_SATA_SPINUP_HOLD;
    last.phyId = 7;
    // It reaches the handler, which asks for the release of phy 7 (refused
    // before bring-up, when the controller names no phys yet).
    EXPECT_EQ(dispatch(last), 1u);
    EXPECT_TRUE(printed("dfl_sasata_phy_sata_spinup_hold: phyId = 0x7\n"));
    EXPECT_TRUE(printed("dfl_sasata_phy_local_phy_control: invalid phy ID.\n"));
}

// ---- port services -----------------------------------------------------------------------------

TEST_F(DispatchTest, ValidPortIsFoundByItsIdNotByIndex) {
    Port_t* ports = root->sasataMgr.habPorts;
    // Entry 0 carries id 4 but is not valid; entry 6 is the valid port of id 4.
    ports[0].portId = 4;
    ports[0].valid = 0;
    ports[6].portId = 4;
    ports[6].valid = 1;
    ports[2].portId = 0;
    ports[2].valid = 1;
    ports[7].portId = 15;
    ports[7].valid = 1;
    for (u32 id = 0; id < 16; id++) {
        Port_t* expected = id == 4    ? &ports[6]
                           : id == 0  ? &ports[2]
                           : id == 15 ? &ports[7]
                                      : nullptr;
        EXPECT_EQ(dfl_sasata_get_valid_portid_port(root, id), expected) << id;
    }
    // These ids would match if the lookup cut them down: 0x100 to 8 bits is 0, the id of entry 2,
    // and the low 4 bits of 0xFFFFFFFF are 15, the id of entry 7. Both ports are valid, so a null
    // result shows that the full value is compared.
    EXPECT_EQ(dfl_sasata_get_valid_portid_port(root, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(dfl_sasata_get_valid_portid_port(root, 0x100u), nullptr);
}

struct ReinitCase {
    const char* what;
    u32 status;
    // Bits 25 to 29 each let one setting of the answer be recorded; all five together are
    // 0x3E000000. A setting whose bit is clear keeps the value it had before.
    u32 options;
    u8 maxPorts;
    u8 remap;
    u16 cmdRetries;
    u16 dataRetries;
    u16 holTimeout;
    // The expected flag after the answer. It starts as 0x1F plus the success bit. A success ends
    // at 0xDF and a failure at 0x5F: the five low bits stay as they were, and the two results
    // differ only in 0x80, the success bit.
    u8 flag;
};

// Before each case: MaxPorts 0x11, remap 0, command retries 0x22, data
// retries 0x33, head-of-line timeout 0x44, the five option bits set and a
// stale success bit. The answer: word 3 0x1234, word 4 0xAAAA5555, word 5
// 0x12346789.
const ReinitCase kReinitCases[] = {
    {"success without options", 0, 0, 0x11, 0, 0x22, 0x33, 0x44, 0xDF},
    {"success with every option", 0, 0x3E000000, 0x34, 1, 0xAAAA, 0x5555, 0x6789, 0xDF},
    {"maximum ports only", 0, 1u << 29, 0x34, 0, 0x22, 0x33, 0x44, 0xDF},
    {"command retries only", 0, 1u << 28, 0x11, 0, 0xAAAA, 0x33, 0x44, 0xDF},
    {"data retries only", 0, 1u << 27, 0x11, 0, 0x22, 0x5555, 0x44, 0xDF},
    {"remap only", 0, 1u << 26, 0x11, 1, 0x22, 0x33, 0x44, 0xDF},
    {"head-of-line timeout only", 0, 1u << 25, 0x11, 0, 0x22, 0x33, 0x6789, 0xDF},
    {"failure records nothing and clears success", 2, 0x3E000000, 0x11, 0, 0x22, 0x33, 0x44, 0x5F},
};

TEST_F(DispatchTest, SasReinitializeAnswerRecordsOptionsAndReleasesTheRequest) {
    for (const ReinitCase& c : kReinitCases) {
        SCOPED_TRACE(c.what);
        DflConfig_t& config = root->dflConfig;
        config.MaxPorts = 0x11;
        config.RemapOpenRejectNoDestination = 0;
        config.OpenRejectCmdRetries = 0x22;
        config.OpenRejectDataRetries = 0x33;
        config.SataHeadOfLineTimeout = 0x44;
        config.sasReinitializeFlag = 0x1F | DFL_SAS_REINIT_SUCCEEDED;

        // Counted before the request is taken, so the equal count at the end of the case proves
        // that the answer gave it back.
        size_t freeBefore = freeRequests();
        IORequest_t* pRequest = dfl_io_get_iorequest(root, nullptr);
        ASSERT_NE(pRequest, nullptr);
        // As the re-initialisation's sender marks it.
        pRequest->internalRequest = 1;
        pRequest->requestType = DFL_IO_REQUEST_CMD_SAS_REINITIALIZE;
        // The tag is kept in a local because the request is released by the answer and must not be
        // read through the pointer afterwards.
        u32 tag = pRequest->hostTag;
        std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
        putWord(payload, 0, tag);
        putWord(payload, 4, c.status);
        putWord(payload, 8, c.options);
        // The words that follow are wider than the settings they feed. MaxPorts takes the low byte
        // of 0x1234, which is 0x34; the command retries take the upper half of 0xAAAA5555 and the
        // data retries the lower; the timeout takes the low half of 0x12346789, which is 0x6789.
        putWord(payload, 12, 0x1234);
        putWord(payload, 16, 0xAAAA5555);
        putWord(payload, 20, 0x12346789);
        dfl_comm_mpi_parse_ob_iomb(root, payload.data(), 2, OPC_OUB_SAS_RE_INITIALIZE, 1);

        EXPECT_EQ(config.MaxPorts, c.maxPorts);
        EXPECT_EQ(config.RemapOpenRejectNoDestination, c.remap);
        EXPECT_EQ(config.OpenRejectCmdRetries, c.cmdRetries);
        EXPECT_EQ(config.OpenRejectDataRetries, c.dataRetries);
        EXPECT_EQ(config.SataHeadOfLineTimeout, c.holTimeout);
        EXPECT_EQ(config.sasReinitializeFlag, c.flag);
        EXPECT_EQ(dfl_io_request_of_tag(root, tag), nullptr);
        EXPECT_EQ(freeRequests(), freeBefore);
    }
}

// Tags outside the table, and tags bound to no request, find nothing: the
// answer is logged as bad, still counts as answered, and no pool list moves.
TEST_F(DispatchTest, AnswersWhoseTagNamesNoRequestAreRefused) {
    // One request stays taken through the whole test. It gives a tag that is in use, so that the
    // tag next to it can be tried as one bound to no request, and the last check shows that the
    // bad answers did not disturb it.
    IORequest_t* pBusy = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(pBusy, nullptr);
    size_t freeBefore = freeRequests();
    for (u32 tag : {0u, 0x10000u, 0xFFFFFFFFu, pBusy->hostTag + 1}) {
        SCOPED_TRACE(tag);
        std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
        putWord(payload, 0, tag);
        // Reset for each tag and for this answer alone, so the flag compared below is the work of
        // the call that follows. The success bit is expected because the status word of the
        // zero-filled payload is 0.
        root->dflConfig.sasReinitializeFlag = 0;
        bench.pd().clearDebug();
        EXPECT_EQ(dfl_sasata_sas_reinitialize_rsp(root, payload.data()), 1u);
        EXPECT_EQ(root->dflConfig.sasReinitializeFlag,
                  DFL_SAS_REINIT_ANSWERED | DFL_SAS_REINIT_SUCCEEDED);
        EXPECT_TRUE(printed(format("dfl_sasata_sas_reinitialize_rsp: Bad Response IOMB!!! pRequest "
                                   "is NULL. TAG=0x%x\n",
                                   tag)));
        EXPECT_EQ(dfl_sasata_sas_hw_event_ack_rsp(root, payload.data()), 1u);
        EXPECT_TRUE(printed(format("dfl_sasata_sas_hw_event_ack_rsp: Bad Response IOMB!!! pRequest "
                                   "is NULL. TAG=0x%x\n",
                                   tag)));
        EXPECT_EQ(freeRequests(), freeBefore);
    }
    EXPECT_EQ(dfl_io_request_of_tag(root, pBusy->hostTag), pBusy);
}

TEST_F(DispatchTest, EventAcknowledgementAnswerReleasesItsRequest) {
    // Taken before the request leaves the pool, so the count must be reached again after the first
    // answer. The repeated answer must then leave it unchanged, as a second release would raise it
    // or damage the list.
    size_t freeBefore = freeRequests();
    IORequest_t* pRequest = dfl_io_get_iorequest(root, nullptr);
    ASSERT_NE(pRequest, nullptr);
    // As the acknowledgement's sender marks it.
    pRequest->internalRequest = 1;
    pRequest->requestType = DFL_IO_REQUEST_CMD_HW_EVENT_ACK;
    u32 tag = pRequest->hostTag;
    std::vector<u8> payload(IOMB_PAYLOAD_SIZE, 0);
    putWord(payload, 0, tag);
    putWord(payload, 4, 1); // the status is not acted upon
    dfl_comm_mpi_parse_ob_iomb(root, payload.data(), 2, OPC_OUB_SAS_HW_EVENT_ACK, 1);
    EXPECT_EQ(dfl_io_request_of_tag(root, tag), nullptr);
    EXPECT_EQ(freeRequests(), freeBefore);
    // The same answer again finds nothing: the request is not released twice.
    EXPECT_EQ(dfl_sasata_sas_hw_event_ack_rsp(root, payload.data()), 1u);
    EXPECT_EQ(freeRequests(), freeBefore);
}

} // namespace
