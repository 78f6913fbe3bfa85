/*
 * Formats model events as text lines, each starting with a decimal timestamp. The event methods
 * check enabled() first, so a disabled trace skips the string building, then pass a tagged line to
 * emit(), which sends it to the file, the captured lines, both or neither.
 */
#include "model/trace.h"

#include <cinttypes>

namespace model {

void Trace::emit(const std::string& text) {
    // A set event time replaces the clock reading, and the clock is then not read at all.
    uint64_t t = eventTimeSet_ ? eventTime_ : clock_.nowUs();
    std::string lineText = std::to_string(t) + " " + text;
    if (file_ != nullptr) {
        std::fprintf(file_, "%s\n", lineText.c_str());
    }
    if (capture_) {
        lines_.push_back(lineText);
    }
}

// Lowercase, with no prefix or padding: 255 gives "ff". The longest result is 16 digits plus the
// terminator, which fits the buffer.
static std::string hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%" PRIx64, value);
    return buffer;
}

// Two digits per byte with single spaces between: 0x0a, 0xff gives "0a ff". Zero length gives an
// empty string.
static std::string bytes(const uint8_t* data, size_t length) {
    std::string text;
    char buffer[4];
    for (size_t i = 0; i < length; i++) {
        std::snprintf(buffer, sizeof(buffer), "%02x", data[i]);
        if (i) {
            text += ' ';
        }
        text += buffer;
    }
    return text;
}

void Trace::mmio(bool write, unsigned bar, uint32_t offset, uint32_t value) {
    if (enabled()) {
        emit(std::string(write ? "MMIO-W " : "MMIO-R ") + hex(bar) + " " + hex(offset) + " " +
             hex(value));
    }
}

void Trace::inbound(unsigned queue, uint32_t index, const uint8_t* element, size_t length) {
    if (enabled()) {
        emit("IB " + hex(queue) + " " + hex(index) + " " + bytes(element, length));
    }
}

void Trace::outbound(unsigned queue, uint32_t index, const uint8_t* element, size_t length) {
    if (enabled()) {
        emit("OB " + hex(queue) + " " + hex(index) + " " + bytes(element, length));
    }
}

void Trace::irq(unsigned vector) {
    if (enabled()) {
        emit("IRQ " + hex(vector));
    }
}

void Trace::srbDone(unsigned path, unsigned target, unsigned lun, unsigned status,
                    unsigned scsiStatus) {
    if (enabled()) {
        emit("SRB-DONE " + hex(path) + " " + hex(target) + " " + hex(lun) + " " + hex(status) +
             " " + hex(scsiStatus));
    }
}

void Trace::busChange(unsigned path) {
    if (enabled()) {
        emit("BUS-CHANGE " + hex(path));
    }
}

// Empty fields add no separator, so the line then ends right after kind.
void Trace::line(const char* kind, const std::string& fields) {
    if (enabled()) {
        emit(std::string(kind) + (fields.empty() ? "" : " " + fields));
    }
}

} // namespace model
