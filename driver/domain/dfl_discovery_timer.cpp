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
#include "domain/dfl_sasata_device.h"
#include "io/sata/dfl_io_sata_identify.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD

namespace {

constexpr u32 kBuschangeWaitUs = 1000000;
constexpr u32 kBuschangeRetries = 5;

u32 ticks_of(DflRoot_t* pDflRoot, u32 microseconds) {
    return microseconds / pDflRoot->dflConfig.UsecsPerTick;
}

bool queue_holds_device(DflListEntry_t* pHead, const Device_t* pDevice) {
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        if (DFL_CONTAINER_OF(p, IORequest_t, ListNodeIORequest)->pDevice == pDevice) {
            return true;
        }
    }
    return false;
}

// A SATA device with no request of its own anywhere can be sent IDENTIFY.
bool sata_device_idle(DflRoot_t* pDflRoot, const Device_t* pDevice) {
    IoMgr_t* pIoMgr = &pDflRoot->ioMgr;
    return dfl_list_empty(&pDevice->pendingIOs) &&
           !queue_holds_device(&pIoMgr->ioRetryQueue, pDevice) &&
           !queue_holds_device(&pIoMgr->ioRecoveryQueue, pDevice);
}

// Whether every target device of the port is mapped; a SATA target that is
// not is asked for its IDENTIFY data again, whose completion maps it.
bool all_targets_mapped(DflRoot_t* pDflRoot, Port_t* pPort) {
    bool all = true;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (!dfl_sasata_is_target(pDevice) || pDevice->pTarget != nullptr) {
            continue;
        }
        all = false;
        if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && sata_device_idle(pDflRoot, pDevice)) {
            dfl_io_sata_identify_send(pDflRoot, pDevice);
        }
    }
    return all;
}

void remove_unidentified_sata(DflRoot_t* pDflRoot, Port_t* pPort) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead;) {
        DflListEntry_t* pNext = p->flink;
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (pDevice->deviceType == DFL_DEVICE_TYPE_SATA && dfl_sasata_is_target(pDevice) &&
            pDevice->registered && pDevice->pTarget == nullptr) {
            DFL_DBG(3, "dfl_sasata_notify_buschange_timer_cb: Getting sata identify failed\n");
            dfl_sasata_discovery_remove_one_device(pDflRoot, pDevice);
        }
        p = pNext;
    }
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
    if (osi_cb_get_card_flag(pDflRoot, DFL_CARD_FLAG_FIRST_LOAD)) {
        DFL_DBG(3, "dfl_sasata_notify_buschange_timer_cb: pPort->portIndex=%d, discovery done.\n",
                pPort->portIndex);
        dfl_common_set_timer_request(pDflRoot, 1, osi_timer_cb_buschanged_notify, 0, 0, 0);
    } else {
        osi_cb_buschanged_notify(pDflRoot, 0);
    }
    pPort->discovery.devmapChanged = 0;
    pPort->discovery.notifyBuschangeRetries = 0;
}

} // namespace

void dfl_sasata_device_registration_timer(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_device_registration_timer: portId = %d, pDevice = %p, not armed.\n",
            pPort != nullptr ? pPort->portId : 0, static_cast<void*>(pDevice));
}

void dfl_sasata_notify_buschange_timer(DflRoot_t* pDflRoot, Port_t* pPort, u64 context2) {
    TimerRequest_t* pTimer = &pPort->discovery.notifyBuschangeTimer;
    if (pTimer->timerRunning) {
        dfl_kill_timer_request(pDflRoot, pTimer);
    }
    dfl_setup_timer_request(pDflRoot, pTimer, ticks_of(pDflRoot, kBuschangeWaitUs),
                            dfl_sasata_notify_buschange_timer_cb,
                            static_cast<u64>(reinterpret_cast<uintptr_t>(pPort)), context2, 0);
    dfl_start_timer_request(pDflRoot, &pDflRoot->timerList, pTimer);
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer: portId = %d\n", pPort->portId);
}

void dfl_sasata_notify_buschange_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                          u64 context3) {
    (void)context3;
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Start\n");
    Port_t* pPort = reinterpret_cast<Port_t*>(static_cast<uintptr_t>(context1));
    if (pPort == nullptr) {
        return;
    }
    Discovery_t* pDiscovery = &pPort->discovery;
    if (pDiscovery->notifyBuschangeTimer.timerRunning) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Remove the rebuild devicemap timer\n");
        dfl_kill_timer_request(pDflRoot, &pDiscovery->notifyBuschangeTimer);
    }
    if (pDiscovery->devmapChanged == 0) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: The devicemap has not been changed, do "
                   "nothing\n");
        return;
    }
    if (pPort->discoveryState != DFL_DISCOVERY_STATE_COMPLETED) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: The discovery has not been completed,  "
                   "           schedule a new timer\n");
        dfl_sasata_notify_buschange_timer(pDflRoot, pPort, context2);
        pDiscovery->notifyBuschangeRetries = 0;
        return;
    }
    bool all = all_targets_mapped(pDflRoot, pPort);
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: allDeviceRegistered=%d, retries=%d\n",
            all ? 1 : 0, pDiscovery->notifyBuschangeRetries);
    if (all) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Notify buschange\n");
        notify(pDflRoot, pPort);
        return;
    }
    if (pDiscovery->notifyBuschangeRetries < kBuschangeRetries) {
        DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Keep retry\n");
        dfl_sasata_notify_buschange_timer(pDflRoot, pPort, context2);
        pDiscovery->notifyBuschangeRetries++;
        return;
    }
    DFL_DBG(4, "dfl_sasata_notify_buschange_timer_cb: Retry more than 5 times, nofify         "
               "            buschange\n");
    remove_unidentified_sata(pDflRoot, pPort);
    notify(pDflRoot, pPort);
}

#endif

DFL_END
