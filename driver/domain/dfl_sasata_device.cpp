// Devices of the domain: add, registration, removal and hard reset.
#include "domain/dfl_sasata_device.h"

#include "controller/dfl_commands.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iomb.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_discovery_timer.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_port.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io.h"
#include "io/dfl_io_start.h"

// Manages the life of device records: an add finds a record by SAS address or takes a free one,
// fills it and registers it with the controller; removal ends its I/O, gives the handle back and
// unlinks it. A removed record returns to the free list only when no deregistration is owed and no
// registration answer is outstanding. A gone port is freed once its devices and registrations are
// gone and its phy-down acknowledgement is sent. Work that finds no free request is kept and sent
// by dfl_sasata_send_owed_deregistrations. A hard reset flag holds off removal while the device is
// expected back.
DFL_BEGIN

namespace {

constexpr u16 kITNexusTimeOut = 2000;
// Resets go out at counts 0, 1 and 2; a request that finds the count at 3 leads to removal.
constexpr u32 kHardResetLimit = 3;

#if DFL_DUMP_BUILD
constexpr u32 kLookupLevel = 3;
#else
constexpr u32 kLookupLevel = 4;
#endif

// A record is on several lists at once, each through its own link member, so a list pointer must
// be converted with the member that belongs to that list.
Device_t* device_of_list_link(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, Device_t, deviceListLink);
}

Device_t* device_of_ring_link(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, Device_t, sameDeviceLink);
}

bool has_address(const Device_t* pDevice, u32 hi, u32 lo) {
    return pDevice->sasAddrHi == hi && pDevice->sasAddrLo == lo;
}

void print_address(const char* pCaller, const Device_t* pDevice) {
    DFL_DBG(3, "%s: sasAddress = 0x%08x %08x\n", pCaller, pDevice->sasAddrHi, pDevice->sasAddrLo);
}

// ---- requests that name a record -------------------------------------------------------------

IORequest_t* request_of_pool_link(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, IORequest_t, poolListNode);
}

// A registration answer is still owed on the record.
bool registration_answer_owed(DflRoot_t* pDflRoot, const Device_t* pDevice) {
    DflListEntry_t* pHead = &pDflRoot->ioMgr.allocatedIORequestList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        const IORequest_t* pIoRequest = request_of_pool_link(p);
        // Matches on the pDevice pointer, so a request that disown_requests has cut loose no
        // longer counts as owed.
        if (pIoRequest->valid == 1 && pIoRequest->internalRequest == 1 &&
            pIoRequest->requestType == DFL_IO_REQUEST_CMD_REG_DEV &&
            pIoRequest->pDevice == pDevice) {
            return true;
        }
    }
    return false;
}

// Command requests still in flight forget a record that goes to a new
// device, or a port that is freed, so that their answers cannot reach
// whoever holds it next.
void disown_requests(DflRoot_t* pDflRoot, const Device_t* pDevice, const Port_t* pPort) {
    DflListEntry_t* pHead = &pDflRoot->ioMgr.allocatedIORequestList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        IORequest_t* pIoRequest = request_of_pool_link(p);
        // Ordinary I/O keeps its device; just internal command requests are cut loose. They stay
        // allocated, so their tags are not reused before they are given back.
        if (pIoRequest->internalRequest != 1 ||
            (pIoRequest->requestType & DFL_IO_REQUEST_KIND_MASK) != DFL_IO_REQUEST_CMD) {
            continue;
        }
        // Either argument may be NULL to leave that side alone: take_free_record passes a device
        // alone, dfl_sasata_release_gone_port a port alone.
        if (pDevice != nullptr && pIoRequest->pDevice == pDevice) {
            pIoRequest->pDevice = nullptr;
        }
        if (pPort != nullptr && pIoRequest->pPortContext == pPort) {
            pIoRequest->pPortContext = nullptr;
        }
    }
}

// ---- device add ------------------------------------------------------------------------------

// The head of the free list, prepared for a new device: no seen flags, no
// map entry, no parent, no links, no requests.
Device_t* take_free_record(DflRoot_t* pDflRoot) {
    DflListEntry_t* pLink = dfl_list_remove_head(&pDflRoot->sasataMgr.freeDeviceList);
    if (pLink == nullptr) {
        return nullptr;
    }
    Device_t* pDevice = DFL_CONTAINER_OF(pLink, Device_t, freeLink);
    // A record may return to the free list while its DEREG_DEV is still unanswered. Without this,
    // that late answer would act on the new device.
    disown_requests(pDflRoot, pDevice, nullptr);
    // With both seen flags clear, the type check in the add functions ignores the deviceType left
    // by the previous holder.
    pDevice->valid = 0;
    pDevice->dynamicValid = 0;
    pDevice->pTarget = nullptr;
    pDevice->expDevice = nullptr;
    pDevice->expander = nullptr;
    dfl_list_clear_link(&pDevice->portLink);
    dfl_list_clear_link(&pDevice->siblingLink);
    dfl_list_init(&pDevice->pendingIOs);
    pDevice->numPendingIOs = 0;
    pDevice->resetCount = 0;
    pDevice->identifyRefused = 0;
    return pDevice;
}

void join_port(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice, const char* pCaller) {
    // Being on deviceList is what dfl_sasata_device_in_use tests, so from here on the record
    // counts as in use.
    dfl_list_insert_tail(&pDflRoot->sasataMgr.deviceList, &pDevice->deviceListLink);
    dfl_list_insert_head(&pPort->portDeviceList, &pDevice->portLink);
    // count follows the length of portDeviceList; leave_port lowers it again. A gone port is not
    // freed while it is above zero.
    pPort->count++;
    DFL_DBG(4, "%s: devices include in portId = %d, port[%d].count = %d\n", pCaller, pPort->portId,
            pPort->portIndex, pPort->count);
}

// Spreads devices over the queues by their id: deviceId 10 with 4 inbound and 3 outbound queues
// gets inbound queue 2 and outbound queue 1. Both counts must be nonzero, as they are divisors.
void set_queues(DflRoot_t* pDflRoot, Device_t* pDevice) {
    const DflConfig_t& config = pDflRoot->dflConfig;
    pDevice->inboundQueueNum = static_cast<u16>(pDevice->deviceId % config.NumInboundQueues);
    pDevice->outboundQueueNum = static_cast<u16>(pDevice->deviceId % config.NumOutboundQueues);
}

// A device reported while its port runs, or has run, a dynamic discovery is
// seen again for that run; else for a full one.
void mark_seen(const Port_t* pPort, Device_t* pDevice) {
    // Sets one flag and leaves the other as it was, so a device seen in a full run can carry both
    // after a dynamic one.
    if (pPort->discoveryState != 0 && pPort->discoveryOption != 0) {
        pDevice->dynamicValid = 1;
    } else {
        pDevice->valid = 1;
    }
}

bool seen(const Device_t* pDevice) {
    return pDevice->valid == 1 || pDevice->dynamicValid == 1;
}

void print_state(const char* pCaller, const Device_t* pDevice) {
    DFL_DBG(3, "%s: pDevice:%p, deviceState:%x, valid:%x, dyValid:%x, register:%x", pCaller,
            static_cast<const void*>(pDevice), pDevice->deviceState, pDevice->valid,
            pDevice->dynamicValid, pDevice->registered);
}

// A registered device reported again: its hard reset is over, and the
// controller is told it may use the device again.
void device_back(DflRoot_t* pDflRoot, Device_t* pDevice, const char* pCaller) {
    if ((pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) == 0) {
        return;
    }
    pDevice->deviceState &= ~DFL_DEVICE_RESET_ISSUED;
    // The other records of a SATA device were flagged together with this one when the reset was
    // issued, so their flags end together too.
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && dfl_list_linked(&pDevice->sameDeviceLink)) {
        DflListEntry_t* pSelf = &pDevice->sameDeviceLink;
        for (DflListEntry_t* p = pSelf->flink; p != pSelf; p = p->flink) {
            device_of_ring_link(p)->deviceState &= ~DFL_DEVICE_RESET_ISSUED;
        }
    }
    print_state(pCaller, pDevice);
    // Tested after the reset bit is gone, so the comparison holds only if no other state bit is
    // left. The command goes out for this record alone, not for the others in the ring.
    if (pDevice->deviceState == DFL_DEVICE_STATE_NON_OPERATIONAL) {
        dfl_comm_mpi_set_device_state_cmd(pDflRoot, pDevice, DFL_DEVICE_STATE_OPERATIONAL);
    }
}

// Registers a device that is not registered yet; a device whose REG_DEV
// cannot be sent is removed again. A device reported again while its
// REG_DEV is still out is not registered twice: a second answer would
// count it twice and refuse it as already registered.
Device_t* register_or_drop(DflRoot_t* pDflRoot, Device_t* pDevice, const char* pCaller, u32 level) {
    if (registration_answer_owed(pDflRoot, pDevice)) {
        DFL_DBG(level, "%s: registration already sent, waiting for its answer.\n", pCaller);
        return pDevice;
    }
    // Overwrites the whole state, which also drops a leftover reset flag; the removal below would
    // otherwise be put off.
    pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
    u32 errState = dfl_sasata_register_new_device(pDflRoot, pDevice);
    DFL_DBG(level, "%s: register new device status, errState = 0x%x\n", pCaller, errState);
    if (errState != DFL_SUCCESS) {
        // The device is not registered, so the removal sends no DEREG_DEV. The record may already
        // be free afterwards, hence NULL and not the pointer.
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        return nullptr;
    }
    return pDevice;
}

Device_t* find_sas_device(DflRoot_t* pDflRoot, const Port_t* pPort,
                          const DeviceIdentifyRecord_t* pRecord) {
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = device_of_list_link(p);
        // The address alone does not settle the match in a full build, where one address can have
        // a record on each of several ports. The dump build takes the first record with the
        // address, whatever its port.
        if (!has_address(pDevice, pRecord->sasAddressHi, pRecord->sasAddressLo)) {
            continue;
        }
#if DFL_DUMP_BUILD
        (void)pPort;
        return pDevice;
#else
        if (pDevice->pPortContext == pPort) {
            return pDevice;
        }
#endif
    }
    return nullptr;
}

// Runs for a new record and for a device reported again, so a changed link rate, phy or protocol
// set replaces the old one. The address is stored twice, in sasDeviceData and in sasAddrHi and
// sasAddrLo, and both copies must stay equal.
void fill_sas_device(DflRoot_t* pDflRoot, Port_t* pPort, const DeviceIdentifyRecord_t* pRecord,
                     Device_t* pDevice) {
    pDevice->deviceType = DFL_DEVICE_TYPE_SAS;
    pDevice->SASSpecDeviceType = pRecord->sasDeviceType;
    SasDeviceData_t* pData = &pDevice->sasDeviceData;
    pData->initiatorProtocols = pRecord->initiatorProtocols;
    pData->targetProtocols = pRecord->targetProtocols;
    pData->linkRate = pRecord->linkRate;
    pData->sasAddress.sasAddressHi = pRecord->sasAddressHi;
    pData->sasAddress.sasAddressLo = pRecord->sasAddressLo;
    pData->phyIdentifier = pRecord->phyId;
    pDevice->sasAddrHi = pRecord->sasAddressHi;
    pDevice->sasAddrLo = pRecord->sasAddressLo;
    pDevice->attachedPhyId = pRecord->phyId;
    pDevice->initiatorProtocols = pRecord->initiatorProtocols;
    pDevice->targetProtocols = pRecord->targetProtocols;
    set_queues(pDflRoot, pDevice);
    mark_seen(pPort, pDevice);
    pDevice->pPortContext = pPort;
    pDevice->portId = pPort->portId;
    pDevice->ITNexusTimeOut = kITNexusTimeOut;
    pDevice->regDevFlags = DFL_REG_DEV_FLAGS_SAS;
    // Rate and type share one byte, so the reported rate must not reach into the type bits.
    pDevice->regDevTypeRate = static_cast<u8>(pRecord->linkRate | DFL_REG_DEV_TYPE_SAS);
}

// The records of this SATA device: the one on this port, and another path
// to it through another port (the last match of each in list order).
void find_sata_paths(DflRoot_t* pDflRoot, const Port_t* pPort,
                     const DeviceIdentifyRecord_t* pRecord, Device_t** ppHere, Device_t** ppOther) {
    *ppHere = nullptr;
    *ppOther = nullptr;
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deviceList;
    // There is no early exit, as both results come from one pass and a later match replaces an
    // earlier one.
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = device_of_list_link(p);
        if (!has_address(pDevice, pRecord->sasAddressHi, pRecord->sasAddressLo)) {
            continue;
        }
        // The type is not checked for this port's own record: a SAS record with the same address
        // has to be found, so that the add can detect the conflict and remove it.
        if (pDevice->pPortContext == pPort) {
            *ppHere = pDevice;
        } else if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA &&
                   dfl_list_linked(&pDevice->sameDeviceLink)) {
            // Only a SATA record is another path of a SATA device.
            *ppOther = pDevice;
        }
    }
}

Device_t* take_sata_record(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pOther) {
    Device_t* pDevice = take_free_record(pDflRoot);
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_sasata_sata_device_add: no Device_t data structures left.\n");
        return nullptr;
    }
    pDevice->satDevData.ncqTagBitmap = 0;
    pDevice->satDevData.sataNCQMaxIO = 0;
    pDevice->pSameDeviceHead = nullptr;
    // The ring has no separate list head; its records link to each other. With A alone, A's link
    // points to itself and A is the head. When B is found through another port, it joins A's ring
    // and takes A's pSameDeviceHead, so both name A.
    if (pOther != nullptr) {
        dfl_list_insert_tail(&pOther->sameDeviceLink, &pDevice->sameDeviceLink);
        pDevice->pSameDeviceHead = pOther->pSameDeviceHead;
    } else {
        dfl_list_init(&pDevice->sameDeviceLink);
        pDevice->pSameDeviceHead = pDevice;
    }
    join_port(pDflRoot, pPort, pDevice, "dfl_sasata_sata_device_add");
    return pDevice;
}

void fill_sata_device(DflRoot_t* pDflRoot, Port_t* pPort, const DeviceIdentifyRecord_t* pRecord,
                      Device_t* pDevice) {
    pDevice->deviceType = DFL_DEVICE_TYPE_SATA;
    pDevice->pPortContext = pPort;
    pDevice->portId = pPort->portId;
    pDevice->ITNexusTimeOut = kITNexusTimeOut;
    pDevice->attachedPhyId = pRecord->phyId;
    // The signature belongs to the port and not to the record, so a device behind an expander is
    // classified by its port's signature as well.
    pDevice->satDevData.satDeviceType = dfl_sasata_get_sata_device_type(pPort->sataSignature);
    // A record whose address equals the port's remote address is attached directly. Its link rate
    // then comes from the port, and its phy number goes into the registration flags.
    if (pRecord->sasAddressHi == pPort->sasRemoteAddressHi &&
        pRecord->sasAddressLo == pPort->sasRemoteAddressLo) {
        DFL_DBG(4, "dfl_sasata_sata_device_add: Register direcly SATA device\n");
        pDevice->regDevTypeRate = static_cast<u8>(pPort->linkRate | DFL_REG_DEV_TYPE_DIRECT_SATA);
        pDevice->regDevFlags = static_cast<u8>(pRecord->phyId << DFL_REG_DEV_FLAGS_PHY_SHIFT);
    } else {
        pDevice->regDevTypeRate = pRecord->linkRate;
        // A device behind an expander registers with no flags, whoever held
        // the record before.
        pDevice->regDevFlags = 0;
    }
    pDevice->sasAddrHi = pRecord->sasAddressHi;
    pDevice->sasAddrLo = pRecord->sasAddressLo;
    set_queues(pDflRoot, pDevice);
    pDevice->initiatorProtocols = pRecord->initiatorProtocols;
    pDevice->targetProtocols = pRecord->targetProtocols;
    mark_seen(pPort, pDevice);
}

// ---- removal ---------------------------------------------------------------------------------

void leave_map(DflRoot_t* pDflRoot, Device_t* pDevice) {
    // Clearing pTarget makes a second call harmless, so each removal path can call this without
    // asking whether the device was mapped.
    if (pDevice->pTarget != nullptr) {
        dfl_devmap_remove_target(pDflRoot, pDevice->pTarget);
        pDevice->pTarget = nullptr;
    }
}

// The order matters. I/O is completed while the record still has its map entry and handle. The
// deregistration then needs pPortContext, which leave_port clears later.
void unregister_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    dfl_io_complete_one_device_all_io(pDflRoot, pDevice, IONoDevice);
    leave_map(pDflRoot, pDevice);
    dfl_sasata_deregister_dev_handle(pDflRoot, pDevice);
    // Cleared even if DEREG_DEV could not be sent: the record then sits on deregistrationsOwed,
    // and that list carries the debt.
    pDevice->registered = 0;
}

// The devices behind an expander lose their parent with it.
void release_expander(DflRoot_t* pDflRoot, Device_t* pDevice) {
    expander_t* pExpander = pDevice->expander;
    SasataMgr_t* pSasataMgr = &pDflRoot->sasataMgr;
    // The expander leaves the discovery and route lists before it goes back to the pool, or those
    // lists would run through a record that may be handed out again.
    dfl_list_remove(&pExpander->discoveringLink);
    dfl_list_remove(&pExpander->routeSourceLink);
    dfl_list_remove(&pExpander->furtherConfigLink);
    // The attached devices keep their own records and stay on the port; they just lose the link to
    // this parent.
    while (DflListEntry_t* pLink = dfl_list_remove_head(&pExpander->attachedDevices)) {
        DFL_CONTAINER_OF(pLink, Device_t, siblingLink)->expDevice = nullptr;
    }
    dfl_list_remove(&pExpander->expanderListLink);
    dfl_list_insert_tail(&pSasataMgr->freeExpanderList, &pExpander->poolLink);
    pExpander->pDevice = nullptr;
    pDevice->expander = nullptr;
}

void leave_port(Device_t* pDevice) {
    pDevice->valid = 0;
    pDevice->dynamicValid = 0;
    Port_t* pPort = pDevice->pPortContext;
    // The count drops only for a record that was really on the port's list, so a repeated call
    // cannot lower it twice, and the zero test keeps it from wrapping round.
    if (pPort != nullptr && dfl_list_linked(&pDevice->portLink)) {
        dfl_list_remove(&pDevice->portLink);
        if (pPort->count > 0) {
            pPort->count--;
        }
    }
    // From here the record no longer knows its port, so whatever needs the port, such as the
    // deregistration, has to come before.
    pDevice->pPortContext = nullptr;
    pDevice->SASSpecDeviceType = 0;
    pDevice->numberOfPhys = 0;
    osi_memset(&pDevice->satDevData, 0, sizeof(pDevice->satDevData));
    pDevice->initiatorProtocols = 0;
    pDevice->targetProtocols = 0;
}

#if !DFL_DUMP_BUILD
// A port's walk waiting for the device (its registration, its turn).
bool is_walk_timer(const TimerRequest_t* pTimer) {
    return pTimer->timerCBFunc == dfl_sasata_discovery_timer_cb ||
           pTimer->timerCBFunc == dfl_sasata_device_registration_timer_cb;
}
#endif

// The device's timers stop with it; but a walk that waits for it goes on
// waiting without it, so that it ends as for a device that never came
// instead of waiting for good.
void stop_device_timers(DflRoot_t* pDflRoot, const Device_t* pDevice) {
#if DFL_DUMP_BUILD
    (void)pDflRoot;
    (void)pDevice;
#else
    // Timers carry the device pointer as a number in timerContext[1], so it is converted the same
    // way before comparing.
    u64 context = static_cast<u64>(reinterpret_cast<uintptr_t>(pDevice));
    DflListEntry_t* pHead = &pDflRoot->timerList;
    for (DflListEntry_t* p = pHead->flink; p != pHead;) {
        // Taken before the timer is handled, because killing it takes it off this list.
        DflListEntry_t* pNext = p->flink;
        TimerRequest_t* pTimer = DFL_CONTAINER_OF(p, TimerRequest_t, timerLink);
        if (pTimer->timerContext[1] == context) {
            if (is_walk_timer(pTimer)) {
                pTimer->timerContext[1] = 0;
            } else {
                dfl_kill_timer_request(pDflRoot, pTimer);
            }
        }
        p = pNext;
    }
#endif
}

void leave_parent(Device_t* pDevice) {
    dfl_list_remove(&pDevice->siblingLink);
    pDevice->expDevice = nullptr;
}

// The next record of the ring takes over as its head when the head goes.
void leave_same_device_ring(Device_t* pDevice) {
    DflListEntry_t* pSelf = &pDevice->sameDeviceLink;
    // A SAS record is in no ring, as its sameDeviceLink is cleared when it is added.
    if (!dfl_list_linked(pSelf)) {
        pDevice->pSameDeviceHead = nullptr;
        return;
    }
    // With A, B and C in the ring and A the head, removing A makes B the head named by B and C. A
    // record alone in its ring has no successor to promote. The loop also touches neither A nor
    // its link, which is taken out afterwards.
    if (pDevice->pSameDeviceHead == pDevice && pSelf->flink != pSelf) {
        Device_t* pNewHead = device_of_ring_link(pSelf->flink);
        for (DflListEntry_t* p = pSelf->flink; p != pSelf; p = p->flink) {
            device_of_ring_link(p)->pSameDeviceHead = pNewHead;
        }
    }
    dfl_list_remove(pSelf);
    pDevice->pSameDeviceHead = nullptr;
}

void return_record(DflRoot_t* pDflRoot, Device_t* pDevice) {
    // The record stops being in use first. If it is held below, it is on neither the device list
    // nor the free list until dfl_sasata_release_device_record takes it back.
    dfl_list_remove(&pDevice->deviceListLink);
    if (dfl_list_linked(&pDevice->deregistrationLink)) {
        DFL_DBG(3, "dfl_sasata_discovery_remove_one_device: deregistration owed, record held.\n");
        return;
    }
    // Reusing the record now would let the old REG_DEV answer be taken for the new device's
    // registration.
    if (registration_answer_owed(pDflRoot, pDevice)) {
        DFL_DBG(3, "dfl_sasata_discovery_remove_one_device: registration answer owed, record "
                   "held.\n");
        return;
    }
    dfl_list_insert_tail(&pDflRoot->sasataMgr.freeDeviceList, &pDevice->freeLink);
}

HwEventAckRecord_t* owed_ack_record(DflRoot_t* pDflRoot, const Port_t* pPort) {
    u32 phyId = pPort->pendingAckPhyId;
    // The port has no acknowledgement pending. This ordinary case returns without the log line
    // that a phy number outside the table gets.
    if (phyId == DFL_PORT_INVALID_PHY) {
        return nullptr;
    }
    if (phyId >= DFL_MAX_PHYS) {
        DFL_DBG(2, "dfl_sasata_port_owes_phy_down_ack: no acknowledgement record of phy %u.\n",
                phyId);
        return nullptr;
    }
    HwEventAckRecord_t* pAck = &pDflRoot->sasataMgr.hwEventAckRecords[phyId];
    // The record is shared by the events of its phy, so it must still be pending and hold a
    // phy-down event to count as this port's debt.
    if (pAck->pending != 1 || pAck->event != IOP_HW_EVENT_PHY_DOWN) {
        return nullptr;
    }
    return pAck;
}

void reset_ack_record(HwEventAckRecord_t* pAck) {
    pAck->pending = 0;
    pAck->pPort = nullptr;
    pAck->event = 0;
    pAck->phyId = DFL_PORT_INVALID_PHY;
}

// ---- hard reset ------------------------------------------------------------------------------

u32 reset_direct_phys(DflRoot_t* pDflRoot, Device_t* pDevice) {
    Port_t* pPort = pDevice->pPortContext;
    if (pPort == nullptr) {
        DFL_DBG(2, "dfl_sasata_hardreset_device: pPort is NULL, error\n");
        return DFL_FAILURE;
    }
    // A wide port has several phys in phyMap and each is reset. The first failure stops the loop;
    // the phys before it have already been told to reset.
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        if (pPort->phyMap[i] != 1) {
            continue;
        }
        DFL_DBG(3, "dfl_sasata_hardreset_device: Reset phy 0x%02x\n", i);
        u32 result = dfl_sasata_phy_local_phy_control(pDflRoot, 0, i, DFL_LOCAL_PHY_HARD_RESET);
        if (result != DFL_SUCCESS) {
            return result;
        }
    }
    return DFL_SUCCESS;
}

// A directly attached device whose port has no phy up (the port waits for
// its link or its reset) cannot be reset: nothing would go out, and a reset
// flag left set would never be ended by an answer.
bool direct_link_down(const Device_t* pDevice) {
    const Port_t* pPort = pDevice->pPortContext;
    // A device behind an expander has its own reset path, so the state of the port's phys does not
    // decide for it. A missing port also answers false and is logged by reset_direct_phys.
    if (!pDevice->directlyAttached || pPort == nullptr) {
        return false;
    }
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        if (pPort->phyMap[i] == 1) {
            return false;
        }
    }
    return true;
}

// An expander behind another is reset on every link to its parent.
u32 reset_expander_links(DflRoot_t* pDflRoot, Device_t* pDevice) {
    expander_t* pExpander = pDevice->expander;
    if (pExpander == nullptr) {
        return DFL_SUCCESS; // no links known yet
    }
    // The SMP request is given just the device, so the phy to reset is passed through
    // attachedPhyId, one link at a time. With parentPhyIds 4 and 5, the requests go out for 4 and
    // then 5, after which the saved value returns.
    u32 savedPhyId = pDevice->attachedPhyId;
    u32 links = pExpander->linkCount;
    if (links > DFL_ARRAY_SIZE(pExpander->parentPhyIds)) {
        links = DFL_ARRAY_SIZE(pExpander->parentPhyIds);
    }
    u32 result = DFL_SUCCESS;
    for (u32 i = 0; i < links; i++) {
        pDevice->attachedPhyId = pExpander->parentPhyIds[i];
        result = dfl_sasata_smp_request_start(pDflRoot, pDevice, DFL_SMP_PHY_CONTROL_HARDRESET);
        if (result != DFL_SUCCESS) {
            break;
        }
    }
    // Reached after a failed send too, so the record does not keep a borrowed phy number.
    pDevice->attachedPhyId = savedPhyId;
    return result;
}

} // namespace

// ---- requests ----------------------------------------------------------------------------------

// ---- add ---------------------------------------------------------------------------------------

Device_t* dfl_sasata_sas_device_add(DflRoot_t* pDflRoot, Port_t* pPort,
                                    DeviceIdentifyRecord_t* pRecord) {
    // NULL comes back for a missing argument, an empty free list, a type conflict or a
    // registration that could not be sent. In the last two cases the record has been through
    // removal, so callers must not keep an older pointer to it.
    if (pPort == nullptr || pRecord == nullptr) {
        return nullptr;
    }
    Device_t* pDevice = find_sas_device(pDflRoot, pPort, pRecord);
    DFL_DBG(kLookupLevel, "dfl_sasata_sas_device_add: bDeviceAdded = %s.\n",
            pDevice != nullptr ? "TRUE" : "FALSE");
    if (pDevice == nullptr) {
        pDevice = take_free_record(pDflRoot);
        if (pDevice == nullptr) {
            DFL_DBG(2, "dfl_sasata_device_add: no Device_t data structures left.\n");
            return nullptr;
        }
        // A SAS device never joins a same-device ring, but its record may have belonged to a SATA
        // device before.
        dfl_list_clear_link(&pDevice->sameDeviceLink);
        pDevice->pSameDeviceHead = nullptr;
        join_port(pDflRoot, pPort, pDevice, "dfl_sasata_sas_device_add");
    }
    // The same address was already seen as a SATA device, so the record cannot simply be refilled:
    // its ring, its registration and its I/O belong to the other type. It is removed and nothing
    // is added in this call.
    if (seen(pDevice) && pDevice->deviceType == DFL_DEVICE_TYPE_SATA) {
        // Replacing the state drops a reset flag, which would otherwise make the removal return
        // early and keep the record.
        pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        return nullptr;
    }
    fill_sas_device(pDflRoot, pPort, pRecord, pDevice);
    // The controller already has the handle, so a repeated report sends no second REG_DEV.
    if (pDevice->registered) {
        device_back(pDflRoot, pDevice, "dfl_sasata_sas_device_add");
        return pDevice;
    }
    return register_or_drop(pDflRoot, pDevice, "dfl_sasata_sas_device_add", 4);
}

Device_t* dfl_sasata_sata_device_add(DflRoot_t* pDflRoot, Port_t* pPort,
                                     DeviceIdentifyRecord_t* pRecord, SataDeviceData_t* pTemplate) {
    (void)pTemplate;
    DFL_DBG(2, "dfl_sasata_sata_device_add: start.\n");
    if (pPort == nullptr || pRecord == nullptr) {
        return nullptr;
    }
    Device_t* pDevice = nullptr;
    Device_t* pOther = nullptr;
    find_sata_paths(pDflRoot, pPort, pRecord, &pDevice, &pOther);
    if (pDevice == nullptr) {
        // pOther is the same device on another port, or NULL. It decides whether the new record
        // joins an existing ring or starts one of its own.
        pDevice = take_sata_record(pDflRoot, pPort, pOther);
        if (pDevice == nullptr) {
            return nullptr;
        }
    }
    // The mirror of the check in the SAS add: a record seen as SAS is removed and not turned into
    // a SATA one.
    if (seen(pDevice) && pDevice->deviceType == DFL_DEVICE_TYPE_SAS) {
        pDevice->deviceState = DFL_DEVICE_STATE_NON_OPERATIONAL;
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        return nullptr;
    }
    fill_sata_device(pDflRoot, pPort, pRecord, pDevice);
    if (pDevice->registered) {
        device_back(pDflRoot, pDevice, "dfl_sasata_sata_device_add");
        return pDevice;
    }
    return register_or_drop(pDflRoot, pDevice, "dfl_sasata_sata_device_add", 3);
}

// Classifies by five signature bytes in the order count, LBA low, LBA mid, LBA high, device;
// pSignature must hold at least that many. 01 01 00 00 00 gives ATA, 01 01 14 EB 00 gives ATAPI,
// and five FF bytes give no device. Anything that matches no row, such as five zero bytes, is
// unknown.
u32 dfl_sasata_get_sata_device_type(const u8* pSignature) {
    u8 count = pSignature[0], lbaLow = pSignature[1], lbaMid = pSignature[2];
    u8 lbaHigh = pSignature[3], device = pSignature[4];
    if (count == 0x01 && lbaLow == 0x01) {
        if (lbaMid == 0x00 && lbaHigh == 0x00 && (device == 0xA0 || device == 0x00)) {
            return DFL_SATA_DEVICE_TYPE_ATA;
        }
        if (lbaMid == 0x14 && lbaHigh == 0xEB && (device == 0x00 || device == 0x10)) {
            return DFL_SATA_DEVICE_TYPE_ATAPI;
        }
        if (lbaMid == 0x69 && lbaHigh == 0x96 && device == 0x00) {
            return DFL_SATA_DEVICE_TYPE_PORT_MULTIPLIER;
        }
        if (lbaMid == 0x3C && lbaHigh == 0xC3 && device == 0x00) {
            return DFL_SATA_DEVICE_TYPE_SEMB;
        }
    }
    if (count == 0xFF && lbaLow == 0xFF && lbaMid == 0xFF && lbaHigh == 0xFF && device == 0xFF) {
        return DFL_SATA_DEVICE_TYPE_NO_DEVICE;
    }
    return DFL_SATA_DEVICE_TYPE_UNKNOWN;
}

// ---- registration ------------------------------------------------------------------------------

u32 dfl_sasata_register_new_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    // On success the request stays allocated with the device in it, which is how
    // registration_answer_owed knows that an answer is outstanding. On failure it goes back at
    // once, so nothing is left waiting.
    IORequest_t* pIoRequest =
        dfl_comm_get_device_command_request(pDflRoot, pDevice, DFL_IO_REQUEST_CMD_REG_DEV);
    if (pIoRequest == nullptr) {
        DFL_DBG(4, "dfl_sasata_register_new_device: get IoRequest failed.\n");
        return DFL_FAILURE;
    }
    u32 result = dfl_comm_mpi_device_register_cmd(
        pDflRoot, pDevice, pIoRequest->hostTag,
        dfl_queue_num(pDevice->outboundQueueNum, pDevice->inboundQueueNum));
    if (result != DFL_SUCCESS) {
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        DFL_DBG(1, "dfl_sasata_register_new_device: error, send device register command failed.\n");
        return DFL_FAILURE;
    }
    return DFL_SUCCESS;
}

namespace {

u32 send_deregistration(DflRoot_t* pDflRoot, Device_t* pDevice, Port_t* pPort) {
    IORequest_t* pIoRequest =
        dfl_comm_get_device_command_request(pDflRoot, pDevice, DFL_IO_REQUEST_CMD_DEREG_DEV);
    if (pIoRequest == nullptr) {
        DFL_DBG(1, "dfl_sasata_deregister_dev_handle: unable to get free IORequest_t instance.\n");
        return DFL_BUSY;
    }
    // The port comes as an argument because on a retry the record has already left its port. The
    // request keeps it, so that a deregistration can still be matched to its port.
    pIoRequest->pPortContext = pPort;
    u32 errState = dfl_comm_mpi_deregister_device_handle_cmd(pDflRoot, pIoRequest, pDevice);
    if (errState != DFL_SUCCESS) {
        DFL_DBG(1, "dfl_sasata_deregister_dev_handle: error, errState = 0x%x\n", errState);
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
    }
    return errState;
}

} // namespace

u32 dfl_sasata_deregister_dev_handle(DflRoot_t* pDflRoot, Device_t* pDevice) {
    u32 errState = send_deregistration(pDflRoot, pDevice, pDevice->pPortContext);
    // A record already on the list is not added again, since linking it twice would break the
    // list.
    if (errState != DFL_SUCCESS && !dfl_list_linked(&pDevice->deregistrationLink)) {
        DFL_DBG(2,
                "dfl_sasata_deregister_dev_handle: handle 0x%x owed, sent again once a request "
                "is free.\n",
                pDevice->registeredDeviceId);
        // The record leaves its port before the retry: the answer must still
        // find the port whose registration it gives back.
        pDevice->pDeregistrationPort = pDevice->pPortContext;
        // The tail keeps the debts in the order they arose; they are retried from the head.
        dfl_list_insert_tail(&pDflRoot->sasataMgr.deregistrationsOwed,
                             &pDevice->deregistrationLink);
    }
    return errState;
}

namespace {

void send_deregistrations_owed(DflRoot_t* pDflRoot) {
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deregistrationsOwed;
    // Stops at the first failure and leaves that record at the head, so the next call starts with
    // the same one and the order is kept.
    while (!dfl_list_empty(pHead)) {
        Device_t* pDevice = DFL_CONTAINER_OF(pHead->flink, Device_t, deregistrationLink);
        if (send_deregistration(pDflRoot, pDevice, pDevice->pDeregistrationPort) != DFL_SUCCESS) {
            return;
        }
        pDevice->pDeregistrationPort = nullptr;
        // Must come before the release, which refuses a record that is still on this list.
        dfl_list_remove(&pDevice->deregistrationLink);
        // The record is freed without waiting for the answer. take_free_record cuts the request
        // loose if the record is reused first.
        dfl_sasata_release_device_record(pDflRoot, pDevice);
    }
}

// A DEREG_DEV answer is waited for as long as a registration answer is
// (seven waits of the three-second registration timer), in the 100 ns
// units of the system time.
constexpr u64 kDeregistrationAnswerWait = 7ull * 3ull * 10000000ull;

bool is_deregistration_of(const IORequest_t* pIoRequest, const Port_t* pPort) {
    // Matched by port and not by device, because the device's record may already serve someone
    // else.
    return pIoRequest->valid == 1 && pIoRequest->internalRequest == 1 &&
           pIoRequest->requestType == DFL_IO_REQUEST_CMD_DEREG_DEV &&
           pIoRequest->pPortContext == pPort;
}

bool deregistration_owed_on(DflRoot_t* pDflRoot, const Port_t* pPort) {
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deregistrationsOwed;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        if (DFL_CONTAINER_OF(p, Device_t, deregistrationLink)->pDeregistrationPort == pPort) {
            return true;
        }
    }
    return false;
}

// Whether a deregistration of the port is still waited for: owed, or sent
// less than the wait ago.
bool deregistration_waited_for(DflRoot_t* pDflRoot, const Port_t* pPort, u64 now) {
    if (deregistration_owed_on(pDflRoot, pPort)) {
        return true;
    }
    DflListEntry_t* pHead = &pDflRoot->ioMgr.allocatedIORequestList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        const IORequest_t* pIoRequest = request_of_pool_link(p);
        // The wait is 7 x 3 x 10,000,000 = 210,000,000 units, or 21 seconds. A start later than
        // now means that the clock was set back; the unsigned difference would then be huge and
        // look expired, so that case counts as still waiting.
        u64 start = pIoRequest->timeStampStart;
        if (is_deregistration_of(pIoRequest, pPort) &&
            (now < start || now - start < kDeregistrationAnswerWait)) {
            return true;
        }
    }
    return false;
}

// A gone port with no device left still counts registrations whose
// deregistration answers never came: past the wait they count as given
// back, as a deregistration the controller refused does, so that the port
// is acknowledged and freed (its port id taken again) instead of waiting
// for good. Their requests keep their tags, so that a late answer finds
// nothing to change.
void give_up_lost_deregistrations(DflRoot_t* pDflRoot, Port_t* pPort) {
    // The checks on the port come first, so the clock is read and the requests are searched only
    // for a gone port that nothing but missing answers holds back.
    if (pPort->valid != 1 || pPort->portState != PORT_INVALID || pPort->count != 0 ||
        pPort->registeredDeviceCount == 0 || !dfl_sasata_port_owes_phy_down_ack(pDflRoot, pPort)) {
        return;
    }
    u64 now = 0;
    osi_query_system_time(&now);
    if (deregistration_waited_for(pDflRoot, pPort, now)) {
        return;
    }
    DFL_DBG(2,
            "dfl_sasata_send_owed_deregistrations: port %u, %u deregistration answers never "
            "came, given up.\n",
            pPort->portId, pPort->registeredDeviceCount);
    DflListEntry_t* pHead = &pDflRoot->ioMgr.allocatedIORequestList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        IORequest_t* pIoRequest = request_of_pool_link(p);
        // These requests are cut loose before the count is cleared. A late answer that still found
        // the port could otherwise lower a count that is already zero, or belong to the port's
        // next use.
        if (is_deregistration_of(pIoRequest, pPort)) {
            pIoRequest->pDevice = nullptr;
            pIoRequest->pPortContext = nullptr;
        }
    }
    // With this at zero, dfl_sasata_gone_port_may_go can hold for the port right after this call.
    pPort->registeredDeviceCount = 0;
}

// A gone port whose acknowledgement could not go out when it was free to
// go waits, valid, for a request; it is sent, and the port freed, here.
void send_acknowledgements_owed(DflRoot_t* pDflRoot) {
    Port_t* pPorts = pDflRoot->sasataMgr.habPorts;
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        give_up_lost_deregistrations(pDflRoot, &pPorts[i]);
        // Gives up the whole pass at the first failed acknowledgement, since the ports after it
        // would need a request as well. They keep their state and are tried at the next call.
        if (dfl_sasata_gone_port_may_go(pDflRoot, &pPorts[i]) &&
            dfl_sasata_release_gone_port(pDflRoot, &pPorts[i]) != DFL_SUCCESS) {
            return;
        }
    }
}

} // namespace

void dfl_sasata_send_owed_deregistrations(DflRoot_t* pDflRoot) {
    // Deregistrations get the free requests first, because a gone port cannot be acknowledged
    // while a registration of its own is still counted.
    send_deregistrations_owed(pDflRoot);
    send_acknowledgements_owed(pDflRoot);
}

// ---- removal -----------------------------------------------------------------------------------

bool dfl_sasata_device_in_use(const Device_t* pDevice) {
    // NULL and removed records both answer false, so callers can test a pointer without a check of
    // their own.
    return pDevice != nullptr && dfl_list_linked(&pDevice->deviceListLink);
}

namespace {

bool queue_names_device(DflListEntry_t* pHead, const Device_t* pDevice) {
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        // The retry and recovery queues chain requests through ListNodeIORequest, unlike the
        // allocated list, which uses poolListNode.
        if (DFL_CONTAINER_OF(p, IORequest_t, ListNodeIORequest)->pDevice == pDevice) {
            return true;
        }
    }
    return false;
}

} // namespace

bool dfl_sasata_device_has_no_request(DflRoot_t* pDflRoot, const Device_t* pDevice) {
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    // A request waiting for retry or recovery may not be on pendingIOs, so the three places are
    // checked separately.
    return dfl_list_empty(&pDevice->pendingIOs) &&
           !queue_names_device(&pIoMgr->ioRetryQueue, pDevice) &&
           !queue_names_device(&pIoMgr->ioRecoveryQueue, pDevice);
}

void dfl_sasata_release_device_record(DflRoot_t* pDflRoot, Device_t* pDevice) {
    // Each of these tests means that the record is not ready or is already free, and the call then
    // does nothing. It can therefore be made whenever one of the conditions may have ended;
    // inserting a free record again would break the free list.
    if (pDevice == nullptr || dfl_sasata_device_in_use(pDevice) ||
        dfl_list_linked(&pDevice->freeLink) || dfl_list_linked(&pDevice->deregistrationLink) ||
        registration_answer_owed(pDflRoot, pDevice)) {
        return;
    }
    dfl_list_insert_tail(&pDflRoot->sasataMgr.freeDeviceList, &pDevice->freeLink);
}

void dfl_sasata_discovery_remove_one_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    DFL_DBG(3, "dfl_sasata_discovery_remove_one_device: Start.\n");
    // A NULL or already removed record is ignored, so the removal steps below run once per use of
    // the record.
    if (!dfl_sasata_device_in_use(pDevice)) {
        return;
    }
    print_address("dfl_sasata_discovery_remove_one_device", pDevice);
    DFL_DBG(3,
            "dfl_sasata_discovery_remove_one_device: deviceState: %x, valid:%x, dyValid:%x, "
            "regist:%x\n",
            pDevice->deviceState, pDevice->valid, pDevice->dynamicValid, pDevice->registered);
    Port_t* pPort = pDevice->pPortContext;
    // A device in hard reset is expected back, so it keeps its record, port and registration. Its
    // I/O is completed with IOBusReset and the removal goes no further. Without a port there is
    // nothing to wait on, and the removal runs in full.
    if ((pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) && pPort != nullptr) {
        DFL_DBG(3,
                "dfl_sasata_discovery_remove_one_device: device in hard reset, "
                "pPort->discoveryState = %d\n",
                pPort->discoveryState);
        dfl_io_complete_one_device_all_io(pDflRoot, pDevice, IOBusReset);
        return;
    }
    // Comes first because the deregistration reads the port and the handle, which the steps below
    // start to clear.
    if (pDevice->registered) {
        unregister_device(pDflRoot, pDevice);
    } else {
        // The first-load remap maps devices still registering: no slot
        // outlives its device.
        leave_map(pDflRoot, pDevice);
    }
    if (pDevice->expander != nullptr) {
        release_expander(pDflRoot, pDevice);
    }
    leave_port(pDevice);
    stop_device_timers(pDflRoot, pDevice);
    leave_parent(pDevice);
    leave_same_device_ring(pDevice);
    // Must stay last: once the record is on the free list, the next add may take it.
    return_record(pDflRoot, pDevice);
}

void dfl_sasata_discovery_remove_devices(DflRoot_t* pDflRoot, Port_t* pPort) {
    DFL_DBG(3, "dfl_sasata_discovery_remove_devices: start.\n");
    if (pPort == nullptr) {
        return;
    }
    // Nothing comes back on a gone port: a hard reset in progress there ends
    // with the device, or the port could never be acknowledged and freed.
    bool gone = pPort->portState == PORT_INVALID;
    bool targetRemoved = false;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead;) {
        // Saved first, because the removal takes this device off the port's list.
        DflListEntry_t* pNext = p->flink;
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        print_address("dfl_sasata_discovery_remove_devices", pDevice);
        // Asked before the removal, which wipes the device's protocols and SAS device type.
        if (dfl_sasata_is_target(pDevice)) {
            DFL_DBG(4, "dfl_sasata_discovery_remove_devices: Remove a target device.\n");
            targetRemoved = true;
        }
        if (gone) {
            pDevice->deviceState &= ~DFL_DEVICE_RESET_ISSUED;
        }
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        p = pNext;
    }
    dfl_sasata_discovery_mark_ended(pPort);
    // Often not true yet: registrations that were just given back are still counted until their
    // answers come or are given up. The port then stays valid and is released later.
    if (dfl_sasata_gone_port_may_go(pDflRoot, pPort)) {
        u32 errState = dfl_sasata_release_gone_port(pDflRoot, pPort);
        if (errState != DFL_SUCCESS) {
            DFL_DBG(4, "dfl_sasata_discovery_remove_devices: hw event ack, errState = 0x%x\n",
                    errState);
        }
    }
    // Done after the loop, so removing several targets leads to one notification and not one for
    // each.
    if (targetRemoved) {
        DFL_DBG(4, "dfl_sasata_discovery_remove_devices: device in this port has been removed.\n");
#if !DFL_DUMP_BUILD
        dfl_common_set_timer_request(pDflRoot, 1, osi_timer_cb_buschanged_notify, 0, 0, 0);
#endif
        osi_cb_discovery_done(pDflRoot);
    }
}

bool dfl_sasata_port_owes_phy_down_ack(DflRoot_t* pDflRoot, const Port_t* pPort) {
    return pPort != nullptr && owed_ack_record(pDflRoot, pPort) != nullptr;
}

bool dfl_sasata_gone_port_may_go(DflRoot_t* pDflRoot, const Port_t* pPort) {
    // count covers the records still on the port, registeredDeviceCount the registrations whose
    // end has not been confirmed. Both must be zero: with no devices left but 2 registrations
    // counted, the port waits.
    return pPort != nullptr && pPort->valid == 1 && pPort->portState == PORT_INVALID &&
           pPort->count == 0 && pPort->registeredDeviceCount == 0 &&
           dfl_sasata_port_owes_phy_down_ack(pDflRoot, pPort);
}

u32 dfl_sasata_release_gone_port(DflRoot_t* pDflRoot, Port_t* pPort) {
    HwEventAckRecord_t* pAck = pPort != nullptr ? owed_ack_record(pDflRoot, pPort) : nullptr;
    if (pAck == nullptr) {
        return DFL_FAILURE;
    }
    // Sent before anything is changed. If no request is free, the record, the port and its pending
    // phy stay as they are, and the same call can be repeated later.
    u32 result = dfl_sasata_sas_hw_event_ack_start(pDflRoot, pAck, 0, 0);
    if (result != DFL_SUCCESS) {
        DFL_DBG(2,
                "dfl_sasata_release_gone_port: acknowledgement of phy %u owed, sent again once a "
                "request is free.\n",
                pAck->phyId);
        return result;
    }
    reset_ack_record(pAck);
    // Done before the port is freed, so that no command answer can reach the port's next holder.
    disown_requests(pDflRoot, nullptr, pPort);
    dfl_sasata_free_port(pDflRoot, pPort);
    return result;
}

// ---- hard reset --------------------------------------------------------------------------------

void dfl_sasata_set_same_device_state(Device_t* pDevice, u32 deviceState) {
    // Copies the complete state and not just one flag, so bits that the other records held are
    // replaced. The given record itself is left alone; the caller has set it already.
    DflListEntry_t* pSelf = &pDevice->sameDeviceLink;
    if (!dfl_list_linked(pSelf)) {
        return;
    }
    for (DflListEntry_t* p = pSelf->flink; p != pSelf; p = p->flink) {
        device_of_ring_link(p)->deviceState = deviceState;
    }
}

u32 dfl_sasata_hardreset_device(DflRoot_t* pDflRoot, Device_t* pDevice) {
    DFL_DBG(3, "dfl_sasata_hardreset_device: Start, pDevice = %p\n", static_cast<void*>(pDevice));
    if (!dfl_sasata_device_in_use(pDevice)) {
        DFL_DBG(2, "dfl_sasata_hardreset_device: pDevice is NULL, error\n");
        return DFL_FAILURE;
    }
    // Tested before the flag below. While a third reset is still out, a further call finds
    // resetCount 3 and goes to removal, which for a flagged device on a port completes its I/O and
    // keeps the record.
    if (pDevice->resetCount >= kHardResetLimit) {
        DFL_DBG(3, "dfl_sasata_hardreset_device: pDevice->resetCount >= 3, remove it\n");
        dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        return DFL_FAILURE;
    }
    // A reset is already under way, so the request is reported as done without a second reset and
    // without raising resetCount.
    if (pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) {
        return DFL_SUCCESS;
    }
    // Tested before the flag and the count change, so a refused reset leaves no trace and does not
    // use up one of the three.
    if (direct_link_down(pDevice)) {
        DFL_DBG(3, "dfl_sasata_hardreset_device: no link up, no reset issued\n");
        return DFL_FAILURE;
    }
    pDevice->deviceState |= DFL_DEVICE_RESET_ISSUED;
    pDevice->resetCount++;
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA) {
        // The other paths lead to the same disk, which is reset for them as well; device_back
        // clears their flags again.
        dfl_sasata_set_same_device_state(pDevice, pDevice->deviceState);
    }
    // Three ways out: a direct device is reset through the port's own phys, an expander behind
    // another through each link to its parent, and any other device through one SMP phy control.
    if (pDevice->directlyAttached) {
        return reset_direct_phys(pDflRoot, pDevice);
    }
    if (pDevice->deviceType == DFL_DEVICE_TYPE_SAS &&
        dfl_sasata_is_expander_type(pDevice->SASSpecDeviceType)) {
        return reset_expander_links(pDflRoot, pDevice);
    }
    return dfl_sasata_smp_request_start(pDflRoot, pDevice, DFL_SMP_PHY_CONTROL_HARDRESET);
}

DFL_END
