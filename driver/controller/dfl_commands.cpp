// Controller commands and the answers that end in the controller interface.
#include "controller/dfl_commands.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_opcodes.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iomb.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_port.h"
#include "io/dfl_io.h"
#include "io/dfl_io_tag.h"
#include "management/dfl_nvmd.h"

// Builds controller commands as 60-byte payloads, posts them, and settles three of the answers
// that come back. A host tag ties the two halves together: a builder writes the request's tag into
// word 0, and an answer handler reads word 0 to find that request again. The builders share
// start_payload, which clears and tags the buffer, and post, which hands it to the inbound queue.
// A request therefore has to be taken before its command is built, and it stays in use until its
// answer or a failed post gives it back. Answer handlers check what kind of request a tag names
// before they release it or act on it.
DFL_BEGIN

namespace {

// Byte offsets of the words of a command payload.
constexpr u32 kWord1 = 4;
constexpr u32 kWord2 = 8;
constexpr u32 kWord3 = 12;
// The identify frame starts at word 2, directly behind the tag and the phy word.
constexpr u32 kIdentifyFrameOffset = 8;

// A fresh payload: all 60 bytes zero, word 0 the tag.
void start_payload(u8* pPayload, u32 tag) {
    // Clearing comes first because the builders write just the words they use and count on the
    // rest being zero. Calling this after a field has been stored would wipe that field.
    osi_memset(pPayload, 0, IOMB_PAYLOAD_SIZE);
    dfl_payload_put_word(pPayload, 0, tag);
}

// Common exit of the builders. The payload can live on the caller's stack, as it does in the
// builders here, and the result is passed on unchanged so that a caller can tell busy from error.
u32 post(DflRoot_t* pDflRoot, const u8* pPayload, u16 opcode, u32 queueNum) {
    return dfl_comm_mpi_issue_cmd(pDflRoot, pPayload, IOMB_CATEGORY_SAS_SATA, opcode, IOMB_SIZE,
                                  queueNum);
}

// Combines the two queue indexes stored in the request, outbound in the high half and inbound in
// the low half: outbound 2 and inbound 1 give 0x20001.
u32 request_queue_num(const IORequest_t* pIoRequest) {
    return dfl_queue_num(pIoRequest->outboundQueueIndex, pIoRequest->inboundQueueIndex);
}

// DEV_REGIST flag bits: bit 0 and bit 1 of regDevFlags, and the fixed bit 1.
constexpr u32 kRegDevFlag0 = 0x1;
// Set in each registration, whatever regDevFlags holds. Bit 1 of regDevFlags can't keep its own
// position for that reason and moves up to bit 2.
constexpr u32 kRegDevFixed = 0x2;
constexpr u32 kRegDevFlag1Shifted = 0x4;

// Whether a device is (still) on its port's device list.
bool device_on_its_port(Device_t* pDevice) {
    // A device without a port can't be on a list, so the answer is false without a walk.
    Port_t* pPort = pDevice->pPortContext;
    if (pPort == nullptr) {
        return false;
    }
    DflListEntry_t* pHead = &pPort->portDeviceList;
    // The list is circular with its head inside the port, so coming back to the head ends the
    // walk. The null test ends it as well when a link was never set up. The entries are compared
    // by address, and no device on the list is read.
    for (DflListEntry_t* p = pHead->flink; p != nullptr && p != pHead; p = p->flink) {
        if (p == &pDevice->portLink) {
            return true;
        }
    }
    return false;
}

// Both tests are needed: internalRequest separates the driver's own commands from host I/O, and
// requestType, which carries the opcode, separates one command from another.
bool is_command_request(const IORequest_t* pIoRequest, u32 requestType) {
    return pIoRequest->internalRequest == 1 && pIoRequest->requestType == requestType;
}

} // namespace

// ---- command requests --------------------------------------------------------------------------

IORequest_t* dfl_comm_get_command_request(DflRoot_t* pDflRoot, u32 requestType) {
    // No device is named here, which suits commands about a phy or the controller. The device
    // variant fills that in afterwards.
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pIoRequest == nullptr) {
        return nullptr;
    }
    // These three fields are what the answer side checks later. A request sent without them would
    // not be recognised by dfl_comm_live_command_request_of_tag, and its answer would be refused.
    pIoRequest->valid = 1;
    pIoRequest->internalRequest = 1;
    pIoRequest->requestType = requestType;
    return pIoRequest;
}

// Adds the device's details to a plain command request. Its port and queue numbers are copied at
// this moment, so a later change in the device does not reach a request that is already out.
IORequest_t* dfl_comm_get_device_command_request(DflRoot_t* pDflRoot, Device_t* pDevice,
                                                 u32 requestType) {
    IORequest_t* pIoRequest = dfl_comm_get_command_request(pDflRoot, requestType);
    if (pIoRequest == nullptr) {
        return nullptr;
    }
    pIoRequest->pDevice = pDevice;
    pIoRequest->pPortContext = pDevice->pPortContext;
    // The request keeps queue indexes in 8 bits, so the device's queue numbers have to stay below
    // 256 to survive the cast.
    pIoRequest->inboundQueueIndex = static_cast<u8>(pDevice->inboundQueueNum);
    pIoRequest->outboundQueueIndex = static_cast<u8>(pDevice->outboundQueueNum);
    return pIoRequest;
}

// Checks the kind but not whether the request is still live. dfl_comm_mpi_set_device_state_rsp
// relies on this to get hold of a request of its own kind that is no longer valid.
IORequest_t* dfl_comm_command_request_of_tag(DflRoot_t* pDflRoot, u32 tag, u32 requestType) {
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr || !is_command_request(pIoRequest, requestType)) {
        return nullptr;
    }
    return pIoRequest;
}

// Adds two tests to the kind check. The request must be marked valid, and it must itself hold the
// tag, since finding it through the tag does not alone show that it still belongs to this command.
IORequest_t* dfl_comm_live_command_request_of_tag(DflRoot_t* pDflRoot, u32 tag, u32 requestType) {
    IORequest_t* pIoRequest = dfl_comm_command_request_of_tag(pDflRoot, tag, requestType);
    if (pIoRequest == nullptr || pIoRequest->valid != 1 || pIoRequest->hostTag != tag) {
        return nullptr;
    }
    return pIoRequest;
}

// Finishes an answer that needs nothing more than the release of its request. The kind is checked
// before the release: if an echo answer carried the tag of a running SSP I/O, the result would be
// a failure and the I/O would keep its request.
u32 dfl_comm_put_answered_request(DflRoot_t* pDflRoot, u32 tag, u32 requestType,
                                  const char* pCaller, const char* pKind) {
    IORequest_t* pIoRequest = dfl_io_request_of_tag(pDflRoot, tag);
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "%s: Bad Response IOMB!!! pRequest is NULL. TAG=0x%x\n", pCaller, tag);
        return DFL_FAILURE;
    }
    if (!is_command_request(pIoRequest, requestType)) {
        DFL_DBG(2, "%s: Bad Response IOMB!!! TAG=0x%x is not %s request.\n", pCaller, tag, pKind);
        return DFL_FAILURE;
    }
    // Ownership ends here, so callers must have read whatever they need from the request before
    // this call.
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return DFL_SUCCESS;
}

// ---- builders ----------------------------------------------------------------------------------

u32 dfl_comm_mpi_phy_start_cmd(DflRoot_t* pDflRoot, u32 tag, u32 phyId, const u32* pLinkSetting,
                               const u8* pIdentifyFrame, u32 queueNum) {
    // Both pointers are read below, so a null in either ends the call before anything is posted.
    // The caller still owns the request behind the tag.
    if (pLinkSetting == nullptr || pIdentifyFrame == nullptr) {
        DFL_DBG(1, "dfl_comm_mpi_phy_start_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, tag);
    // The phy id takes the low byte and the link settings start at bit 8: phy 3 with settings 0x1F
    // gives 0x1F03. The phy id is not masked, so it must fit in 8 bits or it would alter the
    // settings.
    dfl_payload_put_word(payload, kWord1, phyId | (*pLinkSetting << 8));
    osi_memcpy(payload + kIdentifyFrameOffset, pIdentifyFrame, DFL_IDENTIFY_FRAME_LENGTH);
    DFL_DBG(4, "dfl_comm_mpi_phy_start_cmd: tag=%d, phyId=%d, queueNum=%d.\n", tag, phyId,
            queueNum);
    return post(pDflRoot, payload, OPC_INB_PHY_START, queueNum);
}

// Fills a RegDevCmd_t first, logs it, then copies it field by field to the offsets of that struct.
// The answer is matched through the tag, which the caller supplies along with the queue.
u32 dfl_comm_mpi_device_register_cmd(DflRoot_t* pDflRoot, Device_t* pDevice, u32 tag,
                                     u32 queueNum) {
    if (pDevice == nullptr) {
        DFL_DBG(1, "dfl_comm_mpi_device_register_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    RegDevCmd_t cmd;
    osi_memset(&cmd, 0, sizeof(cmd));
    cmd.tag = tag;
    // The port id field is four bits wide. The mask keeps a larger id from running into the phy id
    // in bits 4 to 7.
    cmd.phyIdportId = pDevice->portId & 0xFu;
    // The phy id is sent just for a directly attached SATA device. For other types those bits stay
    // zero.
    if ((pDevice->regDevTypeRate & DFL_REG_DEV_TYPE_MASK) == DFL_REG_DEV_TYPE_DIRECT_SATA) {
        cmd.phyIdportId |= pDevice->regDevFlags & DFL_REG_DEV_FLAGS_PHY_MASK;
    }
    // Bit 0 of regDevFlags stays in place, bit 1 moves to bit 2, and the type and rate byte goes
    // to the top. With flags 0x3 and type and rate 0x1A the word becomes 0x1A000007, where 0x2 is
    // the fixed bit.
    cmd.dTypeLRateAwtHa = (pDevice->regDevFlags & kRegDevFlag0) | kRegDevFixed |
                          ((pDevice->regDevFlags << 1) & kRegDevFlag1Shifted) |
                          static_cast<u32>(pDevice->regDevTypeRate) << 24;
    cmd.ITNexusTimeOut = pDevice->ITNexusTimeOut;
    // A SATA device keeps its address in fields of the device itself, other devices in their SAS
    // device data. Either way the bytes are stored most significant first, which is why they are
    // later copied as bytes and not written as words.
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA) {
        dfl_put_be32(cmd.sasAddressHi, pDevice->sasAddrHi);
        dfl_put_be32(cmd.sasAddressLo, pDevice->sasAddrLo);
    } else {
        dfl_put_be32(cmd.sasAddressHi, pDevice->sasDeviceData.sasAddress.sasAddressHi);
        dfl_put_be32(cmd.sasAddressLo, pDevice->sasDeviceData.sasAddress.sasAddressLo);
    }
    // Pool index 5 is sent as 0x50000. This is the driver's own index, whereas later commands name
    // the device by registeredDeviceId.
    cmd.DeviceId = pDevice->deviceId << 16;

    DFL_DBG(4, "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . tag = %d = 0x%x\n", cmd.tag,
            cmd.tag);
    DFL_DBG(4, "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . phyIdportId = 0x%x\n",
            cmd.phyIdportId);
    DFL_DBG(4, "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . dTypeLRateAwtHa = 0x%x\n",
            cmd.dTypeLRateAwtHa);
    DFL_DBG(4, "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . ITNexusTimeOut = %d\n",
            cmd.ITNexusTimeOut);
    DFL_DBG(4,
            "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . sasAddressHi = %02x %02x %02x %02x\n",
            cmd.sasAddressHi[0], cmd.sasAddressHi[1], cmd.sasAddressHi[2], cmd.sasAddressHi[3]);
    DFL_DBG(4,
            "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . sasAddressLo = %02x %02x %02x %02x\n",
            cmd.sasAddressLo[0], cmd.sasAddressLo[1], cmd.sasAddressLo[2], cmd.sasAddressLo[3]);
    DFL_DBG(4, "dfl_comm_mpi_device_register_cmd: RegDevCmd_t . DeviceId = 0x%x\n", cmd.DeviceId);

    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, cmd.tag);
    dfl_payload_put_word(payload, offsetof(RegDevCmd_t, phyIdportId), cmd.phyIdportId);
    dfl_payload_put_word(payload, offsetof(RegDevCmd_t, dTypeLRateAwtHa), cmd.dTypeLRateAwtHa);
    dfl_payload_put_word(payload, offsetof(RegDevCmd_t, ITNexusTimeOut), cmd.ITNexusTimeOut);
    osi_memcpy(payload + offsetof(RegDevCmd_t, sasAddressHi), cmd.sasAddressHi,
               sizeof(cmd.sasAddressHi));
    osi_memcpy(payload + offsetof(RegDevCmd_t, sasAddressLo), cmd.sasAddressLo,
               sizeof(cmd.sasAddressLo));
    dfl_payload_put_word(payload, offsetof(RegDevCmd_t, DeviceId), cmd.DeviceId);
    return post(pDflRoot, payload, OPC_INB_DEV_REGIST, queueNum);
}

// Names the device by the id it was registered under, so the registration must have been answered
// before this is sent. The tag and the queue pair both come from the request, which should already
// hold the device's queues.
u32 dfl_comm_mpi_deregister_device_handle_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                              Device_t* pDevice) {
    if (pIoRequest == nullptr || pDevice == nullptr) {
        DFL_DBG(1, "dfl_comm_mpi_deregister_device_handle_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, pIoRequest->hostTag);
    dfl_payload_put_word(payload, kWord1, pDevice->registeredDeviceId);
    dfl_payload_put_word(payload, kWord2, pDevice->portId);
    DFL_DBG(4, "dfl_comm_mpi_deregister_device_handle_cmd: tag=0x%x, deviceId=0x%x, portId=%d.\n",
            pIoRequest->hostTag, pDevice->registeredDeviceId, pDevice->portId);
    return post(pDflRoot, payload, OPC_INB_DEREG_DEV, request_queue_num(pIoRequest));
}

// Acknowledges one hardware event. It goes to queue pair 0 whatever queues the request names, and
// param0 and param1 are passed through as words 2 and 3.
u32 dfl_comm_mpi_sas_hw_event_ack_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                      const HwEventAckRecord_t* pAck, u32 param0, u32 param1) {
    if (pIoRequest == nullptr || pAck == nullptr) {
        DFL_DBG(1, "dfl_comm_mpi_sas_hw_event_ack_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    u32 portId = pAck->pPort != nullptr ? pAck->pPort->portId & 0xFu : 0;
    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, pIoRequest->hostTag);
    // Port in bits 0 to 3, phy in bits 4 to 7, event from bit 8 up. Port 2, phy 5 and event 7 give
    // 0x752. Each part is masked so that none can spill into its neighbour.
    dfl_payload_put_word(payload, kWord1,
                         portId | (pAck->phyId & 0xFu) << 4 | (pAck->event & 0xFFFFu) << 8);
    dfl_payload_put_word(payload, kWord2, param0);
    dfl_payload_put_word(payload, kWord3, param1);
    DFL_DBG(4, "dfl_comm_mpi_sas_hw_event_ack_cmd: tag=0x%x, event=0x%x, phyId=%d, portId=%d.\n",
            pIoRequest->hostTag, pAck->event, pAck->phyId, portId);
    return post(pDflRoot, payload, OPC_INB_SAS_HW_EVENT_ACK, 0);
}

u32 dfl_comm_mpi_local_phy_control_cmd(DflRoot_t* pDflRoot, u32 tag, u32 phyId, u32 operation,
                                       u32 queueNum) {
    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, tag);
    // Phy in the low four bits, operation in bits 8 to 15: phy 3 with operation 0x11 gives 0x1103.
    // Higher bits of either argument are dropped without an error.
    dfl_payload_put_word(payload, kWord1, (phyId & 0xFu) | (operation & 0xFFu) << 8);
    DFL_DBG(4,
            "dfl_comm_mpi_local_phy_control_cmd: tag[0x%x], phyId[%d], queueNum[%d], "
            "operation[%d].\n",
            tag, phyId, queueNum, operation);
    return post(pDflRoot, payload, OPC_INB_LOCAL_PHY_CNTRL, queueNum);
}

// Takes its own request, so the caller has nothing to release. After a successful post the request
// belongs to dfl_comm_mpi_set_device_state_rsp. The device's own state is not changed here, but
// when the controller confirms it.
u32 dfl_comm_mpi_set_device_state_cmd(DflRoot_t* pDflRoot, Device_t* pDevice, u32 newState) {
    if (pDevice == nullptr) {
        DFL_DBG(1, "dfl_comm_mpi_set_device_state_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest =
        dfl_comm_get_device_command_request(pDflRoot, pDevice, DFL_IO_REQUEST_CMD_SET_DEVICE_STATE);
    if (pIoRequest == nullptr) {
        DFL_DBG(4, "dfl_comm_mpi_set_device_state_cmd: no request can be got.\n");
        return DFL_FAILURE;
    }

    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, pIoRequest->hostTag);
    dfl_payload_put_word(payload, kWord1, pDevice->registeredDeviceId);
    dfl_payload_put_word(payload, kWord2, newState);
    DFL_DBG(4, "dfl_comm_mpi_set_device_state_cmd: tag=0x%x, deviceId=0x%x, state=%d.\n",
            pIoRequest->hostTag, pDevice->registeredDeviceId, newState);
    u32 result = post(pDflRoot, payload, OPC_INB_SET_DEVICE_STATE,
                      dfl_queue_num(pDevice->outboundQueueNum, pDevice->inboundQueueNum));
    // No answer will come for a command that was not posted, so the request has to go back now or
    // it would be lost to the pool. Busy counts as a failure here too and is returned as such.
    if (result != DFL_SUCCESS) {
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return result;
    }
    return DFL_SUCCESS;
}

// Checks the read, packs its description into words 1 and 2, and adds the host buffer when the
// transfer is indirect. The refusals come before the payload is built, so a refused call posts
// nothing and leaves the request with the caller.
u32 dfl_comm_mpi_get_nvmd_data_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                   const NvmdInfo_t* pNvmdInfo) {
    if (pIoRequest == nullptr || pNvmdInfo == nullptr) {
        DFL_DBG(3, "dfl_comm_mpi_get_nvmd_data_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    u32 type = pNvmdInfo->nvmdType;
    if (type == NVMD_SEEPROM && pNvmdInfo->dataOffsetAddress != 0) {
        DFL_DBG(3, "dfl_comm_mpi_get_nvmd_data_cmd: nvmdInfo->dataOffsetAddress != 0\n");
        return DFL_FAILURE;
    }
    if (!dfl_nvmd_type_known(type)) {
        DFL_DBG(3, "dfl_comm_mpi_get_nvmd_data_cmd: unknown cmd\n");
        return DFL_FAILURE;
    }
    u32 indirect = pNvmdInfo->indirect;
    // Bit 31 marks an indirect transfer. Only the lowest bit of the value survives this shift,
    // while the test further down accepts any non-zero value, so indirect is expected to be 0 or
    // 1.
    u32 word1 = indirect << 31;
    u32 word2 = pNvmdInfo->dataOffsetAddress;
    if (type == NVMD_TWI) {
        // A TWI read describes the bus access where other types put their type code. Address 0x50,
        // bus 1, page size 2 and address size 1 give 0x501210 for a direct read.
        word1 |= static_cast<u32>(pNvmdInfo->twiAddress) << 16 |
                 static_cast<u32>(pNvmdInfo->twiBus) << 12 |
                 static_cast<u32>(pNvmdInfo->twiPageSize) << 8 |
                 static_cast<u32>(pNvmdInfo->twiAddressSize) << 4;
        // A direct read has no buffer length word, so its length travels in the top byte of word
        // 2. Offset 0x10 with length 8 gives 0x08000010, which leaves 24 bits for the offset.
        if (indirect == 0) {
            word2 |= static_cast<u32>(pNvmdInfo->directLen) << 24;
        }
    } else {
        word1 |= type;
        if (type == NVMD_SEEPROM) {
            word2 = 0;
        }
    }
    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, pIoRequest->hostTag);
    dfl_payload_put_word(payload, kWord1, word1);
    dfl_payload_put_word(payload, kWord2, word2);
    // A direct read leaves these words zero, since it has no host buffer to name.
    if (indirect != 0) {
        dfl_payload_put_word(payload, DFL_NVMD_DMA_LOW_OFFSET, pNvmdInfo->dmaAddrLow);
        dfl_payload_put_word(payload, DFL_NVMD_DMA_HIGH_OFFSET, pNvmdInfo->dmaAddrHigh);
        dfl_payload_put_word(payload, DFL_NVMD_DATA_LENGTH_OFFSET, pNvmdInfo->dataLength);
    }
    DFL_DBG(4, "dfl_comm_mpi_get_nvmd_data_cmd: tag=0x%x, word1=0x%x, word2=0x%x.\n",
            pIoRequest->hostTag, word1, word2);
    return post(pDflRoot, payload, OPC_INB_GET_NVMD_DATA, request_queue_num(pIoRequest));
}

#if !DFL_DUMP_BUILD
// Words 1 and 2 arrive ready packed, unlike in the read command. The caller's parameter area must
// be a full 48 bytes, because that many are copied whatever the words say.
u32 dfl_comm_mpi_set_nvmd_data_cmd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                   const u8* pParameters, u32 word1, u32 word2) {
    if (pIoRequest == nullptr || pParameters == nullptr) {
        DFL_DBG(3, "dfl_comm_mpi_set_nvmd_data_cmd: input param is null.\n");
        return DFL_FAILURE;
    }
    u8 payload[IOMB_PAYLOAD_SIZE];
    start_payload(payload, pIoRequest->hostTag);
    dfl_payload_put_word(payload, kWord1, word1);
    dfl_payload_put_word(payload, kWord2, word2);
    osi_memcpy(payload + DFL_SET_NVMD_PARAMETER_OFFSET, pParameters, DFL_SET_NVMD_PARAMETER_LENGTH);
    return post(pDflRoot, payload, OPC_INB_SET_NVMD_DATA, request_queue_num(pIoRequest));
}

u32 dfl_comm_mpi_fw_flash_update(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pPayload) {
    if (pIoRequest == nullptr || pPayload == nullptr) {
        DFL_DBG(3, "dfl_comm_mpi_fw_flash_update: input param is null.\n");
        return DFL_FAILURE;
    }
    u8 payload[IOMB_PAYLOAD_SIZE];
    // Works on a copy so that the caller's payload stays untouched. The tag has to be written
    // after the copy, which would otherwise overwrite it with the caller's word 0.
    osi_memcpy(payload, pPayload, IOMB_PAYLOAD_SIZE);
    dfl_payload_put_word(payload, 0, pIoRequest->hostTag);
    return post(pDflRoot, payload, OPC_INB_FW_FLASH_UPDATE, request_queue_num(pIoRequest));
}
#endif

// ---- answers -----------------------------------------------------------------------------------

u32 dfl_comm_mpi_echo_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    DFL_DBG(3, "dfl_comm_mpi_echo_rsp: HTAG=0x%x\n", tag);
    // The payload is cleared only once the request has been found and released. When the tag names
    // no echo request, the payload is left as it arrived.
    if (dfl_comm_put_answered_request(pDflRoot, tag, DFL_IO_REQUEST_CMD_ECHO,
                                      "dfl_comm_mpi_echo_rsp", "an echo") != 0) {
        return DFL_FAILURE;
    }
    osi_memset(pPayload, 0, IOMB_PAYLOAD_SIZE);
    return DFL_SUCCESS;
}

// Decodes the answer for the log and releases the request. Neither the status nor the operation
// affects the result, which says only whether the tag named a port control request.
u32 dfl_comm_port_control_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 portOPPortId = dfl_payload_word(pPayload, kWord1);
    u32 status = dfl_payload_word(pPayload, kWord2);
    // The operation sits in bits 8 to 15, so a word of 0x0302 holds operation 3.
    u32 operation = (portOPPortId >> 8) & 0xFFu;
    DFL_DBG(4,
            "dfl_comm_port_control_rsp: tag = 0x%x, portOPPortId = 0x%x, status = 0x%x, "
            "portOperation = 0x%x\n",
            tag, portOPPortId, status, operation);
    switch (operation) {
        case DFL_PORT_SET_SMP_PHY_WIDTH:
            DFL_DBG(4, "dfl_comm_port_control_rsp: portOperation DFL_PORT_SET_SMP_PHY_WIDTH\n");
            break;
        case DFL_PORT_SET_PORT_RECOVERY_TIME:
            DFL_DBG(4,
                    "dfl_comm_port_control_rsp: portOperation DFL_PORT_SET_PORT_RECOVERY_TIME\n");
            break;
        case DFL_PORT_IO_ABORT:
            DFL_DBG(4, "dfl_comm_port_control_rsp: portOperation DFL_PORT_IO_ABORT\n");
            break;
        case DFL_PORT_SET_PORT_RESET_TIME:
            DFL_DBG(4, "dfl_comm_port_control_rsp: portOperation DFL_PORT_SET_PORT_RESET_TIME\n");
            break;
        case DFL_PORT_HARD_RESET:
            DFL_DBG(4, "dfl_comm_port_control_rsp: portOperation DFL_PORT_HARD_RESET\n");
            break;
        default:
            DFL_DBG(4, "dfl_comm_port_control_rsp: undefined portOperation 0x%x\n", operation);
            break;
    }
    return dfl_comm_put_answered_request(pDflRoot, tag, DFL_IO_REQUEST_SMP_PORT_CONTROL,
                                         "dfl_comm_port_control_rsp", "a port control");
}

// Applies a confirmed state to the device that the request names. The device id in the answer is
// logged but not used for the lookup. Once a request of the right kind is found, every way out
// gives it back.
u32 dfl_comm_mpi_set_device_state_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, kWord1);
    u32 deviceId = dfl_payload_word(pPayload, kWord2);
    u32 stateWord = dfl_payload_word(pPayload, kWord3);
    DFL_DBG(4, "dfl_comm_mpi_set_device_state_rsp: start.\n");
    DFL_DBG(4,
            "dfl_comm_mpi_set_device_state_rsp: tag = 0x%x, status = 0x%x, deviceState = 0x%x, "
            "deviceId = 0x%x\n",
            tag, status, stateWord, deviceId);

    HostTagNode_t* pNode = dfl_io_fetch_host_tag(pDflRoot, tag);
    // The tag must lead to an entry that carries the same tag. At this point no request has been
    // identified, so there is none to release.
    if (pNode == nullptr || pNode->hostTag != tag) {
        DFL_DBG(1, "dfl_comm_mpi_set_device_state_rsp: invaid tag.\n");
        return DFL_FAILURE;
    }
    IORequest_t* pIoRequest =
        dfl_comm_command_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_SET_DEVICE_STATE);
    if (pIoRequest == nullptr || pIoRequest->valid == 0) {
        DFL_DBG(1, "dfl_comm_mpi_set_device_state_rsp: invaid IO request.\n");
        // One of ours that is no longer live goes back; a request of another
        // kind still belongs to whoever sent it.
        if (pIoRequest != nullptr) {
            dfl_io_put_iorequest(pDflRoot, pIoRequest);
        }
        return DFL_FAILURE;
    }
    // The controller refused the change, so the device keeps the state it had.
    if (status != 0) {
        DFL_DBG(1, "dfl_comm_mpi_set_device_state_rsp: status error, status = 0x%x.\n", status);
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    Device_t* pDevice = pIoRequest->pDevice;
    // The device may have left its port between the command and its answer. Its state is written
    // only while the port still lists it.
    if (pDevice == nullptr || !device_on_its_port(pDevice)) {
        DFL_DBG(1, "dfl_comm_mpi_set_device_state_rsp: invaid device pointer.\n");
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    // The state is the low four bits, so a word of 0x21 sets state 1.
    u32 newState = stateWord & 0xFu;
    pDevice->deviceState = newState;
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA) {
        DflListEntry_t* pSelf = &pDevice->sameDeviceLink;
        // The link is a ring without a separate head, so the walk starts at this device and stops
        // on returning to it. It never visits the device itself, which is why that state was set
        // beforehand. A device alone in its ring makes no pass.
        for (DflListEntry_t* p = pSelf->flink; p != nullptr && p != pSelf; p = p->flink) {
            DFL_CONTAINER_OF(p, Device_t, sameDeviceLink)->deviceState = newState;
        }
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    return DFL_SUCCESS;
}

DFL_END
