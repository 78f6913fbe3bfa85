// SCSI status codes and command operation codes, as the port-driver
// documentation names them.
#pragma once

// These constants fill two unrelated byte fields: the status a device returns for a command
// (ScsiStatus in the request block) and the operation code in the first byte of a command block.
// The two sets overlap, so a number means something only with its field: 0x08 is SCSISTAT_BUSY in
// one and SCSIOP_READ6 in the other.
#define SCSISTAT_GOOD                  0x00
#define SCSISTAT_CHECK_CONDITION       0x02
#define SCSISTAT_CONDITION_MET         0x04
#define SCSISTAT_BUSY                  0x08
#define SCSISTAT_INTERMEDIATE          0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT  0x18
#define SCSISTAT_COMMAND_TERMINATED    0x22
#define SCSISTAT_QUEUE_FULL            0x28

#define SCSIOP_TEST_UNIT_READY     0x00
#define SCSIOP_REQUEST_SENSE       0x03
#define SCSIOP_READ6               0x08
#define SCSIOP_WRITE6              0x0A
#define SCSIOP_INQUIRY             0x12
#define SCSIOP_MODE_SELECT         0x15
#define SCSIOP_MODE_SENSE          0x1A
#define SCSIOP_START_STOP_UNIT     0x1B
#define SCSIOP_READ_CAPACITY       0x25
#define SCSIOP_READ                0x28
#define SCSIOP_WRITE               0x2A
#define SCSIOP_VERIFY              0x2F
#define SCSIOP_SYNCHRONIZE_CACHE   0x35
#define SCSIOP_MODE_SELECT10       0x55
#define SCSIOP_MODE_SENSE10        0x5A
#define SCSIOP_READ16              0x88
#define SCSIOP_WRITE16             0x8A
#define SCSIOP_VERIFY16            0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
#define SCSIOP_REPORT_LUNS         0xA0

// Operation code 0x9E covers several commands, so matching SCSIOP_SERVICE_ACTION_IN16 is not
// enough; the low five bits of command byte 1 must equal this value too.
#define SERVICE_ACTION_READ_CAPACITY16 0x10
