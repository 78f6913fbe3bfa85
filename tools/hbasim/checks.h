// What hbasim checks on the disks the driver found: their capacity and a
// short read-write-verify, through the driver like any port-driver request.
#pragma once

#include <cstdio>
#include <vector>

#include "model/controller.h"
#include "model/topology.h"
#include "standin/port_driver.h"
#include "tools/hbasim/report.h"

namespace hbasim {

// The built-in domain: SAS disks on phys 0 and 1, a SAS disk on a wide port
// over phys 2 and 3, and a SATA disk on phy 4; phys 5 to 7 are empty.
model::Topology defaultTopology();

// Prints the device map with each device's capacity (READ CAPACITY(16)).
void printDeviceMap(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
                    const std::vector<MappedDevice>& devices);

// The verdict compares the device map with the topology: every disk the
// topology attaches must be mapped, and passes when patterns written to it
// read back the same (its old data is then put back). A SATA disk counts as
// not yet checked, rather than failed, while the driver has identified no
// SATA disk at all (it sent IDENTIFY DEVICE to none). Prints one line per
// disk and the verdict, which names the disks that were not mapped; true
// when no disk failed.
bool ioCheck(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
             const model::Controller& controller, const std::vector<MappedDevice>& devices);

// The topology file's events, scheduled on a controller's domain at their
// times of virtual time.
void scheduleEvents(model::Controller& controller, const std::vector<model::TopologyEvent>& events);

// Runs virtual time through the events of the topology file and, after
// each, prints what the driver made of it on every started adapter: the
// hardware events its controller posted since the last look (the link
// changes, and the broadcasts of the expanders that saw the change), the
// rediscovery (the domain as the driver knows it), the device map and the
// bus changes reported to the port driver since the last look.
// `controllers` holds each adapter's controller, in the adapters' order.
void followEvents(FILE* out, standin::PortDriver& pd,
                  const std::vector<model::Controller*>& controllers,
                  const std::vector<model::TopologyEvent>& events);

} // namespace hbasim
