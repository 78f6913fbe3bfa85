/*
 * Plays the port driver to a miniport on a simulated clock: it calls the registered callbacks,
 * hands out SRBs and takes their completions. loadDriver, findAdapter and initializeAdapter run in
 * that order; a request then goes from newSrb through startSrb and sendSrb and comes back in
 * completeSrb. enter and leave bracket the callbacks, and schedule delivers interrupts, DPCs and
 * held requests only while none is active. runFor and stall move time and bring the devices up to
 * it. Broken rules are reported to verifier_, and finish makes the closing checks.
 */
#include "standin/port_driver.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace standin {

namespace {
PortDriver* gCurrent = nullptr;

// 2026-01-01 00:00:00 UTC in 100 ns units since 1601-01-01.
constexpr uint64_t kSystemTimeStart = 134116992000000000ull;
// SRB buffers and extensions live above the uncached blocks, above 4 GiB.
constexpr uint64_t kSrbPhysicalFloor = 0x0000000200000000ull;
// A busy SRB goes again once another completed, or after this long.
constexpr uint64_t kBusyRetryUs = 10000;

// The driver object is opaque to the miniport; any stable address will do.
char gDriverObject[64];

// Built from the SRB's present fields, so a report shows the function and address as the miniport
// left them, not as they were sent.
std::string srbName(const SrbRecord& r) {
    char text[96];
    std::snprintf(text, sizeof(text), "SRB %p (function 0x%02x, %u:%u:%u)",
                  static_cast<const void*>(&r.srb), r.srb.Function, r.srb.PathId, r.srb.TargetId,
                  r.srb.Lun);
    return text;
}
} // namespace

const char* callbackName(Callback callback) {
    switch (callback) {
        case Callback::None:
            return "none";
        case Callback::DriverEntry:
            return "DriverEntry";
        case Callback::FindAdapter:
            return "HwFindAdapter";
        case Callback::Initialize:
            return "HwInitialize";
        case Callback::PassiveInitialize:
            return "HwPassiveInitializeRoutine";
        case Callback::BuildIo:
            return "HwBuildIo";
        case Callback::StartIo:
            return "HwStartIo";
        case Callback::Interrupt:
            return "HwInterrupt";
        case Callback::Dpc:
            return "HwDpcRoutine";
        case Callback::Timer:
            return "HwTimer";
        case Callback::ResetBus:
            return "HwResetBus";
        case Callback::AdapterControl:
            return "HwAdapterControl";
        case Callback::Synchronized:
            return "StorPortSynchronizeAccess routine";
    }
    return "?";
}

PortDriver::PortDriver() : trace_(clock_) {
    // PhysMap knows only the region's name; this callback turns a late DMA into a verifier report
    // such as "data buffer of SRB ...: DMA write of 512 byte(s) at 0x...". It captures this, so
    // the object must stay where it was built.
    memory_.onRetiredAccess([this](const std::string& name, uint64_t physical, size_t length,
                                   bool write) {
        char text[96];
        std::snprintf(text, sizeof(text), ": DMA %s of %zu byte(s) at 0x%llx",
                      write ? "write" : "read", length, static_cast<unsigned long long>(physical));
        verifier_.report(rule::kDmaAfterCompletion, name + text);
    });
    // The kernel routines are free functions and find their state through these two globals. The
    // old values are kept so that the destructor can put them back.
    previous_ = gCurrent;
    previousRegistry_ = currentRegistry();
    gCurrent = this;
    setCurrentRegistry(&registry_);
}

PortDriver::~PortDriver() {
    // SRBs the miniport never completed still have their guards poisoned.
    for (auto& record : srbs_) {
        unpoison(*record);
    }
    for (auto& adapter : adapters_) {
        // The unmapping covers the reserved size, which is kept apart from the length that
        // mappingOf checks addresses against.
        for (auto& m : adapter->mappings) {
            if (m.base != nullptr) {
                munmap(m.base, m.reserved);
            }
        }
    }
    // Stand-ins nest: the one made before this one is current again.
    if (currentRegistry() == &registry_) {
        setCurrentRegistry(previousRegistry_);
    }
    if (gCurrent == this) {
        gCurrent = previous_;
    }
}

PortDriver* PortDriver::current() {
    return gCurrent;
}

std::string PortDriver::debugText() const {
    std::string text;
    for (const auto& s : debugPrints_) {
        text += s;
    }
    return text;
}

bool PortDriver::debugContains(const std::string& text) const {
    for (const auto& s : debugPrints_) {
        if (s.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void PortDriver::debugPrint(const char* text) {
    // A limit of 0 keeps everything. With a limit of 10, the eleventh line drops the oldest six
    // and leaves five, so older output can be missing from debugText and debugContains.
    if (debugLimit_ != 0 && debugPrints_.size() >= debugLimit_) {
        // The older half goes at once, so that a line costs no more than
        // it would without a limit.
        debugPrints_.erase(debugPrints_.begin(),
                           debugPrints_.begin() + static_cast<ptrdiff_t>(debugLimit_ / 2 + 1));
    }
    debugPrints_.emplace_back(text);
    if (debugFile_ != nullptr) {
        std::fputs(text, debugFile_);
    }
}

// The device is not owned and must outlive this object. Adapters sit behind unique_ptr, so the
// returned reference stays good when more devices are added. Attaching memory_ gives the device
// the address map in which SRB buffers are registered.
Adapter& PortDriver::addDevice(model::PciFunction* device, ULONG bus, ULONG slot) {
    auto adapter = std::make_unique<Adapter>();
    adapter->index = static_cast<unsigned>(adapters_.size());
    adapter->device = device;
    adapter->bus = bus;
    adapter->slot = slot;
    device->attachHostMemory(&memory_);
    adapters_.push_back(std::move(adapter));
    return *adapters_.back();
}

// A null extension never matches, even if an adapter has none yet.
Adapter* PortDriver::adapterOf(PVOID deviceExtension) {
    for (auto& adapter : adapters_) {
        if (adapter->extension() == deviceExtension && deviceExtension != nullptr) {
            return adapter.get();
        }
    }
    return nullptr;
}

// Calls DriverEntry after forgetting earlier registrations, so a driver can be loaded again. A
// dump load passes null for both the driver object and the registry path. Otherwise the path's
// buffer is the member registryPathText_, which stays in place after DriverEntry returns, until
// the next such load replaces it.
ULONG PortDriver::loadDriver(DriverEntryFn entry, bool dumpLoad, const std::string& serviceName) {
    registrations_.clear();
    initializeCalls_ = 0;
    PVOID driverObject = nullptr;
    PVOID registryPath = nullptr;
    static UNICODE_STRING path;
    if (!dumpLoad) {
        registryPath_ = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
        registryPathText_.assign(registryPath_.begin(), registryPath_.end());
        path.Buffer = registryPathText_.data();
        path.Length = static_cast<USHORT>(registryPathText_.size() * sizeof(WCHAR));
        // The two lengths are equal, so no terminator is promised: the driver has to go by Length.
        path.MaximumLength = path.Length;
        driverObject = gDriverObject;
        registryPath = &path;
    } else {
        registryPath_.clear();
    }
    enter(Callback::DriverEntry, nullptr);
    ULONG status = entry(driverObject, registryPath);
    leave();
    return status;
}

// Takes one registration from DriverEntry. The structure is copied, so the miniport may build it
// on its stack. Refused calls are counted too, which keeps the numbers in initializeStatus_ in
// step with the driver's calls, starting at 0.
ULONG PortDriver::registerMiniport(PHW_INITIALIZATION_DATA data) {
    unsigned call = initializeCalls_++;
    if (data == nullptr || data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
        verifier_.report(rule::kBadArgument, "StorPortInitialize: HW_INITIALIZATION_DATA size");
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    auto it = initializeStatus_.find(call);
    // A nonzero status stored for this call is returned in place of registering; a stored 0
    // registers as usual.
    if (it != initializeStatus_.end() && it->second != 0) {
        return it->second;
    }
    registrations_.push_back(*data);
    return STATUS_SUCCESS;
}

ULONG PortDriver::findAdapter(Adapter& adapter) {
    if (registrations_.empty()) {
        verifier_.report(rule::kBadArgument, "findAdapter: no miniport registered");
        return SP_RETURN_NOT_FOUND;
    }
    // Every registration carries the same callbacks; the installation, not
    // the registration's ids, binds the device to the driver.
    const HW_INITIALIZATION_DATA& reg = registrations_.front();
    constexpr size_t kAlign = 64;
    // The 64 spare bytes let the extension start on a 64-byte boundary wherever the vector lands.
    // An address ending in 0x10 gets a pad of 48; the pad is at most 63, so the full extension
    // still fits. Every call begins with zeroed storage, which drops the state of an earlier
    // attempt.
    adapter.extensionStorage.assign(reg.DeviceExtensionSize + kAlign, 0);
    uintptr_t raw = reinterpret_cast<uintptr_t>(adapter.extensionStorage.data());
    adapter.pad = ((raw + kAlign - 1) & ~(uintptr_t)(kAlign - 1)) - raw;

    std::memset(&adapter.portConfig, 0, sizeof(adapter.portConfig));
    std::memset(adapter.accessRanges, 0, sizeof(adapter.accessRanges));
    PORT_CONFIGURATION_INFORMATION& pc = adapter.portConfig;
    pc.Length = sizeof(pc);
    pc.SystemIoBusNumber = adapter.bus;
    pc.SlotNumber = adapter.slot;
    pc.AdapterInterfaceType = reg.AdapterInterfaceType;
    pc.MaximumTransferLength = 0x10000;
    pc.NumberOfPhysicalBreaks = adapter.defaultPhysicalBreaks;
    pc.NumberOfBuses = 1;
    pc.MaximumNumberOfTargets = 8;
    // This is the registered count, not the device's: with three registered and two present, the
    // third range is left zeroed.
    pc.NumberOfAccessRanges = reg.NumberOfAccessRanges;
    pc.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTED;
    pc.DeviceExtensionSize = reg.DeviceExtensionSize;
    pc.SrbExtensionSize = reg.SrbExtensionSize;
    std::vector<model::AccessRangeInfo> resources = adapter.device->accessRanges();
    size_t count = resources.size();
    if (count > reg.NumberOfAccessRanges) {
        count = reg.NumberOfAccessRanges;
    }
    // Bounded by the device's ranges, the registered count and eight entries, whichever is
    // smallest.
    for (size_t i = 0; i < count && i < 8; i++) {
        adapter.accessRanges[i].RangeStart.QuadPart = static_cast<LONGLONG>(resources[i].start);
        adapter.accessRanges[i].RangeLength = resources[i].length;
        adapter.accessRanges[i].RangeInMemory = resources[i].inMemory ? TRUE : FALSE;
    }
    pc.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(adapter.accessRanges);

    adapter.again = FALSE;
    enter(Callback::FindAdapter, &adapter);
    char argument[] = "";
    ULONG result =
        reg.HwFindAdapter(adapter.extension(), nullptr, nullptr, argument, &pc, &adapter.again);
    leave();
    adapter.findResult = result;
    return result;
}

BOOLEAN PortDriver::initializeAdapter(Adapter& adapter) {
    const HW_INITIALIZATION_DATA& reg = registrations_.front();
    enter(Callback::Initialize, &adapter);
    adapter.initializeResult = reg.HwInitialize(adapter.extension());
    leave();
    // Set before schedule runs, because schedule and the timers skip an adapter that is not
    // started.
    adapter.started = adapter.initializeResult != FALSE;
    // The passive routine runs before the first interrupts are delivered. When it is deferred,
    // passiveRoutine stays set until runPassiveInitialization is called.
    if (adapter.started && !adapter.deferPassiveInitialization) {
        runPassiveInitialization(adapter);
    }
    schedule();
    return adapter.initializeResult;
}

void PortDriver::runPassiveInitialization(Adapter& adapter) {
    if (adapter.passiveRoutine != nullptr) {
        PHW_PASSIVE_INITIALIZE_ROUTINE routine = adapter.passiveRoutine;
        // Cleared before the call, so that each request runs once and a new one made inside the
        // routine is not lost.
        adapter.passiveRoutine = nullptr;
        enter(Callback::PassiveInitialize, &adapter);
        routine(adapter.extension());
        leave();
    }
}

// Delivers what is pending on each started adapter. A round calls the interrupt routine if the
// line is asserted, then a queued DPC, and rounds repeat while either remains. Sixty-four rounds
// are the ceiling, so a line that is never cleared cannot hang the run.
void PortDriver::schedule() {
    if (!callbacks_.empty()) {
        return; // only between callbacks
    }
    startHeld();
    const HW_INITIALIZATION_DATA* reg = registrations_.empty() ? nullptr : &registrations_.front();
    for (auto& a : adapters_) {
        Adapter& adapter = *a;
        if (!adapter.started || reg == nullptr) {
            continue;
        }
        // A level interrupt stays asserted until the miniport clears it; an
        // unclaimed one is not delivered again at this point.
        for (unsigned n = 0; n < 64; n++) {
            bool asserted = adapter.device->anyInterruptAsserted();
            if (!asserted && !adapter.dpcQueued) {
                break;
            }
            // Both counters are read before the callbacks, so the test at the end of the round can
            // tell whether anything moved.
            uint64_t activity = adapter.device->activity();
            unsigned completions = srbCompletions_;
            if (asserted && reg->HwInterrupt != nullptr) {
                enter(Callback::Interrupt, &adapter);
                BOOLEAN claimed = reg->HwInterrupt(adapter.extension());
                leave();
                adapter.interruptsDelivered++;
                if (!claimed) {
                    adapter.interruptsUnclaimed++;
                    // An unclaimed interrupt ends the rounds, but a DPC queued earlier still gets
                    // its turn first.
                    if (!adapter.dpcQueued) {
                        break;
                    }
                }
            }
            if (adapter.dpcQueued) {
                // Cleared before the call, so that a DPC which queues itself again gets another
                // round.
                adapter.dpcQueued = false;
                adapter.dpcsRun++;
                enter(Callback::Dpc, &adapter);
                adapter.dpcRoutine(adapter.dpc, adapter.extension(), nullptr, nullptr);
                leave();
            }
            // With this option on, a round that completed no SRB, changed no device activity and
            // left the line asserted ends the loop early instead of using up the 64 rounds.
            if (stopStuckInterrupts_ && asserted && !adapter.dpcQueued &&
                completions == srbCompletions_ && activity == adapter.device->activity() &&
                adapter.device->anyInterruptAsserted()) {
                break;
            }
        }
    }
    // Completions may have made room for requests the port driver holds.
    startHeld();
}

// Moves time in jumps from one event to the next rather than in fixed ticks. From 1000 with 500 to
// run, a timer due at 1100 and a device event at 1200, the stops are 1100, 1200 and 1500. At each
// stop the devices go first, then the timers, then schedule, so a timer routine sees the device as
// it is at that time.
void PortDriver::runFor(uint64_t microseconds) {
    uint64_t end = clock_.nowUs() + microseconds;
    schedule();
    while (clock_.nowUs() < end) {
        uint64_t next = end;
        for (auto& a : adapters_) {
            next = std::min(next, a->device->nextEventTime());
            if (a->started && a->timerRoutine != nullptr && a->timerDueUs != 0) {
                next = std::min(next, a->timerDueUs);
            }
        }
        // An event that is already due would keep the clock still and the loop endless, so time
        // moves at least 1 us.
        if (next <= clock_.nowUs()) {
            next = clock_.nowUs() + 1;
        }
        clock_.advanceTo(next);
        runDueEvents();
        for (auto& a : adapters_) {
            Adapter& adapter = *a;
            if (adapter.started && adapter.timerRoutine != nullptr && adapter.timerDueUs != 0 &&
                adapter.timerDueUs <= clock_.nowUs()) {
                // The call is one-shot: the miniport asks again for the next.
                PHW_TIMER routine = adapter.timerRoutine;
                // Cleared before the call: clearing it afterwards would wipe out a new request
                // made by the routine. Zero means that no timer is set.
                adapter.timerDueUs = 0;
                adapter.timerCalls++;
                enter(Callback::Timer, &adapter);
                routine(adapter.extension());
                leave();
            }
        }
        schedule();
    }
}

// Saves the current adapter along with the callback, since callbacks nest, as when a routine run
// under synchronization starts inside another. Every enter needs its leave: a callback left on the
// stack would stop schedule for good and make startSrb hold every request.
void PortDriver::enter(Callback callback, Adapter* adapter) {
    callbacks_.push_back(callback);
    adapterStack_.push_back(currentAdapter_);
    currentAdapter_ = adapter;
}

void PortDriver::leave() {
    if (!callbacks_.empty()) {
        callbacks_.pop_back();
    }
    if (!adapterStack_.empty()) {
        currentAdapter_ = adapterStack_.back();
        adapterStack_.pop_back();
    }
}

void PortDriver::stall(ULONG microseconds) {
    if (recordStalls_) {
        stalls_.push_back(microseconds);
    }
    // Time passes inside the callback and the devices catch up, so a miniport that polls a
    // register sees progress. Interrupts, DPCs and timers wait until schedule or runFor gets its
    // turn.
    clock_.advance(microseconds);
    runDueEvents();
}

void PortDriver::runDueEvents() {
    for (auto& adapter : adapters_) {
        adapter->device->advanceTo(clock_.nowUs());
    }
}

// Finds the mapping that holds four bytes at the address: in one of length 0x1000, offset 0xFFC
// matches and 0xFFD does not. With an adapter given, only its own mappings count; null searches
// them all.
DeviceMapping* PortDriver::mappingOf(Adapter* adapter, const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    auto search = [p](Adapter* a) -> DeviceMapping* {
        for (auto& m : a->mappings) {
            if (m.base != nullptr && p >= m.base && p + 4 <= m.base + m.length) {
                return &m;
            }
        }
        return nullptr;
    };
    if (adapter != nullptr) {
        return search(adapter);
    }
    for (auto& a : adapters_) {
        if (DeviceMapping* m = search(a.get())) {
            return m;
        }
    }
    return nullptr;
}

// Creates a request without sending it. The record owns the data, sense and extension bytes and
// keeps its address, so pointers in the SRB and in srbIndex_ stay good. Driver registration has to
// come first, as the extension size is taken from there. senseLength must fit a UCHAR.
SrbRecord& PortDriver::newSrb(Adapter& adapter, UCHAR function, uint32_t dataLength,
                              uint32_t senseLength) {
    auto record = std::make_unique<SrbRecord>();
    record->adapter = &adapter;
    SCSI_REQUEST_BLOCK& srb = record->srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = function;
    srb.DataTransferLength = dataLength;
    record->data.assign(dataLength, 0);
    record->sense.assign(senseLength, 0);
    srb.DataBuffer = dataLength ? record->data.data() : nullptr;
    srb.SenseInfoBuffer = senseLength ? record->sense.data() : nullptr;
    srb.SenseInfoBufferLength = static_cast<UCHAR>(senseLength);
    srb.TimeOutValue = 10;
    if (!registrations_.empty() && registrations_.front().SrbExtensionSize != 0) {
        record->extension.assign(registrations_.front().SrbExtensionSize, 0);
        srb.SrbExtension = record->extension.data();
    }
    srbIndex_[&record->srb] = record.get();
    srbs_.push_back(std::move(record));
    return *srbs_.back();
}

SrbRecord& PortDriver::newIoControlSrb(Adapter& adapter, const std::string& signature,
                                       ULONG controlCode, const std::vector<uint8_t>& body,
                                       uint32_t dataTransferLength) {
    SrbRecord& record = newSrb(adapter, SRB_FUNCTION_IO_CONTROL, dataTransferLength);
    record.srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof(SRB_IO_CONTROL);
    // A short signature is padded with zeros; one that fills the field has no terminator.
    std::memcpy(header.Signature, signature.data(),
                std::min(signature.size(), sizeof(header.Signature)));
    header.Timeout = record.srb.TimeOutValue;
    header.ControlCode = controlCode;
    // Counts the bytes after the header: with a 28-byte header, a 100-byte transfer gives 72, and
    // one no larger than the header gives 0.
    header.Length = dataTransferLength > sizeof(header)
                        ? dataTransferLength - static_cast<ULONG>(sizeof(header))
                        : 0;
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), body.begin(), body.end());
    // Header and body are cut to the transfer length, which allows a request too short for its own
    // header; bytes past the body stay zero.
    std::memcpy(record.data.data(), bytes.data(),
                std::min<size_t>(bytes.size(), dataTransferLength));
    return record;
}

void PortDriver::startSrb(SrbRecord& record) {
    Adapter* adapter = record.adapter;
    // A request started from inside a callback is held too, so that the miniport is not entered
    // again underneath itself. startHeld sends it at a later schedule.
    if (adapter->paused(clock_.nowUs()) || !callbacks_.empty()) {
        adapter->held.push_back(&record);
        return;
    }
    sendSrb(record);
}

void PortDriver::sendSrb(SrbRecord& record) {
    const HW_INITIALIZATION_DATA& reg = registrations_.front();
    Adapter* adapter = record.adapter;
    // The addresses must exist before HwBuildIo runs, because that is where a miniport may ask for
    // them.
    mapSrb(record);
    // Set before the callbacks: the miniport may complete the SRB inside them, and completeSrb
    // then has to be the last to write this flag.
    record.withMiniport = true;
    BOOLEAN build = TRUE;
    if (reg.HwBuildIo != nullptr) {
        enter(Callback::BuildIo, adapter);
        build = reg.HwBuildIo(adapter->extension(), &record.srb);
        leave();
    }
    // FALSE means that the request must not reach HwStartIo.
    if (!build) {
        return;
    }
    enter(Callback::StartIo, adapter);
    reg.HwStartIo(adapter->extension(), &record.srb);
    leave();
}

BOOLEAN PortDriver::resetBus(Adapter& adapter, ULONG pathId) {
    const HW_INITIALIZATION_DATA& reg = registrations_.front();
    enter(Callback::ResetBus, &adapter);
    BOOLEAN result = reg.HwResetBus(adapter.extension(), pathId);
    leave();
    // The reset itself may raise an interrupt or free room for held requests, and these wait for
    // the callback to end.
    schedule();
    return result;
}

SCSI_ADAPTER_CONTROL_STATUS
PortDriver::adapterControl(Adapter& adapter, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    const HW_INITIALIZATION_DATA& reg = registrations_.front();
    enter(Callback::AdapterControl, &adapter);
    SCSI_ADAPTER_CONTROL_STATUS result =
        reg.HwAdapterControl(adapter.extension(), type, parameters);
    leave();
    if (type == ScsiRestartAdapter) {
        // A restarted adapter runs the deferred routine it asked for again.
        runPassiveInitialization(adapter);
    }
    schedule();
    return result;
}

// Completes what the miniport holds for one path, target and LUN, with SP_UNTAGGED matching any
// value in its position. Requests still held by the port driver are not touched. A busy status
// sends them through the usual retry in completeSrb.
void PortDriver::completeOutstanding(Adapter& adapter, UCHAR pathId, UCHAR targetId, UCHAR lun,
                                     UCHAR srbStatus) {
    for (auto& record : srbs_) {
        SCSI_REQUEST_BLOCK& srb = record->srb;
        if (record->adapter != &adapter || !record->withMiniport ||
            (pathId != SP_UNTAGGED && srb.PathId != pathId) ||
            (targetId != SP_UNTAGGED && srb.TargetId != targetId) ||
            (lun != SP_UNTAGGED && srb.Lun != lun)) {
            continue;
        }
        srb.SrbStatus = srbStatus;
        completeSrb(&adapter, &srb);
    }
}

// Prepares a completed record for another send. The lengths are taken from the buffers again,
// since a miniport may have lowered them to the bytes it moved. Clearing completions keeps the
// next completion from being reported as a second one.
void PortDriver::recycleSrb(SrbRecord& record) {
    record.completions = 0;
    record.busyRetries = 0;
    record.completedAtUs = 0;
    record.srbAtCompletion.clear();
    record.extensionAtCompletion.clear();
    record.srb.SrbStatus = SRB_STATUS_PENDING;
    record.srb.ScsiStatus = 0;
    record.srb.DataTransferLength = static_cast<ULONG>(record.data.size());
    record.srb.SenseInfoBufferLength = static_cast<UCHAR>(record.sense.size());
}

void PortDriver::fragment(SrbRecord& record, unsigned count) {
    record.fragments.clear();
    uint32_t length = record.srb.DataTransferLength;
    if (count == 0 || length == 0) {
        return;
    }
    // No piece may be empty, so there are at most as many pieces as bytes.
    count = std::min<uint32_t>(count, length);
    uint32_t base = length / count;
    uint32_t extra = length % count;
    // The first pieces take the remainder: 10 bytes in 3 pieces gives 4, 3 and 3. The sizes take
    // effect when mapSrb next runs.
    for (unsigned i = 0; i < count; i++) {
        record.fragments.push_back(base + (i < extra ? 1 : 0));
    }
}

void PortDriver::unpoison(SrbRecord& record) {
    if (record.guardPoisoned) {
        // Our own code has to do this before it reads, rewrites or frees the guard; otherwise
        // AddressSanitizer would stop on the access.
        ASAN_UNPOISON_MEMORY_REGION(record.window.data() + record.window.size() - kGuardBytes,
                                    kGuardBytes);
        record.guardPoisoned = false;
    }
}

// The data buffer the miniport gets: the SRB's bytes, then the guard.
void PortDriver::lendWindow(SrbRecord& record) {
    unpoison(record);
    size_t length = record.data.size();
    // A window lent before keeps its guard whole: the check restores it.
    if (record.window.size() != length + kGuardBytes) {
        record.window.assign(length + kGuardBytes, kGuardByte);
    }
    std::memcpy(record.window.data(), record.data.data(), length);
    // The miniport works on the window, not on record.data, so results show up in record.data only
    // after takeBackWindow.
    record.srb.DataBuffer = record.window.data();
    // With poisoning, AddressSanitizer stops at the very instruction that overruns; without it,
    // checkGuard finds the damage afterwards.
    if (poisonGuards_) {
        ASAN_POISON_MEMORY_REGION(record.window.data() + length, kGuardBytes);
        record.guardPoisoned = true;
    }
}

// A guard byte that changed means the miniport wrote past the buffer it
// was given; the guard is made whole again for the next send.
void PortDriver::checkGuard(SrbRecord& record) {
    if (record.window.empty()) {
        return;
    }
    unpoison(record);
    size_t length = record.window.size() - kGuardBytes;
    uint8_t* pGuard = record.window.data() + length;
    // Whole when its first byte is the guard byte and every byte equals the
    // one before it: one compare, and no static pattern to keep (a snapshot
    // of the stand-in's variables, the fuzz build, holds no guard of one).
    if (pGuard[0] == kGuardByte && std::memcmp(pGuard, pGuard + 1, kGuardBytes - 1) == 0) {
        return;
    }
    size_t i = 0;
    // The loop needs no bound, as the compare above has shown that at least one guard byte
    // differs.
    while (pGuard[i] == kGuardByte) {
        i++;
    }
    // Offsets count from the start of the buffer: with 512 bytes of data, the first guard byte is
    // reported as byte 512.
    verifier_.report(rule::kSrbDataOverrun, srbName(record) + ": byte " +
                                                std::to_string(length + i) + " of a " +
                                                std::to_string(length) + "-byte data buffer");
    std::memset(pGuard, kGuardByte, kGuardBytes);
}

// At completion the bytes come back to the SRB's data.
void PortDriver::takeBackWindow(SrbRecord& record) {
    if (record.window.empty()) {
        return;
    }
    checkGuard(record);
    // The smaller size is copied, in case data was resized while the window was lent.
    size_t length = std::min(record.window.size() - kGuardBytes, record.data.size());
    std::memcpy(record.data.data(), record.window.data(), length);
}

// Gives the SRB new physical addresses for this send, dropping those left from an earlier one. The
// region covers the data but not the guard, so a DMA past the data finds no address there.
void PortDriver::mapSrb(SrbRecord& record) {
    unmapSrb(record);
    if (!record.data.empty()) {
        lendWindow(record);
        size_t length = record.data.size();
        uint64_t gap = 0x1000;
        // The span reserves the gaps that split will add. For 0x2000 bytes in two fragments it is
        // 0x5000, while the split pieces end at 0x3000, so they cannot run into the next
        // allocation.
        uint64_t span = length + gap * (record.fragments.size() + 1);
        uint64_t physical = memory_.allocatePhysical(span, kSrbPhysicalFloor);
        record.dataRegion = memory_.add(record.window.data(), length, physical,
                                        "data buffer of " + srbName(record));
        std::vector<size_t> cuts;
        size_t at = 0;
        // The cuts are the running sums without the last: 4, 3 and 3 give 4 and 7, because the end
        // of the buffer is no cut.
        for (size_t i = 0; i + 1 < record.fragments.size(); i++) {
            at += record.fragments[i];
            cuts.push_back(at);
        }
        if (!cuts.empty()) {
            memory_.split(record.dataRegion, cuts, gap);
        }
    }
    if (!record.extension.empty()) {
        uint64_t physical = memory_.allocatePhysical(record.extension.size(), kSrbPhysicalFloor);
        record.extensionRegion = memory_.add(record.extension.data(), record.extension.size(),
                                             physical, "extension of " + srbName(record));
        if (record.sgFaults.extensionContiguous != 0) {
            // Overrides the run length that toPhysical reports for the extension; the mapping
            // itself stays whole.
            memory_.region(record.extensionRegion)->reportedContiguous =
                record.sgFaults.extensionContiguous;
        }
    }
}

// The buffer and extension are the port driver's again: the controller may
// not reach them any more.
void PortDriver::unmapSrb(SrbRecord& record) {
    if (record.dataRegion >= 0) {
        // retire rather than remove, so that a late DMA is recognized and named. The id is then
        // dropped because its slot may soon belong to another region.
        memory_.retire(record.dataRegion);
        record.dataRegion = -1;
    }
    if (record.extensionRegion >= 0) {
        memory_.retire(record.extensionRegion);
        record.extensionRegion = -1;
    }
}

// Builds the list from the region's pieces, with sgFaults able to distort it. The memory belongs
// to the record and holds until the next call for it. An SRB without a mapped data buffer gets
// null.
PSTOR_SCATTER_GATHER_LIST PortDriver::scatterGatherList(SrbRecord& record) {
    PhysMap::Region* region = memory_.region(record.dataRegion);
    if (record.sgFaults.nullList || region == nullptr) {
        return nullptr;
    }
    size_t count = region->segments.size();
    size_t claimed = record.sgFaults.elementCount >= 0
                         ? static_cast<size_t>(record.sgFaults.elementCount)
                         : count;
    // There is room for whichever count is larger, so a false count never leads the reader outside
    // the storage. Two real pieces claimed as five give five entries, the last three repeating
    // piece 1; claimed as one, both are still written.
    size_t room = std::max(count, claimed);
    record.sgStorage.assign(
        sizeof(STOR_SCATTER_GATHER_LIST) + room * sizeof(STOR_SCATTER_GATHER_ELEMENT), 0);
    auto* list = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(record.sgStorage.data());
    list->NumberOfElements = static_cast<ULONG>(claimed);
    for (size_t k = 0; k < room; k++) {
        STOR_SCATTER_GATHER_ELEMENT& e = list->List[k];
        // Elements past the real ones repeat the last piece: only their count matters.
        size_t piece = std::min(k, count - 1);
        size_t end = piece + 1 < count ? region->segments[piece + 1].offset : region->length;
        e.PhysicalAddress.QuadPart = static_cast<LONGLONG>(region->segments[piece].physical);
        e.Length = static_cast<ULONG>(end - region->segments[piece].offset);
        if (static_cast<int>(k) == record.sgFaults.zeroAddressElement) {
            e.PhysicalAddress.QuadPart = 0;
        }
    }
    return list;
}

void PortDriver::startHeld() {
    for (auto& a : adapters_) {
        Adapter& adapter = *a;
        if (adapter.held.empty() || adapter.paused(clock_.nowUs())) {
            continue;
        }
        std::vector<SrbRecord*> held;
        // Sending may put requests back on adapter.held, for instance when the miniport answers
        // busy at once. The swap keeps that from disturbing this loop, and such requests wait for
        // a later pass.
        held.swap(adapter.held);
        for (SrbRecord* record : held) {
            // A busy SRB waits until some other request made room.
            if (record->busyRetries > 0 && !adapter.completionSinceHold &&
                clock_.nowUs() - record->busySinceUs < kBusyRetryUs) {
                adapter.held.push_back(record);
                continue;
            }
            sendSrb(*record);
        }
        adapter.completionSinceHold = false;
    }
}

SrbRecord* PortDriver::srbRecordOf(PSCSI_REQUEST_BLOCK srb) {
    auto it = srbIndex_.find(srb);
    return it == srbIndex_.end() ? nullptr : it->second;
}

// Takes an SRB back from the miniport. The checks come first, then the buffers are withdrawn, and
// only then is it decided whether this is a retry or a final completion. An SRB that belongs to
// another adapter is refused like an unknown one.
void PortDriver::completeSrb(Adapter* adapter, PSCSI_REQUEST_BLOCK srb) {
    SrbRecord* record = srbRecordOf(srb);
    if (record == nullptr || record->adapter != adapter) {
        verifier_.report(rule::kBadArgument,
                         "RequestComplete of an SRB the port driver never sent");
        return;
    }
    if (++record->completions > 1) {
        verifier_.report(rule::kSrbCompletedTwice, srbName(*record));
        return;
    }
    record->withMiniport = false;
    // Unmapped before the copy, so that the controller has no address for the buffer once its
    // bytes are taken back.
    unmapSrb(*record);
    takeBackWindow(*record);
    record->completedIn = currentCallback();
    // With a limit of 3, the request is sent again three times and a fourth busy answer becomes
    // its final status.
    if (srb->SrbStatus == SRB_STATUS_BUSY && record->busyRetries < adapter->busyRetryLimit) {
        // The port driver sends a busy request again itself.
        record->completions--;
        record->busyRetries++;
        record->busySinceUs = clock_.nowUs();
        adapter->held.push_back(record);
        char fields[32];
        std::snprintf(fields, sizeof(fields), "%x %x %x", srb->PathId, srb->TargetId, srb->Lun);
        trace_.line("SRB-BUSY", fields);
        return;
    }
    adapter->completionSinceHold = true;
    // schedule compares this count across a round to see whether an interrupt led to progress.
    srbCompletions_++;
    record->completedAtUs = clock_.nowUs();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(srb);
    // These copies let finish notice a write to the SRB or its extension after completion. Anyone
    // else who changes a completed SRB before finish causes the same report, unless the record is
    // recycled.
    record->srbAtCompletion.assign(bytes, bytes + sizeof(*srb));
    record->extensionAtCompletion = record->extension;
    trace_.srbDone(srb->PathId, srb->TargetId, srb->Lun, srb->SrbStatus, srb->ScsiStatus);
}

void PortDriver::finish() {
    // The checks run once, so a repeated call does not report the same findings again.
    if (finished_) {
        return;
    }
    finished_ = true;
    for (auto& record : srbs_) {
        if (!record->completed()) {
            verifier_.report(rule::kSrbNeverCompleted, srbName(*record));
            // completeSrb never checked this guard, so an overrun by a request that is still open
            // is found here.
            checkGuard(*record);
            continue;
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record->srb);
        // The comparison covers the whole structure, so even a field rewritten in place counts;
        // writing back an equal value goes unseen.
        if (std::memcmp(bytes, record->srbAtCompletion.data(), sizeof(record->srb)) != 0 ||
            record->extension != record->extensionAtCompletion) {
            verifier_.report(rule::kSrbWrittenAfterCompletion, srbName(*record));
        }
    }
    if (registry_.openHandles() != 0) {
        verifier_.report(rule::kRegistryHandleLeaked,
                         std::to_string(registry_.openHandles()) + " key handle(s) left open");
    }
    if (registry_.liveAllocations() != 0) {
        verifier_.report(rule::kRegistryStringLeaked,
                         std::to_string(registry_.liveAllocations()) + " string(s) not freed");
    }
}

// One microsecond is ten 100 ns units. The time depends on the simulated clock alone, so it
// repeats exactly from run to run.
uint64_t PortDriver::systemTime100ns() const {
    return kSystemTimeStart + clock_.nowUs() * 10;
}

} // namespace standin
