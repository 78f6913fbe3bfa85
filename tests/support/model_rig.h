// The controller model driven by a test directly, as the driver would drive
// it (model::HostRig), with what the transport tests of the model share:
// buffers in the rig's host memory, their bytes, the scatter-gather
// elements that point at them, and the registered devices' handles.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "model/host_rig.h"
#include "support/iomb_bytes.h"

namespace hbatest {

// The adapter's own SAS address, on every phy.
constexpr uint64_t kHba = 0x500605B012345600ull;

inline uint32_t be32(uint32_t v) {
    return (v >> 24) | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

// PHY_START as the driver lays it: phy | link word << 8, and its IDENTIFY
// frame (an SSP and SMP initiator at `address`, this phy) with the address
// words least significant byte first.
inline std::vector<uint8_t> phyStart(uint32_t tag, unsigned phy, uint8_t linkWord = 0x37,
                                     uint64_t address = kHba) {
    std::vector<uint8_t> p = wordBytes({tag, phy | uint32_t(linkWord) << 8});
    p.resize(60, 0);
    uint8_t* f = p.data() + 8;
    f[0] = 0x10;
    f[2] = 0x0A;
    for (int b = 0; b < 4; b++) {
        f[12 + b] = static_cast<uint8_t>(address >> (32 + 8 * b));
        f[16 + b] = static_cast<uint8_t>(address >> (8 * b));
    }
    f[20] = static_cast<uint8_t>(phy);
    return p;
}

struct ModelRig {
    explicit ModelRig(const model::ControllerConfig& config) : rig(config) {}

    model::Controller& c() { return rig.c(); }

    // n bytes of host memory, each `fill`.
    uint64_t buffer(size_t n, uint8_t fill = 0) {
        uint64_t a = rig.memory.allocate(n);
        std::memset(rig.memory.at(a, n), fill, n);
        return a;
    }
    std::vector<uint8_t> bytes(uint64_t a, size_t n) {
        const uint8_t* p = rig.memory.at(a, n);
        return std::vector<uint8_t>(p, p + n);
    }
    void fill(uint64_t a, const std::vector<uint8_t>& data) {
        std::memcpy(rig.memory.at(a, data.size()), data.data(), data.size());
    }
    // The element of one buffer.
    static std::array<uint32_t, 4> direct(uint64_t a, uint32_t n) {
        return {uint32_t(a), uint32_t(a >> 32), n, 0};
    }
    // A table of the fragments in host memory (with these extension words),
    // and the element pointing at it.
    std::array<uint32_t, 4> table(const std::vector<std::pair<uint64_t, uint32_t>>& fragments,
                                  std::vector<uint32_t> extensions = {}) {
        uint64_t t = buffer(16 * fragments.size());
        for (size_t k = 0; k < fragments.size(); k++) {
            uint32_t x = k < extensions.size() ? extensions[k] : 0;
            std::vector<uint8_t> e =
                wordBytes({uint32_t(fragments[k].first), uint32_t(fragments[k].first >> 32),
                           fragments[k].second, x});
            fill(t + 16 * k, e);
        }
        return {uint32_t(t), uint32_t(t >> 32), uint32_t(fragments.size()), 0x80000000u};
    }
    // A data command whose element is unset gets a direct buffer of its
    // length, each byte `fill`: the buffer's address, 0 when none was made.
    uint64_t bufferFor(std::array<uint32_t, 4>& sgl, uint32_t length, uint8_t fill) {
        if (length == 0 || sgl[2] != 0) {
            return 0;
        }
        uint64_t a = buffer(length, fill);
        sgl = direct(a, length);
        return a;
    }
    // Lets time pass; every message that came, in order.
    std::vector<model::TakenMessage> run(uint64_t us = 1000) {
        rig.stall(us);
        return rig.drain(0);
    }
    // Lets time pass; the one message that came, which carries `opcode` (an
    // empty message when none came).
    model::TakenMessage onlyMessage(uint16_t opcode) {
        std::vector<model::TakenMessage> m = run();
        EXPECT_EQ(m.size(), 1u);
        if (m.empty()) {
            return model::TakenMessage{};
        }
        EXPECT_EQ(m[0].opcode, opcode);
        return m[0];
    }

    model::HostRig rig;
    std::vector<uint32_t> handles;
};

} // namespace hbatest
