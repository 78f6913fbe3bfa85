// Small helpers shared by the model's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace model {
namespace util {

inline std::string hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Word n of a little-endian byte string, 0 past its end.
inline uint32_t word(const std::vector<uint8_t>& bytes, size_t n) {
    return 4 * n + 4 <= bytes.size() ? get32(bytes.data() + 4 * n) : 0;
}

inline void setWord(std::vector<uint8_t>& bytes, size_t n, uint32_t v) {
    if (bytes.size() < 4 * n + 4) {
        bytes.resize(4 * n + 4, 0);
    }
    put32(bytes.data() + 4 * n, v);
}

} // namespace util
} // namespace model
