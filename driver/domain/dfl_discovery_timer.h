// The waits of discovery on the driver layer's software timers: the wait
// for a device's registration, the wait before an expander is asked again
// (configuring, or its request could not be sent), and the bus-change
// notification once a run that changed the port's target devices has
// mapped them. Each timer is one-shot: its callback stops it first. Normal
// build only: the dump build has no timers.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Port_t;

#if !DFL_DUMP_BUILD

// (Re)arms the port's registration timer (three seconds) for a device
// that discovery needs registered.
void dfl_sasata_device_registration_timer(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice);
// Expiry: a registered device lets the walk go on; an unregistered one is
// waited for again, six times at most, then the SAS stage ends in error.
void dfl_sasata_device_registration_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                             u64 context3);

// (Re)arms the port's discovery timer (three seconds) for an expander to
// be asked again.
void dfl_sasata_discovery_timer(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pDevice);
// Expiry: a registered expander goes on with the walk; an unregistered one
// is waited for with the registration timer.
void dfl_sasata_discovery_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2, u64 context3);

// Walks the next expander of discoveringExpanderlist: REPORT GENERAL when it
// is registered, else the wait for its registration; an empty list ends
// the SAS stage.
void dfl_sasata_sas_continue_discovering(DflRoot_t* pDflRoot, Port_t* pPort);

// (Re)arms the port's bus-change timer (one second), with the port and
// `context2` as its context words.
void dfl_sasata_notify_buschange_timer(DflRoot_t* pDflRoot, Port_t* pPort, u64 context2);
// Expiry: tells the OS of the bus change once every target device of the
// port has its device-map entry, or after five more waits without it.
void dfl_sasata_notify_buschange_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                          u64 context3);

#endif

// A port's first discovery starts at the answer to its directly attached
// device's registration: the wait for that answer is bounded by the
// registration timer, as the full SAS stage bounds it for a device not yet
// registered, so that a lost answer ends the port's discovery instead of
// holding the first-load gate for good. Only while the port's first
// discovery has not started (the walk owns the timer once it runs).
void dfl_sasata_wait_for_attached_registration(DflRoot_t* pDflRoot, Port_t* pPort,
                                               Device_t* pDevice);
// The answer came: the wait above ends (the answer starts or ends the
// port's discovery itself).
void dfl_sasata_end_attached_registration_wait(DflRoot_t* pDflRoot, Port_t* pPort,
                                               const Device_t* pDevice);

DFL_END
