// The controller's message opcodes (bits 0-11 of the IOMB header), the
// hardware-event codes, and the layout of a HW_EVENT message.
#pragma once

#include "dfl_build.h"
#include "dfl_bytes.h"
#include "dfl_types.h"

DFL_BEGIN

// Outbound opcodes: messages the controller posts.
#define OPC_OUB_ECHO                    1
#define OPC_OUB_HW_EVENT                4
#define OPC_OUB_SSP_COMP                5
#define OPC_OUB_SMP_COMP                6
#define OPC_OUB_LOCAL_PHY_CNTRL         7
#define OPC_OUB_DEV_REGIST              10
#define OPC_OUB_DEREG_DEV               11
#define OPC_OUB_GET_DEV_HANDLE          12
#define OPC_OUB_SATA_COMP               13
#define OPC_OUB_SATA_EVENT              14
#define OPC_OUB_SSP_EVENT               15
#define OPC_OUB_DEV_HANDLE_ARRIV        16
#define OPC_OUB_SMP_RECV_EVENT          17
#define OPC_OUB_SSP_RECV_EVENT          18
#define OPC_OUB_DEV_INFO                19
#define OPC_OUB_FW_FLASH_UPDATE         20
#define OPC_OUB_GPIO_RESPONSE           22
#define OPC_OUB_GPIO_EVENT              23
#define OPC_OUB_GENERAL_EVENT           24
#define OPC_OUB_SSP_ABORT_RSP           26
#define OPC_OUB_SATA_ABORT_RSP          27
#define OPC_OUB_SAS_DIAG_MODE_START_END 28
#define OPC_OUB_SAS_DIAG_EXECUTE        29
#define OPC_OUB_GET_TIME_STAMP          30
#define OPC_OUB_SAS_HW_EVENT_ACK        31
#define OPC_OUB_PORT_CONTROL            32
#define OPC_OUB_SKIP_ENTRY              33
#define OPC_OUB_SMP_ABORT_RSP           34
#define OPC_OUB_GET_NVMD_DATA           35
#define OPC_OUB_SET_NVMD_DATA           36
#define OPC_OUB_DEVICE_HANDLE_REMOVAL   37
#define OPC_OUB_SET_DEVICE_STATE        38
#define OPC_OUB_GET_DEVICE_STATE        39
#define OPC_OUB_SET_DEV_INFO            40
#define OPC_OUB_SAS_RE_INITIALIZE       41
// The highest outbound opcode that the dispatcher knows.
#define OPC_OUB_LAST OPC_OUB_SAS_RE_INITIALIZE

// Inbound opcodes: commands the driver posts (category 2, one element).
#define OPC_INB_ECHO              1
#define OPC_INB_PHY_START         4
#define OPC_INB_SSP_START         6
#define OPC_INB_SSP_INI_TM_START  7
#define OPC_INB_SSP_EXT_START     8
#define OPC_INB_SSP_ABORT         15
#define OPC_INB_DEREG_DEV         16
#define OPC_INB_SMP_REQUEST       18
#define OPC_INB_SMP_ABORT         20
#define OPC_INB_DEV_REGIST        22
#define OPC_INB_SATA_START        23
#define OPC_INB_SATA_ABORT        24
#define OPC_INB_LOCAL_PHY_CNTRL   25
#define OPC_INB_FW_FLASH_UPDATE   32
#define OPC_INB_SAS_HW_EVENT_ACK  37
#define OPC_INB_PORT_CONTROL      39
#define OPC_INB_GET_NVMD_DATA     40
#define OPC_INB_SET_NVMD_DATA     41
#define OPC_INB_SET_DEVICE_STATE  42
#define OPC_INB_SAS_RE_INITIALIZE 45

// Hardware-event types (bits 8-23 of word 0 of a HW_EVENT message).
#define IOP_HW_EVENT_PHY_STOP_STATUS             0x03
#define IOP_HW_EVENT_SAS_PHY_UP                  0x04
#define IOP_HW_EVENT_SATA_PHY_UP                 0x05
#define IOP_HW_EVENT_SATA_SPINUP_HOLD            0x06
#define IOP_HW_EVENT_PHY_DOWN                    0x07
#define IOP_HW_EVENT_BROADCAST_CHANGE            0x09
#define IOP_HW_EVENT_BROADCAST_SES               0x0B
#define IOP_HW_EVENT_PHY_ERR_INBOUND_CRC         0x0C
#define IOP_HW_EVENT_HARD_RESET_RECEIVED         0x0D
#define IOP_HW_EVENT_ID_FRAME_TIMEOUT            0x0F
#define IOP_HW_EVENT_BROADCAST_EXP               0x10
#define IOP_HW_EVENT_PHY_START_STATUS            0x11
#define IOP_HW_EVENT_PHY_ERR_INVALID_DWORD       0x12
#define IOP_HW_EVENT_PHY_ERR_DISPARITY_ERROR     0x13
#define IOP_HW_EVENT_PHY_ERR_CODE_VIOLATION      0x14
#define IOP_HW_EVENT_PHY_ERR_LOSS_OF_DWORD_SYNCH 0x15
#define IOP_HW_EVENT_PHY_ERR_PHY_RESET_FAILED    0x16
#define IOP_HW_EVENT_PORT_RECOVERY_TIMER_TMO     0x17
#define IOP_HW_EVENT_PORT_RECOVER                0x18
#define IOP_HW_EVENT_PORT_RESET_TIMER_TMO        0x19
#define IOP_HW_EVENT_PORT_RESET_COMPLETE         0x20
#define IOP_HW_EVENT_BROADCAST_ASYNCH_EVENT      0x21
// The highest event type that the dispatcher knows.
#define IOP_HW_EVENT_LAST IOP_HW_EVENT_BROADCAST_ASYNCH_EVENT

// Byte offsets within the payload of a HW_EVENT message.
#define HW_EVENT_WORD0_OFFSET          0
#define HW_EVENT_PARAMETER_OFFSET      4
#define HW_EVENT_WORD2_OFFSET          8
#define HW_EVENT_IDENTIFY_FRAME_OFFSET 12 // SAS_PHY_UP: the IDENTIFY address frame
#define HW_EVENT_SATA_ADDR_HI_OFFSET   24 // SATA_PHY_UP: remote SAS address
#define HW_EVENT_SATA_ADDR_LO_OFFSET   28
#define HW_EVENT_SATA_FIS_OFFSET       40 // SATA_PHY_UP: device-to-host register FIS

// Fields of word 0 of a HW_EVENT message.
static inline u32 dfl_hw_event_port_id(u32 word0) {
    return word0 & 0xF;
}
static inline u32 dfl_hw_event_phy_id(u32 word0) {
    return (word0 >> 4) & 0xF;
}
static inline u32 dfl_hw_event_type(u32 word0) {
    return (word0 >> 8) & 0xFFFF;
}
static inline u32 dfl_hw_event_status(u32 word0) {
    return (word0 >> 24) & 0xF;
}
static inline u32 dfl_hw_event_link_rate(u32 word0) {
    return (word0 >> 28) & 0xF;
}

// Fields of word 2 of a HW_EVENT message.
static inline u32 dfl_hw_event_port_state(u32 word2) {
    return word2 & 0xF;
}
static inline u32 dfl_hw_event_phys_in_port(u32 word2) {
    return (word2 >> 4) & 0xF;
}

DFL_END
