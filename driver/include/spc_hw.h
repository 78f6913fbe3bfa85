// The SPC controller's register facts, named once for the driver and the
// controller model, which both include this header: the PCI identities,
// the logical register ranges, the MSGU registers and their bits, the
// window onto chip memory with the chip addresses and bits that the reset,
// the bring-up and the phy counters use, the top-level registers of range
// 1, the state bits of the scratch pads and of the general status word,
// the sizes of the MPI queue and analog table entries, and the fixed values
// of the soft reset.
//
// Not shared: the layouts of the messages and of the main configuration
// table. The driver describes them with its records and the model spells
// them out on its own, so that a layout the driver gets wrong shows as a
// fault in the model rather than agreeing with it. What the model starts
// its registers with is the model's own as well.
#pragma once

#include <cstdint>

// PCI identities of the adapters the driver claims.
#define SPC_PCI_VENDOR_ID_A 0x11F8
#define SPC_PCI_DEVICE_ID_A 0x8001
#define SPC_PCI_VENDOR_ID_B 0x117C
#define SPC_PCI_DEVICE_ID_B 0x0042

// Logical register ranges: 0 PCI BAR0/BAR1 (MSGU), 1 BAR2/BAR3, 2 BAR4 (the
// window onto controller memory), 3 BAR5 (the MPI tables).
#define SPC_LOGICAL_BARS 4
#define SPC_BAR_MSGU     0
#define SPC_BAR_TOP      1
#define SPC_BAR_WINDOW   2
#define SPC_BAR_MPI      3

// PCI configuration offsets of the BARs, as SCRATCH_PAD0 and the queue
// tables name them.
#define SPC_PCI_BAR2 0x18u
#define SPC_PCI_BAR3 0x1Cu
#define SPC_PCI_BAR4 0x20u
#define SPC_PCI_BAR5 0x24u

// ---- MSGU registers, offsets from MemBase -----------------------------------------------------

#define IBDB                        0x04
#define MSGU_ODR                    0x3C
#define MSGU_ODCR                   0x40
#define SCRATCH_PAD0                0x44
#define SCRATCH_PAD1                0x48
#define SCRATCH_PAD2                0x4C
#define SCRATCH_PAD3                0x50
#define MSGU_HOST_SCRATCH_PAD0      0x54
#define MSGU_ODMR                   0x74
#define MSGU_MSIX_TABLE             0x2000
#define MSGU_MSIX_VECTOR_CONTROL(v) (0x200Cu + 16u * (uint32_t)(v))

// Inbound doorbell: the controller clears a bit when it has done the work.
#define IBDB_CONFIG_UPDATE     0x1
#define IBDB_CONFIG_RESET      0x2
#define MSGU_ODR_OUTBOUND_WORK 0x1
#define MSGU_ODCR_CLEAR_ALL    0xFFFFFFFFu
#define MSGU_ODMR_MASK_ALL     0xFFFFFFFFu
#define MSGU_ODMR_UNMASK_ALL   0x0u

// SCRATCH_PAD0: where the main configuration table lies, bits 0-25 its
// offset within its BAR, bits 26-31 that BAR's PCI configuration offset.
#define SPC_SP0_TABLE_OFFSET_MASK 0x03FFFFFFu
#define SPC_SP0_TABLE_BAR_SHIFT   26

// SCRATCH_PAD1 (AAP) and SCRATCH_PAD2 (IOP): the processor's state in bits
// 0-1; SCRATCH_PAD1 bit 2 toggles when a soft reset completes, SCRATCH_PAD2
// bit 2 is set while the firmware is ready for a soft reset.
#define SPC_SP_STATE_MASK         0x3u
#define SPC_SP_STATE_ERROR        0x2u
#define SPC_SP_STATE_READY        0x3u
#define SPC_SP1_SOFT_RESET_TOGGLE 0x4u
#define SPC_SP2_SOFT_RESET_READY  0x4u
// A SCRATCH_PAD1 above this, or a SCRATCH_PAD2 with any of these bits set,
// is a state the driver does not know.
#define SPC_SP1_HIGHEST_KNOWN 15u
#define SPC_SP2_UNKNOWN_BITS  0xFFFFFFF4u

// Window translation register in logical BAR 1: the controller address
// written here becomes offset 0 of logical BAR 2.
#define SPC_IBW_AXI_TRANSLATION_LOW 0x3258

// ---- top-level registers, logical BAR 1 ---------------------------------------------------------

// Bit 31 of the reset register: 0 holds the chip in reset.
#define SPC_TOP_RESET_REGISTER 0x00u
#define SPC_TOP_CHIP_RUNNING   0x80000000u
#define SPC_PCIE_EVENT_ENABLE  0x3040u
#define SPC_PCIE_EVENT         0x3044u
#define SPC_PCIE_ERROR_ENABLE  0x3048u
#define SPC_PCIE_ERROR         0x304Cu

// ---- chip memory, reached through the window --------------------------------------------------
// A register is named by the window position (controller address) that
// reaches it and its offset from there.

#define SPC_WINDOW_TOP         0x000000u
#define SPC_WINDOW_PHY_0_3     0x030000u
#define SPC_WINDOW_PHY_4_7     0x040000u
#define SPC_WINDOW_IOP_NMI     0x060000u
#define SPC_WINDOW_AAP1_NMI    0x070000u
#define SPC_WINDOW_NMI_TRIGGER 0x6A0000u
#define SPC_WINDOW_GSM         0x700000u

// The top register (window at 0): a clear bit holds its unit in reset.
#define SPC_TOP_REGISTER   0x00u
#define SPC_TOP_PROCESSORS 0x18u    // bits 3-4: IOP and AAP1
#define SPC_TOP_BDMA_OSSP  0x20001u // bits 0 and 17: BDMA and OSSP
// TOP DEVICE LCLK (window at 0): bit 6 gates the phy error counters.
#define SPC_TOP_DEVICE_LCLK   0x58u
#define SPC_LCLK_COUNTER_GATE 0x40u
// Device MABC SMOD0 Controls (window at 0), and what the bring-up writes.
#define SPC_DEVICE_MABC_SMOD0       0xD8u
#define SPC_DEVICE_MABC_SMOD0_VALUE 0x8000C016u

// NMI enable of VPE0, at this offset behind both processors' windows.
#define SPC_NMI_ENABLE_VPE0 0x418u
// Behind SPC_WINDOW_NMI_TRIGGER: receives SPC_NMI_TRIGGER_VALUE.
#define SOFT_RESET_NMI_TRIGGER 0x80C0u

// The GSM (window at SPC_WINDOW_GSM): its configuration and reset register,
// whose reset bits are cleared during a soft reset, its parity check
// enables, and the error indications.
#define SPC_GSM_CONFIG_RESET            0x00u
#define SPC_GSM_RESET_BITS              0x3B00u
#define SPC_GSM_ECC_ERROR               0x18u
#define SPC_GSM_READ_ADDR_PARITY_CHECK  0x38u
#define SPC_GSM_WRITE_ADDR_PARITY_CHECK 0x40u
#define SPC_GSM_WRITE_DATA_PARITY_CHECK 0x48u
#define SPC_GSM_READ_ADDR_PARITY_ERROR  0x58u
#define SPC_GSM_WRITE_ADDR_PARITY_ERROR 0x60u
#define SPC_GSM_WRITE_DATA_PARITY_ERROR 0x68u

// Per-phy registers: phys 0-3 behind SPC_WINDOW_PHY_0_3, phys 4-7 behind
// SPC_WINDOW_PHY_4_7, each phy's block at (p mod 4) << 14 from there.
#define SPC_PHYS_PER_WINDOW 4u
#define SPC_PHY_BLOCK_SHIFT 14
#define SPC_PHY_BLOCK(p)    (((uint32_t)(p) % SPC_PHYS_PER_WINDOW) << SPC_PHY_BLOCK_SHIFT)
#define SPC_PHY_WINDOW(p)                                                                          \
    ((uint32_t)(p) < SPC_PHYS_PER_WINDOW ? SPC_WINDOW_PHY_0_3 : SPC_WINDOW_PHY_4_7)
#define SPC_PHY_CAPABILITIES         0x1074u // SNW3_PHY_Capacities
#define SPC_PHY_OPEN_RETRY           0x30B4u
#define SPC_PHY_STP_IDLE             0x30B8u
#define SPC_PHY_COUNTER_CNTL         0x1030u // write 1 to latch; bit 0 stays set while busy
#define SPC_PHY_INV_DW_COUNT         0x1034u
#define SPC_PHY_DISP_ERR_COUNT       0x1038u
#define SPC_PHY_CODE_VIOLATION_COUNT 0x103Cu
#define SPC_PHY_LOSS_DW_COUNT        0x1040u
#define SPC_PHY_RESET_COUNT          0x1044u
#define SPC_PHY_COUNTER_LATCH        0x1u

// ---- the MPI area, logical BAR 3 --------------------------------------------------------------

// The general status word: the MPI state in bits 0-2, the error code
// (HMI-ERR) in bits 16-31.
#define MPI_STATE_MASK            0x7u
#define MPI_STATE_NOT_INITIALIZED 0u
#define MPI_STATE_INITIALIZED     1u
#define MPI_STATE_TERMINATING     2u
#define MPI_STATE_ERROR_SHIFT     16

// The queue configuration tables and the analog setup table.
#define MPI_QUEUES            64u
#define MPI_IQ_ENTRY_SIZE     32u
#define MPI_OQ_ENTRY_SIZE     36u
#define MPI_ANALOG_ENTRIES    10u
#define MPI_ANALOG_ENTRY_SIZE 40u

// ---- fixed values of the soft reset -----------------------------------------------------------

// Fixed values written during the soft reset. They are not published with
// the message interface: these are placeholders that the controller model
// checks by equality, and both must be set to the values of the controller's
// documentation before the driver meets real hardware. The trigger value
// has 16 significant bits and is written as a whole 32-bit word.
#define SPC_SOFT_RESET_SIGNATURE 0xA5C3E10Fu
#define SPC_NMI_TRIGGER_VALUE    0xA5A5u
