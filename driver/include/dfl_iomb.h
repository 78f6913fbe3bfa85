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
