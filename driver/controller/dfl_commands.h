// Controller commands that belong to no single protocol (phy start, device
// registration and deregistration, hardware-event acknowledgement, local phy
// control, device state, NVMD reads and writes, firmware flash), and the
// answers that end in the controller interface: ECHO, PORT_CONTROL and
// SET_DEVICE_STATE.
//
// Every builder lays out one 64-byte element (category 2, every byte not
// named zero, word 0 the host tag of the request that waits for the answer)
// and returns what dfl_comm_mpi_issue_cmd returned: 0 posted, 1 error,
// 2 busy. The request whose tag a command carries belongs to the caller,
// who gives it back when the post fails; only the device-state command
// takes (and on failure gives back) its own.
#pragma once

#include "controller/dfl_opcodes.h"
#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct HwEventAckRecord_t;
struct NvmdInfo_t;

// Payload of DEV_REGIST, as it lies in the message. The SAS address is
// carried most significant byte first.
struct RegDevCmd_t {
    u32 tag;
    u32 phyIdportId;     // bits 0-3 port id; bits 4-7 phy id of a directly attached SATA device
    u32 dTypeLRateAwtHa; // bits 0-2 flags; bits 24-31 device type and link rate
    u32 ITNexusTimeOut;
    u8 sasAddressHi[4];
    u8 sasAddressLo[4];
    u32 DeviceId; // the device's pool index in bits 16-31
};

static_assert(sizeof(RegDevCmd_t) == 28, "RegDevCmd_t is the 28-byte DEV_REGIST layout");
DFL_FIELD_AT(RegDevCmd_t, tag, 0);
DFL_FIELD_AT(RegDevCmd_t, phyIdportId, 4);
DFL_FIELD_AT(RegDevCmd_t, dTypeLRateAwtHa, 8);
DFL_FIELD_AT(RegDevCmd_t, ITNexusTimeOut, 12);
DFL_FIELD_AT(RegDevCmd_t, sasAddressHi, 16);
DFL_FIELD_AT(RegDevCmd_t, sasAddressLo, 20);
DFL_FIELD_AT(RegDevCmd_t, DeviceId, 24);

// SET_NVMD_DATA's parameter area: words 3 to 14 of its payload.
#define DFL_SET_NVMD_PARAMETER_OFFSET 12
#define DFL_SET_NVMD_PARAMETER_LENGTH 48
// GET_NVMD_DATA and SET_NVMD_DATA: words 11, 12 and 13 of the payload, the
// host buffer of an indirect transfer.
#define DFL_NVMD_DMA_LOW_OFFSET     44
#define DFL_NVMD_DMA_HIGH_OFFSET    48
#define DFL_NVMD_DATA_LENGTH_OFFSET 52

u32 dfl_comm_mpi_phy_start_cmd(DflRoot_t* pDflRoot, u32 tag, u32 phyId, const u32* pLinkSetting,
                               const u8* pIdentifyFrame, u32 queueNum);
u32 dfl_comm_mpi_device_register_cmd(DflRoot_t* pDflRoot, Device_t* pDevice, u32 tag, u32 queueNum);
// Queue: the request's outbound << 16 | inbound queue index.
u32 dfl_comm_mpi_deregister_device_handle_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                              Device_t* pDevice);
// The record names the port (NULL: port id 0), the event type and the phy.
// Queue 0.
u32 dfl_comm_mpi_sas_hw_event_ack_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                      const HwEventAckRecord_t* pAck, u32 param0, u32 param1);
u32 dfl_comm_mpi_local_phy_control_cmd(DflRoot_t* pDflRoot, u32 tag, u32 phyId, u32 operation,
                                       u32 queueNum);
// Takes its own internal request; 1 when none is free. Queue: the device's pair.
u32 dfl_comm_mpi_set_device_state_cmd(DflRoot_t* pDflRoot, Device_t* pDevice, u32 newState);
// 1 without posting for a NULL argument, a SEEPROM read at a non-zero
// offset, or a device type the controller does not read (2, 3, above 7).
u32 dfl_comm_mpi_get_nvmd_data_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                   const NvmdInfo_t* pNvmdInfo);
#if !DFL_DUMP_BUILD
u32 dfl_comm_mpi_set_nvmd_data_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                   const u8* pParameters, u32 word1, u32 word2);
// The caller builds the 60-byte payload; its word 0 is replaced by the tag.
u32 dfl_comm_mpi_fw_flash_update(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pPayload);
#endif

// Answer handlers, called by the outbound dispatcher with the message's
// payload: 0 when the answer found its request, 1 otherwise.
u32 dfl_comm_mpi_echo_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_comm_port_control_rsp(DflRoot_t* pDflRoot, u8* pPayload);
u32 dfl_comm_mpi_set_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// The request type of each internal command: its kind (bits 31:28) and
// the inbound opcode it was sent with, so that an answer can tell its own
// request from any other command's. Port control goes out as SMP work, the
// abort of SSP commands as SSP work (apart from the sweep commands).
#define DFL_IO_REQUEST_CMD_ECHO             (DFL_IO_REQUEST_CMD | OPC_INB_ECHO)
#define DFL_IO_REQUEST_CMD_PHY_START        (DFL_IO_REQUEST_CMD | OPC_INB_PHY_START)
#define DFL_IO_REQUEST_CMD_HW_EVENT_ACK     (DFL_IO_REQUEST_CMD | OPC_INB_SAS_HW_EVENT_ACK)
#define DFL_IO_REQUEST_CMD_SET_DEVICE_STATE (DFL_IO_REQUEST_CMD | OPC_INB_SET_DEVICE_STATE)
#define DFL_IO_REQUEST_CMD_SAS_REINITIALIZE (DFL_IO_REQUEST_CMD | OPC_INB_SAS_RE_INITIALIZE)
#define DFL_IO_REQUEST_SMP_PORT_CONTROL     (DFL_IO_REQUEST_SMP | OPC_INB_PORT_CONTROL)
#define DFL_IO_REQUEST_SMP_ABORT            (DFL_IO_REQUEST_SMP | OPC_INB_SMP_ABORT)
#define DFL_IO_REQUEST_CMD_REG_DEV          (DFL_IO_REQUEST_CMD | OPC_INB_DEV_REGIST)
#define DFL_IO_REQUEST_CMD_DEREG_DEV        (DFL_IO_REQUEST_CMD | OPC_INB_DEREG_DEV)
#define DFL_IO_REQUEST_CMD_LOCAL_PHY        (DFL_IO_REQUEST_CMD | OPC_INB_LOCAL_PHY_CNTRL)
#define DFL_IO_REQUEST_SSP_ABORT            (DFL_IO_REQUEST_SSP | OPC_INB_SSP_ABORT)
#define DFL_IO_REQUEST_CMD_GET_NVMD         (DFL_IO_REQUEST_CMD | OPC_INB_GET_NVMD_DATA)
#define DFL_IO_REQUEST_CMD_SET_NVMD         (DFL_IO_REQUEST_CMD | OPC_INB_SET_NVMD_DATA)
#define DFL_IO_REQUEST_CMD_FW_FLASH         (DFL_IO_REQUEST_CMD | OPC_INB_FW_FLASH_UPDATE)

// A request for an internal command of this type, live and holding a tag;
// NULL when the pool has none. The caller sets whatever else its answer
// reads.
IORequest_t* dfl_comm_get_command_request(DflRoot_t* pDflRoot, u32 requestType);
// The same for a command about a device: the request also names the
// device, its port and its queue pair.
IORequest_t* dfl_comm_get_device_command_request(DflRoot_t* pDflRoot, Device_t* pDevice,
                                                 u32 requestType);

// The internal request of this type (its full request type) that an
// answer's tag names; NULL for a tag out of range, bound to no request, or
// naming another command's request, an I/O or an OS request. The tag comes
// from the controller: an answer must not give back a request that someone
// else still holds.
IORequest_t* dfl_comm_command_request_of_tag(DflRoot_t* pDflRoot, u32 tag, u32 requestType);
// The same, for a request that is also still live (valid, holding the tag):
// an answer acts only on what such a request names.
IORequest_t* dfl_comm_live_command_request_of_tag(DflRoot_t* pDflRoot, u32 tag, u32 requestType);
// Gives back the request of this type that an answer's tag names: 0 given
// back, 1 (logged as the caller's, the request called "pKind request")
// when the tag names none.
u32 dfl_comm_put_answered_request(DflRoot_t* pDflRoot, u32 tag, u32 requestType,
                                  const char* pCaller, const char* pKind);

DFL_END
