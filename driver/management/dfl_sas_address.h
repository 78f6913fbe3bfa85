// The adapter's SAS address and the BIOS SAS information: two blocks of the
// adapter's TWI EEPROMs that initialisation reads through GET_NVMD_DATA and
// waits for by polling the outbound queues itself.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;

// The adapter's SAS address block: in the VPD device (TWI 0xA8), offset 0.
// Word 0 is non-zero once the block has arrived; then the address, high
// word first.
#define DFL_SAS_ADDRESS_BLOCK_LENGTH 128
#define DFL_SAS_ADDRESS_BLOCK_HIGH   4
#define DFL_SAS_ADDRESS_BLOCK_LOW    8

// The BIOS SAS information block: TWI device 0xAE, offset 0.
#define DFL_BIOS_INFO_TWI_ADDRESS 0xAE
#define DFL_BIOS_INFO_LENGTH      256
#define DFL_BIOS_INFO_SIGNATURE   0xA55AAA55u
#define DFL_BIOS_INFO_MAX_DISKS   8

// The disks in the order the adapter's BIOS numbered them: disk i sat at
// target i of bus 0. Packed and little-endian, as the EEPROM holds it; the
// rest of the 256 bytes is not read.
#pragma pack(push, 1)
struct BiosSasDisk_t {
    u32 sasAddressLo;
    u32 sasAddressHi;
};

struct BiosSasInfo_t {
    u32 signature;
    u16 diskCount;
    BiosSasDisk_t disk[DFL_BIOS_INFO_MAX_DISKS];
};
#pragma pack(pop)

static_assert(sizeof(BiosSasInfo_t) == 70, "the BIOS block's disks start at offset 6, 8 apart");
DFL_FIELD_AT(BiosSasInfo_t, diskCount, 4);
DFL_FIELD_AT(BiosSasInfo_t, disk, 6);
DFL_FIELD_AT(BiosSasDisk_t, sasAddressHi, 4);

// How long initialisation waits for either block: polls of every outbound
// queue, 10 ms apart.
#define DFL_INIT_READ_POLLS   300
#define DFL_INIT_READ_POLL_US 10000

// Reads the adapter's SAS address into the SAS address of all eight phys
// of the configuration. 0 when the command was sent, whether or not the
// answer came (without one the configured address stays); 1 when it was
// not sent.
u32 dfl_config_ioctl_get_hba_sas_addr(DflRoot_t* pDflRoot);

#if !DFL_DUMP_BUILD
// Reads the BIOS SAS information into the binding records of the
// configuration: one record per disk at (path 0, target i, lun 0), made or
// refreshed. 0 after an answer was processed or when none came; 1 when the
// command was not sent or the block is not valid (no record changed).
u32 dfl_config_ioctl_get_bios_sas_info(DflRoot_t* pDflRoot);
#endif

DFL_END
