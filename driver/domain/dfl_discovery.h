// The discovery state machine of one port: a SAS stage from the directly
// attached device (and the expanders behind it), then a SATA stage for the
// SATA devices behind expanders, then the end step that decides whether the
// set of target devices changed and tells the OS layer that the port's
// discovery is over. A run is full (every device validated again) or
// dynamic (devices seen again are marked, the others removed at the end).
// The dump build runs full discovery only.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Port_t;
struct expander_t;

// Starts the stage that the port's discoveryOption and discoveryType name:
// 0 started, 1 nothing started or the run was handed to an abort or a stage
// end.
u32 dfl_sasata_discover_start(DflRoot_t* pDflRoot, Port_t* pPort);

u32 dfl_sasata_sas_full_discover(DflRoot_t* pDflRoot, Port_t* pPort);
u32 dfl_sasata_sata_full_discover(DflRoot_t* pDflRoot, Port_t* pPort);
#if !DFL_DUMP_BUILD
u32 dfl_sasata_sas_dynamic_discover(DflRoot_t* pDflRoot, Port_t* pPort);
u32 dfl_sasata_sata_dynamic_discover(DflRoot_t* pDflRoot, Port_t* pPort);
#endif

// Ends the SAS stage: flag 0 goes on with the SATA stage, any other value
// removes every device of the port and ends the run.
void dfl_sasata_sas_discover_done(DflRoot_t* pDflRoot, Port_t* pPort, u32 flag);
// Ends the SATA stage and the run (or chains a dynamic run when a change
// arrived meanwhile); a non-zero flag removes every device of the port.
void dfl_sasata_sata_discover_done(DflRoot_t* pDflRoot, Port_t* pPort, u32 flag);
// Ends the running discovery, or starts a dynamic one when a change is
// pending on a port that is up.
void dfl_sasata_discover_abort(DflRoot_t* pDflRoot, Port_t* pPort);
// The stage entry guard: the port is valid and not in an abort state.
bool dfl_sasata_discovery_guard_ok(const Port_t* pPort);
// Marks the port's discovery over: nothing pending, ended, completed.
void dfl_sasata_discovery_mark_ended(Port_t* pPort);
// The same, and the OS layer hears that a discovery ended.
void dfl_sasata_discovery_end(DflRoot_t* pDflRoot, Port_t* pPort);
// Starts a dynamic SAS run from scratch, for a change seen since the last;
// the result of dfl_sasata_discover_start.
u32 dfl_sasata_discover_restart_dynamic(DflRoot_t* pDflRoot, Port_t* pPort);
// A dynamic run for a change: now, or after the run in progress.
void dfl_sasata_discover_again(DflRoot_t* pDflRoot, Port_t* pPort);
// Decides whether the port's set of target devices changed (devmapChanged);
// a dynamic run removes the devices it did not see again.
void dfl_sasata_discovery_rebuild_devicemap(DflRoot_t* pDflRoot, Port_t* pPort);

// The expander record of an expander device, found or taken, queued for
// the walk; NULL when no record is left.
expander_t* dfl_sasata_expander_device_add(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice);

#if !DFL_DUMP_BUILD
// Debug print of every in-use slot of the device map.
void dfl_sasata_discovery_print_devicemap(DflRoot_t* pDflRoot);
#endif

DFL_END
