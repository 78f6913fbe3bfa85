// Local phy control and the registration answers.
#include "domain/dfl_phy_control.h"

#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"

DFL_BEGIN

u32 dfl_sasata_phy_local_phy_control_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_local_phy_control_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_sasata_phy_device_registration_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_device_registration_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

u32 dfl_sasata_phy_deregister_device_handle_rsp(DflRoot_t* pDflRoot, u8* pPayload) {
    (void)pDflRoot;
    DFL_DBG(4, "dfl_sasata_phy_deregister_device_handle_rsp: received, tag=0x%x.\n",
            dfl_payload_word(pPayload, 0));
    return 0;
}

// Sending arrives with the registration answers; until then it is refused.
u32 dfl_sasata_phy_local_phy_control(DflRoot_t* pDflRoot, u32 queueNum, u32 phyId, u32 operation) {
    (void)pDflRoot;
    (void)queueNum;
    DFL_DBG(3, "dfl_sasata_phy_local_phy_control: phyId=%u, operation=%u.\n", phyId, operation);
    return 1;
}

DFL_END
