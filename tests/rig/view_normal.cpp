#include "rig/view_body.h"
