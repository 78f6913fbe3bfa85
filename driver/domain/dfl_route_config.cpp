// Route table configuration: the single-route run inside the walk and the
// multiple-route run after it.
#include "domain/dfl_route_config.h"

#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_list.h"
#include "dfl_root.h"
#include "domain/dfl_expander_walk.h"
#include "domain/dfl_smp.h"

// Writes SAS addresses into expander route tables as a chain of SMP requests, each answer
// triggering the next. A single-route run carries one new address up through the ancestors of the
// expander it was found under, then resumes the walk; a multiple-route run fills one expander with
// the addresses found by spreading out from its parent, then takes the next expander of
// furtherConfigList. Both keep their whole state in the port's routingConfig, so a port has one
// run at a time. pCurrentConfiguringExp names the expander being written, and an answer from
// another one is refused.
DFL_BEGIN

namespace {

// The last two differ only in why nothing went out: no address was left, or the send failed. The
// callers treat them alike and leave the expander.
constexpr u32 kRouteSent = 0;
constexpr u32 kRouteNothing = 1;
constexpr u32 kRouteNotSent = 2;

bool holds(const expander_t* pExpander, u32 hi, u32 lo) {
    // Bounded by the array as well as by the count, so a count past the array cannot read beyond
    // it.
    for (u32 i = 0; i < pExpander->routedCount && i < DFL_ARRAY_SIZE(pExpander->routedAddressHi);
         i++) {
        if (pExpander->routedAddressHi[i] == hi && pExpander->routedAddressLo[i] == lo) {
            return true;
        }
    }
    return false;
}

// The first ancestor above `pChild` that reaches the branch through table
// phys of a table configured from outside and does not hold the address;
// *ppChild is the expander under it through which the branch hangs.
expander_t* ancestor_to_learn(const char* pCaller, expander_t* pChild, u32 hi, u32 lo,
                              expander_t** ppChild) {
    // The climb starts at the parent of pChild, so pChild itself is never returned. With A above B
    // above C and pChild = C, B is tried first with C as its child, then A with B as its child. A
    // missing parent device ends the climb: the top is reached.
    for (expander_t* pC = pChild; pC != nullptr && pC->pDevice != nullptr;) {
        Device_t* pParent = pC->pDevice->expDevice;
        if (pParent == nullptr) {
            return nullptr;
        }
        expander_t* pP = pParent->expander;
        if (pP == nullptr) {
            DFL_DBG(2, "%s: One exp's pDevice->expander is NULL, shoul not happen\n", pCaller);
            return nullptr;
        }
        // An expander with linkCount 0 is passed over because the run would have no phy to write
        // the address on.
        if (pC->parentRoutingAttribute == SMP_ROUTING_TABLE &&
            (pP->routeTableFlags & SMP_RG_CONFIGURABLE_ROUTES) && pC->linkCount != 0 &&
            !holds(pP, hi, lo)) {
            *ppChild = pC;
            return pP;
        }
        pC = pP;
    }
    return nullptr;
}

// The request is handed just the expander's device and the function, so the address, the phy list
// and configPhyIndex have to stand in routingConfig before this call.
u32 send_route(DflRoot_t* pDflRoot, Port_t* pPort) {
    expander_t* pExpander = pPort->routingConfig.pCurrentConfiguringExp;
    return dfl_sasata_smp_request_start(pDflRoot, pExpander->pDevice,
                                        SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION);
}

// Loads the phys that each address of the run is written on and rewinds to the first. A count
// larger than configPhyIds is cut to its size, and configPhyCount keeps the cut value, so later
// indexing stays inside the array.
void set_phys(RoutingConfig_t* pConfig, const u8* pPhyIds, u8 count) {
    u8 n = count < DFL_ARRAY_SIZE(pConfig->configPhyIds)
               ? count
               : static_cast<u8>(DFL_ARRAY_SIZE(pConfig->configPhyIds));
    for (u8 i = 0; i < n; i++) {
        pConfig->configPhyIds[i] = pPhyIds[i];
    }
    pConfig->configPhyCount = n;
    pConfig->configPhyIndex = 0;
}

// Writes the run's address into P, on P's phys towards C.
u32 start_single_at(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pP, expander_t* pC) {
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    pConfig->configType = DFL_SINGLE_ROUTE_CONFIG;
    pConfig->pCurrentConfiguringExp = pP;
    // The parent's phys towards the child are used here, whereas a multiple-route run uses the
    // expander's own phys towards its parent.
    set_phys(pConfig, pC->parentPhyIds, pC->linkCount);
    return send_route(pDflRoot, pPort);
}

// The single-route run is over: the walk goes on with its expander.
u32 end_single_run(DflRoot_t* pDflRoot, Port_t* pPort) {
    // Cleared before the walk resumes, because the walk may start a new single-route run that sets
    // it again.
    pPort->routingConfig.pCurrentConfiguringExp = nullptr;
    expander_t* pCurrent = pPort->discovery.pCurrentExpander;
    // If discovery was stopped meanwhile there is no walk to resume, and the run just ends.
    if (pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED || pCurrent == nullptr) {
        return 1;
    }
    return dfl_sasata_smp_continue_discovery(pDflRoot, pCurrent);
}

// The write of the current phy is booked: the phy's next index, and the
// address once in the expander's routed table.
void book_write(expander_t* pExpander, const RoutingConfig_t* pConfig) {
    // Called once per answered phy. With phys 4 and 5, the first answer raises routingIndex[4] and
    // books the address; the second raises routingIndex[5] and finds the address already held, so
    // it takes one entry and not two.
    u8 phy = pConfig->configPhyIds[pConfig->configPhyIndex];
    pExpander->routingIndex[phy]++;
    if (holds(pExpander, pConfig->routeAddrHi, pConfig->routeAddrLo)) {
        return;
    }
    // The phy's index has already moved on, as the write did happen. Only the record of it is
    // lost, so holds() will not find the address here later.
    if (pExpander->routedCount >= DFL_ARRAY_SIZE(pExpander->routedAddressHi)) {
        DFL_DBG(2,
                "dfl_sasata_smp_config_route_info_rcvd: routed address table of expander "
                "0x%08x %08x is full, 0x%08x %08x not booked\n",
                pExpander->pDevice->sasAddrHi, pExpander->pDevice->sasAddrLo, pConfig->routeAddrHi,
                pConfig->routeAddrLo);
        return;
    }
    pExpander->routedAddressHi[pExpander->routedCount] = pConfig->routeAddrHi;
    pExpander->routedAddressLo[pExpander->routedCount] = pConfig->routeAddrLo;
    pExpander->routedCount++;
}

void empty_sources(RoutingConfig_t* pConfig) {
    // Each source has to be unlinked, since write_next takes a linked routeSourceLink to mean that
    // the expander is already queued.
    while (dfl_list_remove_head(&pConfig->routeSourceExpList) != nullptr) {
    }
}

// ---- the multiple-route run ----------------------------------------------------------------

// What a source offers, in order: its attached devices but the one it was
// reached from, with its parent device (unless it was reached from its
// parent) at the place of its own uplink phy. The offer after `pAfter`, or
// the first when NULL; NULL when none is left.
Device_t* offer_after(const expander_t* pSource, const Device_t* pFrom, const Device_t* pAfter) {
    Device_t* pParent = pSource->pDevice->expDevice;
    if (pParent == pFrom) {
        pParent = nullptr;
    }
    // The uplink phy only decides where the parent falls in the order. With uplink phy 4 and
    // children on phys 2 and 7, the offers are child 2, the parent, child 7.
    u32 uplink = pSource->linkCount != 0 ? pSource->linkPhyIds[0] : 0;
    bool parentPlaced = pParent == nullptr;
    // The position is found afresh on each call: take turns true right after pAfter has been
    // passed, and the next candidate is returned. No list pointer has to survive the wait for an
    // answer. If pAfter has left the list meanwhile, take stays false and the source counts as
    // used up.
    bool take = pAfter == nullptr;
    const DflListEntry_t* pHead = &pSource->attachedDevices;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        Device_t* pDevice = DFL_CONTAINER_OF(p, Device_t, siblingLink);
        if (pDevice == pFrom) {
            continue;
        }
        // The first child beyond the uplink phy is where the parent is slotted in. The child
        // itself is still examined below, so it follows the parent on the next call.
        if (!parentPlaced && pDevice->attachedPhyId > uplink) {
            parentPlaced = true;
            if (take) {
                return pParent;
            }
            take = pParent == pAfter;
        }
        if (take) {
            return pDevice;
        }
        take = pDevice == pAfter;
    }
    // No child lay beyond the uplink phy, so the parent is the last offer. With no children at all
    // and pAfter NULL it is also the first.
    return !parentPlaced && take ? pParent : nullptr;
}

// The next address of the run for T: from the source at the head of
// routeSourceExpList, after `pLast`; sources that offer nothing more leave
// the list. An expander offered becomes a later source when it offers
// something itself. kRouteSent, kRouteNothing (no source left) or
// kRouteNotSent.
u32 write_next(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pLast) {
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    DflListEntry_t* pSources = &pConfig->routeSourceExpList;
    while (!dfl_list_empty(pSources)) {
        expander_t* pSource = DFL_CONTAINER_OF(pSources->flink, expander_t, routeSourceLink);
        // pConfigTarget is the device this source was reached from. Leaving it out keeps the run
        // from turning back towards the expander being written.
        Device_t* pOffer = offer_after(pSource, pSource->pConfigTarget, pLast);
        if (pOffer == nullptr) {
            dfl_list_remove(&pSource->routeSourceLink);
            // pLast belongs to the source that has just left. Kept for the next one, it would not
            // be found there and that source's offers would all be skipped.
            pLast = nullptr;
            pConfig->parentRouted = 0;
            continue;
        }
        if (pOffer == pSource->pDevice->expDevice) {
            pConfig->parentRouted = 1;
        }
        expander_t* pNext = pOffer->expander;
        // Tail insertion spreads the run breadth first: one source's offers go out before those of
        // the expanders behind it. The linked test prevents queueing an expander twice, and the
        // trial offer keeps out expanders with nothing beyond the link they were reached by.
        if (pNext != nullptr && !dfl_list_linked(&pNext->routeSourceLink) &&
            pNext != pConfig->pCurrentConfiguringExp &&
            offer_after(pNext, pSource->pDevice, nullptr) != nullptr) {
            pNext->pConfigTarget = pSource->pDevice;
            dfl_list_insert_tail(pSources, &pNext->routeSourceLink);
        }
        // The offer doubles as the cursor: once its last phy is answered, it comes back as pLast.
        pConfig->pRoutedDevice = pOffer;
        pConfig->routeAddrHi = pOffer->sasAddrHi;
        pConfig->routeAddrLo = pOffer->sasAddrLo;
        // Each new address starts again on the first phy of the expander being written.
        pConfig->configPhyIndex = 0;
        return send_route(pDflRoot, pPort) == 0 ? kRouteSent : kRouteNotSent;
    }
    return kRouteNothing;
}

// The multiple-route run of T begins with T's parent as its first source.
u32 start_multiple(DflRoot_t* pDflRoot, expander_t* pT) {
    Device_t* pDevice = pT->pDevice;
    Port_t* pPort = pDevice != nullptr ? pDevice->pPortContext : nullptr;
    Device_t* pParent = pDevice != nullptr ? pDevice->expDevice : nullptr;
    if (pPort == nullptr || pParent == nullptr || pParent->expander == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_further_config_start: Invalid parameter, error\n");
        return kRouteNothing;
    }
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    if (!dfl_list_empty(&pConfig->routeSourceExpList)) {
        DFL_DBG(2, "dfl_sasata_smp_further_config_start: pPort->routingConfig.routeSourceExpList "
                   "is not empty,             should not happen\n");
        empty_sources(pConfig);
    }
    expander_t* pSource = pParent->expander;
    // Marks T as the place the parent was reached from, so T's own address is not written into T.
    pSource->pConfigTarget = pDevice;
    dfl_list_insert_tail(&pConfig->routeSourceExpList, &pSource->routeSourceLink);
    pConfig->parentRouted = 0;
    pConfig->configType = DFL_MULTIPLE_ROUTE_CONFIG;
    pConfig->pCurrentConfiguringExp = pT;
    set_phys(pConfig, pT->linkPhyIds, pT->linkCount);
    // The parent is already queued at this point and must come off again, or the next start would
    // find the source list not empty.
    if (pConfig->configPhyCount == 0) {
        empty_sources(pConfig);
        return kRouteNothing;
    }
    return write_next(pDflRoot, pPort, nullptr);
}

// T is done (or cannot be written): it leaves furtherConfigList and the
// next expander there is started.
u32 next_further_expander(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pDone) {
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    // T must leave before the head is read below, or the same expander would be started again.
    dfl_list_remove(&pDone->furtherConfigLink);
    empty_sources(pConfig);
    pConfig->pCurrentConfiguringExp = nullptr;
    DflListEntry_t* pFurther = &pConfig->furtherConfigList;
    if (dfl_list_empty(pFurther)) {
        DFL_DBG(3,
                "dfl_sasata_smp_config_route_info_rcvd: route configuration of port %d "
                "complete.\n",
                pPort->portId);
        return 1;
    }
    return dfl_sasata_smp_further_config_start(
        pDflRoot, DFL_CONTAINER_OF(pFurther->flink, expander_t, furtherConfigLink));
}

} // namespace

u32 dfl_sasata_route_single_start(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pExpander,
                                  Device_t* pDevice) {
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    expander_t* pChild = nullptr;
    // pExpander itself is not a candidate; the climb looks at the expanders above it.
    expander_t* pP = ancestor_to_learn("dfl_sasata_smp_discover_process", pExpander,
                                       pDevice->sasAddrHi, pDevice->sasAddrLo, &pChild);
    if (pP == nullptr) {
        return 1;
    }
    pConfig->routeAddrHi = pDevice->sasAddrHi;
    pConfig->routeAddrLo = pDevice->sasAddrLo;
    pConfig->pRoutedDevice = pDevice;
    if (start_single_at(pDflRoot, pPort, pP, pChild) != 0) {
        DFL_DBG(2,
                "dfl_sasata_smp_discover_process: route of 0x%08x %08x not sent, the walk goes "
                "on\n",
                pDevice->sasAddrHi, pDevice->sasAddrLo);
        // dfl_sasata_route_run_abandoned is not used here: it would continue the walk itself,
        // while the returned 1 already tells the caller to go on.
        pConfig->pCurrentConfiguringExp = nullptr;
        return 1;
    }
    return 0;
}

u32 dfl_sasata_smp_config_route_info_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice) {
    DFL_DBG(4, "dfl_sasata_smp_config_route_info_rcvd: Start\n");
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_config_route_info_rcvd: pDevice == NULL, error\n");
        return 1;
    }
    expander_t* pExpander = pDevice->expander;
    Port_t* pPort = pDevice->pPortContext;
    if (pExpander == nullptr || pPort == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_config_route_info_rcvd: pExpander == NULL || pPort == NULL, "
                   "error\n");
        return 1;
    }
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    // Also refuses an answer that arrives after the run has ended, when pCurrentConfiguringExp is
    // NULL.
    if (pExpander != pConfig->pCurrentConfiguringExp) {
        DFL_DBG(2, "dfl_sasata_smp_config_route_info_rcvd: pExpander != "
                   "pPort->routingConfig.pCurrentConfiguringExp, error\n");
        return 1;
    }
    // Booked before the next step is chosen, as that step may change configPhyIndex, the address
    // or the expander.
    book_write(pExpander, pConfig);
    // With two phys, index 0 gives 1 < 2 and another write follows; index 1 gives 2 < 2 and the
    // address is finished on this expander.
    bool morePhys = static_cast<u32>(pConfig->configPhyIndex) + 1 < pConfig->configPhyCount;
    if (pConfig->configType == DFL_SINGLE_ROUTE_CONFIG) {
        DFL_DBG(4,
                "dfl_sasata_smp_config_route_info_rcvd: configType == DFL_SINGLE_ROUTE_CONFIG\n");
        if (morePhys) {
            pConfig->configPhyIndex++;
            if (send_route(pDflRoot, pPort) != 0) {
                dfl_sasata_route_run_abandoned(pDflRoot, pPort);
            }
            return 0;
        }
        expander_t* pChild = nullptr;
        // Resumes above the expander just written. Even if its routed table was full and the
        // address was not booked, it cannot be picked again, so the run moves upwards until it
        // ends.
        expander_t* pP = ancestor_to_learn("dfl_sasata_smp_config_route_info_rcvd", pExpander,
                                           pConfig->routeAddrHi, pConfig->routeAddrLo, &pChild);
        if (pP != nullptr) {
            if (start_single_at(pDflRoot, pPort, pP, pChild) != 0) {
                dfl_sasata_route_run_abandoned(pDflRoot, pPort);
            }
            // 0 is returned even when the send failed, because abandoning the run has already
            // resumed the walk.
            return 0;
        }
        return end_single_run(pDflRoot, pPort);
    }
    if (pConfig->configType == DFL_MULTIPLE_ROUTE_CONFIG) {
        DFL_DBG(4,
                "dfl_sasata_smp_config_route_info_rcvd: configType == DFL_MULTIPLE_ROUTE_CONFIG\n");
        if (morePhys) {
            pConfig->configPhyIndex++;
            if (send_route(pDflRoot, pPort) != 0) {
                dfl_sasata_route_run_abandoned(pDflRoot, pPort);
            }
            return 0;
        }
        // A failed send ends this expander just as an exhausted source list does; its remaining
        // addresses are not tried.
        if (write_next(pDflRoot, pPort, pConfig->pRoutedDevice) == kRouteSent) {
            return 0;
        }
        return next_further_expander(pDflRoot, pPort, pExpander);
    }
    DFL_DBG(4, "dfl_sasata_smp_config_route_info_rcvd: unknown configType\n");
    return 1;
}

u32 dfl_sasata_smp_further_config_start(DflRoot_t* pDflRoot, expander_t* pExpander) {
    DFL_DBG(4, "dfl_sasata_smp_further_config_start: Start\n");
    // A loop rather than a call per expander, so a long list of expanders with nothing to write
    // does not deepen the stack.
    for (expander_t* pT = pExpander; pT != nullptr;) {
        if (start_multiple(pDflRoot, pT) == kRouteSent) {
            return 0;
        }
        // Nothing to write into it, or nothing could be sent: the next one.
        Port_t* pPort = pT->pDevice != nullptr ? pT->pDevice->pPortContext : nullptr;
        dfl_list_remove(&pT->furtherConfigLink);
        // Without a port there is no furtherConfigList to take the next expander from.
        if (pPort == nullptr) {
            return 1;
        }
        RoutingConfig_t* pConfig = &pPort->routingConfig;
        empty_sources(pConfig);
        pConfig->pCurrentConfiguringExp = nullptr;
        DflListEntry_t* pFurther = &pConfig->furtherConfigList;
        pT = dfl_list_empty(pFurther)
                 ? nullptr
                 : DFL_CONTAINER_OF(pFurther->flink, expander_t, furtherConfigLink);
    }
    return 1;
}

void dfl_sasata_route_run_abandoned(DflRoot_t* pDflRoot, Port_t* pPort) {
    RoutingConfig_t* pConfig = &pPort->routingConfig;
    expander_t* pExpander = pConfig->pCurrentConfiguringExp;
    // No run is active, so there is nothing to hand on. This also makes a second call after a
    // single-route run ended do nothing.
    if (pExpander == nullptr) {
        return;
    }
    DFL_DBG(2,
            "dfl_sasata_route_run_abandoned: route of 0x%08x %08x into expander 0x%08x %08x "
            "abandoned\n",
            pConfig->routeAddrHi, pConfig->routeAddrLo,
            pExpander->pDevice != nullptr ? pExpander->pDevice->sasAddrHi : 0,
            pExpander->pDevice != nullptr ? pExpander->pDevice->sasAddrLo : 0);
    if (pConfig->configType == DFL_SINGLE_ROUTE_CONFIG) {
        end_single_run(pDflRoot, pPort);
        return;
    }
    // The expander's remaining addresses are given up with the one that failed.
    next_further_expander(pDflRoot, pPort, pExpander);
}

DFL_END
