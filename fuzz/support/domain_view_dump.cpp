// Compiles the shared checks as domainViewDump; the define must precede the include.
#define DFL_DUMP_BUILD 1
#include "fuzz/support/domain_view_body.h"
