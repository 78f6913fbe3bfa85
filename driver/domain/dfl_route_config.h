// Route tables of expanders whose tables are configured from outside,
// written with CONFIGURE ROUTE INFORMATION one address and one phy at a
// time: during the walk, each new address goes into every table-routed
// ancestor that lacks it, nearest first (the single-route run, which the
// walk waits for); after a run, an expander whose own phys towards its
// parent are table-routed learns, on those phys, the addresses reached
// through its parent (the multiple-route run).
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Port_t;
struct expander_t;

// The walk found `pDevice` under `pExpander`: its address goes into the
// first ancestor that must learn it. 0 a request was sent (the walk waits
// for the run); 1 none was needed or none could be sent (the walk goes on).
u32 dfl_sasata_route_single_start(DflRoot_t* pDflRoot, Port_t* pPort, expander_t* pExpander,
                                  Device_t* pDevice);
// A CONFIGURE ROUTE INFORMATION answer: books the write and takes the next
// step of the run. 0 or 1, only logged.
u32 dfl_sasata_smp_config_route_info_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice);
// Starts the multiple-route run of an expander of furtherConfigList (and,
// when it needs nothing, of the next ones): 0 a request was sent, 1
// nothing sent.
u32 dfl_sasata_smp_further_config_start(DflRoot_t* pDflRoot, expander_t* pExpander);
// The run cannot go on (a request not sent, or given up after its
// retries): a single-route run hands back to the walk, a multiple-route
// run goes on with the next expander.
void dfl_sasata_route_run_abandoned(DflRoot_t* pDflRoot, Port_t* pPort);

DFL_END
