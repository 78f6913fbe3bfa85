#include "fuzz/support/domain_view_body.h"
