// Phy up and phy down.
#include "domain/dfl_phy_event.h"

#include "controller/dfl_opcodes.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_discovery_timer.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_port.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "io/dfl_io_request.h"
#include "io/sata/dfl_ata.h"

// Turns the controller's phy up and phy down events into phy, port and device state under
// pDflRoot->sasataMgr. A phy up either joins the phy to the port it was given or takes a free
// port, fills it from the IDENTIFY frame or the SATA signature FIS, and adds the attached device.
// A phy down undoes the phy's link, and once the port has no phy left the reported port state
// decides whether its devices wait or are removed. The port's phyMap and the phy's pPort describe
// the same link from both ends and must change together. Code at the end of the helpers adds an
// end device again when it was removed while its link stayed up.
DFL_BEGIN

namespace {

constexpr u32 kPortResetTime = 3;
// Counts the bytes form_sata_port stores: sector count, the three LBA bytes and device.
constexpr u32 kSignatureLength = 5;

// Port and phy ids index tables of eight; the controller's fields have four
// bits.
bool ids_in_range(const char* pCaller, u32 portId, u32 phyId) {
    // Both tests are strict: id 7 is the last one accepted, while 8 to 15 fit the event's fields
    // but lie past the tables.
    if (phyId < DFL_MAX_PHYS && portId < DFL_MAX_PORTS) {
        return true;
    }
    DFL_DBG(1, "%s: port or phy id out of range, portId = %d, phyId = %d.\n", pCaller, portId,
            phyId);
    return false;
}

// Ties phy and port together in both directions; dfl_sasata_phy_down takes the same links apart.
// The phy id indexes two tables unchecked, so the caller must have passed it through ids_in_range
// first.
void phy_joins_port(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, const u8* pFrame,
                    u32 portState) {
    Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyId];
    pPhy->phyId = static_cast<u8>(phyId);
    pPhy->pPort = pPort;
    // The value must be exactly 1, since first_phy_up and dfl_sasata_phy_down compare with 1 and
    // not with nonzero.
    pPort->phyMap[phyId] = 1;
    osi_memcpy(pPhy->identifyFrame, pFrame, DFL_IDENTIFY_FRAME_LENGTH);
    pPhy->phyState = 1;
    pPhy->phyUp = 1;
    pPort->portState = portState;
}

// A SAS_PHY_UP's attached address is already reached through a port of
// this port id.
bool path_exists(DflRoot_t* pDflRoot, u32 hi, u32 lo, u32 portId) {
    // The walk covers the devices of the whole controller, not of one port, because the port being
    // asked about has not been formed yet.
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.deviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        const Device_t* pDevice = DFL_CONTAINER_OF(p, Device_t, deviceListLink);
        // Both address halves and the port id must match, so the same address seen through another
        // port id counts as a new path. A device without a port is passed over before its port id
        // is read.
        if (pDevice->sasAddrHi == hi && pDevice->sasAddrLo == lo &&
            pDevice->pPortContext != nullptr && pDevice->pPortContext->portId == portId) {
            return true;
        }
    }
    return false;
}

// Fills a free port from the IDENTIFY frame of its first phy. Phys that join later go through
// phy_joins_port alone, so the addresses, link rate and attachedIdentify set here stay those of
// the first phy.
void form_sas_port(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, const u8* pFrame, u32 portId,
                   u32 portState, u32 linkRate) {
    phy_joins_port(pDflRoot, pPort, phyId, pFrame, portState);
    const Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyId];
    pPort->sasLocalAddressHi = pPhy->sasAddressHi;
    pPort->sasLocalAddressLo = pPhy->sasAddressLo;
    pPort->sasRemoteAddressHi = dfl_be32(pFrame + DFL_IDENTIFY_SAS_ADDRESS_HI);
    pPort->sasRemoteAddressLo = dfl_be32(pFrame + DFL_IDENTIFY_SAS_ADDRESS_LO);
    // An expander gives 0 here, as does a frame that shows no device.
    pPort->directAttatchedSASEndDevice =
        dfl_identify_device_type(pFrame) == DFL_SAS_END_DEVICE ? 1 : 0;
    pPort->linkRate = dfl_sasata_link_rate_code(linkRate);
    pPort->portId = static_cast<u8>(portId);
    pPort->count = 0;
    pPort->valid = 1;
    pPort->nativeSATAMode = 0;
    // The port needs its own copy of the frame: dfl_sasata_phy_down zeroes the phy's copy, while
    // add_direct_sas_device and direct_device_missing read this one later.
    osi_memcpy(pPort->attachedIdentify, pFrame, DFL_IDENTIFY_FRAME_LENGTH);
    pPort->discoveryOption = DFL_DISCOVERY_OPTION_FULL;
    pPort->discoveryState = DFL_DISCOVERY_STATE_IDLE;
    pPort->discovery.discoveryType = DFL_DISCOVERY_TYPE_SAS;
    pPort->discovery.devmapChanged = 0;
}

// Does for a SATA device what form_sas_port does for a SAS one, but there is no IDENTIFY frame, so
// the remote address is computed and the signature is taken from the FIS.
void form_sata_port(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, const u8* pFis, u32 portId,
                    u32 portState, u32 linkRate) {
    const Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyId];
    pPort->portId = static_cast<u8>(portId);
    pPort->phyMap[phyId] = 1;
    pDflRoot->sasataMgr.phys[phyId].pPort = pPort;
    // This has to be tested before valid is set below, otherwise the message could never appear.
    if (portState == PORT_VALID && pPort->valid == 0) {
        DFL_DBG(4, "dfl_sasata_phy_sata_phy_up: port is valid\n");
    }
    pPort->valid = 1;
    pPort->nativeSATAMode = 1;
    pPort->discoveryOption = DFL_DISCOVERY_OPTION_FULL;
    pPort->discoveryState = DFL_DISCOVERY_STATE_IDLE;
    pPort->discovery.discoveryType = DFL_DISCOVERY_TYPE_SATA;
    pPort->sasLocalAddressHi = pPhy->sasAddressHi;
    pPort->sasLocalAddressLo = pPhy->sasAddressLo;
    // A directly attached SATA device has no address: one is made up from
    // the phy's, as the controller makes it up.
    pPort->sasRemoteAddressHi = pPort->sasLocalAddressLo + phyId;
    // The two halves end up swapped. With a local address of high 0x50010203 and low 0x04050607,
    // phy 2 gives a remote high of 0x04050609 and a remote low of 0x50010203. The phy id keeps the
    // made up addresses apart when several phys share one local address. The addition is 32 bits
    // wide and carries nothing into the other half.
    pPort->sasRemoteAddressLo = pPort->sasLocalAddressHi;
    pPort->count = 0;
    // The order of these five bytes matters, because dfl_sasata_phy_sata_phy_up copies them
    // unchanged into the device's phyUpSignature. A packet device, for example, shows 0x14 and
    // 0xEB at indexes 2 and 3.
    pPort->sataSignature[0] = pFis[SATA_FIS_COUNT];
    pPort->sataSignature[1] = pFis[SATA_FIS_LBA_LOW];
    pPort->sataSignature[2] = pFis[SATA_FIS_LBA_MID];
    pPort->sataSignature[3] = pFis[SATA_FIS_LBA_HIGH];
    pPort->sataSignature[4] = pFis[SATA_FIS_DEVICE];
    pPort->portState = portState;
    pPort->linkRate = dfl_sasata_link_rate_code(linkRate);
}

// Reads bytes 0 to 15 one by one and a little endian word at 16, so the buffer must hold at least
// 20 bytes.
void print_fis(const u8* f) {
    DFL_DBG(4,
            "dfl_sasata_phy_sata_phy_up: FisRegDeviceToHost_t:\n"
            "  fisType (8)  = %02X\n  pmPort (8)  = %02X\n  status (8)  = %02X\n"
            "  error (8)  = %02X\n  lbaLow (8)  = %02X\n  lbaMid (8)  = %02X\n"
            "  lbaHigh (8)  = %02X\n  device (8)  = %02X\n  lbaLowExp (8)  = %02X\n"
            "  lbaMidExp (8)  = %02X\n  lbaHighExp (8)  = %02X\n  reserved4 (8)  = %02X\n"
            "  sectorCount (8)  = %02X\n  sectorCountExp (8)  = %02X\n"
            "  reserved5 (8)  = %02X\n  reserved6 (8)  = %02X\n  reserved7 (32)  = %08X\n",
            f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13],
            f[14], f[15], dfl_le32(f + 16));
    DFL_DBG(4, "dfl_sasata_phy_sata_phy_up: GOOD signatureFIS data\n");
}

// ---- phy down --------------------------------------------------------------------------------

bool in_hard_reset(const Device_t* pDevice) {
    // deviceState is tested as a set of bits, so a device counts as in reset whatever other bits
    // it carries.
    return (pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) != 0;
}

// The other paths of a SATA device whose port lost its link: the members
// on the same port lose it too; those on other ports get the first of them
// met in the ring as their head.
void sata_paths_lost(Port_t* pPort, Device_t* pDevice) {
    // The ring has no separate head: each path's own link is an entry, and the walk starts behind
    // this device and ends on coming back to it. The device itself is therefore not visited;
    // set_devices_state has already given it its state.
    DflListEntry_t* pSelf = &pDevice->sameDeviceLink;
    // A device that is on no ring has no other path to update.
    if (!dfl_list_linked(pSelf)) {
        return;
    }
    Device_t* pNewHead = nullptr;
    for (DflListEntry_t* p = pSelf->flink; p != pSelf; p = p->flink) {
        Device_t* pOther = DFL_CONTAINER_OF(p, Device_t, sameDeviceLink);
        if (pOther->pPortContext == pPort) {
            pOther->deviceState = DFL_DEVICE_STATE_LOSTCOMM;
            continue;
        }
        // If the ring after this device is A on another port, B on this port and C on another
        // port, B goes to LOSTCOMM, A becomes the new head, and both A and C point to A.
        if (pNewHead == nullptr) {
            pNewHead = pOther;
        }
        pOther->pSameDeviceHead = pNewHead;
    }
}

// Gives one state to the devices on the port's list and, for SATA devices, carries it on to their
// other paths.
void set_devices_state(Port_t* pPort, u32 state) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        // A port that is gone overrides everything, a hard reset under way included, and leaves
        // the other paths of a SATA device alone.
        if (state == DFL_DEVICE_STATE_NON_OPERATIONAL) {
            pDevice->deviceState = state;
            continue;
        }
        // The assignment below replaces the whole state and would wipe out the reset bit, so a
        // device in hard reset keeps the state it has.
        if (in_hard_reset(pDevice)) {
            continue;
        }
        pDevice->deviceState = state;
        if (pDevice->deviceType != DFL_DEVICE_TYPE_SATA) {
            continue;
        }
        if (state == DFL_DEVICE_STATE_LOSTCOMM) {
            sata_paths_lost(pPort, pDevice);
        } else {
            // The callers pass only three states, so what arrives here is PORT_IN_RESET.
            dfl_sasata_set_same_device_state(pDevice, DFL_DEVICE_STATE_PORT_IN_RESET);
        }
    }
}

// There is one record per phy, so a new phy down on the same phy overwrites the earlier one. A
// pending of 1 marks an acknowledgement that has to wait for the port's devices to go; 0 is used
// when the port stays.
void fill_ack_record(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 pending) {
    HwEventAckRecord_t* pAck = &pDflRoot->sasataMgr.hwEventAckRecords[phyId];
    pAck->pPort = pPort;
    pAck->event = IOP_HW_EVENT_PHY_DOWN;
    pAck->phyId = phyId;
    pAck->pending = pending;
}

// The walk of the port's current expander stops: its SMP requests are
// aborted and finish when their aborts come back, as requests whose
// expander is out of reach.
void abort_walk(DflRoot_t* pDflRoot, Port_t* pPort) {
    // Only a started discovery that has reached an expander with a device has requests to stop.
    // The tests run from the outer pointer inwards, so each is checked before it is followed.
    const Discovery_t* pDiscovery = &pPort->discovery;
    if (pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED ||
        pDiscovery->pCurrentExpander == nullptr ||
        pDiscovery->pCurrentExpander->pDevice == nullptr) {
        return;
    }
    Device_t* pExpanderDevice = pDiscovery->pCurrentExpander->pDevice;
    DflListEntry_t* pHead = &pExpanderDevice->pendingIOs;
    // The requests are marked before the abort is sent, so that their completions already find the
    // mark. The loop reads p->flink after marking, so the marking must leave the entry on the
    // list.
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        dfl_io_mark_complete_after_abort(DFL_CONTAINER_OF(p, IORequest_t, ListNodeIORequest),
                                         IONoDevice, IO_DETAIL_NONE);
    }
    dfl_sasata_smp_abort(pDflRoot, pExpanderDevice, 1, nullptr);
}

// The port lost its link or is in reset but stays: its devices wait in
// the matching state, and its walk stops.
u32 port_waits(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId, u32 deviceState,
               const char* pPortState) {
    DFL_DBG(3, "dfl_sasata_phy_down: All phys down, portState is %s\n", pPortState);
    set_devices_state(pPort, deviceState);
    // Unlike in dfl_sasata_phy_port_gone, nothing is held back here: no device is removed, so
    // there is no removal for the acknowledgement to wait on.
    fill_ack_record(pDflRoot, pPort, phyId, 0);
    abort_walk(pDflRoot, pPort);
    return DFL_SUCCESS;
}

// The port's directly attached SAS device, as its IDENTIFY frame describes
// it, added (and registered) through the phy.
Device_t* add_direct_sas_device(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId) {
    // Everything is read from the port, not from the phy or the event, so the same code serves a
    // new port and a later repeat. The port must have been filled by form_sas_port before. A null
    // result means the add failed, and the caller has to deal with it.
    const u8* pFrame = pPort->attachedIdentify;
    DeviceIdentifyRecord_t record;
    record.sasAddressHi = pPort->sasRemoteAddressHi;
    record.sasAddressLo = pPort->sasRemoteAddressLo;
    record.initiatorProtocols = pFrame[DFL_IDENTIFY_INITIATOR_PROTOCOLS];
    record.targetProtocols = pFrame[DFL_IDENTIFY_TARGET_PROTOCOLS];
    record.sasDeviceType = dfl_identify_device_type(pFrame);
    record.linkRate = pPort->linkRate;
    record.phyId = static_cast<u8>(phyId);
    // The record lives on this stack frame, so its address must not be kept beyond the call.
    Device_t* pDevice = dfl_sasata_sas_device_add(pDflRoot, pPort, &record);
    if (pDevice != nullptr) {
        pDevice->directlyAttached = 1;
        pDevice->expDevice = nullptr;
        pDevice->attachedPhyId = phyId;
        dfl_sasata_wait_for_attached_registration(pDflRoot, pPort, pDevice);
    }
    return pDevice;
}

// Devices behind an expander share the port's list but have other addresses; only the one at the
// far end of the link matches the port's remote address.
bool is_direct_device(const Port_t* pPort, const Device_t* pDevice) {
    return pDevice->sasAddrHi == pPort->sasRemoteAddressHi &&
           pDevice->sasAddrLo == pPort->sasRemoteAddressLo;
}

Device_t* direct_device(Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (is_direct_device(pPort, pDevice)) {
            return pDevice;
        }
    }
    return nullptr;
}

// A SAS port whose end device must be added again: its IDENTIFY frame
// shows an end device that is no longer on the port.
bool direct_device_missing(Port_t* pPort) {
    // SATA ports drop out first, as no IDENTIFY frame is stored for them. A port leading to an
    // expander drops out on the device type, so the list is searched only for end devices.
    return !pPort->nativeSATAMode &&
           dfl_identify_device_type(pPort->attachedIdentify) == DFL_SAS_END_DEVICE &&
           direct_device(pPort) == nullptr;
}

// Returns the lowest phy in the port: a map of 0, 0, 1, 1 gives 2. With no phy up it returns
// DFL_MAX_PHYS, which is no valid index, so callers must compare before using it.
u32 first_phy_up(const Port_t* pPort) {
    u32 phyId = 0;
    while (phyId < DFL_MAX_PHYS && pPort->phyMap[phyId] != 1) {
        phyId++;
    }
    return phyId;
}

// A SAS port's end device, removed while its link stayed up, added again.
void add_direct_device_again(DflRoot_t* pDflRoot, Port_t* pPort) {
    u32 phyId = first_phy_up(pPort);
    // The link may have gone since the caller looked, and without a phy there is nothing to add
    // the device through.
    if (phyId == DFL_MAX_PHYS) {
        return;
    }
    DFL_DBG(3, "dfl_sasata_phy_look_again: add the attached device again.\n");
    Device_t* pDevice = add_direct_sas_device(pDflRoot, pPort, phyId);
    if (pDevice != nullptr) {
        // Seen through its phy, outside any discovery run: no rebuild of a
        // run would move a dynamic mark to `valid`.
        pDevice->valid = 1;
        pDevice->dynamicValid = 0;
    }
}

} // namespace

// Maps the event's link rate to the code kept in the port and handed on in the device record: 1
// gives 8, 2 gives 9, and any other value, 0 included, gives 10.
u8 dfl_sasata_link_rate_code(u32 linkRate) {
    switch (linkRate) {
        case 1:
            return 8;
        case 2:
            return 9;
        default:
            return 10;
    }
}

// The port is gone: its devices go, and the PHY_DOWN is acknowledged when
// the last of them has.
u32 dfl_sasata_phy_port_gone(DflRoot_t* pDflRoot, Port_t* pPort, u32 phyId) {
    // The devices are put out of operation before any are removed.
    set_devices_state(pPort, DFL_DEVICE_STATE_NON_OPERATIONAL);
    fill_ack_record(pDflRoot, pPort, phyId, 1);
    pPort->discoveryOption = 0;
    pPort->firstDiscoveryStarted = 0;
    // dfl_sasata_phy_down arrives with the map already empty; clearing it here keeps the function
    // correct for a caller whose port still has phys marked. Afterwards first_phy_up finds none,
    // so dfl_sasata_phy_look_again leaves the port alone.
    osi_memset(pPort->phyMap, 0, sizeof(pPort->phyMap));
    pPort->discovery.smpOutstanding = 0;
    pPort->discovery.rediscoverPending = 0;
    // Remembers which phy's record, filled above with pending 1, belongs to this port's delayed
    // acknowledgement.
    pPort->pendingAckPhyId = phyId;
    DFL_DBG(4, "pPort->discoveryState: = %x\n", pPort->discoveryState);
    // A discovery still running is ended through its own completion path; otherwise the devices
    // are removed directly and the discovery callback is made from here.
    if (pPort->discoveryState == DFL_DISCOVERY_STATE_STARTED) {
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
    } else {
        dfl_sasata_discovery_remove_devices(pDflRoot, pPort);
        // A port lost before its first discovery began ends here: the gate
        // may be waiting on it even when no target went with it.
        osi_cb_discovery_done(pDflRoot);
    }
    return DFL_SUCCESS;
}

// Chooses between three courses: nothing for a port that is not valid, is SATA or has no phy up; a
// new discovery when the attached device is still listed; and otherwise an attempt to add it
// again.
void dfl_sasata_phy_look_again(DflRoot_t* pDflRoot, Port_t* pPort) {
    if (pPort == nullptr || pPort->valid != 1 || pPort->nativeSATAMode ||
        first_phy_up(pPort) == DFL_MAX_PHYS) {
        // A port without a phy up waits for its link; its return rediscovers it.
        return;
    }
    if (direct_device(pPort) != nullptr) {
        DFL_DBG(3, "dfl_sasata_phy_look_again: rediscover the port.\n");
        dfl_sasata_discover_again(pDflRoot, pPort);
        return;
    }
    dfl_sasata_phy_add_direct_again(pDflRoot, pPort);
}

void dfl_sasata_phy_add_direct_again(DflRoot_t* pDflRoot, Port_t* pPort) {
    // This also filters calls from dfl_sasata_phy_look_again: a missing device that is not an end
    // device, such as an expander, is not added again here.
    if (!direct_device_missing(pPort)) {
        return;
    }
#if DFL_DUMP_BUILD
    // This build has no timer callback, so the device is added at once, within the caller's call.
    add_direct_device_again(pDflRoot, pPort);
#else
    // Its deregistration may still be on its way on another queue: the
    // registration waits a tick, so that the controller takes them in order.
    dfl_common_set_timer_request(pDflRoot, 1, dfl_sasata_phy_add_again_timer_cb, 0, 0, 0);
#endif
}

#if !DFL_DUMP_BUILD
void dfl_sasata_phy_add_again_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                       u64 context3) {
    (void)context1;
    (void)context2;
    (void)context3;
    // The timer request is released before the ports are handled; it is identified by the callback
    // function.
    dfl_common_free_timer_request(pDflRoot, dfl_sasata_phy_add_again_timer_cb);
    // The timer was set without naming a port, so every port is examined, and one tick can serve
    // several of them.
    for (Port_t& port : pDflRoot->sasataMgr.habPorts) {
        // The condition is tested afresh because within the tick the port may have gone or the
        // device may be back on its list.
        if (port.valid == 1 && direct_device_missing(&port)) {
            add_direct_device_again(pDflRoot, &port);
        }
    }
}
#endif

// Takes ids, rate and status from word0 and the port state from word2; the status is only logged.
// A null pPort means the phy opens a new port, any other value that it widens an existing one.
u32 dfl_sasata_phy_sas_phy_up(DflRoot_t* pDflRoot, Port_t* pPort, u8* pIdentifyFrame, u32 word0,
                              u32 word2) {
    u32 portId = dfl_hw_event_port_id(word0);
    u32 phyId = dfl_hw_event_phy_id(word0);
    u32 linkRate = dfl_hw_event_link_rate(word0);
    u32 status = dfl_hw_event_status(word0);
    u32 portState = dfl_hw_event_port_state(word2);
    const u8* pFrame = pIdentifyFrame;
    DFL_DBG(4,
            "dfl_sasata_phy_sas_phy_up: deviceType = 0x%x, initiatorProtocols = 0x%02x, "
            "targetProtocols = 0x%02x\n",
            dfl_identify_device_type(pFrame), pFrame[DFL_IDENTIFY_INITIATOR_PROTOCOLS],
            pFrame[DFL_IDENTIFY_TARGET_PROTOCOLS]);
    DFL_DBG(3,
            "dfl_sasata_phy_sas_phy_up: portId = %d, phyId = %d, linkRate = %d, status = 0x%x, "
            "portState = 0x%x, pPort = %p\n",
            portId, phyId, linkRate, status, portState, static_cast<void*>(pPort));
    // The ids come straight from the event, so this must precede every table access below.
    if (!ids_in_range("dfl_sasata_phy_sas_phy_up", portId, phyId)) {
        return DFL_FAILURE;
    }
    // The device behind a wide port was added with its first phy, so only the phy is linked and
    // the port state refreshed.
    if (pPort != nullptr) {
        phy_joins_port(pDflRoot, pPort, phyId, pFrame, portState);
        DFL_DBG(4, "dfl_sasata_phy_sas_phy_up: wide port, pPort->portState = 0x%02x.\n",
                pPort->portState);
        return DFL_SUCCESS;
    }
    DFL_DBG(4, "dfl_sasata_phy_sas_phy_up: create new port.\n");
    u32 remoteHi = dfl_be32(pFrame + DFL_IDENTIFY_SAS_ADDRESS_HI);
    u32 remoteLo = dfl_be32(pFrame + DFL_IDENTIFY_SAS_ADDRESS_LO);
    // Asked before a free port is taken, so a refusal has nothing to give back.
    if (path_exists(pDflRoot, remoteHi, remoteLo, portId)) {
        DFL_DBG(1, "dfl_sasata_phy_sas_phy_up: The path exist, do not create new port\n");
        return DFL_FAILURE;
    }
    pPort = dfl_sasata_get_free_port(pDflRoot, portId);
    if (pPort == nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_sas_phy_up: unable to get a free Port_t instance.\n");
        return DFL_FAILURE;
    }
    form_sas_port(pDflRoot, pPort, phyId, pFrame, portId, portState, linkRate);
    // The port is already formed and valid at this point; only its discovery is ended, and the
    // event counts as handled.
    if (dfl_identify_device_type(pFrame) == DFL_SAS_NO_DEVICE) {
        // Nothing is attached: there is no device to add or to discover.
        DFL_DBG(3, "dfl_sasata_phy_sas_phy_up: no device attached.\n");
        dfl_sasata_discovery_end(pDflRoot, pPort);
        return DFL_SUCCESS;
    }
    // On failure the port likewise stays formed and its discovery is ended, but the caller is told
    // of the failure.
    if (add_direct_sas_device(pDflRoot, pPort, phyId) == nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_sas_phy_up: error, device add failed.\n");
        dfl_sasata_discovery_end(pDflRoot, pPort);
        return DFL_FAILURE;
    }
    // The recovery time is set for SAS ports only; dfl_sasata_phy_sata_phy_up sets just the reset
    // time. Both wait until the device has been added.
    dfl_sasata_port_control(pDflRoot, pPort, DFL_PORT_SET_PORT_RECOVERY_TIME,
                            pDflRoot->dflConfig.portRecoveryTime, 0);
    dfl_sasata_port_control(pDflRoot, pPort, DFL_PORT_SET_PORT_RESET_TIME, kPortResetTime, 0);
    return DFL_SUCCESS;
}

u32 dfl_sasata_phy_sata_phy_up(DflRoot_t* pDflRoot, u32 phyId, u8* pFis, Port_t* pPort, u32 portId,
                               u32 word2, u32 linkRate) {
    u32 portState = dfl_hw_event_port_state(word2);
    DFL_DBG(3,
            "dfl_sasata_phy_sata_phy_up: portId = %d, phyId = %d, linkRate = %d, portState = 0x%x, "
            "pPort = %p\n",
            portId, phyId, linkRate, portState, static_cast<void*>(pPort));
    if (!ids_in_range("dfl_sasata_phy_sata_phy_up", portId, phyId)) {
        return DFL_FAILURE;
    }
    print_fis(pFis);
    Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyId];
    pPhy->phyState = 1;
    pPhy->phyUp = 1;
    pPhy->phyId = static_cast<u8>(phyId);
    // The port keeps its address, signature and device; only the link to the phy, the port id and
    // the port state are renewed.
    if (pPort != nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_sata_phy_up: wide port, should not here.\n");
        pPort->portId = static_cast<u8>(portId);
        pPort->phyMap[phyId] = 1;
        pPhy->pPort = pPort;
        pPort->portState = portState;
        return DFL_SUCCESS;
    }
    pPort = dfl_sasata_get_free_port(pDflRoot, portId);
    if (pPort == nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_sata_phy_up: no free port context can be got.\n");
        // A shortage of ports is reported as busy here, whereas dfl_sasata_phy_sas_phy_up reports
        // it as a failure.
        return DFL_BUSY;
    }
    form_sata_port(pDflRoot, pPort, phyId, pFis, portId, portState, linkRate);
    DeviceIdentifyRecord_t record;
    record.sasAddressHi = pPort->sasRemoteAddressHi;
    record.sasAddressLo = pPort->sasRemoteAddressLo;
    // With no IDENTIFY frame to read, the record is made by hand: an STP target without initiator
    // protocols, and no SAS device type.
    record.initiatorProtocols = 0;
    record.targetProtocols = DFL_PROTOCOL_STP;
    record.sasDeviceType = DFL_SAS_NO_DEVICE;
    record.linkRate = pPort->linkRate;
    record.phyId = static_cast<u8>(phyId);
    Device_t* pDevice = dfl_sasata_sata_device_add(pDflRoot, pPort, &record, nullptr);
    if (pDevice == nullptr) {
        DFL_DBG(4, "dfl_sasata_phy_sata_phy_up: device is NULL\n");
        dfl_sasata_discovery_end(pDflRoot, pPort);
        return DFL_FAILURE;
    }
    pDevice->directlyAttached = 1;
    pDevice->expDevice = nullptr;
    dfl_sasata_wait_for_attached_registration(pDflRoot, pPort, pDevice);
    osi_memcpy(pDevice->satDevData.phyUpSignature, pPort->sataSignature, kSignatureLength);
    // The rest of the field is zeroed so that no bytes of an earlier signature remain. The field
    // must be no shorter than kSignatureLength, or the unsigned subtraction would wrap to a huge
    // length.
    osi_memset(pDevice->satDevData.phyUpSignature + kSignatureLength, 0,
               sizeof(pDevice->satDevData.phyUpSignature) - kSignatureLength);
    dfl_sasata_port_control(pDflRoot, pPort, DFL_PORT_SET_PORT_RESET_TIME, kPortResetTime, 0);
    DFL_DBG(4, "dfl_sasata_phy_sata_phy_up: end.\n");
    return DFL_SUCCESS;
}

// A phy in spinup hold keeps the SATA device from spinning up until a link reset lets it go on.
// The request goes out on queue 0, and its result is returned unchanged.
u32 dfl_sasata_phy_sata_spinup_hold(DflRoot_t* pDflRoot, u32 phyId) {
    DFL_DBG(4, "dfl_sasata_phy_sata_spinup_hold: phyId = 0x%x\n", phyId);
    return dfl_sasata_phy_local_phy_control(pDflRoot, 0, phyId, DFL_LOCAL_PHY_LINK_RESET);
}

// Unlinks one phy from its port, then acts on the port state only if that was the last phy. The
// results mean different things and are noted where they are returned.
u32 dfl_sasata_phy_down(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    u32 phyId = dfl_hw_event_phy_id(word0);
    u32 portState = dfl_hw_event_port_state(word2);
    DFL_DBG(3, "dfl_sasata_phy_down: start, pPort = %p\n", static_cast<void*>(pPort));
    DFL_DBG(3, "dfl_sasata_phy_down: phyId = %d, portState = 0x%x\n", phyId, portState);
    if (pPort == nullptr) {
        DFL_DBG(3, "dfl_sasata_phy_down: pPort == Null.\n");
        return DFL_FAILURE;
    }
    if (phyId >= DFL_MAX_PHYS) {
        DFL_DBG(1, "dfl_sasata_phy_down: phy id out of range, phyId = %d.\n", phyId);
        return DFL_FAILURE;
    }
    // Both ends of the link are cleared before the map is scanned, so the scan sees only the phys
    // that remain.
    pPort->phyMap[phyId] = 0;
    pPort->portState = portState;
    Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyId];
    pPhy->pPort = nullptr;
    osi_memset(pPhy->identifyFrame, 0, sizeof(pPhy->identifyFrame));
    pPhy->phyUp = 0;
    pPhy->phyState = 0;
    for (u8 inPort : pPort->phyMap) {
        // With phys 0 and 1 in the port and phy 0 going down, phy 1 is found here and the devices
        // are left as they are. DFL_FAILURE also stands for this ordinary case, so the result
        // alone does not tell it from a null port or a bad phy id.
        if (inPort == 1) {
            DFL_DBG(3, "dfl_sasata_phy_down: This phy belongs to port.\n");
            return DFL_FAILURE;
        }
    }
    DFL_DBG(4, "dfl_sasata_phy_down:all phy are down.\n");
    switch (portState) {
        // The controller still holds the port valid, so the devices keep their states and no
        // acknowledgement record is filled.
        case PORT_VALID:
            return DFL_SUCCESS;
        case PORT_LOSTCOMM:
            return port_waits(pDflRoot, pPort, phyId, DFL_DEVICE_STATE_LOSTCOMM, "PORT_LOSTCOMM");
        case PORT_IN_RESET:
            return port_waits(pDflRoot, pPort, phyId, DFL_DEVICE_STATE_PORT_IN_RESET,
                              "PORT_IN_RESET");
        case PORT_INVALID:
            // Only this state removes devices; LOSTCOMM and IN_RESET keep them on the port.
            return dfl_sasata_phy_port_gone(pDflRoot, pPort, phyId);
        default:
            DFL_DBG(3, "dfl_sasata_phy_down: other newly defined port state.\n");
            return DFL_SUCCESS;
    }
}

DFL_END
