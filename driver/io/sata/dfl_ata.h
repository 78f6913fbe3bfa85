// ATA facts the SATA transport and the SCSI-to-ATA translation build and
// read: the register FIS layouts, the ATA commands and their fields, the
// device's status and error bits, and the IDENTIFY DEVICE words.
#pragma once

#include "dfl_build.h"
#include "dfl_bytes.h"
#include "dfl_types.h"

DFL_BEGIN

// Register FIS, host to device (20 bytes): byte offsets.
#define SATA_FIS_LENGTH       20
#define SATA_FIS_TYPE         0
#define SATA_FIS_FLAGS        1
#define SATA_FIS_COMMAND      2
#define SATA_FIS_FEATURES     3
#define SATA_FIS_LBA_LOW      4 // LBA 7:0
#define SATA_FIS_LBA_MID      5 // LBA 15:8
#define SATA_FIS_LBA_HIGH     6 // LBA 23:16
#define SATA_FIS_DEVICE       7
#define SATA_FIS_LBA_LOW_EXP  8  // LBA 31:24
#define SATA_FIS_LBA_MID_EXP  9  // LBA 39:32
#define SATA_FIS_LBA_HIGH_EXP 10 // LBA 47:40
#define SATA_FIS_FEATURES_EXP 11
#define SATA_FIS_COUNT        12
#define SATA_FIS_COUNT_EXP    13

#define SATA_FIS_TYPE_REG_H2D 0x27
#define SATA_FIS_TYPE_REG_D2H 0x34
#define SATA_FIS_COMMAND_BIT  0x80 // byte 1: the FIS carries a command

// Device byte: LBA addressing, and forced unit access of the FPDMA commands.
#define SATA_DEVICE_LBA        0x40
#define SATA_DEVICE_FUA        0x80
#define SATA_DEVICE_LBA28_MASK 0x0F // LBA 27:24 of the 28-bit commands

// Register FIS, device to host: the status and error registers.
#define SATA_D2H_STATUS 2
#define SATA_D2H_ERROR  3

#define ATA_STATUS_ERR 0x01
#define ATA_ERROR_NM   0x02 // no media
#define ATA_ERROR_ABRT 0x04 // command aborted
#define ATA_ERROR_IDNF 0x10 // address not found
#define ATA_ERROR_UNC  0x40 // uncorrectable data

// ATA commands.
#define ATA_READ_SECTORS_EXT        0x24
#define ATA_READ_DMA_EXT            0x25
#define ATA_WRITE_SECTORS_EXT       0x34
#define ATA_WRITE_DMA_EXT           0x35
#define ATA_READ_VERIFY_SECTORS     0x40
#define ATA_READ_VERIFY_SECTORS_EXT 0x42
#define ATA_READ_FPDMA_QUEUED       0x60
#define ATA_WRITE_FPDMA_QUEUED      0x61
#define ATA_SMART                   0xB0
#define ATA_GET_MEDIA_STATUS        0xDA
#define ATA_STANDBY_IMMEDIATE       0xE0
#define ATA_STANDBY                 0xE2
#define ATA_CHECK_POWER_MODE        0xE5
#define ATA_FLUSH_CACHE             0xE7
#define ATA_FLUSH_CACHE_EXT         0xEA
#define ATA_IDENTIFY_DEVICE         0xEC
#define ATA_MEDIA_EJECT             0xED
#define ATA_SET_FEATURES            0xEF

// SET FEATURES subcommands (features).
#define ATA_SET_FEATURES_ENABLE_WRITE_CACHE  0x02
#define ATA_SET_FEATURES_DISABLE_WRITE_CACHE 0x82

// SMART operations (features), with their signature in LBA 15:8 and 23:16.
#define ATA_SMART_ENABLE_OPERATIONS  0xD8
#define ATA_SMART_DISABLE_OPERATIONS 0xD9
#define ATA_SMART_LBA_MID            0x4F
#define ATA_SMART_LBA_HIGH           0xC2

// Tags of the native command queue: 0 to 31.
#define ATA_NCQ_TAGS 32

// The first LBA a 28-bit command cannot address, and the largest count of
// a 28-bit command.
#define SATA_TR_LBA_LIMIT   0x10000000u
#define ATA_LBA28_MAX_COUNT 0xFF

// IDENTIFY DEVICE: 256 little-endian words.
#define ATA_IDENTIFY_LENGTH      512
#define ATA_ID_GENERAL           0  // bit 7: removable media device
#define ATA_ID_SERIAL            10 // 10 words
#define ATA_ID_FIRMWARE          23 // 4 words
#define ATA_ID_MODEL             27 // 20 words
#define ATA_ID_CAPABILITIES      49 // bit 8: DMA
#define ATA_ID_LBA28_SECTORS     60 // 2 words
#define ATA_ID_QUEUE_DEPTH       75 // bits 4:0: depth - 1
#define ATA_ID_SATA_CAPABILITIES 76 // bit 8: NCQ
#define ATA_ID_COMMAND_SET_1     82 // bit 0 SMART, bit 2 removable media
#define ATA_ID_COMMAND_SET_2     83 // bit 10: 48-bit addressing
#define ATA_ID_COMMAND_SET_EXT   84 // bit 1: SMART self-test
// Word 85: bit 0 SMART, bit 2 removable media, bit 5 write cache, bit 6 look-ahead.
#define ATA_ID_COMMAND_ENABLED_1 85
#define ATA_ID_COMMAND_ENABLED_2 86 // bit 10: 48-bit addressing
#define ATA_ID_COMMAND_DEFAULT   87 // bit 8: world wide name
#define ATA_ID_UDMA_MODES        88
#define ATA_ID_LBA48_SECTORS     100 // 4 words
#define ATA_ID_SECTOR_SIZE       106 // bit 12: logical sector longer than 256 words
#define ATA_ID_WWN               108 // 4 words
#define ATA_ID_LOGICAL_SECTOR    117 // 2 words: the logical sector in 16-bit words

#define ATA_ID_SERIAL_BYTES   20
#define ATA_ID_FIRMWARE_BYTES 8
#define ATA_ID_MODEL_BYTES    40

// Word n of IDENTIFY DEVICE data.
static inline u16 dfl_ata_id_word(const u8* pIdentify, u32 word) {
    return dfl_le16(pIdentify + 2 * word);
}
static inline bool dfl_ata_id_bit(const u8* pIdentify, u32 word, u32 bit) {
    return (dfl_ata_id_word(pIdentify, word) >> bit & 1u) != 0;
}
// Two words n, n + 1 as one 32-bit value, the first the low half.
static inline u32 dfl_ata_id_dword(const u8* pIdentify, u32 word) {
    return dfl_le32(pIdentify + 2 * word);
}

DFL_END
