// Starting the phys.
#include "domain/dfl_port_start.h"

#include "controller/dfl_commands.h"
#include "dfl_bytes.h"
#include "dfl_config.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "io/dfl_io.h"

// Turns a phy's configuration into a link word and an IDENTIFY frame and sends both to the
// controller with PHY_START. dfl_sasata_port_start lends the phy table's own buffers to
// dfl_sasata_phy_start, which checks the phy, has the buffers filled, takes an internal request
// and sends the command under that request's tag. The request is given back here only when the
// send fails. The addresses in the phy table are refreshed separately and do not feed the frame,
// which reads the configuration directly.
DFL_BEGIN

namespace {} // namespace

// Zero in either setting selects every rate and both modes, whatever the other one says: linkRate
// 0 with mode 2 gives 0x37. Otherwise the two halves are combined: linkRate 3 with mode 1 gives
// 0x03 | 0x10 = 0x13.
u32 dfl_sasata_phy_link_setting(DflRoot_t* pDflRoot, u32 linkRate, u32 mode) {
    (void)pDflRoot;
    if (linkRate == 0 || mode == 0) {
        return DFL_LINK_SETTING_ALL;
    }
    // Out-of-range values fall back differently: a rate above 7 to 1.5G alone, a mode above 3 to
    // both modes. linkRate 8 with mode 4 gives 0x31.
    u32 rates = linkRate <= 7 ? (linkRate & 0x7u) : DFL_LINK_RATE_1_5G;
    u32 modes = mode <= 3 ? (mode & 0x3u) << 4 : (DFL_LINK_MODE_SAS | DFL_LINK_MODE_SATA);
    return rates | modes;
}

void dfl_sasata_phy_build_identify(DflRoot_t* pDflRoot, u32 phyId, u32* pLinkSetting,
                                   u8* pIdentifyFrame) {
    if (phyId >= DFL_MAX_PHYS || pLinkSetting == nullptr || pIdentifyFrame == nullptr) {
        return;
    }
    const DflPhyParms_t* pParms = &pDflRoot->dflConfig.phyParms[phyId];
    pIdentifyFrame[DFL_IDENTIFY_DEVICE_TYPE] = DFL_IDENTIFY_DEVICE_TYPE_END_DEVICE;
    pIdentifyFrame[DFL_IDENTIFY_INITIATOR_PROTOCOLS] = DFL_IDENTIFY_INITIATOR_SMP_SSP;
    pIdentifyFrame[DFL_IDENTIFY_TARGET_PROTOCOLS] = 0;
    // The frame carries each address word as its bytes lie in memory: least
    // significant byte first.
    dfl_put_le32(pIdentifyFrame + DFL_IDENTIFY_SAS_ADDRESS_HI, pParms->sasAddressHigh);
    dfl_put_le32(pIdentifyFrame + DFL_IDENTIFY_SAS_ADDRESS_LO, pParms->sasAddressLow);
    pIdentifyFrame[DFL_IDENTIFY_PHY_IDENTIFIER] = static_cast<u8>(phyId);
    *pLinkSetting = dfl_sasata_phy_link_setting(pDflRoot, pParms->LinkRate, pParms->Mode);
}

u32 dfl_sasata_phy_start(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32* pLinkSetting,
                         u8* pIdentifyFrame) {
    DFL_DBG(4, "dfl_sasata_phy_start: phyId = 0x%x\n", phyId);
    // The phy count comes from the configuration; the phy blocks are a
    // fixed table.
    if (phyId >= pDflRoot->dflConfig.numPhys || phyId >= DFL_MAX_PHYS) {
        DFL_DBG(1, "dfl_sasata_phy_start: invalid phyId [%d]\n", phyId);
        return DFL_FAILURE;
    }
    if (pLinkSetting == nullptr || pIdentifyFrame == nullptr) {
        DFL_DBG(1, "dfl_sasata_phy_start: error, no buffer for the frame.\n");
        return DFL_FAILURE;
    }
    dfl_sasata_phy_build_identify(pDflRoot, phyId, pLinkSetting, pIdentifyFrame);

    IORequest_t* pIoRequest = dfl_comm_get_command_request(pDflRoot, DFL_IO_REQUEST_CMD_PHY_START);
    if (pIoRequest == nullptr) {
        DFL_DBG(1, "dfl_sasata_phy_start: busy, no free iorequest.\n");
        return DFL_FAILURE;
    }
    // After a successful send the request stays allocated, because its hostTag must still name it
    // when the status event arrives.
    if (dfl_comm_mpi_phy_start_cmd(pDflRoot, pIoRequest->hostTag, phyId, pLinkSetting,
                                   pIdentifyFrame, queueNum) != DFL_SUCCESS) {
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        DFL_DBG(1, "dfl_sasata_phy_start: error, phy start command failed.\n");
        return DFL_FAILURE;
    }
    return DFL_SUCCESS;
}

u32 dfl_sasata_port_start(DflRoot_t* pDflRoot, u32 phyIndex) {
    DFL_DBG(4, "dfl_sasata_port_start: portIndex = %d\n", phyIndex);
    if (phyIndex >= DFL_MAX_PHYS) {
        DFL_DBG(1, "dfl_sasata_port_start: invalid phy index [%d]\n", phyIndex);
        return DFL_FAILURE;
    }
    Phy_t* pPhy = &pDflRoot->sasataMgr.phys[phyIndex];
    pPhy->phyState = 0;
    return dfl_sasata_phy_start(pDflRoot, 0, phyIndex, &pPhy->linkSetting, pPhy->identifyFrame);
}

void dfl_sasata_refresh_phy_settings(DflRoot_t* pDflRoot) {
    // Runs over the whole table, so phys at or above numPhys get their addresses too.
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        Phy_t* pPhy = &pDflRoot->sasataMgr.phys[i];
        pPhy->sasAddressHi = pDflRoot->dflConfig.phyParms[i].sasAddressHigh;
        pPhy->sasAddressLo = pDflRoot->dflConfig.phyParms[i].sasAddressLow;
    }
}

DFL_END
