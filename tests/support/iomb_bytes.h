// Little-endian words and the elements the model consumed, byte by byte:
// what the tests of commands and answers build and read.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "model/queues.h"

namespace hbatest {

// The words as they lie in a message, least significant byte first.
inline std::vector<uint8_t> wordBytes(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int b = 0; b < 4; b++) {
            bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
        }
    }
    return bytes;
}

// A 60-byte payload starting with the words, the rest zero.
inline std::vector<uint8_t> iombPayload(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> payload = wordBytes(list);
    payload.resize(60, 0);
    return payload;
}

// Writes a word, least significant byte first, at a byte offset of a payload.
inline void putWord(std::vector<uint8_t>& payload, size_t offset, uint32_t value) {
    for (int b = 0; b < 4; b++) {
        payload[offset + b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

inline std::vector<uint8_t> le(uint32_t v) {
    return wordBytes({v});
}

// Header and payload word n of an element the model consumed.
inline uint32_t header(const model::ElementRecord& e) {
    uint32_t h;
    std::memcpy(&h, e.bytes.data(), 4);
    return h;
}
inline uint32_t payloadWord(const model::ElementRecord& e, unsigned n) {
    uint32_t w;
    std::memcpy(&w, e.bytes.data() + 4 + 4 * n, 4);
    return w;
}
inline std::vector<uint8_t> payloadBytes(const model::ElementRecord& e, unsigned from,
                                         unsigned count) {
    return std::vector<uint8_t>(e.bytes.begin() + 4 + from, e.bytes.begin() + 4 + from + count);
}

// The elements among `consumed` that carry an inbound opcode, oldest first.
inline std::vector<const model::ElementRecord*>
withOpcode(const std::deque<model::ElementRecord>& consumed, uint16_t opcode) {
    std::vector<const model::ElementRecord*> out;
    for (const model::ElementRecord& e : consumed) {
        if ((header(e) & 0xFFF) == opcode) {
            out.push_back(&e);
        }
    }
    return out;
}

} // namespace hbatest
