// Memory of the domain module: the ports' DMA buffers and the device and
// expander pools, and their (re-)initialisation.
#include "controller/dfl_lifecycle.h"
#include "controller/dfl_timer_ops.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "domain/dfl_port.h"
#include "domain/dfl_sasata.h"

// Describes, places and fills the memory this module works on. The size functions write each
// region's descriptor and return the bytes needed, the assign functions give those same
// descriptors their addresses, and dfl_sasata_memory_initialize then threads the placed pools into
// free lists, so the calls have to come in that order. dfl_sasata_memory_reinitialize brings
// pools, ports and phys back to an idle state on memory already placed. In a dump build the device
// records sit in a static array, so just the expanders need cached memory.
DFL_BEGIN

#if DFL_DUMP_BUILD
Device_t gDumpDevices[DFL_DUMP_DEVICES];
#endif

namespace {

// The port loops for sizing, placing and initialising all take their bound from here, so they
// cover the same ports. The dump build's count is cut at DFL_MAX_PORTS, which keeps a larger count
// from running past that limit.
u32 port_count() {
#if DFL_DUMP_BUILD
    return gDumpPortCount < DFL_MAX_PORTS ? gDumpPortCount : DFL_MAX_PORTS;
#else
    return DFL_MAX_PORTS;
#endif
}

// Gives the base and the record count together, since they come from different places in the two
// builds. The base can be null when the descriptor was not placed; build_pools tests for that.
Device_t* device_pool(SasataMgr_t* pSasataMgr, u32* pCount) {
#if DFL_DUMP_BUILD
    (void)pSasataMgr;
    *pCount = DFL_DUMP_DEVICES;
    return gDumpDevices;
#else
    *pCount = pSasataMgr->memDevices.numElements;
    return reinterpret_cast<Device_t*>(static_cast<uintptr_t>(pSasataMgr->memDevices.virtPtr));
#endif
}

void print_device_pool(const MemDescriptor_t& pool) {
    DFL_DBG(4, "dfl_sasata_memory_initialize: numElements = %d\n", pool.numElements);
    DFL_DBG(4, "dfl_sasata_memory_initialize: singleElementLength = %d\n",
            pool.singleElementLength);
    DFL_DBG(4, "dfl_sasata_memory_initialize: totalLength = %d\n", pool.totalLength);
    DFL_DBG(4, "dfl_sasata_memory_initialize: physAddrUpper = 0x%x\n", pool.physAddrUpper);
    DFL_DBG(4, "dfl_sasata_memory_initialize: physAddrLower = 0x%x\n", pool.physAddrLower);
    DFL_DBG(4, "dfl_sasata_memory_initialize: virtPtr = 0x%llx\n",
            static_cast<unsigned long long>(pool.virtPtr));
}

// Builds both pools: every record zeroed, devices numbered by pool index and
// pushed at the head of the free list, so the highest index goes out first.
void build_pools(SasataMgr_t* pSasataMgr) {
    // The heads are emptied before a record is touched. On a re-initialisation they still point at
    // records in use, and the zeroing below wipes the links inside those records.
    dfl_list_init(&pSasataMgr->freeDeviceList);
    dfl_list_init(&pSasataMgr->freeExpanderList);
    dfl_list_init(&pSasataMgr->deviceList);
    dfl_list_init(&pSasataMgr->expanderList);
    dfl_list_init(&pSasataMgr->deregistrationsOwed);
    print_device_pool(pSasataMgr->memDevices);

    u32 count = 0;
    Device_t* pDevices = device_pool(pSasataMgr, &count);
    // A null base leaves the free list empty instead of failing here.
    for (u32 i = 0; pDevices != nullptr && i < count; i++) {
        Device_t* pDevice = &pDevices[i];
        // Zeroing also wipes the record's links and its pendingIOs head, so it has to come before
        // the list calls. A list head of zeroes is not an empty list: a walk from it would start
        // at a null link.
        osi_memset(pDevice, 0, sizeof(*pDevice));
        dfl_list_init(&pDevice->pendingIOs);
        pDevice->pSameDeviceHead = nullptr;
        dfl_list_insert_head(&pSasataMgr->freeDeviceList, &pDevice->freeLink);
        pDevice->deviceId = i;
    }

    expander_t* pExpanders =
        reinterpret_cast<expander_t*>(static_cast<uintptr_t>(pSasataMgr->memExpanders.virtPtr));
    for (u32 i = 0; pExpanders != nullptr && i < pSasataMgr->memExpanders.numElements; i++) {
        expander_t* pExpander = &pExpanders[i];
        osi_memset(pExpander, 0, sizeof(*pExpander));
        dfl_list_init(&pExpander->attachedDevices);
        dfl_list_insert_head(&pSasataMgr->freeExpanderList, &pExpander->poolLink);
    }
}

void init_port_timers(DflRoot_t* pDflRoot, Port_t* pPort) {
#if DFL_DUMP_BUILD
    (void)pDflRoot;
    (void)pPort;
#else
    // These timers are fields of the port, so setting them up again is needed whenever the
    // discovery state around them was zeroed.
    dfl_init_timer_request(pDflRoot, &pPort->discovery.discoveryTimer);
    dfl_init_timer_request(pDflRoot, &pPort->discovery.registrationTimer);
    dfl_init_timer_request(pDflRoot, &pPort->discovery.notifyBuschangeTimer);
    dfl_init_timer_request(pDflRoot, &pPort->spareTimer);
#endif
}

void init_port_lists(Port_t* pPort) {
    dfl_list_init(&pPort->portDeviceList);
    dfl_list_init(&pPort->discovery.discoveringExpanderlist);
    dfl_list_init(&pPort->routingConfig.furtherConfigList);
    dfl_list_init(&pPort->routingConfig.routeSourceExpList);
}

} // namespace

// Besides adding up the bytes, this fills each port's dmaBuffer descriptor, which
// dfl_sasata_assign_dma_memory relies on later.
u32 dfl_sasata_get_dma_memory_size(DflRoot_t* pDflRoot) {
    u32 sum = 0;
    for (u32 i = 0; i < port_count(); i++) {
        sum = dfl_common_add_size(
            sum, dfl_common_describe_region(&pDflRoot->sasataMgr.habPorts[i].dmaBuffer, 1,
                                            DFL_PORT_DMA_BUFFER_SIZE, DFL_SASATA_DMA_ALIGNMENT,
                                            DFL_MEMORY_DMA));
    }
    return sum;
}

u32 dfl_sasata_get_cache_memory_size(DflRoot_t* pDflRoot) {
    SasataMgr_t* pSasataMgr = &pDflRoot->sasataMgr;
#if DFL_DUMP_BUILD
    // With a count of 0 the device region takes no records from cached memory; gDumpDevices serves
    // instead.
    u32 devices = 0;
    u32 expanders = DFL_DUMP_EXPANDERS;
    DFL_DBG(3, " sizeof(Expander_t)= %d\n", static_cast<int>(sizeof(expander_t)));
#else
    u32 devices = pDflRoot->dflConfig.MaxTargets;
    // One expander record for two targets, rounded down: 256 targets give 128 expanders, 5 give 2.
    u32 expanders = pDflRoot->dflConfig.MaxTargets / 2;
#endif
    u32 sum = dfl_common_describe_region(&pSasataMgr->memDevices, devices, sizeof(Device_t),
                                         DFL_SASATA_DEVICE_ALIGNMENT, DFL_MEMORY_CACHED);
    return dfl_common_add_size(
        sum, dfl_common_describe_region(&pSasataMgr->memExpanders, expanders, sizeof(expander_t),
                                        DFL_SASATA_EXPANDER_ALIGNMENT, DFL_MEMORY_CACHED));
}

u32 dfl_sasata_assign_dma_memory(SasataMgr_t* pSasataMgr, u64 virtualAddress,
                                 u64* pPhysicalAddress) {
    // The virtual address is advanced in a local copy, while the physical one is advanced through
    // the caller's pointer, so the caller can go on placing from there.
    u64 v = virtualAddress;
    u32 used = 0;
    for (u32 i = 0; i < port_count(); i++) {
        used += dfl_common_place_region(&pSasataMgr->habPorts[i].dmaBuffer, &v, pPhysicalAddress);
    }
    return used;
}

u32 dfl_sasata_assign_cache_memory(SasataMgr_t* pSasataMgr, u64 virtualAddress,
                                   u64* pPhysicalAddress) {
    u64 v = virtualAddress;
    // Devices come first and expanders second, the same order in which the size function added
    // them up.
    u32 used = dfl_common_place_region(&pSasataMgr->memDevices, &v, pPhysicalAddress);
    used += dfl_common_place_region(&pSasataMgr->memExpanders, &v, pPhysicalAddress);
    DFL_DBG(4, "dfl_sasata_assign_cache_memory: pSasataMgr->memDevices.totalLength = 0x%08x\n",
            pSasataMgr->memDevices.totalLength);
    DFL_DBG(4, "dfl_sasata_assign_cache_memory: pSasataMgr->memDevices.virtPtr = 0x%llx\n",
            static_cast<unsigned long long>(pSasataMgr->memDevices.virtPtr));
    DFL_DBG(4, "dfl_sasata_assign_cache_memory: pSasataMgr->memExpanders.virtPtr = 0x%llx\n",
            static_cast<unsigned long long>(pSasataMgr->memExpanders.virtPtr));
    return used;
}

void dfl_sasata_memory_initialize(DflRoot_t* pDflRoot) {
    SasataMgr_t* pSasataMgr = &pDflRoot->sasataMgr;
    build_pools(pSasataMgr);
    for (u32 i = 0; i < port_count(); i++) {
        Port_t* pPort = &pSasataMgr->habPorts[i];
        pPort->portIndex = static_cast<u8>(i);
        init_port_lists(pPort);
        init_port_timers(pDflRoot, pPort);
        // The field holds a phy number, so a port that has nothing to acknowledge needs this
        // explicit marker.
        pPort->pendingAckPhyId = DFL_PORT_INVALID_PHY;
    }
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        Phy_t* pPhy = &pSasataMgr->phys[i];
        // The addresses are copied from the configuration here and left alone by the
        // re-initialisation, which clears just the link state of a phy.
        pPhy->sasAddressHi = pDflRoot->dflConfig.phyParms[i].sasAddressHigh;
        pPhy->sasAddressLo = pDflRoot->dflConfig.phyParms[i].sasAddressLow;
    }
}

void dfl_sasata_memory_reinitialize(DflRoot_t* pDflRoot) {
    SasataMgr_t* pSasataMgr = &pDflRoot->sasataMgr;
    build_pools(pSasataMgr);
    for (u32 i = 0; i < port_count(); i++) {
        Port_t* pPort = &pSasataMgr->habPorts[i];
        pPort->portIndex = static_cast<u8>(i);
        // build_pools has already zeroed the device records this list ran through, so its head is
        // emptied before dfl_sasata_clear_port_state gets to see the port.
        dfl_list_init(&pPort->portDeviceList);
        dfl_sasata_clear_port_state(pPort);
        // This wipes the list head and the three timers inside discovery as well. The two init
        // calls must therefore follow it.
        osi_memset(&pPort->discovery, 0, sizeof(pPort->discovery));
        init_port_lists(pPort);
        init_port_timers(pDflRoot, pPort);
    }
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        Phy_t* pPhy = &pSasataMgr->phys[i];
        pPhy->pPort = nullptr;
        osi_memset(pPhy->identifyFrame, 0, sizeof(pPhy->identifyFrame));
        pPhy->phyUp = 0;
        pPhy->phyState = 0;
    }
#if !DFL_DUMP_BUILD
    pSasataMgr->remapDone = 0;
#endif
}

DFL_END
