// What hbasim checks on the disks the driver found: their capacity and a
// short read-write-verify, through the driver like any port-driver request.
#pragma once

#include <cstdio>
#include <vector>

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

// Writes patterns to each SAS disk, reads them back and compares, then puts
// the old data back. Prints one line per disk and the verdict; true when
// every disk passed (and there was at least one).
bool ioCheck(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
             const std::vector<MappedDevice>& devices);

} // namespace hbasim
