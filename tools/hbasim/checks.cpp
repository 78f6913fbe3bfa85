/*
 * Runs the simulator's end-to-end checks on disks reached through the driver under test, and
 * prints the results. It compares two views: the domain's topology, which says which disks ought
 * to be reachable, and the driver's mapped devices, which say what can be addressed. The device
 * map and the I/O check both learn a disk's size by sending SCSI commands through the driver, so
 * even printing causes traffic. Timed pulls and plugs are first queued on a controller's domain; a
 * separate step then runs the port driver's clock past each one and reports what changed since the
 * previous look.
 */
#include "tools/hbasim/checks.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "model/cdb.h"
#include "tools/hbasim/scsi.h"

namespace hbasim {

// Three SAS disks with an address each and one SATA disk attached without one, so a run on this
// topology uses both the SAS and the SATA command paths below.
model::Topology defaultTopology() {
    model::Topology t;
    t.attachSasDisk(0, 0x5000C50000A00001ull);
    t.attachSasDisk(1, 0x5000C50000A00002ull);
    t.attachSasDisk(2, 0x5000C50000A00003ull, 2);
    t.attachSataDisk(4);
    return t;
}

namespace {

using model::rw16;

// Result of one capacity query. When known is false the two size fields are still zero and must
// not be used for arithmetic; checkDisk and printDeviceMap test known first.
struct Capacity {
    bool known = false;
    bool noMedium = false; // NOT READY, MEDIUM NOT PRESENT (02/3A)
    uint64_t blocks = 0;
    uint32_t blockSize = 0;
};

// Reads n bytes from offset at as a big-endian number, the byte order of SCSI parameter data: 00
// 00 02 00 gives 512. There is no bounds check, so callers test the buffer size first, and n must
// not exceed 8 or the leading bytes are shifted out.
uint64_t be(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v << 8 | b[at + i];
    }
    return v;
}

bool isSata(const MappedDevice& m) {
    // The conversion to std::string makes this compare the text; == on the bare kind and the
    // literal would compare addresses.
    return std::string(m.kind) == "SATA";
}

// READ CAPACITY(16) for a SAS disk; the SCSI-to-ATA translation of a SATA
// disk answers READ CAPACITY(10).
Capacity readCapacity(standin::PortDriver& pd, standin::Adapter& adapter, const MappedDevice& m) {
    ScsiAddress at{m.path, m.target, m.lun};
    Capacity c;
    if (isSata(m)) {
        ScsiResult r = runScsi(pd, adapter, at, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        if (r.completed && r.srbStatus == SRB_STATUS_SUCCESS && r.data.size() >= 8) {
            c.known = true;
            // The disk returns the address of its last block, hence the + 1: a last block of
            // 0x0003FFFF means 0x00040000 blocks. Since be returns 64 bits, 0xFFFFFFFF + 1 does
            // not wrap to zero.
            c.blocks = be(r.data, 0, 4) + 1;
            c.blockSize = static_cast<uint32_t>(be(r.data, 4, 4));
        }
        return c;
    }
    // 0x9E with service action 0x10 is READ CAPACITY(16). Byte 13 is the low byte of the
    // allocation length and has to agree with the 32 bytes passed to runScsi.
    std::vector<uint8_t> cdb = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    ScsiResult r = runScsi(pd, adapter, at, cdb, 32);
    if (r.completed && r.srbStatus == SRB_STATUS_SUCCESS && r.data.size() >= 12) {
        c.known = true;
        c.blocks = be(r.data, 0, 8) + 1;
        c.blockSize = static_cast<uint32_t>(be(r.data, 8, 4));
    }
    // Fixed-format sense data holds the sense key in the low four bits of byte 2 and the
    // additional sense code in byte 12, so at least 13 bytes are needed. The SATA branch has
    // already returned, so it leaves noMedium false.
    c.noMedium = r.sense.size() > 12 && (r.sense[2] & 0x0F) == 0x02 && r.sense[12] == 0x3A;
    return c;
}

// READ or WRITE of the size the disk's kind is served with.
std::vector<uint8_t> rw(const MappedDevice& m, bool write, uint64_t lba, uint32_t blocks) {
    if (isSata(m)) {
        // The 10-byte commands carry a 32-bit block address and a 16-bit count. The casts fit
        // because a SATA disk's size comes from READ CAPACITY(10), whose last address is itself 32
        // bits wide.
        return model::rw10(write ? 0x2A : 0x28, static_cast<uint32_t>(lba),
                           static_cast<uint16_t>(blocks));
    }
    return rw16(write ? 0x8A : 0x88, lba, blocks);
}

// Binary units with one decimal, switching at exactly 1 GiB: 1953525168 blocks of 512 bytes print
// as 931.5 GiB, and half a GiB prints as 512.0 MiB.
std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30)) {
        std::snprintf(text, sizeof(text), "%.1f GiB", bytes / double(1ull << 30));
    } else {
        std::snprintf(text, sizeof(text), "%.1f MiB", bytes / double(1ull << 20));
    }
    return text;
}

// One pass: write a pattern over `blocks` blocks at `lba`, read it back,
// compare, and restore what was there.
std::string verify(standin::PortDriver& pd, standin::Adapter& adapter, const MappedDevice& m,
                   uint64_t lba, uint32_t blocks, uint32_t blockSize, uint8_t seed) {
    ScsiAddress at{m.path, m.target, m.lun};
    uint32_t length = blocks * blockSize;
    // The old contents must be read before anything is written, since they are what the last step
    // puts back. A short read counts as a failure here because it could not restore the whole
    // range.
    ScsiResult old = runScsi(pd, adapter, at, rw(m, false, lba, blocks), length);
    if (!old.completed || old.srbStatus != SRB_STATUS_SUCCESS || old.data.size() != length) {
        return "first read failed";
    }
    std::vector<uint8_t> pattern(length);
    for (uint32_t i = 0; i < length; i++) {
        // The i * 7 part repeats every 256 bytes, so alone it would make all 512-byte sectors
        // identical and hide swapped ones. Adding i >> 9 shifts each sector by one: with seed
        // 0x11, byte 0 is 0x11 and byte 512 is 0x12.
        pattern[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    ScsiResult w = runScsi(pd, adapter, at, rw(m, true, lba, blocks), 0, pattern);
    if (!w.completed || w.srbStatus != SRB_STATUS_SUCCESS) {
        return "write failed";
    }
    ScsiResult r = runScsi(pd, adapter, at, rw(m, false, lba, blocks), length);
    if (!r.completed || r.srbStatus != SRB_STATUS_SUCCESS) {
        return "read back failed";
    }
    // Vector comparison includes the length, so a short read back is reported here as a
    // difference.
    if (r.data != pattern) {
        return "data read back differs from data written";
    }
    ScsiResult restore = runScsi(pd, adapter, at, rw(m, true, lba, blocks), 0, old.data);
    if (!restore.completed || restore.srbStatus != SRB_STATUS_SUCCESS) {
        return "restore failed";
    }
    return "";
}

// One disk of the topology, as the verdict names it.
struct TopologyDisk {
    model::NodeRef node;
    const char* kind;
    std::string name;
};

std::string hexAddress(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof(text), "%016" PRIx64, address);
    return text;
}

// Where a disk is attached: its address when it has one, else its phy.
std::string diskName(const model::Topology& t, model::NodeRef node, uint64_t address) {
    // Zero stands for "no address", so such a disk is looked up by the controller phy that links
    // to it.
    if (address != 0) {
        return hexAddress(address);
    }
    for (unsigned p = 0; p < model::kPhys; p++) {
        if (t.phys[p].to == node) {
            return "on phy " + std::to_string(p);
        }
    }
    return "(unattached)";
}

// True when a controller phy or an expander phy links to the node. It looks at the wiring only;
// whether the cable is currently in is decided by pulledOut.
bool attached(const model::Topology& t, model::NodeRef node) {
    for (const model::Link& l : t.phys) {
        if (l.to == node) {
            return true;
        }
    }
    for (const model::Expander& e : t.expanders) {
        for (const model::ExpanderPhy& p : e.phys) {
            if (p.link.to == node) {
                return true;
            }
        }
    }
    return false;
}

// Lists the linked disks, SAS before SATA. The index in each NodeRef is the position in the vector
// for that kind, so it must be taken from the loop before unlinked entries are skipped.
std::vector<TopologyDisk> topologyDisks(const model::Topology& t) {
    std::vector<TopologyDisk> disks;
    for (unsigned i = 0; i < t.sasDisks.size(); i++) {
        model::NodeRef node{model::NodeKind::SasDisk, i};
        if (attached(t, node)) {
            disks.push_back({node, "SAS", diskName(t, node, t.sasDisks[i].address)});
        }
    }
    for (unsigned i = 0; i < t.sataDisks.size(); i++) {
        model::NodeRef node{model::NodeKind::SataDisk, i};
        if (attached(t, node)) {
            disks.push_back({node, "SATA", diskName(t, node, t.sataDisks[i].address)});
        }
    }
    return disks;
}

// A disk whose cables are all pulled, on controller phys or on expander
// phys (a topology's absent disk, or one an event pulled), is not in the
// domain.
bool pulledOut(const model::Domain& domain, model::NodeRef node) {
    const model::Topology& t = domain.topology();
    bool linked = false;
    for (unsigned p = 0; p < model::kPhys; p++) {
        if (t.phys[p].to == node) {
            linked = true;
            // One live link is enough to keep the disk in the domain, so a disk with two cables
            // and one pulled is still expected to be mapped.
            if (domain.phy(p).connected) {
                return false;
            }
        }
    }
    for (const model::Expander& e : t.expanders) {
        for (const model::ExpanderPhy& p : e.phys) {
            if (p.link.to == node) {
                linked = true;
                if (!p.absent) {
                    return false;
                }
            }
        }
    }
    // A node with no link at all gives false: it was never cabled, so it does not count as pulled.
    return linked;
}

// Whether the driver sent IDENTIFY DEVICE to any SATA disk of the domain.
bool identifiesSataDisks(const model::Controller& controller) {
    for (const model::SataCommandRecord& r :
         const_cast<model::Controller&>(controller).sata().commands()) {
        // Byte 2 of a host-to-device register FIS is the ATA command, and 0xEC is IDENTIFY DEVICE.
        // Entries with a negative disk index are passed over.
        if (r.disk >= 0 && r.fis[2] == 0xEC) {
            return true;
        }
    }
    return false;
}

// The write, read-back and compare passes on one mapped disk; "" when it passed.
std::string checkDisk(standin::PortDriver& pd, standin::Adapter& adapter, const MappedDevice& m) {
    Capacity c = readCapacity(pd, adapter, m);
    // The zero test also protects the divisions by blockSize below.
    if (!c.known || c.blockSize == 0) {
        return "capacity unknown";
    }
    // One block, a 4 KiB page and a 64 KiB transfer near the end of the disk.
    const uint32_t sizes[] = {1, 4096 / c.blockSize ? 4096 / c.blockSize : 1,
                              65536 / c.blockSize ? 65536 / c.blockSize : 1};
    uint8_t seed = 0x11;
    for (uint32_t blocks : sizes) {
        // The seed doubles as an offset, so on a large disk with 512-byte blocks the passes start
        // 17, 51 and 85 blocks into the last 4096 and cover 1, 8 and 128 blocks without
        // overlapping. A disk of 4096 blocks or fewer is tested from block 0.
        uint64_t lba = c.blocks > 4096 ? c.blocks - 4096 + seed : 0;
        // Skips a transfer too big for the disk: with 4 blocks of 512 bytes only the one-block
        // pass runs.
        if (lba + blocks > c.blocks) {
            continue;
        }
        std::string failure = verify(pd, adapter, m, lba, blocks, c.blockSize, seed);
        if (!failure.empty()) {
            return failure;
        }
        seed = static_cast<uint8_t>(seed + 0x22);
    }
    return "";
}

} // namespace

// Queries each device afresh, so the capacity column shows what the disk answers now. The
// no-medium state is looked at only when the size is unknown.
void printDeviceMap(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
                    const std::vector<MappedDevice>& devices) {
    std::fprintf(out, "  Device map        path target lun  kind  SAS address       capacity\n");
    if (devices.empty()) {
        std::fprintf(out, "                    (no device mapped)\n");
    }
    for (const MappedDevice& m : devices) {
        Capacity c = readCapacity(pd, adapter, m);
        std::string capacity = c.known ? std::to_string(c.blocks) + " x " +
                                             std::to_string(c.blockSize) + " (" +
                                             sizeText(c.blocks * c.blockSize) + ")"
                               : c.noMedium ? "no medium"
                                            : "unknown";
        std::fprintf(out, "                    %-4u %-6u %-4u %-5s %016" PRIx64 "  %s\n", m.path,
                     m.target, m.lun, m.kind, m.address, capacity.c_str());
    }
}

// Starts from the disks the topology expects, not from the mapped ones, so a disk the driver
// missed is noticed. Returns true when nothing failed, including when no disk is left to check.
bool ioCheck(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
             const model::Controller& controller, const std::vector<MappedDevice>& devices) {
    const model::Domain& domain = const_cast<model::Controller&>(controller).domain();
    std::vector<TopologyDisk> disks = topologyDisks(domain.topology());
    disks.erase(std::remove_if(disks.begin(), disks.end(),
                               [&](const TopologyDisk& d) { return pulledOut(domain, d.node); }),
                disks.end());
    if (disks.empty()) {
        std::fprintf(out, "I/O check: no disk in the topology\n");
        return true;
    }
    bool sataIdentified = identifiesSataDisks(controller);
    unsigned passed = 0, failed = 0, notYet = 0, noMedium = 0;
    std::string missing;
    for (const TopologyDisk& d : disks) {
        const MappedDevice* pMapped = nullptr;
        for (const MappedDevice& m : devices) {
            auto h = domain.handles().find(m.handle);
            // Matches through the domain's handle table rather than by address, so disks without
            // an address are found too. The first match wins, so a disk mapped twice is tested
            // through one mapping.
            if (h != domain.handles().end() && h->second.node == d.node) {
                pMapped = &m;
                break;
            }
        }
        if (pMapped == nullptr) {
            // An unmapped SATA disk is excused only while the driver has identified no SATA disk
            // at all. After one IDENTIFY DEVICE to any of them, a missing one counts as failed.
            if (d.node.kind == model::NodeKind::SataDisk && !sataIdentified) {
                notYet++;
                std::fprintf(out,
                             "  I/O check         SATA disk %s not yet checked: the driver "
                             "identifies no SATA disk yet\n",
                             d.name.c_str());
            } else {
                failed++;
                missing += (missing.empty() ? "" : ", ") + d.name;
                std::fprintf(out, "  I/O check         %s disk %s FAILED: not in the device map\n",
                             d.kind, d.name.c_str());
            }
            continue;
        }
        const MappedDevice& m = *pMapped;
        if (readCapacity(pd, adapter, m).noMedium) {
            noMedium++;
            std::fprintf(out, "  I/O check         %u:%u:%u not checked: no medium\n", m.path,
                         m.target, m.lun);
            continue;
        }
        std::string failure = checkDisk(pd, adapter, m);
        if (failure.empty()) {
            passed++;
            std::fprintf(out, "  I/O check         %u:%u:%u write, read back and compare: passed\n",
                         m.path, m.target, m.lun);
        } else {
            failed++;
            std::fprintf(out, "  I/O check         %u:%u:%u FAILED: %s\n", m.path, m.target, m.lun,
                         failure.c_str());
        }
    }
    std::string notYetText =
        notYet != 0 ? ", " + std::to_string(notYet) + " SATA disk(s) not yet checked" : "";
    if (noMedium != 0) {
        notYetText += ", " + std::to_string(noMedium) + " without a medium";
    }
    std::string missingText = missing.empty() ? "" : ", not mapped: " + missing;
    // The total is passed + failed, leaving out disks not yet checked or without a medium. Three
    // good SAS disks and one excused SATA disk give "3 of 3 disk(s) passed, 1 SATA disk(s) not yet
    // checked: PASS".
    std::fprintf(out, "I/O check: %u of %u disk(s) passed%s%s: %s\n", passed, passed + failed,
                 notYetText.c_str(), missingText.c_str(), failed == 0 ? "PASS" : "FAIL");
    return failed == 0;
}

void scheduleEvents(model::Controller& controller,
                    const std::vector<model::TopologyEvent>& events) {
    model::Domain& domain = controller.domain();
    for (const model::TopologyEvent& e : events) {
        uint64_t now = controller.now();
        // Event times are absolute but pull and plug are given a delay. An event already past gets
        // 0; the unsigned subtraction would otherwise wrap to a huge delay.
        uint64_t in = e.atUs > now ? e.atUs - now : 0;
        if (e.action == model::TopologyEvent::Action::Pull) {
            domain.pull(e.address, in);
        } else {
            domain.plug(e.address, in);
        }
    }
}

namespace {

// Returns null for an event it does not know; printHwEvents then prints the numeric code instead.
const char* hwEventName(uint16_t event) {
    switch (event) {
        case model::hwevent::kSasPhyUp:
            return "SAS_PHY_UP";
        case model::hwevent::kSataPhyUp:
            return "SATA_PHY_UP";
        case model::hwevent::kPhyDown:
            return "PHY_DOWN";
        case model::hwevent::kBroadcastChange:
            return "BROADCAST_CHANGE";
        case model::hwevent::kPortRecoveryTimerTmo:
            return "PORT_RECOVERY_TIMER_TMO";
        case model::hwevent::kPortRecover:
            return "PORT_RECOVER";
        case model::hwevent::kPortResetTimerTmo:
            return "PORT_RESET_TIMER_TMO";
        case model::hwevent::kPortResetComplete:
            return "PORT_RESET_COMPLETE";
        default:
            return nullptr;
    }
}

// The hardware events the domain posted from record `from` on.
void printHwEvents(FILE* out, const model::Domain& domain, size_t from) {
    const std::vector<model::EventRecord>& events = domain.events();
    std::fprintf(out, "  Hardware events   %zu posted since the last look\n",
                 events.size() > from ? events.size() - from : 0);
    for (size_t i = from; i < events.size(); i++) {
        const model::HwEvent& e = events[i].event;
        const char* name = hwEventName(e.event);
        char code[16];
        std::snprintf(code, sizeof(code), "event 0x%02x", e.event);
        std::fprintf(out, "                    %.3f s  %-24s phy %u, port %u, port state 0x%x\n",
                     events[i].timeUs / 1e6, name != nullptr ? name : code, e.phyId, e.portId,
                     e.portState);
    }
}

} // namespace

// Only runs the clock and reports; the events themselves must have been queued with
// scheduleEvents. They need to be in ascending time order, because each wait is cut short by
// looking at the next entry alone. Controllers and adapters are paired by index, and an adapter
// without a controller gets no hardware event section.
void followEvents(FILE* out, standin::PortDriver& pd,
                  const std::vector<model::Controller*>& controllers,
                  const std::vector<model::TopologyEvent>& events) {
    // Long enough for the link events, the rediscovery and the bus-change
    // notification that follows it.
    const uint64_t settleUs = 5000000;
    // Per-adapter marks of how many bus changes and hardware events existed before the clock
    // moves, so that each report shows new entries only.
    std::vector<size_t> seen;
    std::vector<size_t> posted;
    for (size_t k = 0; k < pd.adapters().size(); k++) {
        seen.push_back(pd.adapters()[k]->busChanges.size());
        posted.push_back(k < controllers.size() ? controllers[k]->domain().events().size() : 0);
    }
    const uint64_t start = pd.clock().nowUs();
    for (size_t i = 0; i < events.size(); i++) {
        const model::TopologyEvent& e = events[i];
        uint64_t now = pd.clock().nowUs();
        if (e.atUs > now) {
            pd.runFor(e.atUs - now);
        }
        uint64_t until = e.atUs + settleUs;
        // Stops at the next event so that its effects are not mixed into this report. With events
        // at 1 s and 3 s, the first is shown at 3 s and the last at 8 s.
        if (i + 1 < events.size() && events[i + 1].atUs < until) {
            until = events[i + 1].atUs;
        }
        now = pd.clock().nowUs();
        if (until > now) {
            pd.runFor(until - now);
        }
        std::fprintf(out, "\nTopology event at %.3f s: %s %016" PRIx64 ", shown at %.3f s%s\n",
                     e.atUs / 1e6, model::topologyActionName(e.action), e.address,
                     pd.clock().nowUs() / 1e6,
                     e.atUs < start ? " (it came before the report above)" : "");
        for (size_t k = 0; k < pd.adapters().size(); k++) {
            standin::Adapter& a = *pd.adapters()[k];
            // The marks of an adapter that is not started stay where they are, so its entries are
            // not lost if a later look finds it started.
            if (!a.started) {
                continue;
            }
            if (k < controllers.size()) {
                const model::Domain& domain = controllers[k]->domain();
                printHwEvents(out, domain, posted[k]);
                posted[k] = domain.events().size();
            }
            printDomainNormal(out, a);
            printDeviceMap(out, pd, a, deviceMapNormal(a));
            // Taken after the device map has been printed, so bus changes reported during its
            // capacity commands are counted in this look. Hardware events posted during those
            // commands fall into the next one, as their mark was set earlier.
            std::vector<UCHAR>& changes = a.busChanges;
            std::fprintf(out, "  Bus changes       %zu reported since the last look",
                         changes.size() - seen[k]);
            for (size_t c = seen[k]; c < changes.size(); c++) {
                std::fprintf(out, "%s path %u", c == seen[k] ? ":" : ",", changes[c]);
            }
            std::fprintf(out, "\n");
            seen[k] = changes.size();
        }
    }
}

} // namespace hbasim
