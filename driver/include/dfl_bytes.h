// Byte order, in one place: every multi-byte field that the driver reads
// from or writes into a message, a frame or a data buffer goes through
// these helpers. IOMB fields are little-endian; SCSI, SSP and SMP fields are
// big-endian. Each helper works on unaligned bytes, so a field can sit at
// any offset.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "osi_inline.h"

DFL_BEGIN

// ---- little-endian ------------------------------------------------------------------------------
// The processors this driver runs on are little-endian too: a field is one
// load or store of its width.

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the little-endian helpers copy fields as they lie in memory"
#endif

static inline u16 dfl_le16(const u8* p) {
    u16 value;
    osi_memcpy(&value, p, sizeof(value));
    return value;
}

static inline u32 dfl_le32(const u8* p) {
    u32 value;
    osi_memcpy(&value, p, sizeof(value));
    return value;
}

static inline void dfl_put_le16(u8* p, u16 value) {
    osi_memcpy(p, &value, sizeof(value));
}

static inline void dfl_put_le32(u8* p, u32 value) {
    osi_memcpy(p, &value, sizeof(value));
}

// ---- big-endian ---------------------------------------------------------------------------------

static inline u16 dfl_be16(const u8* p) {
    return static_cast<u16>(p[0] << 8 | p[1]);
}

static inline u32 dfl_be32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
           static_cast<u32>(p[2]) << 8 | static_cast<u32>(p[3]);
}

static inline u64 dfl_be64(const u8* p) {
    return static_cast<u64>(dfl_be32(p)) << 32 | dfl_be32(p + 4);
}

static inline void dfl_put_be16(u8* p, u16 value) {
    p[0] = static_cast<u8>(value >> 8);
    p[1] = static_cast<u8>(value);
}

// The low 24 bits, as three bytes.
static inline void dfl_put_be24(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 16);
    p[1] = static_cast<u8>(value >> 8);
    p[2] = static_cast<u8>(value);
}

static inline void dfl_put_be32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 24);
    p[1] = static_cast<u8>(value >> 16);
    p[2] = static_cast<u8>(value >> 8);
    p[3] = static_cast<u8>(value);
}

static inline void dfl_put_be64(u8* p, u64 value) {
    dfl_put_be32(p, static_cast<u32>(value >> 32));
    dfl_put_be32(p + 4, static_cast<u32>(value));
}

// ---- payload words ------------------------------------------------------------------------------

// A little-endian word of a message payload, at a byte offset.
static inline u32 dfl_payload_word(const u8* pPayload, u32 byteOffset) {
    return dfl_le32(pPayload + byteOffset);
}

// Every field of a command payload is little-endian.
static inline void dfl_payload_put_word(u8* pPayload, u32 byteOffset, u32 value) {
    dfl_put_le32(pPayload + byteOffset, value);
}

DFL_END
