// The expander walk and the SATA stage's REPORT PHY SATA.
#include "domain/dfl_expander_walk.h"

#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_root.h"
#include "domain/dfl_discovery.h"
#include "domain/dfl_discovery_timer.h"
#include "domain/dfl_route_config.h"
#include "domain/dfl_sasata_device.h"
#include "domain/dfl_smp.h"
#include "io/sata/dfl_io_sata_identify.h"

// Walks the expanders of a port one request at a time: REPORT GENERAL gives the number of phys,
// DISCOVER asks each phy in turn, and what is found is added to the port's device list and hung
// under its expander. Each answer starts the next request, so the state lives in discoveringPhyId,
// pCurrentExpander and the discoveringExpanderlist queue. Writing routes may come between two
// phys. An empty queue ends the SAS stage; the SATA stage then goes through the device list with
// REPORT PHY SATA. Handlers check the port first, as an abort may come between request and answer.
DFL_BEGIN

namespace {

// Compared after the count is raised: configuring answers 1 to 4 lead to another wait and the
// fifth gives up, or an earlier one if unsent requests were counted too.
constexpr u32 kReportGeneralRetries = 5;
// Clears the two low bits, so phys fall into groups of four: 5 and 7 both give 4, while 8 gives 8.
constexpr u32 kPhyGroupMask = ~3u;
#if DFL_DUMP_BUILD
constexpr u32 kNoSataLeftLevel = 3;
#else
constexpr u32 kNoSataLeftLevel = 4;
#endif

// A walk handler gives up on a port that is gone or whose run is aborted.
bool port_usable(DflRoot_t* pDflRoot, Port_t* pPort, const char* pText) {
    // After false the caller must return without going on with the run: the abort may have ended
    // it or started a dynamic one.
    if (pPort != nullptr && dfl_sasata_discovery_guard_ok(pPort)) {
        return true;
    }
    DFL_DBG(3, "%s", pText);
    if (pPort != nullptr) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
    }
    return false;
}

// Does the same as port_usable, with a fixed text that names the caller. A null port can only be
// reported, as there is no run to abort.
bool port_ok(DflRoot_t* pDflRoot, Port_t* pPort, const char* pCaller) {
    if (pPort != nullptr && dfl_sasata_discovery_guard_ok(pPort)) {
        return true;
    }
    DFL_DBG(3, "%s: discover abort state or port invalid.\n", pCaller);
    if (pPort != nullptr) {
        dfl_sasata_discover_abort(pDflRoot, pPort);
    }
    return false;
}

// The walk waits for the device (a registration, a configuring expander, a
// request that could not be sent): the discovery timer asks again. The dump
// build has no timer: the walk of the port stops there.
void wait_for(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice) {
#if DFL_DUMP_BUILD
    (void)pDflRoot;
    DFL_DBG(3,
            "dfl_sasata_smp_discover_process: port %d waits for device 0x%08x %08x, the walk "
            "stops.\n",
            pPort->portId, pDevice->sasAddrHi, pDevice->sasAddrLo);
#else
    // The expiry does not repeat the failed request itself: it goes through
    // dfl_sasata_sas_continue_discovering, which begins again with REPORT GENERAL for the head of
    // the list.
    dfl_sasata_discovery_timer(pDflRoot, pPort, pDevice);
#endif
}

// The phy is not passed: callers set discoveringPhyId first, and the answer is checked against it.
// A non-zero result means the request was not sent, but the wait has then been arranged already.
u32 send_discover(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pExpander) {
    u32 result = dfl_sasata_smp_request_start(pDflRoot, pExpander->pDevice, SMP_DISCOVER);
    if (result != 0) {
        // Asked again from its REPORT GENERAL once the timer runs out.
        DFL_DBG(2, "dfl_sasata_smp_continue_discovery: DISCOVER of phy %d not sent (%u), wait.\n",
                pExpander->discoveringPhyId, result);
        wait_for(pDflRoot, pPort, pExpander->pDevice);
    }
    return result;
}

// Unlinking is what moves the walk on, because the next expander is taken from the head of the
// list; a finished record left there would be picked again.
void finish_expander(expander_t* pExpander) {
    pExpander->discovered = 1;
    pExpander->inDiscovery = 0;
    dfl_list_remove(&pExpander->discoveringLink);
}

// REPORT GENERAL answered, not configuring (or walked anyway): the walk of
// its phys begins, from phy 0; an expander without phys has nothing to walk.
u32 walk_phys(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice, const u8* pResponse) {
    expander_t* pExpander = pDevice->expander;
    // The phys are walked from the start, possibly after a walk that was broken off and retried,
    // so the route counts and the upstream link of the earlier attempt must not remain.
    pExpander->routedCount = 0;
    for (u32 i = 0; i < DFL_ARRAY_SIZE(pExpander->routingIndex); i++) {
        pExpander->routingIndex[i] = 0;
    }
    pExpander->upstreamExpander = nullptr;
    // The count is two bytes with the high one first: bytes 0x01 and 0x02 give 258.
    pExpander->expanderChangeCount = dfl_be16(pResponse + SMP_RG_CHANGE_COUNT);
    pPort->discovery.reportGeneralRetries = 0;
    pExpander->discoveringPhyId = 0;
    // The walk sends DISCOVER for phy 0 before it compares with the number of phys, so an expander
    // with none has to be finished here or a phy that does not exist would be asked.
    if (pDevice->numberOfPhys == 0) {
        DFL_DBG(2, "dfl_sasata_smp_report_general_rcvd: expander 0x%08x %08x reports no phys.\n",
                pDevice->sasAddrHi, pDevice->sasAddrLo);
        finish_expander(pExpander);
        dfl_sasata_smp_next_expander(pDflRoot, pPort, "dfl_sasata_smp_continue_discovery",
                                     "dfl_sasata_smp_discover_process: no more expander in "
                                     "discoveringExpanderlist.\n");
        return 0;
    }
    // The result is dropped on purpose of the return value: REPORT GENERAL itself was handled, and
    // a DISCOVER that could not be sent has its wait arranged in send_discover.
    send_discover(pDflRoot, pPort, pExpander);
    return 0;
}

// A SAS address is kept as two 32-bit halves, and both must match.
bool same_address(const Device_t* pDevice, u32 hi, u32 lo) {
    return pDevice->sasAddrHi == hi && pDevice->sasAddrLo == lo;
}

// The expander on this phy is one already known, reached another way (not
// E's parent, and not on E's phys of the same group of four).
bool expander_seen_elsewhere(Port_t* pPort, const Device_t* pE, u32 hi, u32 lo, u32 phy) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        const Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        // E's parent is passed over because E's uplink phys show it as a matter of course;
        // found_expander deals with that case after the add.
        if (!same_address(pDevice, hi, lo) || pDevice == pE->expDevice) {
            continue;
        }
        // Several phys of one wide link show the same expander. Recorded at phy 4 and seen at phy
        // 5 of E, both give group 4 and the link is accepted; seen at phy 8 the group differs and
        // it counts as another path.
        if (pDevice->expDevice != pE ||
            (pDevice->attachedPhyId & kPhyGroupMask) != (phy & kPhyGroupMask)) {
            return true;
        }
    }
    return false;
}

// The end device on this phy is one already known, reached another way.
bool end_device_seen_elsewhere(Port_t* pPort, const Device_t* pE, u32 hi, u32 lo, u32 phy,
                               u8 initiatorBits) {
    DflListEntry_t* pHead = &pPort->portDeviceList;
    for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        const Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        if (!same_address(pDevice, hi, lo)) {
            continue;
        }
        // A record with the same address but another parent, or none, means a second path to the
        // device; the caller then keeps the first one.
        if (pDevice->expDevice != pE) {
            return true;
        }
        // Under the same expander another phy is normally accepted as part of a wide port. It
        // counts as another path only if all three hold: the initiator bits are not exactly SSP
        // with SMP, they differ from the recorded ones, and the phy differs.
        if (initiatorBits != (DFL_PROTOCOL_SSP | DFL_PROTOCOL_SMP) &&
            initiatorBits != pDevice->initiatorProtocols && phy != pDevice->attachedPhyId) {
            return true;
        }
    }
    return false;
}

// The device hangs on E: at the tail of E's attached devices when it hung
// elsewhere.
void hang_under(expander_t* pExpander, Device_t* pDevice) {
    // A device already in E's list keeps its place, so walking a phy again does not change the
    // order. The link is tested as well, since a record may name E as parent without being in its
    // list.
    if (pDevice->expDevice == pExpander->pDevice && dfl_list_linked(&pDevice->siblingLink)) {
        return;
    }
    // Taken off its former list before it is inserted, as one link cannot be in two lists. The
    // parent pointer is changed together with the list so that both tell the same.
    dfl_list_remove(&pDevice->siblingLink);
    dfl_list_insert_tail(&pExpander->attachedDevices, &pDevice->siblingLink);
    pDevice->expDevice = pExpander->pDevice;
}

// One entry per phy of the link to the parent; a phy walked again adds none.
void add_link(expander_t* pChild, u8 parentPhy, u8 ownPhy) {
    // The two arrays run in parallel: a child reached over parent phys 4 and 5 with its own phys 0
    // and 1 gives 4, 5 in parentPhyIds, 0, 1 in linkPhyIds, and linkCount 2.
    for (u32 i = 0; i < pChild->linkCount; i++) {
        if (pChild->parentPhyIds[i] == parentPhy) {
            return;
        }
    }
    // A further link is reported and left out rather than written past the arrays; the walk itself
    // goes on.
    if (pChild->linkCount >= DFL_ARRAY_SIZE(pChild->parentPhyIds)) {
        DFL_DBG(2,
                "dfl_sasata_smp_discover_process: expander 0x%08x %08x has more than %u links to "
                "its parent, phy %d not recorded\n",
                pChild->pDevice->sasAddrHi, pChild->pDevice->sasAddrLo,
                static_cast<u32>(DFL_ARRAY_SIZE(pChild->parentPhyIds)), parentPhy);
        return;
    }
    pChild->parentPhyIds[pChild->linkCount] = parentPhy;
    pChild->linkPhyIds[pChild->linkCount] = ownPhy;
    pChild->linkCount++;
}

// E's upstream expander is `pUpstream`; a second, different one is a
// malformed domain.
bool set_upstream(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pE, expander_t* pUpstream) {
    // Meeting the same upstream expander again is normal, as a wide link shows it on several phys;
    // only a different one is an error.
    if (pE->upstreamExpander != nullptr && pE->upstreamExpander != pUpstream) {
        DFL_DBG(1, "dfl_sasata_smp_discover_process: This expander has more than one upsteam "
                   "expander, error\n");
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        // False tells the caller that the stage has already been ended, so it must return without
        // continuing the walk.
        return false;
    }
    pE->upstreamExpander = pUpstream;
    return true;
}

// Addresses are stored high byte first, hence the big-endian reads. phyId is the phy of the
// expander that answered, not the one at the far end of the link.
void record_of(DeviceIdentifyRecord_t* pRecord, const u8* pResponse) {
    pRecord->sasAddressHi = dfl_be32(pResponse + SMP_DISC_ATTACHED_ADDRESS);
    pRecord->sasAddressLo = dfl_be32(pResponse + SMP_DISC_ATTACHED_ADDRESS + 4);
    pRecord->initiatorProtocols = pResponse[SMP_DISC_INITIATOR_BITS];
    pRecord->targetProtocols = pResponse[SMP_DISC_TARGET_BITS];
    // The type sits in bits 4 to 6: a byte of 0x20 gives 2, and bit 7 is masked off. The rate
    // below is the low half of its byte.
    pRecord->sasDeviceType = (pResponse[SMP_DISC_ATTACHED_TYPE] >> 4) & 0x7;
    pRecord->linkRate = pResponse[SMP_DISC_LINK_RATE] & 0x0F;
    pRecord->phyId = pResponse[SMP_DISC_PHY_IDENTIFIER];
}

// Where a device hangs: the phy it was found on and the rate of that link.
struct DeviceLink_t {
    u32 attachedPhyId;
    u8 phyIdentifier;
    u8 linkRate;
    u8 regDevTypeRate;
};

// Has to copy the same fields as set_link writes; a field added to one belongs in the other too,
// or the parent's link would be restored only in part.
DeviceLink_t link_of(const Device_t* pDevice) {
    return {pDevice->attachedPhyId, pDevice->sasDeviceData.phyIdentifier,
            pDevice->sasDeviceData.linkRate, pDevice->regDevTypeRate};
}

void set_link(Device_t* pDevice, const DeviceLink_t& link) {
    pDevice->attachedPhyId = link.attachedPhyId;
    pDevice->sasDeviceData.phyIdentifier = link.phyIdentifier;
    pDevice->sasDeviceData.linkRate = link.linkRate;
    pDevice->regDevTypeRate = link.regDevTypeRate;
}

// Gives the smaller of the two codes, so a device is not recorded as faster than the port: 0x0A on
// a port at 0x09 gives 0x09.
u8 bounded_rate(const Port_t* pPort, u8 rate) {
    return rate < pPort->linkRate ? rate : pPort->linkRate;
}

// The new address is written into the ancestors that must learn it before
// the walk goes on.
u32 route_then_continue(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pE, Device_t* pNew) {
    DFL_DBG(4, "dfl_sasata_smp_discover_process: Began to do single config\n");
    // On 0 the route writing has taken over and the walk must not be continued from here, or two
    // requests chains would run for the port. Any other result goes straight on to the next phy.
    if (dfl_sasata_route_single_start(pDflRoot, pPort, pE, pNew) == 0) {
        return 0;
    }
    return dfl_sasata_smp_continue_discovery(pDflRoot, pE);
}

// The tests go from phys to be skipped, through wiring errors that end the stage, to the add.
// After the add the phy is either E's link to its parent or a link to a child, and only a child is
// hung under E and gets routes.
u32 found_expander(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice, const u8* pResponse,
                   DeviceIdentifyRecord_t* pRecord) {
    expander_t* pE = pDevice->expander;
    u8 phy = pRecord->phyId;
    u8 routing = pResponse[SMP_DISC_ROUTING_ATTRIBUTE];
    if (same_address(pDevice, pRecord->sasAddressHi, pRecord->sasAddressLo)) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: expander: same SAS addresss, phy test device, "
                   "continue discovery.\n");
        return dfl_sasata_smp_continue_discovery(pDflRoot, pE);
    }
    // An expander without a parent skips this test.
    if (pDevice->expDevice != nullptr &&
        expander_seen_elsewhere(pPort, pDevice, pRecord->sasAddressHi, pRecord->sasAddressLo,
                                phy)) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: expander: same device, continue discovery.\n");
        return dfl_sasata_smp_continue_discovery(pDflRoot, pE);
    }
    // An expander is accepted on a subtractive or a table phy only. Any other routing ends the
    // whole stage with the error flag, not just this phy.
    if (routing != SMP_ROUTING_SUBTRACTIVE && routing != SMP_ROUTING_TABLE) {
        DFL_DBG(1, "dfl_sasata_smp_discover_process: Expander attached with wrong phy, error\n");
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        return 1;
    }
    // A fanout expander is accepted on a subtractive phy only, so the table case is refused before
    // anything is added to the port.
    if (routing == SMP_ROUTING_TABLE && pRecord->sasDeviceType == DFL_SAS_FANOUT_EXPANDER) {
        DFL_DBG(1, "dfl_sasata_smp_discover_process: Fanout exp attached with table phy, error\n");
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        return 1;
    }
    // Lowered before the add, which takes the rate from the record.
    pRecord->linkRate = bounded_rate(pPort, pRecord->linkRate);
    // E's uplink phy shows E's parent, whose own link is the one it was
    // found on: the add leaves that as it was, or the parent would seem to
    // hang on E's phy number (and the BIOS-order rebuild, which places a
    // parent's devices by their phys, would lose it or a neighbour).
    Device_t* pParent = pDevice->expDevice;
    // Saved before the add, because the add works on the parent's own record and the old values
    // could not be read afterwards. Without a parent an empty link is kept and not used.
    DeviceLink_t parentLink = pParent != nullptr ? link_of(pParent) : DeviceLink_t{};
    Device_t* pFound = dfl_sasata_sas_device_add(pDflRoot, pPort, pRecord);
    if (pFound != nullptr && pFound == pParent) {
        set_link(pFound, parentLink);
    }
    // Running out of records goes to the abort rather than to the stage end with the error flag:
    // the wiring is not at fault, and a pending change may still start a dynamic run.
    if (pFound == nullptr) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: device add failed, maybe there is no more "
                   "free device instanse.\n");
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    if (dfl_sasata_expander_device_add(pDflRoot, pPort, pFound) == nullptr) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: expander add failed.\n");
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    if (pFound == pDevice->expDevice) {
        // This phy is E's link upward.
        if (routing == SMP_ROUTING_SUBTRACTIVE) {
            // A subtractive uplink makes the parent E's upstream expander; on false the stage is
            // already over.
            if (!set_upstream(pDflRoot, pPort, pE, pFound->expander)) {
                return 1;
            }
        } else if (pE->routeTableFlags & SMP_RG_CONFIGURABLE_ROUTES) {
            DflListEntry_t* pFurther = &pPort->routingConfig.furtherConfigList;
            // Removed before it is inserted, so an uplink of four phys leaves E in the list once,
            // not four times.
            dfl_list_remove(&pE->furtherConfigLink);
            dfl_list_insert_tail(pFurther, &pE->furtherConfigLink);
        }
        return dfl_sasata_smp_continue_discovery(pDflRoot, pE);
    }
    expander_t* pChild = pFound->expander;
    pFound->directlyAttached = 0;
    pFound->attachedPhyId = phy;
    // The first number is E's phy, the second the child's phy at the other end of the cable, as E
    // reports it.
    add_link(pChild, phy, pResponse[SMP_DISC_ATTACHED_PHY]);
    hang_under(pE, pFound);
    // Kept on the child because later steps ask for it: dfl_sasata_smp_next_expander to see
    // whether the child can be reached yet, and the REPORT GENERAL handler when its retries are
    // over.
    pChild->parentRoutingAttribute = routing;
    // A subtractive phy points upstream even when it leads to a newly found expander, so the child
    // then becomes E's upstream expander. A second, different one ends the stage.
    if (routing == SMP_ROUTING_SUBTRACTIVE && !set_upstream(pDflRoot, pPort, pE, pChild)) {
        return 1;
    }
    return route_then_continue(pDflRoot, pPort, pE, pFound);
}

u32 found_end_device(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice, const u8* pResponse,
                     DeviceIdentifyRecord_t* pRecord) {
    expander_t* pE = pDevice->expander;
    u8 phy = pRecord->phyId;
    // This test comes before the add, so a device reached over a second path keeps the link and
    // the parent of the first.
    if (end_device_seen_elsewhere(pPort, pDevice, pRecord->sasAddressHi, pRecord->sasAddressLo, phy,
                                  pResponse[SMP_DISC_INITIATOR_BITS])) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: end device: same device, continue "
                   "discovery.\n");
        return dfl_sasata_smp_continue_discovery(pDflRoot, pE);
    }
    Device_t* pFound = nullptr;
    // Either bit makes it a SATA device, and it takes the SATA add with the rate as reported.
    // Anything else, a pure initiator included, is added as a SAS device with the rate bounded by
    // the port.
    if (pRecord->targetProtocols & (DFL_PROTOCOL_STP | DFL_PROTOCOL_SATA)) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process:found an stp or sata device. \n");
        pFound = dfl_sasata_sata_device_add(pDflRoot, pPort, pRecord, nullptr);
        if (pFound != nullptr) {
            DFL_DBG(3, "valid:%x, dynamicValid :%x", pFound->valid, pFound->dynamicValid);
        }
    } else {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: found an sas end device. \n");
        pRecord->linkRate = bounded_rate(pPort, pRecord->linkRate);
        pFound = dfl_sasata_sas_device_add(pDflRoot, pPort, pRecord);
    }
    if (pFound == nullptr) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process:device add failed. \n");
        dfl_sasata_discover_abort(pDflRoot, pPort);
        return 1;
    }
    // The place in the tree is filled in before the routes are begun, as they are given both E and
    // this device.
    pFound->attachedPhyId = phy;
    pFound->directlyAttached = 0;
    hang_under(pE, pFound);
    return route_then_continue(pDflRoot, pPort, pE, pFound);
}

} // namespace

// ---- REPORT GENERAL ----------------------------------------------------------------------------

u32 dfl_sasata_smp_report_general_rcvd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                       Device_t* pDevice, const u8* pResponse) {
    // Returns 0 once the walk of the phys has been entered and 1 otherwise; 1 does not mean the
    // run has failed, as it is also returned while a configuring expander is waited for.
    Port_t* pPort = pDevice->pPortContext;
    expander_t* pExpander = pDevice->expander;
    DFL_DBG(3, "dfl_sasata_smp_report_general_rcvd: expander sasAddress = 0x%08x %08x\n",
            pDevice->sasAddrHi, pDevice->sasAddrLo);
    DFL_DBG(4, "dfl_sasata_smp_report_general_rcvd: expanderChangeCount = %u\n",
            dfl_be16(pResponse + SMP_RG_CHANGE_COUNT));
    if (!port_ok(pDflRoot, pPort, "dfl_sasata_smp_report_general_rcvd")) {
        return 1;
    }
    // Size and flags are stored even when the expander is still configuring:
    // dfl_sasata_smp_next_expander reads the parent's flags to hold back children behind table
    // phys.
    pDevice->numberOfPhys = pResponse[SMP_RG_NUMBER_OF_PHYS];
    pExpander->maxRouteIndexes = static_cast<u16>(dfl_be16(pResponse + SMP_RG_ROUTE_INDEXES));
    pExpander->routeTableFlags =
        pResponse[SMP_RG_FLAGS] & (SMP_RG_CONFIGURABLE_ROUTES | SMP_RG_CONFIGURING);
    if ((pExpander->routeTableFlags & SMP_RG_CONFIGURING) == 0) {
        DFL_DBG(3, "dfl_sasata_smp_report_general_rcvd: the expander has configured\n");
        return walk_phys(pDflRoot, pPort, pDevice, pResponse);
    }
    Discovery_t* pDiscovery = &pPort->discovery;
    // The count lives in the port's discovery record. Starting from 0, the fourth configuring
    // answer raises it to 4 and waits once more, and the fifth raises it to 5 and falls through.
    pDiscovery->reportGeneralRetries++;
    if (pDiscovery->reportGeneralRetries < kReportGeneralRetries) {
        DFL_DBG(3, "dfl_sasata_smp_report_general_rcvd: discovery keeping retrying.\n");
        wait_for(pDflRoot, pPort, pDevice);
        return 1;
    }
    DFL_DBG(3, "dfl_sasata_smp_report_general_rcvd: discovery retries are over.\n");
    pDiscovery->reportGeneralRetries = 0;
    // With the retries used up, a directly attached expander or one behind a table phy is walked
    // although it still reports configuring. Any other goes to the handling of failed SMP
    // requests.
    if (!pDevice->directlyAttached && pExpander->parentRoutingAttribute != SMP_ROUTING_TABLE) {
        dfl_smp_response_error_further_process(pDflRoot, pIoRequest, SMP_REPORT_GENERAL);
        return 1;
    }
    return walk_phys(pDflRoot, pPort, pDevice, pResponse);
}

// ---- DISCOVER ----------------------------------------------------------------------------------

u32 dfl_sasata_smp_discover_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pResponse) {
    Port_t* pPort = pDevice->pPortContext;
    if (pPort != nullptr) {
        DFL_DBG(3,
                "dfl_sasata_smp_discover_rcvd: sasRemoteAddress = 0x%08x %08x, discoveringPhyId "
                "= %d\n",
                pPort->sasRemoteAddressHi, pPort->sasRemoteAddressLo,
                pDevice->expander->discoveringPhyId);
    }
    if (!port_ok(pDflRoot, pPort, "dfl_sasata_smp_discover_rcvd")) {
        return 1;
    }
    // A refused DISCOVER ends the whole SAS stage with the error flag; the remaining phys are not
    // tried.
    if (pResponse[SMP_RSP_RESULT] != SMP_FUNCTION_ACCEPTED) {
        DFL_DBG(3, "dfl_sasata_smp_discover_rcvd:smp failed ,stop discovey.");
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        return 1;
    }
    // With a non-zero status the answer is dropped and no next request is sent from here.
    if (pPort->discovery.discoveryStatus != 0) {
        DFL_DBG(3, "dfl_sasata_smp_discover_rcvd:discovery status undefined.\n");
        return 1;
    }
    DFL_DBG(3, "dfl_sasata_smp_discover_rcvd: ready for discover process.\n");
    return dfl_sasata_smp_discover_process(pDflRoot, pDevice, pResponse);
}

u32 dfl_sasata_smp_discover_process(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pResponse) {
    Port_t* pPort = pDevice->pPortContext;
    expander_t* pE = pDevice->expander;
    if (!port_ok(pDflRoot, pPort, "dfl_sasata_smp_discover_process")) {
        return 1;
    }
    u8 phy = pResponse[SMP_DISC_PHY_IDENTIFIER];
    // One DISCOVER is outstanding at a time, so the answer must be for the phy the walk stands at.
    // The check also keeps the index used below to a phy that was asked for.
    if (phy != pE->discoveringPhyId) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: unmatched phy id, incorrect smp response.\n");
        dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
        return 1;
    }
    // Stored before the type is looked at, so phys with nothing attached have their routing
    // recorded too. Only the low four bits are kept.
    pE->routingAttribute[phy] = pResponse[SMP_DISC_ROUTING_ATTRIBUTE] & 0x0F;
    u8 type = (pResponse[SMP_DISC_ATTACHED_TYPE] >> 4) & 0x7;
    // An empty phy is no error: the walk goes on with the next one, and nothing is added.
    if (type == DFL_SAS_NO_DEVICE) {
        DFL_DBG(3, "dfl_sasata_smp_discover_process: no device attached in this phy.\n");
        return dfl_sasata_smp_continue_discovery(pDflRoot, pE);
    }
    DeviceIdentifyRecord_t record;
    record_of(&record, pResponse);
    DFL_DBG(3, "dfl_sasata_smp_discover_process: phy %d, attached sasAddress = 0x%08x %08x\n", phy,
            record.sasAddressHi, record.sasAddressLo);
    // The two handlers finish the phy themselves, by continuing the walk, starting the routes or
    // ending the run, so nothing may follow their return here.
    if (dfl_sasata_is_expander_type(type)) {
        return found_expander(pDflRoot, pPort, pDevice, pResponse, &record);
    }
    return found_end_device(pDflRoot, pPort, pDevice, pResponse, &record);
}

// ---- next phy, next expander -------------------------------------------------------------------

u32 dfl_sasata_smp_continue_discovery(DflRoot_t* pDflRoot, expander_t* pExpander) {
    // Each link from the expander to its port is checked because the walk comes back here after
    // other steps; without a port there is no run that could be ended, so these cases only return
    // 1.
    if (pExpander == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_continue_discovery: pExpander == NULL, error\n");
        return 1;
    }
    Device_t* pDevice = pExpander->pDevice;
    if (pDevice == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_continue_discovery: pExpander->pDevice == NULL, error\n");
        return 1;
    }
    Port_t* pPort = pDevice->pPortContext;
    if (pPort == nullptr) {
        DFL_DBG(2, "dfl_sasata_smp_continue_discovery: pPort == NULL, error\n");
        return 1;
    }
    if (!port_ok(pDflRoot, pPort, "dfl_sasata_smp_continue_discovery")) {
        return 1;
    }
    // With 12 phys the ids run from 0 to 11: at 10 the test 11 < 12 holds and phy 11 is asked, at
    // 11 it fails and the expander is finished.
    if (static_cast<u32>(pExpander->discoveringPhyId) + 1 < pDevice->numberOfPhys) {
        pExpander->discoveringPhyId++;
        return send_discover(pDflRoot, pPort, pExpander);
    }
    DFL_DBG(4, "dfl_sasata_smp_continue_discovery: last phy in expander.\n");
    // Must come before the next expander is chosen, as that is read from the head of the list this
    // one still occupies.
    finish_expander(pExpander);
    return dfl_sasata_smp_next_expander(
        pDflRoot, pPort, "dfl_sasata_smp_continue_discovery",
        "dfl_sasata_smp_discover_process: no more expander in discoveringExpanderlist.\n");
}

// The loop takes the head each time, so an entry must either become the current expander or leave
// the list. The caller gives the texts for the trace.
u32 dfl_sasata_smp_next_expander(DflRoot_t* pDflRoot, Port_t* pPort, const char* pCaller,
                                 const char* pEmptyText) {
    DflListEntry_t* pHead = &pPort->discovery.discoveringExpanderlist;
    while (!dfl_list_empty(pHead)) {
        expander_t* pNext = DFL_CONTAINER_OF(pHead->flink, expander_t, discoveringLink);
        Device_t* pDevice = pNext->pDevice;
        Device_t* pParent = pDevice != nullptr ? pDevice->expDevice : nullptr;
        // An expander that follows another in the walk was found behind one, so it must have a
        // parent with an expander record. The tree is not usable otherwise and the stage ends in
        // error.
        if (pParent == nullptr || pParent->expander == nullptr) {
            DFL_DBG(3, "%s: Error structures, should not happen\n", pCaller);
            dfl_sasata_sas_discover_done(pDflRoot, pPort, 1);
            return 1;
        }
        // Behind a table phy of a parent that is still configuring: not
        // reachable yet.
        if (pNext->parentRoutingAttribute == SMP_ROUTING_TABLE &&
            (pParent->expander->routeTableFlags & SMP_RG_CONFIGURING)) {
            // Without the unlinking the loop would find the same head again for ever. The expander
            // is not marked as discovered, since its phys were not walked.
            dfl_list_remove(&pNext->discoveringLink);
            continue;
        }
        // Set before the request or the wait, because the answer handling and the timer callbacks
        // use it to find where the walk stands.
        pPort->discovery.pCurrentExpander = pNext;
        if (pDevice->registered) {
            return dfl_sasata_smp_walk_report_general(pDflRoot, pPort);
        }
        wait_for(pDflRoot, pPort, pDevice);
        // 0 here means that the walk is waiting, not that a request is under way.
        return 0;
    }
    DFL_DBG(3, "%s", pEmptyText);
    // The normal end of the SAS stage: flag 0 leads on to the SATA stage. The 1 returned below
    // says that no expander is left, not that something failed.
    dfl_sasata_sas_discover_done(pDflRoot, pPort, 0);
    return 1;
}

u32 dfl_sasata_smp_walk_report_general(DflRoot_t* pDflRoot, Port_t* pPort) {
    // pCurrentExpander and its device must be set, as dfl_sasata_smp_next_expander does before it
    // calls this.
    Device_t* pDevice = pPort->discovery.pCurrentExpander->pDevice;
    u32 result = dfl_sasata_smp_request_start(pDflRoot, pDevice, SMP_REPORT_GENERAL);
    if (result != 0) {
        DFL_DBG(2, "dfl_sasata_smp_continue_discovery: REPORT GENERAL not sent (%u), wait.\n",
                result);
        // Counted with the retries for a configuring expander, then asked again after the wait.
        pPort->discovery.reportGeneralRetries++;
        wait_for(pDflRoot, pPort, pDevice);
    }
    return result;
}

// ---- REPORT PHY SATA ---------------------------------------------------------------------------

u32 dfl_sasata_smp_report_phy_sata_next(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pAfter) {
    // The mark that counts depends on the kind of run: in a dynamic one valid may still stand from
    // an earlier run, so dynamicValid tells which devices were seen this time.
    bool dynamic = pPort->discoveryOption == DFL_DISCOVERY_OPTION_DYNAMIC;
    DflListEntry_t* pHead = &pPort->portDeviceList;
    // pAfter must still be in the port's list for its link to lead on; with null the search starts
    // at the head.
    DflListEntry_t* p = pAfter != nullptr ? pAfter->portLink.flink : pHead->flink;
    for (; p != nullptr && p != pHead; p = p->flink) {
        Device_t* pDevice = dfl_sasata_device_of_port_link(p);
        u8 seen = dynamic ? pDevice->dynamicValid : pDevice->valid;
        if (pDevice->deviceType != DFL_DEVICE_TYPE_SATA || seen != 1) {
            continue;
        }
        DFL_DBG(4,
                "dfl_sasata_smp_report_phy_sata_rcvd: find another sata device, pNewDevice=%p, "
                "IDDeviceValid=0x%x.\n",
                static_cast<void*>(pDevice), pDevice->satDevData.IDDeviceValid);
        // One request is enough: its answer calls this function again with the device it was
        // about. A device whose request cannot be sent is passed over, so it does not hold up the
        // stage.
        if (dfl_sasata_smp_request_start(pDflRoot, pDevice, SMP_REPORT_PHY_SATA) == 0) {
            return 0;
        }
        DFL_DBG(2,
                "dfl_sasata_smp_report_phy_sata_rcvd: REPORT PHY SATA about 0x%08x %08x not sent, "
                "next device.\n",
                pDevice->sasAddrHi, pDevice->sasAddrLo);
    }
    DFL_DBG(kNoSataLeftLevel,
            "dfl_sasata_smp_report_phy_sata_rcvd: no other sata device in device list.\n");
    // Also reached when no SATA device exists or none of the requests could be sent, so the stage
    // ends in these cases too.
    dfl_sasata_sata_discover_done(pDflRoot, pPort, 0);
    return 0;
}

// Nothing marks the devices already asked, so the list is taken again from
// its head: a device asked twice only reports its signature again, and one
// IDENTIFY DEVICE is sent to a device that has none yet.
u32 dfl_sasata_smp_report_phy_sata_gone(DflRoot_t* pDflRoot, Port_t* pPort) {
    // A late completion may arrive after the stage or the run has ended, so the SATA stage must
    // still be the one running. Unlike the answer handlers this one returns without an abort.
    if (pPort == nullptr || !dfl_sasata_discovery_guard_ok(pPort) ||
        pPort->discoveryState != DFL_DISCOVERY_STATE_STARTED ||
        pPort->discovery.discoveryType != DFL_DISCOVERY_TYPE_SATA) {
        return 1;
    }
    DFL_DBG(3, "dfl_sasata_smp_report_phy_sata_rcvd: the device asked about is gone, the SATA "
               "stage goes on.\n");
    return dfl_sasata_smp_report_phy_sata_next(pDflRoot, pPort, nullptr);
}

u32 dfl_sasata_smp_report_phy_sata_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice,
                                        const u8* pResponse) {
    // The record may have been given up while the request was under way; its port is then not read
    // at all.
    if (!dfl_sasata_device_in_use(pDevice)) {
        return 0;
    }
    Port_t* pPort = pDevice->pPortContext;
    if (!port_usable(pDflRoot, pPort,
                     "dfl_sasata_smp_report_phy_sata_rcvd:status: discovery abort.\n")) {
        return 1;
    }
#if DFL_DUMP_BUILD
    DFL_DBG(2, "dfl_sasata_smp_report_phy_sata_rcvd: sasAddress = 0x%08x %08x\n",
            pDevice->sasAddrHi, pDevice->sasAddrLo);
#endif
    SataDeviceData_t* pSata = &pDevice->satDevData;
    // Only this FIS type carries the signature. With any other type the signature stored earlier
    // is left as it was and the type is traced.
    if (pResponse[SMP_RPS_FIS] == SMP_FIS_REGISTER_D2H) {
        // The order is count, LBA low, mid, high, device, then three zero bytes: a response with
        // 1, 1, 0, 0, 0 is stored as 1, 1, 0, 0, 0, 0, 0, 0.
        pSata->satSignature[0] = pResponse[SMP_RPS_FIS_COUNT];
        pSata->satSignature[1] = pResponse[SMP_RPS_FIS_LBA_LOW];
        pSata->satSignature[2] = pResponse[SMP_RPS_FIS_LBA_MID];
        pSata->satSignature[3] = pResponse[SMP_RPS_FIS_LBA_HIGH];
        pSata->satSignature[4] = pResponse[SMP_RPS_FIS_DEVICE];
        pSata->satSignature[5] = 0;
        pSata->satSignature[6] = 0;
        pSata->satSignature[7] = 0;
        for (u32 i = 0; i < DFL_ARRAY_SIZE(pSata->satSignature); i++) {
            DFL_DBG(3, "dfl_sasata_smp_report_phy_sata_rcvd: satSignature[%d] = %d\n", i,
                    pSata->satSignature[i]);
        }
    } else {
        DFL_DBG(3, "dfl_sasata_smp_report_phy_sata_rcvd:status: pFis->h.fisType =%d\n",
                pResponse[SMP_RPS_FIS]);
    }
    if (pDevice->registered) {
#if DFL_DUMP_BUILD
        bool idle = true;
#else
        bool idle = dfl_sasata_device_has_no_request(pDflRoot, pDevice);
#endif
        // IDENTIFY goes to a registered device that lacks the data, is the head of its own chain
        // of same-device records and, in the normal build, has no request outstanding. A device
        // asked twice therefore gets no second IDENTIFY once its data is there.
        if (pSata->IDDeviceValid == 0 && pDevice->pSameDeviceHead == pDevice && idle) {
            dfl_io_sata_identify_send(pDflRoot, pDevice);
        }
    } else {
        DFL_DBG(3, "dfl_sasata_smp_report_phy_sata_rcvd: Device has not been registered yet\n");
    }
    // The stage moves on whatever this answer held and does not wait for the IDENTIFY just sent;
    // the bus-change timer later checks that the targets are mapped.
    return dfl_sasata_smp_report_phy_sata_next(pDflRoot, pPort, pDevice);
}

// ---- PHY CONTROL -------------------------------------------------------------------------------

u32 dfl_sasata_smp_phy_control_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pResponse,
                                    u8 phyOperation) {
    (void)pDflRoot;
    (void)pResponse;
    if (!dfl_sasata_device_in_use(pDevice)) {
        return 0;
    }
    // The answer changes no state: each case leaves a trace line, and an operation that is not
    // listed returns 0 as well.
    switch (phyOperation) {
        case SMP_PHY_OPERATION_HARD_RESET:
            DFL_DBG(3, "dfl_sasata_smp_phy_control_rcvd: phyOperation is HARD_RESET\n");
            break;
        case SMP_PHY_OPERATION_CLEAR_AFFILIATION:
            DFL_DBG(3, "dfl_sasata_smp_phy_control_rcvd: phyOperation is CLEAR_AFFILIATION\n");
            break;
        default:
            DFL_DBG(3, "dfl_sasata_smp_phy_control_rcvd: phyOperation not used yet, error\n");
            break;
    }
    return 0;
}

DFL_END
