// Fixed-width types and small helpers shared by both builds of the driver.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#define DFL_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Record that holds a member, from a pointer to that member.
#define DFL_CONTAINER_OF(ptr, type, member)                                                        \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// A record that mirrors a layout of the wire or of the controller's tables
// checks every field's place at compile time.
#define DFL_FIELD_AT(type, field, offset)                                                          \
    static_assert(offsetof(type, field) == (offset), #type "." #field " lies at " #offset)

// Whether a value is one of a table's entries: the test of a class of codes.
template <typename T, size_t N, typename V>
constexpr bool dfl_in_table(const T (&table)[N], V value) {
    for (const T& entry : table) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}
