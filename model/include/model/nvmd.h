// The controller's non-volatile memory devices as GET_NVMD_DATA reads
// them: TWI devices by bus and address, the SEEPROM, the two fatal-error
// dump stores and the expansion ROM, each a byte array that tests fill and
// read back.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace model {

class AnswerContext;
class Controller;

constexpr uint16_t kInboundGetNvmdData = 40;
constexpr uint16_t kOutboundGetNvmdData = 35;

// NVMD device types of word 1 bits 0-3.
namespace nvmd {
constexpr uint32_t kTwi = 0;
constexpr uint32_t kSeeprom = 1;
constexpr uint32_t kType4 = 4;
constexpr uint32_t kAap1Dump = 5;
constexpr uint32_t kIopDump = 6;
constexpr uint32_t kExpansionRom = 7;
// The model's answer statuses (bits 0-15 of word 2) for what it cannot read.
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusNoDevice = 0x0003;
constexpr uint32_t kStatusOutOfRange = 0x0004;
} // namespace nvmd

struct NvmdStores {
    std::map<uint32_t, std::vector<uint8_t>> twi; // by bus << 8 | address
    std::vector<uint8_t> seeprom;
    std::vector<uint8_t> aap1Dump;
    std::vector<uint8_t> iopDump;
    std::vector<uint8_t> expansionRom;
    std::vector<uint8_t>& twiDevice(unsigned bus, unsigned address) {
        return twi[bus << 8 | address];
    }
};

// What GET_NVMD_DATA asked for, as decoded.
struct NvmdRead {
    uint32_t tag = 0;
    bool indirect = false;
    uint32_t type = 0;
    uint32_t twiAddress = 0, twiBus = 0, twiPageSize = 0, twiAddressSize = 0;
    uint32_t offset = 0;
    uint32_t directLength = 0;
    uint64_t dmaAddress = 0;
    uint32_t length = 0;
};

class Nvmd {
  public:
    explicit Nvmd(Controller& controller);
    NvmdStores& stores() { return stores_; }
    // Every read the firmware took, in order.
    const std::vector<NvmdRead>& reads() const { return reads_; }

  private:
    void get(AnswerContext& ctx);
    const std::vector<uint8_t>* store(const NvmdRead& read);

    Controller& c_;
    NvmdStores stores_;
    std::vector<NvmdRead> reads_;
};

} // namespace model
