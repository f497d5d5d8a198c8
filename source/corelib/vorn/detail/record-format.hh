// What the record writer and reader share (docs/formats/records.md): which coding a field type
// gets, and the sizes of their blocks. Keeping it in one place keeps the two from drifting apart.
//
// Codings: unsigned integers (16, 32, 64 bits) and enumerations over them as LEB128; int32_t as
// zigzag then LEB128; std::string as its length then its bytes; std::vector as its element count
// then each element; a vector wrapped by differenced() as its count, its first element field by
// field, then every further element as the zigzagged 32-bit differences to the one before it; a
// record type (one with a static record_fields) as its fields in order; a std::array as its
// elements in order, each a field of its own (no count: the size is part of the type).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn {

template <typename V>
struct differenced_ref {
    V& elements;
};

// Marks a vector field that is coded as a differenced vector.
template <typename E, typename A>
differenced_ref<std::vector<E, A>> differenced(std::vector<E, A>& v)
{
    return {v};
}
template <typename E, typename A>
differenced_ref<const std::vector<E, A>> differenced(const std::vector<E, A>& v)
{
    return {v};
}

namespace record_PRIV {

// The writer hands its output to the stream in pieces of at most this many bytes.
inline constexpr std::size_t write_buffer = 4096;
// The reader asks the stream for blocks of this many bytes; a shorter block is the end of input.
inline constexpr std::size_t read_block = 4096;
// Its first block is this small and each next one four times larger, up to read_block: a small
// record in a long stream (a commit of a GET.COMMITS reply) then copies about its own size
// rather than a whole block that it gives back at its end.
inline constexpr std::size_t first_read_block = 128;
// Strings and vectors are first given at most this many bytes of storage and then grow as their
// data actually arrives, so that a bogus length from outside cannot demand a huge allocation.
inline constexpr std::size_t first_reserve_bytes = 65536;
// Columns a differenced element may have (x, y, z, misc and one more, with room to spare).
inline constexpr std::size_t max_columns = 8;

struct probe_coder {
    template <typename F>
    bool operator()(F&&)
    {
        return true;
    }
};

template <typename T>
concept record = requires(probe_coder& c, T& r)
{
    {
        std::remove_const_t<T>::record_fields(c, r)
        } -> std::convertible_to<bool>;
};

template <typename T>
struct is_vector : std::false_type {
};
template <typename E, typename A>
struct is_vector<std::vector<E, A>> : std::true_type {
};

template <typename T>
struct is_array : std::false_type {
};
template <typename E, std::size_t N>
struct is_array<std::array<E, N>> : std::true_type {
};

template <typename T>
struct is_differenced : std::false_type {
};
template <typename V>
struct is_differenced<differenced_ref<V>> : std::true_type {
};

template <typename T>
struct underlying {
    using type = T;
};
template <typename T>
requires std::is_enum_v<T>
struct underlying<T> {
    using type = std::underlying_type_t<T>;
};
template <typename T>
using underlying_t = typename underlying<std::remove_cv_t<T>>::type;

template <typename T>
concept unsigned_field = std::same_as<underlying_t<T>, std::uint16_t> ||
    std::same_as<underlying_t<T>, std::uint32_t> || std::same_as<underlying_t<T>, std::uint64_t>;
template <typename T>
concept signed_field = std::same_as<underlying_t<T>, std::int32_t>;
// A column of a differenced element: 32 bits, signed or unsigned.
template <typename T>
concept column_field = signed_field<T> || std::same_as<underlying_t<T>, std::uint32_t>;

template <typename T>
inline constexpr bool unsupported_field = false;

} // namespace record_PRIV

} // namespace vorn
