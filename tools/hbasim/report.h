// What hbasim prints about an adapter after the driver has claimed it, for
// either build of the driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "model/controller.h"
#include "standin/port_driver.h"

namespace hbasim {

// The controller after HwInitialize: the driver's view and the model's.
void printControllerNormal(FILE* out, standin::Adapter& adapter, model::Controller& controller);
void printControllerDump(FILE* out, standin::Adapter& adapter, model::Controller& controller);

// Ports and phys as the driver knows them, and the state of the first-load gate.
void printDomainNormal(FILE* out, standin::Adapter& adapter);
void printDomainDump(FILE* out, standin::Adapter& adapter);
// Whether the adapter's first-load gate has opened (requests may be sent).
bool gateOpenNormal(standin::Adapter& adapter);
bool gateOpenDump(standin::Adapter& adapter);

// One slot of the device map that has a device.
struct MappedDevice {
    unsigned path = 0, target = 0, lun = 0;
    const char* kind = "";
    uint64_t address = 0;
    uint32_t handle = 0; // the controller's handle of the device
};
std::vector<MappedDevice> deviceMapNormal(standin::Adapter& adapter);
std::vector<MappedDevice> deviceMapDump(standin::Adapter& adapter);

void printAdapterNormal(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd);
void printAdapterDump(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd);

} // namespace hbasim
