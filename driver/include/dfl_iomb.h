// The controller's queue element: a 32-bit header and the payload, whose
// first word is the requester's host tag. Every field is little-endian.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

#define IOMB_HEADER_VALID          0x80000000u
#define IOMB_HEADER_HIGH_PRIORITY  0x40000000u
#define IOMB_HEADER_COUNT_SHIFT    24
#define IOMB_HEADER_COUNT_MASK     0x1Fu
#define IOMB_HEADER_OBQ_SHIFT      16
#define IOMB_HEADER_OBQ_MASK       0x3Fu
#define IOMB_HEADER_CATEGORY_SHIFT 12
#define IOMB_HEADER_CATEGORY_MASK  0xFu
#define IOMB_HEADER_OPCODE_MASK    0xFFFu

// Category of every command this driver sends.
#define IOMB_CATEGORY_SAS_SATA 2

#define IOMB_SIZE         64
#define IOMB_HEADER_SIZE  4
#define IOMB_PAYLOAD_SIZE 60

typedef u32 IombHeader_t;

struct IOMB {
    IombHeader_t header;
    u8 payload[IOMB_PAYLOAD_SIZE];
};

DFL_FIELD_AT(IOMB, header, 0);
DFL_FIELD_AT(IOMB, payload, IOMB_HEADER_SIZE);
static_assert(sizeof(IOMB) == IOMB_SIZE, "an IOMB is one 64-byte element");

// The header's fields, each as a plain number: `valid` (bit 31, set on
// every element the driver posts), `highPriority` (bit 30), `elementCount`
// (bits 24-28, the elements the message occupies), `obQueueId` (bits 16-21,
// the outbound queue of the answer), `category` (bits 12-15) and `opcode`
// (bits 0-11).
struct IombHeaderFields_t {
    u32 valid;
    u32 highPriority;
    u32 elementCount;
    u32 obQueueId;
    u32 category;
    u32 opcode;
};

// The header word of its fields, each cut to its width.
static inline IombHeader_t iomb_header_make(const IombHeaderFields_t& f) {
    return (f.valid != 0 ? IOMB_HEADER_VALID : 0) |
           (f.highPriority != 0 ? IOMB_HEADER_HIGH_PRIORITY : 0) |
           (f.elementCount & IOMB_HEADER_COUNT_MASK) << IOMB_HEADER_COUNT_SHIFT |
           (f.obQueueId & IOMB_HEADER_OBQ_MASK) << IOMB_HEADER_OBQ_SHIFT |
           (f.category & IOMB_HEADER_CATEGORY_MASK) << IOMB_HEADER_CATEGORY_SHIFT |
           (f.opcode & IOMB_HEADER_OPCODE_MASK);
}

static inline u32 iomb_header_count(IombHeader_t h) {
    return (h >> IOMB_HEADER_COUNT_SHIFT) & IOMB_HEADER_COUNT_MASK;
}
static inline u32 iomb_header_category(IombHeader_t h) {
    return (h >> IOMB_HEADER_CATEGORY_SHIFT) & IOMB_HEADER_CATEGORY_MASK;
}
static inline u32 iomb_header_opcode(IombHeader_t h) {
    return h & IOMB_HEADER_OPCODE_MASK;
}

// Queue selector of a command: bits 0-7 the inbound queue, bits 16-23 the
// outbound queue of its answer.
static inline u32 dfl_queue_num(u32 outboundQueue, u32 inboundQueue) {
    return (outboundQueue << 16) | inboundQueue;
}

DFL_END
