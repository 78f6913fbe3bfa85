// Compile-time checks of the cross-build's view of the port-driver and
// kernel API against their documentation for x64: the base types, the
// layout of every record that the driver shares with the port driver or the
// kernel, the values the driver relies on, and the signatures of the
// routines it calls. Compiled by tools/cross/build-sys.sh only; it produces
// no code.
#include <scsi.h>
#include <srb.h>
#include <storport.h>
#include <wdm.h>

#include <cstddef>
#include <type_traits>

namespace {

// Holds only for identical types: a different return type, parameter or pointer target fails it,
// while a typedef such as PULONG counts as ULONG*. The signatures below leave out NTAPI because
// x64 has a single calling convention and the compiler ignores the keyword there; a 32-bit build
// would fail them.
template <typename A, typename B>
constexpr bool kSame = std::is_same<A, B>::value;

// ---- base types (LLP64) ------------------------------------------------------------------------

static_assert(sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1 && sizeof(KIRQL) == 1, "byte types");
// WCHAR must be 16 bits because the kernel's UTF-16 strings are made of it; a host-style 32-bit
// wchar_t would double every registry name.
static_assert(sizeof(USHORT) == 2 && sizeof(WCHAR) == 2, "16-bit types");
// A compiler for an LP64 target makes long 8 bytes and stops here, before the widened fields could
// move the offsets checked below.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(NTSTATUS) == 4, "ULONG is 32-bit");
static_assert(sizeof(ULONGLONG) == 8 && sizeof(LONGLONG) == 8, "64-bit types");
// ULONG_PTR must hold a whole pointer, since KeBugCheckEx, checked further down, takes its four
// parameters in that type.
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8, "pointers");
static_assert(sizeof(KSPIN_LOCK) == 8 && sizeof(HANDLE) == 8, "lock and handle");
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(PHYSICAL_ADDRESS) == 8, "64-bit unions");
// An option that shrinks enums to their smallest type would fail here; the records below count
// four bytes for each such field.
static_assert(sizeof(INTERFACE_TYPE) == 4 && sizeof(KINTERRUPT_MODE) == 4, "enums are 32-bit");

// ---- SCSI_REQUEST_BLOCK: 88 bytes --------------------------------------------------------------

static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88, "SCSI_REQUEST_BLOCK size");
// Length is a USHORT, so it fills bytes 0 and 1 and Function follows at 2. Ten one-byte fields
// then run from 2 to 11, which puts SrbFlags at 12 with no padding.
static_assert(offsetof(SCSI_REQUEST_BLOCK, Length) == 0, "SRB Length");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Function) == 2, "SRB Function");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3, "SRB SrbStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, ScsiStatus) == 4, "SRB ScsiStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, PathId) == 5, "SRB PathId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TargetId) == 6, "SRB TargetId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Lun) == 7, "SRB Lun");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueTag) == 8, "SRB QueueTag");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueAction) == 9, "SRB QueueAction");
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10, "SRB CdbLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBufferLength) == 11, "SRB sense length");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12, "SRB SrbFlags");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16, "SRB DataTransferLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 20, "SRB TimeOutValue");
// TimeOutValue ends at 24, already a multiple of 8, so the first pointer needs no padding. The
// five pointers from here to SrbExtension take 8 bytes each and end at 64.
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24, "SRB DataBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32, "SRB SenseInfoBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, NextSrb) == 40, "SRB NextSrb");
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48, "SRB OriginalRequest");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56, "SRB SrbExtension");
// InternalStatus and QueueSortKey are two names for the same four bytes, so writing one overwrites
// the other.
static_assert(offsetof(SCSI_REQUEST_BLOCK, InternalStatus) == 64, "SRB InternalStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueSortKey) == 64, "SRB QueueSortKey");
// The size check alone would miss the loss of this field: Cdb, a byte array, would slide to 68 and
// end at 84, and the record would still round up to 88.
static_assert(offsetof(SCSI_REQUEST_BLOCK, Reserved) == 68, "SRB Reserved (x64 only)");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72, "SRB Cdb");
// The null pointer is never followed, as sizeof does not evaluate its operand. The result is 16
// only while Cdb is an array inside the record; a pointer would give 8.
static_assert(sizeof(static_cast<SCSI_REQUEST_BLOCK*>(nullptr)->Cdb) == 16, "SRB Cdb length");

// ---- SRB_IO_CONTROL: 28 bytes ------------------------------------------------------------------

static_assert(sizeof(SRB_IO_CONTROL) == 28, "SRB_IO_CONTROL size");
static_assert(offsetof(SRB_IO_CONTROL, HeaderLength) == 0, "SRB_IO_CONTROL HeaderLength");
// Signature takes eight bytes, 4 to 11, which is why Timeout stands at 12. The record holds no
// pointer, so 32-bit and 64-bit callers agree on its 28 bytes.
static_assert(offsetof(SRB_IO_CONTROL, Signature) == 4, "SRB_IO_CONTROL Signature");
static_assert(offsetof(SRB_IO_CONTROL, Timeout) == 12, "SRB_IO_CONTROL Timeout");
static_assert(offsetof(SRB_IO_CONTROL, ControlCode) == 16, "SRB_IO_CONTROL ControlCode");
static_assert(offsetof(SRB_IO_CONTROL, ReturnCode) == 20, "SRB_IO_CONTROL ReturnCode");
static_assert(offsetof(SRB_IO_CONTROL, Length) == 24, "SRB_IO_CONTROL Length");

// ---- ACCESS_RANGE: 16 bytes --------------------------------------------------------------------

static_assert(sizeof(ACCESS_RANGE) == 16, "ACCESS_RANGE size");
static_assert(offsetof(ACCESS_RANGE, RangeStart) == 0, "ACCESS_RANGE RangeStart");
static_assert(offsetof(ACCESS_RANGE, RangeLength) == 8, "ACCESS_RANGE RangeLength");
// The flag ends at byte 13 and the 8-byte alignment of RangeStart rounds the record up to 16. That
// is the step between entries of the AccessRanges array: the third range starts at byte 32.
static_assert(offsetof(ACCESS_RANGE, RangeInMemory) == 12, "ACCESS_RANGE RangeInMemory");

// ---- PORT_CONFIGURATION_INFORMATION (Storport's, up to DumpMode): 200 bytes --------------------

typedef PORT_CONFIGURATION_INFORMATION Pci;
// DumpMode ends at 198 and the record is padded to 200, so up to two more byte fields could be
// appended without changing the size. The offsets below therefore have to be checked as well.
static_assert(sizeof(Pci) == 200, "PORT_CONFIGURATION_INFORMATION size");
// In these messages PCI stands for the typedef above, the port configuration record, and not for
// the bus.
static_assert(offsetof(Pci, Length) == 0, "PCI Length");
static_assert(offsetof(Pci, SystemIoBusNumber) == 4, "PCI SystemIoBusNumber");
static_assert(offsetof(Pci, AdapterInterfaceType) == 8, "PCI AdapterInterfaceType");
static_assert(offsetof(Pci, BusInterruptLevel) == 12, "PCI BusInterruptLevel");
static_assert(offsetof(Pci, BusInterruptVector) == 16, "PCI BusInterruptVector");
static_assert(offsetof(Pci, InterruptMode) == 20, "PCI InterruptMode");
static_assert(offsetof(Pci, MaximumTransferLength) == 24, "PCI MaximumTransferLength");
static_assert(offsetof(Pci, NumberOfPhysicalBreaks) == 28, "PCI NumberOfPhysicalBreaks");
static_assert(offsetof(Pci, DmaChannel) == 32, "PCI DmaChannel");
static_assert(offsetof(Pci, DmaPort) == 36, "PCI DmaPort");
static_assert(offsetof(Pci, DmaWidth) == 40, "PCI DmaWidth");
static_assert(offsetof(Pci, DmaSpeed) == 44, "PCI DmaSpeed");
static_assert(offsetof(Pci, AlignmentMask) == 48, "PCI AlignmentMask");
static_assert(offsetof(Pci, NumberOfAccessRanges) == 52, "PCI NumberOfAccessRanges");
// Fourteen 4-byte fields fill 0 to 55, so this pointer falls on 56 unpadded. It points to an array
// kept elsewhere; the ranges themselves take no room in the record.
static_assert(offsetof(Pci, AccessRanges) == 56, "PCI AccessRanges");
static_assert(offsetof(Pci, MiniportDumpData) == 64, "PCI MiniportDumpData");
static_assert(offsetof(Pci, NumberOfBuses) == 72, "PCI NumberOfBuses");
// Eight one-byte entries fill 73 to 80, which gives ScatterGather its odd offset. With byte fields
// only from here to ReservedUchars, the compiler adds no padding that could hide a missing one.
static_assert(offsetof(Pci, InitiatorBusId) == 73, "PCI InitiatorBusId");
static_assert(offsetof(Pci, ScatterGather) == 81, "PCI ScatterGather");
static_assert(offsetof(Pci, Master) == 82, "PCI Master");
static_assert(offsetof(Pci, CachesData) == 83, "PCI CachesData");
static_assert(offsetof(Pci, AdapterScansDown) == 84, "PCI AdapterScansDown");
// The two Atdisk flags at 85 and 86 have no check of their own; this offset, three past
// AdapterScansDown, shows that both are present.
static_assert(offsetof(Pci, Dma32BitAddresses) == 87, "PCI Dma32BitAddresses");
static_assert(offsetof(Pci, DemandMode) == 88, "PCI DemandMode");
// An offset cannot tell UCHAR from BOOLEAN, both being one byte, so the type that lets this field
// carry the value 2 is not proved here.
static_assert(offsetof(Pci, MapBuffers) == 89, "PCI MapBuffers");
static_assert(offsetof(Pci, NeedPhysicalAddresses) == 90, "PCI NeedPhysicalAddresses");
static_assert(offsetof(Pci, TaggedQueuing) == 91, "PCI TaggedQueuing");
static_assert(offsetof(Pci, AutoRequestSense) == 92, "PCI AutoRequestSense");
static_assert(offsetof(Pci, MultipleRequestPerLu) == 93, "PCI MultipleRequestPerLu");
static_assert(offsetof(Pci, ReceiveEvent) == 94, "PCI ReceiveEvent");
static_assert(offsetof(Pci, RealModeInitialized) == 95, "PCI RealModeInitialized");
static_assert(offsetof(Pci, BufferAccessScsiPortControlled) == 96, "PCI BufferAccess...");
static_assert(offsetof(Pci, MaximumNumberOfTargets) == 97, "PCI MaximumNumberOfTargets");
static_assert(offsetof(Pci, SrbType) == 98, "PCI SrbType");
// SrbType at 98 and one reserved byte at 99 lead exactly to 100. A second reserved byte would end
// at 101, and alignment would push SlotNumber to 104.
static_assert(offsetof(Pci, SlotNumber) == 100, "PCI SlotNumber");
static_assert(offsetof(Pci, BusInterruptLevel2) == 104, "PCI BusInterruptLevel2");
static_assert(offsetof(Pci, BusInterruptVector2) == 108, "PCI BusInterruptVector2");
static_assert(offsetof(Pci, InterruptMode2) == 112, "PCI InterruptMode2");
static_assert(offsetof(Pci, DmaChannel2) == 116, "PCI DmaChannel2");
static_assert(offsetof(Pci, DmaPort2) == 120, "PCI DmaPort2");
static_assert(offsetof(Pci, DmaWidth2) == 124, "PCI DmaWidth2");
static_assert(offsetof(Pci, DmaSpeed2) == 128, "PCI DmaSpeed2");
static_assert(offsetof(Pci, DeviceExtensionSize) == 132, "PCI DeviceExtensionSize");
static_assert(offsetof(Pci, SpecificLuExtensionSize) == 136, "PCI SpecificLuExtensionSize");
static_assert(offsetof(Pci, SrbExtensionSize) == 140, "PCI SrbExtensionSize");
static_assert(offsetof(Pci, Dma64BitAddresses) == 144, "PCI Dma64BitAddresses");
static_assert(offsetof(Pci, ResetTargetSupported) == 145, "PCI ResetTargetSupported");
static_assert(offsetof(Pci, MaximumNumberOfLogicalUnits) == 146, "PCI MaximumNumberOfLogicalUnits");
static_assert(offsetof(Pci, WmiDataProvider) == 147, "PCI WmiDataProvider");
// The four byte fields from 144 to 147 end on a 4-byte boundary, so this enum follows at once. It
// is the first field beyond the DDK's shorter record.
static_assert(offsetof(Pci, SynchronizationModel) == 148, "PCI SynchronizationModel");
static_assert(offsetof(Pci, HwMSInterruptRoutine) == 152, "PCI HwMSInterruptRoutine");
static_assert(offsetof(Pci, InterruptSynchronizationMode) == 160,
              "PCI InterruptSynchronizationMode");
// The enum before it ends at 164; four bytes of padding follow because MEMORY_REGION starts with a
// pointer and needs 8-byte alignment.
static_assert(offsetof(Pci, DumpRegion) == 168, "PCI DumpRegion");
// Two 8-byte fields and a ULONG make 20 bytes, padded to 24. Those 24 bytes carry DumpRegion from
// 168 to 192, where RequestedDumpBufferSize begins.
static_assert(sizeof(MEMORY_REGION) == 24, "MEMORY_REGION size");
static_assert(offsetof(Pci, RequestedDumpBufferSize) == 192, "PCI RequestedDumpBufferSize");
static_assert(offsetof(Pci, VirtualDevice) == 196, "PCI VirtualDevice");
static_assert(offsetof(Pci, DumpMode) == 197, "PCI DumpMode");

// ---- HW_INITIALIZATION_DATA (Storport's, up to HwBuildIo): 136 bytes ---------------------------

typedef HW_INITIALIZATION_DATA Hid;
// HwBuildIo at 128 ends the record at 136 with no padding behind it. A size of 128 would mean that
// the DDK's record, without that callback, had been picked up instead.
static_assert(sizeof(Hid) == 136, "HW_INITIALIZATION_DATA size");
static_assert(offsetof(Hid, HwInitializationDataSize) == 0, "HID HwInitializationDataSize");
static_assert(offsetof(Hid, AdapterInterfaceType) == 4, "HID AdapterInterfaceType");
// Seven callback pointers run from 8 to 63. Exchanging two of them would leave the size unchanged,
// so only these offsets show that each callback sits in its own slot.
static_assert(offsetof(Hid, HwInitialize) == 8, "HID HwInitialize");
static_assert(offsetof(Hid, HwStartIo) == 16, "HID HwStartIo");
static_assert(offsetof(Hid, HwInterrupt) == 24, "HID HwInterrupt");
static_assert(offsetof(Hid, HwFindAdapter) == 32, "HID HwFindAdapter");
static_assert(offsetof(Hid, HwResetBus) == 40, "HID HwResetBus");
static_assert(offsetof(Hid, HwDmaStarted) == 48, "HID HwDmaStarted");
static_assert(offsetof(Hid, HwAdapterState) == 56, "HID HwAdapterState");
static_assert(offsetof(Hid, DeviceExtensionSize) == 64, "HID DeviceExtensionSize");
static_assert(offsetof(Hid, SpecificLuExtensionSize) == 68, "HID SpecificLuExtensionSize");
static_assert(offsetof(Hid, SrbExtensionSize) == 72, "HID SrbExtensionSize");
static_assert(offsetof(Hid, NumberOfAccessRanges) == 76, "HID NumberOfAccessRanges");
static_assert(offsetof(Hid, Reserved) == 80, "HID Reserved");
static_assert(offsetof(Hid, MapBuffers) == 88, "HID MapBuffers");
static_assert(offsetof(Hid, NeedPhysicalAddresses) == 89, "HID NeedPhysicalAddresses");
static_assert(offsetof(Hid, TaggedQueuing) == 90, "HID TaggedQueuing");
static_assert(offsetof(Hid, AutoRequestSense) == 91, "HID AutoRequestSense");
static_assert(offsetof(Hid, MultipleRequestPerLu) == 92, "HID MultipleRequestPerLu");
static_assert(offsetof(Hid, ReceiveEvent) == 93, "HID ReceiveEvent");
// Six one-byte flags occupy 88 to 93, leaving 94 aligned for a USHORT; the VendorId pointer then
// lands on 96 without padding.
static_assert(offsetof(Hid, VendorIdLength) == 94, "HID VendorIdLength");
static_assert(offsetof(Hid, VendorId) == 96, "HID VendorId");
// This name shares its two bytes with ReservedUshort through an anonymous union, so both have
// offset 104.
static_assert(offsetof(Hid, PortVersionFlags) == 104, "HID PortVersionFlags");
static_assert(offsetof(Hid, DeviceIdLength) == 106, "HID DeviceIdLength");
// DeviceIdLength ends at 108, and four bytes of padding bring the pointer to 112.
static_assert(offsetof(Hid, DeviceId) == 112, "HID DeviceId");
static_assert(offsetof(Hid, HwAdapterControl) == 120, "HID HwAdapterControl");
static_assert(offsetof(Hid, HwBuildIo) == 128, "HID HwBuildIo");

// ---- Storport's other records ------------------------------------------------------------------

static_assert(sizeof(STOR_SCATTER_GATHER_ELEMENT) == 24, "scatter-gather element size");
static_assert(offsetof(STOR_SCATTER_GATHER_ELEMENT, PhysicalAddress) == 0, "element address");
// Length is four bytes and is followed by four of padding, since Reserved is pointer-sized. That
// makes the element 24 bytes rather than 20.
static_assert(offsetof(STOR_SCATTER_GATHER_ELEMENT, Length) == 8, "element length");
static_assert(offsetof(STOR_SCATTER_GATHER_ELEMENT, Reserved) == 16, "element reserved");
static_assert(offsetof(STOR_SCATTER_GATHER_LIST, NumberOfElements) == 0, "list count");
// Elements start at 16, so element n lies at 16 + 24 * n; element 2, for example, is at 64. The
// array has no fixed length, hence no check of the list's total size.
static_assert(offsetof(STOR_SCATTER_GATHER_LIST, List) == 16, "list elements");
// The lock directly follows the 64-byte KDPC and adds 8 bytes. KDPC is checked separately below,
// so a failure shows which of the two parts changed.
static_assert(sizeof(STOR_DPC) == 72 && offsetof(STOR_DPC, Lock) == 64,
              "STOR_DPC: KDPC and a lock");
static_assert(sizeof(KDPC) == 64, "KDPC size");
// The handle has padding in two places: four bytes after the lock enum, and seven after the
// one-byte OldIrql at 24, which round 25 up to 32.
static_assert(sizeof(STOR_LOCK_HANDLE) == 32, "STOR_LOCK_HANDLE size");
static_assert(offsetof(STOR_LOCK_HANDLE, Context) == 8, "STOR_LOCK_HANDLE Context");

// ---- kernel records the registry reader uses ---------------------------------------------------

static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8,
              "UNICODE_STRING");
// The layout equals UNICODE_STRING's, so it cannot reveal a mix-up of the two. The conversion
// routines' signatures below do that, through their pointer types.
static_assert(sizeof(ANSI_STRING) == 16 && offsetof(ANSI_STRING, Buffer) == 8, "ANSI_STRING");
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48, "OBJECT_ATTRIBUTES size");
// Offsets are checked, not the size, because Name runs on past the end of the record. NameLength
// counts bytes, so a five-character key name takes 10 bytes and needs 16 + 10 = 26 in the buffer.
static_assert(offsetof(KEY_BASIC_INFORMATION, NameLength) == 12 &&
                  offsetof(KEY_BASIC_INFORMATION, Name) == 16,
              "KEY_BASIC_INFORMATION");
// There is no time stamp in front here, so Name starts at 12 and not at 16. The same
// five-character name needs 22 bytes.
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength) == 8 &&
                  offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12,
              "KEY_VALUE_BASIC_INFORMATION");
// The registry routine steps through an array of these entries, so a wrong size would misread
// every entry after the first. DefaultLength ends at 52 and is padded to 56.
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56, "RTL_QUERY_REGISTRY_TABLE size");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, Flags) == 8, "query table Flags");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, Name) == 16, "query table Name");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, EntryContext) == 24, "query table EntryContext");
// With RTL_QUERY_REGISTRY_TYPECHECK the top byte of this field holds the expected type: for
// REG_DWORD, 4 << 24 gives 0x04000000.
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultType) == 32, "query table DefaultType");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultData) == 40, "query table DefaultData");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultLength) == 48, "query table DefaultLength");

// ---- values ------------------------------------------------------------------------------------

static_assert(PCIBus == 5 && PCIConfiguration == 4, "bus and bus-data types");
// Half duplex is therefore 0, which is also what a zero-filled configuration record would say.
static_assert(StorSynchronizeFullDuplex == 1, "synchronisation model");
static_assert(RequestComplete == 0 && RequestTimerCall == 6 && BusChangeDetected == 7,
              "notifications");
// These names are spliced into the DDK's enum through the TraceNotification macro. Only the first
// has an explicit value and the rest count up from it, so reordering that list would change the
// numbers passed to the port driver.
static_assert(EnablePassiveInitialization == 0x1000 && InitializeDpc == 0x1001 &&
                  IssueDpc == 0x1002 && AcquireSpinLock == 0x1003 && ReleaseSpinLock == 0x1004,
              "Storport's own notifications");
// Counting starts at 1, so a zero-filled lock handle names none of the three locks.
static_assert(DpcLock == 1 && StartIoLock == 2 && InterruptLock == 3, "Storport's locks");
static_assert(ScsiQuerySupportedControlTypes == 0 && ScsiStopAdapter == 1 &&
                  ScsiRestartAdapter == 2 && ScsiSetBootConfig == 3 && ScsiSetRunningConfig == 4,
              "adapter control types");
// The two flags are separate bits of Dma64BitAddresses and can be set together as 0x81, so each is
// tested with a mask and not by comparing the whole byte.
static_assert(SCSI_DMA64_MINIPORT_SUPPORTED == 0x01 && SCSI_DMA64_SYSTEM_SUPPORTED == 0x80,
              "64-bit DMA flags");
static_assert(STOR_MAP_NON_READ_WRITE_BUFFERS == 2, "buffer mapping");
static_assert(SP_RETURN_FOUND == 1 && SP_RETURN_ERROR == 2, "HwFindAdapter results");
static_assert(SP_REQUEST_TIMEOUT == 7 && SP_BAD_FW_ERROR == 10, "event-log error codes");
static_assert(SRB_FUNCTION_EXECUTE_SCSI == 0x00 && SRB_FUNCTION_IO_CONTROL == 0x02 &&
                  SRB_FUNCTION_RESET_BUS == 0x12,
              "SRB functions");
// SRB_STATUS_AUTOSENSE_VALID is a bit added to a status, not a status itself: an error of 0x04
// with sense data reads 0x84. Code comparing statuses has to mask it off first.
static_assert(SRB_STATUS_SUCCESS == 0x01 && SRB_STATUS_BUSY == 0x05 &&
                  SRB_STATUS_INVALID_REQUEST == 0x06 && SRB_STATUS_SELECTION_TIMEOUT == 0x0A &&
                  SRB_STATUS_COMMAND_TIMEOUT == 0x0B && SRB_STATUS_BUS_RESET == 0x0E &&
                  SRB_STATUS_AUTOSENSE_VALID == 0x80,
              "SRB statuses");
static_assert(SCSISTAT_GOOD == 0 && SCSISTAT_CHECK_CONDITION == 2 && SCSISTAT_BUSY == 8 &&
                  SCSISTAT_QUEUE_FULL == 0x28,
              "SCSI statuses");
// RTL_REGISTRY_ABSOLUTE says how the path is read and goes in the first argument; the others are
// entry flags and combine by OR: direct, required and type-checked together give 0x124.
static_assert(RTL_REGISTRY_ABSOLUTE == 0 && RTL_QUERY_REGISTRY_DIRECT == 0x20 &&
                  RTL_QUERY_REGISTRY_REQUIRED == 0x04 && RTL_QUERY_REGISTRY_TYPECHECK == 0x100 &&
                  RTL_QUERY_REGISTRY_TYPECHECK_SHIFT == 24,
              "registry query flags");
static_assert(REG_SZ == 1 && REG_BINARY == 3 && REG_DWORD == 4, "registry value types");
// Both are 0 but belong to different enum types, which the signatures of ZwEnumerateKey and
// ZwEnumerateValueKey below keep apart.
static_assert(KeyBasicInformation == 0 && KeyValueBasicInformation == 0, "information classes");

// ---- the routines the driver calls, with their documented signatures --------------------------

// On x64 these two are no exports of the kernel: a macro over
// KeAcquireSpinLockRaiseToDpc, and inline code.
#ifndef KeAcquireSpinLock
#error "KeAcquireSpinLock must be the x64 macro"
#endif
// decltype only inspects the declaration, so taking the address here and in the checks below calls
// nothing and adds no import.
static_assert(kSame<decltype(&KeInitializeSpinLock), VOID (*)(PKSPIN_LOCK)>,
              "KeInitializeSpinLock");

// The third parameter has to be the record declared in ddk_compat.h. The DDK's own declaration,
// renamed while its header is read, takes a different type and would not match.
static_assert(
    kSame<decltype(&StorPortInitialize), ULONG (*)(PVOID, PVOID, PHW_INITIALIZATION_DATA, PVOID)>,
    "StorPortInitialize");
static_assert(
    kSame<decltype(&StorPortGetBusData), ULONG (*)(PVOID, ULONG, ULONG, ULONG, PVOID, ULONG)>,
    "StorPortGetBusData");
// The last two ULONGs are the offset and the length. Their types are equal, so this check cannot
// notice them being exchanged at a call.
static_assert(kSame<decltype(&StorPortSetBusDataByOffset),
                    ULONG (*)(PVOID, ULONG, ULONG, ULONG, PVOID, ULONG, ULONG)>,
              "StorPortSetBusDataByOffset");
static_assert(kSame<decltype(&StorPortGetDeviceBase),
                    PVOID (*)(PVOID, INTERFACE_TYPE, ULONG, PHYSICAL_ADDRESS, ULONG, BOOLEAN)>,
              "StorPortGetDeviceBase");
static_assert(kSame<decltype(&StorPortFreeDeviceBase), VOID (*)(PVOID, PVOID)>,
              "StorPortFreeDeviceBase");
static_assert(kSame<decltype(&StorPortGetUncachedExtension),
                    PVOID (*)(PVOID, PPORT_CONFIGURATION_INFORMATION, ULONG)>,
              "StorPortGetUncachedExtension");
static_assert(kSame<decltype(&StorPortGetPhysicalAddress),
                    PHYSICAL_ADDRESS (*)(PVOID, PSCSI_REQUEST_BLOCK, PVOID, ULONG*)>,
              "StorPortGetPhysicalAddress");
static_assert(kSame<decltype(&StorPortGetScatterGatherList),
                    PSTOR_SCATTER_GATHER_LIST (*)(PVOID, PSCSI_REQUEST_BLOCK)>,
              "StorPortGetScatterGatherList");
// Only the first two parameters are typed. What follows depends on the notification, and the
// compiler does not check it, so each call must pass exactly what its notification expects.
static_assert(kSame<decltype(&StorPortNotification), VOID (*)(SCSI_NOTIFICATION_TYPE, PVOID, ...)>,
              "StorPortNotification");
static_assert(kSame<decltype(&StorPortSynchronizeAccess),
                    BOOLEAN (*)(PVOID, PSTOR_SYNCHRONIZED_ACCESS, PVOID)>,
              "StorPortSynchronizeAccess");
static_assert(kSame<decltype(&StorPortPause), BOOLEAN (*)(PVOID, ULONG)>, "StorPortPause");
static_assert(kSame<decltype(&StorPortResume), BOOLEAN (*)(PVOID)>, "StorPortResume");
static_assert(kSame<decltype(&StorPortReady), BOOLEAN (*)(PVOID)>, "StorPortReady");
static_assert(kSame<decltype(&StorPortBusy), BOOLEAN (*)(PVOID, ULONG)>, "StorPortBusy");
// Path, target, logical unit and status are all UCHAR, so a call with them in the wrong order
// still compiles.
static_assert(
    kSame<decltype(&StorPortCompleteRequest), VOID (*)(PVOID, UCHAR, UCHAR, UCHAR, UCHAR)>,
    "StorPortCompleteRequest");
static_assert(kSame<decltype(&StorPortStallExecution), VOID (*)(ULONG)>, "StorPortStallExecution");
static_assert(kSame<decltype(&StorPortQuerySystemTime), VOID (*)(PLARGE_INTEGER)>,
              "StorPortQuerySystemTime");
// The return value is a status and the address comes back through the last parameter, so callers
// have to test the status before using the pointer.
static_assert(kSame<decltype(&StorPortGetSystemAddress),
                    ULONG (*)(PVOID, PSCSI_REQUEST_BLOCK, PVOID*)>,
              "StorPortGetSystemAddress");
static_assert(kSame<decltype(&StorPortLogError),
                    VOID (*)(PVOID, PSCSI_REQUEST_BLOCK, UCHAR, UCHAR, UCHAR, ULONG, ULONG)>,
              "StorPortLogError");
// The device extension comes first and the register second; the DDK's form, which has no
// extension, fails here.
static_assert(kSame<decltype(&StorPortReadRegisterUlong), ULONG (*)(PVOID, PULONG)>,
              "StorPortReadRegisterUlong");
static_assert(kSame<decltype(&StorPortWriteRegisterUlong), VOID (*)(PVOID, PULONG, ULONG)>,
              "StorPortWriteRegisterUlong");
static_assert(kSame<decltype(&StorPortReadPortUlong), ULONG (*)(PVOID, PULONG)>,
              "StorPortReadPortUlong");
static_assert(kSame<decltype(&StorPortWritePortUlong), VOID (*)(PVOID, PULONG, ULONG)>,
              "StorPortWritePortUlong");

static_assert(kSame<decltype(&DbgPrint), ULONG (*)(PCSTR, ...)>, "DbgPrint");
// va_list carries an attribute that a template argument would drop.
[[maybe_unused]] int (*const kVsnprintf)(char*, size_t, const char*, va_list) = &_vsnprintf;
static_assert(
    kSame<decltype(&KeBugCheckEx), VOID (*)(ULONG, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR)>,
    "KeBugCheckEx");
static_assert(kSame<decltype(&KeReleaseSpinLock), VOID (*)(PKSPIN_LOCK, KIRQL)>,
              "KeReleaseSpinLock");
// The old IRQL is the return value here; the macro stores it through its second argument, and
// KeReleaseSpinLock takes it back by value.
static_assert(kSame<decltype(&KeAcquireSpinLockRaiseToDpc), KIRQL (*)(PKSPIN_LOCK)>,
              "KeAcquireSpinLockRaiseToDpc, behind KeAcquireSpinLock");
static_assert(kSame<decltype(&ZwOpenKey), NTSTATUS (*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES)>,
              "ZwOpenKey");
static_assert(kSame<decltype(&ZwEnumerateKey),
                    NTSTATUS (*)(HANDLE, ULONG, KEY_INFORMATION_CLASS, PVOID, ULONG, PULONG)>,
              "ZwEnumerateKey");
static_assert(kSame<decltype(&ZwEnumerateValueKey),
                    NTSTATUS (*)(HANDLE, ULONG, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG)>,
              "ZwEnumerateValueKey");
static_assert(kSame<decltype(&ZwClose), NTSTATUS (*)(HANDLE)>, "ZwClose");
static_assert(kSame<decltype(&RtlQueryRegistryValues),
                    NTSTATUS (*)(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID)>,
              "RtlQueryRegistryValues");
// The initialised string points at the caller's characters without copying them, so they must
// outlive it. The same holds for RtlInitUnicodeString.
static_assert(kSame<decltype(&RtlInitAnsiString), VOID (*)(PANSI_STRING, PCSZ)>,
              "RtlInitAnsiString");
static_assert(kSame<decltype(&RtlInitUnicodeString), VOID (*)(PUNICODE_STRING, PCWSTR)>,
              "RtlInitUnicodeString");
// When the BOOLEAN is TRUE the routine allocates the destination buffer, which then has to be
// released with RtlFreeUnicodeString; the reverse conversion pairs with RtlFreeAnsiString.
static_assert(kSame<decltype(&RtlAnsiStringToUnicodeString),
                    NTSTATUS (*)(PUNICODE_STRING, PCANSI_STRING, BOOLEAN)>,
              "RtlAnsiStringToUnicodeString");
static_assert(kSame<decltype(&RtlUnicodeStringToAnsiString),
                    NTSTATUS (*)(PANSI_STRING, PCUNICODE_STRING, BOOLEAN)>,
              "RtlUnicodeStringToAnsiString");
static_assert(kSame<decltype(&RtlFreeAnsiString), VOID (*)(PANSI_STRING)>, "RtlFreeAnsiString");
static_assert(kSame<decltype(&RtlFreeUnicodeString), VOID (*)(PUNICODE_STRING)>,
              "RtlFreeUnicodeString");

} // namespace
