// Phy up and phy down.
#include "domain/dfl_phy_event.h"

#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_sasata_phy_sas_phy_up(DflRoot_t* pDflRoot, Port_t* pPort, u8* pIdentifyFrame, u32 word0,
                              u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_sas_phy_up: received, pPort=%p, frame[0]=0x%02x, word0=0x%x, "
            "word2=0x%x.\n",
            static_cast<void*>(pPort), pIdentifyFrame[0], word0, word2);
    return 0;
}

u32 dfl_sasata_phy_sata_phy_up(DflRoot_t* pDflRoot, u32 phyId, u8* pFis, Port_t* pPort, u32 portId,
                               u32 word2, u32 linkRate) {
    (void)pDflRoot;
    DFL_DBG(4,
            "dfl_sasata_phy_sata_phy_up: received, phyId=%u, fis[0]=0x%02x, pPort=%p, portId=%u, "
            "word2=0x%x, linkRate=%u.\n",
            phyId, pFis[0], static_cast<void*>(pPort), portId, word2, linkRate);
    return 0;
}

u32 dfl_sasata_phy_sata_spinup_hold(DflRoot_t* pDflRoot, u32 phyId) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_sata_spinup_hold: received, phyId=%u.\n", phyId);
    return 0;
}

u32 dfl_sasata_phy_down(DflRoot_t* pDflRoot, Port_t* pPort, u32 word0, u32 word2) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_down: received, pPort=%p, word0=0x%x, word2=0x%x.\n",
            static_cast<void*>(pPort), word0, word2);
    return 0;
}

DFL_END
