// Starting one phy.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// 0 when the phy's start was sent, non-zero when it must be tried again.
u32 dfl_sasata_port_start(DflRoot_t* pDflRoot, u32 phyId);

DFL_END
