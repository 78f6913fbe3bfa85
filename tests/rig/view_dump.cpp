// Builds the shared views for the dump build; the define must precede the include.
#define DFL_DUMP_BUILD 1
#include "rig/view_body.h"
