// What the normal build's driver entry needs of the dump build when the
// crash-dump stack loads the driver.
#pragma once

#include <storport.h>

namespace dfl_dump {

// Loads the dump defaults, prepares the dump build's table of adapters and
// fills the dump build's callbacks and extension sizes.
void osi_dump_driver_entry(PHW_INITIALIZATION_DATA pInitData);

} // namespace dfl_dump
