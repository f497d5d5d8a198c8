// The number codings of the record format: unsigned LEB128 (7-bit groups, least significant
// first, bit 7 set on every byte but the last) and the zigzag mapping of signed 32-bit values
// (0, -1, 1, -2, ... to 0, 1, 2, 3, ...).
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace vorn {

constexpr std::uint32_t zigzag_encode(std::int32_t v)
{
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

constexpr std::int32_t zigzag_decode(std::uint32_t u)
{
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

// Bytes of the longest LEB128 form of a value of the given width: 3, 5 or 10.
template <std::unsigned_integral T>
inline constexpr unsigned varint_max_bytes = (sizeof(T) * 8 + 6) / 7;

// Writes the shortest LEB128 form of value at out; returns the end of the bytes written (at
// most varint_max_bytes<T> of them).
template <std::unsigned_integral T>
char* write_varint(T value, char* out)
{
    while (value >= 0x80) {
        *out++ = static_cast<char>(static_cast<unsigned char>(value) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}

// Progress of one LEB128 number that may arrive in pieces.
struct varint_state {
    std::uint64_t value = 0;
    unsigned shift = 0; // 7 × the groups consumed so far
};

enum class varint_status {
    done,    // the number is complete and stored in the target
    more,    // the input ended inside the number; call again with the next input
    too_long // more groups than the target's width allows, or a value that does not fit it
};

// Consumes bytes from [p, end) into state until the number is complete. The target keeps its
// value until the number is done.
template <std::unsigned_integral T>
varint_status read_varint(const char*& p, const char* end, varint_state& state, T& target)
{
    constexpr unsigned bits = sizeof(T) * 8;
    while (p != end) {
        unsigned b = static_cast<unsigned char>(*p++);
        unsigned group = b & 0x7f;
        if (state.shift >= bits || (state.shift + 7 > bits && (group >> (bits - state.shift))))
            return varint_status::too_long;
        state.value |= static_cast<std::uint64_t>(group) << state.shift;
        state.shift += 7;
        if (!(b & 0x80)) {
            target = static_cast<T>(state.value);
            state = {};
            return varint_status::done;
        }
    }
    return varint_status::more;
}

// The same for a number whose bytes are known to be at hand: at least varint_max_bytes<T> of
// them from p. Returns the end of the number, or null where read_varint says too_long.
template <std::unsigned_integral T>
inline const char* read_varint_whole(const char* p, T& target)
{
    constexpr unsigned bits = sizeof(T) * 8;
    if constexpr (bits == 32) {
        // Unrolled for the width that snapshots and commits are made of: most numbers end in
        // the first or second byte, and each byte costs one test. The fifth byte may hold only
        // the top 4 bits, without a continuation.
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        std::uint32_t b = u[0];
        if (b < 0x80) [[likely]] {
            target = b;
            return p + 1;
        }
        std::uint32_t value = b & 0x7f;
        b = u[1];
        value |= (b & 0x7f) << 7;
        if (b < 0x80) {
            target = value;
            return p + 2;
        }
        b = u[2];
        value |= (b & 0x7f) << 14;
        if (b < 0x80) {
            target = value;
            return p + 3;
        }
        b = u[3];
        value |= (b & 0x7f) << 21;
        if (b < 0x80) {
            target = value;
            return p + 4;
        }
        b = u[4];
        if (b > 0x0f)
            return nullptr;
        target = value | (b << 28);
        return p + 5;
    } else {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            unsigned b = static_cast<unsigned char>(*p++);
            unsigned group = b & 0x7f;
            if (shift + 7 > bits && (group >> (bits - shift)))
                return nullptr;
            value |= static_cast<std::uint64_t>(group) << shift;
            if (!(b & 0x80)) {
                target = static_cast<T>(value);
                return p;
            }
            if (shift + 7 >= bits)
                return nullptr;
        }
    }
}

} // namespace vorn
