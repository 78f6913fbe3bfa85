// The port-driver stand-in: keeps what the miniport registers, presents the
// model's PCI functions as adapters, calls the miniport's callbacks in the
// order and contexts the real port driver does, and records what the
// miniport asks of it (completions, notifications, event-log entries, debug
// prints) where a test or the front end can read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <storport.h>

#include "model/clock.h"
#include "model/pci_function.h"
#include "model/trace.h"
#include "standin/phys_map.h"
#include "standin/registry.h"
#include "standin/verifier.h"

namespace standin {

using DriverEntryFn = ULONG (*)(PVOID DriverObject, PVOID RegistryPath);

// What the stand-in is running of the miniport, for the serialisation rules.
enum class Callback {
    None,
    DriverEntry,
    FindAdapter,
    Initialize,
    PassiveInitialize,
    BuildIo,
    StartIo,
    Interrupt,
    Dpc,
    Timer,
    ResetBus,
    AdapterControl,
    Synchronized,
};
const char* callbackName(Callback callback);

// Faults the stand-in injects into one adapter's services.
struct AdapterFaults {
    int nullDeviceBaseRange = -1;       // StorPortGetDeviceBase returns NULL for this range
    bool nullUncachedExtension = false; // StorPortGetUncachedExtension returns NULL
    bool zeroPhysicalAddress = false;   // StorPortGetPhysicalAddress of the block returns 0
    uint32_t contiguousLength = 0;      // reported contiguous length of the block (0: real)
    std::vector<size_t> uncachedBreaks; // offsets where the block's physical pages jump
    uint64_t uncachedBreakGap = 0x10008;
    int getBusDataBytes = -1; // bytes StorPortGetBusData reports (-1: as read)
    int setBusDataBytes = -1; // bytes StorPortSetBusDataByOffset reports
};

struct LoggedError {
    PSCSI_REQUEST_BLOCK srb;
    UCHAR pathId;
    UCHAR targetId;
    UCHAR lun;
    ULONG errorCode;
    ULONG uniqueId;
};

class Adapter;

// Faults of one SRB's scatter-gather list.
struct SgFaults {
    bool nullList = false;             // StorPortGetScatterGatherList returns NULL
    int elementCount = -1;             // the list claims this many elements (-1: the real count)
    int zeroAddressElement = -1;       // this element's physical address reads 0
    uint32_t extensionContiguous = 0;  // reported contiguous length in the extension (0: real)
    bool zeroExtensionAddress = false; // StorPortGetPhysicalAddress in the extension returns 0
};

// One SRB the stand-in handed to the miniport, with its extension and buffers.
struct SrbRecord {
    SCSI_REQUEST_BLOCK srb{};
    std::vector<uint8_t> extension;
    std::vector<uint8_t> data;
    std::vector<uint8_t> sense;
    // While the SRB is with the miniport, DataBuffer points into `window`:
    // a copy of `data` followed by a guard region that the verifier checks
    // when the SRB completes (and that the address sanitizer, where it runs,
    // keeps from being read). `data` holds the bytes again once completed;
    // DataBuffer keeps pointing at the window.
    std::vector<uint8_t> window;
    bool guardPoisoned = false;
    Adapter* adapter = nullptr;
    // The data buffer's physical pieces, in bytes, summing to its length;
    // empty: one piece. Each piece lies apart from the next in physical memory.
    std::vector<uint32_t> fragments;
    SgFaults sgFaults;
    // While the SRB is with the miniport its buffer and extension are mapped
    // for DMA; the mapping goes when it completes.
    int dataRegion = -1;
    int extensionRegion = -1;
    std::vector<uint8_t> sgStorage; // the STOR_SCATTER_GATHER_LIST handed out
    unsigned busyRetries = 0;       // busy completions the port driver sent again
    uint64_t busySinceUs = 0;
    unsigned completions = 0;
    // Sent to the miniport and not yet completed.
    bool withMiniport = false;
    uint64_t completedAtUs = 0;
    // The callback the miniport was running when it completed the SRB.
    Callback completedIn = Callback::None;
    // The SRB and its extension as they were when completed.
    std::vector<uint8_t> srbAtCompletion;
    std::vector<uint8_t> extensionAtCompletion;
    bool completed() const { return completions > 0; }
};

struct DeviceMapping {
    uint8_t* base = nullptr;
    size_t reserved = 0;
    uint32_t length = 0;
    unsigned range = 0;
    uint32_t resourceOffset = 0;
};

class Adapter {
  public:
    unsigned index = 0;
    model::PciFunction* device = nullptr;
    ULONG bus = 0;
    ULONG slot = 0;
    AdapterFaults faults;

    // Device extension, allocated with the registered size when the
    // adapter is offered to the miniport.
    std::vector<uint8_t> extensionStorage;
    PVOID extension() { return extensionStorage.empty() ? nullptr : extensionStorage.data() + pad; }
    size_t pad = 0;

    // Adapter discovery: what was handed over and what came back.
    PORT_CONFIGURATION_INFORMATION portConfig{};
    ACCESS_RANGE accessRanges[8]{};
    ULONG findResult = SP_RETURN_NOT_FOUND;
    BOOLEAN again = FALSE;
    ULONG defaultPhysicalBreaks = 17;

    // Register mappings handed out by StorPortGetDeviceBase.
    std::vector<DeviceMapping> mappings;

    // The one uncached extension.
    std::vector<uint8_t> uncachedStorage;
    uint8_t* uncached = nullptr;
    ULONG uncachedLength = 0;
    uint64_t uncachedPhysical = 0;
    int uncachedRegion = -1;
    unsigned uncachedRequests = 0;

    // Initialisation and the deferred routines the miniport arranged.
    BOOLEAN initializeResult = FALSE;
    bool started = false;
    PHW_PASSIVE_INITIALIZE_ROUTINE passiveRoutine = nullptr;
    // When set, the passive-initialisation routine waits for
    // runPassiveInitialization(), so a test can see the adapter before it.
    bool deferPassiveInitialization = false;
    PSTOR_DPC dpc = nullptr;
    PHW_DPC_ROUTINE dpcRoutine = nullptr;
    bool dpcQueued = false;
    PHW_TIMER timerRoutine = nullptr;
    ULONG timerPeriodUs = 0;
    uint64_t timerDueUs = 0;
    bool startIoLockHeld = false;
    unsigned timerCalls = 0;
    // Pause and resume: the pause ends by itself at pausedUntilUs.
    uint64_t pausedUntilUs = 0;
    std::vector<uint64_t> pauseTimes;
    struct ResumeRecord {
        uint64_t timeUs;
        unsigned tick; // timer calls made before it
        BOOLEAN result;
    };
    std::vector<ResumeRecord> resumes;
    std::vector<ULONG> busyCalls;
    unsigned readyCalls = 0;
    bool paused(uint64_t nowUs) const { return pausedUntilUs != 0 && nowUs < pausedUntilUs; }
    // SRBs the port driver holds: sent while the adapter was paused, or
    // completed busy and to be sent again (at most busyRetryLimit times each)
    // at the next scheduling point after another SRB completed.
    std::vector<SrbRecord*> held;
    unsigned busyRetryLimit = 0;
    bool completionSinceHold = false;
    unsigned interruptsDelivered = 0;
    unsigned interruptsUnclaimed = 0;
    unsigned dpcsRun = 0;

    // What the miniport told the port driver.
    std::vector<LoggedError> errorLog;
    std::vector<UCHAR> busChanges;
};

class PortDriver {
  public:
    PortDriver();
    ~PortDriver();
    PortDriver(const PortDriver&) = delete;
    PortDriver& operator=(const PortDriver&) = delete;

    // The instance the port-driver and kernel routines work on.
    static PortDriver* current();

    model::VirtualClock& clock() { return clock_; }
    model::Trace& trace() { return trace_; }
    Registry& registry() { return registry_; }
    Verifier& verifier() { return verifier_; }
    PhysMap& memory() { return memory_; }

    // Debug prints of the miniport, one string per DbgPrint call.
    const std::vector<std::string>& debugPrints() const { return debugPrints_; }
    std::string debugText() const;
    bool debugContains(const std::string& text) const;
    void clearDebug() { debugPrints_.clear(); }
    void setDebugFile(FILE* file) { debugFile_ = file; }
    // Keeps at most `lines` debug prints (0: all of them), the oldest going
    // first: a long run at a high debug level holds its last lines only.
    void setDebugLimit(size_t lines) { debugLimit_ = lines; }

    // Plug-and-play: a PCI function that the driver's installation binds.
    Adapter& addDevice(model::PciFunction* device, ULONG bus, ULONG slot);
    std::vector<std::unique_ptr<Adapter>>& adapters() { return adapters_; }
    Adapter* adapterOf(PVOID deviceExtension);

    // Loads the driver: the normal load passes a driver object and the
    // service's registry path; the crash-dump stack passes NULL for both.
    ULONG loadDriver(DriverEntryFn entry, bool dumpLoad, const std::string& serviceName = "hbasas");
    const std::vector<HW_INITIALIZATION_DATA>& registrations() const { return registrations_; }
    const std::string& registryPath() const { return registryPath_; }
    // The n-th StorPortInitialize call (0-based) reports `status`.
    void setInitializeStatus(unsigned call, ULONG status) { initializeStatus_[call] = status; }

    // Offers the adapter to the miniport's HwFindAdapter.
    ULONG findAdapter(Adapter& adapter);

    // HwInitialize, then the passive-initialisation routine it asked for.
    BOOLEAN initializeAdapter(Adapter& adapter);
    void runPassiveInitialization(Adapter& adapter);
    // A scheduling point: delivers pending interrupts (HwInterrupt, then the
    // DPC it issued) to every started adapter.
    void schedule();
    // With `on`, an interrupt the miniport's round (HwInterrupt and the DPC
    // it issued) left asserted, while the round completed no SRB and moved
    // nothing of the device (PciFunction::activity), is not delivered again
    // at that scheduling point: it would take the same round again, up to
    // 64 times, at every point (a stray vector nobody clears). It is
    // delivered again at the next point. Off: up to 64 rounds.
    void stopStuckInterrupts(bool on) { stopStuckInterrupts_ = on; }
    // Runs virtual time forward: model events, timer calls and interrupts.
    void runFor(uint64_t microseconds);

    // SRBs: a new one for an adapter, then started as the port driver does
    // (HwBuildIo without a lock, then HwStartIo under the StartIo lock).
    SrbRecord& newSrb(Adapter& adapter, UCHAR function, uint32_t dataLength = 0,
                      uint32_t senseLength = 0);
    // A management request as the port driver builds it from a miniport
    // IOCTL: function IO_CONTROL, data in and out, a buffer of
    // `dataTransferLength` bytes that starts with the SRB_IO_CONTROL header
    // (HeaderLength 28, the signature's first 8 bytes, Timeout, ControlCode,
    // ReturnCode 0, Length = the bytes behind the header) and goes on with
    // `body`. Header fields and body bytes past the buffer are left out.
    SrbRecord& newIoControlSrb(Adapter& adapter, const std::string& signature, ULONG controlCode,
                               const std::vector<uint8_t>& body, uint32_t dataTransferLength);
    void startSrb(SrbRecord& record);
    // HwResetBus and HwAdapterControl, as the port driver calls them (a
    // restart runs the passive-initialisation routine it asked for).
    BOOLEAN resetBus(Adapter& adapter, ULONG pathId);
    SCSI_ADAPTER_CONTROL_STATUS adapterControl(Adapter& adapter, SCSI_ADAPTER_CONTROL_TYPE type,
                                               PVOID parameters);
    // StorPortCompleteRequest: every SRB the miniport holds for the address
    // (SP_UNTAGGED in a field matches any) completes with the status.
    void completeOutstanding(Adapter& adapter, UCHAR pathId, UCHAR targetId, UCHAR lun,
                             UCHAR srbStatus);
    // Makes a completed SRB ready to be sent again, as a port driver reuses
    // its request blocks: the status fields and the completion record are
    // cleared, the buffers kept.
    void recycleSrb(SrbRecord& record);
    // Splits the SRB's data buffer into `count` physical pieces of nearly equal size.
    static void fragment(SrbRecord& record, unsigned count);
    // The scatter-gather list of an SRB the miniport holds (NULL on a fault).
    PSTOR_SCATTER_GATHER_LIST scatterGatherList(SrbRecord& record);
    std::vector<std::unique_ptr<SrbRecord>>& srbs() { return srbs_; }
    SrbRecord* srbRecordOf(PSCSI_REQUEST_BLOCK srb);
    void completeSrb(Adapter* adapter, PSCSI_REQUEST_BLOCK srb);

    // End-of-run checks: SRBs never completed or changed after completion,
    // registry handles and strings left open.
    void finish();

    // Bytes of the guard region behind every SRB's data buffer.
    static constexpr size_t kGuardBytes = 4096;
    static constexpr uint8_t kGuardByte = 0xA5;
    // Under the address sanitizer the guard is poisoned while the miniport
    // holds the SRB, so that a read of it fails too; a test that writes
    // into the guard on purpose turns this off first.
    void poisonGuards(bool on) { poisonGuards_ = on; }

    // Every StorPortStallExecution, when recording is on.
    void recordStalls(bool on) { recordStalls_ = on; }
    const std::vector<ULONG>& stalls() const { return stalls_; }
    void clearStalls() { stalls_.clear(); }

    // ---- used by the port-driver and kernel routines -----------------------------------------
    Callback currentCallback() const {
        return callbacks_.empty() ? Callback::None : callbacks_.back();
    }
    Adapter* currentAdapter() const { return currentAdapter_; }
    void enter(Callback callback, Adapter* adapter);
    void leave();
    ULONG registerMiniport(PHW_INITIALIZATION_DATA data);
    void stall(ULONG microseconds);
    void debugPrint(const char* text);
    // The register mapping holding [address, address + 4), or NULL.
    DeviceMapping* mappingOf(Adapter* adapter, const void* address);
    uint64_t systemTime100ns() const;

  private:
    void runDueEvents();
    void sendSrb(SrbRecord& record);
    void mapSrb(SrbRecord& record);
    void unmapSrb(SrbRecord& record);
    void lendWindow(SrbRecord& record);
    void checkGuard(SrbRecord& record);
    void takeBackWindow(SrbRecord& record);
    void unpoison(SrbRecord& record);
    void startHeld();

    model::VirtualClock clock_;
    model::Trace trace_;
    Registry registry_;
    Verifier verifier_;
    PhysMap memory_;
    std::vector<std::string> debugPrints_;
    FILE* debugFile_ = nullptr;
    size_t debugLimit_ = 0;

    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::vector<HW_INITIALIZATION_DATA> registrations_;
    std::map<unsigned, ULONG> initializeStatus_;
    unsigned initializeCalls_ = 0;
    std::string registryPath_;
    std::vector<char16_t> registryPathText_;

    std::vector<std::unique_ptr<SrbRecord>> srbs_;
    std::unordered_map<const SCSI_REQUEST_BLOCK*, SrbRecord*> srbIndex_;
    bool recordStalls_ = false;
    bool poisonGuards_ = true;
    bool stopStuckInterrupts_ = false;
    unsigned srbCompletions_ = 0;
    std::vector<ULONG> stalls_;
    bool finished_ = false;

    PortDriver* previous_ = nullptr;
    Registry* previousRegistry_ = nullptr;

    std::vector<Callback> callbacks_;
    Adapter* currentAdapter_ = nullptr;
    std::vector<Adapter*> adapterStack_;
};

// Synthetic physical addresses: the uncached block of adapter n lies above
// 4 GiB so that high address words are exercised.
constexpr uint64_t kUncachedPhysicalBase = 0x0000000140000000ull;
constexpr uint64_t kUncachedPhysicalStride = 0x0000000010000000ull;

} // namespace standin
