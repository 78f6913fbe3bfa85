// The cross-build reads the MinGW-w64 DDK in place of the stand-in's
// declarations; every driver include of <srb.h> lands here.
#pragma once

#include "ddk_compat.h"
