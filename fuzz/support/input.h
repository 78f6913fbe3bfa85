// The fuzz input as a stream of choices: numbers, bounded numbers, picks
// from tables and runs of bytes, taken from the front. Past its end every
// number reads 0 and every run is empty, so that any input is a whole
// program of actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hbafuzz {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    bool empty() const { return left_ == 0; }
    size_t left() const { return left_; }

    uint8_t u8() {
        if (left_ == 0) {
            return 0;
        }
        left_--;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | uint32_t(u16()) << 16; }
    uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
    bool flag() { return (u8() & 1) != 0; }
    // A number below n (n > 0), from as few bytes as it needs.
    uint32_t below(uint32_t n) {
        if (n <= 0x100) {
            return u8() % n;
        }
        if (n <= 0x10000) {
            return u16() % n;
        }
        return u32() % n;
    }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(N)];
    }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n) {
        size_t k = n < left_ ? n : left_;
        std::vector<uint8_t> out(p_, p_ + k);
        p_ += k;
        left_ -= k;
        return out;
    }
    // A run whose length comes first (below `max` + 1).
    std::vector<uint8_t> sized(size_t max) { return bytes(below(static_cast<uint32_t>(max) + 1)); }

  private:
    const uint8_t* p_;
    size_t left_;
};

} // namespace hbafuzz
