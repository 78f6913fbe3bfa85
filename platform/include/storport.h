// The storage port driver's miniport interface: records, constants,
// callback types and services, as the port-driver documentation names them.
// The hosted stand-in in this repository implements the services.
#pragma once

#include "ntdef.h"
#include "scsi.h"
#include "srb.h"

// The routines are the system's: C linkage, as documented.
#ifdef __cplusplus
extern "C" {
#endif

// Declares the contract between a miniport and the storage port driver. The miniport fills
// HW_INITIALIZATION_DATA with its callbacks and sizes and hands it to StorPortInitialize; its
// find-adapter callback then settles the adapter's limits in PORT_CONFIGURATION_INFORMATION. After
// that, requests arrive through the build and start callbacks, and the miniport reports
// completions, timers, DPCs and locks through the variadic StorPortNotification. The device
// extension pointer is passed to the callbacks and to nearly every service, and it ties a call to
// its adapter.
typedef PHYSICAL_ADDRESS STOR_PHYSICAL_ADDRESS, *PSTOR_PHYSICAL_ADDRESS;

// Undefined is -1 because 0 is a real type: a zeroed record reads as Internal, not as "not set".
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
} INTERFACE_TYPE;

// These numbers differ from INTERFACE_TYPE: PCI is 4 here and 5 there. The bus data services take
// the type as a plain ULONG, so the compiler does not catch a value from the wrong enumeration.
typedef enum _BUS_DATA_TYPE {
    ConfigurationSpaceUndefined = -1,
    Cmos = 0,
    EisaConfiguration = 1,
    Pos = 2,
    CbusConfiguration = 3,
    PCIConfiguration = 4,
} BUS_DATA_TYPE;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

// Half duplex runs the start routine under the interrupt lock, so it cannot overlap the interrupt
// routine. Full duplex lets the two run at the same time, and state they share then needs its own
// locking.
typedef enum _STOR_SYNCHRONIZATION_MODEL {
    StorSynchronizeHalfDuplex = 0,
    StorSynchronizeFullDuplex = 1,
} STOR_SYNCHRONIZATION_MODEL;

// Says how message-signaled interrupts exclude each other: under one lock for all messages, or
// under one per message, where handlers of different messages may run together.
typedef enum _INTERRUPT_SYNCHRONIZATION_MODE {
    InterruptSupportNone = 0,
    InterruptSynchronizeAll = 1,
    InterruptSynchronizePerMessage = 2,
} INTERRUPT_SYNCHRONIZATION_MODE;

// RangeInMemory has the opposite sense to the InIoSpace argument of StorPortGetDeviceBase, so it
// must be inverted when a range is mapped.
typedef struct _ACCESS_RANGE {
    STOR_PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

// One block of memory under both of its addresses: VirtualBase for the processor, PhysicalBase for
// the device.
typedef struct _MEMORY_REGION {
    PUCHAR VirtualBase;
    PHYSICAL_ADDRESS PhysicalBase;
    ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

// Unlike PHW_INTERRUPT, this callback is told which message fired, so it can go straight to the
// matching queue.
typedef BOOLEAN (*PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE)(PVOID HwDeviceExtension, ULONG MessageId);

// The port driver passes this record to the find-adapter callback, which reads the bus details and
// resources from it and writes back the adapter's limits and abilities.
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
    // A pointer to an array of unknown bound, so an element is reached as (*AccessRanges)[i].
    // NumberOfAccessRanges is the only bound on i.
    ACCESS_RANGE (*AccessRanges)[];
    PVOID MiniportDumpData;
    UCHAR NumberOfBuses;
    // One entry for each bus, with room for eight, although NumberOfBuses could hold a larger
    // number.
    CHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    // Takes one of the three STOR_MAP_ values, not just true or false.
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
    // A set of SCSI_DMA64_ bits, not a boolean. With both bits set it is 0x81, so test the bits
    // and do not compare it with TRUE.
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    UCHAR MaximumNumberOfLogicalUnits;
    BOOLEAN WmiDataProvider;
    STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
    // Used for message-signaled interrupts, together with InterruptSynchronizationMode below.
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
    INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
    MEMORY_REGION DumpRegion;
    ULONG RequestedDumpBufferSize;
    BOOLEAN VirtualDevice;
    UCHAR DumpMode;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
#define SCSI_DMA64_SYSTEM_SUPPORTED   0x80

#define STOR_MAP_NO_BUFFERS             0
#define STOR_MAP_ALL_BUFFERS            1
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2

// Results of PHW_FIND_ADAPTER. They are not booleans: SP_RETURN_ERROR and SP_RETURN_BAD_CONFIG are
// nonzero as well, so compare with SP_RETURN_FOUND.
#define SP_RETURN_NOT_FOUND  0
#define SP_RETURN_FOUND      1
#define SP_RETURN_ERROR      2
#define SP_RETURN_BAD_CONFIG 3

// The cast makes this 0xFF. Without it the value would be the int -1, which never equals a UCHAR,
// since that promotes to 0 through 255.
#define SP_UNTAGGED ((UCHAR)~0)

// Error codes for StorPortLogError.
#define SP_BUS_PARITY_ERROR          0x0001
#define SP_UNEXPECTED_DISCONNECT     0x0002
#define SP_INVALID_RESELECTION       0x0003
#define SP_BUS_TIME_OUT              0x0004
#define SP_PROTOCOL_ERROR            0x0005
#define SP_INTERNAL_ADAPTER_ERROR    0x0006
#define SP_REQUEST_TIMEOUT           0x0007
#define SP_IRQ_NOT_RESPONDING        0x0008
#define SP_BAD_FW_WARNING            0x0009
#define SP_BAD_FW_ERROR              0x000A
#define SP_LOST_WMI_MINIPORT_REQUEST 0x000B

// ScsiAdapterControlMax is the number of control types, not a type; the valid ones are 0 to 4.
typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
    ScsiQuerySupportedControlTypes = 0,
    ScsiStopAdapter = 1,
    ScsiRestartAdapter = 2,
    ScsiSetBootConfig = 3,
    ScsiSetRunningConfig = 4,
    ScsiAdapterControlMax = 5,
} SCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS {
    ScsiAdapterControlSuccess = 0,
    ScsiAdapterControlUnsuccessful = 1,
} SCSI_ADAPTER_CONTROL_STATUS;

// SupportedTypeList is indexed by control type and declared with one element only; the real array
// continues past the record. MaxControlType gives the limit, and a miniport must not write beyond
// it.
typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    ULONG MaxControlType;
    BOOLEAN SupportedTypeList[1];
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

typedef struct _STOR_SCATTER_GATHER_ELEMENT {
    STOR_PHYSICAL_ADDRESS PhysicalAddress;
    ULONG Length;
    ULONG_PTR Reserved;
} STOR_SCATTER_GATHER_ELEMENT, *PSTOR_SCATTER_GATHER_ELEMENT;

// List stands for NumberOfElements entries, so sizeof covers only the first. With 8-byte pointers
// the header takes 16 bytes and an element 24, so three elements need 16 + 3 * 24 = 88 bytes,
// while sizeof gives 40.
typedef struct _STOR_SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    STOR_SCATTER_GATHER_ELEMENT List[1];
} STOR_SCATTER_GATHER_LIST, *PSTOR_SCATTER_GATHER_LIST;

// Opaque to the miniport.
typedef struct _STOR_DPC {
    PVOID Reserved[10];
    ULONG_PTR Lock;
} STOR_DPC, *PSTOR_DPC;

// Numbering starts at 1, so a zeroed STOR_LOCK_HANDLE names none of these locks.
typedef enum _STOR_SPINLOCK {
    DpcLock = 1,
    StartIoLock = 2,
    InterruptLock = 3,
} STOR_SPINLOCK;

// The port driver keeps the queued lock's state in Context.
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

// ---- miniport callbacks ------------------------------------------------------------------------

typedef BOOLEAN (*PHW_INITIALIZE)(PVOID DeviceExtension);
// Runs after the build callback for the same request. Work that needs no shared adapter state
// belongs in the build step, to keep this one short.
typedef BOOLEAN (*PHW_STARTIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
typedef BOOLEAN (*PHW_INTERRUPT)(PVOID DeviceExtension);
// Returns an SP_RETURN_ value. Setting *Again asks for another call to look for a further adapter.
typedef ULONG (*PHW_FIND_ADAPTER)(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                                  PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                  PBOOLEAN Again);
typedef BOOLEAN (*PHW_RESET_BUS)(PVOID DeviceExtension, ULONG PathId);
typedef VOID (*PHW_DMA_STARTED)(PVOID DeviceExtension);
typedef BOOLEAN (*PHW_ADAPTER_STATE)(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState);
// Parameters depends on ControlType; for ScsiQuerySupportedControlTypes it points to a
// SCSI_SUPPORTED_CONTROL_TYPE_LIST to fill in.
typedef SCSI_ADAPTER_CONTROL_STATUS (*PHW_ADAPTER_CONTROL)(PVOID DeviceExtension,
                                                           SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                           PVOID Parameters);
// Called without the start lock, so it can run for several requests at once and must touch only
// the request and its extension.
typedef BOOLEAN (*PHW_BUILDIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Fires once for each RequestTimerCall; a periodic timer has to request itself again from inside
// the callback.
typedef VOID (*PHW_TIMER)(PVOID DeviceExtension);
typedef BOOLEAN (*PHW_PASSIVE_INITIALIZE_ROUTINE)(PVOID DeviceExtension);
// The two system arguments are the ones given with IssueDpc.
typedef VOID (*PHW_DPC_ROUTINE)(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                                PVOID SystemArgument2);
typedef BOOLEAN (*PSTOR_SYNCHRONIZED_ACCESS)(PVOID HwDeviceExtension, PVOID Context);

// Zero the whole record before filling it, so that callbacks the miniport does not offer are NULL,
// and set HwInitializationDataSize to its size.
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
    // The ID is a pointer with a separate length, so the length decides how much is compared, not
    // a terminator.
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

// ---- notifications -----------------------------------------------------------------------------

typedef enum _SCSI_NOTIFICATION_TYPE {
    RequestComplete = 0,
    NextRequest = 1,
    NextLuRequest = 2,
    ResetDetected = 3,
    CallDisableInterrupts = 4,
    CallEnableInterrupts = 5,
    RequestTimerCall = 6,
    BusChangeDetected = 7,
    WMIEvent = 8,
    WMIReregister = 9,
    LinkUp = 10,
    LinkDown = 11,
    QueryTickCount = 12,
    BufferOverrunDetected = 13,
    TraceNotification = 14,
    GetExtendedFunctionTable = 15,
    // The numbering jumps to 0x1000 here. These notifications pass pointers to results, DPCs or
    // lock handles, and the argument types must match exactly because the variadic call does not
    // check them.
    EnablePassiveInitialization = 0x1000,
    InitializeDpc = 0x1001,
    IssueDpc = 0x1002,
    AcquireSpinLock = 0x1003,
    ReleaseSpinLock = 0x1004,
} SCSI_NOTIFICATION_TYPE;

// Arguments after HwDeviceExtension, by notification:
//   RequestComplete             PSCSI_REQUEST_BLOCK
//   RequestTimerCall            PHW_TIMER, ULONG microseconds (0 cancels)
//   BusChangeDetected           UCHAR PathId
//   EnablePassiveInitialization PHW_PASSIVE_INITIALIZE_ROUTINE, PBOOLEAN result
//   InitializeDpc               PSTOR_DPC, PHW_DPC_ROUTINE
//   IssueDpc                    PSTOR_DPC, PVOID, PVOID, PBOOLEAN result
//   AcquireSpinLock             STOR_SPINLOCK, PVOID context, PSTOR_LOCK_HANDLE
//   ReleaseSpinLock             PSTOR_LOCK_HANDLE
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);

// ---- services ----------------------------------------------------------------------------------

ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2,
                         PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext);

// Returns the number of bytes read, which can be less than Length; check it before using Buffer.
ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                         ULONG SlotNumber, PVOID Buffer, ULONG Length);
ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                 ULONG SlotNumber, PVOID Buffer, ULONG Offset, ULONG Length);

// Takes an INTERFACE_TYPE, not a BUS_DATA_TYPE. The result is NULL when the range cannot be
// mapped, and a successful mapping is given back with StorPortFreeDeviceBase.
PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                            ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                            ULONG NumberOfBytes, BOOLEAN InIoSpace);
VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);

// To be called from the find-adapter callback, once the DMA fields of ConfigInfo are set, because
// the allocation depends on them.
PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension,
                                   PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG NumberOfBytes);
// *Length receives the number of contiguous bytes from the returned address. A longer buffer needs
// another call for the address after that run.
STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                 PVOID VirtualAddress, ULONG* Length);
PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID DeviceExtension,
                                                       PSCSI_REQUEST_BLOCK Srb);

// Runs the routine while holding off the interrupt routine and returns what it returned, so the
// routine must be short.
BOOLEAN StorPortSynchronizeAccess(PVOID HwDeviceExtension,
                                  PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine,
                                  PVOID Context);

// TimeOut is in seconds; the adapter's queue restarts when it runs out, even without
// StorPortResume.
BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut);
BOOLEAN StorPortResume(PVOID HwDeviceExtension);
BOOLEAN StorPortReady(PVOID HwDeviceExtension);
BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete);
VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                             UCHAR SrbStatus);

// The system-space address of an SRB's data buffer.
#define STOR_STATUS_SUCCESS           0x00000000UL
#define STOR_STATUS_INVALID_PARAMETER 0xC1000004UL
// The address comes back through SystemAddress and the result is a status, so compare it with
// STOR_STATUS_SUCCESS before using the pointer.
ULONG StorPortGetSystemAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                               PVOID* SystemAddress);
// A busy wait in microseconds that keeps the processor occupied, so keep the delay short.
VOID StorPortStallExecution(ULONG Delay);
VOID StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime);

VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                      UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId);

// The register pair is for memory-mapped ranges, the port pair below for I/O space; the choice
// must match how the range was mapped.
ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register);
VOID StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value);
ULONG StorPortReadPortUlong(PVOID HwDeviceExtension, PULONG Port);
VOID StorPortWritePortUlong(PVOID HwDeviceExtension, PULONG Port, ULONG Value);

#ifdef __cplusplus
}
#endif
