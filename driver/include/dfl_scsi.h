// The SCSI vocabulary of the driver layer: the operation codes it sends,
// answers or looks at, the status values of a completed command, and the
// sense data it builds or tests (fixed format, with every sense the driver
// reports or reacts to as a named triplet of key, ASC and ASCQ). The OS
// layer keeps the port driver's own names for what it hands to the port
// driver; everything below it speaks these.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

// ---- operation codes (CDB byte 0) ---------------------------------------------------------------

#define SCSI_OP_TEST_UNIT_READY      0x00
#define SCSI_OP_INQUIRY              0x12
#define SCSI_OP_MODE_SELECT_6        0x15
#define SCSI_OP_MODE_SENSE_6         0x1A
#define SCSI_OP_START_STOP_UNIT      0x1B
#define SCSI_OP_READ_CAPACITY_10     0x25
#define SCSI_OP_READ_10              0x28
#define SCSI_OP_WRITE_10             0x2A
#define SCSI_OP_VERIFY_10            0x2F
#define SCSI_OP_SYNCHRONIZE_CACHE_10 0x35
#define SCSI_OP_READ_16              0x88
#define SCSI_OP_WRITE_16             0x8A
#define SCSI_OP_SYNCHRONIZE_CACHE_16 0x91
#define SCSI_OP_SERVICE_ACTION_IN_16 0x9E
#define SCSI_OP_REPORT_LUNS          0xA0

// SERVICE ACTION IN(16): byte 1 bits 4:0 name the service action.
#define SCSI_SERVICE_ACTION_MASK 0x1F
#define SCSI_SA_READ_CAPACITY_16 0x10

// INQUIRY: byte 1 bit 0 asks for a vital product data page, byte 2 names it.
#define SCSI_INQUIRY_EVPD              0x01
#define SCSI_VPD_SUPPORTED_PAGES       0x00
#define SCSI_VPD_UNIT_SERIAL_NUMBER    0x80
#define SCSI_VPD_DEVICE_IDENTIFICATION 0x83
#define SCSI_VPD_ATA_INFORMATION       0x89

// ---- status of a completed command --------------------------------------------------------------

#define SCSI_STAT_GOOD                  0x00
#define SCSI_STAT_CHECK_CONDITION       0x02
#define SCSI_STAT_CONDITION_MET         0x04
#define SCSI_STAT_BUSY                  0x08
#define SCSI_STAT_INTERMEDIATE          0x10
#define SCSI_STAT_INTERMEDIATE_COND_MET 0x14
#define SCSI_STAT_RESV_CONFLICT         0x18
#define SCSI_STAT_TASK_SET_FULL         0x28
#define SCSI_STAT_ACA_ACTIVE            0x30
#define SCSI_STAT_TASK_ABORTED          0x40

// ---- fixed-format sense data --------------------------------------------------------------------

#define SCSI_SENSE_FIXED_LENGTH         18
#define SCSI_SENSE_RESPONSE_CODE_OFFSET 0
#define SCSI_SENSE_KEY_OFFSET           2
#define SCSI_SENSE_INFORMATION_OFFSET   3 // 4 bytes, big-endian
#define SCSI_SENSE_ADDITIONAL_OFFSET    7 // additional sense length
#define SCSI_SENSE_ASC_OFFSET           12
#define SCSI_SENSE_ASCQ_OFFSET          13
#define SCSI_SENSE_KEY_SPECIFIC_OFFSET  15
#define SCSI_SENSE_CURRENT_FIXED        0x70 // response code: current error, fixed format

// Sense keys.
#define SCSI_KEY_NO_SENSE        0x00
#define SCSI_KEY_NOT_READY       0x02
#define SCSI_KEY_MEDIUM_ERROR    0x03
#define SCSI_KEY_HARDWARE_ERROR  0x04
#define SCSI_KEY_ILLEGAL_REQUEST 0x05
#define SCSI_KEY_UNIT_ATTENTION  0x06
#define SCSI_KEY_ABORTED_COMMAND 0x0B

// One sense condition: its key and its additional sense code and qualifier.
struct ScsiSenseCode_t {
    u8 key;
    u8 asc;
    u8 ascq;
};

// What the translation layer reports.
constexpr ScsiSenseCode_t SCSI_SENSE_NO_ADDITIONAL_INFO = {SCSI_KEY_NO_SENSE, 0x00, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_INVALID_COMMAND_OPCODE = {SCSI_KEY_ILLEGAL_REQUEST, 0x20,
                                                               0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_LBA_OUT_OF_RANGE = {SCSI_KEY_ILLEGAL_REQUEST, 0x21, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_INVALID_FIELD_IN_CDB = {SCSI_KEY_ILLEGAL_REQUEST, 0x24, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_COMMAND_SEQUENCE_ERROR = {SCSI_KEY_ABORTED_COMMAND, 0x2C,
                                                               0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_PARAMETER_LIST_LENGTH_ERROR = {SCSI_KEY_ILLEGAL_REQUEST, 0x1A,
                                                                    0x00};
// What the translation layer reports for a command the device refused.
constexpr ScsiSenseCode_t SCSI_SENSE_ABORTED_NO_ADDITIONAL_INFO = {SCSI_KEY_ABORTED_COMMAND, 0x00,
                                                                   0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_WRITE_ERROR = {SCSI_KEY_MEDIUM_ERROR, 0x0C, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_UNRECOVERED_READ_ERROR = {SCSI_KEY_MEDIUM_ERROR, 0x11, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_UNRECOVERED_READ_AUTO_REALLOCATE_FAILED = {
    SCSI_KEY_MEDIUM_ERROR, 0x11, 0x04};

// LOGICAL UNIT NOT READY (ASC 0x04) and its causes: what a disk that is
// not spun up answers, and what the translation layer reports while a
// device is stopped or formatting.
#define SCSI_ASC_LUN_NOT_READY 0x04
constexpr ScsiSenseCode_t SCSI_SENSE_NOT_READY_CAUSE_NOT_REPORTABLE = {
    SCSI_KEY_NOT_READY, SCSI_ASC_LUN_NOT_READY, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_NOT_READY_BECOMING_READY = {SCSI_KEY_NOT_READY,
                                                                 SCSI_ASC_LUN_NOT_READY, 0x01};
constexpr ScsiSenseCode_t SCSI_SENSE_NOT_READY_INIT_REQUIRED = {SCSI_KEY_NOT_READY,
                                                                SCSI_ASC_LUN_NOT_READY, 0x02};
constexpr ScsiSenseCode_t SCSI_SENSE_NOT_READY_MANUAL_INTERVENTION = {SCSI_KEY_NOT_READY,
                                                                      SCSI_ASC_LUN_NOT_READY, 0x03};
constexpr ScsiSenseCode_t SCSI_SENSE_NOT_READY_FORMAT_IN_PROGRESS = {SCSI_KEY_NOT_READY,
                                                                     SCSI_ASC_LUN_NOT_READY, 0x04};
constexpr ScsiSenseCode_t SCSI_SENSE_NOT_READY_NOTIFY_REQUIRED = {SCSI_KEY_NOT_READY,
                                                                  SCSI_ASC_LUN_NOT_READY, 0x11};

// POWER ON, RESET, OR BUS DEVICE RESET OCCURRED: tested by its ASC alone.
constexpr ScsiSenseCode_t SCSI_SENSE_POWER_ON_RESET = {SCSI_KEY_UNIT_ATTENTION, 0x29, 0x00};
constexpr ScsiSenseCode_t SCSI_SENSE_MEDIUM_NOT_PRESENT = {SCSI_KEY_NOT_READY, 0x3A, 0x00};

// ---- mode parameters of MODE SENSE(6) and MODE SELECT(6) ----------------------------------------

#define SCSI_MODE_HEADER_6_LENGTH         4
#define SCSI_MODE_BLOCK_DESCRIPTOR_LENGTH 8
#define SCSI_MODE_PAGE_CODE_MASK          0x3F // byte 0 of a page; byte 2 of MODE SENSE(6)

// Page codes.
#define SCSI_MODE_PAGE_ERROR_RECOVERY 0x01
#define SCSI_MODE_PAGE_CACHING        0x08
#define SCSI_MODE_PAGE_CONTROL        0x0A
#define SCSI_MODE_PAGE_INFORMATIONAL  0x1C // informational exceptions control
#define SCSI_MODE_PAGE_ALL            0x3F

// Bits of the pages that the translation layer reports and accepts.
#define SCSI_CACHING_WCE              0x04 // byte 2: write cache enabled
#define SCSI_CACHING_DRA              0x20 // byte 12: read-ahead disabled
#define SCSI_CONTROL_QERR_ABORT       0x02 // byte 3: QERR 01b, an error aborts the task set
#define SCSI_CONTROL_QAM_UNRESTRICTED 0x10 // byte 3: queue algorithm modifier 1
#define SCSI_INFORMATIONAL_TEST       0x04 // byte 2
#define SCSI_INFORMATIONAL_DEXCPT     0x08 // byte 2: exception reporting disabled

// ---- helpers ------------------------------------------------------------------------------------

// A condition's ASC and ASCQ as one value, ASC << 8 | ASCQ.
static constexpr u16 dfl_scsi_asc_ascq(ScsiSenseCode_t code) {
    return static_cast<u16>(code.asc << 8 | code.ascq);
}

// The ASC and ASCQ of fixed-format sense data of the given length, as one
// value; a byte the data does not hold reads as 0.
static inline u16 dfl_scsi_sense_asc_ascq(const u8* pSense, u32 length) {
    u8 asc = length > SCSI_SENSE_ASC_OFFSET ? pSense[SCSI_SENSE_ASC_OFFSET] : 0;
    u8 ascq = length > SCSI_SENSE_ASCQ_OFFSET ? pSense[SCSI_SENSE_ASCQ_OFFSET] : 0;
    return static_cast<u16>(asc << 8 | ascq);
}

DFL_END
