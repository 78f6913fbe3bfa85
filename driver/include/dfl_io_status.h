// The controller's I/O statuses: word 1 of every SSP, SATA and SMP
// completion (0 success), named as the controller's messages print them,
// and the classes each completion handler sorts them into; next to them,
// the classes of the event codes (word 1 of an SSP or SATA event message),
// which the messages do not name.
//
// A status the messages print under one name for several values gets its
// value appended; a status they never name is named by its value. A class
// is tested with dfl_in_table.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

#define SSA_IO_SUCCESS                                      0
#define SSA_IO_ABORTED                                      1
#define SSA_IO_OVERFLOW                                     2
#define SSA_IO_UNDERFLOW                                    3
#define SSA_IO_NO_DEVICE                                    7
#define SSA_IO_ERROR_HW_TIMEOUT                             13
#define SSA_IO_XFER_ERROR_BREAK                             14
#define SSA_IO_XFER_ERROR_PHY_NOT_READY                     15
#define SSA_IO_OPEN_CNX_ERROR_PROTOCOL_NOT_SUPPORTED        16
#define SSA_IO_OPEN_CNX_ERROR_ZONE_VIOLATION                17
#define SSA_IO_OPEN_CNX_ERROR_BREAK                         18
#define SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS                 19
#define SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION               20
#define SSA_IO_OPEN_CNX_ERROR_CONNECTION_RATE_NOT_SUPPORTED 21
#define SSA_IO_STATUS_22                                    22
#define SSA_IO_OPEN_CNX_ERROR_WRONG_DESTINATION             23
#define SSA_IO_STATUS_25                                    25
#define SSA_IO_XFER_ERROR_RX_FRAME_28                       28 // printed as SSA_IO_XFER_ERROR_RX_FRAME
#define SSA_IO_STATUS_29                                    29
#define SSA_IO_STATUS_31                                    31
#define SSA_IO_STATUS_33                                    33
#define SSA_IO_XFER_ERROR_RX_FRAME                          36
#define SSA_IO_ERROR_INTERNAL_SMP_RESOURCE                  55
#define SSA_IO_PORT_IN_RESET_56                             56 // 56, 57 and 58 all print
#define SSA_IO_PORT_IN_RESET_57                             57 // as SSA_IO_PORT_IN_RESET
#define SSA_IO_PORT_IN_RESET_58                             58
#define SSA_IO_STATUS_61                                    61
#define SSA_IO_STATUS_62                                    62
#define SSA_IO_OPEN_CNX_ERROR_HW_RESOURCE_BUSY              63

// ---- SSP completion ---------------------------------------------------------------------------
// Success, ABORTED, UNDERFLOW and NO_DEVICE have their own handling; every
// status of neither class fails the request.

// Requeued while the request's retry budget lasts.
constexpr u32 DFL_SSP_RETRY_STATUSES[] = {
    SSA_IO_XFER_ERROR_BREAK,
    SSA_IO_XFER_ERROR_PHY_NOT_READY,
    SSA_IO_OPEN_CNX_ERROR_PROTOCOL_NOT_SUPPORTED,
    SSA_IO_OPEN_CNX_ERROR_ZONE_VIOLATION,
    SSA_IO_OPEN_CNX_ERROR_BREAK,
    SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION,
    SSA_IO_OPEN_CNX_ERROR_CONNECTION_RATE_NOT_SUPPORTED,
    SSA_IO_OPEN_CNX_ERROR_WRONG_DESTINATION,
    SSA_IO_STATUS_25,
    SSA_IO_STATUS_29,
    SSA_IO_PORT_IN_RESET_56,
    SSA_IO_PORT_IN_RESET_58,
    SSA_IO_STATUS_61,
};

// The device is hard reset and every request of it ends with a bus reset.
constexpr u32 DFL_SSP_RESET_STATUSES[] = {
    SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS,
    SSA_IO_XFER_ERROR_RX_FRAME,
    SSA_IO_PORT_IN_RESET_57,
    SSA_IO_STATUS_62,
};

// ---- SSP events -------------------------------------------------------------------------------
// Any code of no class fails the request the event names.

constexpr u32 DFL_SSP_EVENT_IGNORED[] = {2, 54};

// The target is asked about the task (QUERY TASK) and the request retried.
constexpr u32 DFL_SSP_EVENT_RETRY[] = {14, 15, 16, 17, 18, 20, 21, 23, 25,
                                       26, 38, 39, 40, 48, 49, 50, 52, 53};

// The device is hard reset and flushed.
constexpr u32 DFL_SSP_EVENT_RESET[] = {19, 36};

// ---- SATA completion --------------------------------------------------------------------------
// Success, ABORTED, UNDERFLOW and NO_DEVICE have their own handling; every
// status of neither class fails the request.

// Requeued at the head of the device's list while the retry budget lasts.
constexpr u32 DFL_SATA_RETRY_STATUSES[] = {
    SSA_IO_XFER_ERROR_BREAK,
    SSA_IO_XFER_ERROR_PHY_NOT_READY,
    SSA_IO_OPEN_CNX_ERROR_PROTOCOL_NOT_SUPPORTED,
    SSA_IO_OPEN_CNX_ERROR_ZONE_VIOLATION,
    SSA_IO_OPEN_CNX_ERROR_BREAK,
    SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION,
    SSA_IO_OPEN_CNX_ERROR_CONNECTION_RATE_NOT_SUPPORTED,
    SSA_IO_STATUS_22,
    SSA_IO_OPEN_CNX_ERROR_WRONG_DESTINATION,
    SSA_IO_STATUS_25,
    SSA_IO_STATUS_29,
    SSA_IO_PORT_IN_RESET_56,
    SSA_IO_PORT_IN_RESET_58,
};

// The reset class: retried twice, then the device is hard reset.
constexpr u32 DFL_SATA_RESET_STATUSES[] = {
    SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS, SSA_IO_STATUS_31,        SSA_IO_STATUS_33,
    SSA_IO_XFER_ERROR_RX_FRAME,          SSA_IO_PORT_IN_RESET_57, SSA_IO_STATUS_62,
};

// The members of the reset class whose hard reset also marks the device
// non-operational (not 31 and 33).
constexpr u32 DFL_SATA_RESET_NON_OPERATIONAL[] = {
    SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS,
    SSA_IO_XFER_ERROR_RX_FRAME,
    SSA_IO_PORT_IN_RESET_57,
    SSA_IO_STATUS_62,
};

// ---- SATA events ------------------------------------------------------------------------------
// Any code of no class ends the request with no device.

constexpr u32 DFL_SATA_EVENT_IGNORED[] = {2, 27, 54};

// The request is aborted (to be retried when its budget lasts), then the
// device is reset.
constexpr u32 DFL_SATA_EVENT_RETRY[] = {14, 15, 16, 17, 18, 20, 21, 22,
                                        23, 25, 38, 39, 40, 52, 53, 60};

// The device is reset at once. Event 35 names no request.
constexpr u32 DFL_SATA_EVENT_RESET[] = {19, 35, 36};
#define DFL_SATA_EVENT_WITHOUT_REQUEST 35

// ---- SMP completion ---------------------------------------------------------------------------
// ABORTED, NO_DEVICE (the discovery is aborted) and CONNECTION_RATE_NOT_
// SUPPORTED have their own handling; a status of no class is retried too,
// as an unknown one.

// Retried, each printed by its name.
constexpr u32 DFL_SMP_RETRY_STATUSES[] = {
    SSA_IO_OVERFLOW,
    SSA_IO_ERROR_HW_TIMEOUT,
    SSA_IO_XFER_ERROR_BREAK,
    SSA_IO_XFER_ERROR_PHY_NOT_READY,
    SSA_IO_OPEN_CNX_ERROR_PROTOCOL_NOT_SUPPORTED,
    SSA_IO_OPEN_CNX_ERROR_ZONE_VIOLATION,
    SSA_IO_OPEN_CNX_ERROR_BREAK,
    SSA_IO_OPEN_CNX_ERROR_BAD_DESTINATION,
    SSA_IO_OPEN_CNX_ERROR_WRONG_DESTINATION,
    SSA_IO_XFER_ERROR_RX_FRAME_28,
    SSA_IO_XFER_ERROR_RX_FRAME,
    SSA_IO_ERROR_INTERNAL_SMP_RESOURCE,
    SSA_IO_PORT_IN_RESET_56,
    SSA_IO_PORT_IN_RESET_58,
    SSA_IO_OPEN_CNX_ERROR_HW_RESOURCE_BUSY,
};

// The expander is hard reset and the discovery aborted.
constexpr u32 DFL_SMP_RESET_STATUSES[] = {
    SSA_IO_OPEN_CNX_ERROR_IT_NEXUS_LOSS,
    SSA_IO_PORT_IN_RESET_57,
};

DFL_END
