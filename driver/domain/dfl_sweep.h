// Sweeps over every mapped device: the spin-up sweep of the first-load gate.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// 1 when every mapped SAS target with a valid device is ready, else 0.
u32 dfl_sasata_check_all_device_ready(DflRoot_t* pDflRoot);

// BIOS-consistent numbering: the binding records of the BIOS's disks, and
// the one-time rebuild of the device map in the BIOS's order.
u32 dfl_sasata_support_bios_consistent_binding(DflRoot_t* pDflRoot);
void dfl_sasata_remap_devices_to_devmap(DflRoot_t* pDflRoot);

DFL_END
