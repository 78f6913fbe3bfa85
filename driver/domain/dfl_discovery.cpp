// The discovery state machine of one port.
#include "domain/dfl_discovery.h"

#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_discovery_timer.h"
#include "domain/dfl_expander_walk.h"
#include "domain/dfl_phy_control.h"
#include "domain/dfl_route_config.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "management/dfl_mem_trace.h"

// Runs discovery on one port in two stages, first SAS and then SATA, and works out whether the
// device map has changed. dfl_sasata_discover_start clears the marks of the last run and picks a
// stage from discoveryOption and discoveryType. When the SAS stage succeeds,
// dfl_sasata_sas_discover_done switches the type to SATA and calls the dispatcher again, so a
// whole run passes through it twice. A full run marks the devices it sees in valid, a dynamic run
// in dynamicValid, which lets the rebuild compare the new picture with the old one. The progress
// is kept in the Port_t, because a stage may return before the run is over.
DFL_BEGIN

namespace {

// Abort states: no code stores them, but every stage entry gives up on them.
constexpr u32 kDiscoveryStateAbort3 = 3;
constexpr u32 kDiscoveryStateAbort4 = 4;
// discoveryStatus
constexpr u32 kStatusReset = 0;
// Set by dfl_sasata_discovery_mark_ended, for a run that completed as well as for one that was
// aborted.
constexpr u32 kStatusEnded = 2;
// Opens the SATA stage: start_sata_stage refuses any other status, so the SAS stage has to end
// through dfl_sasata_sas_discover_done first.
constexpr u32 kStatusSasDone = 4;

#if DFL_DUMP_BUILD
// In microseconds, so the walk is given one second before completions are polled.
constexpr u32 kDumpWalkWaitUs = 1000000;
#endif

// Empties the list but leaves the records that hold the links alone; an expander taken off a queue
// here is still in the manager's expanderList.
void unlink_all(DflListEntry_t* pHead) {
    while (dfl_list_remove_head(pHead) != nullptr) {
    }
}

void print_device(const char* pCaller, const Device_t* pDevice) {
    DFL_DBG(3, "%s: sasAddress = 0x%08x %08x, valid = %d, dynamicValid = %d\n", pCaller,
            pDevice->sasAddrHi, pDevice->sasAddrLo, pDevice->valid, pDevice->dynamicValid);
}

// Every device of the port is to be seen again by a SAS stage; the directly
// attached one (by sasAddrHi/sasAddrLo) is returned.
Device_t* prepare_devices(Port_t* pPort) {
    Device_t* pAttached = nullptr;
    bool sas = pPort->discovery.discoveryType == DFL_DISCOVERY_TYPE_SAS;
    bool full = pPort->discoveryOption == DFL_DISCOVERY_OPTION_FULL;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    // The loop goes on after the attached device is found, because the marks of the remaining
    // devices have to be cleared as well.
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (pAttached == nullptr && pDevice->sasAddrHi == pPort->sasRemoteAddressHi &&
            pDevice->sasAddrLo == pPort->sasRemoteAddressLo) {
            DFL_DBG(3, "dfl_sasata_discover_start : find the device. \n");
            pAttached = pDevice;
        }
        // The SATA stage of the same run still needs the marks the SAS stage has just set:
        // first_sata_device picks devices by them. On this second pass the loop therefore just
        // looks for the attached device.
        if (!sas) {
            continue;
        }
        // With these flags left set, dfl_sasata_expander_device_add would take the expander for
        // one already handled in this run and not queue it, and the walk would find an empty
        // queue.
        if (pDevice->expander != nullptr) {
            pDevice->expander->inDiscovery = 0;
            pDevice->expander->discovered = 0;
            pDevice->expander->linkCount = 0;
        }
        if (full) {
            DFL_DBG(4, "dfl_sasata_discover_start: Full discovery, initialize pDevice->valid\n");
            pDevice->valid = 0;
        } else {
            // valid keeps the result of the previous run, which the rebuild compares with
            // dynamicValid to tell new devices from known ones.
            pDevice->dynamicValid = 0;
        }
    }
    return pAttached;
}

// Drops what an earlier run left of its route configuration. It is called for the SAS stage alone,
// since furtherConfigList has to last through the SATA stage until dfl_sasata_sata_discover_done
// reads it.
void reset_route_config(Port_t* pPort) {
    pPort->routingConfig.pCurrentConfiguringExp = nullptr;
    unlink_all(&pPort->routingConfig.routeSourceExpList);
    unlink_all(&pPort->routingConfig.furtherConfigList);
}

u32 start_sata_stage(DflRoot_t* pDflRoot, Port_t* pPort, bool dynamic) {
    if (pPort->discovery.discoveryStatus != kStatusSasDone) {
        DFL_DBG(3, "dfl_sasata_discover_start : should not be exetuted\n");
        DFL_DBG(3, "dfl_sasata_discover_start : discoveryStatus = %d\n",
                pPort->discovery.discoveryStatus);
        return 1;
    }
#if DFL_DUMP_BUILD
    (void)dynamic;
    // The dump build has no dynamic stage; dfl_sasata_discover_start has already turned away
    // options other than full.
    return dfl_sasata_sata_full_discover(pDflRoot, pPort);
#else
    return dynamic ? dfl_sasata_sata_dynamic_discover(pDflRoot, pPort)
                   : dfl_sasata_sata_full_discover(pDflRoot, pPort);
#endif
}

// The stage the port's option and type name; *pTraced says whether the
// start is written to the memory trace.
u32 dispatch_stage(DflRoot_t* pDflRoot, Port_t* pPort, bool* pTraced) {
    u32 type = pPort->discovery.discoveryType;
    switch (pPort->discoveryOption) {
        case DFL_DISCOVERY_OPTION_FULL:
            if (type == DFL_DISCOVERY_TYPE_SAS) {
                return dfl_sasata_sas_full_discover(pDflRoot, pPort);
            }
            if (type == DFL_DISCOVERY_TYPE_SATA) {
                return start_sata_stage(pDflRoot, pPort, false);
            }
            DFL_DBG(3, "dfl_sasata_discover_start : undefined discovery type. \n");
            *pTraced = false;
            return 1;
#if !DFL_DUMP_BUILD
        case DFL_DISCOVERY_OPTION_DYNAMIC:
            if (type == DFL_DISCOVERY_TYPE_SAS) {
                return dfl_sasata_sas_dynamic_discover(pDflRoot, pPort);
            }
            if (type == DFL_DISCOVERY_TYPE_SATA) {
                return start_sata_stage(pDflRoot, pPort, true);
            }
            DFL_DBG(3, "dfl_sasata_discover_start : undefined device type. \n");
            *pTraced = false;
            return 1;
        case DFL_DISCOVERY_OPTION_ABORT:
            DFL_DBG(3, "dfl_sasata_discover_start : DFL_DISCOVERY_OPTION_ABORT. \n");
            // pTraced stays true here, so this request is written to the trace although no stage
            // runs, unlike the undefined options and types.
            return 1;
#endif
        default:
            DFL_DBG(3, "dfl_sasata_discover_start : undefined discover option. \n");
            *pTraced = false;
            return 1;
    }
}

// The SAS record of the directly attached device; a SATA record holds no
// SAS device data and is never it.
Device_t* find_attached_sas_device(Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        const SasDeviceData_t& data = pDevice->sasDeviceData;
        // Compares the address held in the SAS device data, while prepare_devices uses sasAddrHi
        // and sasAddrLo; the type test comes first because that data has a meaning for SAS records
        // only.
        if (pDevice->deviceType == DFL_DEVICE_TYPE_SAS &&
            data.sasAddress.sasAddressHi == pPort->sasRemoteAddressHi &&
            data.sasAddress.sasAddressLo == pPort->sasRemoteAddressLo) {
            return pDevice;
        }
    }
    return nullptr;
}

// A directly attached SSP end device is let spin up on the port's lowest phy.
void notify_spinup(DflRoot_t* pDflRoot, Port_t* pPort) {
    for (u32 phy = 0; phy < DFL_MAX_PHYS; phy++) {
        if (pPort->phyMap[phy] == 1) {
            dfl_sasata_phy_notify_spinup(pDflRoot, pPort->attachedIdentify, phy);
            return;
        }
    }
}

// The first expander queued for the walk becomes the current one and the
// walk begins; an empty queue ends the SAS stage.
u32 begin_walk(DflRoot_t* pDflRoot, Port_t* pPort, const char* pCaller, u32 emptyResult) {
    DflListEntry_t* pHead = &pPort->discovery.discoveringExpanderlist;
    // The queue can be empty although an expander was just added: dfl_sasata_expander_device_add
    // returns a record already marked inDiscovery or discovered without queueing it. emptyResult
    // lets the two kinds of run report this differently, 1 for a full run and 0 for a dynamic one.
    if (dfl_list_empty(pHead)) {
        DFL_DBG(3, "%s: no expander in discoveringExpanderlist.\n", pCaller);
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 0);
        return emptyResult;
    }
    // The expander is looked at, not taken off: it stays at the head of the queue while it is the
    // current one.
    pPort->discovery.pCurrentExpander = DFL_CONTAINER_OF(pHead->flink, expander_t, discoveringLink);
    u32 result = dfl_sasata_smp_walk_report_general(pDflRoot, pPort);
#if DFL_DUMP_BUILD
    // No interrupt: the walk runs within this call, answer by answer.
    if (result == 0) {
        osi_delay_us(kDumpWalkWaitUs);
        osi_poll_completions_h(pDflRoot, nullptr);
    }
#endif
    return result;
}

// Each wait starts with a retry count of zero, set before the timer is armed. In the dump build no
// timer is armed and only the count is reset.
void wait_for_registration(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    pPort->discovery.deviceRegistrationRetries = 0;
#if DFL_DUMP_BUILD
    (void)pDflRoot;
    (void)pDevice;
#else
    dfl_sasata_device_registration_timer(pDflRoot, pPort, pDevice);
#endif
}

// Matches by port and SAS address rather than by Device_t pointer, so an expander that comes back
// under another device record gets its old expander_t again. Records without an owner are passed
// over.
expander_t* find_expander(DflRoot_t* pDflRoot, const Port_t* pPort, const Device_t* pDevice) {
    DflListEntry_t* pHead = &pDflRoot->sasataMgr.expanderList;
    const SasDeviceData_t& wanted = pDevice->sasDeviceData;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        expander_t* pExpander = DFL_CONTAINER_OF(p, expander_t, expanderListLink);
        const Device_t* pOwner = pExpander->pDevice;
        if (pOwner != nullptr && pOwner->pPortContext == pPort &&
            pOwner->deviceType == DFL_DEVICE_TYPE_SAS &&
            pOwner->sasDeviceData.sasAddress.sasAddressHi == wanted.sasAddress.sasAddressHi &&
            pOwner->sasDeviceData.sasAddress.sasAddressLo == wanted.sasAddress.sasAddressLo) {
            return pExpander;
        }
    }
    return nullptr;
}

// Moves a record from the free pool to expanderList, where find_expander can see it from then on,
// and returns null when the pool is empty. The record uses poolLink in the one list and
// expanderListLink in the other. The caller still has to set pDevice and inDiscovery.
expander_t* take_free_expander(DflRoot_t* pDflRoot) {
    SasataMgr_t* pSasataMgr = &pDflRoot->sasataMgr;
    DflListEntry_t* pLink = dfl_list_remove_head(&pSasataMgr->freeExpanderList);
    if (pLink == nullptr) {
        return nullptr;
    }
    expander_t* pExpander = DFL_CONTAINER_OF(pLink, expander_t, poolLink);
    // dfl_sasata_expander_device_add removes discoveringLink from its list before it queues the
    // record, even the first time, so the link must be in a defined state by then.
    dfl_list_clear_link(&pExpander->discoveringLink);
    dfl_list_clear_link(&pExpander->routeSourceLink);
    dfl_list_clear_link(&pExpander->furtherConfigLink);
    dfl_list_init(&pExpander->attachedDevices);
    pExpander->expanderChangeCount = 0;
    pExpander->linkCount = 0;
    pExpander->upstreamExpander = nullptr;
#if DFL_DUMP_BUILD
    constexpr u32 kRoutingIndexes = 64;
#else
    constexpr u32 kRoutingIndexes = DFL_ARRAY_SIZE(pExpander->routingIndex);
#endif
    for (u32 i = 0; i < kRoutingIndexes; i++) {
        pExpander->routingIndex[i] = 0;
    }
    dfl_list_insert_tail(&pSasataMgr->expanderList, &pExpander->expanderListLink);
    return pExpander;
}

} // namespace

// ---- the dispatcher ----------------------------------------------------------------------------

u32 dfl_sasata_discover_start(DflRoot_t* pDflRoot, Port_t* pPort) {
#if DFL_DUMP_BUILD
    DFL_DBG(3, "dfl_sasata_discover_start_h : start. \n");
    if (pPort == nullptr || pPort->discoveryOption != DFL_DISCOVERY_OPTION_FULL) {
        return 1;
    }
#else
    DFL_DBG(3, "dfl_sasata_discover_start : start. \n");
    if (pPort == nullptr) {
        return 1;
    }
#endif
    // An abort may itself start a new dynamic run when a change is pending; the caller gets 1 in
    // either case.
    if (!dfl_sasata_discovery_guard_ok(pPort)) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    Device_t* pAttached = prepare_devices(pPort);
    if (pPort->discovery.discoveryType == DFL_DISCOVERY_TYPE_SAS) {
        reset_route_config(pPort);
    }
    if (pAttached == nullptr) {
        DFL_DBG(3, "dfl_sasata_discover_start : cannot find the matched device in deviceList.. \n");
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    // The trace tells the run as it was asked for, whatever the stage changed.
    u32 option = pPort->discoveryOption;
    // Copied before the stage runs, because the stage can finish the whole run within this call.
    // For a directly attached end device, dfl_sasata_sas_discover_done sets discoveryType to SATA
    // before dispatch_stage returns, and an error path removes devices, so neither the port nor
    // pAttached is read again for the trace.
    u32 deviceId = pAttached->deviceId;
    u32 deviceType = pAttached->deviceType;
    u32 type = pPort->discovery.discoveryType;
    DFL_DBG(3,
            "dfl_sasata_discover_start : discoveryOption = %d, deviceId = %d, deviceType = %d, "
            "discoveryType = %d\n",
            option, deviceId, deviceType, type);
    bool traced = true;
    u32 result = dispatch_stage(pDflRoot, pPort, &traced);
    // The entry is written after the stage returns. When the SAS stage goes straight on into the
    // SATA stage, the nested call writes its entry first and the SAS entry follows it.
    if (traced) {
        dfl_config_trace_discover_start(pDflRoot, option, deviceId, deviceType, type);
    }
    return result;
}

// ---- the SAS stage -----------------------------------------------------------------------------

namespace {

// From the directly attached device: an end device ends the stage, an
// expander is queued and walked. A dynamic run marks the device seen again;
// without an expander record it ends as an abort, leaving the devices as
// they are.
u32 sas_stage(DflRoot_t* pDflRoot, Port_t* pPort, bool dynamic, const char* pCaller) {
    DFL_DBG(3, "%s: start.\n", pCaller);
    DFL_DBG(3, "%s: start.\n", pCaller);
    if (!dfl_sasata_discovery_guard_ok(pPort)) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    DFL_DBG(3, "%s: sasRemoteAddress = 0x%08x %08x\n", pCaller, pPort->sasRemoteAddressHi,
            pPort->sasRemoteAddressLo);
    // The stage looks the device up itself instead of getting it from the dispatcher, and here it
    // must be a SAS record: the dispatcher's match may be of another type, and then the run is
    // aborted.
    Device_t* pDevice = find_attached_sas_device(pPort);
    if (pDevice == nullptr) {
        DFL_DBG(3, "%s:cannot  find the device.\n", pCaller);
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    // From here on dfl_sasata_discover_again does not start a second run but notes the change in
    // rediscoverPending. The state stays STARTED while the stage waits for a registration or for
    // SMP answers.
    pPort->discoveryState = DFL_DISCOVERY_STATE_STARTED;
    if (dynamic) {
        DFL_DBG(3, "dfl_sasata_sas_dynamicl_discover: find the device.\n");
        pDevice->dynamicValid = 1;
    } else {
        pDevice->valid = 1;
    }
    // In this mode there is neither a spin-up notice nor an expander to walk, so the SAS stage
    // ends at once and the SATA stage follows. The results differ by kind of run, 1 for dynamic
    // and 0 for full, although both have gone on.
    if (pPort->nativeSATAMode) {
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 0);
        return dynamic ? 1 : 0;
    }
    notify_spinup(pDflRoot, pPort);
    // Comes before the expander test, so no walk starts through a device that is not yet
    // registered. The 1 returned here means that the stage is waiting, not that the run has ended.
    if (!pDevice->registered) {
        DFL_DBG(3, "%s:pDevice->registered == FALSE .\n", pCaller);
        wait_for_registration(pDflRoot, pPort, pDevice);
        return 1;
    }
    if (!dfl_sasata_is_expander_type(pDevice->SASSpecDeviceType)) {
        DFL_DBG(3, "%s: end device.\n", pCaller);
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 0);
        return 0;
    }
    if (dfl_sasata_expander_device_add(pDflRoot, pPort, pDevice) == nullptr) {
        DFL_DBG(3, "%s: expander add failed.\n", pCaller);
        if (dynamic) {
            dfl_sasata_discover_abort(pDflRoot, pPort);
        } else {
            // Any flag other than 0 takes the error path of dfl_sasata_sas_discover_done: the
            // port's devices are removed and the SATA stage is not started.
            dfl_sasata_sas_discover_done(pDflRoot, pPort, 2);
        }
        return 1;
    }
    return begin_walk(pDflRoot, pPort, pCaller, dynamic ? 0 : 1);
}

} // namespace

u32 dfl_sasata_sas_full_discover(DflRoot_t* pDflRoot, Port_t* pPort) {
    return sas_stage(pDflRoot, pPort, false, "dfl_sasata_sas_full_discover");
}

#if !DFL_DUMP_BUILD
u32 dfl_sasata_sas_dynamic_discover(DflRoot_t* pDflRoot, Port_t* pPort) {
    return sas_stage(pDflRoot, pPort, true, "dfl_sasata_sas_dynamic_discover");
}
#endif

// Finds or creates the expander_t of a device and queues it for the walk. It returns null for a
// missing port or device or when the pool is empty. A non-null result does not mean that the
// expander was queued now, since one already handled in this run is returned unchanged.
expander_t* dfl_sasata_expander_device_add(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    if (pPort == nullptr || pDevice == nullptr) {
        return nullptr;
    }
    expander_t* pExpander = find_expander(pDflRoot, pPort, pDevice);
    DFL_DBG(4, "dfl_sasata_expander_device_add: bDeviceAdded = %s.\n",
            pExpander != nullptr ? "TRUE" : "FALSE");
    // An expander can be reached more than once in a run. Queueing it again would walk it twice,
    // so the marks cleared by prepare_devices at the start of the SAS stage decide.
    if (pExpander != nullptr && (pExpander->inDiscovery || pExpander->discovered)) {
        DFL_DBG(4,
                "dfl_sasata_expander_device_add: This expander is underdiscovering                 "
                "or has been discoverd\n");
        DFL_DBG(4, "dfl_sasata_expander_device_add: sasAddress = 0x%08x %08x\n", pDevice->sasAddrHi,
                pDevice->sasAddrLo);
        return pExpander;
    }
    if (pExpander == nullptr) {
        pExpander = take_free_expander(pDflRoot);
        if (pExpander == nullptr) {
            DFL_DBG(2, "dfl_sasata_expander_device_add: no expander_t data structures left.\n");
            return nullptr;
        }
    }
    // Both directions are set again even for a record that was found, as the match went by address
    // and pDevice may be a different record from the one it had.
    pExpander->pDevice = pDevice;
    pDevice->expander = pExpander;
    pExpander->inDiscovery = 1;
    // The link may still sit in a queue; taking it out first keeps one link from being inserted
    // twice, which would corrupt the list.
    dfl_list_remove(&pExpander->discoveringLink);
    dfl_list_insert_tail(&pPort->discovery.discoveringExpanderlist, &pExpander->discoveringLink);
    DFL_DBG(4, "dfl_sasata_expander_device_add: pExpander = %p, sasAddress = 0x%08x %08x\n",
            static_cast<void*>(pExpander), pDevice->sasAddrHi, pDevice->sasAddrLo);
    return pExpander;
}

// ---- the SATA stage ----------------------------------------------------------------------------

namespace {

// The first SATA device of the port marked seen by this kind of run.
Device_t* first_sata_device(Port_t* pPort, bool dynamic, const char* pCaller) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        print_device(pCaller, pDevice);
        // Each kind of run reads the mark it writes itself. In a dynamic run valid still describes
        // the run before, so a device that has since gone could show 1 there.
        u8 seen = dynamic ? pDevice->dynamicValid : pDevice->valid;
        if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && seen == 1) {
            return pDevice;
        }
    }
    return nullptr;
}

u32 sata_stage(DflRoot_t* pDflRoot, Port_t* pPort, bool dynamic, const char* pCaller) {
    DFL_DBG(3, "%s: start.\n", pCaller);
    DFL_DBG(3, "%s: start.\n", pCaller);
    if (!dfl_sasata_discovery_guard_ok(pPort)) {
        DFL_DBG(3, "%s: discover abort.\n", pCaller);
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    pPort->discoveryState = DFL_DISCOVERY_STATE_STARTED;
    Device_t* pDevice = first_sata_device(pPort, dynamic, pCaller);
    if (pDevice == nullptr) {
        DFL_DBG(4, "%s: no sata device found in the device list.\n", pCaller);
        // Without a SATA device there is no answer to wait for, so the run is completed here,
        // including the rebuild of the device map.
        dfl_sasata_sata_discover_done(pDflRoot, pPort, 0);
        return 0;
    }
    // The answer goes on with the stage; a device that cannot be asked is
    // passed over.
    u32 result = dfl_sasata_smp_request_start(pDflRoot, pDevice, SMP_REPORT_PHY_SATA);
    if (result != 0) {
        DFL_DBG(2, "%s: REPORT PHY SATA not sent (%u), next device.\n", pCaller, result);
        dfl_sasata_smp_report_phy_sata_next(pDflRoot, pPort, pDevice);
    }
    // A full run outside native SATA mode returns 0 even when the request was not sent, as the
    // stage has moved on to the next device; the other cases hand back the send result. With a
    // result of 1, a full run returns 0 and a dynamic run 1.
    return dynamic || pPort->nativeSATAMode ? result : 0;
}

} // namespace

u32 dfl_sasata_sata_full_discover(DflRoot_t* pDflRoot, Port_t* pPort) {
    return sata_stage(pDflRoot, pPort, false, "dfl_sasata_sata_full_discover");
}

#if !DFL_DUMP_BUILD
u32 dfl_sasata_sata_dynamic_discover(DflRoot_t* pDflRoot, Port_t* pPort) {
    return sata_stage(pDflRoot, pPort, true, "dfl_sasata_sata_dynamic_discover");
}
#endif

// ---- stage ends --------------------------------------------------------------------------------

void dfl_sasata_sas_discover_done(DflRoot_t* pDflRoot, Port_t* pPort, u32 flag) {
    DFL_DBG(4, "dfl_sasata_sas_discover_done: SAS discovery done with flag=0x%0x\n", flag);
    if (pPort == nullptr) {
        return;
    }
    // Must be set before the dispatcher is called below, because start_sata_stage checks it. The
    // current expander and the queue are cleared on success and on error alike, so nothing of the
    // walk is left for the next stage or run.
    pPort->discovery.discoveryStatus = kStatusSasDone;
    pPort->discovery.pCurrentExpander = nullptr;
    unlink_all(&pPort->discovery.discoveringExpanderlist);
    if (flag != 0) {
        DFL_DBG(3, "dfl_sasata_sas_discover_done: Error; Clean up\n");
        dfl_sasata_discovery_remove_devices(pDflRoot, pPort);
        osi_cb_discovery_done(pDflRoot);
        return;
    }
    DFL_DBG(3, "dfl_sasata_sas_discover_done: Success; Calling sata discovery\n");
    // discoveryOption is left as it is, so a full SAS stage is followed by a full SATA stage and a
    // dynamic one by a dynamic one.
    pPort->discovery.discoveryType = DFL_DISCOVERY_TYPE_SATA;
    dfl_sasata_discover_start(pDflRoot, pPort);
}

void dfl_sasata_sata_discover_done(DflRoot_t* pDflRoot, Port_t* pPort, u32 flag) {
    DFL_DBG(4, "dfl_sasata_sata_discover_done: SATA discovery done with flag=0x%08x\n", flag);
    if (pPort == nullptr) {
        return;
    }
    if (flag != 0) {
        DFL_DBG(4, "dfl_sasata_sata_discover_done: Failed\n");
        dfl_sasata_discovery_remove_devices(pDflRoot, pPort);
        osi_cb_discovery_done(pDflRoot);
        return;
    }
    DFL_DBG(4, "dfl_sasata_sata_discover_done: Success, rebuild the device map now\n");
    // Needed before a possible restart: the restarted run is dynamic and finds these devices with
    // valid already 1, so it would not count them as new. devmapChanged, set here, survives the
    // restart. A dynamic run must not rebuild here, because its rebuild clears dynamicValid and a
    // second one would then remove all of the port's devices.
    if (pPort->discoveryOption == DFL_DISCOVERY_OPTION_FULL) {
        dfl_sasata_discovery_rebuild_devicemap(pDflRoot, pPort);
    }
    Discovery_t* pDiscovery = &pPort->discovery;
    // A change arrived while the run was going on, so its result may be out of date. This branch
    // leaves before the run is marked ended and before osi_cb_discovery_done.
    if (pDiscovery->rediscoverPending == 1) {
        DFL_DBG(4, "dfl_sasata_sata_discover_done: Broadcast change happened during discovery,  "
                   "           trigger discovery again\n");
        dfl_sasata_discover_restart_dynamic(pDflRoot, pPort);
        return;
    }
    dfl_sasata_discovery_mark_ended(pPort);
    // For a full run this repeats the check above with the same outcome; for a dynamic run it is
    // the one rebuild, which takes over the new marks and removes the devices that were not seen.
    dfl_sasata_discovery_rebuild_devicemap(pDflRoot, pPort);
    if (pDiscovery->devmapChanged == 1) {
#if !DFL_DUMP_BUILD
        dfl_sasata_notify_buschange_timer(pDflRoot, pPort, 0);
#endif
        pDiscovery->notifyBuschangeRetries = 0;
    }
    osi_cb_discovery_done(pDflRoot);
    // Expanders left for further configuration are dealt with after the run has been reported as
    // done, starting with the first. The source list is emptied beforehand so that no entries of
    // the finished run are carried into this pass.
    DflListEntry_t* pFurther = &pPort->routingConfig.furtherConfigList;
    if (!dfl_list_empty(pFurther)) {
        unlink_all(&pPort->routingConfig.routeSourceExpList);
        dfl_sasata_smp_further_config_start(
            pDflRoot, DFL_CONTAINER_OF(pFurther->flink, expander_t, furtherConfigLink));
    }
}

// The port's state is brought up to date before the first-load gate looks
// at it: an abort that ends the last first discovery opens the gate.
void dfl_sasata_discover_abort(DflRoot_t* pDflRoot, Port_t* pPort) {
    DFL_DBG(4, "dfl_sasata_discover_abort: started.\n");
    if (pPort == nullptr) {
        return;
    }
    unlink_all(&pPort->discovery.discoveringExpanderlist);
    // The restart clears rediscoverPending, so if the new run is aborted too, with no further
    // change noted, it falls through to dfl_sasata_discovery_end instead of restarting again.
    if (pPort->valid && pPort->discovery.rediscoverPending == 1 && pPort->portState == PORT_VALID) {
        DFL_DBG(3, "dfl_sasata_discover_abort: Trigger discovery again\n");
        osi_cb_discovery_done(pDflRoot);
        dfl_sasata_discover_restart_dynamic(pDflRoot, pPort);
        return;
    }
    dfl_sasata_discovery_end(pDflRoot, pPort);
}

bool dfl_sasata_discovery_guard_ok(const Port_t* pPort) {
    return pPort->valid == 1 && pPort->discoveryState != kDiscoveryStateAbort3 &&
           pPort->discoveryState != kDiscoveryStateAbort4;
}

// Also drops a pending rediscovery, so a caller that wants to honour one has to test
// rediscoverPending before this call, as dfl_sasata_sata_discover_done and
// dfl_sasata_discover_abort do.
void dfl_sasata_discovery_mark_ended(Port_t* pPort) {
    pPort->discovery.rediscoverPending = 0;
    pPort->discovery.discoveryStatus = kStatusEnded;
    pPort->discoveryState = DFL_DISCOVERY_STATE_COMPLETED;
}

void dfl_sasata_discovery_end(DflRoot_t* pDflRoot, Port_t* pPort) {
    dfl_sasata_discovery_mark_ended(pPort);
    osi_cb_discovery_done(pDflRoot);
}

// Puts the port back to the start of a SAS stage before entering the dispatcher. IDLE replaces an
// abort state that the guard would reject, and the SAS type makes prepare_devices clear the
// dynamicValid marks. devmapChanged is not touched, so a change found earlier is still reported.
u32 dfl_sasata_discover_restart_dynamic(DflRoot_t* pDflRoot, Port_t* pPort) {
    pPort->discovery.discoveryStatus = kStatusReset;
    pPort->discoveryState = DFL_DISCOVERY_STATE_IDLE;
    pPort->discovery.rediscoverPending = 0;
    pPort->discoveryOption = DFL_DISCOVERY_OPTION_DYNAMIC;
    pPort->discovery.discoveryType = DFL_DISCOVERY_TYPE_SAS;
    return dfl_sasata_discover_start(pDflRoot, pPort);
}

// Several changes during one run collapse into a single pending flag and so into one further run,
// started when the present one completes or is aborted.
void dfl_sasata_discover_again(DflRoot_t* pDflRoot, Port_t* pPort) {
    if (pPort->discoveryState == DFL_DISCOVERY_STATE_STARTED) {
        pPort->discovery.rediscoverPending = 1;
        return;
    }
    dfl_sasata_discover_restart_dynamic(pDflRoot, pPort);
}

// After a full run it just looks for a target marked valid and alters no device. After a dynamic
// run it compares valid with dynamicValid: 0 and 1 is a new device, 1 and 1 a known one, and
// dynamicValid 0 one that has gone. It must run once per dynamic run, since it uses up the
// dynamicValid marks.
void dfl_sasata_discovery_rebuild_devicemap(DflRoot_t* pDflRoot, Port_t* pPort) {
    DFL_DBG(3, "dfl_sasata_discovery_rebuild_devicemap: Start\n");
    bool changed = false;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    if (pPort->discoveryOption == DFL_DISCOVERY_OPTION_FULL) {
        for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
            const Device_t* pDevice = dfl_sasata_device_of_port_link(p);
            if (pDevice->valid == 1 && dfl_sasata_is_target(pDevice)) {
                changed = true;
            }
        }
    } else {
        for (DflListEntry_t* p = pHead->flink; p != pHead;) {
            // Fetched first, because removing the device may take its link out of this list.
            DflListEntry_t* pNext = p->flink;
            Device_t* pDevice = dfl_sasata_device_of_port_link(p);
            DFL_DBG(3,
                    "dfl_sasata_discovery_rebuild_devicemap: sasAddress = 0x%08x %08x, valid = %d, "
                    "dynamicValid = %d, registered = %d, deviceState = 0x%x\n",
                    pDevice->sasAddrHi, pDevice->sasAddrLo, pDevice->valid, pDevice->dynamicValid,
                    pDevice->registered, pDevice->deviceState);
            if (pDevice->valid == 0 && pDevice->dynamicValid == 1 &&
                dfl_sasata_is_target(pDevice)) {
                DFL_DBG(3, "dfl_sasata_discovery_rebuild_devicemap: New target device found\n");
                changed = true;
            }
            if (pDevice->dynamicValid == 0) {
                DFL_DBG(3, "dfl_sasata_discovery_rebuild_devicemap: A Device has been removed\n");
                // Asked before the removal, while the device record still describes the device. A
                // device that is not a target, such as a bare expander, is removed as well but
                // does not count as a change of the map.
                if (dfl_sasata_is_target(pDevice)) {
                    DFL_DBG(3, "dfl_sasata_discovery_rebuild_devicemap: Remove a target device.\n");
                    changed = true;
                }
                dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
            } else {
                // The new mark becomes the old one for the next dynamic run, and dynamicValid is
                // cleared to be earned again.
                pDevice->valid = pDevice->dynamicValid;
                pDevice->dynamicValid = 0;
            }
            p = pNext;
        }
    }
    if (changed) {
        DFL_DBG(4, "dfl_sasata_discovery_rebuild_devicemap: Devicemap changed, notify buschange\n");
        // The flag is set but not cleared here, so a rebuild that finds no change does not hide
        // one found earlier.
        pPort->discovery.devmapChanged = 1;
    }
}

#if !DFL_DUMP_BUILD
void dfl_sasata_discovery_print_devicemap(DflRoot_t* pDflRoot) {
    DFL_DBG(3, "dfl_sasata_discovery_print_devicemap: The device map is:\n");
    u32 n = 0;
    for (u32 path = 0; path < dfl_devmap_path_count(); path++) {
        for (u32 target = 0; target < dfl_devmap_target_count(); target++) {
            const Target_t* pTarget = &pDflRoot->devmapMgr.targetMap[path][target];
            const Device_t* pDevice = pTarget->pDevice;
            // Both tests are needed: dfl_devmap_remove_target clears valid but leaves pDevice in
            // the slot, so a pointer alone does not mean that a device is mapped.
            if (!pTarget->valid || pDevice == nullptr) {
                continue;
            }
            DFL_DBG(3, "Taget device %d: \n", n++);
            DFL_DBG(3,
                    "dfl_sasata_discovery_print_devicemap: pathId = %d, targetId = %d, lun = %d, "
                    "persistentBingding = %d, deviceState = 0x%x, target deviceState = 0x%x\n",
                    pTarget->pathId, pTarget->targetId, pTarget->lun, pTarget->persistentBingding,
                    pDevice->deviceState, pTarget->deviceState);
            // The precision stops the print after 64 characters, so an identifier that fills its
            // field needs no terminating zero.
            DFL_DBG(3, "dfl_sasata_discovery_print_devicemap: deviceIdentifier = %.64s\n",
                    pTarget->deviceIdentifier);
            DFL_DBG(3,
                    "dfl_sasata_discovery_print_devicemap: attachedPhyId = %d, deviceType = %d\n",
                    pDevice->attachedPhyId, pDevice->deviceType);
            if (pDevice->deviceType == DFL_DEVICE_TYPE_SAS) {
                DFL_DBG(3,
                        "dfl_sasata_discovery_print_devicemap: SASSpecDeviceType = %d, sasAddress "
                        "= 0x%08x %08x\n",
                        pDevice->SASSpecDeviceType, pDevice->sasAddrHi, pDevice->sasAddrLo);
            }
        }
    }
}
#endif

DFL_END
