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
