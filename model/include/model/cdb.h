// Command blocks the initiator side builds: READ and WRITE in their 10- and
// 16-byte forms, big-endian as SBC lays them out.
#pragma once

#include <cstdint>
#include <vector>

namespace model {

inline std::vector<uint8_t> rw10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    return {opcode,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

inline std::vector<uint8_t> rw16(uint8_t opcode, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = opcode;
    for (int i = 0; i < 8; i++) {
        cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; i++) {
        cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    }
    return cdb;
}

} // namespace model
