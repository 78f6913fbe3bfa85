/*
 * Executes ATA commands, given as register FISes, against a disk description and a separate
 * mutable state. The command byte steers execute, while ataShape decodes the same FIS into the
 * protocol, LBA, sector count and byte count that the data and verify paths work from. Those paths
 * pass mediaGate before they look for medium errors or move data. Cached writes collect in
 * state_.dirty, which read lays over the medium and flush drains into it. Each outcome is gathered
 * in an AtaResult, whose fis method yields a device-to-host FIS for a failure.
 */
#include "model/ata_device.h"

#include <algorithm>
#include <cstring>

namespace model {

namespace ata {

// The LBA is split around byte 7, the device register: bits 0-23 go to bytes 4-6 and bits 24-47 to
// bytes 8-10. LBA 0x010203040506 gives 06 05 04 in bytes 4-6 and 03 02 01 in bytes 8-10, which
// lba48 reads back. Bytes not assigned stay 0 from the initialiser.
std::array<uint8_t, kFisLength> deviceToHost(uint8_t status, uint8_t error, uint64_t lba,
                                             uint16_t count) {
    std::array<uint8_t, kFisLength> f{};
    f[0] = kFisDeviceToHost;
    f[1] = 0x40; // interrupt
    f[2] = status;
    f[3] = error;
    f[4] = static_cast<uint8_t>(lba);
    f[5] = static_cast<uint8_t>(lba >> 8);
    f[6] = static_cast<uint8_t>(lba >> 16);
    f[7] = 0x40;
    f[8] = static_cast<uint8_t>(lba >> 24);
    f[9] = static_cast<uint8_t>(lba >> 32);
    f[10] = static_cast<uint8_t>(lba >> 40);
    f[12] = static_cast<uint8_t>(count);
    f[13] = static_cast<uint8_t>(count >> 8);
    return f;
}

} // namespace ata

// The switch has no default case; Unknown breaks out of it, so that value and a number outside the
// enumeration both end at the last return.
const char* ataProtocolName(AtaProtocol protocol) {
    switch (protocol) {
        case AtaProtocol::NonData:
            return "non-data";
        case AtaProtocol::PioIn:
            return "PIO in";
        case AtaProtocol::PioOut:
            return "PIO out";
        case AtaProtocol::DmaIn:
            return "DMA in";
        case AtaProtocol::DmaOut:
            return "DMA out";
        case AtaProtocol::FpdmaIn:
            return "FPDMA in";
        case AtaProtocol::FpdmaOut:
            return "FPDMA out";
        case AtaProtocol::Unknown:
            break;
    }
    return "unknown";
}

namespace {

constexpr unsigned kIdentifyBytes = 512;
// Ceiling for the 28-bit sector count in identify words 60 and 61, equal to 268,435,455 sectors.
constexpr uint64_t kLba28Limit = 0x0FFFFFFF;

using Fis = std::array<uint8_t, ata::kFisLength>;

// Each byte is widened before it is shifted, because a uint8_t promotes to int and a shift by 32
// or 40 would exceed its width. Byte 7 is passed over as it holds no LBA bits in this form.
uint64_t lba48(const Fis& f) {
    return uint64_t(f[4]) | uint64_t(f[5]) << 8 | uint64_t(f[6]) << 16 | uint64_t(f[8]) << 24 |
           uint64_t(f[9]) << 32 | uint64_t(f[10]) << 40;
}

// Bits 24-27 come from the low half of the device byte, and the mask keeps that byte's flag bits
// out of the address. Bytes 78 56 34 E2 at 4-7 give LBA 0x2345678.
uint64_t lba28(const Fis& f) {
    return uint64_t(f[4]) | uint64_t(f[5]) << 8 | uint64_t(f[6]) << 16 |
           uint64_t(f[7] & 0x0F) << 24;
}

// Counts of 0 mean the largest transfer: 65,536 sectors (256 for 28-bit).
uint32_t count48(uint8_t low, uint8_t high) {
    uint32_t n = uint32_t(low) | uint32_t(high) << 8;
    return n == 0 ? 65536 : n;
}

// Identify words are stored low byte first. The index is not checked, so word must be below 256.
void putWord(std::array<uint8_t, 512>& d, unsigned word, uint16_t value) {
    d[2 * word] = static_cast<uint8_t>(value);
    d[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t getWord(const std::array<uint8_t, 512>& d, unsigned word) {
    return static_cast<uint16_t>(d[2 * word] | d[2 * word + 1] << 8);
}

// Reads the word, changes one bit and writes it back, so the other fifteen bits keep their values.
// This matters for a captured identify block, whose word 85 holds more than the bits set here.
void setBit(std::array<uint8_t, 512>& d, unsigned word, unsigned bit, bool on) {
    uint16_t w = getWord(d, word);
    w = static_cast<uint16_t>(on ? w | (1u << bit) : w & ~(1u << bit));
    putWord(d, word, w);
}

// Word 255: signature 0xA5 and a checksum that makes the bytes sum to 0.
void seal(std::array<uint8_t, 512>& d) {
    // The signature is part of the sum, so it has to be in place before the loop. If it were the
    // one nonzero byte, the sum would be 0xA5 and the checksum 0x5B. A later change to the block
    // makes the checksum stale, hence sealing comes last.
    d[510] = 0xA5;
    uint8_t sum = 0;
    for (unsigned i = 0; i < 511; i++) {
        sum = static_cast<uint8_t>(sum + d[i]);
    }
    d[511] = static_cast<uint8_t>(-sum);
}

// Puts the features that commands can switch at run time into word 85. It runs on both routes
// through identifyData and before seal, since it alters bytes that the checksum covers.
void applyState(std::array<uint8_t, 512>& d, const AtaDeviceState& s) {
    setBit(d, 85, 0, s.smart);
    setBit(d, 85, 5, s.writeCache);
    setBit(d, 85, 6, s.lookAhead);
}

} // namespace

// Decodes without consulting a device, so a shape says what a command asks for and not whether the
// disk supports it; execute decides that. The EXT data commands break out to the shared decoding
// at the end, the others return from their case, and an unlisted command returns the shape as
// constructed.
AtaShape ataShape(const Fis& fis, uint32_t sectorSize) {
    AtaShape s;
    switch (fis[2]) {
        case ata::kIdentifyDevice:
            s.protocol = AtaProtocol::PioIn;
            s.sectors = 1;
            // The identify block is 512 bytes whatever the disk's sector size, so sectorSize plays
            // no part here.
            s.bytes = kIdentifyBytes;
            return s;
        case ata::kReadSectorsExt:
            s.protocol = AtaProtocol::PioIn;
            break;
        case ata::kWriteSectorsExt:
            s.protocol = AtaProtocol::PioOut;
            break;
        case ata::kReadDmaExt:
            s.protocol = AtaProtocol::DmaIn;
            break;
        case ata::kWriteDmaExt:
            s.protocol = AtaProtocol::DmaOut;
            break;
        case ata::kReadFpdmaQueued:
        case ata::kWriteFpdmaQueued:
            s.protocol =
                fis[2] == ata::kReadFpdmaQueued ? AtaProtocol::FpdmaIn : AtaProtocol::FpdmaOut;
            s.lba = lba48(fis);
            // Queued commands carry the sector count in the feature bytes 3 and 11, because their
            // count field holds the queue tag. Bytes 3 = 8 and 11 = 0 mean 8 sectors, or 4,096
            // bytes with 512-byte sectors; both 0 mean 65,536 sectors.
            s.sectors = count48(fis[3], fis[11]);
            s.bytes = uint64_t(s.sectors) * sectorSize;
            // Bit 7 of the device byte asks for the data to reach the medium directly; write then
            // bypasses the cache for this command even when the cache is on.
            s.fua = (fis[7] & 0x80) != 0;
            return s;
        case ata::kReadVerifySectorsExt:
            s.protocol = AtaProtocol::NonData;
            s.lba = lba48(fis);
            // A verify has a sector range but moves no data, so bytes is left untouched.
            s.sectors = count48(fis[12], fis[13]);
            return s;
        case ata::kReadVerifySectors:
            s.protocol = AtaProtocol::NonData;
            s.lba = lba28(fis);
            s.sectors = fis[12] == 0 ? 256 : fis[12];
            return s;
        case ata::kSmart:
        case ata::kGetMediaStatus:
        case ata::kStandbyImmediate:
        case ata::kStandby:
        case ata::kCheckPowerMode:
        case ata::kFlushCache:
        case ata::kFlushCacheExt:
        case ata::kMediaEject:
        case ata::kSetFeatures:
            s.protocol = AtaProtocol::NonData;
            return s;
        default:
            return s;
    }
    // The EXT data commands: LBA 47:0, count 15:0.
    s.lba = lba48(fis);
    s.sectors = count48(fis[12], fis[13]);
    s.bytes = uint64_t(s.sectors) * sectorSize;
    return s;
}

// Success yields an empty vector, which lets a caller tell by its size whether there is an error
// FIS to deliver.
std::vector<uint8_t> AtaResult::fis() const {
    if (ok) {
        return {};
    }
    auto f = ata::deviceToHost(status, error, errorLba);
    return std::vector<uint8_t>(f.begin(), f.end());
}

// Text longer than 2 * words characters is cut and shorter text is padded with spaces; no
// terminator is written. The caller must provide room for the whole field.
void putAtaString(uint8_t* data, unsigned firstWord, unsigned words, const std::string& text) {
    for (unsigned i = 0; i < 2 * words; i++) {
        // With firstWord 10 and the text "AB", i = 0 puts 'A' at byte 21 and i = 1 puts 'B' at
        // byte 20.
        char c = i < text.size() ? text[i] : ' ';
        // The first character of a pair is the word's high byte.
        data[2 * firstWord + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

// There are two routes: a captured identify block of exactly 512 bytes is used as it is apart from
// the run-time feature bits, otherwise the block is built from the disk's fields. On the first
// route the serial, model, sector count and the like in the disk description have no influence on
// the result.
std::array<uint8_t, 512> identifyData(const SataDisk& disk, const AtaDeviceState& state) {
    std::array<uint8_t, 512> d{};
    if (disk.identify.size() == d.size()) {
        std::copy(disk.identify.begin(), disk.identify.end(), d.begin());
        applyState(d, state);
        // applyState may have changed word 85, which breaks an existing checksum. A captured block
        // without the signature has no checksum to renew and stays without one.
        if (d[510] == 0xA5) {
            seal(d);
        }
        return d;
    }
    putWord(d, 0, disk.removable ? 0x0080 : 0x0040);
    putAtaString(d.data(), 10, 10, disk.serial);
    putAtaString(d.data(), 23, 4, disk.firmware);
    putAtaString(d.data(), 27, 20, disk.model);
    putWord(d, 47, 0x8010);
    putWord(d, 49, static_cast<uint16_t>(0x0200 | (disk.dma ? 0x0100 : 0)));
    putWord(d, 53, 0x0006);
    // A larger disk reports the ceiling here and its full count in words 100-103 when it has
    // lba48. A disk of 1,000,000,000 sectors gives 0xFFFF in word 60 and 0x0FFF in word 61.
    uint64_t lba28Sectors = std::min<uint64_t>(disk.sectors, kLba28Limit);
    putWord(d, 60, static_cast<uint16_t>(lba28Sectors));
    putWord(d, 61, static_cast<uint16_t>(lba28Sectors >> 16));
    putWord(d, 63, disk.dma ? 0x0007 : 0);
    // The depth is stored less one, so clamping first keeps a configured 0 from wrapping. 0
    // becomes 1 and is stored as 0; 32 is stored as 31.
    unsigned depth = std::clamp(disk.queueDepth, 1u, 32u);
    putWord(d, 75, disk.ncq ? static_cast<uint16_t>(depth - 1) : 0);
    putWord(d, 76, static_cast<uint16_t>(0x000E | (disk.ncq ? 0x0100 : 0)));
    putWord(d, 80, 0x01F0);
    uint16_t supported = 0x4000 | 0x0001 | 0x0020 | 0x0040 | (disk.removable ? 0x0004 : 0);
    putWord(d, 82, supported);
    uint16_t commands = 0x4000 | 0x1000 | (disk.lba48 ? 0x2000 | 0x0400 : 0);
    putWord(d, 83, commands);
    putWord(d, 84, static_cast<uint16_t>(0x4002 | (disk.wwn != 0 ? 0x0100 : 0)));
    // Word 82 lists what is supported, this word what is enabled. SMART, write cache and
    // look-ahead are left out here because applyState adds them from the current state further
    // down.
    putWord(d, 85, static_cast<uint16_t>(0x4000 | (disk.removable ? 0x0004 : 0)));
    // Repeats word 83 without its two top bits, which mark that word as valid and are no features.
    // With lba48 the value 0x7400 becomes 0x3400.
    putWord(d, 86, commands & 0x3FFF);
    putWord(d, 87, static_cast<uint16_t>(0x4002 | (disk.wwn != 0 ? 0x0100 : 0)));
    putWord(d, 88, disk.dma ? 0x207F : 0);
    if (disk.lba48) {
        for (unsigned i = 0; i < 4; i++) {
            putWord(d, 100 + i, static_cast<uint16_t>(disk.sectors >> (16 * i)));
        }
    }
    if (disk.sectorSize != 512) {
        putWord(d, 106, 0x5000);
        // The logical sector size is reported in 16-bit words: 4,096 bytes give 2,048.
        uint32_t words = disk.sectorSize / 2;
        putWord(d, 117, static_cast<uint16_t>(words));
        putWord(d, 118, static_cast<uint16_t>(words >> 16));
    } else {
        putWord(d, 106, 0x4000);
    }
    if (disk.wwn != 0) {
        for (unsigned i = 0; i < 4; i++) {
            // The name goes highest word first, the reverse of the sector count in words 100-103.
            // 0x5000111122223333 puts 0x5000 in word 108 and 0x3333 in word 111.
            putWord(d, 108 + i, static_cast<uint16_t>(disk.wwn >> (48 - 16 * i)));
        }
    }
    putWord(d, 222, 0x103F);
    applyState(d, state);
    seal(d);
    return d;
}

// ---- the engine ------------------------------------------------------------------------------

AtaDevice::AtaDevice(SataDisk& disk, AtaDeviceState& state) : disk_(disk), state_(state) {
    if (!state_.initialised) {
        state_.initialised = true;
        state_.writeCache = disk.writeCache;
        state_.lookAhead = disk.lookAhead;
        state_.smart = disk.smart;
    }
}

std::array<uint8_t, 512> AtaDevice::identify() const {
    return identifyData(disk_, state_);
}

// Drops any data gathered so far, so a failed command returns none. The LBA kept here is the one
// that fis reports.
void AtaDevice::fail(AtaResult& r, uint8_t error, uint64_t lba) {
    r.ok = false;
    r.status = ata::kStatusError;
    r.error = error;
    r.errorLba = lba;
    r.dataIn.clear();
}

// An ejected medium fails the command before standby is touched, so such an access does not wake
// the disk. With a medium present the disk leaves standby even if the range then turns out to be
// bad.
bool AtaDevice::mediaGate(AtaResult& r, uint64_t lba, uint32_t sectors) {
    if (disk_.removable && state_.ejected) {
        fail(r, ata::kErrorNoMedia, 0);
        return false;
    }
    state_.standby = false;
    // Comparing with the remaining sectors avoids lba + sectors, which could wrap; the first test
    // keeps the subtraction from going below zero. On a disk of 1,000 sectors, LBA 998 with 2
    // sectors passes and with 4 fails.
    if (lba > disk_.sectors || sectors > disk_.sectors - lba) {
        fail(r, ata::kErrorIdNotFound, lba);
        return false;
    }
    return true;
}

// Finds the lowest bad LBA in the range, whatever the order of the list. For 8 sectors from 100,
// an error at 106 is found first and then replaced by one covering 90-101, giving 100. *first is
// written only when an error is found.
const MediumError* AtaDevice::badSector(uint64_t lba, uint32_t sectors, uint64_t* first) const {
    const MediumError* found = nullptr;
    for (const MediumError& m : state_.mediumErrors) {
        uint64_t from = std::max(lba, m.firstLba);
        // The overlap starts at the later of the two beginnings and must lie before both ends. An
        // entry of 0 blocks therefore matches nothing.
        if (from < lba + sectors && from < m.firstLba + m.blocks &&
            (found == nullptr || from < *first)) {
            found = &m;
            *first = from;
        }
    }
    return found;
}

// Fetches the whole range from the medium, then replaces the sectors for which the cache holds
// newer data. The caller has checked the range and provides sectors * sectorSize bytes at out.
void AtaDevice::read(uint64_t lba, uint32_t sectors, uint8_t* out) const {
    uint32_t size = disk_.sectorSize;
    disk_.data.read(lba * size, size_t(sectors) * size, out);
    for (uint32_t i = 0; i < sectors; i++) {
        auto it = state_.dirty.find(lba + i);
        if (it != state_.dirty.end()) {
            std::memcpy(out + size_t(i) * size, it->second.data(), size);
        }
    }
}

void AtaDevice::write(uint64_t lba, uint32_t sectors, const std::vector<uint8_t>& data, bool fua) {
    uint32_t size = disk_.sectorSize;
    for (uint32_t i = 0; i < sectors; i++) {
        size_t at = size_t(i) * size;
        std::vector<uint8_t> sector(size, 0);
        // Data shorter than the transfer is filled up with zeros. With two 512-byte sectors and
        // 700 bytes, the second sector gets 188 bytes of data and 324 zeros.
        if (at < data.size()) {
            std::memcpy(sector.data(), data.data() + at, std::min<size_t>(size, data.size() - at));
        }
        if (state_.writeCache && !fua) {
            state_.dirty[lba + i] = std::move(sector);
        } else {
            // A cached copy of this sector is now outdated. If it stayed, read would lay it over
            // the new data and the next flush would write it back over the medium.
            state_.dirty.erase(lba + i);
            disk_.data.write((lba + i) * size, size, sector.data());
        }
    }
    // A write that touches part of an error entry removes the whole entry: with sectors 100-109
    // bad, writing sector 105 clears all ten.
    if (state_.writeRepairs) {
        auto& list = state_.mediumErrors;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const MediumError& m) {
                                      return m.firstLba < lba + sectors &&
                                             lba < m.firstLba + m.blocks;
                                  }),
                   list.end());
    }
}

// Each sector has one entry in the map, so the order of the writes does not matter. Entries are
// full sectors, as write builds them.
void AtaDevice::flush() {
    uint32_t size = disk_.sectorSize;
    for (const auto& e : state_.dirty) {
        disk_.data.write(e.first * size, size, e.second.data());
    }
    state_.dirty.clear();
}

void AtaDevice::readData(const AtaShape& shape, AtaResult& r) {
    if (!mediaGate(r, shape.lba, shape.sectors)) {
        return;
    }
    uint64_t first = 0;
    // Medium errors are looked up before the buffer is sized, so a bad sector anywhere in the
    // range fails the whole read, with its LBA in the result.
    if (badSector(shape.lba, shape.sectors, &first) != nullptr) {
        fail(r, ata::kErrorUncorrectable, first);
        return;
    }
    r.dataIn.resize(size_t(shape.sectors) * disk_.sectorSize);
    read(shape.lba, shape.sectors, r.dataIn.data());
}

// Medium errors do not stop a write. The amount taken is the smaller of the data supplied and the
// transfer length, although sectors beyond the supplied data are still written as zeros.
void AtaDevice::writeData(const AtaShape& shape, const std::vector<uint8_t>& dataOut,
                          AtaResult& r) {
    if (!mediaGate(r, shape.lba, shape.sectors)) {
        return;
    }
    write(shape.lba, shape.sectors, dataOut, shape.fua);
    r.dataOutTaken = std::min<uint64_t>(dataOut.size(), shape.bytes);
}

void AtaDevice::verify(const AtaShape& shape, AtaResult& r) {
    // Counted before the checks, so refused verifies are included in the number.
    state_.verifies++;
    if (!mediaGate(r, shape.lba, shape.sectors)) {
        return;
    }
    uint64_t first = 0;
    if (badSector(shape.lba, shape.sectors, &first) != nullptr) {
        fail(r, ata::kErrorUncorrectable, first);
    }
}

void AtaDevice::setFeatures(uint8_t feature, AtaResult& r) {
    state_.setFeatures++;
    switch (feature) {
        case ata::kEnableWriteCache:
            state_.writeCache = true;
            return;
        case ata::kDisableWriteCache:
            // What the cache holds goes to the medium first.
            flush();
            state_.writeCache = false;
            return;
        case ata::kEnableLookAhead:
            state_.lookAhead = true;
            return;
        case ata::kDisableLookAhead:
            state_.lookAhead = false;
            return;
        default:
            abort(r);
            return;
    }
}

// The two LBA bytes must carry the SMART signature before the operation in the feature byte is
// considered. The resulting flag shows up in identify word 85 through applyState.
void AtaDevice::smart(const Fis& fis, AtaResult& r) {
    state_.smartCommands++;
    if (fis[5] != ata::kSmartLbaMid || fis[6] != ata::kSmartLbaHigh) {
        abort(r);
        return;
    }
    if (fis[3] == ata::kSmartEnableOperations) {
        state_.smart = true;
    } else if (fis[3] == ata::kSmartDisableOperations) {
        state_.smart = false;
    } else {
        abort(r);
    }
}

AtaResult AtaDevice::execute(const Fis& fis, const std::vector<uint8_t>& dataOut) {
    AtaResult r;
    AtaShape shape = ataShape(fis, disk_.sectorSize);
    const uint8_t command = fis[2];
    switch (command) {
        case ata::kIdentifyDevice: {
            state_.identifies++;
            std::array<uint8_t, 512> id = identify();
            r.dataIn.assign(id.begin(), id.end());
            break;
        }
        case ata::kReadFpdmaQueued:
        case ata::kWriteFpdmaQueued:
        case ata::kReadDmaExt:
        case ata::kWriteDmaExt:
        case ata::kReadSectorsExt:
        case ata::kWriteSectorsExt: {
            bool queued = command == ata::kReadFpdmaQueued || command == ata::kWriteFpdmaQueued;
            bool dma = command == ata::kReadDmaExt || command == ata::kWriteDmaExt;
            // Support is checked before mediaGate, so an unsupported command aborts without waking
            // the disk or changing the medium state.
            if (!disk_.lba48 || (queued && !disk_.ncq) || (dma && !disk_.dma)) {
                abort(r);
                break;
            }
            if (shape.protocol == AtaProtocol::PioIn || shape.protocol == AtaProtocol::DmaIn ||
                shape.protocol == AtaProtocol::FpdmaIn) {
                readData(shape, r);
            } else {
                writeData(shape, dataOut, r);
            }
            break;
        }
        case ata::kReadVerifySectorsExt:
            if (!disk_.lba48) {
                abort(r);
                break;
            }
            verify(shape, r);
            break;
        case ata::kReadVerifySectors:
            verify(shape, r);
            break;
        case ata::kFlushCacheExt:
            if (!disk_.lba48) {
                abort(r);
                break;
            }
            state_.flushes++;
            flush();
            break;
        case ata::kFlushCache:
            state_.flushes++;
            flush();
            break;
        case ata::kStandby:
        case ata::kStandbyImmediate:
            state_.standbys++;
            // Stays set until an access gets past the ejected check in mediaGate.
            state_.standby = true;
            break;
        case ata::kCheckPowerMode:
            state_.powerChecks++;
            break;
        case ata::kMediaEject:
            if (!disk_.removable) {
                abort(r);
                break;
            }
            state_.ejects++;
            // Cached sectors are written out before the medium counts as gone.
            flush();
            state_.ejected = true;
            break;
        case ata::kGetMediaStatus:
            state_.mediaChecks++;
            if (!disk_.removable) {
                abort(r);
            } else if (state_.ejected) {
                fail(r, ata::kErrorNoMedia, 0);
            }
            break;
        case ata::kSetFeatures:
            setFeatures(fis[3], r);
            break;
        case ata::kSmart:
            smart(fis, r);
            break;
        default:
            abort(r);
            break;
    }
    return r;
}

} // namespace model
