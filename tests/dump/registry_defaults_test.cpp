// The crash-dump build's configuration: fixed defaults and limits, whatever
// the registry holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dfl_debug.h"
#include "osi_registry.h"
#include "support/bench.h"

using namespace dfl_dump;

namespace {

// The dump column of the configuration record, written out field by field.
DflConfig_t dumpColumn() {
    DflConfig_t c;
    // Zeroing first gives every field not set below, and any padding, a known value, because the
    // comparison covers every byte of the record.
    std::memset(&c, 0, sizeof(c));
    c.LoginWaitTime = 30;
    c.InitialHoldTime = 40;
    c.DeviceRemovalWaitTime = 40;
    c.DebugLevel = 0;
    c.MaxTargets = 256;
    c.UsecsPerTick = 1000000;
    c.MaxActiveIO = 64;
    c.physicalBreaks = 255;
    c.eventLogOptions = 0x33;
    c.NumInboundQueues = 1;
    c.NumOutboundQueues = 1;
    c.IBQueueNumElements = 16;
    c.IBQueueElementSize = 64;
    c.OBQueueNumElements = 16;
    c.OBQueueElementSize = 64;
    c.TraceBufferSize = 1;
    c.TraceDestination = 1;
    c.TraceMask = 0xFFFFFFFF;
    c.EventLogOption1 = 1;
    c.EventLogOption2 = 1;
    c.SystemLog = 1;
    // Only entry 0 is enabled, matching the single outbound queue; any other entries stay 0 from
    // the memset.
    c.OBQueueInterruptEnable[0] = 1;
    c.resetHoldTime = 5;
    c.portRecoveryTime = 20;
    c.aap1EventLogSize = 1;
    c.iopEventLogSize = 1;
    c.interruptVectorInfo = 3;
    for (auto& phy : c.phyParms) {
        // The two halves form 0x1122334455667788, the address the phys start with when the read of
        // the adapter's own address goes unanswered.
        phy.sasAddressHigh = 0x11223344;
        phy.sasAddressLow = 0x55667788;
        phy.LinkRate = 7;
        phy.Mode = 3;
        phy.StpIdleTime = 35;
    }
    c.numPhys = 8;
    c.MaxPorts = 2;
    c.OpenRejectCmdRetries = 128;
    c.OpenRejectDataRetries = 128;
    c.SataHeadOfLineTimeout = 5;
    return c;
}

// Offsets of the bytes where two records differ.
std::string differences(const DflConfig_t& actual, const DflConfig_t& expected) {
    // The comparison runs over raw bytes, so a field missing from dumpColumn() still counts. A
    // MaxTargets of 5 (0x0005) against 256 (0x0100) differs in both low bytes and yields two
    // offsets; an empty string means the records are identical.
    const auto* a = reinterpret_cast<const uint8_t*>(&actual);
    const auto* e = reinterpret_cast<const uint8_t*>(&expected);
    std::string out;
    for (size_t i = 0; i < sizeof(DflConfig_t); i++) {
        if (a[i] != e[i]) {
            out += std::to_string(i) + " ";
        }
    }
    return out;
}

// These globals are separate from the record and need not agree with it: the target count is 64
// while MaxTargets is 256, and gDebgLevel is 3 while DebugLevel is 0.
void expectDumpLimits() {
    EXPECT_EQ(gDumpPortCount, 8u);
    EXPECT_EQ(gDumpDmaChunkSize, 128u);
    EXPECT_EQ(gDumpDmaChunkQuota, 64u);
    EXPECT_EQ(gDumpPathCount, 1u);
    EXPECT_EQ(gDumpTargetCount, 64u);
    EXPECT_EQ(gDumpInboundQueues, 1u);
    EXPECT_EQ(gDumpOutboundQueues, 1u);
    EXPECT_EQ(gDumpHostTagBound, 256u);
    EXPECT_EQ(gDebgLevel, 3u);
}

class DumpConfigTest : public hbatest::DriverTest {};

TEST_F(DumpConfigTest, TheDumpLoadTakesItsOwnDefaultsWhateverTheRegistryHolds) {
    std::string error;
    // Each value here conflicts with the dump column, for example IBQueueNumElements 0x40 (64)
    // against 16, so one that got through would show up as a difference.
    ASSERT_TRUE(bench.pd().registry().loadText(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters]\r\n"
        "\"DebugLevel\"=dword:00000004\r\n"
        "\"MaxTargets\"=dword:00000005\r\n"
        "\"IBQueueNumElements\"=\"0x40\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters\\PhyParms0]"
        "\r\n"
        "\"LinkRate\"=dword:00000001\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters\\"
        "PersistentBinding]\r\n"
        "\"0:1:0\"=\"id\"\r\n",
        &error))
        << error;
    // The fill pattern makes a field that the load leaves unwritten show up as a difference.
    std::memset(&gConfigTemplate, 0xA5, sizeof(gConfigTemplate));
    gDumpTargetCount = 0;
    ASSERT_EQ(bench.load(/*dump=*/true), STATUS_SUCCESS);
    EXPECT_EQ(differences(gConfigTemplate, dumpColumn()), "");
    expectDumpLimits();
    EXPECT_EQ(bench.pd().registry().openHandles(), 0u);
}

TEST(DumpConfig, TheDefaultsReplaceTheWholeRecordAndSetTheLimits) {
    DflConfig_t config;
    std::memset(&config, 0x5A, sizeof(config));
    // No expected limit is 0, so each one must be written by the call below to pass.
    gDumpPortCount = gDumpDmaChunkSize = gDumpDmaChunkQuota = gDumpPathCount = 0;
    gDumpTargetCount = gDumpInboundQueues = gDumpOutboundQueues = gDumpHostTagBound = 0;
    gDebgLevel = 0;
    osi_set_default_config_h(&config);
    EXPECT_EQ(differences(config, dumpColumn()), "");
    expectDumpLimits();
    // The global outlives this test, so the level of 3 is not left behind.
    gDebgLevel = 0;
}

} // namespace
