// What hbasim prints about an adapter after the driver has claimed it, for
// either build of the driver.
#pragma once

#include <cstdio>

#include "model/controller.h"
#include "standin/port_driver.h"

namespace hbasim {

// The controller after HwInitialize: the driver's view and the model's.
void printControllerNormal(FILE* out, standin::Adapter& adapter, model::Controller& controller);
void printControllerDump(FILE* out, standin::Adapter& adapter, model::Controller& controller);

void printAdapterNormal(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd);
void printAdapterDump(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd);

} // namespace hbasim
