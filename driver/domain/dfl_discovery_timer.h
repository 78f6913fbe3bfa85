// The waits of discovery on the driver layer's software timers: the wait
// for a device's registration, and the bus-change notification once a run
// that changed the port's target devices has mapped them. Normal build
// only: the dump build has no timers.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Port_t;

#if !DFL_DUMP_BUILD

// Waits for the registration of a device that discovery needs. The wait
// comes with the expander walk; until then nothing is armed.
void dfl_sasata_device_registration_timer(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice);

// (Re)arms the port's bus-change timer (one second), with the port and
// `context2` as its context words.
void dfl_sasata_notify_buschange_timer(DflRoot_t* pDflRoot, Port_t* pPort, u64 context2);
// Expiry: tells the OS of the bus change once every target device of the
// port has its device-map entry, or after five more waits without it.
void dfl_sasata_notify_buschange_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                          u64 context3);

#endif

DFL_END
