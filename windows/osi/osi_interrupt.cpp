// The interrupt routine: claims and masks the adapter's interrupt, then
// hands the drain to the DPC, or drains inline while no DPC exists yet.
#include <storport.h>

#include "controller/dfl_hw.h"
#include "controller/dfl_interrupt.h"
#include "dfl_osi.h"
#include "osi_callbacks.h"
#include "osi_card.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD
BOOLEAN osi_issue_dpc(Card_t* pCard, PSTOR_DPC pDpc, PVOID pArgument1, PVOID pArgument2) {
    BOOLEAN result = FALSE;
    StorPortNotification(IssueDpc, pCard, pDpc, pArgument1, pArgument2, &result);
    return result;
}

BOOLEAN HwStorInterrupt(PVOID pDeviceExtension) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    DflRoot_t* pDflRoot = &pCard->root;
    if (dfl_interrupt_handler_inline(pDflRoot, 0) == 0) {
        return FALSE;
    }
    pDflRoot->isrCount++;
    if (pCard->cardFlags & CARD_FLAG_DPC_ENABLED) {
        osi_issue_dpc(pCard, &pCard->Dpc, nullptr, nullptr);
    } else {
        dfl_interrupt_poll_all_vectors(pDflRoot);
    }
    return TRUE;
}
#endif

DFL_END
