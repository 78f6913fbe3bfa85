// 4 KiB READs through the stand-in, the driver and the controller model, at
// queue depth 1 and 32, against one disk the driver found by itself.
//
//   read_bench [--disk KIND] [--ios N] [--trace FILE] [--depth D]...
//   read_bench --disks
//
// Prints I/Os per second of driver plus model plus stand-in on one core
// (wall clock). --disks lists the kinds of disk it can read from, one a
// line ("sas" by default); bench/callgrind.sh runs each of them. --trace
// writes the event trace of the runs (the format of hbasim --trace). Run under
// callgrind with bench/callgrind.sh for the driver's instructions per I/O:
// the measured loop is bracketed with callgrind's client requests, so only
// it is counted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr uint32_t kBlock = 4096;

// A kind of disk to read from: how it is attached to the domain.
struct DiskKind {
    const char* name;
    void (*attach)(model::Topology& topology);
};

const DiskKind kDiskKinds[] = {
    {"sas", [](model::Topology& t) { t.attachSasDisk(0, 0x5000C50000B00001ull); }},
    // A directly attached SATA disk with NCQ: reads become READ FPDMA QUEUED.
    {"sata", [](model::Topology& t) { t.attachSataDisk(0); }},
};

const DiskKind* findDiskKind(const std::string& name) {
    for (const DiskKind& kind : kDiskKinds) {
        if (name == kind.name) {
            return &kind;
        }
    }
    return nullptr;
}

struct Bench {
    standin::PortDriver pd;
    std::unique_ptr<model::Controller> controller;
    standin::Adapter* adapter = nullptr;
    UCHAR path = 0, target = 0;

    bool up(const DiskKind& kind) {
        model::ControllerConfig config;
        kind.attach(config.topology);
        controller = std::make_unique<model::Controller>(config, pd.clock(), pd.trace());
        pd.addDevice(controller.get(), config.bus, config.slot);
        if (pd.loadDriver(DriverEntry, false) != STATUS_SUCCESS) {
            return false;
        }
        adapter = pd.adapters()[0].get();
        if (pd.findAdapter(*adapter) != SP_RETURN_FOUND || !pd.initializeAdapter(*adapter)) {
            return false;
        }
        auto ready = [this] {
            return findDisk() &&
                   (static_cast<Card_t*>(adapter->extension())->cardFlags & CARD_FLAG_CAN_SEND_IO);
        };
        for (int i = 0; i < 300 && !ready(); i++) {
            pd.runFor(100000);
        }
        return ready();
    }

    bool findDisk() {
        Card_t* pCard = static_cast<Card_t*>(adapter->extension());
        for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
            for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
                const Target_t& slot = pCard->root.devmapMgr.targetMap[p][t];
                if (slot.valid && slot.pDevice != nullptr) {
                    path = slot.pathId;
                    target = slot.targetId;
                    return true;
                }
            }
        }
        return false;
    }

    standin::SrbRecord& newRead(uint64_t lba) {
        standin::SrbRecord& r = pd.newSrb(*adapter, SRB_FUNCTION_EXECUTE_SCSI, kBlock, 18);
        r.srb.PathId = path;
        r.srb.TargetId = target;
        r.srb.SrbFlags = SRB_FLAGS_DATA_IN;
        setLba(r, lba);
        return r;
    }

    static void setLba(standin::SrbRecord& r, uint64_t lba) {
        uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}; // READ(10), 8 x 512 bytes
        for (int i = 0; i < 4; i++) {
            cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        }
        r.srb.CdbLength = 10;
        std::memcpy(r.srb.Cdb, cdb, sizeof(cdb));
    }

    // Keeps `depth` reads outstanding until `ios` have completed. False when
    // any completed with anything but success.
    bool run(unsigned depth, unsigned ios, double* seconds) {
        std::vector<standin::SrbRecord*> slots;
        for (unsigned i = 0; i < depth; i++) {
            slots.push_back(&newRead(i * 8));
        }
        std::vector<bool> inFlight(depth, true);
        unsigned started = 0, done = 0;
        bool ok = true;
        auto t0 = std::chrono::steady_clock::now();
        for (standin::SrbRecord* r : slots) {
            pd.startSrb(*r);
            started++;
        }
        while (done < ios) {
            pd.runFor(1);
            for (unsigned i = 0; i < depth; i++) {
                standin::SrbRecord* r = slots[i];
                if (!inFlight[i] || !r->completed()) {
                    continue;
                }
                done++;
                ok = ok && r->srb.SrbStatus == SRB_STATUS_SUCCESS;
                inFlight[i] = started < ios;
                if (inFlight[i]) {
                    pd.recycleSrb(*r);
                    setLba(*r, (started % 100000) * 8);
                    pd.startSrb(*r);
                    started++;
                }
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        *seconds = std::chrono::duration<double>(t1 - t0).count();
        return ok;
    }
};

} // namespace

int main(int argc, char** argv) {
    unsigned ios = 20000;
    std::vector<unsigned> depths;
    const DiskKind* kind = &kDiskKinds[0];
    const char* tracePath = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--disks") {
            for (const DiskKind& k : kDiskKinds) {
                std::printf("%s\n", k.name);
            }
            return 0;
        }
        if (arg == "--disk" && i + 1 < argc) {
            kind = findDiskKind(argv[++i]);
            if (kind == nullptr) {
                std::fprintf(stderr, "read_bench: no disk kind %s (see --disks)\n", argv[i]);
                return 2;
            }
        } else if (arg == "--trace" && i + 1 < argc) {
            tracePath = argv[++i];
        } else if (arg == "--ios" && i + 1 < argc) {
            ios = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--depth" && i + 1 < argc) {
            depths.push_back(static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)));
        } else {
            std::fprintf(
                stderr, "usage: read_bench [--disk KIND] [--ios N] [--trace FILE] [--depth D]... | "
                        "--disks\n");
            return 2;
        }
    }
    if (depths.empty()) {
        depths = {1, 32};
    }
    FILE* trace = nullptr;
    if (tracePath != nullptr && (trace = std::fopen(tracePath, "w")) == nullptr) {
        std::fprintf(stderr, "read_bench: cannot write %s\n", tracePath);
        return 2;
    }
    for (unsigned depth : depths) {
        if (depth == 0 || depth > 256 || ios < depth) {
            std::fprintf(stderr, "read_bench: depth 1 to 256, and at least that many I/Os\n");
            return 2;
        }
        Bench b;
        b.pd.trace().setFile(trace);
        if (!b.up(*kind)) {
            std::fprintf(stderr, "read_bench: the adapter did not come up with its disk\n");
            return 1;
        }
        double seconds = 0;
        CALLGRIND_ZERO_STATS;
        bool ok = b.run(depth, ios, &seconds);
        std::string dump = "qd" + std::to_string(depth);
        CALLGRIND_DUMP_STATS_AT(dump.c_str());
        b.pd.finish();
        std::printf("%s 4 KiB READ, queue depth %3u: %u I/Os in %.3f s, %.0f I/Os per second%s\n",
                    kind->name, depth, ios, seconds, ios / seconds, ok ? "" : " (FAILURES)");
        if (!ok || !b.pd.verifier().violations().empty() || !b.controller->errors().empty()) {
            std::fprintf(stderr, "read_bench: errors\n%s", b.controller->errors().text().c_str());
            return 1;
        }
    }
    if (trace != nullptr) {
        std::fclose(trace);
    }
    return 0;
}
