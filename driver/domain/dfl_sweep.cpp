// Sweeps over the whole device map, and the BIOS-consistent numbering.
//
// Both sweeps are polled loops that run with the adapter paused or at stop:
// they wait with osi_delay_us and collect the completions of their own
// commands by draining the outbound queues themselves. Every command takes
// a fresh pool request, which the completion (dfl_io_ssp.cpp) gives back
// after writing the target's sweep fields.
#include "domain/dfl_sweep.h"

#include "controller/dfl_hw.h"
#include "controller/dfl_lifecycle.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_binding.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_sasata_device.h"
#include "io/dfl_io.h"
#include "io/dfl_io_ssp.h"
#include "io/sata/dfl_io_sata.h"
#include "management/dfl_sas_address.h"

DFL_BEGIN

namespace {

constexpr u32 kSweepWaitUs = 50000;
// Spin-up sweep: a pause before every pass; per target at most 100
// commands and 121 waits for an outstanding one.
constexpr u32 kSpinUpPassWaitUs = 200000;
constexpr u32 kSpinUpAttempts = 100;
constexpr s32 kSpinUpCountdown = 120;
// Flush sweep: per device at most 5 commands and 21 waits; a pause and a
// drain after every fourth send; and a bound on the passes, whatever the
// pool and the devices do.
constexpr u32 kFlushAttempts = 5;
constexpr s32 kFlushCountdown = 20;
constexpr u32 kFlushSendsPerWait = 4;
constexpr u32 kFlushPassLimit = 64;

Target_t* sweep_target(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, Target_t, sweepLink);
}

bool in_hard_reset(const Device_t* pDevice) {
    return (pDevice->deviceState & DFL_DEVICE_RESET_ISSUED) != 0;
}

// A slot still maps a device that is there.
bool slot_live(const Target_t* pTarget) {
    return pTarget->valid && pTarget->pDevice != nullptr && pTarget->pDevice->valid;
}

bool is_sas(const Device_t* pDevice) {
    return pDevice->deviceType == DFL_DEVICE_TYPE_SAS;
}

void join_sweep(DflRoot_t* pDflRoot, Target_t* pTarget, s32 countdown) {
    pTarget->sweepReady = 0;
    pTarget->sweepAnswered = 0;
    pTarget->sweepCmdIssued = 0;
    pTarget->sweepRetries = 0;
    pTarget->sweepCountdown = countdown;
    dfl_list_insert_tail(&pDflRoot->devmapMgr.sweepList, &pTarget->sweepLink);
}

// Empties the sweep list, clearing every link on it.
void clear_sweep(DflRoot_t* pDflRoot) {
    DflListEntry_t* pHead = &pDflRoot->devmapMgr.sweepList;
    while (dfl_list_remove_head(pHead) != nullptr) {
    }
    dfl_list_init(pHead);
}

// ---- spin-up sweep -----------------------------------------------------------------------------

bool spin_up_attempts_used(const Target_t* pTarget) {
    return pTarget->sweepRetries >= kSpinUpAttempts || pTarget->sweepCountdown < 0;
}

// The target's last answer asked for nothing more, and no reset of the
// device will change that: it is settled, ready or not.
bool spin_up_settled(const Target_t* pTarget) {
    return pTarget->sweepNextCommand == DFL_SWEEP_NONE && !in_hard_reset(pTarget->pDevice);
}

bool spin_up_done(const Target_t* pTarget) {
    return pTarget->sweepReady == 1 || spin_up_attempts_used(pTarget) || spin_up_settled(pTarget);
}

void spin_up_send(DflRoot_t* pDflRoot, Target_t* pTarget) {
    Device_t* pDevice = pTarget->pDevice;
    if (pTarget->sweepNextCommand == DFL_SWEEP_NONE && in_hard_reset(pDevice)) {
        pTarget->sweepNextCommand = DFL_SWEEP_TEST_UNIT_READY;
    }
    if (pTarget->sweepNextCommand != DFL_SWEEP_TEST_UNIT_READY &&
        pTarget->sweepNextCommand != DFL_SWEEP_START_STOP_UNIT) {
        pTarget->sweepRetries++;
        return;
    }
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pIoRequest == nullptr) {
        pTarget->sweepRetries++;
        return;
    }
    u32 result = pTarget->sweepNextCommand == DFL_SWEEP_TEST_UNIT_READY
                     ? dfl_io_sas_internal_test_unit_ready(pDflRoot, pDevice, pIoRequest)
                     : dfl_io_sas_internal_start_stop_unit(pDflRoot, pDevice, pIoRequest);
    if (result != DFL_SUCCESS) {
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        pTarget->sweepRetries++;
        return;
    }
    pTarget->sweepCmdIssued = 1;
}

void spin_up_visit(DflRoot_t* pDflRoot, Target_t* pTarget) {
    if (!slot_live(pTarget) || spin_up_done(pTarget)) {
        dfl_list_remove(&pTarget->sweepLink);
        return;
    }
    if (!pTarget->sweepCmdIssued) {
        spin_up_send(pDflRoot, pTarget);
    } else if (!pTarget->sweepAnswered) {
        osi_delay_us(kSweepWaitUs);
        pTarget->sweepCountdown--;
    } else {
        pTarget->sweepRetries++;
        pTarget->sweepCmdIssued = 0;
        pTarget->sweepAnswered = 0;
    }
}

// ---- flush sweep -------------------------------------------------------------------------------

bool flush_done(const Target_t* pTarget) {
    return pTarget->sweepReady == 1 || pTarget->sweepRetries >= kFlushAttempts ||
           pTarget->sweepCountdown < 0;
}

// SYNCHRONIZE CACHE(10) to a SAS device, FLUSH CACHE (EXT) to any other.
u32 flush_send(DflRoot_t* pDflRoot, Device_t* pDevice, IORequest_t* pIoRequest) {
    if (is_sas(pDevice)) {
        return dfl_io_sas_internal_synchronize_cache_10(pDflRoot, pDevice, pIoRequest);
    }
    return dfl_io_sata_internal_synchronize_cache_10(pDflRoot, pDevice, pIoRequest);
}

// One attempt to send; counts the successful sends of the sweep.
void flush_attempt(DflRoot_t* pDflRoot, Target_t* pTarget, u32* pSends) {
    IORequest_t* pIoRequest = dfl_io_get_iorequest(pDflRoot, nullptr);
    if (pIoRequest == nullptr) {
        // An exhausted pool counts as an attempt, so that a pool that never
        // refills cannot hold the stop path.
        pTarget->sweepRetries++;
        return;
    }
    if (flush_send(pDflRoot, pTarget->pDevice, pIoRequest) != DFL_SUCCESS) {
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        pTarget->sweepRetries++;
    } else {
        pTarget->sweepCmdIssued = 1;
        (*pSends)++;
    }
    if (*pSends % kFlushSendsPerWait == 0) {
        osi_delay_us(kSweepWaitUs);
        dfl_interrupt_poll_all_vectors(pDflRoot);
    }
}

void flush_visit(DflRoot_t* pDflRoot, Target_t* pTarget, u32* pSends) {
    if (!slot_live(pTarget) || flush_done(pTarget)) {
        dfl_list_remove(&pTarget->sweepLink);
        return;
    }
    if (!pTarget->sweepCmdIssued) {
        flush_attempt(pDflRoot, pTarget, pSends);
    } else if (!pTarget->sweepAnswered) {
        pTarget->sweepCountdown--;
        osi_delay_us(kSweepWaitUs);
    } else {
        pTarget->sweepRetries++;
        pTarget->sweepCmdIssued = 0;
        pTarget->sweepAnswered = 0;
    }
}

} // namespace

u32 dfl_sasata_check_all_device_ready(DflRoot_t* pDflRoot) {
    DevmapMgr_t* pMap = &pDflRoot->devmapMgr;
    clear_sweep(pDflRoot);
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            Target_t* pTarget = &pMap->targetMap[p][t];
            if (pTarget->valid && pTarget->pDevice != nullptr && is_sas(pTarget->pDevice) &&
                pTarget->sweepReady != 1) {
                pTarget->sweepNextCommand = DFL_SWEEP_TEST_UNIT_READY;
                join_sweep(pDflRoot, pTarget, kSpinUpCountdown);
            }
        }
    }
    DflListEntry_t* pHead = &pMap->sweepList;
    while (!dfl_list_empty(pHead)) {
        osi_delay_us(kSpinUpPassWaitUs);
        for (DflListEntry_t* p = pHead->flink; p != pHead;) {
            DflListEntry_t* pNext = p->flink;
            dfl_interrupt_poll_all_vectors(pDflRoot);
            spin_up_visit(pDflRoot, sweep_target(p));
            p = pNext;
        }
    }
    // A target whose answer settled it (no medium, an answer of no listed
    // kind) does not hold the first-load gate; one that used up its
    // attempts does, and its device is reset.
    u32 ready = 1;
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            Target_t* pTarget = &pMap->targetMap[p][t];
            if (!slot_live(pTarget) || !is_sas(pTarget->pDevice) || pTarget->sweepReady != 0) {
                continue;
            }
            if (spin_up_settled(pTarget)) {
                DFL_DBG(2,
                        "dfl_sasata_check_all_device_ready: <%d, %d, %d> answers, not ready, "
                        "nothing to send.\n",
                        pTarget->pathId, pTarget->targetId, pTarget->lun);
                continue;
            }
            ready = 0;
            if (spin_up_attempts_used(pTarget) && !in_hard_reset(pTarget->pDevice)) {
                dfl_sasata_hardreset_device(pDflRoot, pTarget->pDevice);
            }
        }
    }
    DFL_DBG(4, "dfl_sasata_check_all_device_ready: result %d.\n", ready);
    return ready;
}

void dfl_sasata_sync_cache_all_devices(DflRoot_t* pDflRoot) {
    DevmapMgr_t* pMap = &pDflRoot->devmapMgr;
    clear_sweep(pDflRoot);
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            Target_t* pTarget = &pMap->targetMap[p][t];
            if (pTarget->valid && pTarget->pDevice != nullptr && pTarget->pDevice->valid == 1) {
                join_sweep(pDflRoot, pTarget, kFlushCountdown);
            }
        }
    }
    DflListEntry_t* pHead = &pMap->sweepList;
    u32 sends = 0;
    for (u32 pass = 0; !dfl_list_empty(pHead); pass++) {
        if (pass == kFlushPassLimit) {
            DFL_DBG(1, "dfl_sasata_sync_cache_all_devices: given up after %u passes.\n", pass);
            clear_sweep(pDflRoot);
            break;
        }
        for (DflListEntry_t* p = pHead->flink; p != pHead;) {
            DflListEntry_t* pNext = p->flink;
            flush_visit(pDflRoot, sweep_target(p), &sends);
            p = pNext;
        }
        dfl_interrupt_poll_all_vectors(pDflRoot);
    }
}

// ---- BIOS-consistent numbering -----------------------------------------------------------------

#if !DFL_DUMP_BUILD

// The BIOS's disks become binding records; then every valid record, the
// registry's as much as the BIOS's, reserves its slot, so that a disk
// configured at a slot lands there even when the BIOS block is unreadable.
u32 dfl_sasata_support_bios_consistent_binding(DflRoot_t* pDflRoot) {
    u32 status = dfl_config_ioctl_get_bios_sas_info(pDflRoot);
    if (status != DFL_SUCCESS) {
        DFL_DBG(1, "dfl_sasata_support_bios_consistent_binding: status=%x\n", status);
    }
    dfl_config_apply_binding_records(pDflRoot);
    return status == DFL_SUCCESS ? DFL_SUCCESS : DFL_FAILURE;
}

namespace {

// The device on the port that its remote address names: the directly
// attached one.
bool is_attached(const Port_t* pPort, const Device_t* pDevice) {
    return pDevice->sasAddrHi == pPort->sasRemoteAddressHi &&
           pDevice->sasAddrLo == pPort->sasRemoteAddressLo;
}

void map_device(DflRoot_t* pDflRoot, Device_t* pDevice, const char* pWhat) {
    Target_t* pTarget = dfl_devmap_add_to_target(pDflRoot, pDevice);
    DFL_DBG(3, "dfl_sasata_remap_port_devices: %s, addr = 0x%08x %08x, <%d, %d, %d>.\n", pWhat,
            pDevice->sasAddrHi, pDevice->sasAddrLo, pTarget != nullptr ? pTarget->pathId : 0xFF,
            pTarget != nullptr ? pTarget->targetId : 0xFF,
            pTarget != nullptr ? pTarget->lun : 0xFF);
}

void map_attached(DflRoot_t* pDflRoot, Port_t* pPort, const char* pWhat) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (is_attached(pPort, pDevice)) {
            map_device(pDflRoot, pDevice, pWhat);
        }
    }
}

expander_t* walk_expander(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, expander_t, remapLink);
}

// One expander, phy by phy: its end devices are mapped, the expanders
// behind it queued; one already met (the one above it) is passed over. A
// phy number from the expander's records indexes a table as large as the
// numbers it can hold.
void remap_expander(DflRoot_t* pDflRoot, DflListEntry_t* pQueue, expander_t* pExpander) {
    constexpr u32 kPhyTable = 256;
    Device_t* byPhy[kPhyTable];
    osi_memset(byPhy, 0, sizeof(byPhy));
    DflListEntry_t* pHead = &pExpander->attachedDevices;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = DFL_CONTAINER_OF(p, Device_t, siblingLink);
        if (pDevice->attachedPhyId < kPhyTable) {
            byPhy[pDevice->attachedPhyId] = pDevice;
        }
    }
    u32 phys = pExpander->pDevice != nullptr ? pExpander->pDevice->numberOfPhys : 0;
    for (u32 phy = 0; phy < phys && phy < kPhyTable; phy++) {
        Device_t* pDevice = byPhy[phy];
        if (pDevice == nullptr) {
            DFL_DBG(3, "dfl_sasata_remap_port_devices: phy mapping index = [%d], skiped.\n", phy);
        } else if (pDevice->initiatorProtocols == (DFL_PROTOCOL_SSP | DFL_PROTOCOL_SMP) &&
                   pDevice->targetProtocols == 0) {
            DFL_DBG(3, "dfl_sasata_remap_port_devices: HBA, phy mapping index = [%d], skiped.\n",
                    phy);
        } else if (!dfl_sasata_is_expander_type(pDevice->SASSpecDeviceType)) {
            map_device(pDflRoot, pDevice, "add end device");
        } else if (pDevice->expander != nullptr && dfl_list_linked(&pDevice->expander->remapLink)) {
            DFL_DBG(3, "dfl_sasata_remap_port_devices: found upper expander device, skip.\n");
        } else if (pDevice->expander != nullptr) {
            DFL_DBG(3, "dfl_sasata_remap_port_devices: add expander device.\n");
            dfl_list_insert_tail(pQueue, &pDevice->expander->remapLink);
        }
    }
}

// Breadth first from the port's expander. An expander met twice (a second
// way to it) is walked once, so that its devices are mapped once.
void remap_behind_expander(DflRoot_t* pDflRoot, Port_t* pPort) {
    Device_t* pRoot = nullptr;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead && pRoot == nullptr; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (is_attached(pPort, pDevice)) {
            pRoot = pDevice;
        }
    }
    if (pRoot == nullptr || pRoot->expander == nullptr) {
        return;
    }
    DflListEntry_t queue;
    DflListEntry_t visited;
    dfl_list_init(&queue);
    dfl_list_init(&visited);
    dfl_list_insert_tail(&queue, &pRoot->expander->remapLink);
    while (!dfl_list_empty(&queue)) {
        expander_t* pExpander = walk_expander(queue.flink);
        remap_expander(pDflRoot, &queue, pExpander);
        dfl_list_remove(&pExpander->remapLink);
        dfl_list_insert_tail(&visited, &pExpander->remapLink);
    }
    while (dfl_list_remove_head(&visited) != nullptr) {
    }
}

} // namespace

void dfl_sasata_remap_port_devices(DflRoot_t* pDflRoot, Port_t* pPort) {
    DFL_DBG(3, "dfl_sasata_remap_port_devices: start, port[%d], remote addr = 0x%08x %08x.\n",
            pPort->portIndex, pPort->sasRemoteAddressHi, pPort->sasRemoteAddressLo);
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        dfl_sasata_device_of_port_link(p)->pTarget = nullptr;
    }
    if (pPort->nativeSATAMode == 1) {
        map_attached(pDflRoot, pPort, "directly attached SATA device add");
    } else if (pPort->directAttatchedSASEndDevice == 1) {
        map_attached(pDflRoot, pPort, "directly attached SAS device add");
    } else {
        remap_behind_expander(pDflRoot, pPort);
    }
    DFL_DBG(3, "dfl_sasata_remap_port_devices: end, port[%d].\n", pPort->portIndex);
}

namespace {

bool listed(Port_t* const* ppPorts, u32 count, const Port_t* pPort) {
    for (u32 i = 0; i < count; i++) {
        if (ppPorts[i] == pPort) {
            return true;
        }
    }
    return false;
}

// A valid port whose links are all down (waiting for its link or its reset)
// gives no phy to the rebuild's order, but its devices are still
// registered, and a port that comes back does not map them again: they
// take their slots after those of the ports the phys give.
void remap_ports_without_links(DflRoot_t* pDflRoot, Port_t* const* ppVisited, u32 visited) {
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        Port_t* pPort = &pDflRoot->sasataMgr.habPorts[i];
        if (pPort->valid && !listed(ppVisited, visited, pPort)) {
            DFL_DBG(3,
                    "dfl_sasata_remap_devices_to_devmap: port[%d] has no link up, its devices "
                    "after the others.\n",
                    pPort->portIndex);
            dfl_sasata_remap_port_devices(pDflRoot, pPort);
        }
    }
}

} // namespace

void dfl_sasata_remap_devices_to_devmap(DflRoot_t* pDflRoot) {
    DFL_DBG(3, "dfl_sasata_remap_devices_to_devmap: devmap rebuild start.\n.");
    dfl_sasata_discovery_print_devicemap(pDflRoot);
    dfl_config_memory_initialize(pDflRoot);
    dfl_devmap_reset(pDflRoot);
    dfl_config_apply_binding_records(pDflRoot);
    // No device keeps a slot the reset took from it, also on a port that
    // the rebuild does not visit.
    DflListEntry_t* pDevices = &pDflRoot->sasataMgr.deviceList;
    for (DflListEntry_t* p = pDevices->flink; p != pDevices; p = p->flink) {
        DFL_CONTAINER_OF(p, Device_t, deviceListLink)->pTarget = nullptr;
    }
    Port_t* ports[DFL_MAX_PHYS];
    u32 portCount = 0;
    for (u32 phy = 0; phy < DFL_MAX_PHYS; phy++) {
        const Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phy];
        Port_t* pPort = pPhy->pPort;
        if (!pPhy->phyUp || pPort == nullptr) {
            continue;
        }
        if (!listed(ports, portCount, pPort)) {
            ports[portCount++] = pPort;
        }
    }
    for (u32 i = 0; i < portCount; i++) {
        if (ports[i]->valid) {
            dfl_sasata_remap_port_devices(pDflRoot, ports[i]);
        }
    }
    remap_ports_without_links(pDflRoot, ports, portCount);
    DFL_DBG(3, "dfl_sasata_remap_devices_to_devmap: devmap rebuild successs.\n.");
    dfl_sasata_discovery_print_devicemap(pDflRoot);
}

#endif

DFL_END
