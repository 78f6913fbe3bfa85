// The hardware module: the driver layer's view of the adapter's registers,
// the PCI configuration copy, the window onto controller memory and the
// interrupt operations.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "spc_hw.h"

DFL_BEGIN

struct Card_t;
struct DflRoot_t;

#define DFL_MAX_ACCESS_RANGES 6

enum {
    DFL_INTERRUPT_LEGACY = 0,
    DFL_INTERRUPT_MSI = 1,
    DFL_INTERRUPT_MSIX = 2,
};

struct DflInterruptOps_t {
    u32 (*isOurInterrupt)(DflRoot_t* pDflRoot, u32 vector);
    void (*disableInterrupt)(DflRoot_t* pDflRoot, u32 vector);
    void (*enableInterrupt)(DflRoot_t* pDflRoot, u32 vector);
};

struct HwMgr_t {
    Card_t* pCard;
    u8 pciConfig[256];
    u32 busNumber;
    u32 slotNumber;
    u8 barMap[DFL_MAX_ACCESS_RANGES];
    u64 rangeBase[DFL_MAX_ACCESS_RANGES];
    u64 rangePhysical[DFL_MAX_ACCESS_RANGES];
    u64 MemBase;
    u64 IoBase;
    u32 interruptMode;
    u32 vectorsAllocated;
    u32 vectorsRequested;
    DflInterruptOps_t interruptOps;
    // Length of each mapped range, so that offsets reported by the device
    // can be checked before they are used.
    u32 rangeLength[DFL_MAX_ACCESS_RANGES];
    // Set when a drain stopped on its bound with messages left: their
    // doorbell may have been cleared, so the timer drains again.
    u32 drainCutShort;
};

// Whether a 32-bit register at this offset lies inside the mapped range.
static inline bool dfl_hw_range_holds(const HwMgr_t* pHwMgr, u32 range, u32 offset) {
    return range < DFL_MAX_ACCESS_RANGES && pHwMgr->rangeBase[range] != 0 &&
           pHwMgr->rangeLength[range] >= 4 && offset <= pHwMgr->rangeLength[range] - 4;
}

void hw_pci_config_write8(HwMgr_t* pHwMgr, u32 offset, u32 value);
u32 dfl_hw_Bar_Shift(HwMgr_t* pHwMgr, u32 controllerAddress);
void dfl_hw_unmask_all_interrupts(DflRoot_t* pDflRoot);
void dfl_hw_mask_all_interrupts(DflRoot_t* pDflRoot);

// Resets: type 0 chip reset, 1 soft reset; the outcome is the card flag
// hwResetDone.
void dfl_hw_reset(DflRoot_t* pDflRoot, u32 resetType);
void dfl_hw_chip_reset(DflRoot_t* pDflRoot);
u32 dfl_hw_soft_reset(DflRoot_t* pDflRoot);
u32 dfl_hw_soft_reset_RDY_check(DflRoot_t* pDflRoot);
// Shuts the controller down (MPI terminated, soft reset), then finishes the
// OS requests it never answered with a bus reset and re-initialises the
// modules.
void dfl_hw_showdown(DflRoot_t* pDflRoot);

u32 dfl_interrupt_handler(DflRoot_t* pDflRoot, u32 vector);
void dfl_interrupt_process_vector(DflRoot_t* pDflRoot, u32 vector);
void dfl_interrupt_poll_all_vectors(DflRoot_t* pDflRoot);
void dfl_interrupt_delayed_handler(DflRoot_t* pDflRoot, u32 outboundQueueIndex);

u32 dfl_hw_odr_is_our_interrupt(DflRoot_t* pDflRoot, u32 vector);
void dfl_hw_odr_disable_interrupt(DflRoot_t* pDflRoot, u32 vector);
void dfl_hw_odr_enable_interrupt(DflRoot_t* pDflRoot, u32 vector);
u32 dfl_hw_msix_is_our_interrupt(DflRoot_t* pDflRoot, u32 vector);
void dfl_hw_msix_disable_interrupt(DflRoot_t* pDflRoot, u32 vector);
void dfl_hw_msix_enable_interrupt(DflRoot_t* pDflRoot, u32 vector);

#if DFL_DUMP_BUILD
// Set by the dump build's drain: 0 while it runs, 1 once the queues were
// empty; and the count of messages it has dispatched.
extern u32 obprocessed;
extern u32 obdispatched;
// Drains running now (the drain's own count).
extern u32 obdraining;
// Whether the outbound drain is running: what it calls must not drain again.
bool dfl_interrupt_draining();
#endif

DFL_END
