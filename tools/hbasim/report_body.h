// The report, written against the records of the build it is compiled for
// (report_normal.cpp and report_dump.cpp include it).
#include <cinttypes>
#include <string>
#include <vector>

#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "osi_card.h"
#include "model/nvmd.h"
#include "tools/hbasim/report.h"

#if DFL_DUMP_BUILD
using namespace dfl_dump;
// Each build's functions get the names report.h declares for it, so both compilations of this body
// can be linked into one program. A new report function needs a macro in both branches and a pair
// of declarations in the header.
#define HBASIM_PRINT_ADAPTER    printAdapterDump
#define HBASIM_PRINT_CONTROLLER printControllerDump
#define HBASIM_PRINT_DOMAIN     printDomainDump
#define HBASIM_GATE_OPEN        gateOpenDump
#define HBASIM_DEVICE_MAP       deviceMapDump
#define HBASIM_BUILD_NAME       "crash-dump"
#else
// A source that includes this body without setting DFL_DUMP_BUILD lands here, because an undefined
// macro counts as 0 in #if.
#define HBASIM_PRINT_ADAPTER    printAdapterNormal
#define HBASIM_PRINT_CONTROLLER printControllerNormal
#define HBASIM_PRINT_DOMAIN     printDomainNormal
#define HBASIM_GATE_OPEN        gateOpenNormal
#define HBASIM_DEVICE_MAP       deviceMapNormal
#define HBASIM_BUILD_NAME       "normal"
#endif

namespace hbasim {
namespace {

// One row of the memory table. The name is a std::string because queue and port rows build theirs
// at run time. The descriptor is only pointed to, so a Region must not outlive the DflRoot_t it
// was gathered from.
struct Region {
    const char* module;
    std::string name;
    const MemDescriptor_t* mem;
};

// Joins the two 32-bit halves of a descriptor's address. The cast comes before the shift so that
// the upper half is not lost: upper 0x1 and lower 0x80000000 give 0x180000000.
uint64_t physOf(const MemDescriptor_t& m) {
    return static_cast<uint64_t>(m.physAddrUpper) << 32 | m.physAddrLower;
}

// Collects the descriptors in the order the table prints them, without looking at their kind; the
// printer takes DMA or cached from each descriptor's memoryType. The pointers lead into root, so
// the caller must keep root alive while it uses the rows.
std::vector<Region> regionsOf(const DflRoot_t& root) {
    std::vector<Region> r;
    const CommMgr_t& comm = root.commMgr;
    r.push_back({"comm", "AAP1 event log", &comm.memAap1EventLog});
    r.push_back({"comm", "IOP event log", &comm.memIopEventLog});
    r.push_back({"comm", "inbound consumer-index shadows", &comm.memIQConsumerIdxShadow});
    r.push_back({"comm", "outbound producer-index shadows", &comm.memOQProducerIdxShadow});
    // The second condition stops the walk at DFL_MAX_QUEUES, whatever count the configuration
    // carries. The outbound loop below is bounded the same way.
    for (u32 i = 0; i < root.dflConfig.NumInboundQueues && i < DFL_MAX_QUEUES; i++) {
        r.push_back({"comm", "inbound queue " + std::to_string(i) + " ring",
                     &comm.inboundQueue[i].memRing});
    }
    for (u32 i = 0; i < root.dflConfig.NumOutboundQueues && i < DFL_MAX_QUEUES; i++) {
        r.push_back({"comm", "outbound queue " + std::to_string(i) + " ring",
                     &comm.outboundQueue[i].memRing});
    }
    r.push_back({"io", "dynamic DMA chunks", &root.ioMgr.memDynamicDma});
    for (u32 i = 0; i < DFL_MAX_PORTS; i++) {
        // A port with no buffer would give an empty row, so a zero length leaves it out. The other
        // regions are listed whatever their length.
        if (root.sasataMgr.habPorts[i].dmaBuffer.totalLength != 0) {
            r.push_back({"sasata", "port " + std::to_string(i) + " DMA buffer",
                         &root.sasataMgr.habPorts[i].dmaBuffer});
        }
    }
    r.push_back({"comm", "memory trace", &comm.memTrace});
    r.push_back({"io", "internal request pool", &root.ioMgr.memInternalIORequests});
    r.push_back({"sasata", "device pool", &root.sasataMgr.memDevices});
    r.push_back({"sasata", "expander pool", &root.sasataMgr.memExpanders});
    return r;
}

// The index is the position in the driver's range arrays, not a PCI register number. A range past
// the four named ones gets an empty string, so its row still prints, without a role.
const char* rangeRole(unsigned i) {
    switch (i) {
        case 0:
            return "MSGU registers (MemBase)";
        case 1:
            return "top-level registers (IoBase)";
        case 2:
            return "window onto controller memory";
        case 3:
            return "MPI tables";
        default:
            return "";
    }
}

// Prints the values as the driver's configuration record holds them at the time of the call.
// DebugLevel is shown beside gDebgLevel because they are separate variables and may differ.
void printConfig(FILE* out, const DflConfig_t& c) {
    std::fprintf(out, "  Configuration in force\n");
    std::fprintf(out, "    DebugLevel %u (printing at %u)  InitialHoldTime %u s  UsecsPerTick %u\n",
                 c.DebugLevel, gDebgLevel, c.InitialHoldTime, c.UsecsPerTick);
    std::fprintf(out, "    MaxTargets %u  MaxActiveIO %u  NumberOfRequests %u  LoginWaitTime %u\n",
                 c.MaxTargets, c.MaxActiveIO, c.NumberOfRequests, c.LoginWaitTime);
    std::fprintf(out,
                 "    inbound queues %u x %u elements of %u bytes; outbound queues %u x %u of %u\n",
                 c.NumInboundQueues, c.IBQueueNumElements, c.IBQueueElementSize,
                 c.NumOutboundQueues, c.OBQueueNumElements, c.OBQueueElementSize);
    std::fprintf(out,
                 "    event logs AAP1 %u KiB, IOP %u KiB; trace buffer %u bytes; SystemLog %u\n",
                 c.aap1EventLogSize, c.iopEventLogSize, c.TraceBufferSize, c.SystemLog);
    std::fprintf(out, "    reset hold %u s  port recovery %u s  IntReassertionOpt %u\n",
                 c.resetHoldTime, c.portRecoveryTime, c.IntReassertionOpt);
    std::fprintf(
        out,
        "    SAS options 0x%02x: MaxPorts %u, open reject retries cmd %u data %u, remap %u, "
        "SATA head-of-line %u\n",
        c.sasReinitializeFlag, c.MaxPorts, c.OpenRejectCmdRetries, c.OpenRejectDataRetries,
        c.RemapOpenRejectNoDestination, c.SataHeadOfLineTimeout);
    std::fprintf(out, "    phy  SAS address         LinkRate  Mode  StpIdleTime\n");
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        const DflPhyParms_t& p = c.phyParms[i];
        // The two address words are printed as eight digits each with nothing between them, which
        // reads as one 16-digit SAS address. Without the zero padding a small low word would shift
        // the digits.
        std::fprintf(out, "    %u    %08x%08x  %8u  %4u  %11u\n", i, p.sasAddressHigh,
                     p.sasAddressLow, p.LinkRate, p.Mode, p.StpIdleTime);
    }
    for (const BindingEntry_t& b : c.persistentBinding) {
        if (b.valid) {
            // The precision limits the read to 64 characters, so an identifier that fills its
            // field without a terminating zero does not run on into the bytes behind it.
            std::fprintf(out, "    binding %u:%u:%u -> %.64s\n", b.pathId, b.targetId, b.lun,
                         b.identifier);
        }
    }
}

} // namespace

// Prints what the driver recorded while claiming the adapter: PCI identity, register ranges,
// interrupts, memory regions and configuration. It reads only the driver's records, while
// HBASIM_PRINT_CONTROLLER sets them beside the model's.
void HBASIM_PRINT_ADAPTER(FILE* out, standin::Adapter& adapter, standin::PortDriver& pd) {
    (void)pd;
    // This test has to come before the device extension is read, since everything below relies on
    // a card the driver has filled in. An unclaimed adapter gets this one line.
    if (adapter.findResult != SP_RETURN_FOUND) {
        std::fprintf(out, "Adapter %u (bus %u, slot %u): not claimed by the %s build\n",
                     adapter.index, adapter.bus, adapter.slot, HBASIM_BUILD_NAME);
        return;
    }
    Card_t* pCard = static_cast<Card_t*>(adapter.extension());
    const DflRoot_t& root = pCard->root;
    const HwMgr_t& hw = root.hwMgr;
    std::fprintf(out, "Adapter %u: claimed by the %s build\n", adapter.index, HBASIM_BUILD_NAME);
    // Byte 8 of PCI configuration space is the revision ID, taken here from the driver's saved
    // copy of that space.
    std::fprintf(out,
                 "  PCI function      bus %u, slot %u: vendor %04X, device %04X, revision %02X\n",
                 hw.busNumber, hw.slotNumber, pCard->vid, pCard->did, hw.pciConfig[8]);
    std::fprintf(out, "  Register ranges   range  physical             length  role\n");
    for (unsigned i = 0; i < DFL_MAX_ACCESS_RANGES; i++) {
        // A zero base marks a range that is not in use. Skipping it keeps the numbering of the
        // others, so with range 1 unused the rows read 0, 2, 3 and each role still matches its
        // index.
        if (hw.rangeBase[i] == 0) {
            continue;
        }
        std::fprintf(out, "                    %u      0x%016" PRIx64 "  %3u KiB  %s\n", i,
                     hw.rangePhysical[i], hw.rangeLength[i] / 1024, rangeRole(i));
    }
    const char* modes[] = {"legacy (INTx)", "MSI", "MSI-X"};
    // Bits 8 to 15 hold the number of vectors allocated: 0x1000 shifted right by 8 gives 0x10, so
    // 16 vectors.
    u32 vectors = (root.dflConfig.interruptVectorInfo >> 8) & 0xFF;
    // A mode past the three names falls back to the first, which keeps the index inside the array.
    // The last word follows the vector count, not the mode, so MSI-X with a single vector still
    // prints as doorbell operation.
    std::fprintf(
        out, "  Interrupts        %s, %u vector%s allocated (%u requested), %s operations\n",
        modes[hw.interruptMode < 3 ? hw.interruptMode : 0], vectors, vectors == 1 ? "" : "s",
        hw.vectorsRequested, vectors == 1 ? "doorbell" : "per-vector");
    std::fprintf(out, "  Uncached block    %u bytes at physical 0x%016" PRIx64 "\n",
                 pCard->memUncached.totalLength, physOf(pCard->memUncached));
    std::fprintf(out, "    %-32s %-7s %-6s %-18s %10s  %5s\n", "region", "module", "kind",
                 "physical", "bytes", "align");
    // The loop keeps the returned vector alive to its end, and the descriptors behind it belong to
    // root, so both the names and the pointers stay valid while the rows print.
    for (const Region& r : regionsOf(root)) {
        std::fprintf(out, "    %-32s %-7s %-6s 0x%016" PRIx64 " %10u  %5u\n", r.name.c_str(),
                     r.module, r.mem->memoryType == DFL_MEMORY_DMA ? "DMA" : "cached",
                     physOf(*r.mem), r.mem->totalLength, r.mem->alignment);
    }
    printConfig(out, root.dflConfig);
}

// Sets the driver's records beside the model's firmware: table contents and queue layout come from
// the driver, while firmware state, resets and interrupt vectors come from the model. The
// extension is used without a test, so the adapter must have been claimed.
void HBASIM_PRINT_CONTROLLER(FILE* out, standin::Adapter& adapter, model::Controller& controller) {
    Card_t* pCard = static_cast<Card_t*>(adapter.extension());
    const DflRoot_t& root = pCard->root;
    const MpiConfigTable_t& t = root.mpiConfigTable;
    model::Firmware& fw = controller.firmware();
    std::fprintf(out, "Controller %u: HwInitialize %s\n", adapter.index,
                 adapter.initializeResult ? "succeeded" : "FAILED");
    std::fprintf(out, "  Firmware          %s, MPI state %u (general status 0x%08x), came up %s\n",
                 model::firmwareStateName(fw.state()), fw.mpiState(), fw.generalStatus(),
                 fw.cameUp());
    std::fprintf(out, "  Resets seen       %u soft, %u chip\n", fw.softResets(), fw.chipResets());
    // The signature tells whether the driver's copy of the table was filled in. Without it the
    // report ends here, so the queues, SAS options, address and model errors further down are not
    // printed either.
    if (t.signature != MPI_CONFIG_TABLE_SIGNATURE) {
        std::fprintf(out, "  Configuration table not found\n");
        return;
    }
    std::fprintf(out,
                 "  Interface         MPI revision %u, firmware %u.%u.%u (release type %u, variant "
                 "%u)\n",
                 t.interfaceRevision, t.firmwareMajorReleaseNumber, t.firmwareMinorReleaseNumber,
                 t.firmwareSubMinorReleaseNumber, t.firmwareReleaseType, t.firmwareReleaseVariant);
    std::fprintf(out,
                 "  Limits            %u outstanding I/Os, %u devices, %u SG elements, %u/%u "
                 "queues, %u phys\n",
                 t.maxOutstandingIOs, t.maxDevices, t.maxSGListElements, t.maxNumOfIQs,
                 t.maxNumOfOQs, t.numOfPHYs);
    const model::AppliedConfig& applied = fw.appliedConfig();
    u32 numIb = root.dflConfig.NumInboundQueues;
    u32 numOb = root.dflConfig.NumOutboundQueues;
    std::fprintf(out, "  Inbound queues    %u\n", numIb);
    // The heading gives the configured count, while the rows stop at DFL_MAX_QUEUES, so a larger
    // count shows fewer rows than it announces.
    for (u32 i = 0; i < numIb && i < DFL_MAX_QUEUES; i++) {
        const InboundQueue_t& q = root.commMgr.inboundQueue[i];
        std::fprintf(out,
                     "    %-2u depth %u, %u-byte elements, priority %u, producer index at range %u "
                     "offset 0x%x\n",
                     i, q.elementNum, q.elementSize, q.priority, q.PIPCIBar, q.PIPCIOffset);
    }
    std::fprintf(out, "  Outbound queues   %u\n", numOb);
    for (u32 i = 0; i < numOb && i < DFL_MAX_QUEUES; i++) {
        const OutboundQueue_t& q = root.commMgr.outboundQueue[i];
        // The driver and the model each have their own queue limit. The index is checked against
        // the model's, and a queue beyond it shows the vector and interrupt state of entry 0.
        const model::OqEntry& e = applied.oq[i < model::mpi::kQueues ? i : 0];
        std::fprintf(
            out,
            "    %-2u depth %u, %u-byte elements, interrupt vector %u (%s), consumer index "
            "at range %u offset 0x%x\n",
            i, q.elementNum, q.elementSize, e.vector, e.interruptEnable ? "enabled" : "disabled",
            q.CIPCIBar, q.CIPCIOffset);
    }
    // Two flags give three outcomes. The success flag is looked at only once the answered flag is
    // set, so a request still without an answer is not reported as failed.
    u8 sas = root.dflConfig.sasReinitializeFlag;
    std::fprintf(
        out, "  SAS options       re-initialisation %s\n",
        (sas & DFL_SAS_REINIT_ANSWERED)
            ? ((sas & DFL_SAS_REINIT_SUCCEEDED) ? "answered, succeeded" : "answered, failed")
            : "not answered");
    // The address initialisation read from the adapter's EEPROM (TWI 0xA8,
    // bytes 4-11), which every phy starts with.
    const DflPhyParms_t& phy0 = root.dflConfig.phyParms[0];
    uint64_t address = uint64_t(phy0.sasAddressHigh) << 32 | phy0.sasAddressLow;
    const std::vector<uint8_t>& block = controller.nvmd().stores().twiDevice(0, 0xA8);
    uint64_t stored = 0;
    // Each half is stored lowest byte first, the high word in bytes 4-7 and the low word in bytes
    // 8-11. Bytes 01 00 c5 50 78 56 34 12 give 0x50c5000112345678. A block shorter than 12 bytes
    // is not read at all and leaves the value 0.
    for (unsigned i = 0; i < 4 && block.size() >= 12; i++) {
        stored |= uint64_t(block[4 + i]) << (32 + 8 * i) | uint64_t(block[8 + i]) << (8 * i);
    }
    std::fprintf(out, "  SAS address       %016llx, %s\n", static_cast<unsigned long long>(address),
                 address == stored ? "as read from the adapter's EEPROM (TWI 0xA8)"
                                   : "configured: the EEPROM's read gave none");
    if (!controller.errors().empty()) {
        std::fprintf(out, "  Model errors\n%s", controller.errors().text().c_str());
    }
}

// Every expander the walk found: its address, parent and phys, the routing
// attribute of each phy (D direct, S subtractive, T table, - not walked)
// and the route-table entries the driver wrote into it.
static void printExpanders(FILE* out, const SasataMgr_t& sasata) {
    const DflListEntry_t* pHead = &sasata.expanderList;
    // The list is circular and its head is a bare link, not an expander, so the walk ends on
    // coming back to the head. An empty list, whose head points to itself, prints nothing.
    for (const DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        // The link sits inside expander_t, and the macro steps back from it to the record. The
        // const_cast only satisfies the macro's pointer type; nothing is written through it.
        const expander_t* e = DFL_CONTAINER_OF(const_cast<DflListEntry_t*>(p), expander_t,
                                               expanderListLink);
        const Device_t* d = e->pDevice;
        // Address, port and phy count all come from the device record, so an expander without one
        // has nothing to print.
        if (d == nullptr) {
            continue;
        }
        std::string parent = "adapter";
        if (d->expDevice != nullptr) {
            char b[40];
            // The text needs at most 32 bytes: 16 address digits, 5 for the word and its spaces,
            // 10 for the phy number and the terminator.
            std::snprintf(b, sizeof(b), "%08x%08x phy %u", d->expDevice->sasAddrHi,
                          d->expDevice->sasAddrLo, d->attachedPhyId);
            parent = b;
        }
        std::fprintf(out, "  Expander          %08x%08x  port %u, %u phys, behind %s%s\n",
                     d->sasAddrHi, d->sasAddrLo,
                     d->pPortContext != nullptr ? d->pPortContext->portIndex : 0,
                     d->numberOfPhys, parent.c_str(),
                     e->routeTableFlags & 1 ? ", route table configured by the driver" : "");
        std::string routing;
        // The phy count is a value in the device record, so the size of the attribute array bounds
        // the loop as well. The route-index loop below does the same with its own array.
        for (u32 i = 0; i < d->numberOfPhys && i < DFL_ARRAY_SIZE(e->routingAttribute); i++) {
            const char* letters = "DST";
            // The attribute indexes the letters: 0, 0, 2, 1 on a discovered expander prints DDTS.
            // Values from 3 up, and every phy of an expander not yet discovered, print as a dash,
            // which also keeps the index inside the string.
            routing += e->routingAttribute[i] < 3 && e->discovered ? letters[e->routingAttribute[i]]
                                                                   : '-';
        }
        std::fprintf(out, "                    routing %s\n", routing.c_str());
        u32 written = 0;
        std::string perPhy;
        for (u32 i = 0; i < d->numberOfPhys && i < DFL_ARRAY_SIZE(e->routingIndex); i++) {
            // Each phy's route index serves as the number of entries written for it, and phys with
            // none are left out. Indexes 0, 3, 0, 2 print as a total of 5, then phy 1:3 and phy
            // 3:2.
            if (e->routingIndex[i] != 0) {
                written += e->routingIndex[i];
                perPhy += " phy " + std::to_string(i) + ":" + std::to_string(e->routingIndex[i]);
            }
        }
        std::fprintf(out, "                    route entries written %u%s\n", written,
                     perPhy.c_str());
    }
}

// Names the link-rate codes as SAS numbers them. Any other code, including 0 for a rate not known,
// prints as a dash.
static const char* linkRateName(u32 code) {
    switch (code) {
        case 8:
            return "1.5 Gb/s";
        case 9:
            return "3 Gb/s";
        case 10:
            return "6 Gb/s";
        default:
            return "-";
    }
}

// Tests one card flag and changes nothing, so it can be called repeatedly while virtual time runs.
// A missing extension counts as a closed gate.
bool HBASIM_GATE_OPEN(standin::Adapter& adapter) {
    const Card_t* pCard = static_cast<const Card_t*>(adapter.extension());
    return pCard != nullptr && (pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0;
}

// Prints the topology from the phys outward: phys, ports, expanders, then the spin-up sweep. It
// uses the extension without the null test HBASIM_GATE_OPEN makes, so it needs a claimed adapter.
void HBASIM_PRINT_DOMAIN(FILE* out, standin::Adapter& adapter) {
    Card_t* pCard = static_cast<Card_t*>(adapter.extension());
    const SasataMgr_t& sasata = pCard->root.sasataMgr;
    std::fprintf(out, "Adapter %u: card-table slot %u, card flags 0x%04x\n", adapter.index,
                 pCard->cardIndex, pCard->cardFlags);
    std::fprintf(out, "  Phys              phy  state  link      port  attached SAS address\n");
    for (u32 i = 0; i < DFL_MAX_PHYS; i++) {
        const Phy_t& phy = sasata.phys[i];
        const Port_t* pPort = phy.pPort;
        // Rate and address are read from the port, so a phy that is up but has not joined a port
        // is shown as down too.
        if (!phy.phyUp || pPort == nullptr) {
            std::fprintf(out, "                    %u    down   -         -     -\n", i);
            continue;
        }
        std::fprintf(out, "                    %u    up     %-9s %-5u %08x%08x\n", i,
                     linkRateName(pPort->linkRate), pPort->portIndex, pPort->sasRemoteAddressHi,
                     pPort->sasRemoteAddressLo);
    }
    unsigned ports = 0;
    // One row per valid port, however many phys it has: a wide port of four phys fills four phy
    // rows above with the same port number, but one row here.
    for (const Port_t& port : sasata.habPorts) {
        if (!port.valid) {
            continue;
        }
        ports++;
        // The driver's port index and the controller's port id are separate numbers, so both are
        // shown. A discovery state other than completed or started prints as idle, and an option
        // other than dynamic as full.
        std::fprintf(out,
                     "  Port %u            controller port id %u, state 0x%x, %s, discovery %s "
                     "(%s run), attached %08x%08x\n",
                     port.portIndex, port.portId, port.portState, linkRateName(port.linkRate),
                     port.discoveryState == DFL_DISCOVERY_STATE_COMPLETED ? "completed"
                     : port.discoveryState == DFL_DISCOVERY_STATE_STARTED ? "running"
                                                                          : "idle",
                     port.discoveryOption == DFL_DISCOVERY_OPTION_DYNAMIC ? "dynamic" : "full",
                     port.sasRemoteAddressHi, port.sasRemoteAddressLo);
    }
    if (ports == 0) {
        std::fprintf(out, "  Ports             none: no phy has a link\n");
    }
    printExpanders(out, sasata);
    const DevmapMgr_t& map = pCard->root.devmapMgr;
    if (map.allDeviceReady) {
        // The string built for the sweep count is a temporary that lives until the end of this
        // statement, so its c_str() is still valid while fprintf reads it. Storing that pointer
        // for later use would leave it dangling.
        std::fprintf(out, "  Spin-up sweep     done%s\n",
                     map.readySweeps == 0 ? ": every mapped SAS target ready"
                                          : (", after " + std::to_string(map.readySweeps) +
                                             " sweep(s) that left a target unready")
                                                .c_str());
    } else {
        std::fprintf(out, "  Spin-up sweep     not done\n");
    }
}

// Walks the map by path and then by target, so the devices come back in that order. The numbers
// are copied and kind points to a string literal, so the result stays usable after the map
// changes.
std::vector<MappedDevice> HBASIM_DEVICE_MAP(standin::Adapter& adapter) {
    std::vector<MappedDevice> devices;
    Card_t* pCard = static_cast<Card_t*>(adapter.extension());
    const DevmapMgr_t& map = pCard->root.devmapMgr;
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            const Target_t& slot = map.targetMap[p][t];
            // Both tests are needed: the device is dereferenced just below, and a slot that is not
            // valid is left out even when it still has a device pointer.
            if (!slot.valid || slot.pDevice == nullptr) {
                continue;
            }
            const Device_t& d = *slot.pDevice;
            MappedDevice m;
            // The address is taken from the slot's own fields, not from the loop indexes, which
            // only locate the slot.
            m.path = slot.pathId;
            m.target = slot.targetId;
            m.lun = slot.lun;
            // Whatever is not marked as a SAS device is reported as SATA, so a further device type
            // would need its own case here.
            m.kind = d.deviceType == DFL_DEVICE_TYPE_SAS ? "SAS" : "SATA";
            m.address = static_cast<uint64_t>(d.sasAddrHi) << 32 | d.sasAddrLo;
            m.handle = d.registeredDeviceId;
            devices.push_back(m);
        }
    }
    return devices;
}

} // namespace hbasim
