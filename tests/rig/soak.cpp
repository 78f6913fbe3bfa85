/*
 * Runs random READs and WRITEs against seven simulated disks while it injects faults, and checks
 * that requests end once and with the right data. run brings a World up, then repeats rounds:
 * issue starts requests, injectFault arms a fault, time runs, harvest judges what completed, and
 * refreshDisks rereads the driver's map. What a disk holds is remembered as a generation number
 * per block, from which fillBlock can make the bytes again. finalCheck ends the faults and expects
 * every disk back and serving; the findings gather in counts_, which soakReport turns into text.
 */
#include "rig/soak.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "model/sata_answer.h"
#include "model/ssp_answer.h"
#include "rig/rig.h"

namespace rig {

namespace {

constexpr uint64_t kSasAddresses[] = {0x5000C50000000100ull, 0x5000C50000000200ull,
                                      0x5000C50000000300ull};
constexpr uint64_t kExpanderAddress = 0x500605B000000A00ull;
constexpr uint64_t kBehindSas = 0x5000C50000000B00ull;
constexpr uint64_t kBehindSata = 0x5000C50000000C00ull;
constexpr uint64_t kBehindDisks[] = {kBehindSas, kBehindSata};
// Phys of the directly attached disks: SAS on 0, 1 and (wide) 2-3, SATA on 4 and 5.
constexpr unsigned kDirectPhys[] = {0, 1, 2, 4, 5};
// up() waits for these five only; the two disks behind the expander are found in the time that run
// allows after it.
constexpr unsigned kDirectDisks = 5;
// Phys the domain's faults fall on: every one, the second of the wide port
// and the expander's two among them. A single phy of the expander's wide
// link gets broadcasts and phy errors; its whole link is unplugged on its
// own, and the disks behind it are pulled by their addresses.
constexpr unsigned kFaultPhys[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr unsigned kExpanderPhys[] = {6, 7};
constexpr uint32_t kMaxBlocks = 256; // 128 KiB
// Marks a block whose last WRITE failed. Generations start at 1, and finalCheck writes with
// kUnknown - 1, so the numbers handed out in a run have to stay below both.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// Virtual time without a single I/O started after which the soak gives up.
constexpr uint64_t kIdleLimitUs = 120000000ull;

// Controller statuses a command may end with: success's neighbours, the
// retry and reset classes, no device, and some no class names.
constexpr uint32_t kStatuses[] = {1,  2,  3,  7,  13, 14, 15, 16, 18, 19, 20, 21, 22,
                                  23, 25, 28, 29, 31, 33, 36, 56, 57, 58, 61, 62, 63};
constexpr uint32_t kSataEvents[] = {2,  14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                    25, 27, 36, 38, 39, 40, 52, 53, 54, 60, 99};
constexpr uint32_t kSspEvents[] = {2, 54, 14, 15, 16, 17, 18, 20, 21, 23, 25, 19, 36, 99};
constexpr uint8_t kAtaErrors[] = {0x04, 0x40, 0x10, 0x84};
struct SenseTriplet {
    uint8_t key, asc, ascq;
};
constexpr SenseTriplet kSenses[] = {{0x03, 0x11, 0x00}, {0x02, 0x04, 0x01}, {0x06, 0x29, 0x00},
                                    {0x04, 0x44, 0x00}, {0x0B, 0x47, 0x00}, {0x0B, 0x00, 0x00},
                                    {0x01, 0x18, 0x00}, {0x05, 0x24, 0x00}};
constexpr uint16_t kPhyErrors[] = {0x0C, 0x12, 0x13, 0x14, 0x15, 0x16};

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
    return text;
}

std::string slotName(const Disk& d) {
    return std::to_string(d.path) + ":" + std::to_string(d.target) + ":" + std::to_string(d.lun);
}

// The bytes a block holds after its `generation`-th WRITE.
void fillBlock(uint8_t* p, uint64_t address, uint64_t lba, uint32_t generation) {
    // The bytes follow from address, block and generation alone, so no copy of written data is
    // kept, and a block that is misplaced, stale or from another disk shows. The shifts keep the
    // block number in bits 20 to 43, below the generation, as long as it is under 2^24.
    uint64_t x = address ^ (lba << 20) ^ (uint64_t(generation) << 44);
    for (uint32_t i = 0; i < kBlockBytes; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(p + i, &z, 8);
    }
}

// Lives from issue to harvest. generations is empty for a READ and has one entry per block for a
// WRITE; account copies them into the DiskState once the WRITE has succeeded.
struct InFlight {
    standin::SrbRecord* record = nullptr;
    uint64_t address = 0;
    uint64_t lba = 0;
    uint32_t blocks = 0;
    bool write = false;
    uint64_t startUs = 0;
    std::vector<uint32_t> generations; // of a WRITE: what each block gets
};

// Kept for every disk ever seen, also while it is out of the map, because its data, its slot and
// its away time must be known when it returns.
struct DiskState {
    uint64_t address = 0;
    bool sata = false;
    bool behindExpander = false;
    int phy = -1; // the controller phy of a directly attached disk
    Disk slot;    // where the map put it first
    // Pulled, or its link down, from awayFromUs until the model brings it
    // back at backAtUs: nothing sent meanwhile can reach it.
    uint64_t awayFromUs = 0;
    uint64_t backAtUs = 0;
    std::unordered_map<uint64_t, uint32_t> generation; // by block; absent: never written
    // Counts blocks written, not requests: a first WRITE of 8 blocks uses 1 to 8. Two WRITEs of
    // one block thus leave different bytes.
    uint32_t nextGeneration = 1;
    // Requests in inFlight_ for this disk; issue starts no more once it reaches depth_.
    unsigned outstanding = 0;
};

class Soak {
  public:
    explicit Soak(const SoakConfig& config) : config_(config), random_(config.seed) {}
    SoakCounts run();

  private:
    WorldConfig worldConfig() const;
    void refreshDisks();
    bool overlaps(uint64_t address, uint64_t lba, uint32_t blocks) const;
    bool issue();
    void harvest();
    void account(InFlight& io);
    void checkUntouched(standin::SrbRecord& r);
    standin::SrbRecord& takeRecord(const Disk& disk, uint32_t bytes);
    void injectFault();
    void sasFault(DiskState& d);
    void sataFault(DiskState& d);
    static unsigned sataIndex(const DiskState& d);
    void domainFault();
    void phyFault();
    void pullBehindExpander();
    void unplugExpanderLink();
    void markAway(DiskState& d, uint64_t backInUs);
    bool away(const DiskState& d, uint64_t sentUs) const;
    void checkHandles();
    void countModelErrors();
    void problem(const std::string& text);
    void note(const std::string& text); // with --verbose only
    void finalCheck();
    // n must not be 0. The random choices of the class all come from here, so one more or one
    // fewer draw changes the rest of a run for the same seed.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(N)];
    }

    SoakConfig config_;
    std::mt19937_64 random_;
    std::unique_ptr<World> world_;
    SoakCounts counts_;
    // Entries are added and never removed, so its size is the number of disks seen so far.
    std::map<uint64_t, DiskState> state_; // by SAS address
    std::map<uint64_t, Disk> mapped_;     // mapped now, by SAS address
    std::vector<InFlight> inFlight_;
    std::vector<standin::SrbRecord*> free_; // completed records to send again
    unsigned depth_ = 1;
    // How far harvest has read into the growing lists of the model and, below, of the verifier, so
    // that each entry is counted once.
    size_t modelErrorsSeen_ = 0;
    size_t violationsSeen_ = 0;
};

WorldConfig Soak::worldConfig() const {
    WorldConfig c;
    c.registry = "Windows Registry Editor Version 5.00\n\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters]\n"
                 "\"NumInboundQueues\"=dword:00000002\n"
                 "\"NumOutboundQueues\"=dword:00000002\n";
    // Level 0 leaves the value out, and the driver then finds no DebugLevel at all.
    if (config_.debugLevel != 0) {
        char line[40];
        std::snprintf(line, sizeof(line), "\"DebugLevel\"=dword:%08x\n", config_.debugLevel);
        c.registry += line;
    }
    model::Topology& t = c.controller.topology;
    t.attachSasDisk(0, kSasAddresses[0]);
    t.attachSasDisk(1, kSasAddresses[1]);
    t.attachSasDisk(2, kSasAddresses[2], 2);
    // Each SATA disk with a serial of its own: the map binds a SATA disk by
    // its model and serial, and finds it again by them.
    for (unsigned phy : {4u, 5u}) {
        model::NodeRef sata = t.attachSataDisk(phy);
        if (t.valid(sata)) {
            t.sataDisks[sata.index].serial = "SOAK" + std::to_string(phy);
        }
    }
    // Takes phys 6 and 7, the ones kExpanderPhys names; the two have to agree.
    model::NodeRef expander = t.attachExpander(6, 2, kExpanderAddress);
    if (t.valid(expander)) {
        model::SasDisk sas;
        sas.address = kBehindSas;
        t.attachBehind(expander.index, 2, 1, t.add(std::move(sas)));
        model::SataDisk sata;
        sata.address = kBehindSata;
        sata.serial = "SOAKX";
        t.attachBehind(expander.index, 3, 1, t.add(std::move(sata)));
    }
    c.controller.seed = static_cast<uint32_t>(config_.seed);
    return c;
}

void Soak::refreshDisks() {
    std::map<uint64_t, Disk> before;
    before.swap(mapped_);
    for (const Disk& d : world_->disks()) {
        // emplace refuses an address that is already there, which is how a disk in two slots is
        // noticed; the first slot stays in mapped_.
        if (!mapped_.emplace(d.address, d).second) {
            counts_.mappedTwice++;
            problem("disk " + hex(d.address) + " is in two slots of the map");
        }
        DiskState& s = state_[d.address];
        // state_[] has just made the entry when its address is still 0; the slot noted now is the
        // one the disk must return to.
        if (s.address == 0) {
            s.address = d.address;
            s.sata = d.kind == DiskKind::Sata;
            s.behindExpander = d.address == kBehindSas || d.address == kBehindSata;
            s.slot = d;
        } else if (d.path != s.slot.path || d.target != s.slot.target || d.lun != s.slot.lun) {
            // The slot a device leaves keeps its identifier, so that the
            // same device finds it again.
            counts_.slotMoved++;
            problem("disk " + hex(d.address) + " is found again at " + slotName(d) + ", not at " +
                    slotName(s.slot));
            // Taken over as the new reference, so one move counts once and not at every later
            // call.
            s.slot = d;
        }
    }
    if (config_.verbose) {
        for (const auto& [address, d] : before) {
            if (mapped_.count(address) == 0) {
                note("disk " + hex(address) + " leaves the map");
            }
        }
        for (const auto& [address, d] : mapped_) {
            if (before.count(address) == 0) {
                note("disk " + hex(address) + " is in the map at " + slotName(d));
            }
        }
    }
}

bool Soak::overlaps(uint64_t address, uint64_t lba, uint32_t blocks) const {
    // Requests in flight together for the same blocks have no fixed order, so a READ could not be
    // judged. The ranges are half open: 8 blocks at 8 and 8 at 16 do not overlap, 16 at 8 and 8 at
    // 16 do.
    for (const InFlight& io : inFlight_) {
        if (io.address == address && lba < io.lba + io.blocks && io.lba < lba + blocks) {
            return true;
        }
    }
    return false;
}

standin::SrbRecord& Soak::takeRecord(const Disk& disk, uint32_t bytes) {
    standin::PortDriver& pd = world_->pd();
    if (free_.empty()) {
        // The CDB and the direction are fillers: both callers go on to call setReadWrite.
        return world_->newScsi(disk, {0}, bytes, true, 1);
    }
    standin::SrbRecord& r = *free_.back();
    free_.pop_back();
    // Has to come before anything is changed: the steps after it overwrite the very bytes that are
    // compared.
    checkUntouched(r);
    // The buffer is resized and zeroed, so a READ that moves nothing cannot find the data of an
    // earlier request in it.
    r.data.assign(bytes, 0);
    pd.recycleSrb(r);
    std::fill(r.sense.begin(), r.sense.end(), 0);
    r.srb.PathId = disk.path;
    r.srb.TargetId = disk.target;
    r.srb.Lun = disk.lun;
    return r;
}

// The stand-in keeps what the SRB, its extension and its buffer were at
// completion; a record sent again must still be so.
void Soak::checkUntouched(standin::SrbRecord& r) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r.srb);
    bool srbSame = r.srbAtCompletion.size() == sizeof(r.srb) &&
                   std::memcmp(bytes, r.srbAtCompletion.data(), sizeof(r.srb)) == 0;
    bool extensionSame = r.extension == r.extensionAtCompletion;
    // The buffer is compared only if the window holds at least as many bytes; a shorter one ends
    // the check here instead of letting std::equal run past its end.
    bool bufferSame = r.window.size() < r.data.size() ||
                      std::equal(r.data.begin(), r.data.end(), r.window.begin());
    if (!srbSame || !extensionSame || !bufferSame) {
        counts_.touchedAfter++;
        problem("an SRB changed after its completion (" +
                std::string(!srbSame         ? "SRB"
                            : !extensionSame ? "extension"
                                             : "buffer") +
                ")");
    }
}

// Starts at most one request. False means that nothing was started: no disk mapped, the disk at
// its depth, or the blocks in use; run just tries again.
bool Soak::issue() {
    if (mapped_.empty()) {
        return false;
    }
    auto it = mapped_.begin();
    std::advance(it, below(static_cast<uint32_t>(mapped_.size())));
    const Disk& disk = it->second;
    DiskState& d = state_[disk.address];
    if (d.outstanding >= depth_) {
        return false;
    }
    uint32_t blocks = 8 * (1 + below(kMaxBlocks / 8));
    // lbaSpan must be larger than kMaxBlocks, or the difference can reach 0 or wrap. With a span
    // of 1000 and 8 blocks the start is 0 to 991, so the end stays inside the span.
    uint64_t lba = below(config_.lbaSpan - blocks);
    if (overlaps(disk.address, lba, blocks)) {
        return false;
    }
    bool write = below(2) == 0;
    standin::SrbRecord& r = takeRecord(disk, blocks * kBlockBytes);
    World::setReadWrite(r, write, lba, blocks);
    standin::PortDriver::fragment(r, 1 + below(4));
    InFlight io;
    io.record = &r;
    io.address = disk.address;
    io.lba = lba;
    io.blocks = blocks;
    io.write = write;
    // Taken before the start; away() uses it to tell requests sent during an absence from those
    // sent before it.
    io.startUs = world_->pd().clock().nowUs();
    if (write) {
        for (uint32_t b = 0; b < blocks; b++) {
            uint32_t g = d.nextGeneration++;
            io.generations.push_back(g);
            fillBlock(&r.data[b * kBlockBytes], disk.address, lba + b, g);
        }
    }
    d.outstanding++;
    counts_.ios++;
    (write ? counts_.writes : counts_.reads)++;
    counts_.bytes += uint64_t(blocks) * kBlockBytes;
    inFlight_.push_back(std::move(io));
    world_->start(r);
    return true;
}

void Soak::account(InFlight& io) {
    standin::SrbRecord& r = *io.record;
    DiskState& d = state_[io.address];
    d.outstanding--;
    // Drops the two flag bits on top, so 0x84, an error with valid sense data, counts as 0x04.
    UCHAR status = r.srb.SrbStatus & 0x3F;
    char name[16];
    std::snprintf(name, sizeof(name), "0x%02x", status);
    counts_.completions[name]++;
    bool ok = status == SRB_STATUS_SUCCESS;
    // The request was sent and ended within an absence, so a success cannot be true. Clearing ok
    // keeps its data out of the books: a WRITE then leaves its blocks unknown and a READ is not
    // compared.
    if (away(d, io.startUs)) {
        counts_.endedWhileAway[name]++;
        if (ok) {
            counts_.servedWhileAway++;
            problem("a request to disk " + hex(io.address) + " succeeded while the disk was away");
            ok = false;
        }
    }
    uint32_t expected = io.blocks * kBlockBytes;
    // A success has to have moved everything: 8 blocks must report 4096 bytes. Otherwise the
    // request is treated as failed from here on, so it is not counted a second time for its data.
    if (ok && r.srb.DataTransferLength != expected) {
        counts_.mismatches++;
        problem("a success that moved " + std::to_string(r.srb.DataTransferLength) + " of " +
                std::to_string(expected) + " bytes");
        ok = false;
    }
    if (io.write) {
        for (uint32_t b = 0; b < io.blocks; b++) {
            // A failed WRITE may have reached the medium in full, in part or not at all, so its
            // blocks hold kUnknown until a later WRITE succeeds.
            d.generation[io.lba + b] = ok ? io.generations[b] : kUnknown;
        }
        return;
    }
    if (!ok) {
        return;
    }
    counts_.checkedReads++;
    uint8_t want[kBlockBytes];
    for (uint32_t b = 0; b < io.blocks; b++) {
        auto g = d.generation.find(io.lba + b);
        // There is nothing to compare with, and the READ does not teach the soak what such a block
        // holds.
        if (g == d.generation.end() || g->second == kUnknown) {
            continue;
        }
        fillBlock(want, io.address, io.lba + b, g->second);
        if (std::memcmp(want, &r.data[b * kBlockBytes], kBlockBytes) != 0) {
            counts_.mismatches++;
            problem("a READ of block " + std::to_string(io.lba + b) + " of disk " +
                    std::to_string(io.address) + " differs from its last WRITE");
            // One READ counts as one mismatch, however many of its blocks differ.
            return;
        }
    }
}

void Soak::harvest() {
    // i moves on only past requests still in flight: a finished one is replaced by the last entry,
    // which has to be looked at in the same place.
    for (size_t i = 0; i < inFlight_.size();) {
        InFlight& io = inFlight_[i];
        if (!io.record->completed()) {
            i++;
            continue;
        }
        if (io.record->completions > 1) {
            counts_.doubles++;
            problem("an SRB completed twice");
        }
        // Comes before the record goes to free_, from where the next request may take it and
        // overwrite status and data.
        account(io);
        free_.push_back(io.record);
        io = std::move(inFlight_.back());
        inFlight_.pop_back();
    }
    countModelErrors();
    const auto& v = world_->pd().verifier().violations();
    for (; violationsSeen_ < v.size(); violationsSeen_++) {
        const std::string rule = v[violationsSeen_].rule;
        if (rule == standin::rule::kSrbCompletedTwice) {
            counts_.doubles++;
        } else if (rule == standin::rule::kSrbWrittenAfterCompletion) {
            counts_.touchedAfter++;
        } else {
            counts_.otherViolations++;
        }
        problem(v[violationsSeen_].message());
    }
}

void Soak::countModelErrors() {
    const auto& list = world_->controller().errors().list();
    for (; modelErrorsSeen_ < list.size(); modelErrorsSeen_++) {
        const model::ModelError& e = list[modelErrorsSeen_];
        switch (e.kind) {
            case model::ErrorKind::DmaFault:
                counts_.lateDma++;
                break;
            // A command for a device the domain just lost races its removal:
            // the driver cannot know before the event reaches it.
            case model::ErrorKind::UnknownHandle:
            case model::ErrorKind::UnknownDevice:
            case model::ErrorKind::UnknownPort:
                counts_.removalRaces++;
                // Goes on with the next error in the list, past the problem() call below, so these
                // races are counted but do not become the first problem.
                continue;
            default:
                counts_.otherModelErrors++;
                break;
        }
        problem(std::string(model::errorKindName(e.kind)) + ": " + e.text);
    }
}

void Soak::note(const std::string& text) {
    if (config_.verbose) {
        std::fprintf(stderr, "soak: at %llu us: %s\n",
                     static_cast<unsigned long long>(world_->pd().clock().nowUs()), text.c_str());
    }
}

void Soak::problem(const std::string& text) {
    if (config_.verbose) {
        std::fprintf(stderr, "soak: at %llu us: %s\n",
                     static_cast<unsigned long long>(world_->pd().clock().nowUs()), text.c_str());
    }
    // Only the first problem is kept as text, with its virtual time; the ones after it show in the
    // counters.
    if (counts_.firstProblem.empty()) {
        counts_.firstProblem =
            "at " + std::to_string(world_->pd().clock().nowUs()) + " us: " + text;
    }
}

void Soak::sasFault(DiskState& d) {
    model::SspTargets& ssp = world_->controller().ssp();
    model::SspFault f;
    const char* kind = "";
    switch (below(9)) {
        case 0: {
            const SenseTriplet& s = pick(kSenses);
            f = model::SspFault::check(s.key, s.asc, s.ascq);
            kind = "SSP check condition with sense";
            break;
        }
        case 1:
            f = model::SspFault::status(below(2) ? 0x08 : 0x28);
            kind = "SSP busy or task set full";
            break;
        case 2:
            f = model::SspFault::controller(pick(kStatuses));
            kind = "SSP controller status";
            break;
        case 3:
            f = model::SspFault::shortTransfer(kBlockBytes * (1 + below(8)));
            kind = "SSP short transfer";
            break;
        case 4: {
            model::IuFault iu;
            // The cast needs the enum to have four kinds numbered from 0.
            iu.kind = static_cast<model::IuFault::Kind>(below(4));
            f = model::SspFault::malformed(iu);
            kind = "SSP malformed RESPONSE IU";
            break;
        }
        case 5:
            // 1 ms to 20 s in steps of 1 ms.
            f = model::SspFault::delayed(1000 * (1 + below(20000)));
            kind = "SSP answer delayed (up to 20 s)";
            break;
        case 6:
            f = model::SspFault::held(model::SspHold::Forever);
            kind = "SSP answer lost";
            break;
        case 7:
            f = model::SspFault::withEvent(pick(kSspEvents));
            kind = "SSP event";
            break;
        default:
            // Set on the controller's answers to this opcode, not on the disk, so nothing is added
            // to the disk's fault list.
            world_->controller().answers().knobs(model::kInboundSspStart).dropNext++;
            counts_.faults["controller answer dropped"]++;
            return;
    }
    // Lets 0 to 3 commands pass before the fault strikes.
    f.skip = below(4);
    ssp.addFault(d.address, f);
    counts_.faults[kind]++;
}

// The model keeps SATA disks by their place in the topology: the directly
// attached ones first, then the one behind the expander.
unsigned Soak::sataIndex(const DiskState& d) {
    // Phy 4 gives 0, phy 5 gives 1, the disk behind the expander 2. The order is that of the
    // attach calls in worldConfig; a change there has to be followed here.
    return d.behindExpander ? 2 : (d.phy == 5 ? 1 : 0);
}

void Soak::sataFault(DiskState& d) {
    unsigned index = sataIndex(d);
    model::SataFault f;
    const char* kind = "";
    switch (below(6)) {
        case 0:
            f = model::SataFault::error(pick(kAtaErrors), 1, below(config_.lbaSpan));
            kind = "SATA device error";
            break;
        case 1:
            f = model::SataFault::controller(pick(kStatuses));
            kind = "SATA controller status";
            break;
        case 2:
            f = model::SataFault::raise(pick(kSataEvents));
            kind = "SATA event";
            break;
        case 3:
            f = model::SataFault::delayed(1000 * (1 + below(20000)));
            kind = "SATA answer delayed (up to 20 s)";
            break;
        case 4:
            f = model::SataFault::held(model::SataHold::Forever);
            kind = "SATA answer lost";
            break;
        default:
            world_->controller().answers().knobs(model::kInboundSataStart).dropNext++;
            counts_.faults["controller answer dropped"]++;
            return;
    }
    f.skip = below(4);
    world_->controller().sata().addFault(index, f);
    counts_.faults[kind]++;
}

// A request sent while its disk was away, and ended before it is back,
// never reached it.
bool Soak::away(const DiskState& d, uint64_t sentUs) const {
    // For a disk pulled at 5 s for 2 s, a request sent at 5.5 s and ended at 6.9 s counts; one
    // sent at 4.9 s may have got through before, and one ended at 7.1 s may have been served
    // after. A disk never marked has backAtUs 0 and is not away.
    return sentUs >= d.awayFromUs && world_->pd().clock().nowUs() < d.backAtUs;
}

void Soak::markAway(DiskState& d, uint64_t backInUs) {
    uint64_t now = world_->pd().clock().nowUs();
    // A second absence that begins during the first extends it: the start stays, and the later
    // return wins. Away from 1 s to 4 s and marked again at 3 s for 0.5 s, the disk is still due
    // at 4 s.
    if (now >= d.backAtUs) {
        d.awayFromUs = now;
    }
    d.backAtUs = std::max(d.backAtUs, now + backInUs);
}

void Soak::domainFault() {
    unsigned k = below(8);
    switch (k) {
        case 0:
            pullBehindExpander();
            break;
        case 1:
            unplugExpanderLink();
            break;
        default:
            phyFault();
            break;
    }
}

// A disk behind the expander is pulled out and plugged back in: the
// expander's phy to it goes absent and comes back, each time with a
// broadcast.
void Soak::pullBehindExpander() {
    uint64_t address = pick(kBehindDisks);
    auto it = state_.find(address);
    // A disk not seen yet has no state to mark, and one already away is left to its pending
    // return.
    if (it == state_.end() || away(it->second, world_->pd().clock().nowUs())) {
        return;
    }
    uint64_t back = 1000 * (10 + below(3000));
    model::Domain& d = world_->controller().domain();
    d.pull(address);
    // The model's return time and the one given to markAway must be the same, or away() would
    // judge requests by a wrong interval.
    d.plug(address, back);
    markAway(it->second, back);
    note("disk " + hex(address) + " pulled for " + std::to_string(back) + " us");
    counts_.faults[it->second.sata ? "pull and plug of the SATA disk behind the expander"
                                   : "pull and plug of the SAS disk behind the expander"]++;
}

// Both phys of the expander's wide link lose their link and get it back,
// one a little after the other.
void Soak::unplugExpanderLink() {
    model::Domain& d = world_->controller().domain();
    // Both phys are checked before either is touched, so an early return cannot leave the link
    // half unplugged.
    for (unsigned phy : kExpanderPhys) {
        if (d.phy(phy).link != model::LinkState::Up) {
            return;
        }
    }
    model::PortState state = below(2) ? model::PortState::Invalid : model::PortState::LostComm;
    uint64_t back = 1000 * (10 + below(3000));
    for (unsigned phy : kExpanderPhys) {
        d.unplug(phy, state);
        // Adds up to 49 ms per phy. markAway below gets the plain value, the earliest moment at
        // which the link can be back, so a request served from then on is not held against the
        // driver.
        d.replug(phy, back + 1000 * below(50));
    }
    for (uint64_t address : kBehindDisks) {
        auto it = state_.find(address);
        if (it != state_.end()) {
            markAway(it->second, back);
        }
    }
    note(std::string("the expander's link unplugged (") +
         (state == model::PortState::Invalid ? "invalid" : "lost") + ") for " +
         std::to_string(back) + " us");
    counts_.faults["unplug and replug of the expander's link"]++;
}

void Soak::phyFault() {
    model::Domain& d = world_->controller().domain();
    unsigned phy = pick(kFaultPhys);
    if (d.phy(phy).link != model::LinkState::Up) {
        return; // pulled, or not back yet: events of a link need it up
    }
    bool expanderLink = std::find(std::begin(kExpanderPhys), std::end(kExpanderPhys), phy) !=
                        std::end(kExpanderPhys);
    // Phys 6 and 7 draw from the first three cases and so get no hard reset.
    switch (expanderLink ? below(3) : below(4)) {
        case 0: {
            uint64_t back = 1000 * (10 + below(3000));
            d.unplug(phy, below(2) ? model::PortState::Invalid : model::PortState::LostComm);
            d.replug(phy, back);
            // Phy 3 matches no disk, as the wide port's disk is noted under phy 2, and phys 6 and
            // 7 match none because the disks behind the expander keep phy -1.
            for (auto& [address, s] : state_) {
                // One phy of the wide port leaves the disk its other.
                if (s.phy == static_cast<int>(phy) && phy != kDirectPhys[2]) {
                    markAway(s, back);
                }
            }
            counts_.faults["unplug and replug"]++;
            break;
        }
        case 1:
            d.phyError(phy, pick(kPhyErrors));
            counts_.faults["phy error"]++;
            break;
        case 2:
            d.broadcastChange(phy);
            counts_.faults["broadcast change"]++;
            break;
        default:
            d.hardResetReceived(phy);
            counts_.faults["hard reset received"]++;
            break;
    }
}

void Soak::injectFault() {
    // Called once per started request, so a setting of 50 means a fault attempt for about one
    // request in twenty.
    if (below(1000) >= config_.faultPerMille || mapped_.empty()) {
        return;
    }
    unsigned what = below(10);
    if (what < 2) {
        domainFault();
        return;
    }
    // One fault of a disk waits for its command at a time: a disk away or
    // held up for a while would otherwise meet every fault piled up
    // meanwhile on its first commands back. A few disks are tried.
    for (unsigned tries = 0; tries < 4; tries++) {
        auto it = mapped_.begin();
        std::advance(it, below(static_cast<uint32_t>(mapped_.size())));
        DiskState& d = state_[it->first];
        // A dropped controller answer is not in these lists, so it does not hold back the next
        // fault.
        bool pending = d.sata ? !world_->controller().sata().disk(sataIndex(d)).faults.empty()
                              : !world_->controller().ssp().disk(d.address).faults.empty();
        if (!pending) {
            d.sata ? sataFault(d) : sasFault(d);
            return;
        }
    }
}

// Each disk is registered once with the controller: one handle, however
// often it went and came back.
void Soak::checkHandles() {
    std::map<uint64_t, unsigned> handles;
    for (const auto& [handle, h] : world_->controller().domain().handles()) {
        handles[h.address]++;
    }
    for (const auto& [address, s] : state_) {
        // operator[] makes a 0 for an address without a handle, so a missing registration is
        // reported as well as a double one.
        if (handles[address] != 1) {
            counts_.handlesAtEnd++;
            problem("disk " + hex(address) + " has " + std::to_string(handles[address]) +
                    " controller handles at the end");
        }
    }
}

void Soak::finalCheck() {
    for (const auto& [address, s] : state_) {
        world_->controller().ssp().disk(address).faults.clear();
    }
    for (unsigned i = 0; i < 3; i++) {
        world_->controller().sata().disk(i).faults.clear();
    }
    for (uint16_t op : {model::kInboundSspStart, model::kInboundSataStart}) {
        world_->controller().answers().knobs(op) = model::AnswerKnobs{};
    }
    // Every pulled cable back, and time for the domain to settle: each disk
    // seen before is to be in the map again.
    for (uint64_t waited = 0; waited < 120000000ull; waited += 1000000) {
        world_->run(1000000);
        refreshDisks();
        // refreshDisks gives each mapped disk a state_ entry, so equal sizes mean the same disks.
        // Up to 120 rounds of 1 s are allowed for that.
        if (mapped_.size() == state_.size()) {
            break;
        }
    }
    if (config_.verbose) {
        for (const auto& [address, d] : mapped_) {
            std::fprintf(stderr, "soak: at the end disk %016llx\n",
                         static_cast<unsigned long long>(address));
        }
    }
    for (const auto& [address, s] : state_) {
        if (mapped_.count(address) == 0) {
            char text[96];
            std::snprintf(text, sizeof(text), "disk %016llx is not in the map at the end",
                          static_cast<unsigned long long>(address));
            problem(text);
        }
    }
    counts_.mappedAtEnd = static_cast<unsigned>(mapped_.size());
    checkHandles();
    for (const auto& [address, disk] : mapped_) {
        bool served = true;
        for (bool write : {true, false}) {
            // These requests go past inFlight_ and account, so the I/O counts and the generations
            // do not change.
            standin::SrbRecord& r = takeRecord(disk, 8 * kBlockBytes);
            World::setReadWrite(r, write, 0, 8);
            for (uint32_t b = 0; b < 8 && write; b++) {
                // A generation that the requests of issue do not use, so old data cannot pass for
                // what is written here.
                fillBlock(&r.data[b * kBlockBytes], address, b, kUnknown - 1);
            }
            world_->start(r);
            world_->settle(60000000ull, 1000);
            uint8_t want[kBlockBytes];
            fillBlock(want, address, 0, kUnknown - 1);
            // served stays false once either request has failed. A WRITE is judged by its status;
            // the READ must also return the first block as written.
            served = served && r.completed() && (r.srb.SrbStatus & 0x3F) == SRB_STATUS_SUCCESS &&
                     (write || std::memcmp(want, r.data.data(), kBlockBytes) == 0);
            free_.push_back(&r);
        }
        counts_.servingAtEnd += served;
        if (!served) {
            char text[96];
            // free_.back() is the READ's record, the last one pushed, so the status shown is the
            // READ's even when it was the WRITE that failed.
            std::snprintf(text, sizeof(text), "disk %016llx no longer serves (SRB status 0x%02x)",
                          static_cast<unsigned long long>(address),
                          static_cast<unsigned>(free_.back()->srb.SrbStatus));
            problem(text);
        }
    }
}

SoakCounts Soak::run() {
    world_ = std::make_unique<World>(worldConfig());
    // A trace file that cannot be opened leaves trace null, and the soak runs without one.
    FILE* trace = config_.trace.empty() ? nullptr : std::fopen(config_.trace.c_str(), "w");
    if (trace != nullptr) {
        world_->pd().trace().setFile(trace);
        world_->pd().setDebugFile(trace);
    }
    if (!world_->up(kDirectDisks)) {
        counts_.firstProblem = "the adapter did not come up";
        return counts_;
    }
    world_->run(5000000); // the expander's walk
    refreshDisks();
    for (auto& [address, s] : state_) {
        for (unsigned i = 0; i < kDirectDisks; i++) {
            if (i < 3 && address == kSasAddresses[i]) {
                s.phy = static_cast<int>(kDirectPhys[i]);
            }
        }
    }
    // The directly attached SATA disks go by the addresses the controller
    // made up for them.
    for (unsigned phy : {4u, 5u}) {
        auto it = state_.find(world_->controller().domain().phy(phy).attachedAddress);
        if (it != state_.end()) {
            it->second.phy = static_cast<int>(phy);
        }
    }
    counts_.disks = static_cast<unsigned>(state_.size());
    if (config_.verbose) {
        for (const auto& [address, s] : state_) {
            std::fprintf(stderr, "soak: disk %016llx%s%s\n",
                         static_cast<unsigned long long>(address), s.sata ? " SATA" : " SAS",
                         s.behindExpander ? " behind the expander" : "");
        }
    }
    for (const auto& [address, s] : state_) {
        counts_.expanderDisks += s.behindExpander;
    }
    uint64_t nextReport = 100000;
    uint64_t lastIssueUs = world_->pd().clock().nowUs();
    while (counts_.ios < config_.ios) {
        uint64_t now = world_->pd().clock().nowUs();
        // Without this the loop would not end once no disk is mapped, since ios grows only in
        // issue.
        if (now - lastIssueUs > kIdleLimitUs) {
            counts_.stalled = true;
            problem("no I/O could start for 120 s: no disk left to serve");
            break;
        }
        // Redrawn when a round begins at a multiple of 1000, 0 included, so the first round
        // already has a depth from 1 to maxDepth, which must not be 0.
        if (counts_.ios % 1000 == 0) {
            depth_ = 1 + below(config_.maxDepth);
        }
        for (unsigned tries = 0; tries < 8 && counts_.ios < config_.ios; tries++) {
            if (issue()) {
                lastIssueUs = world_->pd().clock().nowUs();
                injectFault();
            }
        }
        world_->run(20 + below(500));
        // Harvest and refresh both come before the next issue, which relies on the freed depth and
        // on a current map.
        harvest();
        refreshDisks();
        if (!config_.quiet && counts_.ios >= nextReport) {
            std::fprintf(stderr, "soak: %llu I/Os\n", static_cast<unsigned long long>(counts_.ios));
            nextReport += 100000;
        }
    }
    // Waits up to 300 s for stragglers, far beyond the longest injected delay of 20 s.
    world_->settle(300000000ull, 1000);
    harvest();
    // Whatever harvest has left here did not complete in that time.
    for (const InFlight& io : inFlight_) {
        (void)io;
        counts_.lost++;
        problem("an SRB never completed");
    }
    finalCheck();
    // Takes in the violations and model errors that came up during the final check.
    harvest();
    counts_.virtualSeconds = world_->pd().clock().nowUs() / 1000000;
    if (trace != nullptr) {
        // Detached before fclose: world_ lives on after this function and must not write to a
        // closed file.
        world_->pd().trace().setFile(nullptr);
        world_->pd().setDebugFile(nullptr);
        std::fclose(trace);
    }
    return counts_;
}

} // namespace

SoakCounts runSoak(const SoakConfig& config) {
    Soak soak(config);
    return soak.run();
}

std::string soakReport(const SoakConfig& config, const SoakCounts& c) {
    auto n = [](uint64_t v) { return std::to_string(v); };
    std::string s;
    s += "seed " + n(config.seed) + ", " + n(c.disks) + " disks (" + n(c.expanderDisks) +
         " behind an expander), queue depth up to " + n(config.maxDepth) + " per disk, " +
         n(c.virtualSeconds) + " s of virtual time\n";
    s += "I/Os " + n(c.ios) + " (READs " + n(c.reads) + ", WRITEs " + n(c.writes) + ", " +
         n(c.bytes >> 20) + " MiB), READs compared " + n(c.checkedReads) + "\n";
    uint64_t faults = 0;
    for (const auto& [kind, count] : c.faults) {
        faults += count;
    }
    s += "faults " + n(faults) + ":\n";
    for (const auto& [kind, count] : c.faults) {
        s += "  " + kind + " " + n(count) + "\n";
    }
    s += "completions by SRB status:\n";
    for (const auto& [status, count] : c.completions) {
        s += "  " + status + " " + n(count) + "\n";
    }
    s += "lost " + n(c.lost) + ", double " + n(c.doubles) + ", mismatches " + n(c.mismatches) +
         ", touched after completion " + n(c.touchedAfter) + ", late DMA " + n(c.lateDma) +
         ", other rules broken " + n(c.otherViolations) + ", other model errors " +
         n(c.otherModelErrors) + "\n";
    s += "commands that raced a removal (noted by the model, not counted as faults) " +
         n(c.removalRaces) + "\n";
    s += "requests sent to a disk while it was away and ended before it was back, by SRB "
         "status:";
    for (const auto& [status, count] : c.endedWhileAway) {
        s += " " + status + " " + n(count);
    }
    // The loop writes nothing when no request ended during an absence, so the line is finished
    // with a word instead.
    s += c.endedWhileAway.empty() ? " none\n" : "\n";
    s += "served while away " + n(c.servedWhileAway) + ", mapped twice " + n(c.mappedTwice) +
         ", found again at another slot " + n(c.slotMoved) +
         ", disks without exactly one handle at the end " + n(c.handlesAtEnd) + "\n";
    s += "disks in the map at the end " + n(c.mappedAtEnd) + " of " + n(c.disks) + ", serving " +
         n(c.servingAtEnd) + "\n";
    // Empty when no problem was noted. After a failed bring-up this is the line that says so, as
    // run then returned before it counted anything.
    if (!c.firstProblem.empty()) {
        s += "first problem: " + c.firstProblem + "\n";
    }
    return s;
}

} // namespace rig
