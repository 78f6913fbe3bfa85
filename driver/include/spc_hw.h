// Hardware constants of the SPC controller that the driver and the
// controller model must agree on: register offsets, bits and fixed values.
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

// MSGU registers, offsets from MemBase.
#define MSGU_IBDB                   0x04
#define MSGU_ODR                    0x3C
#define MSGU_ODCR                   0x40
#define MSGU_SCRATCH_PAD0           0x44
#define MSGU_SCRATCH_PAD1           0x48
#define MSGU_SCRATCH_PAD2           0x4C
#define MSGU_SCRATCH_PAD3           0x50
#define MSGU_HOST_SCRATCH_PAD0      0x54
#define MSGU_ODMR                   0x74
#define MSGU_MSIX_TABLE             0x2000
#define MSGU_MSIX_VECTOR_CONTROL(v) (0x200Cu + 16u * (uint32_t)(v))

#define MSGU_IBDB_CONFIG_UPDATE 0x1
#define MSGU_IBDB_CONFIG_RESET  0x2
#define MSGU_ODR_OUTBOUND_WORK  0x1
#define MSGU_ODMR_MASK_ALL      0xFFFFFFFFu
#define MSGU_ODMR_UNMASK_ALL    0x0u

// Window translation register in logical BAR 1: the controller address
// written here becomes offset 0 of logical BAR 2.
#define SPC_IBW_AXI_TRANSLATION_LOW 0x3258

// Fixed values written during the soft reset. They are not published with
// the message interface: these are placeholders that the controller model
// checks by equality, and both must be set to the values of the controller's
// documentation before the driver meets real hardware.
#define SPC_SOFT_RESET_SIGNATURE 0xA5C3E10Fu
#define SPC_NMI_TRIGGER_VALUE    0x5A5A0001u
