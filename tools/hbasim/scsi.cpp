/*
 * Turns a SCSI request given as text into a CDB, runs it on an adapter as one SRB and puts
 * statuses and bytes into readable form. parseScsiCommand splits and checks the text and settles
 * the expected length, from the fifth field or from allocationOf. runScsi takes address, CDB and
 * length, starts the SRB and advances virtual time until it completes or the limit passes. No
 * state is kept here between calls.
 */
#include "tools/hbasim/scsi.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace hbasim {

ScsiResult runScsi(standin::PortDriver& pd, standin::Adapter& adapter, const ScsiAddress& at,
                   const std::vector<uint8_t>& cdb, uint32_t dataIn,
                   const std::vector<uint8_t>& dataOut, uint64_t limitUs) {
    // Outgoing data decides the direction: when there is any, its size is the transfer length and
    // dataIn is ignored. With neither, no direction flag is set.
    uint32_t length = dataOut.empty() ? dataIn : static_cast<uint32_t>(dataOut.size());
    standin::SrbRecord& r = pd.newSrb(adapter, SRB_FUNCTION_EXECUTE_SCSI, length, 96);
    SCSI_REQUEST_BLOCK& srb = r.srb;
    srb.PathId = static_cast<UCHAR>(at.path);
    srb.TargetId = static_cast<UCHAR>(at.target);
    srb.Lun = static_cast<UCHAR>(at.lun);
    srb.CdbLength = static_cast<UCHAR>(cdb.size());
    std::memcpy(srb.Cdb, cdb.data(), cdb.size() < 16 ? cdb.size() : 16);
    if (!dataOut.empty()) {
        srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        std::memcpy(r.data.data(), dataOut.data(), dataOut.size());
    } else if (dataIn != 0) {
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
    }
    pd.startSrb(r);
    // Completion is tested before each 100 us step, so a request finished at once costs no time.
    // The limit rounds up to whole steps: 250 runs for at most 300 us.
    for (uint64_t t = 0; t < limitUs && !r.completed(); t += 100) {
        pd.runFor(100);
    }
    ScsiResult result;
    result.completed = r.completed();
    // An unfinished request returns with its statuses and data unset, since the SRB's fields mean
    // nothing until it completes.
    if (!result.completed) {
        return result;
    }
    result.srbStatus = srb.SrbStatus;
    result.scsiStatus = srb.ScsiStatus;
    if (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) {
        result.sense.assign(r.sense.begin(), r.sense.begin() + srb.SenseInfoBufferLength);
    }
    // The status byte also carries flag bits, such as autosense valid, which must be masked off
    // first: 0x81 compares as 0x01, success.
    uint8_t base = SRB_STATUS(srb.SrbStatus);
    // A data overrun also reports a transfer shorter than asked for, so its bytes are kept: an
    // INQUIRY for 255 bytes may return 96.
    bool moved = base == SRB_STATUS_SUCCESS || base == SRB_STATUS_DATA_OVERRUN;
    if (dataOut.empty() && moved) {
        uint32_t got = srb.DataTransferLength < r.data.size()
                           ? srb.DataTransferLength
                           : static_cast<uint32_t>(r.data.size());
        result.data.assign(r.data.begin(), r.data.begin() + got);
    }
    return result;
}

// Ten digits cannot overflow 64 bits, so the range check can wait until the end. Signs and spaces
// are refused, and value is written only on success.
bool parseDecimal(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) {
        return false;
    }
    *value = v;
    return true;
}

// Empty fields are kept, so "0::1" gives three fields and an empty text gives one. Callers can
// therefore rely on the count to check the form.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t colon = text.find(':', from);
        fields.push_back(text.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos) {
            return fields;
        }
        from = colon + 1;
    }
}

static bool parseNumber(const std::string& text, unsigned max, unsigned* value) {
    uint64_t v = 0;
    if (!parseDecimal(text, max, &v)) {
        return false;
    }
    *value = static_cast<unsigned>(v);
    return true;
}

// Fields are stored as they are parsed, so after a failure command may be partly changed.
// "0:8:0:12000000ff00" gives target 8, a six-byte INQUIRY and an allocation of 255.
bool parseScsiCommand(const std::string& text, ScsiCommand* command, std::string* error) {
    std::vector<std::string> fields = splitFields(text);
    if (fields.size() != 4 && fields.size() != 5) {
        *error = "--scsi needs PATH:TARGET:LUN:CDB-HEX[:ALLOCATION]";
        return false;
    }
    if (!parseNumber(fields[0], 255, &command->at.path) ||
        !parseNumber(fields[1], 255, &command->at.target) ||
        !parseNumber(fields[2], 255, &command->at.lun)) {
        *error = "--scsi: path, target and lun are numbers from 0 to 255";
        return false;
    }
    const std::string& hex = fields[3];
    // These checks guarantee that std::stoul below gets two hex digits each time and cannot throw.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 32 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *error = "--scsi: the CDB is 1 to 16 bytes of hex digits, two per byte";
        return false;
    }
    command->cdb.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        command->cdb.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    command->allocation = allocationOf(command->cdb);
    if (fields.size() == 5) {
        unsigned allocation = 0;
        if (!parseNumber(fields[4], kScsiAllocationLimit, &allocation)) {
            *error = "--scsi: the allocation is a number of bytes up to 16 MiB";
            return false;
        }
        // A given allocation replaces only the expected length; the CDB's own bytes stay as typed.
        command->allocation = allocation;
    } else if (command->allocation > kScsiAllocationLimit) {
        // The CDB's own allocation length is bounded like a given one.
        *error = "--scsi: the CDB asks for " + std::to_string(command->allocation) +
                 " bytes, more than 16 MiB; give an ALLOCATION";
        return false;
    }
    return true;
}

// Reads n bytes, at most 4, highest first. Bytes past the end count as zero, so a short CDB is not
// read beyond its end.
static uint32_t be(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
    }
    return v;
}

// Opcodes not listed give 0, which runs without a data phase, so a READ needs an explicit
// allocation.
uint32_t allocationOf(const std::vector<uint8_t>& cdb) {
    if (cdb.empty()) {
        return 0;
    }
    switch (cdb[0]) {
        case 0x03: // REQUEST SENSE
        case 0x1A: // MODE SENSE(6)
            return be(cdb, 4, 1);
        case 0x12: // INQUIRY
            return be(cdb, 3, 2);
        // This CDB has no allocation length; its reply is always 8 bytes.
        case 0x25: // READ CAPACITY(10)
            return 8;
        case 0x4D: // LOG SENSE
        case 0x5A: // MODE SENSE(10)
            return be(cdb, 7, 2);
        case 0x9E: // SERVICE ACTION IN(16)
            return be(cdb, 10, 4);
        case 0xA0: // REPORT LUNS
            return be(cdb, 6, 4);
        default:
            return 0;
    }
}

const char* srbStatusName(uint8_t status) {
    // The mask drops the two flag bits, so 0x84 is named as 0x04, SRB_STATUS_ERROR.
    switch (status & 0x3F) {
        case SRB_STATUS_PENDING:
            return "SRB_STATUS_PENDING";
        case SRB_STATUS_SUCCESS:
            return "SRB_STATUS_SUCCESS";
        case SRB_STATUS_ABORTED:
            return "SRB_STATUS_ABORTED";
        case SRB_STATUS_ERROR:
            return "SRB_STATUS_ERROR";
        case SRB_STATUS_BUSY:
            return "SRB_STATUS_BUSY";
        case SRB_STATUS_INVALID_REQUEST:
            return "SRB_STATUS_INVALID_REQUEST";
        case SRB_STATUS_NO_DEVICE:
            return "SRB_STATUS_NO_DEVICE";
        case SRB_STATUS_SELECTION_TIMEOUT:
            return "SRB_STATUS_SELECTION_TIMEOUT";
        case SRB_STATUS_COMMAND_TIMEOUT:
            return "SRB_STATUS_COMMAND_TIMEOUT";
        case SRB_STATUS_BUS_RESET:
            return "SRB_STATUS_BUS_RESET";
        case SRB_STATUS_PARITY_ERROR:
            return "SRB_STATUS_PARITY_ERROR";
        case SRB_STATUS_DATA_OVERRUN:
            return "SRB_STATUS_DATA_OVERRUN";
        default:
            return "SRB_STATUS_(other)";
    }
}

const char* scsiStatusName(uint8_t status) {
    switch (status) {
        case 0x00:
            return "GOOD";
        case 0x02:
            return "CHECK CONDITION";
        case 0x04:
            return "CONDITION MET";
        case 0x08:
            return "BUSY";
        case 0x18:
            return "RESERVATION CONFLICT";
        case 0x28:
            return "TASK SET FULL";
        case 0x30:
            return "ACA ACTIVE";
        case 0x40:
            return "TASK ABORTED";
        default:
            return "(other)";
    }
}

// Puts a newline after each full line and after the last byte, so three bytes at two per line give
// two lines. perLine must not be zero, as it is a divisor.
std::string hexLines(const std::vector<uint8_t>& bytes, size_t perLine) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(byte, sizeof(byte), "%02x", bytes[i]);
        text += byte;
        text += (i + 1) % perLine == 0 || i + 1 == bytes.size() ? "\n" : " ";
    }
    return text;
}

} // namespace hbasim
