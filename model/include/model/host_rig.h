// A host for the controller model without the driver: flat host memory at
// physical addresses above 4 GiB, the rings and index shadows, and the
// register sequences a host performs (chip reset, soft reset, bring-up,
// posting commands, draining answers). Tests and benchmarks of the model use
// it; register accesses are traced the way the stand-in traces them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/controller.h"
#include "model/host_memory.h"
#include "spc_hw.h"

namespace model {

// Host memory in a few regions; every DMA must lie inside one of them.
class FlatMemory : public HostMemory {
  public:
    static constexpr uint64_t kBase = 0x0000000140000000ull;

    // A zeroed region of `length` bytes at the next physical address aligned
    // to `alignment`, with a gap before it that is not memory.
    uint64_t allocate(size_t length, size_t alignment = 128);
    uint8_t* at(uint64_t physical, size_t length);
    uint32_t read32(uint64_t physical);
    void write32(uint64_t physical, uint32_t value);

    bool dmaRead(uint64_t physical, void* destination, size_t length) override;
    bool dmaWrite(uint64_t physical, const void* source, size_t length) override;

  private:
    struct Region {
        uint64_t base;
        std::vector<uint8_t> bytes;
    };
    std::vector<Region> regions_;
    uint64_t next_ = kBase;
};

struct RigQueues {
    unsigned inbound = 1;
    unsigned outbound = 1;
    uint32_t ibDepth = 512, ibSize = 64, ibPriority = 0;
    uint32_t obDepth = 512, obSize = 64;
    bool interrupts = true;
    uint8_t vector = 0;
    uint32_t eventLogSize = 0x1000;
    uint32_t hostConfigWord = 0;
    uint32_t fatalErrorInterrupt = 0x00000103;
};

// An outbound message as the host takes it.
struct TakenMessage {
    uint32_t index = 0;
    uint32_t header = 0;
    uint16_t opcode = 0;
    unsigned category = 0;
    unsigned count = 0;
    std::vector<uint8_t> payload; // everything after the header, over all its elements
    uint32_t word(unsigned n) const;
};

class HostRig {
  public:
    explicit HostRig(const ControllerConfig& config = {}, const RigQueues& queues = {});

    VirtualClock clock;
    Trace trace{clock};
    FlatMemory memory;
    RigQueues setup;

    Controller& c() { return *controller_; }

    // Register access as the driver makes it, with MMIO trace lines.
    uint32_t read(unsigned range, uint32_t offset);
    void write(unsigned range, uint32_t offset, uint32_t value);
    // Virtual time passes and the model runs what is due.
    void stall(uint64_t us);
    // Reads the register every stepUs (stalling first) until (value & mask)
    // equals want; the number of the matching read, 0 when none of `polls`.
    unsigned poll(unsigned range, uint32_t offset, uint32_t mask, uint32_t want, unsigned polls,
                  uint64_t stepUs = 10);
    bool shift(uint32_t controllerAddress);

    // The reset and bring-up sequences. softReset and bringUp return 0 when
    // the controller came back (was configured), 1 otherwise.
    void chipReset();
    int softReset(bool triggerNmiWhenNotReady = true);
    // The soft reset in two halves: the sequence up to the release of the
    // processors (returning the toggle value to wait for), and the waits.
    uint32_t softResetSequence(bool triggerNmiWhenNotReady = true);
    int softResetWait(uint32_t toggle);
    int waitForTable(); // both processors ready, SCRATCH_PAD0 in BAR5, signature
    void writeHostTables();
    int bringUp();
    int terminate(); // IBDB bit 1 and the wait for MPI state 0

    uint32_t tableOffset() { return read(SPC_BAR_MSGU, SCRATCH_PAD0) & 0x03FFFFFF; }
    uint32_t gst();

    // Queue memory.
    uint64_t ibRing(unsigned q) const { return ibRing_.at(q); }
    uint64_t obRing(unsigned q) const { return obRing_.at(q); }
    uint64_t ciShadowAddress(unsigned q) const { return ciShadows_ + 4 * q; }
    uint64_t piShadowAddress(unsigned q) const { return piShadows_ + 4 * q; }
    uint32_t ciShadow(unsigned q) { return memory.read32(ciShadowAddress(q)); }
    uint32_t piShadow(unsigned q) { return memory.read32(piShadowAddress(q)); }
    uint32_t hostProducer(unsigned q) const { return ibProducer_.at(q); }
    uint32_t hostConsumer(unsigned q) const { return obConsumer_.at(q); }

    // Posts a command: header valid | 1 << 24 | obq << 16 | 2 << 12 | opcode
    // (bit 30 for a high-priority queue), then the producer index register.
    // False when the queue is full.
    bool postInbound(unsigned q, uint16_t opcode, const std::vector<uint8_t>& payload,
                     unsigned obq = 0);
    // The same with a header as given.
    bool postInboundRaw(unsigned q, uint32_t header, const std::vector<uint8_t>& payload);
    // Writes the producer index register without posting anything.
    void writeProducer(unsigned q, uint32_t value);

    // Takes every outbound message, releasing each as the driver does
    // (invalid elements and SKIP_ENTRY consumed by their count). At most
    // `limit` elements are looked at.
    std::vector<TakenMessage> drain(unsigned q, unsigned limit = 100000);
    void writeConsumer(unsigned q, uint32_t value);

  private:
    std::unique_ptr<Controller> controller_;
    std::vector<uint64_t> ibRing_, obRing_;
    uint64_t ciShadows_ = 0, piShadows_ = 0, aapLog_ = 0, iopLog_ = 0;
    std::vector<uint32_t> ibProducer_, obConsumer_, obProducer_;
};

} // namespace model
