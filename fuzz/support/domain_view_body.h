// The domain checks of domain_view.h against the build this file is
// compiled for (domain_view_normal.cpp, domain_view_dump.cpp).
#include <cstdio>
#include <set>

#include "dfl_device.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_sasata.h"
#include "fuzz/support/domain_view.h"
#include "osi_card.h"

#if DFL_DUMP_BUILD
using namespace dfl_dump;
// Each build compiles the body under its own function name, so both can be linked into one program
// and domainView() picks one by world.dump().
#define HBAFUZZ_DOMAIN_VIEW domainViewDump
#else
#define HBAFUZZ_DOMAIN_VIEW domainViewNormal
#endif

namespace hbafuzz {

namespace {

std::string describe(const Device_t& d) {
    char text[96];
    // The longest text, with 32-bit values, is 56 characters, so 96 bytes never cut it.
    std::snprintf(text, sizeof(text), "device %08x%08x (type %u, id %u)", d.sasAddrHi, d.sasAddrLo,
                  unsigned(d.deviceType), unsigned(d.deviceId));
    return text;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

} // namespace

DomainView HBAFUZZ_DOMAIN_VIEW(void* extension, const model::Domain& domain,
                               const std::set<uint32_t>& excused, bool answersMayBeLost) {
    DomainView view;
    Card_t* pCard = static_cast<Card_t*>(extension);
    // With no extension there is nothing to compare: the view comes back empty, which callers read
    // as no discovery running and no problems.
    if (pCard == nullptr) {
        return view;
    }
    SasataMgr_t& mgr = pCard->root.sasataMgr;
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        const Port_t& port = mgr.habPorts[i];
        if (!port.valid) {
            continue;
        }
        // Any state but completed counts as running. One such port is enough, as nothing here
        // clears the flag again.
        if (port.discoveryState != DFL_DISCOVERY_STATE_COMPLETED) {
            view.discoveryRunning = true;
        }
        const Discovery_t& d = port.discovery;
        char text[256];
        std::snprintf(
            text, sizeof(text),
            "port %u (id %u, remote %08x%08x, state %u): discovery state %u option %u "
            "type %u status %u, current expander %s, smp outstanding %u, timers %u%u%u, "
            "rediscover %u\n",
            unsigned(i), unsigned(port.portId), port.sasRemoteAddressHi, port.sasRemoteAddressLo,
            unsigned(port.portState), unsigned(port.discoveryState), unsigned(port.discoveryOption),
            unsigned(d.discoveryType), unsigned(d.discoveryStatus),
            d.pCurrentExpander != nullptr ? "set" : "none", unsigned(d.smpOutstanding),
            unsigned(d.discoveryTimer.timerRunning), unsigned(d.registrationTimer.timerRunning),
            unsigned(d.notifyBuschangeTimer.timerRunning), unsigned(d.rediscoverPending));
        view.ports += text;
    }
    const auto& handles = domain.handles();
    // The handles the driver accounts for, gathered by the two list walks below and then compared
    // with the controller's.
    std::set<u32> held;
    // The list is circular and its head is no device, so the walk ends on coming back to the head.
    // Devices not registered are passed over, as their handle field means nothing to the
    // controller.
    for (DflListEntry_t* p = mgr.deviceList.flink; p != &mgr.deviceList; p = p->flink) {
        const Device_t& d = *DFL_CONTAINER_OF(p, Device_t, deviceListLink);
        if (!d.registered) {
            continue;
        }
        held.insert(d.registeredDeviceId);
        // This direction is checked even with answersMayBeLost: a lost answer explains a handle
        // the driver lacks, not one it holds.
        if (handles.count(d.registeredDeviceId) == 0 && excused.count(d.registeredDeviceId) == 0) {
            view.problems += describe(d) + " holds handle " + hex(d.registeredDeviceId) +
                             ", which the controller does not keep\n";
        }
    }
    // A handle whose deregistration is still owed is one the driver knows of, so the controller
    // may keep it without a finding.
    for (DflListEntry_t* p = mgr.deregistrationsOwed.flink; p != &mgr.deregistrationsOwed;
         p = p->flink) {
        held.insert(DFL_CONTAINER_OF(p, Device_t, deregistrationLink)->registeredDeviceId);
    }
    for (const auto& h : handles) {
        if (held.count(h.first) == 0 && excused.count(h.first) == 0 && !answersMayBeLost) {
            view.problems += "the controller keeps handle " + hex(h.first) + " of " +
                             hex(h.second.address) + ", for which the driver has no device\n";
        }
    }
    const DevmapMgr_t& map = pCard->root.devmapMgr;
    for (u32 path = 0; path < dfl_devmap_path_count(); path++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            const Target_t& slot = map.targetMap[path][t];
            // A slot that is not valid, or has no device, maps nothing that could be stale.
            if (!slot.valid || slot.pDevice == nullptr) {
                continue;
            }
            const Device_t& d = *slot.pDevice;
            // A mapped device must be both on a list and registered. The message says "gone" for
            // one that is registered but unlinked, and "not registered" for any other, even if it
            // is unlinked too.
            if (!dfl_list_linked(&d.deviceListLink) || !d.registered) {
                view.problems += "target " + std::to_string(path) + ":" + std::to_string(t) +
                                 " maps " + describe(d) + ", which is " +
                                 (d.registered ? "gone" : "not registered") + "\n";
            }
        }
    }
    return view;
}

} // namespace hbafuzz

#undef HBAFUZZ_DOMAIN_VIEW
