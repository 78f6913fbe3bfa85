/*
 * Answers SCSI commands for one simulated disk, working from its description, its stored data and
 * a mutable unit state. A command enters through execute, which applies the checks common to all
 * commands and then passes the CDB to a handler. Handlers that need the medium go through
 * mediaGate first, and most data replies leave through dataIn, which applies the allocation
 * length. Failures are reported through sense data in the result. Pending conditions in the unit
 * state are used up as they are reported, so the order of the checks decides what the initiator
 * sees.
 */
#include "model/ssp_target.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace model {

namespace {

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// The bytes are widened before shifting, because a plain uint8_t promotes to int and a first byte
// of 0x80 or more shifted by 24 would not fit in it.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}
// Writes the low bytes of value, most significant first, and grows the vector with zeros if the
// field runs past its end. For 0x1234 in 2 bytes the shifts are 8 and 0, giving 0x12 then 0x34.
// Higher bits are dropped silently, so block counts are clamped before they go into a 32-bit
// field.
void putBe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned bytes) {
    if (v.size() < at + bytes) {
        v.resize(at + bytes, 0);
    }
    for (unsigned b = 0; b < bytes; b++) {
        v[at + b] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - b)));
    }
}

// Text fields of INQUIRY data: left-aligned and padded with spaces.
void putText(std::vector<uint8_t>& v, size_t at, const std::string& text, size_t width) {
    // Unlike putBe this does not grow the vector, so at + width must already lie inside it. Longer
    // text is cut at width.
    for (size_t k = 0; k < width; k++) {
        v[at + k] = static_cast<uint8_t>(k < text.size() ? text[k] : ' ');
    }
}

// CDB length by group code; 0 for the groups without a fixed length.
size_t cdbLength(uint8_t opcode) {
    // The group code is the top three bits of the opcode: 0x28 gives 1 and so 10 bytes, 0x88 gives
    // 4 and so 16 bytes.
    switch (opcode >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 4:
            return 16;
        case 5:
            return 12;
        default:
            return 0;
    }
}

constexpr uint8_t kVpdSupported = 0x00;
constexpr uint8_t kVpdSerial = 0x80;
constexpr uint8_t kVpdIdentification = 0x83;

constexpr uint8_t kPageErrorRecovery = 0x01;
constexpr uint8_t kPageCaching = 0x08;
constexpr uint8_t kPageControl = 0x0A;
constexpr uint8_t kPageAll = 0x3F;
// The order here is the order in which MODE SENSE returns the pages when all are requested.
constexpr uint8_t kModePages[] = {kPageErrorRecovery, kPageCaching, kPageControl};

} // namespace

// Builds fixed-format sense data for a current error. The optional information value is used for
// the address of a failing block.
std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq,
                                std::optional<uint64_t> information) {
    std::vector<uint8_t> s(scsi::kFixedSenseLength, 0);
    s[0] = 0x70;
    s[2] = key & 0x0F;
    // The additional length counts the bytes that follow byte 7, hence the total less 8.
    s[7] = static_cast<uint8_t>(scsi::kFixedSenseLength - 8);
    s[12] = asc;
    s[13] = ascq;
    // The fixed format's information field holds 32 bits; a larger value
    // cannot be reported there, so VALID stays clear.
    if (information && *information <= 0xFFFFFFFFu) {
        s[0] |= 0x80;
        putBe(s, 3, *information, 4);
    }
    return s;
}

// Raw bytes, when given, replace the whole sense data, and the key, codes and information are then
// ignored.
std::vector<uint8_t> Sense::bytes() const {
    if (!raw.empty()) {
        return raw;
    }
    return fixedSense(key, asc, ascq, information);
}

// Ends a command with CHECK CONDITION. Data already placed in the result is thrown away, so a
// failed command returns sense data and no data-in.
void ScsiTarget::check(ScsiResult& r, uint8_t key, uint8_t asc, uint8_t ascq,
                       std::optional<uint64_t> information) {
    r.status = scsi::kCheckCondition;
    r.sense = fixedSense(key, asc, ascq, information);
    r.dataIn.clear();
    r.dataInLength = 0;
}

// Cuts a reply to the allocation length, which is not an error in SCSI; an allocation of 0 simply
// yields no data. The length stored here is the one before execute applies the initiator's own
// buffer limit.
void ScsiTarget::dataIn(ScsiResult& r, const std::vector<uint8_t>& data, uint64_t allocation) {
    r.dataInLength = std::min<uint64_t>(data.size(), allocation);
    r.dataIn.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(r.dataInLength));
}

// Returns true when the command must stop, with the status and sense already filled in. A missing
// medium outranks a stopped unit, and both outrank the not-ready condition, whose count is
// therefore untouched while either of them holds.
bool ScsiTarget::mediaGate(ScsiResult& r) {
    if (state_.noMedium) {
        check(r, scsi::kNotReady, 0x3A, 0x00);
        return true;
    }
    if (state_.stopped) {
        check(r, scsi::kNotReady, 0x04, 0x02);
        return true;
    }
    if (state_.notReady) {
        r.status = scsi::kCheckCondition;
        // The sense is copied out before the condition can be reset below.
        r.sense = state_.notReady->sense.bytes();
        unsigned& left = state_.notReady->reports;
        // A count of 0 means the condition stays until something else clears it, and testing that
        // first keeps the unsigned counter from wrapping. With a count of 2, two commands fail and
        // the third passes the gate.
        if (left != 0 && --left == 0) {
            state_.notReady.reset();
        }
        return true;
    }
    return false;
}

// The checks run in a fixed order: logical unit, unit attention, opcode, control byte, then the
// handler. A command stopped by one of them has no effect on later state, except that a unit
// attention is used up by being reported.
ScsiResult ScsiTarget::execute(const ScsiRequest& q, const DataOutSource& dataOut) {
    ScsiResult r;
    uint8_t op = q.cdb[0];
    bool lunPresent = std::all_of(q.lun.begin(), q.lun.end(), [](uint8_t b) { return b == 0; });
    // These three commands are answered even for an absent logical unit, and they are not
    // interrupted by a pending unit attention. REQUEST SENSE returns the attention as its data
    // instead.
    bool anyLun = op == scsi::kInquiry || op == scsi::kReportLuns || op == scsi::kRequestSense;
    if (!lunPresent && !anyLun) {
        check(r, scsi::kIllegalRequest, 0x25, 0x00);
        return r;
    }
    // The attention is reported once in place of carrying out the command. This comes before the
    // opcode test, so even an unsupported command consumes it.
    if (state_.unitAttention && !anyLun) {
        r.status = scsi::kCheckCondition;
        r.sense = state_.unitAttention->bytes();
        state_.unitAttention.reset();
        return r;
    }
    static const uint8_t kKnown[] = {
        scsi::kTestUnitReady,      scsi::kRequestSense,      scsi::kInquiry,   scsi::kModeSense6,
        scsi::kStartStopUnit,      scsi::kReadCapacity10,    scsi::kRead10,    scsi::kWrite10,
        scsi::kSynchronizeCache10, scsi::kModeSense10,       scsi::kRead16,    scsi::kWrite16,
        scsi::kSynchronizeCache16, scsi::kServiceActionIn16, scsi::kReportLuns};
    if (std::find(std::begin(kKnown), std::end(kKnown), op) == std::end(kKnown)) {
        check(r, scsi::kIllegalRequest, 0x20, 0x00);
        return r;
    }
    // NACA (the unit does not take ACA) and the obsolete link bits.
    size_t cdbBytes = cdbLength(op);
    // The control byte is the last byte of the CDB, for example index 9 of a 10-byte one. The test
    // for 0 keeps the index from wrapping when the group has no fixed length.
    if (cdbBytes != 0 && (q.cdb[cdbBytes - 1] & 0x07) != 0) {
        invalidField(r);
        return r;
    }
    switch (op) {
        case scsi::kTestUnitReady:
            // The return value is not needed: the gate has either filled in the failure or left
            // the result as it was.
            mediaGate(r);
            break;
        case scsi::kRequestSense:
            requestSense(q, r, lunPresent);
            break;
        case scsi::kInquiry:
            inquiry(q, r, lunPresent);
            break;
        case scsi::kReportLuns:
            reportLuns(q, r);
            break;
        case scsi::kReadCapacity10:
            readCapacity10(q, r);
            break;
        case scsi::kServiceActionIn16:
            readCapacity16(q, r);
            break;
        case scsi::kRead10:
        case scsi::kRead16:
        case scsi::kWrite10:
        case scsi::kWrite16:
            readWrite(q, r, dataOut);
            break;
        case scsi::kSynchronizeCache10:
        case scsi::kSynchronizeCache16:
            synchronizeCache(q, r);
            break;
        case scsi::kStartStopUnit:
            startStopUnit(q, r);
            break;
        case scsi::kModeSense6:
        case scsi::kModeSense10:
            modeSense(q, r);
            break;
        default:
            break;
    }
    // Only the bytes handed back are cut to the initiator's limit. dataInLength keeps the larger
    // figure, so the two may differ.
    if (r.dataIn.size() > q.dataInLimit) {
        r.dataIn.resize(static_cast<size_t>(q.dataInLimit));
    }
    return r;
}

// A configured reply replaces the built one completely, whatever its length.
std::vector<uint8_t> ScsiTarget::standardInquiry() const {
    if (!state_.inquiry.empty()) {
        return state_.inquiry;
    }
    std::vector<uint8_t> d(36, 0);
    d[0] = 0x00; // connected, direct access block device
    d[2] = 0x06; // SPC-4
    d[3] = 0x02; // response data format
    // The additional length leaves out the first five bytes, so a 36-byte reply reports 31.
    d[4] = static_cast<uint8_t>(d.size() - 5);
    d[7] = 0x02; // CmdQue
    putText(d, 8, disk_.vendor, 8);
    putText(d, 16, disk_.product, 16);
    putText(d, 32, disk_.revision, 4);
    return d;
}

void ScsiTarget::inquiry(const ScsiRequest& q, ScsiResult& r, bool lunPresent) {
    bool evpd = q.cdb[1] & 0x01;
    uint8_t page = q.cdb[2];
    uint16_t allocation = be16(&q.cdb[3]);
    // A page code has a meaning only together with EVPD, so a nonzero page without it is refused,
    // as are the other bits of byte 1.
    if ((q.cdb[1] & 0xFE) != 0 || (!evpd && page != 0)) {
        invalidField(r);
        return;
    }
    if (!evpd) {
        std::vector<uint8_t> d = standardInquiry();
        if (!lunPresent && !d.empty()) {
            // Standard INQUIRY to an absent unit succeeds, and this first byte tells the initiator
            // that nothing is there. The vital product data pages are refused instead.
            d[0] = 0x7F; // no logical unit here
        }
        dataIn(r, d, allocation);
        return;
    }
    if (!lunPresent) {
        check(r, scsi::kIllegalRequest, 0x25, 0x00);
        return;
    }
    std::vector<uint8_t> d(4, 0);
    d[1] = page;
    switch (page) {
        case kVpdSupported:
            d.insert(d.end(), {kVpdSupported, kVpdSerial, kVpdIdentification});
            break;
        case kVpdSerial: {
            std::string serial = disk_.serial;
            // Without a configured serial number the disk's address serves as one, printed as 16
            // upper-case digits; the buffer holds one more byte for the terminator.
            if (serial.empty()) {
                char made[17];
                std::snprintf(made, sizeof(made), "%016llX",
                              static_cast<unsigned long long>(disk_.address));
                serial = made;
            }
            d.insert(d.end(), serial.begin(), serial.end());
            break;
        }
        case kVpdIdentification: {
            // The logical unit's NAA name, the target port's (the SAS
            // address, protocol SAS) and the relative target port.
            std::vector<uint8_t> lu = {0x01, 0x03, 0x00, 0x08};
            // putBe grows the four-byte header to twelve bytes, matching the length of 8 in its
            // last byte. The port designator below is made the same way.
            putBe(lu, 4, disk_.address, 8);
            std::vector<uint8_t> port = {0x61, 0x93, 0x00, 0x08};
            putBe(port, 4, disk_.address, 8);
            std::vector<uint8_t> relative = {0x61, 0x94, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
            for (const auto* des : {&lu, &port, &relative}) {
                d.insert(d.end(), des->begin(), des->end());
            }
            break;
        }
        default:
            invalidField(r);
            return;
    }
    // The page length can be set only now that the page is complete, and it leaves out the four
    // header bytes. The identification page has designators of 12, 12 and 8 bytes, so it reports
    // 32.
    putBe(d, 2, d.size() - 4, 2);
    dataIn(r, d, allocation);
}

// Returns sense as ordinary data, so the command itself succeeds whatever it reports. Reading a
// unit attention clears it, while a not-ready condition is only shown and its remaining count
// stays the same.
void ScsiTarget::requestSense(const ScsiRequest& q, ScsiResult& r, bool lunPresent) {
    if (q.cdb[1] & 0x01) { // descriptor format is not offered
        invalidField(r);
        return;
    }
    std::vector<uint8_t> s;
    if (!lunPresent) {
        s = fixedSense(scsi::kIllegalRequest, 0x25, 0x00);
    } else if (state_.unitAttention) {
        s = state_.unitAttention->bytes();
        state_.unitAttention.reset();
    } else if (state_.stopped) {
        s = fixedSense(scsi::kNotReady, 0x04, 0x02);
    } else if (state_.notReady) {
        s = state_.notReady->sense.bytes();
    } else {
        s = fixedSense(scsi::kNoSense, 0x00, 0x00);
    }
    dataIn(r, s, q.cdb[4]);
}

void ScsiTarget::readCapacity10(const ScsiRequest& q, ScsiResult& r) {
    bool pmi = q.cdb[8] & 0x01;
    // Without PMI the address field must be zero. With PMI an address is accepted but does not
    // change the answer.
    if (!pmi && be32(&q.cdb[2]) != 0) {
        invalidField(r);
        return;
    }
    if (mediaGate(r)) {
        return;
    }
    // The reply carries the address of the last block, not the number of blocks: 2000 blocks give
    // 1999. An empty disk gives 0 instead of wrapping.
    uint64_t last = disk_.blocks == 0 ? 0 : disk_.blocks - 1;
    std::vector<uint8_t> d(8, 0);
    // A last address too large for 32 bits is reported as 0xFFFFFFFF, which tells the initiator to
    // use READ CAPACITY(16).
    putBe(d, 0, std::min<uint64_t>(last, 0xFFFFFFFFu), 4);
    putBe(d, 4, disk_.blockSize, 4);
    dataIn(r, d, d.size());
}

void ScsiTarget::readCapacity16(const ScsiRequest& q, ScsiResult& r) {
    // This opcode is shared by several service actions, selected by the low five bits of byte 1.
    if ((q.cdb[1] & 0x1F) != scsi::kReadCapacity16) {
        invalidField(r);
        return;
    }
    if (mediaGate(r)) {
        return;
    }
    std::vector<uint8_t> d(32, 0);
    putBe(d, 0, disk_.blocks == 0 ? 0 : disk_.blocks - 1, 8);
    putBe(d, 8, disk_.blockSize, 4);
    dataIn(r, d, be32(&q.cdb[10]));
}

// Handles the four read and write commands. Fields, readiness and range are checked before any
// data moves, so a command refused by them leaves the medium unchanged.
void ScsiTarget::readWrite(const ScsiRequest& q, ScsiResult& r, const DataOutSource& dataOut) {
    uint8_t op = q.cdb[0];
    bool write = op == scsi::kWrite10 || op == scsi::kWrite16;
    bool long16 = op == scsi::kRead16 || op == scsi::kWrite16;
    uint64_t lba = long16 ? be64(&q.cdb[2]) : be32(&q.cdb[2]);
    uint64_t count = long16 ? be32(&q.cdb[10]) : be16(&q.cdb[7]);
    if ((q.cdb[1] >> 5) != 0) { // no protection information
        invalidField(r);
        return;
    }
    if (mediaGate(r)) {
        return;
    }
    // Comparing count with the blocks left avoids the overflow that lba + count could have, and
    // the first test keeps the subtraction from wrapping. With 100 blocks, address 98 and count 2
    // pass and count 3 fails.
    if (lba >= disk_.blocks || count > disk_.blocks - lba) {
        check(r, scsi::kIllegalRequest, 0x21, 0x00);
        return;
    }
    // A count of 0 is a successful command without data, but its address has already had to be in
    // range.
    if (count == 0) {
        return;
    }
    uint64_t bs = disk_.blockSize;
    uint64_t bytes = count * bs;
    if (!write) {
        std::optional<uint64_t> bad;
        for (const MediumError& e : state_.mediumErrors) {
            // This is the first block that the read and the error could share. For a read of
            // blocks 10 to 19, an error of 8 blocks at 5 gives 10, and 10 - 5 is below 8, so block
            // 10 is bad; with 5 blocks the error ends before the read.
            uint64_t first = std::max(lba, e.firstLba);
            if (e.blocks != 0 && first < lba + count && first - e.firstLba < e.blocks) {
                // The errors may be in any order, so the lowest bad block is kept for the
                // information field.
                bad = bad ? std::min(*bad, first) : first;
            }
        }
        if (bad) {
            check(r, scsi::kMediumError, 0x11, 0x00, *bad);
            return;
        }
        r.dataInLength = bytes;
        // Only what the initiator can take is allocated and read, while dataInLength records the
        // full transfer.
        r.dataIn.resize(static_cast<size_t>(std::min(bytes, q.dataInLimit)));
        disk_.data.read(lba * bs, r.dataIn.size(), r.dataIn.data());
        return;
    }
    r.dataOutWanted = bytes;
    std::vector<uint8_t> data;
    // A source may deliver less than was asked for, and without a source nothing arrives. Only the
    // bytes that came are written, and dataOutTaken tells how many there were.
    if (dataOut) {
        dataOut(bytes, data);
    }
    if (data.size() > bytes) {
        data.resize(static_cast<size_t>(bytes));
    }
    r.dataOutTaken = data.size();
    disk_.data.write(lba * bs, data.size(), data.data());
    if (state_.writeCacheEnabled) {
        // Counts whole blocks written since the last synchronize; writing the same block twice
        // counts it twice.
        state_.cachedBlocks += data.size() / bs;
    }
    if (state_.writeRepairs) {
        // Cuts the written range out of each recorded error. An error on blocks 10 to 19 after a
        // write of 12 to 14 leaves two entries, 2 blocks at 10 and 5 blocks at 15. A block written
        // only in part stays bad.
        uint64_t end = lba + data.size() / bs; // whole blocks written
        std::vector<MediumError> kept;
        for (const MediumError& e : state_.mediumErrors) {
            uint64_t eEnd = e.firstLba + e.blocks;
            if (e.firstLba < lba) {
                kept.push_back({e.firstLba, std::min(eEnd, lba) - e.firstLba});
            }
            if (eEnd > end) {
                uint64_t from = std::max(e.firstLba, end);
                kept.push_back({from, eEnd - from});
            }
        }
        state_.mediumErrors = kept;
    }
}

void ScsiTarget::synchronizeCache(const ScsiRequest& q, ScsiResult& r) {
    bool long16 = q.cdb[0] == scsi::kSynchronizeCache16;
    uint64_t lba = long16 ? be64(&q.cdb[2]) : be32(&q.cdb[2]);
    uint64_t count = long16 ? be32(&q.cdb[10]) : be16(&q.cdb[7]);
    if (mediaGate(r)) {
        return;
    }
    // A count of 0 runs to the end of the medium.
    if (lba >= disk_.blocks || (count != 0 && count > disk_.blocks - lba)) {
        check(r, scsi::kIllegalRequest, 0x21, 0x00);
        return;
    }
    // Writes went straight to the disk's data, so there is nothing to flush; the command is only
    // counted and the cached total cleared.
    state_.syncs++;
    state_.cachedBlocks = 0;
}

// Does not pass through mediaGate, since a stopped unit has to accept the command that starts it.
void ScsiTarget::startStopUnit(const ScsiRequest& q, ScsiResult& r) {
    uint8_t b4 = q.cdb[4];
    if (b4 & 0x02) { // LOEJ: nothing to eject on a fixed disk
        invalidField(r);
        return;
    }
    if ((b4 >> 4) != 0) { // a power condition: taken, the unit stays as it is
        return;
    }
    if (b4 & 0x01) {
        bool wasStopped = state_.stopped;
        state_.stopped = false;
        // A start ends a condition without a count. One that is still counting down keeps going
        // unless the spin-up below replaces it.
        if (state_.notReady && state_.notReady->reports == 0) {
            state_.notReady.reset();
        }
        // Only a start from the stopped state causes a spin-up. With spinUpReports at 3, the next
        // three commands that reach this condition in the gate fail as becoming ready, and the
        // fourth proceeds.
        if (wasStopped && state_.spinUpReports != 0) {
            state_.notReady =
                ScsiUnitState::Condition{Sense{scsi::kNotReady, 0x04, 0x01}, state_.spinUpReports};
        }
        state_.starts++;
    } else {
        state_.stopped = true;
        state_.stops++;
    }
}

// Returns an empty vector for an unknown page, which modeSense turns into an invalid field error.
std::vector<uint8_t> ScsiTarget::modePage(uint8_t page, bool changeable) const {
    std::vector<uint8_t> p;
    switch (page) {
        case kPageErrorRecovery:
            p.assign(12, 0);
            p[2] = 0xC0; // AWRE, ARRE
            break;
        case kPageCaching:
            p.assign(20, 0);
            p[2] = state_.writeCacheEnabled ? 0x04 : 0x00; // WCE
            putBe(p, 4, 0xFFFF, 2);                        // disable prefetch transfer length
            putBe(p, 8, 0xFFFF, 2);                        // maximum prefetch
            putBe(p, 10, 0xFFFF, 2);                       // maximum prefetch ceiling
            break;
        case kPageControl:
            p.assign(12, 0);
            p[3] = 0x10; // unrestricted reordering
            break;
        default:
            return p;
    }
    p[0] = page;
    // The page length leaves out the two header bytes, so a 12-byte page reports 10.
    p[1] = static_cast<uint8_t>(p.size() - 2);
    if (changeable) { // nothing can be changed with MODE SELECT
        // The header stays, so the initiator still sees which page this mask of changeable bits
        // belongs to.
        std::fill(p.begin() + 2, p.end(), 0);
    }
    return p;
}

// Page control 1 asks for the changeable mask and 3 for saved values, which are refused. The
// values 0 and 2 get the same answer, so defaults equal the current settings.
void ScsiTarget::modeSense(const ScsiRequest& q, ScsiResult& r) {
    bool six = q.cdb[0] == scsi::kModeSense6;
    bool dbd = q.cdb[1] & 0x08;
    bool llbaa = !six && (q.cdb[1] & 0x10);
    uint8_t pc = q.cdb[2] >> 6;
    uint8_t page = q.cdb[2] & 0x3F;
    uint8_t subpage = q.cdb[3];
    uint32_t allocation = six ? q.cdb[4] : be16(&q.cdb[7]);
    if (pc == 3) {
        check(r, scsi::kIllegalRequest, 0x39, 0x00); // saving parameters not supported
        return;
    }
    std::vector<uint8_t> pages;
    if (page == kPageAll && (subpage == 0 || subpage == 0xFF)) {
        for (uint8_t p : kModePages) {
            std::vector<uint8_t> one = modePage(p, pc == 1);
            pages.insert(pages.end(), one.begin(), one.end());
        }
    } else if (subpage == 0) {
        pages = modePage(page, pc == 1);
    }
    // Covers both an unknown page and a subpage requested of a single page.
    if (pages.empty()) {
        invalidField(r);
        return;
    }
    std::vector<uint8_t> descriptor;
    if (!dbd) {
        if (llbaa) {
            descriptor.assign(16, 0);
            putBe(descriptor, 0, disk_.blocks, 8);
            putBe(descriptor, 12, disk_.blockSize, 4);
        } else {
            descriptor.assign(8, 0);
            putBe(descriptor, 0, std::min<uint64_t>(disk_.blocks, 0xFFFFFFFFu), 4);
            putBe(descriptor, 5, disk_.blockSize, 3);
        }
    }
    std::vector<uint8_t> d(six ? 4 : 8, 0);
    size_t total = d.size() + descriptor.size() + pages.size();
    if (six) {
        // The length field does not count itself. All pages take 12 + 20 + 12 = 44 bytes, so with
        // an 8-byte descriptor the 6-byte command reports 55 and the 10-byte command 58.
        d[0] = static_cast<uint8_t>(total - 1);
        d[2] = 0x10; // DPOFUA
        d[3] = static_cast<uint8_t>(descriptor.size());
    } else {
        putBe(d, 0, total - 2, 2);
        d[3] = 0x10;
        d[4] = llbaa && !dbd ? 0x01 : 0x00; // LONGLBA
        putBe(d, 6, descriptor.size(), 2);
    }
    d.insert(d.end(), descriptor.begin(), descriptor.end());
    d.insert(d.end(), pages.begin(), pages.end());
    dataIn(r, d, allocation);
}

void ScsiTarget::reportLuns(const ScsiRequest& q, ScsiResult& r) {
    uint8_t select = q.cdb[2];
    uint32_t allocation = be32(&q.cdb[6]);
    if (select > 2 || allocation < 16) {
        invalidField(r);
        return;
    }
    // LUN 0 only; select 1 asks for the well-known logical units, of which there are none.
    std::vector<uint8_t> d(8, 0);
    // The list length of 8 covers one entry, and the entry for LUN 0 is eight zero bytes. With
    // select 1 only the header goes out, with a list length of 0.
    if (select != 1) {
        d.resize(16, 0);
        putBe(d, 0, 8, 4);
    }
    dataIn(r, d, allocation);
}

} // namespace model
