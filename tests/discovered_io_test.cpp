// I/O to a SAS disk that discovery found and mapped by itself, and to one
// that is then unplugged: its outstanding requests complete once, as no
// device, and its address no longer takes requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "controller/dfl_opcodes.h"
#include "model/cdb.h"
#include "support/disks.h"

using hbatest::diskAddress;
using hbatest::DiskTest;
using model::rw10;
using standin::SrbRecord;

namespace {

class DiscoveredIoTest : public DiskTest {
  protected:
    void SetUp() override {
        config.domain.autoPortTimeouts = false;
        diskPhys = {2};
        up();
        t = mapDisk(0);
        ASSERT_NE(t, nullptr);
    }
    unsigned commands(uint16_t opcode) { return controller().answers().commands(opcode); }
    Target_t* t = nullptr;
};

TEST_F(DiscoveredIoTest, DiskFoundByDiscoveryTakesWritesAndReadsThemBack) {
    // The slot is discovery's: one registration, under the controller's handle.
    EXPECT_EQ(commands(OPC_INB_DEV_REGIST), 1u);
    Device_t* d = t->pDevice;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->deviceId, 255u);
    const model::DeviceHandle* h = controller().domain().handleOf(diskAddress(0), d->portId);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->registeredDeviceId, h->handle);

    SrbRecord& w = newScsi(t, rw10(0x2A, 100, 8), 8 * 512, false, 3);
    for (size_t i = 0; i < w.data.size(); i++) {
        w.data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::vector<uint8_t> written = w.data;
    run(w);
    ASSERT_TRUE(w.completed());
    EXPECT_EQ(w.srb.SrbStatus, SRB_STATUS_SUCCESS);

    SrbRecord& r = run(newScsi(t, rw10(0x28, 100, 8), 8 * 512, true));
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data, written);
    std::vector<uint8_t> media(8 * 512);
    controller().domain().topology().sasDisks[0].data.read(100 * 512, media.size(), media.data());
    EXPECT_EQ(media, written);
}

TEST_F(DiscoveredIoTest, UnpluggedDiskCompletesItsOutstandingRequestsOnceAsNoDevice) {
    uint64_t address = diskAddress(0);
    controller().ssp().disk(address).holdCompletions = true;
    std::vector<SrbRecord*> outstanding;
    for (uint32_t i = 0; i < 4; i++) {
        outstanding.push_back(&newScsi(t, rw10(0x28, 10 * i, 1), 512, true));
        bench.pd().startSrb(*outstanding.back());
    }
    bench.pd().runFor(1000);
    for (SrbRecord* s : outstanding) {
        ASSERT_FALSE(s->completed());
    }
    EXPECT_EQ(t->numberOutstandingIOs, 4u);

    controller().domain().unplug(2, model::PortState::Invalid);
    bench.pd().runFor(5000);
    EXPECT_EQ(t->valid, 0);
    // Started requests wait on the abort queue; the abort of everything of
    // the device, sent before the device is deregistered, ends them with the
    // flush's status.
    EXPECT_EQ(commands(OPC_INB_SSP_ABORT), 1u);
    for (SrbRecord* s : outstanding) {
        ASSERT_TRUE(s->completed());
        EXPECT_EQ(s->completions, 1u);
        EXPECT_EQ(s->srb.SrbStatus, SRB_STATUS_NO_DEVICE);
    }
    EXPECT_TRUE(dfl_list_empty(&root()->ioMgr.ioAbortQueue));
    EXPECT_EQ(t->numberOutstandingIOs, 0u);

    // The address takes no requests any more.
    SrbRecord& late = run(newScsi(t, rw10(0x28, 0, 1), 512, true));
    ASSERT_TRUE(late.completed());
    EXPECT_EQ(late.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    bench.pd().runFor(100000);
    for (SrbRecord* s : outstanding) {
        EXPECT_EQ(s->completions, 1u) << "late answers complete nothing again";
    }
}

} // namespace
