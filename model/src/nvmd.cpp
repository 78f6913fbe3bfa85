#include "model/nvmd.h"

#include <algorithm>
#include <cstring>

#include "model/controller.h"
#include "util.h"

namespace model {

namespace {

// Default sizes of the stores: the VPD device, the SEEPROM, the two dump
// stores (four 4 KiB chunks each) and the expansion ROM (1 MiB and the
// 4 KiB window that starts at its end).
constexpr size_t kVpdBytes = 4096;
constexpr size_t kBiosBytes = 256;
constexpr size_t kSeepromBytes = 2048;
constexpr size_t kDumpStoreBytes = 4 * 4096;
constexpr size_t kExpansionRomBytes = 0x100000 + 4096;
// Where a direct write's bytes lie in SET_NVMD_DATA: words 3 to 14.
constexpr size_t kDirectBytesOffset = 12;
constexpr uint32_t kDirectBytesMax = 48;
// The largest transfer the model believes a host buffer can hold.
constexpr uint32_t kTransferMax = 64u << 20;

// Byte i is seed + 7i + i / 256 (mod 256), which repeats every 64 KiB: the
// first period is computed and copied on, so that a world's megabyte of
// expansion ROM costs little to make.
std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    constexpr size_t kPeriod = 0x10000;
    std::vector<uint8_t> bytes(length);
    size_t first = std::min(length, kPeriod);
    for (size_t i = 0; i < first; i++) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    for (size_t at = first; at < length; at += kPeriod) {
        std::memcpy(bytes.data() + at, bytes.data(), std::min(kPeriod, length - at));
    }
    return bytes;
}

struct TwiFields {
    uint32_t address = 0, bus = 0, pageSize = 0, addressSize = 0;
};

TwiFields twiFields(uint32_t word1) {
    TwiFields f;
    f.address = (word1 >> 16) & 0xFF;
    f.bus = (word1 >> 12) & 0xF;
    f.pageSize = (word1 >> 8) & 0xF;
    f.addressSize = (word1 >> 4) & 0xF;
    return f;
}

// Word 1 of an NVMD command carries no bits but its fields; false (with
// the refusal) when it does.
bool plainWord1(AnswerContext& ctx, uint32_t word1) {
    uint32_t type = word1 & 0xF;
    uint32_t stray = type == nvmd::kTwi ? (word1 & 0x7F000000u) : (word1 & 0x7FFFFFF0u);
    if (stray != 0) {
        ctx.refuse("word 1 has stray bits: " + util::hex(word1));
        return false;
    }
    if (type == 2 || type == 3 || type > nvmd::kExpansionRom) {
        ctx.refuse("device type " + std::to_string(type));
        return false;
    }
    return true;
}

} // namespace

std::vector<uint8_t> biosSasInfoBlock(const std::vector<uint64_t>& disks, uint32_t signature) {
    std::vector<uint8_t> block(kBiosBytes, 0);
    util::put32(block.data(), signature);
    block[4] = static_cast<uint8_t>(disks.size());
    block[5] = static_cast<uint8_t>(disks.size() >> 8);
    for (size_t i = 0; i < disks.size() && 14 + 8 * i <= block.size(); i++) {
        util::put32(block.data() + 6 + 8 * i, static_cast<uint32_t>(disks[i]));
        util::put32(block.data() + 10 + 8 * i, static_cast<uint32_t>(disks[i] >> 32));
    }
    return block;
}

std::vector<uint8_t> sasAddressBlock(uint64_t address, size_t length) {
    std::vector<uint8_t> block = pattern(std::max<size_t>(length, 12), 0x56);
    util::put32(block.data(), 1);
    util::put32(block.data() + 4, static_cast<uint32_t>(address >> 32));
    util::put32(block.data() + 8, static_cast<uint32_t>(address));
    return block;
}

std::vector<uint8_t> firmwareImage(size_t length, uint8_t seed) {
    length &= ~size_t(3);
    std::vector<uint8_t> image = pattern(length, seed);
    if (length < 4) {
        return image;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < length; i += 4) {
        sum += util::get32(image.data() + i);
    }
    util::put32(image.data() + length - 4, 0u - sum);
    return image;
}

Nvmd::Nvmd(Controller& controller) : c_(controller) {
    const ControllerConfig& config = c_.config();
    uint64_t address = config.adapterSasAddress ? *config.adapterSasAddress
                                                : nvmd::kDefaultAdapterSasAddress + config.instance;
    stores_.twiDevice(0, nvmd::kVpdTwiAddress) = sasAddressBlock(address, kVpdBytes);
    stores_.twiDevice(0, nvmd::kBiosTwiAddress) = biosSasInfoBlock(config.biosDisks);
    stores_.seeprom = pattern(kSeepromBytes, 0x5E);
    stores_.aap1Dump = pattern(kDumpStoreBytes, 0xA1);
    stores_.iopDump = pattern(kDumpStoreBytes, 0x10);
    stores_.expansionRom = pattern(kExpansionRomBytes, 0xE0);
    c_.answers().add(kInboundGetNvmdData, "GET_NVMD_DATA",
                     [this](AnswerContext& ctx) { get(ctx); });
    c_.answers().add(kInboundSetNvmdData, "SET_NVMD_DATA",
                     [this](AnswerContext& ctx) { set(ctx); });
    c_.answers().add(kInboundFwFlashUpdate, "FW_FLASH_UPDATE",
                     [this](AnswerContext& ctx) { flashUpdate(ctx); });
}

const std::vector<uint8_t>* Nvmd::store(uint32_t type, uint32_t bus, uint32_t address) {
    switch (type) {
        case nvmd::kTwi: {
            auto it = stores_.twi.find(bus << 8 | address);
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

std::vector<uint8_t>* Nvmd::writableStore(uint32_t type, uint32_t bus, uint32_t address) {
    if (type == nvmd::kAap1Dump || type == nvmd::kIopDump) {
        return nullptr;
    }
    return const_cast<std::vector<uint8_t>*>(store(type, bus, address));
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
    bool malformed = !plainWord1(ctx, w1);
    auto require = [&](bool ok, const std::string& text) {
        if (!ok) {
            ctx.refuse(text);
            malformed = true;
        }
    };
    if (read.type == nvmd::kTwi) {
        TwiFields f = twiFields(w1);
        read.twiAddress = f.address;
        read.twiBus = f.bus;
        read.twiPageSize = f.pageSize;
        read.twiAddressSize = f.addressSize;
    }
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

    const std::vector<uint8_t>* bytes = store(read.type, read.twiBus, read.twiAddress);
    uint32_t wanted = read.indirect ? read.length : read.directLength;
    uint32_t status = nvmd::kStatusOk;
    if (bytes == nullptr) {
        status = nvmd::kStatusNoDevice;
    } else if (uint64_t(read.offset) + wanted > bytes->size()) {
        status = nvmd::kStatusOutOfRange;
    }
    status = ctx.status(status);
    // The bytes as they are now go into the buffer when the answer goes
    // out: an answer held back, late or lost writes late or never.
    std::function<void()> writeBuffer;
    if (status == nvmd::kStatusOk && read.indirect) {
        std::vector<uint8_t> data(bytes->begin() + read.offset,
                                  bytes->begin() + read.offset + read.length);
        uint64_t address = read.dmaAddress;
        writeBuffer = [this, address, data = std::move(data)] {
            HostMemory* host = c_.hostMemory();
            if (host == nullptr || !host->dmaWrite(address, data.data(), data.size())) {
                c_.recordError(ErrorKind::DmaFault, "GET_NVMD_DATA buffer at " +
                                                        util::hex(address) + " of " +
                                                        std::to_string(data.size()) + " bytes");
            }
        };
    }
    std::vector<uint8_t> answer;
    util::setWord(answer, 0, read.tag);
    util::setWord(answer, 1, w1);
    util::setWord(answer, 2, (status & 0xFFFF) | read.directLength << 24);
    ctx.post(kOutboundGetNvmdData, answer, 0, 0, std::move(writeBuffer));
}

// SET_NVMD_DATA: words 1 and 2 as for a read; an indirect write brings
// word 3 (kept) and its host buffer in words 11-13, a direct write (of a
// TWI device) its bytes in words 3-14. The bytes go into the store; the
// answer (36): tag, word 1 as it came, status.
void Nvmd::set(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    NvmdWrite write;
    write.tag = cmd.tag();
    write.word1 = cmd.word(1);
    write.indirect = (write.word1 >> 31) != 0;
    write.type = write.word1 & 0xF;
    uint32_t w2 = cmd.word(2);
    bool malformed = !plainWord1(ctx, write.word1);
    auto require = [&](bool ok, const std::string& text) {
        if (!ok) {
            ctx.refuse(text);
            malformed = true;
        }
    };
    if (write.type == nvmd::kTwi) {
        TwiFields f = twiFields(write.word1);
        write.twiAddress = f.address;
        write.twiBus = f.bus;
        write.twiPageSize = f.pageSize;
        write.twiAddressSize = f.addressSize;
    }
    bool directTwi = write.type == nvmd::kTwi && !write.indirect;
    write.offset = directTwi ? (w2 & 0xFFFFFF) : w2;
    write.directLength = directTwi ? w2 >> 24 : 0;
    if (write.indirect) {
        write.setWord = cmd.word(3);
        write.dmaAddress = uint64_t(cmd.word(12)) << 32 | cmd.word(11);
        write.length = cmd.word(13);
        require(write.length != 0 && write.length <= kTransferMax,
                "indirect write of " + std::to_string(write.length) + " bytes");
        for (unsigned w = 4; w < 15; w++) {
            if (w < 11 || w > 13) {
                require(cmd.word(w) == 0, "word " + std::to_string(w) + " is not zero");
            }
        }
    } else {
        require(write.directLength <= kDirectBytesMax,
                "direct write of " + std::to_string(write.directLength) + " bytes");
    }
    if (malformed) {
        writes_.push_back(write);
        return;
    }
    if (write.indirect) {
        write.bytes.resize(write.length);
        HostMemory* host = c_.hostMemory();
        if (host == nullptr || !host->dmaRead(write.dmaAddress, write.bytes.data(), write.length)) {
            c_.recordError(ErrorKind::DmaFault, "SET_NVMD_DATA buffer at " +
                                                    util::hex(write.dmaAddress) + " of " +
                                                    std::to_string(write.length) + " bytes");
            writes_.push_back(write);
            return;
        }
    } else {
        write.bytes.assign(cmd.payload.begin() + kDirectBytesOffset,
                           cmd.payload.begin() + kDirectBytesOffset + write.directLength);
    }

    std::vector<uint8_t>* target = writableStore(write.type, write.twiBus, write.twiAddress);
    uint32_t status = nvmd::kStatusOk;
    if (write.type == nvmd::kAap1Dump || write.type == nvmd::kIopDump) {
        status = nvmd::kStatusReadOnly;
    } else if (!write.indirect && write.type != nvmd::kTwi) {
        status = nvmd::kStatusBadTransfer; // no length travels with it
    } else if (target == nullptr) {
        status = nvmd::kStatusNoDevice;
    } else if (uint64_t(write.offset) + write.bytes.size() > target->size()) {
        status = nvmd::kStatusOutOfRange;
    }
    write.status = ctx.status(status);
    if (write.status == nvmd::kStatusOk) {
        std::copy(write.bytes.begin(), write.bytes.end(), target->begin() + write.offset);
    }
    std::vector<uint8_t> answer;
    util::setWord(answer, 0, write.tag);
    util::setWord(answer, 1, write.word1);
    util::setWord(answer, 2, write.status & 0xFFFF);
    writes_.push_back(std::move(write));
    ctx.post(kOutboundSetNvmdData, answer);
}

// FW_FLASH_UPDATE: word 1 the segment's offset in the image, words 2 and 13
// its length, word 3 the image's length, words 11-12 the segment's host
// buffer, every other word 0. The answer (20): tag, status.
void Nvmd::flashUpdate(AnswerContext& ctx) {
    const InboundCommand& cmd = ctx.command();
    FlashSegment s;
    s.tag = cmd.tag();
    s.offset = cmd.word(1);
    s.length = cmd.word(2);
    s.total = cmd.word(3);
    s.dmaAddress = uint64_t(cmd.word(12)) << 32 | cmd.word(11);
    bool malformed = false;
    auto require = [&](bool ok, const std::string& text) {
        if (!ok) {
            ctx.refuse(text);
            malformed = true;
        }
    };
    require(cmd.word(13) == s.length, "word 13 (" + std::to_string(cmd.word(13)) +
                                          ") is not the segment length of word 2 (" +
                                          std::to_string(s.length) + ")");
    require(s.length <= kTransferMax, "segment of " + std::to_string(s.length) + " bytes");
    for (unsigned w = 4; w < 15; w++) {
        if (w < 11 || w > 13) {
            require(cmd.word(w) == 0, "word " + std::to_string(w) + " is not zero");
        }
    }
    if (!malformed && s.length != 0) {
        s.bytes.resize(s.length);
        HostMemory* host = c_.hostMemory();
        if (host == nullptr || !host->dmaRead(s.dmaAddress, s.bytes.data(), s.length)) {
            c_.recordError(ErrorKind::DmaFault, "FW_FLASH_UPDATE segment at " +
                                                    util::hex(s.dmaAddress) + " of " +
                                                    std::to_string(s.length) + " bytes");
            malformed = true;
        }
    }
    if (malformed) {
        segments_.push_back(std::move(s));
        return;
    }
    s.status = ctx.status(takeSegment(s));
    std::vector<uint8_t> answer;
    util::setWord(answer, 0, s.tag);
    util::setWord(answer, 1, s.status);
    segments_.push_back(std::move(s));
    ctx.post(kOutboundFwFlashUpdate, answer);
}

// A segment joins the image at its end; offset 0 starts a new image. A
// refused segment leaves the image as it was, but one that ends it: the
// image is checked (its little-endian words sum to 0) and written whole,
// or dropped.
uint32_t Nvmd::takeSegment(const FlashSegment& s) {
    bool fresh = s.offset == 0;
    if (s.length == 0 || s.total == 0 || s.total % 4 != 0 || s.total > flashKnobs_.capacity ||
        uint64_t(s.offset) + s.length > s.total) {
        return flash::kStatusBadSegment;
    }
    if (!fresh && (receiving_.empty() || s.offset != receiving_.size())) {
        return flash::kStatusOutOfOrder;
    }
    if (!fresh && s.total != receivingTotal_) {
        return flash::kStatusBadSegment;
    }
    if (fresh) {
        receiving_.clear();
        receivingTotal_ = s.total;
    }
    receiving_.insert(receiving_.end(), s.bytes.begin(), s.bytes.end());
    if (receiving_.size() < receivingTotal_) {
        return flash::kStatusOk;
    }
    std::vector<uint8_t> image;
    image.swap(receiving_);
    receivingTotal_ = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 4) {
        sum += util::get32(image.data() + i);
    }
    if (sum != 0) {
        return flash::kStatusBadChecksum;
    }
    if (flashKnobs_.writeFails) {
        return flash::kStatusWriteFailed;
    }
    flash_ = std::move(image);
    imagesWritten_++;
    return flash::kStatusOk;
}

} // namespace model
