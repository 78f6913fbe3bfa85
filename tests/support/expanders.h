// Expander trees behind the adapter, built in the model's topology before
// the adapter comes up, and views of what the expanders were asked (the
// SMP requests the model took, in order) and of the route tables written.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/cdb.h"
#include "standin/port_driver.h"
#include "support/domain.h"

namespace hbatest {

inline uint64_t expanderAddress(unsigned n) {
    return 0x500605B000000000ull + 0x100 * (n + 1);
}

// The names the expander trees of the tests give their nodes: the root
// expander R, the expanders A, B and C below it, the SAS disks D1 to D4.
namespace tree {
const uint64_t kRoot = expanderAddress(0);
const uint64_t kA = expanderAddress(1);
const uint64_t kB = expanderAddress(2);
const uint64_t kC = expanderAddress(3);
const uint64_t kD1 = sasAddress(1);
const uint64_t kD2 = sasAddress(2);
const uint64_t kD3 = sasAddress(3);
const uint64_t kD4 = sasAddress(4);
} // namespace tree

class ExpanderTest : public DomainTest {
  protected:
    // up(), with the model's knobs set by `knobs` before the driver starts.
    template <typename Knobs>
    void upWith(Knobs knobs, unsigned ticks = 40) {
        bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
        bench.addController(config);
        controller().smp().knobs().broadcastOnPhyReset = phyResetBroadcasts;
        knobs(controller());
        ASSERT_TRUE(bench.bringUp(false));
        runUntilGateOpens(ticks);
    }
    void up(bool dump = false, unsigned ticks = 20) {
        ASSERT_FALSE(dump);
        upWith([](model::Controller&) {}, ticks);
    }
    // Whether a phy reset through an expander ends in its broadcast, and so
    // in another discovery run. Off, a test sees one run's requests.
    bool phyResetBroadcasts = false;
    // An expander on controller phys first .. first+count-1, its phys from 0.
    model::NodeRef rootExpander(uint64_t address, unsigned phys = 12, unsigned first = 0,
                                unsigned count = 1) {
        return config.topology.attachExpander(first, count, address, phys);
    }
    // Table routes configured from outside, `indexes` entries per phy.
    void configurable(model::NodeRef e, uint16_t indexes = 64) {
        config.topology.expanders[e.index].configurable = true;
        config.topology.expanders[e.index].routeIndexes = indexes;
    }
    // An expander behind `parent` on its phys first .. first+count-1
    // (routed `routing` there), its own phys from `uplink` facing it.
    model::NodeRef childExpander(model::NodeRef parent, unsigned first, uint64_t address,
                                 unsigned phys = 12, unsigned count = 1,
                                 uint8_t routing = model::kRouteTable, uint8_t uplink = 0) {
        model::Expander e;
        e.address = address;
        e.phys.resize(phys);
        model::NodeRef n = config.topology.add(e);
        EXPECT_TRUE(config.topology.attachBehind(parent.index, first, count, n, uplink,
                                                 model::kAllRates, routing));
        return n;
    }
    model::NodeRef sasDiskBehind(model::NodeRef parent, unsigned phy, uint64_t address) {
        model::SasDisk d;
        d.address = address;
        model::NodeRef n = config.topology.add(d);
        EXPECT_TRUE(config.topology.attachBehind(parent.index, phy, 1, n));
        return n;
    }
    model::NodeRef sataDiskBehind(model::NodeRef parent, unsigned phy, uint64_t address) {
        model::SataDisk d;
        d.address = address;
        model::NodeRef n = config.topology.add(d);
        EXPECT_TRUE(config.topology.attachBehind(parent.index, phy, 1, n));
        return n;
    }

    // The SMP requests the expanders took, as "RG e", "D e.phy", "RPS e.phy",
    // "CRI e.phy=address", "PC e.phy", with e the expander's address's last
    // byte pair.
    std::vector<std::string> smpLog() {
        std::vector<std::string> out;
        for (const model::SmpRecord& r : controller().smp().requests()) {
            out.push_back(describe(r));
        }
        return out;
    }
    // The requests of one function (and phy) the expanders took, in order.
    std::vector<model::SmpRecord> taken(uint8_t function, int phy = -1) {
        std::vector<model::SmpRecord> out;
        for (const model::SmpRecord& r : controller().smp().requests()) {
            if (r.function == function && (phy < 0 || r.phy == phy)) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The address a CONFIGURE ROUTE INFORMATION request writes (bytes 16 to
    // 23, big-endian); 0 for any other request.
    static uint64_t routedAddress(const model::SmpRecord& r) {
        uint64_t a = 0;
        for (unsigned i = 16; r.function == 0x90 && i < 24 && i < r.frame.size(); i++) {
            a = a << 8 | r.frame[i];
        }
        return a;
    }
    static std::string describe(const model::SmpRecord& r) {
        char b[96];
        unsigned e = static_cast<unsigned>(r.expander & 0xFFFF);
        switch (r.function) {
            case 0x00:
                std::snprintf(b, sizeof(b), "RG %x", e);
                break;
            case 0x10:
                std::snprintf(b, sizeof(b), "D %x.%u", e, r.phy);
                break;
            case 0x12:
                std::snprintf(b, sizeof(b), "RPS %x.%u", e, r.phy);
                break;
            case 0x90:
                std::snprintf(b, sizeof(b), "CRI %x.%u=%llx", e, r.phy,
                              static_cast<unsigned long long>(routedAddress(r) & 0xFFFFF));
                break;
            case 0x91:
                std::snprintf(b, sizeof(b), "PC %x.%u", e, r.phy);
                break;
            default:
                std::snprintf(b, sizeof(b), "F%02x %x", r.function, e);
                break;
        }
        return b;
    }
    // A write of one block and its read-back through the port driver, on
    // the slot of the device with this address: true when both succeed and
    // the data comes back.
    bool writeAndReadBack(uint64_t address, uint32_t lba) {
        Device_t* d = device(address);
        if (d == nullptr || d->pTarget == nullptr) {
            return false;
        }
        standin::SrbRecord& w = scsi(d->pTarget, model::rw10(0x2A, lba, 1), 512, false);
        w.data = blockPattern(address);
        if (!finish(w) || w.srb.SrbStatus != SRB_STATUS_SUCCESS) {
            return false;
        }
        return readsBack(address, lba);
    }
    // Whether the block holds what writeAndReadBack wrote there.
    bool readsBack(uint64_t address, uint32_t lba) {
        Device_t* d = device(address);
        if (d == nullptr || d->pTarget == nullptr) {
            return false;
        }
        standin::SrbRecord& r = scsi(d->pTarget, model::rw10(0x28, lba, 1), 512, true);
        return finish(r) && r.srb.SrbStatus == SRB_STATUS_SUCCESS &&
               r.data == blockPattern(address);
    }
    static std::vector<uint8_t> blockPattern(uint64_t address) {
        std::vector<uint8_t> pattern(512);
        for (size_t i = 0; i < pattern.size(); i++) {
            pattern[i] = static_cast<uint8_t>(address + i * 3);
        }
        return pattern;
    }
    standin::SrbRecord& scsi(const Target_t* t, std::vector<uint8_t> cdb, uint32_t length,
                             bool dataIn) {
        standin::SrbRecord& r =
            bench.pd().newSrb(bench.adapter(0), SRB_FUNCTION_EXECUTE_SCSI, length, 32);
        r.srb.PathId = t->pathId;
        r.srb.TargetId = t->targetId;
        r.srb.Lun = t->lun;
        r.srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(r.srb.Cdb, cdb.data(), cdb.size());
        r.srb.SrbFlags = dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        standin::PortDriver::fragment(r, 1);
        return r;
    }
    bool finish(standin::SrbRecord& r) {
        bench.pd().startSrb(r);
        for (unsigned n = 0; n < 400 && !r.completed(); n++) {
            bench.pd().runFor(100000);
        }
        return r.completed();
    }

    // The addresses an expander phy's route table holds, in index order.
    std::vector<uint64_t> routes(uint64_t expander, unsigned phy) {
        std::vector<uint64_t> out;
        for (uint64_t a : controller().smp().routes(expander, phy)) {
            if (a != 0) {
                out.push_back(a);
            }
        }
        return out;
    }
};

} // namespace hbatest
