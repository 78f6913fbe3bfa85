// The outbound dispatcher: every message taken from an outbound queue goes
// to the handler of its opcode; a HW_EVENT message goes on to the domain
// handler of its event type.
#include "controller/dfl_dispatch.h"

#include "controller/dfl_commands.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_phy_event.h"
#include "domain/dfl_port.h"
#include "domain/dfl_port_event.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io_ssp.h"
#include "io/sata/dfl_io_sata.h"
#include "management/dfl_nvmd.h"

// Routes each controller message through two tables indexed by code. dfl_comm_mpi_parse_ob_iomb
// first offers a message to the completion parser, and what that does not take is looked up by
// opcode in kObTable. The hardware event row leads to dfl_comm_mpi_hw_event_rsp, which decodes the
// message into an HwEvent_t, checks its phy and port, and makes a second lookup in kHwEventTable.
// Small adapters give handlers with different parameters one common signature per table.
// Compile-time checks tie each row to its code, because the lookups go by position alone.
DFL_BEGIN

namespace {

// ---- outbound messages -----------------------------------------------------------------------

typedef u32 (*ObHandler_t)(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount);

// Adapts a handler that takes just the payload to the table's signature. The handler is a template
// argument, so each use yields its own function whose address can stand in a constant table.
template <u32 (*Handler)(DflRoot_t*, u8*)>
u32 on_payload(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount) {
    (void)elementCount;
    return Handler(pDflRoot, pPayload);
}

// For messages that are accepted without any action on their payload. Unlike a row with a null
// handler, this one still calls dfl_sasata_noop_rsp.
u32 on_ignored(DflRoot_t* pDflRoot, u8* pPayload, u8 elementCount) {
    (void)pPayload;
    (void)elementCount;
    return dfl_sasata_noop_rsp(pDflRoot);
}

// One row per opcode, at the index of its opcode. A row without name and
// handler has no entry (the default line); a row with a name and no
// handler is only logged. The two completions never reach the table
// (dfl_comm_mpi_parse_completion).
struct ObEntry_t {
    // Read only by the compile-time check. The dispatcher goes by the row's position.
    u16 opcode;
    const char* name;
    ObHandler_t handler;
};

// A new opcode needs its row at exactly its own index, with unused codes filled by empty rows. The
// dump build sets some handlers to null but keeps their rows, so the positions are the same in
// both builds. The SSP and SATA completion rows have no name, so a message that did reach them
// would be logged as unknown.
constexpr ObEntry_t kObTable[] = {
    {0, nullptr, nullptr},
    {OPC_OUB_ECHO, "ECHO", on_payload<dfl_comm_mpi_echo_rsp>},
    {2, nullptr, nullptr},
    {3, nullptr, nullptr},
    {OPC_OUB_HW_EVENT, "OPC_OUB_HW_EVENT", on_payload<dfl_comm_mpi_hw_event_rsp>},
    {OPC_OUB_SSP_COMP, nullptr, nullptr},
    {OPC_OUB_SMP_COMP, "OPC_OUB_SMP_COMP", on_payload<dfl_sasata_smp_completed_rsp>},
    {OPC_OUB_LOCAL_PHY_CNTRL, "OPC_OUB_LOCAL_PHY_CNTRL",
     on_payload<dfl_sasata_phy_local_phy_control_rsp>},
    {8, nullptr, nullptr},
    {9, nullptr, nullptr},
    {OPC_OUB_DEV_REGIST, "OPC_OUB_DEV_REGIST", on_payload<dfl_sasata_phy_device_registration_rsp>},
    {OPC_OUB_DEREG_DEV, "OPC_OUB_DEREG_DEV",
     on_payload<dfl_sasata_phy_deregister_device_handle_rsp>},
    {OPC_OUB_GET_DEV_HANDLE, "OPC_OUB_GET_DEV_HANDLE", on_ignored},
    {OPC_OUB_SATA_COMP, nullptr, nullptr},
    {OPC_OUB_SATA_EVENT, "OPC_OUB_SATA_EVENT", on_payload<dfl_io_sata_event_rsp>},
    {OPC_OUB_SSP_EVENT, "OPC_OUB_SSP_EVENT", on_payload<dfl_io_ssp_event_rsp>},
    {OPC_OUB_DEV_HANDLE_ARRIV, "OPC_OUB_DEV_HANDLE_ARRIV", on_ignored},
    {OPC_OUB_SMP_RECV_EVENT, "OPC_OUB_SMP_RECV_EVENT", nullptr},
    {OPC_OUB_SSP_RECV_EVENT, "OPC_OUB_SSP_RECV_EVENT", nullptr},
    {OPC_OUB_DEV_INFO, "OPC_OUB_DEV_INFO", on_payload<dfl_config_ioctl_get_device_info_rsp>},
#if DFL_DUMP_BUILD
    {OPC_OUB_FW_FLASH_UPDATE, "OPC_OUB_FW_FLASH_UPDATE", nullptr},
#else
    {OPC_OUB_FW_FLASH_UPDATE, "OPC_OUB_FW_FLASH_UPDATE",
     on_payload<dfl_config_ioctl_fw_flash_update_rsp>},
#endif
    {21, nullptr, nullptr},
    {OPC_OUB_GPIO_RESPONSE, "OPC_OUB_GPIO_RESPONSE", on_ignored},
    {OPC_OUB_GPIO_EVENT, "OPC_OUB_GPIO_EVENT", on_ignored},
    {OPC_OUB_GENERAL_EVENT, "OPC_OUB_GENERAL_EVENT", on_ignored},
    {25, nullptr, nullptr},
    {OPC_OUB_SSP_ABORT_RSP, "OPC_OUB_SSP_ABORT_RSP", on_payload<dfl_io_ssp_abort_rsp>},
    {OPC_OUB_SATA_ABORT_RSP, "OPC_OUB_SATA_ABORT_RSP", on_payload<dfl_io_sata_abort_rsp>},
    {OPC_OUB_SAS_DIAG_MODE_START_END, "OPC_OUB_SAS_DIAG_MODE_START_END", on_ignored},
    {OPC_OUB_SAS_DIAG_EXECUTE, "OPC_OUB_SAS_DIAG_EXECUTE", on_ignored},
    {OPC_OUB_GET_TIME_STAMP, "OPC_OUB_GET_TIME_STAMP", on_ignored},
    {OPC_OUB_SAS_HW_EVENT_ACK, "OPC_OUB_SAS_HW_EVENT_ACK",
     on_payload<dfl_sasata_sas_hw_event_ack_rsp>},
    {OPC_OUB_PORT_CONTROL, "OPC_OUB_PORT_CONTROL", on_payload<dfl_comm_port_control_rsp>},
    // The queue reader skips these before they get here.
    {OPC_OUB_SKIP_ENTRY, "OPC_OUB_SKIP_ENTRY", on_ignored},
    {OPC_OUB_SMP_ABORT_RSP, "OPC_OUB_SMP_ABORT_RSP", on_payload<dfl_sasata_smp_abort_rsp>},
    {OPC_OUB_GET_NVMD_DATA, "OPC_OUB_GET_NVMD_DATA",
     on_payload<dfl_config_ioctl_get_nvmd_data_rsp>},
#if DFL_DUMP_BUILD
    {OPC_OUB_SET_NVMD_DATA, "OPC_OUB_SET_NVMD_DATA", nullptr},
    {OPC_OUB_DEVICE_HANDLE_REMOVAL, "OPC_OUB_DEVICE_HANDLE_REMOVAL", nullptr},
#else
    {OPC_OUB_SET_NVMD_DATA, "OPC_OUB_SET_NVMD_DATA",
     on_payload<dfl_config_ioctl_set_nvmd_data_rsp>},
    {OPC_OUB_DEVICE_HANDLE_REMOVAL, "OPC_OUB_DEVICE_HANDLE_REMOVAL", on_ignored},
#endif
    {OPC_OUB_SET_DEVICE_STATE, "OPC_OUB_SET_DEVICE_STATE",
     on_payload<dfl_comm_mpi_set_device_state_rsp>},
    {OPC_OUB_GET_DEVICE_STATE, "OPC_OUB_GET_DEVICE_STATE",
     on_payload<dfl_config_ioctl_get_device_state_rsp>},
#if DFL_DUMP_BUILD
    {OPC_OUB_SET_DEV_INFO, "OPC_OUB_SET_DEV_INFO", nullptr},
#else
    {OPC_OUB_SET_DEV_INFO, "OPC_OUB_SET_DEV_INFO", on_payload<dfl_config_ioctl_set_dev_info_rsp>},
#endif
    {OPC_OUB_SAS_RE_INITIALIZE, "OPC_OUB_SAS_RE_INITIALIZE",
     on_payload<dfl_sasata_sas_reinitialize_rsp>},
};

// ---- hardware events -------------------------------------------------------------------------

// A HW_EVENT message, decoded, with the port it names (or NULL).
struct HwEvent_t {
    // Points into the message itself and is not a copy. The phy-up adapters take the identify
    // frame and the FIS from it.
    u8* pPayload;
    // Kept whole beside the fields decoded from it, because several domain handlers take the raw
    // word. The same holds for word2.
    u32 word0;
    u32 parameter;
    u32 word2;
    u32 portId;
    u32 phyId;
    u32 eventType;
    u32 status;
    u32 linkRate;
    u32 portState;
    // NULL when no valid port was found for the id, or when the id was out of range with a zero
    // port state. The adapters pass it on unchecked, so a handler has to expect NULL.
    Port_t* pPort;
};

// The event lives on the stack of dfl_comm_mpi_hw_event_rsp, so a handler must not keep the
// reference or hand it to later work.
typedef u32 (*HwEventHandler_t)(DflRoot_t* pDflRoot, const HwEvent_t& event);

// Used for events that are known but need no work. The result of the no-op becomes the result of
// the event handler.
u32 on_event_ignored(DflRoot_t* pDflRoot, const HwEvent_t& event) {
    (void)event;
    return dfl_sasata_noop_rsp(pDflRoot);
}

u32 on_sas_phy_up(DflRoot_t* pDflRoot, const HwEvent_t& e) {
    // The frame is passed as a pointer into the message, and the raw words go along so that the
    // handler can decode what it needs.
    return dfl_sasata_phy_sas_phy_up(pDflRoot, e.pPort, e.pPayload + HW_EVENT_IDENTIFY_FRAME_OFFSET,
                                     e.word0, e.word2);
}

u32 on_sata_phy_up(DflRoot_t* pDflRoot, const HwEvent_t& e) {
    // The remote address is only logged here and is not an argument of the call below.
    DFL_DBG(4, "dfl_comm_mpi_hw_event_rsp: remote sasAddressHi=0x%08x, sasAddressLo=0x%08x\n",
            dfl_payload_word(e.pPayload, HW_EVENT_SATA_ADDR_HI_OFFSET),
            dfl_payload_word(e.pPayload, HW_EVENT_SATA_ADDR_LO_OFFSET));
    // The port id is passed beside the port pointer, so the number is still known to the handler
    // when the pointer is NULL.
    return dfl_sasata_phy_sata_phy_up(pDflRoot, e.phyId, e.pPayload + HW_EVENT_SATA_FIS_OFFSET,
                                      e.pPort, e.portId, e.word2, e.linkRate);
}

u32 on_spinup_hold(DflRoot_t* pDflRoot, const HwEvent_t& e) {
    // Only the phy matters for this event, so it is handled alike whether or not a port was found.
    return dfl_sasata_phy_sata_spinup_hold(pDflRoot, e.phyId);
}

u32 on_phy_start_status(DflRoot_t* pDflRoot, const HwEvent_t& e) {
    // The parameter word is passed on as it came, and this is the one adapter that hands over the
    // decoded status.
    return dfl_sasata_phy_start_status(pDflRoot, e.parameter, e.phyId, e.status);
}

// Handlers of (pPort, phyId, portState).
template <u32 (*Handler)(DflRoot_t*, Port_t*, u32, u32)>
u32 on_phy_state(DflRoot_t* pDflRoot, const HwEvent_t& e) {
    // Passes decoded values. Its handlers have the same C++ type as those of on_event_words, so
    // the compiler can't catch a handler placed under the wrong adapter.
    return Handler(pDflRoot, e.pPort, e.phyId, e.portState);
}

// Handlers of (pPort, word 0, word 2).
template <u32 (*Handler)(DflRoot_t*, Port_t*, u32, u32)>
u32 on_event_words(DflRoot_t* pDflRoot, const HwEvent_t& e) {
    // Passes the raw words. A handler meant for on_phy_state would compile here too, but would
    // take word 0 for its phy id.
    return Handler(pDflRoot, e.pPort, e.word0, e.word2);
}

// One row per event type, at the index of its code. A row without a name
// has no handler (the unknown-event line, result 1); a row with a name and
// no handler is only logged (result 0).
struct HwEventEntry_t {
    u16 eventType;
    const char* name;
    HwEventHandler_t handler;
};

// Follows the same rules as the outbound table: position is the code, and gaps are filled with
// empty rows. In the dump build the broadcast change, port recovery and several phy error rows
// keep their names but have no handler, so those events are logged and reported as success.
constexpr HwEventEntry_t kHwEventTable[] = {
    {0x00, nullptr, nullptr},
    {0x01, nullptr, nullptr},
    {0x02, nullptr, nullptr},
    {IOP_HW_EVENT_PHY_STOP_STATUS, "IOP_HW_EVENT_PHY_STOP_STATUS", on_event_ignored},
    {IOP_HW_EVENT_SAS_PHY_UP, "IOP_HW_EVENT_SAS_PHY_UP", on_sas_phy_up},
    {IOP_HW_EVENT_SATA_PHY_UP, "IOP_HW_EVENT_SATA_PHY_UP", on_sata_phy_up},
    {IOP_HW_EVENT_SATA_SPINUP_HOLD, "IOP_HW_EVENT_SATA_SPINUP_HOLD", on_spinup_hold},
    {IOP_HW_EVENT_PHY_DOWN, "IOP_HW_EVENT_PHY_DOWN", on_event_words<dfl_sasata_phy_down>},
    {0x08, nullptr, nullptr},
#if DFL_DUMP_BUILD
    {IOP_HW_EVENT_BROADCAST_CHANGE, "IOP_HW_EVENT_BROADCAST_CHANGE", nullptr},
#else
    {IOP_HW_EVENT_BROADCAST_CHANGE, "IOP_HW_EVENT_BROADCAST_CHANGE",
     on_phy_state<dfl_sasata_phy_broadcast_change>},
#endif
    {0x0A, nullptr, nullptr},
    {IOP_HW_EVENT_BROADCAST_SES, "IOP_HW_EVENT_BROADCAST_SES", on_event_ignored},
    {IOP_HW_EVENT_PHY_ERR_INBOUND_CRC, "IOP_HW_EVENT_PHY_ERR_INBOUND_CRC",
     on_phy_state<dfl_sasata_phy_error_inbound_crc>},
    {IOP_HW_EVENT_HARD_RESET_RECEIVED, "IOP_HW_EVENT_HARD_RESET_RECEIVED",
     on_phy_state<dfl_sasata_phy_hard_reset_received>},
    {0x0E, nullptr, nullptr},
    {IOP_HW_EVENT_ID_FRAME_TIMEOUT, "IOP_HW_EVENT_ID_FRAME_TIMEOUT", on_event_ignored},
    {IOP_HW_EVENT_BROADCAST_EXP, "IOP_HW_EVENT_BROADCAST_EXP", on_event_ignored},
    {IOP_HW_EVENT_PHY_START_STATUS, "IOP_HW_EVENT_PHY_START_STATUS", on_phy_start_status},
    {IOP_HW_EVENT_PHY_ERR_INVALID_DWORD, "IOP_HW_EVENT_PHY_ERR_INVALID_DWORD",
     on_phy_state<dfl_sasata_phy_error_invalid_dword>},
#if DFL_DUMP_BUILD
    {IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR, "IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR", nullptr},
    {IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION, "IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION", nullptr},
    {IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH, "IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH", nullptr},
    {IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED, "IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED", nullptr},
    {IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO, "IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO", nullptr},
    {IOP_HW_EVENT_PORT_RECOVER, "IOP_HW_EVENT_PORT_RECOVER", nullptr},
    {IOP_HW_EVENT_PORT_RESET_TIMER_TMO, "IOP_HW_EVENT_PORT_RESET_TIMER_TMO", nullptr},
#else
    {IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR, "IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR",
     on_phy_state<dfl_sasata_phy_error_disparity_error>},
    {IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION, "IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION",
     on_phy_state<dfl_sasata_phy_error_code_violation>},
    {IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH, "IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH",
     on_phy_state<dfl_sasata_phy_error_loss_dword_synch>},
    {IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED, "IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED",
     on_phy_state<dfl_sasata_phy_error_phy_reset_failed>},
    {IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO, "IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO",
     on_event_words<dfl_sasata_phy_port_recovery_timer_tmo>},
    {IOP_HW_EVENT_PORT_RECOVER, "IOP_HW_EVENT_PORT_RECOVER",
     on_event_words<dfl_sasaata_phy_port_recover>},
    {IOP_HW_EVENT_PORT_RESET_TIMER_TMO, "IOP_HW_EVENT_PORT_RESET_TIMER_TMO",
     on_event_words<dfl_sasata_phy_port_reset_timer_tmo>},
#endif
    {0x1A, nullptr, nullptr},
    {0x1B, nullptr, nullptr},
    {0x1C, nullptr, nullptr},
    {0x1D, nullptr, nullptr},
    {0x1E, nullptr, nullptr},
    {0x1F, nullptr, nullptr},
    {IOP_HW_EVENT_PORT_RESET_COMPLETE, "IOP_HW_EVENT_PORT_RESET_COMPLETE",
     on_event_words<dfl_sasata_phy_port_reset_complete>},
    {IOP_HW_EVENT_BROADCAST_ASYNCH_EVENT, "IOP_HW_EVENT_BROADCAST_ASYNCH_EVENT", on_event_ignored},
};

// Every row sits at the index of its code, and every known code has a row.
template <typename Entry, size_t N, typename Key>
constexpr bool rows_at_their_codes(const Entry (&table)[N], Key Entry::*key) {
    // Compares each row's stored code with its index. One forgotten row in the middle shifts all
    // later ones, and the check fails at the first that moved.
    for (size_t i = 0; i < N; i++) {
        if (table[i].*key != i) {
            return false;
        }
    }
    return true;
}
// The size is checked separately because rows missing at the end leave the others in place and
// would pass the position check. It also makes the comparison with OPC_OUB_LAST a sufficient bound
// for the lookup.
static_assert(DFL_ARRAY_SIZE(kObTable) == OPC_OUB_LAST + 1, "one row per outbound opcode");
static_assert(rows_at_their_codes(kObTable, &ObEntry_t::opcode), "outbound rows out of place");
// Does the same for events, so any type up to IOP_HW_EVENT_LAST is a valid index.
static_assert(DFL_ARRAY_SIZE(kHwEventTable) == IOP_HW_EVENT_LAST + 1, "one row per event type");
static_assert(rows_at_their_codes(kHwEventTable, &HwEventEntry_t::eventType),
              "event rows out of place");

#if DFL_DUMP_BUILD
// The dump build logs both kinds of message at level 4, together with the ordinary tracing. Other
// builds give them lower level numbers.
constexpr u32 kEventTraceLevel = 4;
constexpr u32 kPortOutOfRangeLevel = 4;
#else
constexpr u32 kEventTraceLevel = 3;
constexpr u32 kPortOutOfRangeLevel = 2;
#endif

} // namespace

namespace {

// An opcode whose handling is logged first, or that has no handler.
DFL_COLD void parse_logged(DflRoot_t* pDflRoot, u8* pPayload, u16 opcode, u8 elementCount) {
    // The opcode comes from the message, so it is bounded before it is used as an index. A larger
    // one goes straight to the default line.
    if (opcode <= OPC_OUB_LAST) {
        const ObEntry_t& entry = kObTable[opcode];
        if (entry.name != nullptr) {
            DFL_DBG(4, "dfl_comm_mpi_parse_ob_iomb, %s Response received.\n", entry.name);
        }
        if (entry.handler != nullptr) {
            // The handler's result is dropped, so a failed answer shows up only in what the
            // handler itself logged or did.
            entry.handler(pDflRoot, pPayload, elementCount);
            return;
        }
        // A named row without a handler is finished once its name is logged. Only rows without a
        // name go on to the default line.
        if (entry.name != nullptr) {
            return;
        }
    }
    DFL_DBG(4, "dfl_comm_mpi_parse_ob_iomb, default, unknowed Response received.\n");
}

} // namespace

// Returns success even for an unknown opcode or a failed handler, so the result tells the caller
// nothing about how the message was handled.
u32 dfl_comm_mpi_parse_ob_iomb(DflRoot_t* pDflRoot, u8* pPayload, u32 category, u16 opcode,
                               u8 elementCount) {
    (void)category;
    // A false result means the message was not a completion and still needs a handler. Completions
    // go no further than this call.
    if (!dfl_comm_mpi_parse_completion(pDflRoot, pPayload, opcode, elementCount)) {
        parse_logged(pDflRoot, pPayload, opcode, elementCount);
    }
    return DFL_SUCCESS;
}

// Decodes once, then checks the phy, the port and the event type in that order, so a handler runs
// only with a phy id that fits the phy tables. Its result is that of the event handler, or a
// failure when one of the checks refuses the message.
u32 dfl_comm_mpi_hw_event_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    // Nothing is initialised here, so each field must be assigned below before the first use. A
    // field added to HwEvent_t needs its own line there.
    HwEvent_t e;
    e.pPayload = pPayload;
    e.word0 = dfl_payload_word(pPayload, HW_EVENT_WORD0_OFFSET);
    e.parameter = dfl_payload_word(pPayload, HW_EVENT_PARAMETER_OFFSET);
    e.word2 = dfl_payload_word(pPayload, HW_EVENT_WORD2_OFFSET);
    e.portId = dfl_hw_event_port_id(e.word0);
    e.phyId = dfl_hw_event_phy_id(e.word0);
    e.eventType = dfl_hw_event_type(e.word0);
    e.status = dfl_hw_event_status(e.word0);
    e.linkRate = dfl_hw_event_link_rate(e.word0);
    e.portState = dfl_hw_event_port_state(e.word2);
    // Stays NULL unless the port id is in range and the lookup finds a valid port.
    e.pPort = nullptr;

    DFL_DBG(kEventTraceLevel,
            "dfl_comm_mpi_hw_event_rsp: portId=%d, phyId=%d, linkRate=%d, status=0x%x\n", e.portId,
            e.phyId, e.linkRate, e.status);
    DFL_DBG(kEventTraceLevel, "dfl_comm_mpi_hw_event_rsp: portState=0x%x; phyNumInPort=%d.\n",
            e.portState, dfl_hw_event_phys_in_port(e.word2));

    // The phy id has four bits; the phy tables have eight entries.
    if (e.phyId >= DFL_MAX_PHYS) {
        DFL_DBG(2, "dfl_comm_mpi_hw_event_rsp: phy id out of range, phyId=%d, portId=%d.\n",
                e.phyId, e.portId);
        return DFL_FAILURE;
    }

    // An id in range is looked up, and finding no port is not an error. An id out of range is
    // refused if the message also reports a port state, and otherwise goes on without a port. With
    // 8 phys, port id 15 fails with state 1 but continues with state 0.
    if (e.portId <= pDflRoot->dflConfig.numPhys) {
        e.pPort = dfl_sasata_get_valid_portid_port(pDflRoot, e.portId);
    } else if (e.portState != 0) {
        DFL_DBG(2, "mpiHWEvent: PORT_ID is bad with correct Port State, PhyID %d PortID %d\n",
                e.phyId, e.portId);
        return DFL_FAILURE;
    } else {
        DFL_DBG(kPortOutOfRangeLevel,
                "dfl_comm_mpi_hw_event_rsp: port id out of range, portId=%d, phyId=%d.\n", e.portId,
                e.phyId);
    }

    DFL_DBG(3, "dfl_comm_mpi_hw_event_rsp: port %d %s\n", e.portId,
            e.pPort != nullptr ? "has been initialized." : "hasn't been initialized.");
    DFL_DBG(4, "dfl_comm_mpi_hw_event_rsp: eventType=0x%04x\n", e.eventType);

    // The type is compared with the last known code before the table is indexed. A larger type
    // gives NULL and ends as an unknown event, just like a row without a name.
    const HwEventEntry_t* pEntry =
        e.eventType <= IOP_HW_EVENT_LAST ? &kHwEventTable[e.eventType] : nullptr;
    if (pEntry == nullptr || pEntry->name == nullptr) {
        DFL_DBG(4, "dfl_comm_mpi_hw_event_rsp: Unknown event\n");
        return DFL_FAILURE;
    }
    DFL_DBG(4, "dfl_comm_mpi_hw_event_rsp: %s\n", pEntry->name);
    // The event is known but this build does nothing with it, so it counts as handled and not as
    // an error.
    if (pEntry->handler == nullptr) {
        return DFL_SUCCESS;
    }
    return pEntry->handler(pDflRoot, e);
}

DFL_END
