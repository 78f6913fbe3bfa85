// The persistent binding index: hash buckets of device-map slots by
// device identifier.
#include "controller/dfl_lifecycle.h"
#include "dfl_root.h"

DFL_BEGIN

void dfl_config_memory_initialize(DflRoot_t* pDflRoot) {
    for (DflListEntry_t& bucket : pDflRoot->bindingTable) {
        dfl_list_init(&bucket);
    }
    pDflRoot->bindingCount = 0;
    pDflRoot->bindingCapacity = DFL_BINDING_RECORDS;
}

DFL_END
