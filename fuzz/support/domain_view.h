// The driver's domain as the end of a topology input checks it: whether a
// discovery still runs on a port, and the devices that are registered on
// one side only (the driver holds a handle the controller does not keep,
// the controller keeps a handle the driver has no device for), and target
// slots that map a device that is gone. Written against each build of the
// driver (domain_view_normal.cpp, domain_view_dump.cpp).
#pragma once

#include <string>

#include "rig/rig.h"

namespace hbafuzz {

struct DomainView {
    bool discoveryRunning = false; // a valid port whose discovery has not ended
    std::string problems;          // one per line ("" when none)
    std::string ports;             // each valid port's discovery fields, for debugging
};

DomainView domainViewNormal(void* extension, const model::Domain& domain);
DomainView domainViewDump(void* extension, const model::Domain& domain);

inline DomainView domainView(rig::World& world) {
    return world.dump() ? domainViewDump(world.extension(), world.controller().domain())
                        : domainViewNormal(world.extension(), world.controller().domain());
}

} // namespace hbafuzz
