#include "tools/hbasim/checks.h"

#include <cinttypes>
#include <string>

#include "model/cdb.h"
#include "tools/hbasim/scsi.h"

namespace hbasim {

model::Topology defaultTopology() {
    model::Topology t;
    t.attachSasDisk(0, 0x5000C50000A00001ull);
    t.attachSasDisk(1, 0x5000C50000A00002ull);
    t.attachSasDisk(2, 0x5000C50000A00003ull, 2);
    t.attachSataDisk(4);
    return t;
}

namespace {

using model::rw16;

struct Capacity {
    bool known = false;
    uint64_t blocks = 0;
    uint32_t blockSize = 0;
};

uint64_t be(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v << 8 | b[at + i];
    }
    return v;
}

Capacity readCapacity(standin::PortDriver& pd, standin::Adapter& adapter, const ScsiAddress& at) {
    std::vector<uint8_t> cdb = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    ScsiResult r = runScsi(pd, adapter, at, cdb, 32);
    Capacity c;
    if (r.completed && r.srbStatus == SRB_STATUS_SUCCESS && r.data.size() >= 12) {
        c.known = true;
        c.blocks = be(r.data, 0, 8) + 1;
        c.blockSize = static_cast<uint32_t>(be(r.data, 8, 4));
    }
    return c;
}

std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30)) {
        std::snprintf(text, sizeof(text), "%.1f GiB", bytes / double(1ull << 30));
    } else {
        std::snprintf(text, sizeof(text), "%.1f MiB", bytes / double(1ull << 20));
    }
    return text;
}

// One pass: write a pattern over `blocks` blocks at `lba`, read it back,
// compare, and restore what was there.
std::string verify(standin::PortDriver& pd, standin::Adapter& adapter, const ScsiAddress& at,
                   uint64_t lba, uint32_t blocks, uint32_t blockSize, uint8_t seed) {
    uint32_t length = blocks * blockSize;
    ScsiResult old = runScsi(pd, adapter, at, rw16(0x88, lba, blocks), length);
    if (!old.completed || old.srbStatus != SRB_STATUS_SUCCESS || old.data.size() != length) {
        return "first read failed";
    }
    std::vector<uint8_t> pattern(length);
    for (uint32_t i = 0; i < length; i++) {
        pattern[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    ScsiResult w = runScsi(pd, adapter, at, rw16(0x8A, lba, blocks), 0, pattern);
    if (!w.completed || w.srbStatus != SRB_STATUS_SUCCESS) {
        return "write failed";
    }
    ScsiResult r = runScsi(pd, adapter, at, rw16(0x88, lba, blocks), length);
    if (!r.completed || r.srbStatus != SRB_STATUS_SUCCESS) {
        return "read back failed";
    }
    if (r.data != pattern) {
        return "data read back differs from data written";
    }
    ScsiResult restore = runScsi(pd, adapter, at, rw16(0x8A, lba, blocks), 0, old.data);
    if (!restore.completed || restore.srbStatus != SRB_STATUS_SUCCESS) {
        return "restore failed";
    }
    return "";
}

} // namespace

void printDeviceMap(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
                    const std::vector<MappedDevice>& devices) {
    std::fprintf(out, "  Device map        path target lun  kind  SAS address       capacity\n");
    if (devices.empty()) {
        std::fprintf(out, "                    (no device mapped)\n");
    }
    for (const MappedDevice& m : devices) {
        Capacity c = readCapacity(pd, adapter, {m.path, m.target, m.lun});
        std::string capacity = c.known ? std::to_string(c.blocks) + " x " +
                                             std::to_string(c.blockSize) + " (" +
                                             sizeText(c.blocks * c.blockSize) + ")"
                                       : "unknown";
        std::fprintf(out, "                    %-4u %-6u %-4u %-5s %016" PRIx64 "  %s\n", m.path,
                     m.target, m.lun, m.kind, m.address, capacity.c_str());
    }
}

bool ioCheck(FILE* out, standin::PortDriver& pd, standin::Adapter& adapter,
             const std::vector<MappedDevice>& devices) {
    unsigned checked = 0, passed = 0;
    for (const MappedDevice& m : devices) {
        if (std::string(m.kind) != "SAS") {
            continue;
        }
        ScsiAddress at{m.path, m.target, m.lun};
        Capacity c = readCapacity(pd, adapter, at);
        checked++;
        std::string failure = c.known && c.blockSize != 0 ? "" : "capacity unknown";
        // One block, a 4 KiB page and a 64 KiB transfer near the end of the disk.
        const uint32_t sizes[] = {1, 4096 / (c.blockSize ? c.blockSize : 512),
                                  65536 / (c.blockSize ? c.blockSize : 512)};
        uint8_t seed = 0x11;
        for (uint32_t blocks : sizes) {
            if (!failure.empty()) {
                break;
            }
            uint64_t lba = c.blocks > 4096 ? c.blocks - 4096 + seed : 0;
            failure = verify(pd, adapter, at, lba, blocks, c.blockSize, seed);
            seed = static_cast<uint8_t>(seed + 0x22);
        }
        if (failure.empty()) {
            passed++;
            std::fprintf(out, "  I/O check         %u:%u:%u write, read back and compare: passed\n",
                         m.path, m.target, m.lun);
        } else {
            std::fprintf(out, "  I/O check         %u:%u:%u FAILED: %s\n", m.path, m.target, m.lun,
                         failure.c_str());
        }
    }
    bool ok = checked != 0 && passed == checked;
    std::fprintf(out, "I/O check: %u of %u SAS disk(s) passed: %s\n", passed, checked,
                 ok ? "PASS" : "FAIL");
    return ok;
}

} // namespace hbasim
