#include "tools/hbasim/report_body.h"
