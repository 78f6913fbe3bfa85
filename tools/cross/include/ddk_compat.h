// The cross-build's view of the port-driver and kernel API: the MinGW-w64
// DDK's headers, with what they lack or declare differently from the
// port driver's and the kernel's documentation put right here. Written
// from that documentation; nothing in it is taken from an SDK. Every entry
// carries its reason. Used only by tools/cross/build-sys.sh.
#pragma once

#ifndef __cplusplus
#error "the driver is C++"
#endif

// ---- names the DDK declares differently: moved aside while it is read ----------------------

// The DDK's PORT_CONFIGURATION_INFORMATION is the SCSI port driver's
// shorter record: it stops at WmiDataProvider, where Storport's goes on.
#define _PORT_CONFIGURATION_INFORMATION hba_ddk_scsiport_PORT_CONFIGURATION_INFORMATION_tag
#define PORT_CONFIGURATION_INFORMATION  hba_ddk_scsiport_PORT_CONFIGURATION_INFORMATION
#define PPORT_CONFIGURATION_INFORMATION hba_ddk_scsiport_PPORT_CONFIGURATION_INFORMATION
// Takes the SCSI port driver's configuration record.
#define PHW_FIND_ADAPTER hba_ddk_scsiport_PHW_FIND_ADAPTER
// The DDK's HW_INITIALIZATION_DATA is the SCSI port driver's: it has no
// HwBuildIo.
#define _HW_INITIALIZATION_DATA hba_ddk_scsiport_HW_INITIALIZATION_DATA_tag
#define HW_INITIALIZATION_DATA  hba_ddk_scsiport_HW_INITIALIZATION_DATA
#define PHW_INITIALIZATION_DATA hba_ddk_scsiport_PHW_INITIALIZATION_DATA
// Both take one of the two records above.
#define StorPortInitialize           hba_ddk_scsiport_StorPortInitialize
#define StorPortGetUncachedExtension hba_ddk_scsiport_StorPortGetUncachedExtension
// Documented with the device extension as first argument; the DDK omits it.
#define StorPortReadPortUchar       hba_ddk_StorPortReadPortUchar
#define StorPortReadPortUshort      hba_ddk_StorPortReadPortUshort
#define StorPortReadPortUlong       hba_ddk_StorPortReadPortUlong
#define StorPortWritePortUchar      hba_ddk_StorPortWritePortUchar
#define StorPortWritePortUshort     hba_ddk_StorPortWritePortUshort
#define StorPortWritePortUlong      hba_ddk_StorPortWritePortUlong
#define StorPortReadRegisterUchar   hba_ddk_StorPortReadRegisterUchar
#define StorPortReadRegisterUshort  hba_ddk_StorPortReadRegisterUshort
#define StorPortReadRegisterUlong   hba_ddk_StorPortReadRegisterUlong
#define StorPortWriteRegisterUchar  hba_ddk_StorPortWriteRegisterUchar
#define StorPortWriteRegisterUshort hba_ddk_StorPortWriteRegisterUshort
#define StorPortWriteRegisterUlong  hba_ddk_StorPortWriteRegisterUlong
// Documented to return the synchronised routine's BOOLEAN; the DDK says VOID.
#define StorPortSynchronizeAccess hba_ddk_StorPortSynchronizeAccess
// The DDK's list of notifications stops at TraceNotification; Storport's
// documented list goes on, and its own notifications start at 0x1000.
// clang-format off
#define TraceNotification TraceNotification, GetExtendedFunctionTable, \
    EnablePassiveInitialization = 0x1000, InitializeDpc, IssueDpc, AcquireSpinLock, ReleaseSpinLock
// clang-format on

// The compiler's intrinsics first: the DDK's wdm.h defines
// InterlockedBitTestAndSet and ...Reset a second time beside them, which C++
// refuses, so its copies are moved aside.
#include <intrin.h>
#define InterlockedBitTestAndSet   hba_ddk_InterlockedBitTestAndSet
#define InterlockedBitTestAndReset hba_ddk_InterlockedBitTestAndReset

#include <ddk/wdm.h>
// BUS_DATA_TYPE, which Storport's bus-data routines take, is in ntddk.h.
#include <ddk/ntddk.h>

#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

#include <ddk/srb.h>

// The DDK defines SCSI_WMI_REQUEST_BLOCK in srb.h and again in storport.h;
// the second copy is moved aside.
#define _SCSI_WMI_REQUEST_BLOCK hba_ddk_storport_SCSI_WMI_REQUEST_BLOCK_tag
#define SCSI_WMI_REQUEST_BLOCK  hba_ddk_storport_SCSI_WMI_REQUEST_BLOCK
#define PSCSI_WMI_REQUEST_BLOCK hba_ddk_storport_PSCSI_WMI_REQUEST_BLOCK

#include <ddk/storport.h>

#undef _SCSI_WMI_REQUEST_BLOCK
#undef SCSI_WMI_REQUEST_BLOCK
#undef PSCSI_WMI_REQUEST_BLOCK

#include <ddk/scsi.h>
// SRB_IO_CONTROL is documented with the SCSI pass-through interface.
#include <ntddscsi.h>

#undef _PORT_CONFIGURATION_INFORMATION
#undef PORT_CONFIGURATION_INFORMATION
#undef PPORT_CONFIGURATION_INFORMATION
#undef PHW_FIND_ADAPTER
#undef _HW_INITIALIZATION_DATA
#undef HW_INITIALIZATION_DATA
#undef PHW_INITIALIZATION_DATA
#undef StorPortInitialize
#undef StorPortGetUncachedExtension
#undef StorPortReadPortUchar
#undef StorPortReadPortUshort
#undef StorPortReadPortUlong
#undef StorPortWritePortUchar
#undef StorPortWritePortUshort
#undef StorPortWritePortUlong
#undef StorPortReadRegisterUchar
#undef StorPortReadRegisterUshort
#undef StorPortReadRegisterUlong
#undef StorPortWriteRegisterUchar
#undef StorPortWriteRegisterUshort
#undef StorPortWriteRegisterUlong
#undef StorPortSynchronizeAccess
#undef TraceNotification

extern "C" {

// ---- Storport's records and names, as documented ---------------------------------------------
//
// Of the records that the driver shares with the port driver,
// SCSI_REQUEST_BLOCK, ACCESS_RANGE and SRB_IO_CONTROL are the DDK's, which
// agree with the documentation (records_check.cpp holds them to it). The
// DDK's PORT_CONFIGURATION_INFORMATION departs from Storport's: it ends at
// WmiDataProvider (no SynchronizationModel, HwMSInterruptRoutine,
// InterruptSynchronizationMode, DumpRegion, RequestedDumpBufferSize,
// VirtualDevice, DumpMode), names MiniportDumpData "Reserved", has
// InitiatorBusId as UCHAR and MapBuffers as BOOLEAN, and folds SrbType into
// ReservedUchars. Its HW_INITIALIZATION_DATA has no HwBuildIo (128 bytes,
// not 136). Both are declared here as documented.

// The pointer form of STOR_PHYSICAL_ADDRESS; the DDK lacks it.
typedef STOR_PHYSICAL_ADDRESS* PSTOR_PHYSICAL_ADDRESS;

// The values the DDK lacks for MapBuffers.
#define STOR_MAP_NO_BUFFERS             0
#define STOR_MAP_ALL_BUFFERS            1
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2

// Storport's synchronisation models; the DDK lacks them.
typedef enum _STOR_SYNCHRONIZATION_MODEL {
    StorSynchronizeHalfDuplex,
    StorSynchronizeFullDuplex
} STOR_SYNCHRONIZATION_MODEL;

// Message-signalled interrupt support of the Storport record; the DDK
// lacks it.
typedef BOOLEAN(NTAPI* PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE)(PVOID HwDeviceExtension,
                                                               ULONG MessageId);
typedef enum _INTERRUPT_SYNCHRONIZATION_MODE {
    InterruptSupportNone,
    InterruptSynchronizeAll,
    InterruptSynchronizePerMessage
} INTERRUPT_SYNCHRONIZATION_MODE;

// The crash-dump region of the Storport record; the DDK lacks it.
typedef struct _MEMORY_REGION {
    PUCHAR VirtualBase;
    PHYSICAL_ADDRESS PhysicalBase;
    ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

// Storport's record, as documented (the fields up to DumpMode).
typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    ACCESS_RANGE (*AccessRanges)[];
    PVOID MiniportDumpData;
    UCHAR NumberOfBuses;
    CCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    UCHAR SrbType;
    UCHAR ReservedUchars[1];
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    KINTERRUPT_MODE InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    DMA_WIDTH DmaWidth2;
    DMA_SPEED DmaSpeed2;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    UCHAR MaximumNumberOfLogicalUnits;
    BOOLEAN WmiDataProvider;
    STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
    INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
    MEMORY_REGION DumpRegion;
    ULONG RequestedDumpBufferSize;
    BOOLEAN VirtualDevice;
    UCHAR DumpMode;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

typedef ULONG(NTAPI* PHW_FIND_ADAPTER)(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                                       PCHAR ArgumentString,
                                       PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
// Storport's request-building callback; the DDK lacks it.
typedef BOOLEAN(NTAPI* PHW_BUILDIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);

// Storport's registration record, as documented (the fields up to
// HwBuildIo: 136 bytes, the size the driver registers with).
typedef struct _HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    union {
        USHORT ReservedUshort;
        USHORT PortVersionFlags;
    };
    USHORT DeviceIdLength;
    PVOID DeviceId;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_BUILDIO HwBuildIo;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// Storport's DPC object, passive-initialisation routine and locks; the DDK
// lacks them.
typedef struct _STOR_DPC {
    KDPC Dpc;
    KSPIN_LOCK Lock;
} STOR_DPC, *PSTOR_DPC;
typedef VOID(NTAPI* PHW_DPC_ROUTINE)(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                                     PVOID SystemArgument2);
typedef BOOLEAN(NTAPI* PHW_PASSIVE_INITIALIZE_ROUTINE)(PVOID DeviceExtension);
typedef enum _STOR_SPINLOCK { DpcLock = 1, StartIoLock, InterruptLock } STOR_SPINLOCK;
typedef struct _STOR_LOCK_HANDLE {
    STOR_SPINLOCK Lock;
    struct {
        struct {
            PVOID Next;
            PVOID Lock;
        } LockQueue;
        KIRQL OldIrql;
    } Context;
} STOR_LOCK_HANDLE, *PSTOR_LOCK_HANDLE;

// ---- Storport's routines that the DDK declares differently or not at all ---------------------

DECLSPEC_IMPORT ULONG NTAPI StorPortInitialize(PVOID Argument1, PVOID Argument2,
                                               PHW_INITIALIZATION_DATA HwInitializationData,
                                               PVOID HwContext);
DECLSPEC_IMPORT PVOID NTAPI StorPortGetUncachedExtension(PVOID HwDeviceExtension,
                                                         PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                                         ULONG NumberOfBytes);
DECLSPEC_IMPORT BOOLEAN NTAPI StorPortSynchronizeAccess(
    PVOID HwDeviceExtension, PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine, PVOID Context);
// The system time in 100 ns units; the DDK lacks it.
DECLSPEC_IMPORT VOID NTAPI StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime);
// The system-space address of an SRB's data buffer, and the status values
// it reports; the DDK lacks both.
#define STOR_STATUS_SUCCESS           0x00000000UL
#define STOR_STATUS_INVALID_PARAMETER 0xC1000004UL
DECLSPEC_IMPORT ULONG NTAPI StorPortGetSystemAddress(PVOID HwDeviceExtension,
                                                     PSCSI_REQUEST_BLOCK Srb,
                                                     PVOID* SystemAddress);

DECLSPEC_IMPORT UCHAR NTAPI StorPortReadPortUchar(PVOID HwDeviceExtension, PUCHAR Port);
DECLSPEC_IMPORT USHORT NTAPI StorPortReadPortUshort(PVOID HwDeviceExtension, PUSHORT Port);
DECLSPEC_IMPORT ULONG NTAPI StorPortReadPortUlong(PVOID HwDeviceExtension, PULONG Port);
DECLSPEC_IMPORT VOID NTAPI StorPortWritePortUchar(PVOID HwDeviceExtension, PUCHAR Port,
                                                  UCHAR Value);
DECLSPEC_IMPORT VOID NTAPI StorPortWritePortUshort(PVOID HwDeviceExtension, PUSHORT Port,
                                                   USHORT Value);
DECLSPEC_IMPORT VOID NTAPI StorPortWritePortUlong(PVOID HwDeviceExtension, PULONG Port,
                                                  ULONG Value);
DECLSPEC_IMPORT UCHAR NTAPI StorPortReadRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register);
DECLSPEC_IMPORT USHORT NTAPI StorPortReadRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register);
DECLSPEC_IMPORT ULONG NTAPI StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register);
DECLSPEC_IMPORT VOID NTAPI StorPortWriteRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register,
                                                      UCHAR Value);
DECLSPEC_IMPORT VOID NTAPI StorPortWriteRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register,
                                                       USHORT Value);
DECLSPEC_IMPORT VOID NTAPI StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register,
                                                      ULONG Value);

// ---- the kernel ------------------------------------------------------------------------------

// The kernel exports the C run-time's formatter; the DDK's wdm.h does not
// declare it (it belongs to stdio.h, which the driver does not read).
DECLSPEC_IMPORT int __cdecl _vsnprintf(char* buffer, size_t count, const char* format,
                                       va_list argptr);

// A direct query that refuses a value of another type than the one in
// the top byte of DefaultType; the DDK lacks both names.
#define RTL_QUERY_REGISTRY_TYPECHECK       0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

} // extern "C"

// The DDK's x64 forms of KeAcquireSpinLock (a macro over
// KeAcquireSpinLockRaiseToDpc) and KeInitializeSpinLock (an inline clear)
// are the documented ones and stay. It defines KeMemoryBarrier for x86
// only; on x64 it is a full fence made inline, not an export.
static __inline__ VOID KeMemoryBarrier(VOID) {
    __sync_synchronize();
}
