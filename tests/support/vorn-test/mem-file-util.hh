// Memory files built from bytes, and the bytes read back from a memory file or a stream buffer.
#pragma once

#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace vorn::test {

// The producer's loop: map the tail, copy what fits, commit, repeat.
inline void append(mutable_mem_file& file, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto tail = file.map_tail();
        std::size_t n = std::min(tail.size(), bytes.size());
        std::memcpy(tail.data(), bytes.data(), n);
        file.commit(n);
        bytes.remove_prefix(n);
    }
}

inline mem_file make_mem_file(std::string_view bytes, bool small = true)
{
    mutable_mem_file file(small);
    append(file, bytes);
    return mem_file(std::move(file));
}

// Walks the whole file with map.
inline std::string read_all(const mem_file& file)
{
    std::string out;
    std::uint64_t off = 0;
    for (auto piece = file.map(0); !piece.empty(); piece = file.map(off)) {
        out.append(piece.data(), piece.size());
        off += piece.size();
    }
    return out;
}

// Reads the stream buffer to its end.
inline std::string read_all(Streambuf& sb)
{
    std::string out;
    char buf[65536];
    std::streamsize n;
    while ((n = sb.sgetn(buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

} // namespace vorn::test
