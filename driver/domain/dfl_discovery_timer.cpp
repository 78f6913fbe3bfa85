// The waits of discovery: the registration wait and the bus-change
// notification.
#include "domain/dfl_discovery_timer.h"

#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_list.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_phy_event.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "io/sata/dfl_io_sata_identify.h"

// Keeps a port's discovery moving with three timers held in its Discovery_t record. The discovery
// timer hands a device that is not registered to the registration timer, and both lead a
// registered expander back to dfl_sasata_sas_continue_discovering, which asks the head of the walk
// list for REPORT GENERAL. The callbacks stop their own timer first and then check port and device
// again, since either may have changed during the wait. The bus-change timer waits for a completed
// run, asks unmapped SATA targets for IDENTIFY again, removes what stays unserved and notifies the
// OS. The dump build gets two empty functions instead.
DFL_BEGIN

#if !DFL_DUMP_BUILD

namespace {

constexpr u32 kRegistrationWaitUs = 3000000;
constexpr u32 kDiscoveryWaitUs = 3000000;
constexpr u32 kBuschangeWaitUs = 1000000;
// Tested with "less than" before the count is raised: counts 0 to 4 arm another wait and count 5
// gives up, so a completed run gets six waits of one second in all.
constexpr u32 kBuschangeRetries = 5;
// Tested with "less than or equal", unlike the bus-change limit: counts 0 to 5 arm another wait
// and count 6 gives up, so with the first arming a device has seven waits, 21 seconds.
constexpr u32 kRegistrationRetries = 5;
// Rediscoveries in a row a port runs for disks whose IDENTIFY went unanswered.
constexpr u32 kIdentifyLookAgains = 3;

// The division rounds down: with 100000 microseconds per tick, three seconds become 30 ticks, and
// a wait shorter than one tick would become 0. UsecsPerTick must not be 0.
u32 ticks_of(DflRoot_t* pDflRoot, u32 microseconds) {
    return microseconds / pDflRoot->dflConfig.UsecsPerTick;
}

// Timer context words are 64 bits wide on any platform; going through uintptr_t widens a 32-bit
// pointer without sign extension. A null pointer travels as 0 and comes back as null, which the
// callbacks test for.
u64 context_of(const void* p) {
    return static_cast<u64>(reinterpret_cast<uintptr_t>(p));
}

// The word carries no type, so T must be the type that was given to context_of when the timer was
// armed. Nothing here keeps the object in use during the wait; the callbacks have to check that
// themselves.
template <typename T>
T* pointer_of(u64 context) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(context));
}

// Every arming gives one expiry: a running timer is stopped first.
void arm(DflRoot_t* pDflRoot, TimerRequest_t* pTimer, u32 microseconds, DflTimerCallback_t callback,
         u64 context1, u64 context2) {
    if (pTimer->timerRunning) {
        dfl_kill_timer_request(pDflRoot, pTimer);
    }
    // Callback and context words are filled in before the timer goes on the list, so that an
    // expiry finds them complete. The last argument is the third context word, which the callbacks
    // here ignore.
    dfl_setup_timer_request(pDflRoot, pTimer, ticks_of(pDflRoot, microseconds), callback, context1,
                            context2, 0);
    dfl_start_timer_request(pDflRoot, &pDflRoot->timerList, pTimer);
}

// A timer that is not running is left alone, so callers may stop it without knowing its state. The
// walk callbacks use this first, which leaves the timer free to be armed again further down.
void stop(DflRoot_t* pDflRoot, TimerRequest_t* pTimer) {
    if (pTimer->timerRunning) {
        dfl_kill_timer_request(pDflRoot, pTimer);
    }
}

// A full run marks devices with valid and a dynamic run with dynamicValid; the timers serve both
// kinds of run, so either mark counts.
bool seen(const Device_t* pDevice) {
    return pDevice->valid == 1 || pDevice->dynamicValid == 1;
}

// A device may have no expander record, hence the null test. Being linked means queued or being
// walked, since finish_expander unlinks a record only after its last phy.
bool on_walk_list(const expander_t* pExpander) {
    return pExpander != nullptr && dfl_list_linked(&pExpander->discoveringLink);
}

// Whether every target device of the port is mapped; a SATA target that is
// not is asked for its IDENTIFY data again, whose completion maps it.
bool all_targets_mapped(DflRoot_t* pDflRoot, Port_t* pPort) {
    // There is no early return at the first unmapped target: the whole list is gone through so
    // that each SATA target still lacking its data gets its IDENTIFY in the same pass.
    bool all = true;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        // A target still waiting for its registration answer has no handle
        // to serve with, whatever slot the first-load remap gave it.
        if (!dfl_sasata_is_target(pDevice) ||
            (pDevice->pTarget != nullptr && pDevice->registered)) {
            continue;
        }
        all = false;
        // Only a registered record has a handle of its own to send IDENTIFY
        // with; one still registering waits for the next expiry.
        if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && pDevice->registered &&
            dfl_sasata_device_has_no_request(pDflRoot, pDevice)) {
            // Sent only while the device has no request outstanding, so a slow IDENTIFY is not
            // joined by a second one at each one-second expiry.
            dfl_io_sata_identify_send(pDflRoot, pDevice);
        }
    }
    return all;
}

// What the check gives up after its retries: a SATA target that never got
// its IDENTIFY data, and a target whose registration was never answered
// (removed as a refused one is; an answer that still comes gives its handle
// back). Whether a SATA target went whose IDENTIFY was never answered
// (rather than refused) is returned: such a disk may well be there, and is
// to be looked for again.
bool remove_unserved_targets(DflRoot_t* pDflRoot, Port_t* pPort) {
    bool unanswered = false;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead;) {
        // The next entry is read before the device can be removed, because the removal may take
        // this entry off the list and its link could then no longer be followed.
        DflListEntry_t* pNext = p->flink;
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        // Registration is tested first, so a SATA target that was never registered goes out
        // through this branch and does not count as an unanswered IDENTIFY: no IDENTIFY could be
        // sent for it.
        if (dfl_sasata_is_target(pDevice) && !pDevice->registered) {
            DFL_DBG(3, "dfl_sasata_notify_buschange_timer_cb: registration never answered, "
                       "remove the device\n");
            dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        } else if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && dfl_sasata_is_target(pDevice) &&
                   pDevice->pTarget == nullptr) {
            DFL_DBG(3, "dfl_sasata_notify_buschange_timer_cb: Getting sata identify failed\n");
            // identifyRefused is read before the record is given up by the removal. One unanswered
            // disk is enough to make the result true, whatever the later devices show.
            unanswered = unanswered || pDevice->identifyRefused == 0;
            dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        }
        p = pNext;
    }
    return unanswered;
}

// A disk behind an expander removed with its IDENTIFY unanswered is found
// again by a rediscovery, which registers and identifies it anew; a few
// in a row at most, so that a disk that never answers is let go.
void look_again_for_unanswered(DflRoot_t* pDflRoot, Port_t* pPort) {
    Discovery_t* pDiscovery = &pPort->discovery;
    // With the limit of three, counts 0, 1 and 2 each start a rediscovery and count 3 returns
    // here. The count goes back to 0 when an expiry finds all targets mapped, so the limit applies
    // to failures in a row.
    if (pPort->nativeSATAMode || pDiscovery->identifyLookAgains >= kIdentifyLookAgains) {
        return;
    }
    pDiscovery->identifyLookAgains++;
    DFL_DBG(3, "dfl_sasata_notify_buschange_timer_cb: IDENTIFY unanswered, look again\n");
    dfl_sasata_phy_look_again(pDflRoot, pPort);
}

void print_devices(Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        const Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        DFL_DBG(3,
                "dfl_sasata_notify_buschange_timer_cb: sasAddress = 0x%08x %08x, deviceType = %d, "
                "pTarget = %p\n",
                pDevice->sasAddrHi, pDevice->sasAddrLo, pDevice->deviceType,
                static_cast<const void*>(pDevice->pTarget));
    }
}

// During the first load the OS hears of the change once the gate is open.
void notify(DflRoot_t* pDflRoot, Port_t* pPort) {
    print_devices(pPort);
    dfl_sasata_discovery_print_devicemap(pDflRoot);
    // On first load the notification is left to a timer callback rather than called from here; the
    // state reset below is the same in both cases.
    if (osi_cb_get_card_flag(pDflRoot, DFL_CARD_FLAG_FIRST_LOAD)) {
        DFL_DBG(3, "dfl_sasata_notify_buschange_timer_cb: pPort->portIndex=%d, discovery done.\n",
                pPort->portIndex);
        dfl_common_set_timer_request(pDflRoot, 1, osi_timer_cb_buschanged_notify, 0, 0, 0);
    } else {
        osi_cb_buschanged_notify(pDflRoot, 0);
    }
    // Clearing the change mark makes a later expiry do nothing until a run marks a new change, and
    // the retry count starts from 0 for that one.
    pPort->discovery.devmapChanged = 0;
    pPort->discovery.notifyBuschangeRetries = 0;
}

} // namespace

void dfl_sasata_device_registration_timer(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    TimerRequest_t* pTimer = &pPort->discovery.registrationTimer;
    // This test serves the trace line alone; arm stops a running timer itself.
    if (pTimer->timerRunning) {
        DFL_DBG(4, "dfl_sasata_device_registration_timer: dfl_kill_timer_request.\n");
    }
    // The port has one registration timer, so arming it for this device drops a wait for another.
    // The device must be the second context word: dfl_sasata_end_attached_registration_wait
    // compares that word to tell whose wait is running.
    arm(pDflRoot, pTimer, kRegistrationWaitUs, dfl_sasata_device_registration_timer_cb,
        context_of(pPort), context_of(pDevice));
    DFL_DBG(4, "dfl_sasata_device_registration_timer: portId = %d\n", pPort->portId);
}

// The port has a single discovery timer, so a new arming replaces the wait for whichever device
// was asked for before. The retry counters are left to the callers, as they count different
// things.
void dfl_sasata_discovery_timer(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    arm(pDflRoot, &pPort->discovery.discoveryTimer, kDiscoveryWaitUs, dfl_sasata_discovery_timer_cb,
        context_of(pPort), context_of(pDevice));
    DFL_DBG(4, "dfl_sasata_discovery_timer: portId = %d\n", pPort->portId);
}

namespace {

// A registered expander the walk waited for: it goes on, from the list or
// added to it.
void registered_expander_back(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    // Three situations are told apart: queued and current, queued but waiting its turn, and not
    // queued. A queued record that belongs to another device means the lists are inconsistent, and
    // the SAS stage ends in error.
    expander_t* pExpander = pDevice->expander;
    if (on_walk_list(pExpander)) {
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: the expander has been added.\n");
        // Only the expander the walk stands at may push it on. For another queued one nothing is
        // done, because the walk reaches it later, and continuing here would ask the current
        // expander a second time.
        if (pExpander == pPort->discovery.pCurrentExpander && pExpander->pDevice == pDevice) {
            dfl_sasata_sas_continue_discovering(pDflRoot, pPort);
        } else if (pExpander->pDevice == pDevice) {
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: success expander has been "
                       "added..\n");
        } else {
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: error, invalid condition "
                       "checked.\n");
            dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        }
        return;
    }
    // The add queues the expander and the walk then resumes from the head of the list, which need
    // not be this expander. Without a free record the domain cannot be walked completely, so the
    // stage ends with the error flag.
    if (dfl_sasata_expander_device_add(pDflRoot, pPort, pDevice) != nullptr) {
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: success add the expander to list.\n");
        dfl_sasata_sas_continue_discovering(pDflRoot, pPort);
    } else {
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: error, unable to get an expandre "
                   "structer.\n");
    }
}

} // namespace

// Tells apart a lost port, an aborted run, a device record no longer in use, a registered device
// and one still waiting. The checks run in that order because each relies on the one before it.
void dfl_sasata_device_registration_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                             u64 context3) {
    (void)context3;
    DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: start.\n");
    Port_t* pPort = pointer_of<Port_t>(context1);
    Device_t* pDevice = pointer_of<Device_t>(context2);
    if (pPort == nullptr) {
        DFL_DBG(1, "dfl_sasata_device_registration_timer_cb: pPort is NULL, invalid parameter\n");
        return;
    }
    Discovery_t* pDiscovery = &pPort->discovery;
    // Stopped before any decision is taken, since the paths below may arm the same timer again,
    // directly or through the walk.
    stop(pDflRoot, &pDiscovery->registrationTimer);
    if (!dfl_sasata_discovery_guard_ok(pPort)) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return;
    }
    // The record may have been given up during the three seconds. A null device also arrives here,
    // passed on by dfl_sasata_discovery_timer_cb, and ends the stage in the same way.
    if (pDevice == nullptr || !dfl_sasata_device_in_use(pDevice)) {
        DFL_DBG(4,
                "dfl_sasata_device_registration_timer_cb: invalid; pPort=%p, pDevice=%p, "
                "pDevice->valid=%d.\n",
                static_cast<void*>(pPort), static_cast<void*>(pDevice),
                pDevice != nullptr ? pDevice->valid : 0);
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        return;
    }
    if (pDevice->registered) {
        DFL_DBG(4,
                "dfl_sasata_device_registration_timer_cb: pDevice->deviceId = %x registered, "
                "sasAddress = 0x%08x %08x.\n",
                pDevice->deviceId, pDevice->sasAddrHi, pDevice->sasAddrLo);
        // The counter belongs to the port, not to the device, so it is cleared for the next device
        // that has to be waited for.
        pDiscovery->deviceRegistrationRetries = 0;
        if (!dfl_sasata_is_expander_type(pDevice->SASSpecDeviceType)) {
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: it is an end device.\n");
        } else if (pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED) {
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: discover has been finished.\n");
        } else {
            registered_expander_back(pDflRoot, pPort, pDevice);
        }
        return;
    }
    DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: pDevice->deviceId = %x not registered.\n",
            pDevice->deviceId);
    // The count is raised before the timer is armed again: starting at 0 it reaches 6 after the
    // sixth extra wait, and the next expiry fails this test and ends the stage.
    if (pDiscovery->deviceRegistrationRetries <= kRegistrationRetries) {
        pDiscovery->deviceRegistrationRetries++;
        dfl_sasata_device_registration_timer(pDflRoot, pPort, pDevice);
        DFL_DBG(4,
                "dfl_sasata_device_registration_timer_cb: pDiscovery->deviceRegistrationRetries = "
                "%d.\n",
                pDiscovery->deviceRegistrationRetries);
        return;
    }
    DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: retry failed.\n");
    dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
}

void dfl_sasata_discovery_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2, u64 context3) {
    (void)context3;
    DFL_DBG(4, "dfl_sasata_discovery_timer_cb: start\n");
    Port_t* pPort = pointer_of<Port_t>(context1);
    Device_t* pDevice = pointer_of<Device_t>(context2);
    if (pPort == nullptr) {
        return;
    }
    Discovery_t* pDiscovery = &pPort->discovery;
    stop(pDflRoot, &pDiscovery->discoveryTimer);
    if (!dfl_sasata_discovery_guard_ok(pPort)) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return;
    }
    // A missing, unregistered or no longer marked device is passed to the registration timer with
    // a fresh retry count. That callback then decides whether to wait on, continue or end the
    // stage.
    if (pDevice == nullptr || !pDevice->registered || !seen(pDevice)) {
        DFL_DBG(4, "dfl_sasata_discovery_timer_cb: pDevice->registered = FALSE.\n");
        pDiscovery->deviceRegistrationRetries = 0;
        dfl_sasata_device_registration_timer(pDflRoot, pPort, pDevice);
        return;
    }
    DFL_DBG(4, "dfl_sasata_discovery_timer_cb: pDevice->registered == TRUE\n");
    expander_t* pExpander = pDevice->expander;
    // The order of the cases matters: end devices and finished runs are sorted out first, then the
    // current expander, and only then is the state of the walk list looked at. The last case, a
    // queued expander that is not current, needs no action as its turn comes later.
    if (!dfl_sasata_is_expander_type(pDevice->SASSpecDeviceType)) {
        DFL_DBG(4, "dfl_sasata_discovery_timer_cb: end device. do nothing.\n");
    } else if (pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED) {
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: discover has been finished.\n");
    } else if (pExpander != nullptr && pExpander == pDiscovery->pCurrentExpander) {
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: continue sas discovering.\n");
        dfl_sasata_sas_continue_discovering(pDflRoot, pPort);
    } else if (!on_walk_list(pExpander)) {
        if (dfl_sasata_expander_device_add(pDflRoot, pPort, pDevice) != nullptr) {
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: success add the expander to "
                       "list.\n");
            dfl_sasata_sas_continue_discovering(pDflRoot, pPort);
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: restart SAS discovering.\n");
        } else {
            dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
            DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: error, unable to get an expandre "
                       "structer.\n");
        }
    } else if (pExpander->pDevice != pDevice) {
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: error, invalid pExpander and "
                   "pDevice.\n");
    } else {
        DFL_DBG(4, "dfl_sasata_device_registration_timer_cb: success, the expander has been "
                   "added..\n");
    }
}

// Returns nothing, so the outcome lies in the port: a request under way, a timer armed, or the SAS
// stage ended. It accepts a head without a parent device, which dfl_sasata_smp_next_expander
// treats as an error.
void dfl_sasata_sas_continue_discovering(DflRoot_t* pDflRoot, Port_t* pPort) {
    Discovery_t* pDiscovery = &pPort->discovery;
    expander_t* pCurrent = pDiscovery->pCurrentExpander;
    if (pCurrent != nullptr) {
        Device_t* pDevice = pCurrent->pDevice;
        // The current expander is checked before the list is read: if its device has gone, the
        // walk has lost its place and the stage ends with the error flag, which removes the port's
        // devices.
        if (pDevice == nullptr || !dfl_sasata_device_in_use(pDevice)) {
            dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
            DFL_DBG(4,
                    "dfl_sasata_sas_continue_discovering: error, invalid pDevice=%p, discover "
                    "done.\n",
                    static_cast<void*>(pDevice));
            return;
        }
        DFL_DBG(4, "dfl_sasata_sas_continue_discovering: in discovering, valid pDevice=%p.\n",
                static_cast<void*>(pDevice));
    }
    DflListEntry_t* pHead = &pDiscovery->discoveringExpanderlist;
    if (dfl_list_empty(pHead)) {
        DFL_DBG(3, "dfl_sasata_sas_continue_discovering: no more expander in "
                   "discoveringExpanderlist.\n");
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 0);
        return;
    }
    // The head is read but not unlinked; finish_expander unlinks it after its last phy. That is
    // why a call from a timer asks the same expander again instead of skipping it.
    expander_t* pNext = DFL_CONTAINER_OF(pHead->flink, expander_t, discoveringLink);
    pDiscovery->pCurrentExpander = pNext;
    Device_t* pDevice = pNext->pDevice;
    if (pDevice != nullptr && seen(pDevice) && pDevice->registered) {
        if (dfl_sasata_smp_request_start(pDflRoot, pDevice, SMP_REPORT_GENERAL) == 0) {
            DFL_DBG(4, "dfl_sasata_sas_continue_discovering: start discover on new expander.\n");
            return;
        }
        // This count is shared with the retries for a configuring expander, so an unsent request
        // uses up one of those tries. It returns to 0 when the walk of an expander's phys begins.
        pDiscovery->reportGeneralRetries++;
        dfl_sasata_discovery_timer(pDflRoot, pPort, pDevice);
        DFL_DBG(4, "dfl_sasata_sas_continue_discovering: failed to send SMP Report cmd on new "
                   "expander. set discover timer.\n");
        return;
    }
    // Reached when the expander's device is missing, unmarked or not registered. A new wait
    // begins, so it gets the full number of retries.
    pDiscovery->deviceRegistrationRetries = 0;
    dfl_sasata_device_registration_timer(pDflRoot, pPort, pDevice);
    DFL_DBG(4, "dfl_sasata_sas_continue_discovering: the new expander has been registered. set "
               "discover timer.\n");
}

// context2 is only carried along: the callback passes it on unchanged when it arms the timer
// again.
void dfl_sasata_notify_buschange_timer(DflRoot_t* pDflRoot, Port_t* pPort, u64 context2) {
    arm(pDflRoot, &pPort->discovery.notifyBuschangeTimer, kBuschangeWaitUs,
        dfl_sasata_notify_buschange_timer_cb, context_of(pPort), context2);
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer: portId = %d\n", pPort->portId);
}

void dfl_sasata_notify_buschange_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                          u64 context3) {
    (void)context3;
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Start\n");
    Port_t* pPort = pointer_of<Port_t>(context1);
    if (pPort == nullptr) {
        return;
    }
    Discovery_t* pDiscovery = &pPort->discovery;
    if (pDiscovery->notifyBuschangeTimer.timerRunning) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Remove the rebuild devicemap timer\n");
        dfl_kill_timer_request(pDflRoot, &pDiscovery->notifyBuschangeTimer);
    }
    // An expiry without a pending change ends the chain of waits here, with nothing armed again.
    if (pDiscovery->devmapChanged == 0) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: The devicemap has not been changed, do "
                   "nothing\n");
        return;
    }
    if (pPort->discoveryState != DFL_DISCOVERY_STATE_COMPLETED) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: The discovery has not been completed,  "
                   "           schedule a new timer\n");
        dfl_sasata_notify_buschange_timer(pDflRoot, pPort, context2);
        // Waits for a running discovery are not counted: the retries begin only once the run is
        // completed, however long it took.
        pDiscovery->notifyBuschangeRetries = 0;
        return;
    }
    // This call does more than test: it also sends the missing IDENTIFY commands, whose answers
    // the next expiry can then find.
    bool all = all_targets_mapped(pDflRoot, pPort);
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: allDeviceRegistered=%d, retries=%d\n",
            all ? 1 : 0, pDiscovery->notifyBuschangeRetries);
    if (all) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Notify buschange\n");
        pDiscovery->identifyLookAgains = 0;
        notify(pDflRoot, pPort);
        return;
    }
    // Traced from 0: five expiries arm the timer again and raise the count to 5, and the sixth
    // falls through to the removal below.
    if (pDiscovery->notifyBuschangeRetries < kBuschangeRetries) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Keep retry\n");
        dfl_sasata_notify_buschange_timer(pDflRoot, pPort, context2);
        pDiscovery->notifyBuschangeRetries++;
        return;
    }
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Retry more than 5 times, nofify         "
               "            buschange\n");
    // The removal comes before the notification, so that the OS looks at a device set without the
    // targets that cannot be served.
    bool unanswered = remove_unserved_targets(pDflRoot, pPort);
    notify(pDflRoot, pPort);
    // The rediscovery is asked for after notify, because notify clears devmapChanged; in the other
    // order it could wipe out a change marked by the new run.
    if (unanswered) {
        look_again_for_unanswered(pDflRoot, pPort);
    }
}

namespace {

// The wait of the registration timer for a directly attached device whose
// port has not started its first discovery.
bool waits_before_first_discovery(const Port_t* pPort) {
    // Both tests are needed: the first is about the port's history, the second about the present
    // run, which uses the registration timer for its own waits.
    return pPort->firstDiscoveryStarted == 0 &&
           pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED;
}

} // namespace

void dfl_sasata_wait_for_attached_registration(DflRoot_t* pDflRoot, Port_t* pPort,
                                               Device_t* pDevice) {
    // An answer that has already come, or a discovery already begun, leaves nothing to wait for,
    // and arming would take the timer from the walk.
    if (pPort == nullptr || pDevice == nullptr || pDevice->registered ||
        !waits_before_first_discovery(pPort)) {
        return;
    }
    DFL_DBG(4, "dfl_sasata_wait_for_attached_registration: portId = %d, wait for the answer.\n",
            pPort->portId);
    pPort->discovery.deviceRegistrationRetries = 0;
    dfl_sasata_device_registration_timer(pDflRoot, pPort, pDevice);
}

// The port must not be null here, as it is used at once. The device is only compared by address
// and never read.
void dfl_sasata_end_attached_registration_wait(DflRoot_t* pDflRoot, Port_t* pPort,
                                               const Device_t* pDevice) {
    TimerRequest_t* pTimer = &pPort->discovery.registrationTimer;
    // The timer is stopped only if its second context word names this device; a wait armed for
    // another device goes on.
    if (waits_before_first_discovery(pPort) && pTimer->timerRunning &&
        pTimer->timerContext[1] == context_of(pDevice)) {
        stop(pDflRoot, pTimer);
    }
}

#else

// Without timers there is no wait to begin or end; the empty bodies let callers use both functions
// in either build.
void dfl_sasata_wait_for_attached_registration(DflRoot_t*, Port_t*, Device_t*) {}

void dfl_sasata_end_attached_registration_wait(DflRoot_t*, Port_t*, const Device_t*) {}

#endif

DFL_END
