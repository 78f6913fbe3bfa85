// The crash-dump build has no management protocol: an IO_CONTROL request
// is refused as an invalid request, its buffer untouched, nothing sent.
#include <gtest/gtest.h>

#include <vector>

#include "osi_card.h"
#include "support/bench.h"

using namespace dfl_dump;

namespace {

class DumpMgmtTest : public hbatest::DriverTest {};

TEST_F(DumpMgmtTest, AnIoControlRequestIsAnInvalidRequest) {
    model::ControllerConfig config;
    model::Controller& c = bench.addController(config);
    ASSERT_TRUE(bench.bringUp(true));
    size_t before = c.queues().consumed().size();
    // A well-formed trace read of the normal build's protocol.
    std::vector<uint8_t> payload = {0x34, 0x12, 0, 0, 7, 0, 0, 0, 0x13, 0x10, 0, 0, 0, 0, 0, 0};
    standin::SrbRecord& r =
        bench.pd().newIoControlSrb(bench.adapter(0), "ZOR-SIGN", 0x1234, payload, 4140);
    std::vector<uint8_t> sent = r.data;
    bench.pd().startSrb(r);
    ASSERT_EQ(r.completions, 1u);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.data, sent);
    bench.pd().runFor(10000);
    EXPECT_EQ(c.queues().consumed().size(), before);
}

} // namespace
