/*
 * Rewrites one TIFF image as tiles or strips with one plane per sample, building the whole result
 * in memory before touching the disk. to_tiled opens the input and calls convert_to_tiled, which
 * has write_tiled settle the tags and layout. write_pixels then fills the blocks and computes the
 * checksum in the same pass, and the description that carries it is set before the directory is
 * written. The finished bytes go to a temporary file, which is synced and renamed over the output.
 * Failures travel up as false until to_tiled turns them into an exception.
 */
#include "convert/tiff-tiled.hh"

#include "convert/tiff-crc.hh"
#include "convert/tiff-holder.hh"
#include "vorn/print.hh"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vorn::convert {

namespace detail {
void (*before_tiled_rename)() = nullptr;
} // namespace detail

namespace {

// V must be the exact type libtiff uses for the tag, because both calls take it as an unchecked
// variadic argument. A tag the input lacks stays unset in out and counts as success unless it is
// required.
template <class V>
bool copy_field(TIFF* in, TIFF* out, ttag_t tag, bool required)
{
    V v{};
    if (TIFFGetField(in, tag, &v) != 1)
        return !required;
    return TIFFSetField(out, tag, v) == 1;
}

bool lossy(std::uint16_t compression)
{
    return compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG ||
           compression == COMPRESSION_WEBP || compression == COMPRESSION_JXL;
}

// Writes the tiles or strips; the pixel checksum, or nothing on a failure.
template <class T>
std::optional<std::uint32_t> write_pixels(TIFF* in, TIFF* out, tiff_block_reader& reader,
                                          std::uint32_t tile_w, std::uint32_t tile_h, bool strips,
                                          const tile_callback& block_callback)
{
    read_tiff_slice<T>(reader, in);
    std::vector<unsigned char> scratch;
    block_cache<T> cache(reader, in, scratch, block_callback);
    const std::uint32_t spp = reader.spp;
    const std::size_t plane = std::size_t{tile_w} * tile_h;
    // Holds spp full planes one after another, so row r of sample s starts at s * plane + r *
    // tile_w. With 1024 × 1024 tiles, sample 2 starts at 2,097,152.
    std::vector<T> tile(plane * spp);
    // One running checksum per row and sample within a row of tiles. acc[0] also carries
    // everything finished so far, so seeding it with width and length puts the image size ahead of
    // the pixels.
    std::vector<crc_run> acc(std::size_t{tile_h} * spp);
    acc[0].add_u32(reader.width);
    acc[0].add_u32(reader.length);
    [[maybe_unused]] const std::size_t len = plane * sizeof(T);
    // The 64-bit counter keeps y0 + tile_h from wrapping when the length is close to 2^32; y0
    // itself still fits in 32 bits inside the loop.
    for (std::uint64_t y0 = 0; y0 < reader.length; y0 += tile_h) {
        auto y = static_cast<std::uint32_t>(y0);
        std::uint32_t y_end =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(y0 + tile_h, reader.length));
        for (std::uint64_t x0 = 0; x0 < reader.width; x0 += tile_w) {
            auto x = static_cast<std::uint32_t>(x0);
            std::uint32_t x_end =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(x0 + tile_w, reader.width));
            if (!gather_tile(cache, reader, x, y, tile_w, tile_h, tile.data()))
                return std::nullopt;
            for (std::uint32_t s = 0; s < spp; ++s) {
                T* p = tile.data() + s * plane;
                auto s16 = static_cast<std::uint16_t>(s);
                // Tiles go out at full size even at the image's edge, strips do not: 1000 rows in
                // strips of 300 end with a strip of 100.
                if (strips) {
                    assert(static_cast<std::size_t>(TIFFStripSize(out)) == len);
                    // The last strip holds only the rows inside the image.
                    auto bytes =
                        static_cast<tmsize_t>(std::size_t{tile_w} * (y_end - y) * sizeof(T));
                    if (TIFFWriteEncodedStrip(out, TIFFComputeStrip(out, y, s16), p, bytes) < 0)
                        return std::nullopt;
                } else {
                    assert(static_cast<std::size_t>(TIFFTileSize(out)) == len);
                    if (TIFFWriteTile(out, p, x, y, 0, s16) < 0)
                        return std::nullopt;
                }
            }
            // Each row piece goes to its row's accumulator; the last tile of a row of tiles
            // joins the rows, in order, behind everything before them.
            bool last = x0 + tile_w >= reader.width;
            // Joining row by row, and sample by sample within a row, keeps the checksum
            // independent of the tile size. At width 2500 with tiles 1024 wide, a row arrives as
            // pieces of 1024, 1024 and 452 samples and is joined at the third. Padding beyond
            // x_end and y_end is never added.
            crc_run total;
            for (std::uint32_t r = 0; y + r < y_end; ++r)
                for (std::uint32_t s = 0; s < spp; ++s) {
                    crc_run& a = acc[std::size_t{r} * spp + s];
                    a.add_samples(tile.data() + s * plane + std::size_t{r} * tile_w, x_end - x);
                    if (last) {
                        total.append(a);
                        a = crc_run{};
                    }
                }
            // acc[0] was the first one appended, so total already begins with all earlier rows.
            // Storing it back lets the next row of tiles continue from there, while the other
            // accumulators start empty.
            if (last)
                acc[0] = total;
        }
    }
    return acc[0].crc;
}

} // namespace

bool write_tiled(TIFF* in, TIFF* out, tiling_request request, const tile_callback& block_callback)
{
    tiff_block_reader reader;
    if (!read_geometry(in, reader))
        return false;
    if (TIFFSetField(out, TIFFTAG_IMAGEWIDTH, reader.width) != 1 ||
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, reader.length) != 1 ||
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, reader.bps) != 1 ||
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, reader.spp) != 1)
        return false;
    std::uint16_t compression = COMPRESSION_NONE;
    if (TIFFGetField(in, TIFFTAG_COMPRESSION, &compression) == 1) {
        // A lossy codec would change the copy's pixels and break the checksum it carries.
        if (lossy(compression))
            compression = COMPRESSION_ADOBE_DEFLATE;
        if (TIFFSetField(out, TIFFTAG_COMPRESSION, compression) != 1)
            return false;
    }
    // The compression must be set before this: libtiff knows the predictor tag only once a codec
    // that supports it is selected.
    if (!copy_field<std::uint16_t>(in, out, TIFFTAG_PREDICTOR, false) ||
        !copy_field<std::uint16_t>(in, out, TIFFTAG_PHOTOMETRIC, false) ||
        !copy_field<std::uint16_t>(in, out, TIFFTAG_FILLORDER, false) ||
        !copy_field<std::uint16_t>(in, out, TIFFTAG_ORIENTATION, false))
        return false;

    auto w = static_cast<std::uint32_t>(request), h = static_cast<std::uint32_t>(request >> 32);
    bool strips = w == 0 && h != 0;
    std::uint32_t tile_w, tile_h;
    if (strips) {
        tile_w = reader.width;
        // Asking for more rows than the image has gives a single strip; an image of length 0
        // leaves tile_h at 0 and is refused.
        tile_h = std::min(h, reader.length);
        if (tile_h == 0 || TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, tile_h) != 1)
            return false;
    } else {
        tile_w = w ? w : 1024;
        tile_h = h ? h : (w ? w : 1024);
        // TIFF wants tile sides in multiples of 16, so a width of 1008 passes and 1000 is refused.
        if (tile_w % 16 || tile_h % 16 || TIFFSetField(out, TIFFTAG_TILEWIDTH, tile_w) != 1 ||
            TIFFSetField(out, TIFFTAG_TILELENGTH, tile_h) != 1)
            return false;
    }
    if (TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE) != 1 ||
        TIFFSetField(out, TIFFTAG_SOFTWARE, "Vorn 1.1.0.11") != 1)
        return false;
    if (reader.bps != 8 && reader.bps != 16)
        return false;

    auto crc =
        reader.bps == 8
            ? write_pixels<unsigned char>(in, out, reader, tile_w, tile_h, strips, block_callback)
            : write_pixels<unsigned short>(in, out, reader, tile_w, tile_h, strips, block_callback);
    if (!crc)
        return false;
    // The checksum exists only once the pixels are written, and the tag can still be set because
    // the directory goes out last. The first line reads like 256:128:0x0012ab34, block width,
    // block height and checksum; the input's own description follows on the next line.
    char head[64];
    std::snprintf(head, sizeof head, "%u:%u:0x%08x", reader.block_w, reader.block_h,
                  static_cast<unsigned>(*crc));
    std::string description = head;
    const char* own = nullptr;
    if (TIFFGetField(in, TIFFTAG_IMAGEDESCRIPTION, &own) == 1 && own)
        description.append("\n").append(own);
    if (TIFFSetField(out, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) != 1)
        return false;
    return TIFFWriteDirectory(out) == 1;
}

namespace {

bool write_all(int fd, const std::vector<unsigned char>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the bytes, so the loop goes on from done. A return of 0
        // counts as failure, or the loop could spin forever.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sync_dir(const std::filesystem::path& dir)
{
    // A bare file name has an empty parent path, which stands for the current directory.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when fsync
    // failed.
    return ::close(fd) == 0 && ok;
}

// Writes the bytes to temp and syncs them; false (and no file) on any failure. The name is
// predictable, so a stale file there is removed and the new one is created exclusively, never
// through a symbolic link.
bool write_temp(const std::filesystem::path& temp, const std::vector<unsigned char>& bytes,
                std::mutex* io_mutex)
{
    std::unique_lock<std::mutex> lock;
    if (io_mutex)
        lock = std::unique_lock<std::mutex>(*io_mutex);
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // Gives up io_mutex, if one was taken, as soon as the data is synced; closing and cleaning up
    // need not hold back other writers.
    lock = {};
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace

bool convert_to_tiled(TIFF* in, const std::filesystem::path& output, tiling_request request,
                      const tile_callback& block_callback, std::mutex* io_mutex)
{
    vorn::print("tiff write membuf");
    std::vector<unsigned char> bytes;
    {
        Tiff out = Tiff::create_mem("w8m");
        // The flush has to come before take_buffer, so that nothing libtiff still holds is absent
        // from the bytes.
        if (!out || !write_tiled(in, out.get(), request, block_callback) ||
            TIFFFlush(out.get()) != 1)
            return false;
        bytes = out.take_buffer();
    }
    vorn::print("tiff write file");
    std::filesystem::path temp = output;
    // Only the extension changes, so the temporary file shares the output's directory and the
    // rename stays within it: a/b.tif goes through a/b.tif-temp.
    temp.replace_extension(".tif-temp");
    if (!write_temp(temp, bytes, io_mutex))
        return false;
    if (detail::before_tiled_rename)
        detail::before_tiled_rename();
    vorn::print("tiff rename file");
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (!sync_dir(output.parent_path()))
        return false;
    vorn::print("tiff done file");
    return true;
}

void to_tiled(const char* input, const std::filesystem::path& output, tiling_request request)
{
    TIFF* in = TIFFOpen(input, "r");
    if (!in)
        throw std::runtime_error("failed to convert");
    bool ok;
    // Block reading errors arrive as exceptions, so the input is closed on this path as well
    // before they pass on.
    try {
        ok = convert_to_tiled(in, output, request, {}, nullptr);
    } catch (...) {
        TIFFClose(in);
        throw;
    }
    TIFFClose(in);
    if (!ok)
        throw std::runtime_error("failed to convert");
}

} // namespace vorn::convert
