// The pixel checksum of a TIFF slice: zlib's CRC-32 over the width and length (4 bytes
// little-endian each), then row by row, plane by plane, the row's samples (16-bit ones least
// significant byte first). It depends on the pixels alone, not on how a file stores them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <zlib.h>

namespace vorn::convert {

struct crc_run {
    std::uint32_t crc = 0;
    std::uint64_t count = 0;

    void add_bytes(const void* p, std::size_t n)
    {
        crc = static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(p), n));
        count += n;
    }
    void add_u32(std::uint32_t v)
    {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
        add_bytes(b, 4);
    }
    // n samples of 8 or 16 bits.
    template <class T>
    void add_samples(const T* p, std::size_t n)
    {
        if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::little) {
            add_bytes(p, n * sizeof(T));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                unsigned char b[2] = {static_cast<unsigned char>(p[i]),
                                      static_cast<unsigned char>(p[i] >> 8)};
                add_bytes(b, 2);
            }
        }
    }
    // Appends the stream of other after this one's.
    void append(const crc_run& other)
    {
        crc = static_cast<std::uint32_t>(
            crc32_combine64(crc, other.crc, static_cast<z_off64_t>(other.count)));
        count += other.count;
    }
};

} // namespace vorn::convert
