// Adapter initialisation and the DPC.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;
struct DflRoot_t;

BOOLEAN osi_bring_up_controller(DflRoot_t* pDflRoot);
#if DFL_DUMP_BUILD
// Bring-up, phy start and the discovery poll of the dump build.
BOOLEAN osi_dump_bring_up(Card_t* pCard);
#endif
#if !DFL_DUMP_BUILD
BOOLEAN HwReInitialize(PVOID pDeviceExtension);
BOOLEAN CheckAndSetDPC(Card_t* pCard);
BOOLEAN osi_enable_passive_initialization(Card_t* pCard, PHW_PASSIVE_INITIALIZE_ROUTINE routine);
void osi_initialize_dpc(Card_t* pCard, PSTOR_DPC pDpc, PHW_DPC_ROUTINE routine);
BOOLEAN HWPassiveInitializationRoutine(PVOID pDeviceExtension);
void HwDpcRoutine(PSTOR_DPC pDpc, PVOID pDeviceExtension, PVOID pArgument1, PVOID pArgument2);

// One of the port driver's spin locks (the DPC takes the StartIo lock).
// Inline: the DPC takes and releases it for every drain.
static inline void osi_acquire_spinlock(Card_t* pCard, STOR_SPINLOCK lock, PVOID pContext,
                                        PSTOR_LOCK_HANDLE pLockHandle) {
    StorPortNotification(AcquireSpinLock, pCard, lock, pContext, pLockHandle);
}

static inline void osi_release_spinlock(Card_t* pCard, PSTOR_LOCK_HANDLE pLockHandle) {
    StorPortNotification(ReleaseSpinLock, pCard, pLockHandle);
}
#endif

DFL_END
