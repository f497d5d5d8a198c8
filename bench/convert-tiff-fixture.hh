// The TIFF page of the converter's TIFF benchmarks: one 16-bit slice of the converter's test
// structure, stored in strips of 16 rows or in 256² tiles, plain or Deflate, on tmpfs.
#pragma once

#include "bench-run.hh"
#include "convert-fixture.hh"
#include "vorn-test/tiff-fixture.hh"

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace vorn_bench {

struct tiff_case {
    const char* name;
    std::uint32_t rows_per_strip, tile;
    std::uint16_t compression;
};

inline const tiff_case tiff_cases[] = {
    {"strips16", 16, 0, COMPRESSION_NONE},
    {"tiles256", 0, 256, COMPRESSION_NONE},
    {"tiles256-deflate", 0, 256, COMPRESSION_ADOBE_DEFLATE},
};

inline std::uint32_t tiff_side()
{
    return vorn::bench::sized(4096u, 256u);
}

// A directory on tmpfs for the process's files, removed at exit.
inline const std::filesystem::path& tiff_dir()
{
    static const struct dir {
        std::filesystem::path path;
        dir()
        {
            std::string tmpl = "/dev/shm/vorn-bench-XXXXXX";
            if (!::mkdtemp(tmpl.data()))
                tmpl = (std::filesystem::temp_directory_path() / "vorn-bench").string();
            path = tmpl;
            std::filesystem::create_directories(path);
        }
        ~dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } d;
    return d.path;
}

// The page of the case, written once.
inline std::string tiff_file(const tiff_case& c)
{
    static std::map<std::string, std::string> files;
    auto& f = files[c.name];
    if (f.empty()) {
        const std::uint32_t side = tiff_side();
        auto page = vorn::test::make_page(side, side, 16);
        auto v = test_cube<std::uint16_t>(side, side, 1, 65535);
        page.samples.assign(v.begin(), v.end());
        page.rows_per_strip = c.rows_per_strip;
        page.tile_width = page.tile_height = c.tile;
        page.compression = c.compression;
        f = (tiff_dir() / (std::string(c.name) + ".tif")).string();
        vorn::test::write_tiff(f, {page});
    }
    return f;
}

// The plain libtiff loop: every strip or tile of the page decoded into one buffer, which a
// caller may reuse (as the reader under test reuses its buffers).
inline void read_plain(const std::string& file, std::vector<unsigned char>& out)
{
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    out.clear();
    if (!tif)
        return;
    bool tiled = TIFFIsTiled(tif);
    tmsize_t block = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    out.resize(static_cast<std::size_t>(block) * n);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, out.data() + at, block)
                             : TIFFReadEncodedStrip(tif, i, out.data() + at, block);
        at += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    out.resize(at);
    TIFFClose(tif);
}

} // namespace vorn_bench
