// Shared by the TIFF tests of vorn-convert: pages of known pixels and their planes as the reader
// should deliver them.
#pragma once

#include "convert/tiff-holder.hh"
#include "vorn-test/tiff-fixture.hh"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorn::convert::test {

using vorn::test::tiff_page;

// A page of random samples of its bits.
inline tiff_page random_page(std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                             std::uint16_t spp, std::mt19937& rng)
{
    auto p = vorn::test::make_page(w, h, bits, spp);
    std::uint32_t mask = bits == 16 ? 0xffff : (1u << bits) - 1;
    for (auto& v : p.samples)
        v = rng() & mask;
    return p;
}

// The planes the reader delivers: plane s of row y at (s × length + y) × width, values widened
// to 8 bits below 8 bits.
inline std::vector<std::uint32_t> expected_planes(const tiff_page& p)
{
    std::vector<std::uint32_t> out(p.samples.size());
    unsigned scale = p.bits == 1 ? 255 : p.bits == 2 ? 85 : p.bits == 4 ? 17 : 1;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            for (unsigned s = 0; s < p.spp; ++s)
                out[(std::size_t{s} * p.height + y) * p.width + x] =
                    p.samples[(std::size_t{y} * p.width + x) * p.spp + s] * scale;
    return out;
}

// The byte stream of the pixel checksum: width and length (4 bytes little-endian each), then
// row by row, plane by plane, the row's samples (16-bit ones least significant byte first).
inline std::string checksum_stream(const tiff_page& p)
{
    std::string bytes;
    auto put = [&](std::uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(p.width, 4);
    put(p.height, 4);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (unsigned s = 0; s < p.spp; ++s)
            for (std::uint32_t x = 0; x < p.width; ++x)
                put(p.samples[(std::size_t{y} * p.width + x) * p.spp + s], p.bits / 8);
    return bytes;
}

inline Tiff open_tiff(const std::string& path)
{
    return Tiff(TIFFOpen(path.c_str(), "r"));
}

} // namespace vorn::convert::test
