// The port-driver services the miniport calls, over the stand-in.
#include <storport.h>

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "standin/port_driver.h"

using standin::Adapter;
using standin::PortDriver;
namespace rule = standin::rule;

namespace {

// Looked up afresh on each call, so a service acts on whichever PortDriver is current at that
// moment. The pointer is dereferenced unchecked: a driver must be current before the miniport
// calls any service here.
PortDriver& pd() {
    return *PortDriver::current();
}

std::string hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Gives back null after reporting kBadArgument under the service's name, so a caller only has to
// return its own failure value and must not report again.
Adapter* adapterFor(PVOID deviceExtension, const char* service) {
    Adapter* adapter = pd().adapterOf(deviceExtension);
    if (adapter == nullptr) {
        pd().verifier().report(rule::kBadArgument,
                               std::string(service) + ": unknown device extension " +
                                   hex(reinterpret_cast<uintptr_t>(deviceExtension)));
    }
    return adapter;
}

// Common path of the register and port routines: finds the mapping that holds the address, turns
// the address into an offset within the device's resource and hands that to the device model. A
// refused access reads as all ones and reaches neither the device nor the trace.
uint32_t registerAccess(PVOID deviceExtension, PULONG reg, bool write, ULONG value) {
    // Asks adapterOf directly instead of adapterFor, so an unknown extension gives one report,
    // under kRegisterOutsideRange, and not two.
    Adapter* adapter = pd().adapterOf(deviceExtension);
    standin::DeviceMapping* m = pd().mappingOf(adapter, reg);
    uintptr_t address = reinterpret_cast<uintptr_t>(reg);
    // Registers are 32 bits wide, so the low two address bits must be clear: an address ending in
    // 0x6 leaves 2 and is refused.
    if (adapter == nullptr || m == nullptr || (address & 3) != 0) {
        pd().verifier().report(rule::kRegisterOutsideRange,
                               std::string(write ? "write of " : "read at ") + hex(address));
        return 0xFFFFFFFFu;
    }
    // The offset counts from the start of the resource, not of the mapping: with a mapping that
    // begins 0x100 into its resource, base + 0x14 becomes 0x114.
    uint32_t offset =
        m->resourceOffset + static_cast<uint32_t>(reinterpret_cast<uint8_t*>(reg) - m->base);
    if (write) {
        // A write is traced before the device acts on it; a read can only be traced afterwards,
        // because its value comes from the device.
        pd().trace().mmio(true, m->range, offset, value);
        adapter->device->regWrite32(m->range, offset, value);
        return 0;
    }
    uint32_t read = adapter->device->regRead32(m->range, offset);
    pd().trace().mmio(false, m->range, offset, read);
    return read;
}

} // namespace

ULONG StorPortInitialize(PVOID, PVOID, PHW_INITIALIZATION_DATA HwInitializationData, PVOID) {
    return pd().registerMiniport(HwInitializationData);
}

ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                         ULONG SlotNumber, PVOID Buffer, ULONG Length) {
    Adapter* adapter = adapterFor(DeviceExtension, "StorPortGetBusData");
    // An adapter can read only its own configuration space: another bus or slot gives 0 bytes,
    // without a report.
    if (adapter == nullptr || BusDataType != PCIConfiguration ||
        adapter->bus != SystemIoBusNumber || adapter->slot != SlotNumber) {
        return 0;
    }
    ULONG n = adapter->device->configRead(0, Buffer, Length);
    // The fault changes only the returned count, after the buffer has been filled. A negative
    // setting means no fault, so 0 can be injected as a count.
    if (adapter->faults.getBusDataBytes >= 0) {
        n = static_cast<ULONG>(adapter->faults.getBusDataBytes);
    }
    return n;
}

ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                 ULONG SlotNumber, PVOID Buffer, ULONG Offset, ULONG Length) {
    Adapter* adapter = adapterFor(DeviceExtension, "StorPortSetBusDataByOffset");
    if (adapter == nullptr || BusDataType != PCIConfiguration ||
        adapter->bus != SystemIoBusNumber || adapter->slot != SlotNumber) {
        return 0;
    }
    if (adapter->faults.setBusDataBytes >= 0) {
        // The bus driver took fewer bytes than asked: nothing reaches the device.
        return static_cast<ULONG>(adapter->faults.setBusDataBytes);
    }
    return adapter->device->configWrite(Offset, Buffer, Length);
}

PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE, ULONG,
                            STOR_PHYSICAL_ADDRESS IoAddress, ULONG NumberOfBytes, BOOLEAN) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortGetDeviceBase");
    if (adapter == nullptr || NumberOfBytes == 0) {
        return nullptr;
    }
    uint64_t start = static_cast<uint64_t>(IoAddress.QuadPart);
    std::vector<model::AccessRangeInfo> resources = adapter->device->accessRanges();
    for (unsigned i = 0; i < resources.size(); i++) {
        const model::AccessRangeInfo& r = resources[i];
        // The whole request must lie inside one resource. For a resource at 0x1000 of length
        // 0x100, 0x80 bytes at 0x1080 end exactly at 0x1100 and fit; 0x81 bytes do not.
        if (start < r.start || start + NumberOfBytes > r.start + r.length) {
            continue;
        }
        // The fault is matched by resource index, so mappings of the adapter's other resources
        // still succeed.
        if (adapter->faults.nullDeviceBaseRange == static_cast<int>(i)) {
            return nullptr;
        }
        // Reserve address space that faults on any direct access: the
        // miniport must go through the register routines.
        size_t reserve = (NumberOfBytes + 4095u) & ~size_t(4095);
        // The size is rounded up to whole 4 KiB pages, so 0x1400 bytes reserve 0x2000. The rounded
        // size is kept in the mapping because munmap needs it, while the length stays as the
        // miniport asked.
        void* base = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            return nullptr;
        }
        standin::DeviceMapping m;
        m.base = static_cast<uint8_t*>(base);
        m.reserved = reserve;
        m.length = NumberOfBytes;
        m.range = i;
        // A mapping that starts inside a resource addresses it from there.
        m.resourceOffset = static_cast<uint32_t>(start - r.start);
        adapter->mappings.push_back(m);
        return m.base;
    }
    return nullptr;
}

VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortFreeDeviceBase");
    if (adapter == nullptr) {
        return;
    }
    for (auto& m : adapter->mappings) {
        if (m.base == MappedAddress) {
            munmap(m.base, m.reserved);
            // The entry stays in the list with its base cleared, so the other mappings keep their
            // positions.
            m.base = nullptr;
            return;
        }
    }
    pd().verifier().report(rule::kBadArgument, "StorPortFreeDeviceBase: not a mapped base " +
                                                   hex(reinterpret_cast<uintptr_t>(MappedAddress)));
}

PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension, PPORT_CONFIGURATION_INFORMATION,
                                   ULONG NumberOfBytes) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortGetUncachedExtension");
    if (adapter == nullptr) {
        return nullptr;
    }
    // The block may be requested only while FindAdapter runs. A call from elsewhere is reported
    // before the counter below moves, so it does not use up the one permitted request.
    if (pd().currentCallback() != standin::Callback::FindAdapter) {
        pd().verifier().report(rule::kUncachedOutsideFindAdapter,
                               std::string("called from ") +
                                   standin::callbackName(pd().currentCallback()));
        return nullptr;
    }
    // Counted before the checks for an injected failure and a zero length, so a first request that
    // returned null still makes the next one a violation.
    if (++adapter->uncachedRequests > 1) {
        pd().verifier().report(rule::kUncachedTwice,
                               "adapter " + std::to_string(adapter->index) + " asked again");
        return nullptr;
    }
    if (adapter->faults.nullUncachedExtension || NumberOfBytes == 0) {
        return nullptr;
    }
    constexpr size_t kAlign = 4096;
    // One extra alignment unit leaves room to move the start up to a 4 KiB boundary: raw 0x10010
    // becomes 0x11000, skipping 0xff0 bytes. The pointer handed out lies inside this vector, so
    // resizing it later would leave the miniport and the memory map with a stale address.
    adapter->uncachedStorage.assign(NumberOfBytes + kAlign, 0);
    uintptr_t raw = reinterpret_cast<uintptr_t>(adapter->uncachedStorage.data());
    adapter->uncached = reinterpret_cast<uint8_t*>((raw + kAlign - 1) & ~(uintptr_t)(kAlign - 1));
    adapter->uncachedLength = NumberOfBytes;
    // Each adapter index gets its own stride of physical space: adapter 0 sits at the base,
    // adapter 1 one stride above it.
    adapter->uncachedPhysical =
        standin::kUncachedPhysicalBase + adapter->index * standin::kUncachedPhysicalStride;
    adapter->uncachedRegion = pd().memory().add(adapter->uncached, NumberOfBytes,
                                                adapter->uncachedPhysical, "uncached extension");
    // Splits only the physical side; the block stays contiguous for the host. With one break at
    // 4096 and a gap of 8192, the byte at offset 4096 lies 12288 above the block's physical start.
    if (!adapter->faults.uncachedBreaks.empty()) {
        pd().memory().split(adapter->uncachedRegion, adapter->faults.uncachedBreaks,
                            adapter->faults.uncachedBreakGap);
    }
    // Zero leaves the true contiguous length in the answers; any other value is reported from
    // every address in the region.
    if (standin::PhysMap::Region* r = pd().memory().region(adapter->uncachedRegion)) {
        r->reportedContiguous = adapter->faults.contiguousLength;
    }
    return adapter->uncached;
}

ULONG StorPortGetSystemAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                               PVOID* SystemAddress) {
    if (SystemAddress == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    *SystemAddress = nullptr;
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortGetSystemAddress");
    standin::SrbRecord* record = Srb != nullptr ? pd().srbRecordOf(Srb) : nullptr;
    // The SRB must be known and not yet completed, since its buffer is the miniport's only until
    // completion. The output was nulled beforehand, so it stays null on failure.
    if (adapter == nullptr || record == nullptr || record->completed() ||
        Srb->DataBuffer == nullptr) {
        pd().verifier().report(rule::kBadArgument,
                               "StorPortGetSystemAddress: an SRB the miniport does not hold, or "
                               "one without a data buffer");
        return STOR_STATUS_INVALID_PARAMETER;
    }
    *SystemAddress = Srb->DataBuffer;
    return STOR_STATUS_SUCCESS;
}

STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                 PVOID VirtualAddress, ULONG* Length) {
    // Every failure below looks the same to the miniport: address 0 and, when Length is given, a
    // length of 0.
    STOR_PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortGetPhysicalAddress");
    standin::SrbRecord* record = Srb != nullptr ? pd().srbRecordOf(Srb) : nullptr;
    // This fault covers just the SRB's extension, a half-open range: for 0x40 bytes at 0x5000,
    // 0x503f is inside and 0x5040 is not. Other addresses passed with the same SRB are translated
    // normally.
    if (record != nullptr && record->sgFaults.zeroExtensionAddress &&
        static_cast<uint8_t*>(VirtualAddress) >= record->extension.data() &&
        static_cast<uint8_t*>(VirtualAddress) <
            record->extension.data() + record->extension.size()) {
        if (Length != nullptr) {
            *Length = 0;
        }
        return result;
    }
    uint64_t physical = 0;
    uint32_t contiguous = 0;
    if (adapter == nullptr || !pd().memory().toPhysical(VirtualAddress, &physical, &contiguous)) {
        if (Length != nullptr) {
            *Length = 0;
        }
        return result;
    }
    // Tells the uncached block from other mapped memory, so that the zero-address fault spares
    // data buffers and SRB extensions.
    uint8_t* p = static_cast<uint8_t*>(VirtualAddress);
    bool inBlock = adapter->uncached != nullptr && p >= adapter->uncached &&
                   p < adapter->uncached + adapter->uncachedLength;
    if (inBlock && adapter->faults.zeroPhysicalAddress) {
        if (Length != nullptr) {
            *Length = 0;
        }
        return result;
    }
    if (Length != nullptr) {
        *Length = contiguous;
    }
    result.QuadPart = static_cast<LONGLONG>(physical);
    return result;
}

PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID DeviceExtension,
                                                       PSCSI_REQUEST_BLOCK Srb) {
    Adapter* adapter = adapterFor(DeviceExtension, "StorPortGetScatterGatherList");
    standin::SrbRecord* record = pd().srbRecordOf(Srb);
    // The SRB must belong to the calling adapter; one held by another adapter gives null.
    if (adapter == nullptr || record == nullptr || record->adapter != adapter) {
        return nullptr;
    }
    return pd().scatterGatherList(*record);
}

BOOLEAN StorPortSynchronizeAccess(PVOID HwDeviceExtension,
                                  PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine,
                                  PVOID Context) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortSynchronizeAccess");
    if (adapter == nullptr) {
        return FALSE;
    }
    // The routine runs at once on the caller's stack, marked as a Synchronized callback. The enter
    // and leave calls must stay paired around it.
    pd().enter(standin::Callback::Synchronized, adapter);
    BOOLEAN result = SynchronizedAccessRoutine(HwDeviceExtension, Context);
    pd().leave();
    return result;
}

BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortPause");
    if (adapter == nullptr) {
        return FALSE;
    }
    uint64_t now = pd().clock().nowUs();
    // TimeOut is in seconds, the clock in microseconds: 3 adds 3000000. It is widened first
    // because 5000 seconds would already overflow 32 bits. A second pause replaces the deadline,
    // even with an earlier one.
    adapter->pausedUntilUs = now + uint64_t(TimeOut) * 1000000u;
    adapter->pauseTimes.push_back(now);
    return TRUE;
}

// FALSE when the adapter is not paused (the pause ran out by itself).
BOOLEAN StorPortResume(PVOID HwDeviceExtension) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortResume");
    if (adapter == nullptr) {
        return FALSE;
    }
    uint64_t now = pd().clock().nowUs();
    // The state has to be read before the deadline is cleared, because clearing it ends the pause.
    BOOLEAN result = adapter->paused(now) ? TRUE : FALSE;
    adapter->pausedUntilUs = 0;
    // Recorded even when the result is FALSE, together with the number of timer calls so far, so a
    // resume can be placed relative to the timer.
    adapter->resumes.push_back({now, adapter->timerCalls, result});
    return result;
}

BOOLEAN StorPortReady(PVOID HwDeviceExtension) {
    if (Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortReady")) {
        adapter->readyCalls++;
    }
    return TRUE;
}

BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete) {
    if (Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortBusy")) {
        // Only records the requested count; nothing is held back here.
        adapter->busyCalls.push_back(RequestsToComplete);
    }
    return TRUE;
}
VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                             UCHAR CompletionStatus) {
    if (Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortCompleteRequest")) {
        pd().completeOutstanding(*adapter, PathId, TargetId, Lun, CompletionStatus);
    }
}

VOID StorPortStallExecution(ULONG Delay) {
    pd().stall(Delay);
}

VOID StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = static_cast<LONGLONG>(pd().systemTime100ns());
}

VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                      UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortLogError");
    if (adapter != nullptr) {
        adapter->errorLog.push_back(
            standin::LoggedError{Srb, PathId, TargetId, Lun, ErrorCode, UniqueId});
    }
}

// The arguments after the extension are untyped, so each case must fetch them in the order and
// with the types the caller passed. An unknown adapter does not end the call early; each case
// deals with null itself.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
    Adapter* adapter = adapterFor(HwDeviceExtension, "StorPortNotification");
    va_list args;
    va_start(args, HwDeviceExtension);
    switch (NotificationType) {
        case RequestComplete: {
            PSCSI_REQUEST_BLOCK srb = va_arg(args, PSCSI_REQUEST_BLOCK);
            pd().completeSrb(adapter, srb);
            break;
        }
        case BusChangeDetected: {
            // Fetched as int because a UCHAR is promoted when passed through the ellipsis.
            UCHAR path = static_cast<UCHAR>(va_arg(args, int));
            if (adapter != nullptr) {
                adapter->busChanges.push_back(path);
            }
            pd().trace().busChange(path);
            break;
        }
        case EnablePassiveInitialization: {
            PHW_PASSIVE_INITIALIZE_ROUTINE routine = va_arg(args, PHW_PASSIVE_INITIALIZE_ROUTINE);
            PBOOLEAN result = va_arg(args, PBOOLEAN);
            // Accepted only from within the Initialize callback. The routine is merely stored
            // here, and the result tells the miniport whether it was taken.
            if (adapter != nullptr && pd().currentCallback() == standin::Callback::Initialize) {
                adapter->passiveRoutine = routine;
                *result = TRUE;
            } else {
                *result = FALSE;
            }
            break;
        }
        case InitializeDpc: {
            PSTOR_DPC dpc = va_arg(args, PSTOR_DPC);
            PHW_DPC_ROUTINE routine = va_arg(args, PHW_DPC_ROUTINE);
            if (adapter != nullptr) {
                // There is one DPC slot per adapter, so a later InitializeDpc replaces the earlier
                // one. IssueDpc compares against this pointer.
                adapter->dpc = dpc;
                adapter->dpcRoutine = routine;
            }
            break;
        }
        case IssueDpc: {
            // The two arguments that follow are fetched and dropped, because the result pointer
            // can be reached only by stepping over them.
            PSTOR_DPC dpc = va_arg(args, PSTOR_DPC);
            (void)va_arg(args, PVOID);
            (void)va_arg(args, PVOID);
            PBOOLEAN result = va_arg(args, PBOOLEAN);
            BOOLEAN queued = FALSE;
            if (adapter != nullptr && adapter->dpcRoutine != nullptr && dpc == adapter->dpc) {
                // A DPC is queued at most once: issuing it twice before the flag is cleared gives
                // TRUE, then FALSE, and leaves a single pending run.
                queued = adapter->dpcQueued ? FALSE : TRUE;
                adapter->dpcQueued = true;
            } else {
                pd().verifier().report(rule::kBadArgument, "IssueDpc of a DPC never initialised");
            }
            if (result != nullptr) {
                *result = queued;
            }
            break;
        }
        case AcquireSpinLock: {
            STOR_SPINLOCK lock = static_cast<STOR_SPINLOCK>(va_arg(args, int));
            (void)va_arg(args, PVOID);
            PSTOR_LOCK_HANDLE handle = va_arg(args, PSTOR_LOCK_HANDLE);
            // Release receives only the handle, so the kind of lock has to be remembered in it.
            // Only the StartIo lock has its state tracked.
            handle->Lock = lock;
            if (adapter != nullptr && lock == StartIoLock) {
                // A second acquire is reported but does not block, and the flag is no counter: one
                // release clears it however often the lock was acquired.
                if (adapter->startIoLockHeld) {
                    pd().verifier().report(rule::kSpinLockMisuse, "StartIo lock acquired twice");
                }
                adapter->startIoLockHeld = true;
            }
            break;
        }
        case ReleaseSpinLock: {
            PSTOR_LOCK_HANDLE handle = va_arg(args, PSTOR_LOCK_HANDLE);
            if (adapter != nullptr && handle->Lock == StartIoLock) {
                if (!adapter->startIoLockHeld) {
                    pd().verifier().report(rule::kSpinLockMisuse, "StartIo lock released unheld");
                }
                adapter->startIoLockHeld = false;
            }
            break;
        }
        case RequestTimerCall: {
            PHW_TIMER routine = va_arg(args, PHW_TIMER);
            ULONG period = va_arg(args, ULONG);
            if (adapter != nullptr) {
                adapter->timerRoutine = routine;
                adapter->timerPeriodUs = period;
                // The deadline counts from now: a period of 500 at time 2000 is due at 2500. A
                // period of 0 stores 0 instead of the current time, leaving no deadline.
                adapter->timerDueUs = period ? pd().clock().nowUs() + period : 0;
            }
            break;
        }
        default:
            break;
    }
    // Cases leave with break and never return, so that va_end is always reached.
    va_end(args);
}

ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register) {
    return registerAccess(HwDeviceExtension, Register, false, 0);
}

VOID StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value) {
    registerAccess(HwDeviceExtension, Register, true, Value);
}

// Ports take the same path as registers, so a port address must also come from
// StorPortGetDeviceBase.
ULONG StorPortReadPortUlong(PVOID HwDeviceExtension, PULONG Port) {
    return registerAccess(HwDeviceExtension, Port, false, 0);
}

VOID StorPortWritePortUlong(PVOID HwDeviceExtension, PULONG Port, ULONG Value) {
    registerAccess(HwDeviceExtension, Port, true, Value);
}
