// Bus reset and adapter recovery, shutdown and adapter control.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;
struct DflRoot_t;

// Finishes every OS request on the device map's targets with `status`.
void CompleteAllSrb(DflRoot_t* pDflRoot, u32 status);
#if !DFL_DUMP_BUILD
// The hold after a reset: at most `seconds` (and never more than 5), ending
// as soon as the reset is done.
void Delay(DflRoot_t* pDflRoot, u32 seconds);
#endif
// Stops the adapter: waits a little for the controller's answers, shuts the
// controller down and completes what it never answered. 0 shut down, 1 when
// `shutdown` was found clear afterwards.
u32 PortShutdown(Card_t* pCard);

DFL_END
