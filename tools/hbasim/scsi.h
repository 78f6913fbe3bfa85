// SCSI requests as the port driver sends them: one SRB in, run until it
// completes, and what came back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/port_driver.h"

namespace hbasim {

struct ScsiAddress {
    unsigned path = 0, target = 0, lun = 0;
};

struct ScsiResult {
    bool completed = false;
    uint8_t srbStatus = 0;
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data; // data in, DataTransferLength bytes of it
};

// Sends one command with a data-in buffer of `dataIn` bytes, or the bytes of
// `dataOut`, and runs virtual time until it completes (at most `limitUs`).
ScsiResult runScsi(standin::PortDriver& pd, standin::Adapter& adapter, const ScsiAddress& at,
                   const std::vector<uint8_t>& cdb, uint32_t dataIn,
                   const std::vector<uint8_t>& dataOut = {}, uint64_t limitUs = 30000000);

// The largest data-in buffer one command gets, given or taken from its CDB.
constexpr uint32_t kScsiAllocationLimit = 16u << 20;

// "PATH:TARGET:LUN:CDB-HEX[:ALLOCATION]". False with a message on a bad command.
struct ScsiCommand {
    ScsiAddress at;
    std::vector<uint8_t> cdb;
    uint32_t allocation = 0;
};
bool parseScsiCommand(const std::string& text, ScsiCommand* command, std::string* error);
// The data-in length a command asks for in its CDB, for the common data-in
// commands; 0 for the others.
uint32_t allocationOf(const std::vector<uint8_t>& cdb);

// A decimal number of at most 10 digits, up to `max`.
bool parseDecimal(const std::string& text, uint64_t max, uint64_t* value);
// The fields of an option's value, split at every ':'.
std::vector<std::string> splitFields(const std::string& text);

const char* srbStatusName(uint8_t status);
const char* scsiStatusName(uint8_t status);
// Bytes as whitespace-separated hex, `perLine` to a line.
std::string hexLines(const std::vector<uint8_t>& bytes, size_t perLine = 16);

} // namespace hbasim
