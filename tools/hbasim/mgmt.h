// Management requests as a management application sends them: one
// IO_CONTROL SRB with the SRB_IO_CONTROL header and the payload, run until
// it completes, and what came back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "standin/port_driver.h"

namespace model {
class Controller;
}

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

// "IMAGE[:SEGMENT]": a firmware image file flashed through major 2 in
// segments of SEGMENT bytes (default 16384, at most what the DMA area lends).
constexpr uint32_t kFlashDefaultSegment = 16384;
constexpr uint32_t kFlashLargestSegment = 63 * 512;
// A segment request: its place in the image, its length and the image's,
// then its bytes (the first 16 bytes and 28-35 are not read).
constexpr size_t kFlashOffsetAt = 16;
constexpr size_t kFlashLengthAt = 20;
constexpr size_t kFlashTotalAt = 24;
constexpr size_t kFlashSegmentAt = 36;
struct FlashCommand {
    std::string image;
    uint32_t segment = kFlashDefaultSegment;
};
bool parseFlashCommand(const std::string& text, FlashCommand* command, std::string* error);

// Sends the image segment by segment, each answered before the next, and
// reads back what the adapter's flash holds; true when every segment was
// taken and the flash holds the image. Prints '#' lines.
bool runFlash(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
              model::Controller& controller, const std::vector<uint8_t>& image, uint32_t segment);

} // namespace hbasim
