// The ATA side of one SATA disk, pure: a host-to-device register FIS (and
// the data-out bytes the command asks for) in; success, or the error a
// device-to-host register FIS reports, and the data-in bytes out. It knows
// nothing of IOMBs, tags, scatter-gather lists or how the disk is attached
// (directly or behind an expander): the SATA answerer (sata_answer.h) moves
// its data and reports its result. The medium is the disk's sparse
// BlockStore; written sectors wait in the disk's write cache while it is
// enabled, until a flush.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "model/topology.h"

namespace model {

namespace ata {

// Register FIS types and the command bit of byte 1.
constexpr uint8_t kFisHostToDevice = 0x27;
constexpr uint8_t kFisDeviceToHost = 0x34;
constexpr uint8_t kFisCommandBit = 0x80;
constexpr size_t kFisLength = 20;

// Commands the disk executes.
constexpr uint8_t kReadSectorsExt = 0x24;
constexpr uint8_t kReadDmaExt = 0x25;
constexpr uint8_t kWriteSectorsExt = 0x34;
constexpr uint8_t kWriteDmaExt = 0x35;
constexpr uint8_t kReadVerifySectors = 0x40;
constexpr uint8_t kReadVerifySectorsExt = 0x42;
constexpr uint8_t kReadFpdmaQueued = 0x60;
constexpr uint8_t kWriteFpdmaQueued = 0x61;
constexpr uint8_t kSmart = 0xB0;
constexpr uint8_t kGetMediaStatus = 0xDA;
constexpr uint8_t kStandbyImmediate = 0xE0;
constexpr uint8_t kStandby = 0xE2;
constexpr uint8_t kCheckPowerMode = 0xE5;
constexpr uint8_t kFlushCache = 0xE7;
constexpr uint8_t kFlushCacheExt = 0xEA;
constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kMediaEject = 0xED;
constexpr uint8_t kSetFeatures = 0xEF;

// SET FEATURES subcommands (features) and the SMART operations (features,
// with the signature 4F/C2 in LBA 15:8 and 23:16).
constexpr uint8_t kEnableWriteCache = 0x02;
constexpr uint8_t kDisableLookAhead = 0x55;
constexpr uint8_t kDisableWriteCache = 0x82;
constexpr uint8_t kEnableLookAhead = 0xAA;
constexpr uint8_t kSmartEnableOperations = 0xD8;
constexpr uint8_t kSmartDisableOperations = 0xD9;
constexpr uint8_t kSmartLbaMid = 0x4F;
constexpr uint8_t kSmartLbaHigh = 0xC2;

// Status and error registers of a device-to-host FIS.
constexpr uint8_t kStatusErr = 0x01;
constexpr uint8_t kStatusSeek = 0x10;
constexpr uint8_t kStatusReady = 0x40;
constexpr uint8_t kStatusError = kStatusReady | kStatusSeek | kStatusErr; // 0x51
constexpr uint8_t kErrorNoMedia = 0x02;                                   // NM
constexpr uint8_t kErrorAbort = 0x04;                                     // ABRT
constexpr uint8_t kErrorIdNotFound = 0x10;                                // IDNF
constexpr uint8_t kErrorUncorrectable = 0x40;                             // UNC

// CHECK POWER MODE's count: the power condition.
constexpr uint8_t kPowerStandby = 0x00;
constexpr uint8_t kPowerActive = 0xFF;

// A device-to-host register FIS: status, error, LBA and count.
std::array<uint8_t, kFisLength> deviceToHost(uint8_t status, uint8_t error, uint64_t lba = 0,
                                             uint16_t count = 0);

} // namespace ata

// How a command moves data, as the ATA protocol of the SATA command message
// names it.
enum class AtaProtocol { NonData, PioIn, PioOut, DmaIn, DmaOut, FpdmaIn, FpdmaOut, Unknown };
const char* ataProtocolName(AtaProtocol protocol);

// What a command is: its protocol, and the sectors (and so the bytes) it
// moves, from the FIS alone.
struct AtaShape {
    AtaProtocol protocol = AtaProtocol::Unknown;
    uint64_t lba = 0;
    uint32_t sectors = 0; // of data moved or verified (0 for commands without)
    uint64_t bytes = 0;   // of data moved
    bool fua = false;
};
AtaShape ataShape(const std::array<uint8_t, ata::kFisLength>& fis, uint32_t sectorSize);

// What the disk remembers besides the medium. The answerer keeps one per disk.
struct AtaDeviceState {
    bool initialised = false; // the fields below were taken from the disk's template
    bool writeCache = true;
    bool lookAhead = true;
    bool smart = true;
    bool standby = false; // STANDBY (or STANDBY IMMEDIATE) ran; media access spins it up
    bool ejected = false; // MEDIA EJECT ran: media commands fail with NM
    // Sectors written while the write cache was on, not yet on the medium.
    std::map<uint64_t, std::vector<uint8_t>> dirty;
    // READ and READ VERIFY over any of these fail with UNC at the first bad
    // LBA; a write over them clears them when writeRepairs.
    std::vector<MediumError> mediumErrors;
    bool writeRepairs = false;

    // What the disk was asked to do.
    unsigned identifies = 0, flushes = 0, standbys = 0, verifies = 0, ejects = 0;
    unsigned powerChecks = 0, mediaChecks = 0, setFeatures = 0, smartCommands = 0;
};

struct AtaResult {
    bool ok = true;
    uint8_t status = ata::kStatusReady | ata::kStatusSeek;
    uint8_t error = 0;
    uint64_t errorLba = 0;       // the LBA the error FIS reports
    std::vector<uint8_t> dataIn; // what the command moved in
    uint64_t dataOutTaken = 0;   // bytes of the data-out used
    // The FIS the controller returns with an error (empty on success).
    std::vector<uint8_t> fis() const;
};

// The engine: one command against one disk and its state.
class AtaDevice {
  public:
    AtaDevice(SataDisk& disk, AtaDeviceState& state);

    // `dataOut` holds the bytes the command's shape asks for (or fewer, when
    // the host sent fewer).
    AtaResult execute(const std::array<uint8_t, ata::kFisLength>& fis,
                      const std::vector<uint8_t>& dataOut = {});

    // The IDENTIFY DEVICE data the disk answers now: its template (or the
    // given data) with the live write-cache, look-ahead and SMART state.
    std::array<uint8_t, 512> identify() const;
    // What a read of the medium returns: the medium under the write cache.
    void read(uint64_t lba, uint32_t sectors, uint8_t* out) const;

  private:
    void abort(AtaResult& r) { fail(r, ata::kErrorAbort, 0); }
    void fail(AtaResult& r, uint8_t error, uint64_t lba);
    // True when the command can reach the medium: media present, range valid.
    bool mediaGate(AtaResult& r, uint64_t lba, uint32_t sectors);
    const MediumError* badSector(uint64_t lba, uint32_t sectors, uint64_t* first) const;
    void write(uint64_t lba, uint32_t sectors, const std::vector<uint8_t>& data, bool fua);
    void flush();
    void readData(const AtaShape& shape, AtaResult& r);
    void writeData(const AtaShape& shape, const std::vector<uint8_t>& dataOut, AtaResult& r);
    void verify(const AtaShape& shape, AtaResult& r);
    void setFeatures(uint8_t feature, AtaResult& r);
    void smart(const std::array<uint8_t, ata::kFisLength>& fis, AtaResult& r);

    SataDisk& disk_;
    AtaDeviceState& state_;
};

// The IDENTIFY DEVICE data built from a disk's template and a state.
std::array<uint8_t, 512> identifyData(const SataDisk& disk, const AtaDeviceState& state);
// An IDENTIFY string: characters in pairs, the first of each in the high
// byte of its word, padded with spaces, `words` words long.
void putAtaString(uint8_t* data, unsigned firstWord, unsigned words, const std::string& text);

} // namespace model
