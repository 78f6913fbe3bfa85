// Operations on the whole device map: the spin-up sweep of the first-load
// gate, the cache-flush sweep at adapter stop, and the BIOS-consistent
// numbering (the slots that binding records reserve, and the one-time
// rebuild of the map in the order in which the BIOS numbers the disks).
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Port_t;

// Polls every mapped SAS target not yet known to be ready with TEST UNIT
// READY and, where it asks for it, START STOP UNIT, until it is ready or
// its attempts run out; a target that used them up is hard reset. 1 when
// every mapped SAS target is ready or settled (its answer asked for nothing
// more), else 0.
u32 dfl_sasata_check_all_device_ready(DflRoot_t* pDflRoot);

// SYNCHRONIZE CACHE(10) to every mapped SAS device and FLUSH CACHE (EXT)
// to every mapped SATA device, until each has answered or its attempts ran
// out; bounded whatever the pool and the devices do.
void dfl_sasata_sync_cache_all_devices(DflRoot_t* pDflRoot);

#if !DFL_DUMP_BUILD
// Reads the BIOS's disks into binding records and reserves the slot of
// every valid record, registry or BIOS. 0, or 1 when the BIOS information
// is unreadable (the registry's records are reserved all the same).
u32 dfl_sasata_support_bios_consistent_binding(DflRoot_t* pDflRoot);

// Maps every device again in BIOS order: ports by their lowest phy, the
// directly attached device of each, then its expander tree breadth first,
// phy by phy; then the ports with no link up, by port. Run once, after the
// first discovery of every port.
void dfl_sasata_remap_devices_to_devmap(DflRoot_t* pDflRoot);
void dfl_sasata_remap_port_devices(DflRoot_t* pDflRoot, Port_t* pPort);
#endif

DFL_END
