// The controller's main configuration table (host copy, device layout).
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "spc_hw.h"

// Describes the controller's configuration tables as C++ structs and declares the bring-up
// functions that work on them. The main table carries the offsets of the other tables, and the
// inbound and outbound queue tables are built from the two entry types further down. The device
// fixes these layouts, so each struct is followed by a size assertion and by offset checks that
// stop the build when a field moves. The table functions take the driver root together with a
// pointer to a host copy of the main table.
DFL_BEGIN

#define MPI_CONFIG_TABLE_SIGNATURE 0x584D4C54u // "TLMX" read as a little-endian word

struct MpiConfigTable_t {
    u32 signature;
    u32 interfaceRevision;
    // These two nibbles share byte 0x08, and the three release numbers after them take 0x09 to
    // 0x0B. A bit field has no address of its own, so only its neighbours can be checked.
    u8 firmwareReleaseType : 4;
    u8 firmwareReleaseVariant : 4;
    u8 firmwareSubMinorReleaseNumber;
    u8 firmwareMinorReleaseNumber;
    u8 firmwareMajorReleaseNumber;
    u32 maxOutstandingIOs;
    u16 maxSGListElements;
    u16 maxDevices;
    u8 maxNumOfIQs;
    u8 maxNumOfOQs;
    // The five bit fields add up to 1 + 1 + 1 + 6 + 7 = 16 bits and fill 0x16 and 0x17 exactly;
    // one more bit would push generalStatusTableOffset off 0x18. With the low bit allocated first,
    // a raw value of 0x0045 reads as highPriorityIQSupport 1, interruptCoalescingSupport 1 and
    // numOfPHYs 8.
    u16 highPriorityIQSupport : 1;
    u16 reserved16 : 1;
    u16 interruptCoalescingSupport : 1;
    u16 numOfPHYs : 6;
    u16 SASRevisionSpecification : 7;
    u32 generalStatusTableOffset;
    u32 inboundQueueConfigurationTableOffset;
    u32 outboudQueueConfigurationTbaleOffset;
    u8 hostConfigWord[4];
    // Ten words cover 0x28 to 0x4F and keep aap1EventLogAddrHigh at 0x50.
    u32 reserved28[10];
    // Both event logs use the same four words, and the high half of the address comes first. On a
    // little-endian host the pair therefore can't be read as one u64; it has to be joined as (high
    // << 32) | low, so 0x1 and 0x20000000 give 0x120000000.
    u32 aap1EventLogAddrHigh;
    u32 aap1EventLogAddrLow;
    u32 aap1EventLogBufferSize;
    u32 aap1EventLogOption;
    u32 iopEventLogAddrHigh;
    u32 iopEventLogAddrLow;
    u32 iopEventLogBufferSize;
    u32 iopEventLogOption;
    u32 fatalErrorInterrupt;
    u32 MSGUFatalErrorRegisterDumpOffset;
    u32 MSGUFatalErrorRegisterDumpLength;
    u32 IOPFatalErrorRegisterDumpOffset;
    u32 IOPFatalErrorRegisterLength;
    // 2 + 1 + 1 + 28 bits fill the word at 0x84, so the last field lands on 0x88 and the table
    // ends at 0x8C, which is 140 bytes.
    u32 HDABootstrapPins : 2;
    u32 HDASEEPROM : 1;
    u32 HDAFirmware : 1;
    u32 reservedHDA : 28;
    u32 SASPHYAnalogSetupTableOffset;
};

static_assert(sizeof(MpiConfigTable_t) == 140, "main configuration table is 140 bytes");
// Every field at its place in the device's table; the bit fields at 0x08,
// 0x16 and 0x84 lie between the fields checked around them.
DFL_FIELD_AT(MpiConfigTable_t, signature, 0x00);
DFL_FIELD_AT(MpiConfigTable_t, interfaceRevision, 0x04);
DFL_FIELD_AT(MpiConfigTable_t, firmwareSubMinorReleaseNumber, 0x09);
DFL_FIELD_AT(MpiConfigTable_t, firmwareMinorReleaseNumber, 0x0A);
DFL_FIELD_AT(MpiConfigTable_t, firmwareMajorReleaseNumber, 0x0B);
DFL_FIELD_AT(MpiConfigTable_t, maxOutstandingIOs, 0x0C);
DFL_FIELD_AT(MpiConfigTable_t, maxSGListElements, 0x10);
DFL_FIELD_AT(MpiConfigTable_t, maxDevices, 0x12);
DFL_FIELD_AT(MpiConfigTable_t, maxNumOfIQs, 0x14);
DFL_FIELD_AT(MpiConfigTable_t, maxNumOfOQs, 0x15);
DFL_FIELD_AT(MpiConfigTable_t, generalStatusTableOffset, 0x18);
DFL_FIELD_AT(MpiConfigTable_t, inboundQueueConfigurationTableOffset, 0x1C);
DFL_FIELD_AT(MpiConfigTable_t, outboudQueueConfigurationTbaleOffset, 0x20);
DFL_FIELD_AT(MpiConfigTable_t, hostConfigWord, 0x24);
DFL_FIELD_AT(MpiConfigTable_t, reserved28, 0x28);
DFL_FIELD_AT(MpiConfigTable_t, aap1EventLogAddrHigh, 0x50);
DFL_FIELD_AT(MpiConfigTable_t, aap1EventLogAddrLow, 0x54);
DFL_FIELD_AT(MpiConfigTable_t, aap1EventLogBufferSize, 0x58);
DFL_FIELD_AT(MpiConfigTable_t, aap1EventLogOption, 0x5C);
DFL_FIELD_AT(MpiConfigTable_t, iopEventLogAddrHigh, 0x60);
DFL_FIELD_AT(MpiConfigTable_t, iopEventLogAddrLow, 0x64);
DFL_FIELD_AT(MpiConfigTable_t, iopEventLogBufferSize, 0x68);
DFL_FIELD_AT(MpiConfigTable_t, iopEventLogOption, 0x6C);
DFL_FIELD_AT(MpiConfigTable_t, fatalErrorInterrupt, 0x70);
DFL_FIELD_AT(MpiConfigTable_t, MSGUFatalErrorRegisterDumpOffset, 0x74);
DFL_FIELD_AT(MpiConfigTable_t, MSGUFatalErrorRegisterDumpLength, 0x78);
DFL_FIELD_AT(MpiConfigTable_t, IOPFatalErrorRegisterDumpOffset, 0x7C);
DFL_FIELD_AT(MpiConfigTable_t, IOPFatalErrorRegisterLength, 0x80);
DFL_FIELD_AT(MpiConfigTable_t, SASPHYAnalogSetupTableOffset, 0x88);

// One entry of the inbound queue configuration table (device layout).
// Word 0: elementNum in bits 0-15, elementSize in bits 16-29, priority in
// bits 30-31.
struct IqConfigEntry_t {
    // The size field has 14 bits, so it can't exceed 16383. As an example, 256 elements of 64
    // bytes at priority 1 pack to 0x100 | 0x400000 | 0x40000000 = 0x40400100.
    u32 elementPriSizeCount;
    u32 bassAddrHigh;
    u32 bassAddrLow;
    u32 consumerIndexAddrHigh;
    u32 consumerIndexAddrLow;
    u32 PIPCIBar;
    u32 PIPCIOffset;
    u32 reserved;
};

// Eight words make 32 bytes, so entry 2 starts 64 bytes into the table.
static_assert(sizeof(IqConfigEntry_t) == MPI_IQ_ENTRY_SIZE,
              "IqConfigEntry_t is MPI_IQ_ENTRY_SIZE bytes");
DFL_FIELD_AT(IqConfigEntry_t, elementPriSizeCount, 0);
DFL_FIELD_AT(IqConfigEntry_t, bassAddrHigh, 4);
DFL_FIELD_AT(IqConfigEntry_t, bassAddrLow, 8);
DFL_FIELD_AT(IqConfigEntry_t, consumerIndexAddrHigh, 12);
DFL_FIELD_AT(IqConfigEntry_t, consumerIndexAddrLow, 16);
DFL_FIELD_AT(IqConfigEntry_t, PIPCIBar, 20);
DFL_FIELD_AT(IqConfigEntry_t, PIPCIOffset, 24);
DFL_FIELD_AT(IqConfigEntry_t, reserved, 28);

// One entry of the outbound queue configuration table (device layout).
// Word 0: elementNum in bits 0-15, elementSize in bits 16-29,
// interruptEnable in bit 30. Word 7: the coalescing timeout, the
// coalescing count and the interrupt vector.
struct OqConfigEntry_t {
    // Bit 31 is unassigned here, unlike in the inbound entry, where the priority takes bits 30 and
    // 31.
    u32 elementSizeCount;
    u32 bassAddrHigh;
    u32 bassAddrLow;
    u32 producerIndexAddrHigh;
    u32 producerIndexAddrLow;
    u32 CIPCIBar;
    u32 CIPCIOffset;
    // These three fields share the word at offset 28. Read as a little-endian u32, timeout 10,
    // count 5 and vector 3 appear as 0x0305000A.
    u16 interruptCoalescingTimeout;
    u8 interruptCoalescingCount;
    u8 interruptVector;
    u32 DIntTOffset;
};

// This entry has nine words, 36 bytes, one more than the inbound entry, so the two tables can't be
// walked with the same stride.
static_assert(sizeof(OqConfigEntry_t) == MPI_OQ_ENTRY_SIZE,
              "OqConfigEntry_t is MPI_OQ_ENTRY_SIZE bytes");
DFL_FIELD_AT(OqConfigEntry_t, elementSizeCount, 0);
DFL_FIELD_AT(OqConfigEntry_t, bassAddrHigh, 4);
DFL_FIELD_AT(OqConfigEntry_t, bassAddrLow, 8);
DFL_FIELD_AT(OqConfigEntry_t, producerIndexAddrHigh, 12);
DFL_FIELD_AT(OqConfigEntry_t, producerIndexAddrLow, 16);
DFL_FIELD_AT(OqConfigEntry_t, CIPCIBar, 20);
DFL_FIELD_AT(OqConfigEntry_t, CIPCIOffset, 24);
DFL_FIELD_AT(OqConfigEntry_t, interruptCoalescingTimeout, 28);
DFL_FIELD_AT(OqConfigEntry_t, interruptCoalescingCount, 30);
DFL_FIELD_AT(OqConfigEntry_t, interruptVector, 31);
DFL_FIELD_AT(OqConfigEntry_t, DIntTOffset, 32);

// SAS_RE_INITIALIZE: the valid bits of word 1 of the command, which word 2
// of its answer repeats for the values it reports.
#define SAS_REINIT_VALID_SATA_HOL_TIMEOUT  (1u << 25)
// The five flags occupy bits 25 to 29 without overlap and can be ORed freely; all of them together
// are 0x3E000000.
#define SAS_REINIT_VALID_REMAP_OPEN_REJECT (1u << 26)
#define SAS_REINIT_VALID_OPEN_REJECT_DATA  (1u << 27)
#define SAS_REINIT_VALID_OPEN_REJECT_CMD   (1u << 28)
#define SAS_REINIT_VALID_MAX_PORTS         (1u << 29)

// A forward declaration is enough for the pointers below. The root holds a MpiConfigTable_t
// itself, so its definition needs this header first.
struct DflRoot_t;

// Bring-up: 0 the controller is initialised, 1 failure.
u32 dfl_driver_initialize(DflRoot_t* pDflRoot);
// Returns 0 on success. The soft reset calls it as its last step and fails if the result is
// anything else.
u32 dfl_comm_mpi_wait_for_config_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
// 1 when MPI is not initialised, the state bring-up needs.
u32 dfl_comm_mpi_check_mpi_state_not_initialized(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_mpi_config_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_iq_cfg_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_oq_cfg_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_sas_phy_analog_setup_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
// The shutdown calls this before its soft reset and doesn't use the result.
u32 dfl_comm_mpi_uninit_config_table(DflRoot_t* pDflRoot);
u8 dfl_comm_mpi_get_pcibar_index(u32 pciBarOffset);
void dfl_comm_mpi_set_phys_g3_with_ssc(DflRoot_t* pDflRoot, u32 mode);
void dfl_comm_mpi_set_open_retry_interval_reg(DflRoot_t* pDflRoot, u32 interval);
void dfl_comm_mpi_stp_idle_time(DflRoot_t* pDflRoot);
u32 de8001_sas_reinitialize(DflRoot_t* pDflRoot);
u32 dfl_start_port(DflRoot_t* pDflRoot);

DFL_END
