// Builds the crash-dump report; the define must precede the include.
#define DFL_DUMP_BUILD 1
#include "tools/hbasim/report_body.h"
