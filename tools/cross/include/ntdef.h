// The cross-build's base types are the MinGW-w64 headers' own (the DDK's
// wdm.h reads them through this name too).
#pragma once

#include_next <ntdef.h>
