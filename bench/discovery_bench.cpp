// Discovery of generated expander trees through the stand-in, the driver
// and the controller model: a root expander on a wide link of four phys,
// its route table configured by the driver, and edge expanders behind
// table-routed phys of the root, each with up to 16 SAS disks.
//
//   discovery_bench [--disks N]...
//
// For each tree it prints the SMP requests the driver sent against the
// minimum the topology needs (one REPORT GENERAL per expander, one DISCOVER
// per expander phy, one REPORT PHY SATA per SATA disk, one CONFIGURE ROUTE
// INFORMATION per address and table-routed phy that must hold it) and the
// devices found. Run under callgrind with bench/discovery_callgrind.sh for
// the driver's own instructions per discovered device: the discovery (from
// the end of HwInitialize to the first-load gate's opening) is bracketed
// with callgrind's client requests, so only it is counted.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "callgrind_marks.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "model/controller.h"
#include "osi_card.h"
#include "osi_entry.h"
#include "standin/port_driver.h"

namespace {

constexpr unsigned kDisksPerEdge = 16;
constexpr unsigned kHostLink = 4;
constexpr uint16_t kSmpRequest = 18;

struct Tree {
    model::Topology topology;
    unsigned expanders = 0;
    unsigned expanderPhys = 0;
    unsigned sataDisks = 0;
    unsigned routes = 0; // address x table-routed phy that must hold it
};

Tree generate(unsigned disks) {
    Tree t;
    unsigned edges = (disks + kDisksPerEdge - 1) / kDisksPerEdge;
    unsigned rootPhys = kHostLink + edges;
    model::NodeRef root = t.topology.attachExpander(0, kHostLink, 0x500605B000010000ull, rootPhys);
    t.topology.expanders[root.index].configurable = true;
    t.topology.expanders[root.index].routeIndexes = 64;
    t.expanders = 1 + edges;
    t.expanderPhys = rootPhys;
    unsigned placed = 0;
    for (unsigned e = 0; e < edges; e++) {
        model::Expander edge;
        edge.address = 0x500605B000020000ull + 0x100 * e;
        edge.phys.resize(1 + kDisksPerEdge);
        model::NodeRef n = t.topology.add(edge);
        t.topology.attachBehind(root.index, kHostLink + e, 1, n, 0, model::kAllRates,
                                model::kRouteTable);
        t.expanderPhys += 1 + kDisksPerEdge;
        for (unsigned i = 0; i < kDisksPerEdge && placed < disks; i++, placed++) {
            model::SasDisk d;
            d.address = 0x5000C50000C00000ull + placed;
            model::NodeRef dn = t.topology.add(d);
            t.topology.attachBehind(n.index, 1 + i, 1, dn);
            t.routes++; // into the root's phy towards the edge
        }
    }
    return t;
}

struct Run {
    standin::PortDriver pd;
    std::unique_ptr<model::Controller> controller;
    standin::Adapter* adapter = nullptr;

    // The driver loaded, the adapter found and initialised: its phys start.
    bool start(const Tree& tree) {
        pd.registry().setDword(
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters",
            "MaxTargets", 512);
        model::ControllerConfig config;
        config.topology = tree.topology;
        controller = std::make_unique<model::Controller>(config, pd.clock(), pd.trace());
        pd.addDevice(controller.get(), config.bus, config.slot);
        if (pd.loadDriver(DriverEntry, false) != STATUS_SUCCESS) {
            return false;
        }
        adapter = pd.adapters()[0].get();
        return pd.findAdapter(*adapter) == SP_RETURN_FOUND && pd.initializeAdapter(*adapter);
    }
    // Discovery, until the first-load gate opens.
    bool discover() {
        for (int i = 0; i < 600 && !gateOpen(); i++) {
            pd.runFor(100000);
        }
        return gateOpen();
    }
    Card_t* card() { return static_cast<Card_t*>(adapter->extension()); }
    bool gateOpen() { return (card()->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0; }
    unsigned mapped() {
        unsigned n = 0;
        for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
            for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
                n += card()->root.devmapMgr.targetMap[p][t].valid ? 1 : 0;
            }
        }
        return n;
    }
    unsigned devices() {
        unsigned n = 0;
        const DflListEntry_t* pHead = &card()->root.sasataMgr.deviceList;
        for (const DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
            n++;
        }
        return n;
    }
    unsigned smpSent() {
        unsigned n = 0;
        for (const model::ElementRecord& e : controller->queues().consumed()) {
            n += (e.bytes[0] | (e.bytes[1] & 0xF) << 8) == kSmpRequest ? 1 : 0;
        }
        return n;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> sizes;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--disks" && i + 1 < argc) {
            sizes.push_back(static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)));
        } else {
            std::fprintf(stderr, "usage: discovery_bench [--disks N]...\n");
            return 2;
        }
    }
    if (sizes.empty()) {
        sizes = {16, 64, 256};
    }
    int status = 0;
    for (unsigned disks : sizes) {
        if (disks == 0 || disks > 256) {
            std::fprintf(stderr, "discovery_bench: 1 to 256 disks\n");
            return 2;
        }
        Tree tree = generate(disks);
        unsigned minimum = tree.expanders + tree.expanderPhys + tree.sataDisks + tree.routes;
        Run run;
        bool up = run.start(tree);
        CALLGRIND_ZERO_STATS;
        up = up && run.discover();
        std::string dump = "disks" + std::to_string(disks);
        CALLGRIND_DUMP_STATS_AT(dump.c_str());
        unsigned sent = run.smpSent();
        std::printf("%3u disks: %u expanders, %u devices found, %u mapped; SMP requests %u, "
                    "minimum %u, ratio %.2f%s\n",
                    disks, tree.expanders, run.devices(), run.mapped(), sent, minimum,
                    minimum != 0 ? static_cast<double>(sent) / minimum : 0.0,
                    up && run.mapped() == disks ? "" : " (INCOMPLETE)");
        run.pd.finish();
        if (!up || run.mapped() != disks || !run.pd.verifier().violations().empty() ||
            !run.controller->errors().empty()) {
            std::fprintf(stderr, "discovery_bench: errors\n%s",
                         run.controller->errors().text().c_str());
            status = 1;
        }
    }
    return status;
}
