// What hbasim prints about an adapter after the driver has claimed it, for
// either build of the driver.
#pragma once

#include <cstdio>

#include "standin/port_driver.h"

namespace hbasim {

void printAdapterNormal(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd);
void printAdapterDump(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd);

} // namespace hbasim
