// The first-load gate: the adapter stays paused after (re)initialisation
// until every port has finished its first discovery, every mapped target is
// ready, the device map has been rebuilt once, and every adapter of the
// driver that waits on its first load has got that far.
#include <storport.h>

#include "controller/dfl_timer_ops.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "domain/dfl_sweep.h"
#include "osi_card.h"
#include "osi_srb.h"

DFL_BEGIN

namespace {

bool osi_any_phy_up(DflRoot_t* pDflRoot) {
    for (const Phy_t& phy : pDflRoot->sasataMgr.phys) {
        if (phy.phyUp) {
            return true;
        }
    }
    return false;
}

u32 osi_port_count() {
#if DFL_DUMP_BUILD
    return gDumpPortCount < DFL_MAX_PORTS ? gDumpPortCount : DFL_MAX_PORTS;
#else
    return DFL_MAX_PORTS;
#endif
}

#if !DFL_DUMP_BUILD
// Requests that the port driver sent once the first-load pause had run out
// wait for the gate, each on the list of the slot it named. The rebuild
// empties every slot and numbers the disks anew: each waiting request stays
// with the device it was accepted for and is filed under the slot that
// device has afterwards (under the one it named when the device has none),
// so that every slot's count is the length of its list.
void osi_rebuild_keeping_waiting_requests(DflRoot_t* pDflRoot) {
    DflListEntry_t waiting;
    dfl_list_init(&waiting);
    for (auto& path : pDflRoot->devmapMgr.targetMap) {
        for (Target_t& slot : path) {
            while (DflListEntry_t* pLink = dfl_list_remove_head(&slot.outstandingList)) {
                dfl_list_insert_tail(&waiting, pLink);
            }
        }
    }
    dfl_sasata_remap_devices_to_devmap(pDflRoot);
    while (DflListEntry_t* pLink = dfl_list_remove_head(&waiting)) {
        IORequest_t* pIoRequest = &DFL_CONTAINER_OF(pLink, SrbExt_t, targetLink)->ioRequest;
        const Device_t* pDevice = pIoRequest->pDevice;
        if (pDevice != nullptr && pDevice->pTarget != nullptr) {
            pIoRequest->pTarget = pDevice->pTarget;
        }
        Target_t* pTarget = pIoRequest->pTarget;
        if (pTarget != nullptr) {
            dfl_list_insert_tail(&pTarget->outstandingList, pLink);
            pTarget->numberOutstandingIOs++;
        }
    }
}
#endif

// Every valid port has completed its discovery.
bool osi_all_ports_discovered(DflRoot_t* pDflRoot, u32 level) {
    bool done = true;
    for (u32 i = 0; i < osi_port_count(); i++) {
        const Port_t& port = pDflRoot->sasataMgr.habPorts[i];
        if (!port.valid) {
            continue;
        }
        DFL_DBG(level, "osi_cb_discovery_done: port[%d]->discoveryState=%d,\n", i,
                port.discoveryState);
        if (port.discoveryState != DFL_DISCOVERY_STATE_COMPLETED) {
            done = false;
        }
    }
    DFL_DBG(level, "osi_cb_discovery_done: allPortDiscoveryDone = %s.\n", done ? "TRUE" : "FALSE");
    return done;
}

void osi_open_gate(Card_t* pCard) {
    pCard->cardFlags &= ~(CARD_FLAG_FIRST_LOAD | CARD_FLAG_IN_RECOVERY | CARD_FLAG_RECOVERY_FAILED);
    pCard->cardFlags |= CARD_FLAG_CAN_SEND_IO;
}

} // namespace

#if DFL_DUMP_BUILD
BOOLEAN_T osi_cb_discovery_done(DflRoot_t* pDflRoot) {
    if (!osi_any_phy_up(pDflRoot)) {
        return FALSE;
    }
    if (!osi_all_ports_discovered(pDflRoot, 2)) {
        return FALSE;
    }
    if (pDflRoot->devmapMgr.allDeviceReady == 0) {
        dfl_common_check_device_ready(pDflRoot);
    }
    osi_open_gate(pDflRoot->pCard);
    return TRUE;
}
#else
void osi_cb_discovery_done(DflRoot_t* pDflRoot) {
    Card_t* pCard = pDflRoot->pCard;
    if (pCard->cardFlags & CARD_FLAG_READY_NOTIFY) {
        StorPortReady(pCard);
    }
    if ((pCard->cardFlags & CARD_FLAG_FIRST_LOAD) == 0) {
        return;
    }
    // An adapter without links does not hold the others back.
    if (osi_any_phy_up(pDflRoot)) {
        if (!osi_all_ports_discovered(pDflRoot, 3)) {
            return;
        }
        if (pDflRoot->devmapMgr.allDeviceReady == 0) {
            dfl_common_set_device_ready_timer(pDflRoot);
            return;
        }
    }
    // Every pass of the gate marks the rebuild done, so that the gate opens
    // again after a recovery or a restart; the map is rebuilt in the BIOS's
    // order only after the first initialisation.
    if (pDflRoot->sasataMgr.remapDone == 0) {
        if (pCard->initCount == 1) {
            osi_rebuild_keeping_waiting_requests(pDflRoot);
        }
        pDflRoot->sasataMgr.remapDone = 1;
    }
    if (!osi_all_cards_discovery_done()) {
        dfl_common_set_discovery_done_timer(pDflRoot);
        return;
    }
    // A pause that already ran out needs no resume: the gate opens either way.
    if (!StorPortResume(pCard)) {
        DFL_DBG(3, "osi_cb_discovery_done: the pause had already ended.\n");
    }
    osi_open_gate(pCard);
}

void osi_timer_cb_buschanged_notify(DflRoot_t* pDflRoot, u64 context1, u64 context2, u64 context3) {
    (void)context2;
    (void)context3;
    dfl_common_free_timer_request(pDflRoot, osi_timer_cb_buschanged_notify);
    if (pDflRoot->pCard->cardFlags & CARD_FLAG_FIRST_LOAD) {
        DFL_DBG(3, "osi_timer_cb_buschanged_notify: driver is firstly loaded, not all ports have "
                   "discovery done. Reset osi_timer_cb_buschanged_notify function.\n");
        dfl_common_set_timer_request(pDflRoot, 1, osi_timer_cb_buschanged_notify, 0, 0, 0);
        return;
    }
    const u8* pPath = reinterpret_cast<const u8*>(static_cast<uintptr_t>(context1));
    osi_cb_buschanged_notify(pDflRoot, pPath != nullptr ? *pPath : 0);
}
#endif

DFL_END
