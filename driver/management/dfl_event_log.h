// The controller's event logs as the management interface reads them: a
// window of the AAP1 or the IOP log per request.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "management/dfl_ioctl.h"

DFL_BEGIN

struct DflRoot_t;

#if !DFL_DUMP_BUILD
// Window `reserved` of `length` − 19 bytes into `data`; `length` becomes the
// bytes copied. Status 2 (and `length` 0) once the window starts past the
// log, and for a window of no bytes (`length` 19).
u32 dfl_config_ioctl_get_aap1_event_log(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
u32 dfl_config_ioctl_get_iop_event_log(DflRoot_t* pDflRoot, IoctlPayload_t* pIoctlPayload);
#endif

DFL_END
