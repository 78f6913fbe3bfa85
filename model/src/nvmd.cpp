#include "model/nvmd.h"

#include "model/controller.h"
#include "util.h"

namespace model {

namespace {

// The TWI device the adapter keeps its VPD in, and its default size.
constexpr unsigned kVpdTwiAddress = 0xA8;
constexpr size_t kVpdBytes = 4096;

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

} // namespace

Nvmd::Nvmd(Controller& controller) : c_(controller) {
    stores_.twiDevice(0, kVpdTwiAddress) = pattern(kVpdBytes, 0x56);
    c_.answers().add(kInboundGetNvmdData, "GET_NVMD_DATA",
                     [this](AnswerContext& ctx) { get(ctx); });
}

const std::vector<uint8_t>* Nvmd::store(const NvmdRead& read) {
    switch (read.type) {
        case nvmd::kTwi: {
            auto it = stores_.twi.find(read.twiBus << 8 | read.twiAddress);
            return it == stores_.twi.end() ? nullptr : &it->second;
        }
        case nvmd::kSeeprom:
            return &stores_.seeprom;
        case nvmd::kAap1Dump:
            return &stores_.aap1Dump;
        case nvmd::kIopDump:
            return &stores_.iopDump;
        case nvmd::kExpansionRom:
            return &stores_.expansionRom;
        default:
            return nullptr;
    }
}

// GET_NVMD_DATA: word 1 names the device (bit 31 indirect, bits 0-3 the
// type, and for TWI the address, bus, page-size and address-size codes),
// word 2 the offset (with the direct length in bits 24-31 of a direct TWI
// read), words 11-13 the host buffer of an indirect read. The bytes are
// written into the buffer before the answer (35) is posted: tag, word 1 as
// it came, status | direct length << 24.
void Nvmd::get(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    uint32_t w1 = cmd.word(1);
    uint32_t w2 = cmd.word(2);
    NvmdRead read;
    read.tag = cmd.tag();
    read.indirect = (w1 >> 31) != 0;
    read.type = w1 & 0xF;
    bool malformed = false;
    auto require = [&](bool ok, const std::string& text) {
        if (!ok) {
            ctx.refuse(text);
            malformed = true;
        }
    };
    if (read.type == nvmd::kTwi) {
        read.twiAddress = (w1 >> 16) & 0xFF;
        read.twiBus = (w1 >> 12) & 0xF;
        read.twiPageSize = (w1 >> 8) & 0xF;
        read.twiAddressSize = (w1 >> 4) & 0xF;
        require((w1 & 0x7F000000u) == 0, "word 1 bits 24-30 set: " + util::hex(w1));
    } else {
        require((w1 & 0x7FFFFFF0u) == 0, "word 1 bits 4-30 set: " + util::hex(w1));
    }
    require(read.type != 2 && read.type != 3 && read.type <= nvmd::kExpansionRom,
            "device type " + std::to_string(read.type));
    bool directTwi = read.type == nvmd::kTwi && !read.indirect;
    read.offset = directTwi ? (w2 & 0xFFFFFF) : w2;
    read.directLength = directTwi ? w2 >> 24 : 0;
    if (read.indirect) {
        read.dmaAddress = uint64_t(cmd.word(12)) << 32 | cmd.word(11);
        read.length = cmd.word(13);
        require(read.length != 0, "indirect read of 0 bytes");
    } else {
        require(cmd.word(11) == 0 && cmd.word(12) == 0 && cmd.word(13) == 0,
                "a direct read names a host buffer");
    }
    for (unsigned w = 3; w < 15; w++) {
        if (w < 11 || w > 13) {
            require(cmd.word(w) == 0, "word " + std::to_string(w) + " is not zero");
        }
    }
    reads_.push_back(read);
    if (malformed) {
        return; // a command the firmware does not take goes unanswered
    }

    const std::vector<uint8_t>* bytes = store(read);
    uint32_t wanted = read.indirect ? read.length : read.directLength;
    uint32_t status = nvmd::kStatusOk;
    if (bytes == nullptr) {
        status = nvmd::kStatusNoDevice;
    } else if (uint64_t(read.offset) + wanted > bytes->size()) {
        status = nvmd::kStatusOutOfRange;
    }
    status = ctx.status(status);
    if (status == nvmd::kStatusOk && read.indirect) {
        HostMemory* host = c_.hostMemory();
        if (host == nullptr ||
            !host->dmaWrite(read.dmaAddress, bytes->data() + read.offset, read.length)) {
            c_.recordError(ErrorKind::DmaFault, "GET_NVMD_DATA buffer at " +
                                                    util::hex(read.dmaAddress) + " of " +
                                                    std::to_string(read.length) + " bytes");
            return;
        }
    }
    std::vector<uint8_t> answer;
    util::setWord(answer, 0, read.tag);
    util::setWord(answer, 1, w1);
    util::setWord(answer, 2, (status & 0xFFFF) | read.directLength << 24);
    ctx.post(kOutboundGetNvmdData, answer);
}

} // namespace model
