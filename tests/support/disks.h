// SAS disks behind a running adapter, in the driver's device map: where
// discovery mapped them, or else mapped by hand the way the registration
// answer maps them (the device record filled from what the phy-up showed,
// registered with the controller through the driver's own builder, and
// bound to a slot of the device map). Then SCSI requests go in as SRBs and
// come back completed.
//
// Header-only, so that the crash-dump tests compile it against the dump
// build's records (include it after `using namespace dfl_dump;` there).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "controller/dfl_commands.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_sasata.h"
#include "io/dfl_io.h"
#include "model/controller.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/scsi_srb.h"

namespace hbatest {

inline uint64_t diskAddress(unsigned n) {
    return 0x5000C50000000000ull + 0x100 * (n + 1);
}

// The local phy operations of one kind the controller was asked for.
inline unsigned phyOperations(model::Domain& domain, uint8_t op) {
    unsigned n = 0;
    for (const model::PhyControlRecord& p : domain.phyControls()) {
        n += p.op == op;
    }
    return n;
}

class DiskTest : public DriverTest {
  protected:
    // SAS disks to attach before up(): one per entry, on that phy.
    std::vector<unsigned> diskPhys = {0};
    model::ControllerConfig config;

    // Brings the adapter up with the disks attached and waits for the
    // first-load gate to open; the disks' links are up by then.
    void up(bool dump = false) {
        for (unsigned i = 0; i < diskPhys.size(); i++) {
            config.topology.attachSasDisk(diskPhys[i], diskAddress(i));
        }
        bench.addController(config);
        ASSERT_TRUE(bench.bringUp(dump));
        for (unsigned n = 0; n < 100 && !canSendIo(); n++) {
            bench.pd().runFor(100000);
        }
        ASSERT_TRUE(canSendIo());
    }

    Card_t* card() { return bench.card<Card_t>(); }
    DflRoot_t* root() { return &card()->root; }
    model::Controller& controller() { return bench.controller(0); }
    bool canSendIo() { return (card()->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0; }

    // The slot of disk i: the one discovery mapped it to, or else a device
    // record from the pool, registered with the controller, bound to a slot.
    Target_t* mapDisk(unsigned i) {
        unsigned phy = diskPhys.at(i);
        uint64_t address = diskAddress(i);
        if (Target_t* t = discoveredSlot(address)) {
            return t;
        }
        model::PhyView view = controller().domain().phy(phy);
        EXPECT_GE(view.portId, 0) << "phy " << phy << " has no port";
        DflRoot_t* pRoot = root();
        DflListEntry_t* pLink = dfl_list_remove_head(&pRoot->sasataMgr.freeDeviceList);
        EXPECT_NE(pLink, nullptr);
        if (pLink == nullptr) {
            return nullptr;
        }
        Device_t* d = DFL_CONTAINER_OF(pLink, Device_t, freeLink);
        fillSasDevice(d, phy, address, static_cast<u8>(view.portId), view.rate);
        dfl_list_insert_tail(&pRoot->sasataMgr.deviceList, &d->deviceListLink);
        d->registeredDeviceId = registerWithController(d);
        d->registered = 1;
        Target_t* t = dfl_devmap_add_to_target(pRoot, d);
        EXPECT_NE(t, nullptr);
        return t;
    }

    // A SCSI request for a slot: the CDB, the data buffer (data in or out)
    // in `fragments` physical pieces, and a sense buffer.
    standin::SrbRecord& newScsi(const Target_t* t, std::vector<uint8_t> cdb, uint32_t length,
                                bool dataIn, unsigned fragments = 1, uint32_t senseLength = 32) {
        return newScsiSrb(bench, t, std::move(cdb), length, dataIn, fragments, senseLength);
    }

    // Starts the request and runs the adapter until it completes (or the
    // time is up).
    standin::SrbRecord& run(standin::SrbRecord& r, uint64_t limitUs = 2000000) {
        bench.pd().startSrb(r);
        waitFor(r, limitUs);
        return r;
    }
    void waitFor(standin::SrbRecord& r, uint64_t limitUs = 2000000) {
        waitForSrb(bench, r, limitUs);
    }

    // The slot discovery gave the device with this address, or NULL.
    Target_t* discoveredSlot(uint64_t address) {
        DflListEntry_t* pHead = &root()->sasataMgr.deviceList;
        for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
            Device_t* d = DFL_CONTAINER_OF(p, Device_t, deviceListLink);
            if ((uint64_t(d->sasAddrHi) << 32 | d->sasAddrLo) == address && d->pTarget != nullptr &&
                d->pTarget->valid) {
                return d->pTarget;
            }
        }
        return nullptr;
    }

  private:
    static void fillSasDevice(Device_t* d, unsigned phy, uint64_t address, u8 portId, u8 rate) {
        std::memset(&d->sasDeviceData, 0, sizeof(d->sasDeviceData));
        d->deviceState = DFL_DEVICE_STATE_OPERATIONAL;
        d->directlyAttached = 1;
        d->deviceType = DFL_DEVICE_TYPE_SAS;
        d->SASSpecDeviceType = 1;
        d->numberOfPhys = 1;
        d->sasDeviceData.targetProtocols = 0x08;
        d->sasDeviceData.sasAddress.sasAddressHi = static_cast<u32>(address >> 32);
        d->sasDeviceData.sasAddress.sasAddressLo = static_cast<u32>(address);
        d->sasDeviceData.phyIdentifier = 0;
        d->sasAddrHi = static_cast<u32>(address >> 32);
        d->sasAddrLo = static_cast<u32>(address);
        d->attachedPhyId = phy;
        d->portId = portId;
        d->inboundQueueNum = 0;
        d->outboundQueueNum = 0;
        d->valid = 1;
        d->targetProtocols = 0x08;
        d->ITNexusTimeOut = 2000;
        d->regDevTypeRate = static_cast<u8>(1u << 4 | model::sasRateCode(rate));
        d->resetCount = 0;
        d->pTarget = nullptr;
        d->pSameDeviceHead = nullptr;
        dfl_list_init(&d->pendingIOs);
        d->numPendingIOs = 0;
    }

    // DEV_REGIST through the driver's builder; the controller's handle is
    // read back from the model, as the registration answer would carry it.
    u32 registerWithController(Device_t* d) {
        DflRoot_t* pRoot = root();
        IORequest_t* pRequest = dfl_io_get_iorequest(pRoot, nullptr);
        EXPECT_NE(pRequest, nullptr);
        pRequest->internalRequest = 1;
        pRequest->requestType = DFL_IO_REQUEST_CMD;
        // The driver's registration answer is not part of this fixture:
        // the answer is taken away from it and the request given back here.
        controller().answers().knobs(22).dropNext++;
        uint64_t address = uint64_t(d->sasAddrHi) << 32 | d->sasAddrLo;
        EXPECT_EQ(dfl_comm_mpi_device_register_cmd(pRoot, d, pRequest->hostTag, 0), 0u);
        bench.pd().runFor(2000);
        dfl_io_put_iorequest(pRoot, pRequest);
        const model::DeviceHandle* h = controller().domain().handleOf(address, d->portId);
        EXPECT_NE(h, nullptr);
        return h ? h->handle : 0;
    }
};

} // namespace hbatest
