/*
 * Turns command-line text into management requests, sends them to the driver as I/O control SRBs
 * and prints the answers. A request passes from parseMgmtCommand() to runMgmt(), which packs it,
 * runs virtual time until it completes and unpacks the reply, and then to printMgmtResult(), which
 * decodes the layouts it knows and dumps the other data as hex. runFlash() sends an image through
 * the same runMgmt(), one request per segment, and compares the flash model with the image
 * afterwards. The length in a request is what its header claims; the buffer is sized separately
 * and may be larger.
 */
#include "tools/hbasim/mgmt.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "dfl_bytes.h"
#include "management/dfl_info.h"
#include "management/dfl_ioctl.h"
#include "management/dfl_mem_trace.h"
#include "model/controller.h"
#include "model/nvmd.h"
#include "tools/hbasim/scsi.h"

namespace hbasim {

namespace {

// A request's buffer holds SRB_IO_CONTROL, then IoctlPayload_t, then the function's data. These
// two sizes give both the buffer's length and the place of the data in the reply.
constexpr uint32_t kHeaderBytes = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kPayloadHeaderBytes = sizeof(IoctlPayload_t);

// The `length` a function gets when none is given: the smallest it takes,
// or a 4 KiB window for the logs and the trace.
uint16_t defaultLength(uint16_t major, uint16_t minor) {
    // A length here counts DFL_IOCTL_LENGTH_OVERHEAD as well as the data, since runMgmt() takes
    // the overhead off again. 3:2 gives 147, any minor of major 2 gives 59, and 3:5 matches no row
    // and gets the bare overhead, that is, no data. No major has both a wildcard row and rows of
    // its own, so the order of the rows does not matter.
    struct Row {
        uint16_t major, minor; // minor 0xFFFF: any
        uint16_t length;
    };
    static const Row rows[] = {
        {2, 0xFFFF, 59}, {3, 2, 147},     {3, 3, 547},        {3, 4, 4115},      {3, 7, 4115},
        {3, 8, 2067},    {4, 0xFFFF, 51}, {5, 0xFFFF, 4115},  {6, 0xFFFF, 4115}, {7, 0xFFFF, 4115},
        {8, 0xFFFF, 21}, {9, 0xFFFF, 21}, {10, 0xFFFF, 3127}, {64, 1, 27},       {64, 2, 23},
        {64, 4, 119},    {64, 5, 59},     {64, 6, 119},       {64, 7, 39},       {64, 8, 20423},
        {64, 9, 95},
    };
    for (const Row& r : rows) {
        if (r.major == major && (r.minor == 0xFFFF || r.minor == minor)) {
            return r.length;
        }
    }
    return DFL_IOCTL_LENGTH_OVERHEAD;
}

// Writes byte by byte, so the host's byte order does not matter: 16384 becomes 00 40 00 00. The
// vector must already reach to at + 4, since nothing is grown here.
void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

const char* statusName(uint16_t status) {
    switch (status) {
        case DFL_IOCTL_STATUS_SUCCESS:
            return "success";
        case DFL_IOCTL_STATUS_REJECTED:
            return "rejected";
        case DFL_IOCTL_STATUS_BAD_SIGNATURE:
            return "bad signature";
        case DFL_IOCTL_STATUS_FAILED:
            return "failed";
        case DFL_IOCTL_STATUS_UNSUPPORTED:
            return "unsupported";
        default:
            return "controller status";
    }
}

const char* kindName(uint16_t kind) {
    switch (kind) {
        case MEM_TRACE_INFO:
            return "INFO";
        case MEM_TRACE_WARNING:
            return "WARNING";
        case MEM_TRACE_ERROR:
            return "ERROR";
        default:
            return "?";
    }
}

void printTrace(FILE* out, const std::vector<uint8_t>& bytes, uint64_t systemTimeAtStart) {
    size_t count = bytes.size() / sizeof(MemTraceRecord_t);
    std::fprintf(out, "# memory trace: %zu record(s): sequence, virtual time, kind, message\n",
                 count);
    for (size_t i = 0; i < count; i++) {
        MemTraceRecord_t r;
        std::memcpy(&r, bytes.data() + i * sizeof(r), sizeof(r));
        // Sequence 0 marks a slot that was not written. The loop goes on, since used slots may
        // follow an empty one.
        if (r.sequence == 0) {
            std::fprintf(out, "%6s  (empty slot %zu)\n", "-", i);
            continue;
        }
        // Time stamps are in 100 ns units, so one that lies 25000000 after the start prints as
        // 2.500000 s. A stamp from before the start prints as 0 instead of wrapping in the
        // unsigned subtraction.
        double seconds = r.timeStamp >= systemTimeAtStart
                             ? static_cast<double>(r.timeStamp - systemTimeAtStart) / 1e7
                             : 0.0;
        // The text may fill its field without a terminator, so its length is bounded by the field.
        std::string text(r.text, strnlen(r.text, sizeof(r.text)));
        std::fprintf(out, "%6u  %12.6f s  %-7s  %s\n", r.sequence, seconds, kindName(r.kind),
                     text.c_str());
    }
}

template <typename Record>
Record recordAt(const std::vector<uint8_t>& bytes, size_t at) {
    // Starts as zeros and is filled when the whole record lies within the bytes. Data cut short by
    // a small LENGTH thus reads as a list with count 0 and not past the end. The copy also avoids
    // relying on the buffer's alignment.
    Record r{};
    if (at + sizeof(r) <= bytes.size()) {
        std::memcpy(&r, bytes.data() + at, sizeof(r));
    }
    return r;
}

const char* deviceTypeName(uint32_t type) {
    return type == 1 ? "SAS" : type == 2 ? "SATA" : "-";
}

void printPorts(FILE* out, const std::vector<uint8_t>& bytes) {
    InfoPortList_t list = recordAt<InfoPortList_t>(bytes, 0);
    std::fprintf(out, "# ports: %u\n", list.count);
    // The count comes from the reply and is printed as it stands, but the loop also stops at the
    // array's size, so a larger count cannot lead past the entries.
    for (uint32_t k = 0; k < list.count && k < DFL_MAX_PORTS; k++) {
        const InfoPortEntry_t& e = list.entry[k];
        std::fprintf(out, "#   port index %u, controller port id %u, state 0x%x, %u device(s)\n",
                     e.portIndex, e.portId, e.portState, e.count);
    }
}

void printPhys(FILE* out, const std::vector<uint8_t>& bytes) {
    InfoPhyList_t list = recordAt<InfoPhyList_t>(bytes, 0);
    std::fprintf(out, "# phys up: %u\n", list.count);
    for (uint32_t k = 0; k < list.count && k < DFL_MAX_PHYS; k++) {
        const InfoPhyEntry_t& e = list.entry[k];
        std::fprintf(out, "#   phy %u, controller port id %u, state 0x%x\n", e.phyId, e.portId,
                     e.phyState);
    }
}

void printTargets(FILE* out, const std::vector<uint8_t>& bytes) {
    uint32_t count = recordAt<uint32_t>(bytes, 0);
    std::fprintf(out, "# targets: %u\n", count);
    // Read entry by entry, unlike the port and phy lists, so an answer shorter than the full list
    // still shows the targets that fit. An entry beyond the returned bytes comes back from
    // recordAt() as zeros and prints as 0:0:0 with type "-".
    for (uint32_t k = 0; k < count && k < DFL_INFO_TARGET_LIST_ENTRIES; k++) {
        InfoTargetEntry_t e = recordAt<InfoTargetEntry_t>(bytes, offsetof(InfoTargetList_t, entry) +
                                                                     k * sizeof(InfoTargetEntry_t));
        std::string id(e.deviceIdentifier, strnlen(e.deviceIdentifier, sizeof(e.deviceIdentifier)));
        std::fprintf(out, "#   %u:%u:%u %-4s %s\n", e.pathId, e.targetId, e.lun,
                     deviceTypeName(e.deviceType), id.c_str());
    }
}

void printPerformance(FILE* out, const std::vector<uint8_t>& bytes) {
    InfoPerformance_t p = recordAt<InfoPerformance_t>(bytes, 0);
    std::fprintf(out,
                 "# performance: every host tag in use %u, interrupts %u, DPC entered %u exited "
                 "%u, requests received %u processed %u\n",
                 p.allHostTagsInUse, p.isrCount, p.dpcEnterCount, p.dpcExitCount, p.recvCount,
                 p.processCount);
    for (uint32_t i = 0; i < p.inboundQueues && i < DFL_INFO_PERF_QUEUES; i++) {
        std::fprintf(out, "#   inbound queue %u: producer %u, consumer %u\n", i,
                     p.inbound[i].producer, p.inbound[i].consumer);
    }
    for (uint32_t i = 0; i < p.outboundQueues && i < DFL_INFO_PERF_QUEUES; i++) {
        std::fprintf(out, "#   outbound queue %u: producer %u, consumer %u\n", i,
                     p.outbound[i].producer, p.outbound[i].consumer);
    }
    std::fprintf(out, "#   targets: %u\n", p.targetCount);
    for (uint32_t k = 0; k < p.targetCount && k < DFL_INFO_PERF_TARGETS; k++) {
        std::fprintf(out, "#   target %u:%u:%u, %u I/O(s) outstanding\n", p.target[k].pathId,
                     p.target[k].targetId, p.target[k].lun, p.target[k].numberOutstandingIOs);
    }
}

// The lists and the performance block, decoded from their layouts.
void printDecoded(FILE* out, const MgmtCommand& command, const std::vector<uint8_t>& bytes) {
    if (command.major == DFL_IOCTL_MJ_PERFORMANCE) {
        printPerformance(out, bytes);
    } else if (command.major == DFL_IOCTL_MJ_INFORMATION) {
        switch (command.minor) {
            case DFL_IOCTL_MN_LIST_PORTS:
                printPorts(out, bytes);
                break;
            case DFL_IOCTL_MN_LIST_PHYS:
                printPhys(out, bytes);
                break;
            case DFL_IOCTL_MN_LIST_TGTS:
                printTargets(out, bytes);
                break;
            default:
                break;
        }
    }
}

} // namespace

bool parseMgmtCommand(const std::string& text, MgmtCommand* command, std::string* error) {
    const char* usage = "--mgmt needs MAJOR:MINOR[:LENGTH[:RESERVED]][:PAYLOAD-HEX]";
    std::vector<std::string> fields = splitFields(text);
    // The payload is taken from the fifth field alone, so a request with a payload and default
    // LENGTH and RESERVED leaves those two empty, as in 5:0:::00ff. With three fields, the third
    // is LENGTH.
    if (fields.size() < 2 || fields.size() > 5) {
        *error = usage;
        return false;
    }
    uint64_t major = 0, minor = 0;
    if (!parseDecimal(fields[0], 0xFFFF, &major) || !parseDecimal(fields[1], 0xFFFF, &minor)) {
        *error = "--mgmt: MAJOR and MINOR are numbers from 0 to 65535";
        return false;
    }
    command->major = static_cast<uint16_t>(major);
    command->minor = static_cast<uint16_t>(minor);
    command->data.clear();
    if (fields.size() == 5) {
        const std::string& hex = fields[4];
        // These tests keep std::stoul() below from throwing: it sees exactly two hex digits at a
        // time, so 1f becomes 31.
        if (hex.size() % 2 != 0 || hex.size() > 2 * 0xFFFF ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            *error = "--mgmt: the payload is hex digits, two per byte";
            return false;
        }
        for (size_t i = 0; i < hex.size(); i += 2) {
            command->data.push_back(
                static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    // The default length grows to cover the payload: major 8 starts at 21, but with 100 payload
    // bytes it becomes the overhead plus 100. The sum is kept in 64 bits so that the test below
    // sees a value over 65535 before the cast cuts it.
    uint64_t length = std::max<uint64_t>(defaultLength(command->major, command->minor),
                                         DFL_IOCTL_LENGTH_OVERHEAD + command->data.size());
    if (length > 0xFFFF) {
        *error = "--mgmt: the payload is longer than a length can count";
        return false;
    }
    // A given LENGTH replaces the default as it is, even when it is shorter than the payload, so a
    // request whose length does not match its data can be sent.
    if (fields.size() >= 3 && !fields[2].empty() && !parseDecimal(fields[2], 0xFFFF, &length)) {
        *error = "--mgmt: LENGTH is a number from 0 to 65535";
        return false;
    }
    command->length = static_cast<uint16_t>(length);
    uint64_t reserved = 0;
    if (fields.size() >= 4 && !fields[3].empty() &&
        !parseDecimal(fields[3], 0xFFFFFFFFu, &reserved)) {
        *error = "--mgmt: RESERVED is a number from 0 to 4294967295";
        return false;
    }
    command->reserved = static_cast<uint32_t>(reserved);
    return true;
}

MgmtResult runMgmt(standin::PortDriver& pd, standin::Adapter& adapter, const MgmtCommand& command,
                   uint64_t limitUs) {
    // The data bytes the length leaves room for. A length below the overhead gives 0, where a
    // plain unsigned subtraction would wrap to a huge buffer.
    uint32_t room =
        command.length > DFL_IOCTL_LENGTH_OVERHEAD ? command.length - DFL_IOCTL_LENGTH_OVERHEAD : 0;
    // A LENGTH shorter than the payload must not shrink the buffer below the bytes that are copied
    // into it.
    room = std::max<uint32_t>(room, static_cast<uint32_t>(command.data.size()));
    MgmtResult result;
    result.bufferLength = std::max<uint32_t>(DFL_IOCTL_MIN_TRANSFER_LENGTH,
                                             kHeaderBytes + kPayloadHeaderBytes + room);
    std::vector<uint8_t> body(kPayloadHeaderBytes + command.data.size(), 0);
    dfl_put_le32(&body[offsetof(IoctlPayload_t, signature)], DFL_IOCTL_PAYLOAD_SIGNATURE);
    dfl_put_le16(&body[offsetof(IoctlPayload_t, majorFunction)], command.major);
    dfl_put_le16(&body[offsetof(IoctlPayload_t, minorFunction)], command.minor);
    dfl_put_le16(&body[offsetof(IoctlPayload_t, length)], command.length);
    dfl_put_le32(&body[offsetof(IoctlPayload_t, reserved)], command.reserved);
    std::copy(command.data.begin(), command.data.end(), body.begin() + kPayloadHeaderBytes);
    standin::SrbRecord& r =
        pd.newIoControlSrb(adapter, ZOR_IOCTL_SIGNATURE, ZOR_IOCTL_SCSI, body, result.bufferLength);
    pd.startSrb(r);
    // Time advances in steps of 100 us and stops at the first step that finds the request
    // completed. With a limit of 0 no time is run, and the request counts as completed just when
    // startSrb() already finished it.
    for (uint64_t t = 0; t < limitUs && !r.completed(); t += 100) {
        pd.runFor(100);
    }
    result.completed = r.completed();
    if (!result.completed) {
        return result;
    }
    // The reply lies in the buffer that carried the request, in the same layout, so the header
    // fields are read back at the offsets they were written to.
    const uint8_t* pPayload = r.data.data() + kHeaderBytes;
    result.srbStatus = r.srb.SrbStatus;
    result.returnCode = dfl_le32(r.data.data() + offsetof(SRB_IO_CONTROL, ReturnCode));
    result.status = dfl_le16(pPayload + offsetof(IoctlPayload_t, status));
    result.length = dfl_le16(pPayload + offsetof(IoctlPayload_t, length));
    // The logs and the trace say how much they returned; the other
    // functions answer in the room the request gave them.
    bool counted = command.major == DFL_IOCTL_MJ_AAP1_EVENT_LOG ||
                   command.major == DFL_IOCTL_MJ_IOP_EVENT_LOG ||
                   command.major == DFL_IOCTL_MJ_MEM_TRACE;
    // A length from the reply is cut to what the buffer holds after the headers, so a larger one
    // cannot make the copy below run past the end. The subtraction cannot wrap, as bufferLength
    // was made at least both headers plus room.
    uint32_t count = std::min<uint32_t>(counted ? result.length : room,
                                        result.bufferLength - kHeaderBytes - kPayloadHeaderBytes);
    auto from = r.data.begin() + kHeaderBytes + kPayloadHeaderBytes;
    result.data.assign(from, from + count);
    return result;
}

void printMgmtResult(FILE* out, const MgmtCommand& command, const MgmtResult& result,
                     uint64_t systemTimeAtStart) {
    std::fprintf(out, "# hbasim --mgmt %u:%u length %u reserved %u, request buffer %u byte(s)\n",
                 command.major, command.minor, command.length, command.reserved,
                 result.bufferLength);
    if (!result.completed) {
        std::fprintf(out, "# the request did not complete\n");
        return;
    }
    // Two layers report here: the SRB status says whether the request was taken, and the payload
    // status how the function ended, so a successful SRB can still carry a failed function.
    std::fprintf(out, "# SRB status 0x%02x %s\n", result.srbStatus,
                 srbStatusName(result.srbStatus));
    std::fprintf(out, "# ReturnCode 0x%x, payload status %u (%s), length %u\n", result.returnCode,
                 result.status, statusName(result.status), result.length);
    // A request the driver did not take (the crash-dump build has no
    // management protocol, the gateway refuses a header) holds no answer.
    if (result.srbStatus != SRB_STATUS_SUCCESS) {
        std::fprintf(out, "# no data: the request was refused\n");
        return;
    }
    // A successful trace is shown as text in place of the hex; one with another status falls
    // through to the hex dump below.
    if (command.major == DFL_IOCTL_MJ_MEM_TRACE && result.status == DFL_IOCTL_STATUS_SUCCESS) {
        printTrace(out, result.data, systemTimeAtStart);
        return;
    }
    if (result.status == DFL_IOCTL_STATUS_SUCCESS) {
        printDecoded(out, command, result.data);
    }
    std::fprintf(out, "# data %zu byte(s)\n%s", result.data.size(), hexLines(result.data).c_str());
}

bool parseFlashCommand(const std::string& text, FlashCommand* command, std::string* error) {
    size_t colon = text.rfind(':');
    command->image = text;
    command->segment = kFlashDefaultSegment;
    // The part after the last colon is a segment size when it is all digits; otherwise it belongs
    // to the file name. fw.bin:4096 gives segment 4096, fw:v2.bin stays whole, and a file named
    // fw:12 needs its segment spelled out, as in fw:12:16384. A bare :4096 leaves an empty name,
    // refused below.
    if (colon != std::string::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        uint64_t segment = 0;
        if (!parseDecimal(text.substr(colon + 1), kFlashLargestSegment, &segment) || segment == 0) {
            *error =
                "--flash: SEGMENT is a number from 1 to " + std::to_string(kFlashLargestSegment);
            return false;
        }
        command->image = text.substr(0, colon);
        command->segment = static_cast<uint32_t>(segment);
    }
    if (command->image.empty()) {
        *error = "--flash needs IMAGE[:SEGMENT]";
        return false;
    }
    return true;
}

bool runFlash(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
              model::Controller& controller, const std::vector<uint8_t>& image, uint32_t segment) {
    // Rounds up: 40000 bytes in segments of 16384 make 3, the last one 7232 bytes long. The
    // segment must not be 0, which parseFlashCommand() ensures.
    size_t count = (image.size() + segment - 1) / segment;
    std::fprintf(out, "# hbasim --flash: %zu byte(s) in %zu segment(s) of at most %u\n",
                 image.size(), count, segment);
    // An empty image sends no request, so without this it could pass against an empty flash.
    bool ok = !image.empty();
    for (uint32_t at = 0; at < image.size(); at += segment) {
        uint32_t n = std::min<uint32_t>(segment, static_cast<uint32_t>(image.size()) - at);
        // The segment's place, its length and the image's, then its bytes.
        MgmtCommand command;
        command.major = DFL_IOCTL_MJ_FW_FLASH_UPDATE;
        // Makes room for the fields in front of the segment before putLe32() writes into it; the
        // image bytes are then appended right behind, at kFlashSegmentAt.
        command.data.assign(kFlashSegmentAt, 0);
        putLe32(command.data, kFlashOffsetAt, at);
        putLe32(command.data, kFlashLengthAt, n);
        putLe32(command.data, kFlashTotalAt, static_cast<uint32_t>(image.size()));
        command.data.insert(command.data.end(), image.begin() + at, image.begin() + at + n);
        // The length field has 16 bits, so the segment, the fields before it and the overhead must
        // together stay below 65536. Raising kFlashLargestSegment has to respect that.
        command.length = static_cast<uint16_t>(DFL_IOCTL_LENGTH_OVERHEAD + command.data.size());
        MgmtResult r = runMgmt(pd, adapter, command);
        // Ends without the read-back, since the request may still be pending. A refused segment,
        // below, stops the sending but still shows what the flash holds.
        if (!r.completed) {
            std::fprintf(out, "# segment at %u, %u byte(s): did not complete\n", at, n);
            return false;
        }
        std::fprintf(out, "# segment at %u, %u byte(s): status 0x%x (%s)\n", at, n, r.status,
                     statusName(r.status));
        if (r.status != DFL_IOCTL_STATUS_SUCCESS) {
            ok = false;
            break;
        }
    }
    // Read back what the flash holds now.
    const std::vector<uint8_t>& flash = controller.nvmd().flash();
    // Sizes must match as well as bytes. ok is part of it, so a refused segment fails the run even
    // if the flash already held this image.
    bool same = ok && flash == image;
    std::fprintf(out, "# read back: the flash holds %zu byte(s), %s: %s\n", flash.size(),
                 same ? "the image" : "not the image", same ? "PASS" : "FAIL");
    return same;
}

} // namespace hbasim
