// Management requests as a management application sends them: one
// IO_CONTROL SRB with the SRB_IO_CONTROL header and the payload, run until
// it completes, and what came back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "standin/port_driver.h"

namespace hbasim {

// "MAJOR:MINOR[:LENGTH[:RESERVED]][:PAYLOAD-HEX]".
struct MgmtCommand {
    uint16_t major = 0, minor = 0;
    uint16_t length = 0; // the payload's `length`
    uint32_t reserved = 0;
    std::vector<uint8_t> data; // the request's bytes behind the payload header
};
bool parseMgmtCommand(const std::string& text, MgmtCommand* command, std::string* error);

struct MgmtResult {
    uint32_t bufferLength = 0; // the request's DataTransferLength
    bool completed = false;
    uint8_t srbStatus = 0;
    uint32_t returnCode = 0;
    uint16_t status = 0;
    uint16_t length = 0;       // the payload's `length` as it came back
    std::vector<uint8_t> data; // the returned bytes behind the payload header
};

// Sends the request through the gateway and runs virtual time until it
// completes (at most `limitUs`).
MgmtResult runMgmt(standin::PortDriver& pd, standin::Adapter& adapter, const MgmtCommand& command,
                   uint64_t limitUs = 30000000);

// The result, as '#' lines, then the data: memory-trace records as text
// (sequence, virtual time, kind, message), anything else as hex.
void printMgmtResult(FILE* out, const MgmtCommand& command, const MgmtResult& result,
                     uint64_t systemTimeAtStart);

} // namespace hbasim
