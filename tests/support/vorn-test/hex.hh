// Bytes as lower-case hexadecimal text, the form of password hashes in the accounts files and of
// digests printed by independent tools.
#pragma once

#include "vorn/utility.hh"

#include <array>
#include <cstddef>
#include <string>

namespace vorn::test {

inline std::string hex(const unsigned char* bytes, std::size_t n)
{
    std::string s(2 * n, '0');
    dump_binary(s.data(), bytes, static_cast<int>(n));
    return s;
}

template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes)
{
    return hex(bytes.data(), N);
}

} // namespace vorn::test
