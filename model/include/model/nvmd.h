// The controller's non-volatile memory devices: TWI devices by bus and
// address, the SEEPROM, the two fatal-error dump stores and the expansion
// ROM, each a byte array that tests fill and read back, with GET_NVMD_DATA
// reading them and SET_NVMD_DATA writing them; and the firmware flash, which
// takes an image in segments, in order, checks it and writes it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace model {

class AnswerContext;
class Controller;

constexpr uint16_t kInboundGetNvmdData = 40;
constexpr uint16_t kOutboundGetNvmdData = 35;
constexpr uint16_t kInboundSetNvmdData = 41;
constexpr uint16_t kOutboundSetNvmdData = 36;
constexpr uint16_t kInboundFwFlashUpdate = 32;
constexpr uint16_t kOutboundFwFlashUpdate = 20;
// Answers to commands the firmware takes from other hosts' drivers; the
// model posts them only when a test injects them.
constexpr uint16_t kOutboundDevInfo = 19;
constexpr uint16_t kOutboundGetDeviceState = 39;
constexpr uint16_t kOutboundSetDevInfo = 40;

// NVMD device types of word 1 bits 0-3.
namespace nvmd {
constexpr uint32_t kTwi = 0;
constexpr uint32_t kSeeprom = 1;
constexpr uint32_t kType4 = 4;
constexpr uint32_t kAap1Dump = 5;
constexpr uint32_t kIopDump = 6;
constexpr uint32_t kExpansionRom = 7;
// The model's answer statuses (bits 0-15 of word 2) for what it cannot read
// or write.
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusNoDevice = 0x0003;
constexpr uint32_t kStatusOutOfRange = 0x0004;
constexpr uint32_t kStatusReadOnly = 0x0006;    // a write to a dump store
constexpr uint32_t kStatusBadTransfer = 0x0007; // a direct write of a device other than TWI
constexpr uint32_t kStatusWriteFailed = 0x0008; // the writeFails knob

// The TWI devices the adapter carries, on bus 0: the VPD device, which also
// holds the adapter's SAS address block, and the BIOS SAS information.
constexpr unsigned kVpdTwiAddress = 0xA8;
constexpr unsigned kBiosTwiAddress = 0xAE;
constexpr uint32_t kBiosSignature = 0xA55AAA55u;
// The adapter's SAS address when the configuration gives none: one per
// controller instance, and not the driver's built-in default.
constexpr uint64_t kDefaultAdapterSasAddress = 0x5000D0A800A80000ull;
} // namespace nvmd

// FW_FLASH_UPDATE statuses (word 1 of the answer).
namespace flash {
constexpr uint32_t kStatusOk = 0x00;          // segment taken (the image written by its last)
constexpr uint32_t kStatusBadSegment = 0x10;  // length 0, past the image's end, or a total that
                                              // changed, is not a multiple of 4 or exceeds the
                                              // flash
constexpr uint32_t kStatusOutOfOrder = 0x11;  // not where the previous segment ended (nor 0)
constexpr uint32_t kStatusBadChecksum = 0x12; // the image's words do not sum to 0
constexpr uint32_t kStatusWriteFailed = 0x13; // the flash did not take the image
constexpr uint32_t kCapacity = 1u << 20;
} // namespace flash

// A BIOS SAS information block: signature, the disk count, and per disk its
// SAS address, low word first; padded to 256 bytes.
std::vector<uint8_t> biosSasInfoBlock(const std::vector<uint64_t>& disks,
                                      uint32_t signature = nvmd::kBiosSignature);
// The adapter's SAS address block: a non-zero first word, then the address,
// high word first; padded to `length` bytes.
std::vector<uint8_t> sasAddressBlock(uint64_t address, size_t length = 4096);
// A firmware image the flash takes: `length` bytes (a multiple of 4) of a
// pattern from `seed`, whose last word makes the words sum to 0.
std::vector<uint8_t> firmwareImage(size_t length, uint8_t seed = 0);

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

// What SET_NVMD_DATA asked for, as decoded, and the bytes it brought.
struct NvmdWrite {
    uint32_t tag = 0;
    uint32_t word1 = 0;
    bool indirect = false;
    uint32_t type = 0;
    uint32_t twiAddress = 0, twiBus = 0, twiPageSize = 0, twiAddressSize = 0;
    uint32_t offset = 0;
    uint32_t directLength = 0;
    uint32_t setWord = 0; // word 3 of an indirect write
    uint64_t dmaAddress = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    uint32_t status = 0;
};

// One FW_FLASH_UPDATE as the firmware took it.
struct FlashSegment {
    uint32_t tag = 0;
    uint32_t offset = 0; // word 1: where the segment lies in the image
    uint32_t length = 0; // word 2 (and word 13)
    uint32_t total = 0;  // word 3: the whole image's length
    uint64_t dmaAddress = 0;
    std::vector<uint8_t> bytes;
    uint32_t status = 0;
};

struct FlashKnobs {
    bool writeFails = false; // the image's last segment is answered kStatusWriteFailed
    uint32_t capacity = flash::kCapacity;
};

class Nvmd {
  public:
    explicit Nvmd(Controller& controller);
    NvmdStores& stores() { return stores_; }
    // Every read and write the firmware took, in order.
    const std::vector<NvmdRead>& reads() const { return reads_; }
    const std::vector<NvmdWrite>& writes() const { return writes_; }

    // The flash: what it holds (the last image written whole), the segments
    // of the image being received, and every segment taken.
    FlashKnobs& flashKnobs() { return flashKnobs_; }
    const std::vector<uint8_t>& flash() const { return flash_; }
    uint32_t flashReceived() const { return static_cast<uint32_t>(receiving_.size()); }
    unsigned imagesWritten() const { return imagesWritten_; }
    const std::vector<FlashSegment>& segments() const { return segments_; }

  private:
    void get(AnswerContext& ctx);
    void set(AnswerContext& ctx);
    void flashUpdate(AnswerContext& ctx);
    uint32_t takeSegment(const FlashSegment& segment);
    const std::vector<uint8_t>* store(uint32_t type, uint32_t bus, uint32_t address);
    std::vector<uint8_t>* writableStore(uint32_t type, uint32_t bus, uint32_t address);

    Controller& c_;
    NvmdStores stores_;
    std::vector<NvmdRead> reads_;
    std::vector<NvmdWrite> writes_;
    FlashKnobs flashKnobs_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> receiving_; // the image so far
    uint32_t receivingTotal_ = 0;
    unsigned imagesWritten_ = 0;
    std::vector<FlashSegment> segments_;
};

} // namespace model
