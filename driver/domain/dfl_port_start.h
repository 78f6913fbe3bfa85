// Starting the phys: the adapter's own IDENTIFY address frame and link
// settings for each phy, PHY_START, and the phy table's addresses from the
// configuration.
#pragma once

#include "dfl_build.h"
#include "dfl_device.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// PHY_START link word: bits 0-3 rates, bits 4-5 modes.
#define DFL_LINK_RATE_1_5G 0x01u
#define DFL_LINK_RATE_3G   0x02u
#define DFL_LINK_RATE_6G   0x04u
#define DFL_LINK_MODE_SAS  0x10u
#define DFL_LINK_MODE_SATA 0x20u
// Every rate, both modes.
#define DFL_LINK_SETTING_ALL 0x37u

// Bytes of the local IDENTIFY address frame that the driver sets.
#define DFL_IDENTIFY_DEVICE_TYPE_END_DEVICE (DFL_SAS_END_DEVICE << DFL_IDENTIFY_DEVICE_TYPE_SHIFT)
#define DFL_IDENTIFY_INITIATOR_SMP_SSP      (DFL_PROTOCOL_SMP | DFL_PROTOCOL_SSP)

// Starts phy phyIndex with its link word and frame kept in the phy table:
// 0 when PHY_START was sent, 1 when it must be tried again.
u32 dfl_sasata_port_start(DflRoot_t* pDflRoot, u32 phyIndex);

// Builds the frame and the link word of the phy into the given buffers and
// sends PHY_START on queueNum with an internal request that the
// PHY_START_STATUS event gives back: 0 sent, 1 otherwise.
u32 dfl_sasata_phy_start(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32* pLinkSetting,
                         u8* pIdentifyFrame);

// Fills the link word and the bytes of the 28-byte frame that the driver
// owns from the configuration's block of the phy; the other bytes of the
// frame are left as they are (zero since the last initialisation).
void dfl_sasata_phy_build_identify(DflRoot_t* pDflRoot, u32 phyId, u32* pLinkSetting,
                                   u8* pIdentifyFrame);

// The link word of a phy's LinkRate and Mode settings.
u32 dfl_sasata_phy_link_setting(DflRoot_t* pDflRoot, u32 linkRate, u32 mode);

// Copies the configuration's SAS address of every phy into the phy table.
void dfl_sasata_refresh_phy_settings(DflRoot_t* pDflRoot);

DFL_END
