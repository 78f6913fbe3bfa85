// SATA disks found by the driver: an adapter brought up on a topology of
// directly attached SATA disks (identified and mapped by discovery), and
// SCSI requests to them as SRBs, with views of the SATA commands the
// controller took and of the disks' ATA state.
//
// Header-only, so that the crash-dump tests compile it against the dump
// build's records (include it after `using namespace dfl_dump;` there).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "dfl_device.h"
#include "dfl_target.h"
#include "model/sata_answer.h"
#include "support/domain.h"
#include "support/scsi_srb.h"

namespace hbatest {

class SataTest : public DomainTest {
  protected:
    // SATA disks to attach before up(), one per entry, on that phy, with the
    // template each gets.
    struct Disk {
        unsigned phy;
        model::SataDisk disk;
    };
    std::vector<Disk> disks;

    static model::SataDisk sataDisk(bool ncq = true, bool lba48 = true, bool dma = true) {
        model::SataDisk d;
        d.ncq = ncq;
        d.lba48 = lba48;
        d.dma = dma;
        d.sectors = 0x100000;
        d.serial = "SN0001";
        d.model = "HBASIM SATA MODEL";
        return d;
    }
    void addDisk(unsigned phy, model::SataDisk d) { disks.push_back({phy, std::move(d)}); }

    // Brings the adapter up with the disks attached; they are identified
    // and mapped by the time the first-load gate opens.
    // `arrange` runs on the controller model before the driver is loaded.
    void upSata(bool dump = false, std::function<void(model::Controller&)> arrange = {}) {
        for (const Disk& d : disks) {
            model::NodeRef n = config.topology.add(d.disk);
            ASSERT_TRUE(config.topology.attach(d.phy, 1, n));
        }
        if (debugLevel != 0) {
            bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
        }
        model::Controller& c = bench.addController(config);
        if (arrange) {
            arrange(c);
        }
        ASSERT_TRUE(bench.bringUp(dump));
        runUntilGateOpens(40);
        ASSERT_TRUE(gateOpen());
    }

    model::SataTargets& sata() { return controller().sata(); }
    // Releases disk k's held command while inbound queue 0 looks full, so
    // that the command its answer makes the driver post next cannot go.
    void releaseWithInboundQueueFull(unsigned k) {
        InboundQueue_t& q = root()->commMgr.inboundQueue[0];
        u32 real = *q.pCIShadow;
        *q.pCIShadow = (q.producerIdx + 1) % q.elementNum;
        sata().release(k);
        run(2000);
        *q.pCIShadow = real;
    }
    model::SataDisk& media(unsigned k) {
        return controller().domain().mutableTopology().sataDisks.at(k);
    }
    // The device record and slot of disk k, by its phy.
    Device_t* sataDevice(unsigned k) {
        for (Device_t* d : devices()) {
            if (d->deviceType == DFL_DEVICE_TYPE_SATA && d->attachedPhyId == disks.at(k).phy) {
                return d;
            }
        }
        return nullptr;
    }
    Target_t* slot(unsigned k) {
        Device_t* d = sataDevice(k);
        return d != nullptr ? d->pTarget : nullptr;
    }
    uint32_t handle(unsigned k) {
        Device_t* d = sataDevice(k);
        return d != nullptr ? d->registeredDeviceId : 0;
    }

    standin::SrbRecord& newScsi(const Target_t* t, std::vector<uint8_t> cdb, uint32_t length,
                                bool dataIn, unsigned fragments = 1, uint32_t senseLength = 32) {
        return newScsiSrb(bench, t, std::move(cdb), length, dataIn, fragments, senseLength);
    }
    standin::SrbRecord& runSrb(standin::SrbRecord& r, uint64_t limitUs = 2000000) {
        bench.pd().startSrb(r);
        waitForSrb(bench, r, limitUs);
        return r;
    }
    void waitFor(standin::SrbRecord& r, uint64_t limitUs = 2000000) {
        waitForSrb(bench, r, limitUs);
    }
    // A command to disk k, run to its end.
    standin::SrbRecord& scsi(unsigned k, std::vector<uint8_t> cdb, uint32_t length = 0,
                             bool dataIn = true) {
        return runSrb(newScsi(slot(k), std::move(cdb), length, dataIn));
    }

    // The SATA commands the controller consumed since the mark.
    std::vector<model::ElementRecord> sataStarts() { return consumed(23); }
    size_t mark() { return controller().sata().commands().size(); }
    std::vector<model::SataCommandRecord> commandsSince(size_t from) {
        const auto& all = controller().sata().commands();
        return std::vector<model::SataCommandRecord>(all.begin() + static_cast<long>(from),
                                                     all.end());
    }
    static std::vector<uint8_t> sense(const standin::SrbRecord& r) {
        return std::vector<uint8_t>(r.sense.begin(), r.sense.begin() + r.srb.SenseInfoBufferLength);
    }
    // Key, ASC and ASCQ of a CHECK CONDITION answer, as key << 16 | asc << 8 | ascq.
    static uint32_t senseCode(const standin::SrbRecord& r) {
        if (r.srb.SenseInfoBufferLength < 14) {
            return 0xFFFFFFFF;
        }
        return uint32_t(r.sense[2] & 0xF) << 16 | uint32_t(r.sense[12]) << 8 | r.sense[13];
    }
};

} // namespace hbatest
