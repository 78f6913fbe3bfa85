// Local phy control and the registration answers.
#include "domain/dfl_phy_control.h"

#include "controller/dfl_commands.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_discovery_timer.h"
#include "domain/dfl_port.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/sata/dfl_io_sata_identify.h"
#include "management/dfl_mem_trace.h"

DFL_BEGIN

namespace {

// ---- local phy control -----------------------------------------------------------------------

constexpr u32 kCounterLatchReads = 100;

#if DFL_DUMP_BUILD
constexpr u32 kDumpIdentifyDelayUs = 100000;
constexpr u32 kRequestLevel = 3;
#else
constexpr u32 kRequestLevel = 4;
#endif

bool is_command_operation(u32 operation) {
    return operation == DFL_LOCAL_PHY_LINK_RESET || operation == DFL_LOCAL_PHY_HARD_RESET ||
           operation == DFL_LOCAL_PHY_NOTIFY_SPINUP || operation == DFL_LOCAL_PHY_OPERATION_12 ||
           operation == DFL_LOCAL_PHY_OPERATION_20;
}

// The controller's phys, as many as its configuration names and the phy
// tables hold.
bool phy_exists(DflRoot_t* pDflRoot, u32 phyId) {
    return phyId < pDflRoot->mpiConfigTable.numOfPHYs && phyId < DFL_MAX_PHYS;
}

u32 send_local_phy_control(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32 operation) {
    IORequest_t* pIoRequest = dfl_comm_get_command_request(pDflRoot, DFL_IO_REQUEST_CMD_LOCAL_PHY);
    if (pIoRequest == nullptr) {
        DFL_DBG(1, "dfl_sasata_phy_local_phy_control: no free request get.\n");
        return DFL_BUSY;
    }
    // A pool record keeps its last user's pointers; this command has none.
    pIoRequest->pDevice = nullptr;
    pIoRequest->pPortContext = nullptr;
    if (dfl_comm_mpi_local_phy_control_cmd(pDflRoot, pIoRequest->hostTag, phyId, operation,
                                           queueNum) != DFL_SUCCESS) {
        DFL_DBG(1, "dfl_sasata_phy_local_phy_control: can not send the command.\n");
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    return DFL_SUCCESS;
}

bool shift_window(HwMgr_t* pHwMgr, u32 address) {
    if (dfl_hw_Bar_Shift(pHwMgr, address) != 0) {
        DFL_DBG(1, "dfl_sasata_phy_local_phy_control: Shift Bar4 to 0x%x failed\n", address);
        return false;
    }
    return true;
}

// Latches the counters: bit 0 of the control register stays set while busy.
u32 latch_counters(HwMgr_t* pHwMgr, u32 control) {
    hw_bar_write32(pHwMgr, SPC_BAR_WINDOW, control, SPC_PHY_COUNTER_LATCH);
    u32 value = 0;
    for (u32 reads = 0; reads < kCounterLatchReads; reads++) {
        value = hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, control);
        if ((value & SPC_PHY_COUNTER_LATCH) == 0) {
            return DFL_SUCCESS;
        }
    }
    DFL_DBG(1, "dfl_sasata_phy_local_phy_control: Timeout,SPC_COUNTER_CNTL value = %08X\n", value);
    return DFL_FAILURE;
}

void print_counters(HwMgr_t* pHwMgr, u32 block) {
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: INV_DW_COUNT 0x%x\n",
            hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, block + SPC_PHY_INV_DW_COUNT));
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: DISP_ERR_COUNT 0x%x\n",
            hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, block + SPC_PHY_DISP_ERR_COUNT));
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: LOSS_DW_COUNT 0x%x\n",
            hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, block + SPC_PHY_LOSS_DW_COUNT));
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: PHY_RESET_COUNT 0x%x\n",
            hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, block + SPC_PHY_RESET_COUNT));
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: CODE_VIOLATION_COUNT 0x%x\n",
            hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, block + SPC_PHY_CODE_VIOLATION_COUNT));
}

// Reads and logs the phy's error counters with its clock gate open; the
// window goes back to 0 and the gate to how it was.
u32 read_error_counters(DflRoot_t* pDflRoot, u32 phyId) {
    HwMgr_t* pHwMgr = &pDflRoot->hwMgr;
    u32 base = SPC_PHY_WINDOW(phyId);
    u32 block = SPC_PHY_BLOCK(phyId);
    if (!shift_window(pHwMgr, 0)) {
        return DFL_FAILURE;
    }
    u32 lclk = hw_bar_read32(pHwMgr, SPC_BAR_WINDOW, SPC_TOP_DEVICE_LCLK);
    if (lclk & SPC_LCLK_COUNTER_GATE) {
        hw_bar_write32(pHwMgr, SPC_BAR_WINDOW, SPC_TOP_DEVICE_LCLK, lclk & ~SPC_LCLK_COUNTER_GATE);
    }
    if (!shift_window(pHwMgr, base)) {
        return DFL_FAILURE;
    }
    u32 result = latch_counters(pHwMgr, block + SPC_PHY_COUNTER_CNTL);
    print_counters(pHwMgr, block);
    if (!shift_window(pHwMgr, 0)) {
        result = DFL_FAILURE;
    }
    hw_bar_write32(pHwMgr, SPC_BAR_WINDOW, SPC_TOP_DEVICE_LCLK, lclk);
    return result;
}

// ---- registration answers --------------------------------------------------------------------

const char* failure_name(u32 status) {
    switch (status) {
        case FAILURE_OUT_OF_RESOURCE:
            return "FAILURE_OUT_OF_RESOURCE";
        case FAILURE_DEVICE_ALREADY_REGISTERED:
            return "FAILURE_DEVICE_ALREADY_REGISTERED";
        case FAILURE_INVALID_PHY_ID:
            return "FAILURE_INVALID_PHY_ID";
        case FAILURE_PHY_ID_ALREADY_REGISTERED:
            return "FAILURE_PHY_ID_ALREADY_REGISTERED";
        case FAILURE_PORT_ID_OUT_OF_RANGE:
            return "FAILURE_PORT_ID_OUT_OF_RANGE";
        case FAILURE_PORT_NOT_VALID_STATE:
            return "FAILURE_PORT_NOT_VALID_STATE";
        case FAILURE_DEVICE_TYPE_NOT_VALID:
            return "FAILURE_DEVICE_TYPE_NOT_VALID";
        default:
            return nullptr;
    }
}

// A port whose directly attached device was refused has nothing to
// discover: a discovery that is not running and has not ended ends here,
// so that the first-load gate does not wait for it.
void end_refused_port_discovery(DflRoot_t* pDflRoot, Port_t* pPort) {
    if (pPort->valid && pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED &&
        pPort->discoveryState != DFL_DISCOVERY_STATE_COMPLETED) {
        dfl_sasata_discovery_end(pDflRoot, pPort);
    }
}

void deregister_handle(DflRoot_t* pDflRoot, Device_t* pDevice, u32 handle) {
    pDevice->registeredDeviceId = handle;
    dfl_sasata_deregister_dev_handle(pDflRoot, pDevice);
}

// A freed port is disowned by the requests still in flight, so the answer
// of a device removed with its port may name no port at all.
bool port_gone(const Port_t* pPort) {
    return pPort == nullptr || !pPort->valid;
}

void log_port_gone() {
    DFL_DBG(2, "dfl_sasata_phy_device_registration_rsp: The port is down and the device has "
               "been removed\n");
}

// The device went while its registration was in flight: a handle it was
// given goes back to the controller, and the record to the pool. Nothing
// else is the answer's to change. A refusal is traced unless the port went
// with the device, which ends the answer before its status is read.
void registered_after_removal(DflRoot_t* pDflRoot, Device_t* pDevice, const Port_t* pPort,
                              u32 status, u32 handle) {
    if (port_gone(pPort)) {
        log_port_gone();
    } else {
        DFL_DBG(3, "dfl_sasata_phy_device_registration_rsp: the device has been removed, "
                   "deregister it here.\n");
    }
    if (status == 0 || status == FAILURE_DEVICE_ALREADY_REGISTERED) {
        deregister_handle(pDflRoot, pDevice, handle);
    }
    dfl_sasata_release_device_record(pDflRoot, pDevice);
    if (status != 0 && !port_gone(pPort)) {
        dfl_config_trace_register_error(pDflRoot, status);
    }
}

void start_first_discovery(DflRoot_t* pDflRoot, Port_t* pPort) {
    if (pPort->firstDiscoveryStarted != 0) {
        return;
    }
    pPort->firstDiscoveryStarted = 1;
    pPort->discovery.discoveryStatus = 0;
    pPort->discoveryState = DFL_DISCOVERY_STATE_IDLE;
    pPort->discoveryOption = DFL_DISCOVERY_OPTION_FULL;
    pPort->discovery.discoveryType = DFL_DISCOVERY_TYPE_SAS;
    dfl_sasata_discover_start(pDflRoot, pPort);
}

// A directly attached SATA disk is identified; its IDENTIFY completion
// maps it and ends the port's discovery.
void identify_direct_sata(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    DFL_DBG(2, "dfl_sasata_phy_device_registration_rsp: sata device register response!\n");
#if DFL_DUMP_BUILD
    osi_delay_us(kDumpIdentifyDelayUs);
#endif
    if (dfl_io_sata_identify_send(pDflRoot, pDevice) == DFL_SUCCESS) {
        return;
    }
    DFL_DBG(2, "dfl_sasata_phy_device_registration_rsp: dfl_io_sata_identify_send failed.\n");
    dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
    dfl_sasata_discovery_end(pDflRoot, pPort);
}

// A SATA disk behind an expander: its first path is reset and identified
// by discovery; a later path shares the first one's IDENTIFY data.
void sata_behind_expander(DflRoot_t* pDflRoot, Device_t* pDevice) {
#if DFL_DUMP_BUILD
    if (dfl_io_sata_identify_send(pDflRoot, pDevice) != DFL_SUCCESS) {
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
    }
#else
    Device_t* pHead = pDevice->pSameDeviceHead;
    if (pHead == nullptr) {
        DFL_DBG(1, "dfl_sasata_phy_device_registration_rsp: error, pSameDeviceHead is NULL.\n");
        return;
    }
    if (pHead == pDevice) {
        dfl_sasata_hardreset_device(pDflRoot, pDevice);
        DFL_DBG(1,
                "dfl_sasata_phy_device_registration_rsp: hardreset device. pDevice->attachedPhyId "
                "= %d, addr = 0x%08x %08x\n",
                pDevice->attachedPhyId, pDevice->sasAddrHi, pDevice->sasAddrLo);
        return;
    }
    if (pHead->satDevData.IDDeviceValid != 1) {
        DFL_DBG(4, "dfl_sasata_phy_device_registration_rsp: the IDENTIFY data of the first path "
                   "has not arrived yet.\n");
        return;
    }
    SataDeviceData_t* pData = &pDevice->satDevData;
    osi_memcpy(pData->identifyData, pHead->satDevData.identifyData, sizeof(pData->identifyData));
    dfl_io_set_sata_devInfo(pData, pData->identifyData);
    pData->IDDeviceValid = 1;
    if (dfl_devmap_add_to_target(pDflRoot, pDevice) == nullptr) {
        DFL_DBG(2, "dfl_sasata_phy_device_registration_rsp: Add sata device to devicemap failed\n");
    }
#endif
}

void registration_accepted(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice, u32 handle) {
    pDevice->registeredDeviceId = handle;
    pDevice->registered = 1;
    pDevice->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
    pPort->registeredDeviceCount++;
    bool sas = pDevice->deviceType == DFL_DEVICE_TYPE_SAS;
    if (sas && dfl_sasata_is_target(pDevice) &&
        dfl_devmap_add_to_target(pDflRoot, pDevice) == nullptr) {
        DFL_DBG(2, "dfl_sasata_phy_device_registration_rsp: add to devmap table failed.\n");
    }
    if (pDevice->directlyAttached) {
        if (sas) {
            start_first_discovery(pDflRoot, pPort);
        } else {
            identify_direct_sata(pDflRoot, pPort, pDevice);
        }
        return;
    }
    if (!sas) {
        sata_behind_expander(pDflRoot, pDevice);
    }
}

// A refused registration removes the device; a device already registered
// keeps the handle, so that the removal gives it back, and its port is
// discovered again.
void registration_refused(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice, u32 status,
                          u32 handle) {
    const char* pName = failure_name(status);
    if (pName == nullptr) {
        DFL_DBG(3, "dfl_sasata_phy_device_registration_rsp: error, unkonw sataus = 0x%x.\n",
                status);
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        return;
    }
    if (status != FAILURE_DEVICE_ALREADY_REGISTERED) {
        DFL_DBG(4, "dfl_sasata_phy_device_registration_rsp: error, %s.\n", pName);
        pDevice->registered = 0;
        pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        return;
    }
    DFL_DBG(3, "dfl_sasata_phy_device_registration_rsp: error, %s.\n", pName);
    pDevice->registeredDeviceId = handle;
    pDevice->registered = 1;
    pDevice->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
    pPort->registeredDeviceCount++;
    dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
    dfl_sasata_discover_again(pDflRoot, pPort);
}

} // namespace

// ---- local phy control -------------------------------------------------------------------------

void dfl_sasata_phy_notify_spinup(DflRoot_t* pDflRoot, const u8* pAttachedIdentify, u32 phyId) {
    constexpr u32 kNotifySpinupCount = 20;
    if (dfl_identify_device_type(pAttachedIdentify) != DFL_SAS_END_DEVICE ||
        (pAttachedIdentify[DFL_IDENTIFY_TARGET_PROTOCOLS] & DFL_PROTOCOL_SSP) == 0) {
        return;
    }
    for (u32 n = 0; n < kNotifySpinupCount; n++) {
        dfl_sasata_phy_local_phy_control(pDflRoot, 0, phyId, DFL_LOCAL_PHY_NOTIFY_SPINUP);
    }
}

u32 dfl_sasata_phy_local_phy_control(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32 operation) {
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: phy%d operation %08X\n", phyId, operation);
    if (!phy_exists(pDflRoot, phyId)) {
        DFL_DBG(4, "dfl_sasata_phy_local_phy_control: invalid phy ID.\n");
        return DFL_FAILURE;
    }
    if (is_command_operation(operation)) {
        return send_local_phy_control(pDflRoot, queueNum, phyId, operation);
    }
    if (operation == DFL_LOCAL_PHY_ERROR_COUNTERS) {
        return read_error_counters(pDflRoot, phyId);
    }
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control: Unknown operation\n");
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_local_phy_control_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 phyOpId = dfl_payload_word(pPayload, 4);
    u32 status = dfl_payload_word(pPayload, 8);
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control_rsp: tag = 0x%x, phyOpId = 0x%x, status = 0x%x\n",
            tag, phyOpId, status);
    IORequest_t* pIoRequest =
        dfl_comm_live_command_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_LOCAL_PHY);
    if (pIoRequest == nullptr) {
        DFL_DBG(2, "dfl_sasata_phy_local_phy_control_rsp: invalid origional request.\n");
        return DFL_FAILURE;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    u32 phyId = phyOpId & 0xF;
    if (phyId >= pDflRoot->mpiConfigTable.numOfPHYs) {
        DFL_DBG(2, "dfl_sasata_phy_local_phy_control_rsp: invalid Phy ID.\n");
        return DFL_FAILURE;
    }
    u32 operation = (phyOpId >> 8) & 0xFF;
#if !DFL_DUMP_BUILD
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control_rsp: operation = 0x%x\n", operation);
#endif
    if (operation == DFL_LOCAL_PHY_LINK_RESET || operation == DFL_LOCAL_PHY_HARD_RESET) {
        DFL_DBG(4, "dfl_sasata_phy_local_phy_control_rsp: no context include in the command.\n");
    } else {
        DFL_DBG(4, "dfl_sasata_phy_local_phy_control_rsp: other phy operation\n");
    }
    return DFL_SUCCESS;
}

// ---- registration ------------------------------------------------------------------------------

u32 dfl_sasata_phy_device_registration_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 hostTag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, 4);
    u32 handle = dfl_payload_word(pPayload, 8);
    DFL_DBG(4, "dfl_sasata_phy_device_registration_rsp: hostTag = 0x%x\n", hostTag);
    DFL_DBG(3, "dfl_sasata_phy_device_registration_rsp: status = 0x%x\n", status);
    DFL_DBG(4, "dfl_sasata_phy_device_registration_rsp: deviceId = 0x%x\n", handle);
    if (hostTag >= DFL_HOST_TAG_NODES) {
        DFL_DBG(1, "dfl_sasata_phy_device_registration_rsp: error, invalid hostTag = %u.\n",
                hostTag);
        return DFL_FAILURE;
    }
    // Only the registration request that the tag names is this answer's.
    IORequest_t* pIoRequest =
        dfl_comm_live_command_request_of_tag(pDflRoot, hostTag, DFL_IO_REQUEST_CMD_REG_DEV);
    if (pIoRequest == nullptr) {
        DFL_DBG(kRequestLevel,
                "dfl_sasata_phy_device_registration_rsp: error, pIoRequest == NULL.\n");
        return DFL_FAILURE;
    }
    Device_t* pDevice = pIoRequest->pDevice;
    Port_t* pPort = pIoRequest->pPortContext;
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    if (pDevice == nullptr) {
        DFL_DBG(1, "dfl_sasata_phy_device_registration_rsp: Error, pDevice == NULL or pPort == "
                   "NULL.\n");
        return DFL_FAILURE;
    }
    DFL_DBG(kRequestLevel, "dfl_sasata_phy_device_registration_rsp: pDevice->deviceId = %d\n",
            pDevice->deviceId);
    if (!dfl_sasata_device_in_use(pDevice)) {
        registered_after_removal(pDflRoot, pDevice, pPort, status, handle);
        return DFL_FAILURE;
    }
    if (pPort == nullptr) {
        DFL_DBG(1, "dfl_sasata_phy_device_registration_rsp: Error, pDevice == NULL or pPort == "
                   "NULL.\n");
        return DFL_FAILURE;
    }
    if (!pPort->valid) {
        log_port_gone();
        if (status == 0) {
            deregister_handle(pDflRoot, pDevice, handle);
        }
        return DFL_FAILURE;
    }
    bool direct = pDevice->directlyAttached;
    if (direct) {
        dfl_sasata_end_attached_registration_wait(pDflRoot, pPort, pDevice);
    }
    if (status == 0) {
        registration_accepted(pDflRoot, pPort, pDevice, handle);
        return DFL_SUCCESS;
    }
    registration_refused(pDflRoot, pPort, pDevice, status, handle);
    if (direct) {
        end_refused_port_discovery(pDflRoot, pPort);
    }
    dfl_config_trace_register_error(pDflRoot, status);
    return DFL_SUCCESS;
}

// ---- deregistration ----------------------------------------------------------------------------

namespace {

// The port counts one registered device less; a gone port whose last
// registration this was, and that has no device left, is acknowledged and
// freed.
void registration_released(DflRoot_t* pDflRoot, Port_t* pPort) {
    if (pPort->registeredDeviceCount == 0) {
        DFL_DBG(1, "dfl_sasata_phy_deregister_device_handle_rsp: error, no registered device "
                   "left to release.\n");
    } else {
        pPort->registeredDeviceCount--;
    }
    if (!dfl_sasata_gone_port_may_go(pDflRoot, pPort)) {
        DFL_DBG(4, "dfl_sasata_phy_deregister_device_handle_rsp: not the last register device.\n");
        return;
    }
    u32 errState = dfl_sasata_release_gone_port(pDflRoot, pPort);
    if (errState != DFL_SUCCESS) {
        DFL_DBG(1,
                "dfl_sasata_phy_deregister_device_handle_rsp: error, hw event ack, errState = "
                "0x%x\n",
                errState);
    }
}

// The device holds no registration any more.
void forget_registration(Device_t* pDevice) {
    pDevice->registered = 0;
    pDevice->registeredDeviceId = 0;
    pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    pDevice->valid = 0;
    pDevice->dynamicValid = 0;
}

} // namespace

u32 dfl_sasata_phy_deregister_device_handle_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    u32 tag = dfl_payload_word(pPayload, 0);
    u32 status = dfl_payload_word(pPayload, 4);
    DFL_DBG(4, "dfl_sasata_phy_deregister_device_handle_rsp: tag=0x%x, status=0x%x\n", tag, status);
    IORequest_t* pIoRequest =
        dfl_comm_live_command_request_of_tag(pDflRoot, tag, DFL_IO_REQUEST_CMD_DEREG_DEV);
    if (pIoRequest == nullptr) {
        DFL_DBG(1,
                "dfl_sasata_phy_deregister_device_handle_rsp: error, invalid IORequest_t instance. "
                "hostTag = %d\n",
                tag);
        return DFL_FAILURE;
    }
    // Both were let go by the request when the record went to another
    // device or the port was freed: the answer no longer reaches them.
    Device_t* pDevice = pIoRequest->pDevice;
    Port_t* pPort = pIoRequest->pPortContext;
    if (pDevice == nullptr) {
        DFL_DBG(1,
                "dfl_sasata_phy_deregister_device_handle_rsp: error, invalid Device instance. "
                "pDevice = %p\n",
                static_cast<void*>(pDevice));
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        // The record serves another device now; the handle went back, or
        // was given up with the device whatever the answer says: the port
        // it was registered on, a gone one waiting among them, counts it.
        if (pPort != nullptr && pPort->valid) {
            registration_released(pDflRoot, pPort);
        }
        return DFL_FAILURE;
    }
    if (pPort == nullptr || !pPort->valid) {
        pDevice->registeredDeviceId = 0;
        pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
        DFL_DBG(1,
                "dfl_sasata_phy_deregister_device_handle_rsp: error, invalid Port_t instance. "
                "pPort = %p\n",
                static_cast<void*>(pPort));
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        return DFL_FAILURE;
    }
    dfl_io_put_iorequest(pDflRoot, pIoRequest);
    u32 owedPhyId = pPort->pendingAckPhyId;
    if (status == 0) {
        registration_released(pDflRoot, pPort);
        forget_registration(pDevice);
        dfl_config_trace_deregister_device(pDflRoot, owedPhyId);
        return DFL_SUCCESS;
    }
    if (status == DFL_INVALID_HANDLE) {
        DFL_DBG(1, "dfl_sasata_phy_deregister_device_handle_rsp: error, DFL_INVALID_HANDLE.\n");
    } else {
        DFL_DBG(1, "dfl_sasata_phy_deregister_device_handle_rsp: error, unknow status.\n");
    }
    dfl_config_trace_deregister_error(pDflRoot, status);
    // A removed device gave its handle up, and nothing will ask for it
    // again: were the port to keep counting it, a gone port would wait for
    // it for ever. A device still registered keeps its registration; the
    // answer named a handle that was not the one it holds.
    if (!pDevice->registered) {
        DFL_DBG(2, "dfl_sasata_phy_deregister_device_handle_rsp: handle of a removed device given "
                   "up.\n");
        registration_released(pDflRoot, pPort);
        forget_registration(pDevice);
    }
    return DFL_SUCCESS;
}

DFL_END
