// The trace lines the controller model writes for what it consumes, posts
// and raises, in the documented format: decimal virtual time, then the kind
// and its fields in hex without 0x, every byte of an element.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "model/host_rig.h"

using namespace model;

namespace {

// Runs a HostRig with trace capture on, posts an echo element and compares the captured lines with
// the expected text. The helpers split a line into fields and judge its form, or print an
// element's bytes the way the trace does. One test pins exact times, bytes and order for 64-byte
// elements; the other counts fields for larger ones.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) {
        out.push_back(f);
    }
    return out;
}

bool isHex(const std::string& f, size_t width = 0) {
    // Width 0 accepts any length. The empty check is needed because all_of is true for an empty
    // range; capitals are refused.
    return !f.empty() && (width == 0 || f.size() == width) &&
           std::all_of(f.begin(), f.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isDecimal(const std::string& f) {
    return !f.empty() &&
           std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "T MMIO-R|W bar offset value", "T IB|OB queue index b0..b63", "T IRQ vector".
bool wellFormed(const std::string& line) {
    std::vector<std::string> f = fields(line);
    // Splitting swallows repeated spaces, so they are looked for in the line itself. The size
    // check comes first and guards the indexing of f[0] to f[2].
    if (f.size() < 3 || !isDecimal(f[0]) || line.find("  ") != std::string::npos) {
        return false;
    }
    if (f[1] == "MMIO-R" || f[1] == "MMIO-W") {
        return f.size() == 5 && f[2].size() == 1 && f[2][0] >= '0' && f[2][0] <= '3' &&
               isHex(f[3]) && isHex(f[4]);
    }
    if (f[1] == "IB" || f[1] == "OB") {
        // Fits 64-byte elements only: four leading fields and 64 bytes of exactly two digits make
        // 68 fields.
        return f.size() == 4 + 64 && isHex(f[2]) && isHex(f[3]) &&
               std::all_of(f.begin() + 4, f.end(),
                           [](const std::string& b) { return isHex(b, 2); });
    }
    return f[1] == "IRQ" && f.size() == 3 && isHex(f[2]);
}

std::string elementText(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two hex digits and the terminating null need three of the four chars.
    char b[4];
    for (size_t k = 0; k < bytes.size(); k++) {
        std::snprintf(b, sizeof(b), "%02x", bytes[k]);
        text += (k ? " " : "") + std::string(b);
    }
    return text;
}

TEST(ModelTrace, InboundOutboundAndInterruptLinesFollowTheFormat) {
    ControllerConfig config;
    config.interruptMode = InterruptMode::Msix;
    config.queues.inboundLatencyUs = 5;
    config.queues.answerLatencyUs = 10;
    RigQueues queues;
    queues.vector = 10;
    HostRig rig(config, queues);
    ASSERT_EQ(rig.bringUp(), 0);
    // Zero clears the vector's mask bit, so the interrupt can be raised. Done before capture
    // starts, it leaves no line in the trace.
    rig.write(SPC_BAR_MSGU, MSGU_MSIX_VECTOR_CONTROL(10), 0);
    // At 2345 this stalls 655 and reaches 3000; at 3000 exactly it stalls a full 1000.
    rig.stall(1000 - rig.clock.nowUs() % 1000); // a round time
    uint64_t t0 = rig.clock.nowUs();
    rig.trace.setCapture(true);

    std::vector<uint8_t> payload(60);
    for (size_t k = 0; k < payload.size(); k++) {
        payload[k] = static_cast<uint8_t>(0xA0 + k);
    }
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, payload));
    rig.stall(100);

    // Four header bytes and the 60 of payload fill a 64-byte element. The echo must carry the same
    // bytes, so one text serves both lines.
    std::vector<uint8_t> element = {0x01, 0x20, 0x00, 0x81};
    element.insert(element.end(), payload.begin(), payload.end());
    std::vector<std::string> lines;
    for (const std::string& line : rig.trace.lines()) {
        if (line.find("MMIO") == std::string::npos) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 3u);
    // Consumed after the inbound latency of 5, answered 10 later at t0 + 15, with the interrupt at
    // that same time. Vector 10 prints as a.
    EXPECT_EQ(lines[0], std::to_string(t0 + 5) + " IB 0 0 " + elementText(element));
    EXPECT_EQ(lines[1], std::to_string(t0 + 15) + " OB 0 0 " + elementText(element));
    EXPECT_EQ(lines[2], std::to_string(t0 + 15) + " IRQ a");

    // The register accesses in between, as the stand-in writes them.
    for (const std::string& line : rig.trace.lines()) {
        EXPECT_TRUE(wellFormed(line)) << line;
    }
}

TEST(ModelTrace, ElementLinesCarryEveryByteOfLargerElements) {
    RigQueues queues;
    queues.ibSize = 128;
    queues.obSize = 96;
    HostRig rig({}, queues);
    ASSERT_EQ(rig.bringUp(), 0);
    rig.trace.setCapture(true);
    // Four header bytes and 124 of payload fill the 128-byte inbound element; the answer has room
    // for 96.
    ASSERT_TRUE(rig.postInbound(0, kInboundEcho, std::vector<uint8_t>(124, 0x5A)));
    rig.stall(100);
    unsigned ib = 0, ob = 0;
    for (const std::string& line : rig.trace.lines()) {
        size_t n = fields(line).size();
        if (line.find(" IB ") != std::string::npos) {
            EXPECT_EQ(n, 4u + 128u) << line;
            ib++;
        }
        if (line.find(" OB ") != std::string::npos) {
            EXPECT_EQ(n, 4u + 96u) << line;
            ob++;
        }
    }
    // Without these counts the test would pass on a trace holding no element lines at all.
    EXPECT_EQ(ib, 1u);
    EXPECT_EQ(ob, 1u) << "the echo is cut to the answer's element";
}

} // namespace
