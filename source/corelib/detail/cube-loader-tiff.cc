// The TIFF cube loader: every page of the file is one z-slice. libtiff decodes; it reads the file
// through client procedures over the loader's stream buffer. Each pixel becomes one scalar voxel:
// the first sample of contiguous data, plane 0 of separate planes, or the red entry of a palette.
#include "detail/cube-loaders.hh"
#include "vorn/error.hh"
#include "vorn/streambuf.hh"
#include "vorn/tiff-page.hh"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tiffio.h>
#include <vector>

namespace vorn {
namespace {

[[noreturn]] void invalid(const std::string& what)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

// The handle is a void pointer made from the Streambuf pointer given to TIFFClientOpenExt. The
// cast must name that same type; a pointer to a base or derived class there would make it wrong.
Streambuf& stream_of(thandle_t h)
{
    return *static_cast<Streambuf*>(h);
}

// libtiff is C: no exception may pass through it. A stream buffer that throws (a seek outside a
// memory file, a failing file) is reported to libtiff as a failed call.
tmsize_t tiff_read_proc(thandle_t h, void* buf, tmsize_t size)
{
    try {
        return static_cast<tmsize_t>(stream_of(h).sgetn(static_cast<char*>(buf), size));
    } catch (...) {
        return -1;
    }
}

// The file is opened with mode "r", but libtiff wants a write procedure all the same. Zero says
// that nothing was written.
tmsize_t tiff_write_proc(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t tiff_seek_proc(thandle_t h, toff_t offset, int whence)
{
    try {
        auto& s = stream_of(h);
        // toff_t is unsigned, so a backward move arrives as a huge number; the cast to the signed
        // type makes it negative again.
        auto off = static_cast<std::streamoff>(offset);
        if (whence == SEEK_SET)
            s.pubseekoff(off, std::ios::beg, std::ios::in);
        else if (whence == SEEK_CUR)
            s.pubseekoff(off, std::ios::cur, std::ios::in);
        else if (whence == SEEK_END)
            s.pubseekoff(off, std::ios::end, std::ios::in);
        // Returns the position the stream really has rather than repeating the offset asked for,
        // so libtiff can notice a seek that ended elsewhere.
        return static_cast<toff_t>(
            static_cast<std::streamoff>(s.pubseekoff(0, std::ios::cur, std::ios::in)));
    } catch (...) {
        return static_cast<toff_t>(-1);
    }
}

// The stream buffer was handed to the loader by reference and stays open when the TIFF handle is
// closed.
int tiff_close_proc(thandle_t)
{
    return 1;
}

toff_t tiff_size_proc(thandle_t h)
{
    try {
        auto& s = stream_of(h);
        auto here = s.pubseekoff(0, std::ios::cur, std::ios::in);
        auto size = s.pubseekoff(0, std::ios::end, std::ios::in);
        // Puts the stream back where it was; otherwise asking for the size would leave the next
        // read at the end of the file.
        s.pubseekpos(here, std::ios::in);
        return static_cast<toff_t>(static_cast<std::streamoff>(size));
    } catch (...) {
        return 0;
    }
}

// libtiff's messages go into the loader's last error text instead of standard error.
int tiff_error_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    char text[512];
    // Longer messages are cut to 511 characters and the terminating zero.
    std::vsnprintf(text, sizeof text, fmt, ap);
    try {
        auto& last = *static_cast<std::string*>(user);
        // Each message replaces the one before, so the text kept is that of the latest error.
        last = module ? std::string(module) + ": " + text : std::string(text);
    } catch (...) {
    }
    // A result of 1 tells libtiff that the message is dealt with, so its global handler is not
    // called as well.
    return 1;
}

int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// TIFFGetField is variadic and writes through the pointer unchecked, so T must be exactly the
// tag's type: 16 bits for bits per sample, 32 bits for widths and lengths. When the tag is absent
// the result is false and value is not set.
template <typename T>
bool get_field(TIFF* tif, ttag_t tag, T& value)
{
    return TIFFGetField(tif, tag, &value) == 1;
}

// How one sample of a decoded block row becomes a voxel.
enum class page_kind { direct, palette };

// The block is a tile or a strip, with bw and bh its width and height in pixels. A strip is as
// wide as the page, which lets read_page treat both in one loop.
struct page_layout {
    std::uint16_t photometric, bits, planar, spp;
    bool tiled;
    std::uint32_t bw, bh;
};

template <typename T>
T convert(unsigned v, unsigned bits, page_kind kind, const std::uint16_t* red)
{
    // v is below 2^bits, and libtiff's colour map has that many entries per channel, so the index
    // stays inside the table.
    if (kind == page_kind::palette)
        return static_cast<T>(red[v]);
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(v);
    // Small samples are stretched to the full 8-bit range by a factor of 255 / (2^bits - 1). The
    // largest values give 1 * 255, 3 * 85 and 15 * 17, which are all 255; a 2-bit sample of 2
    // becomes 170.
    switch (bits) {
    case 1:
        return static_cast<T>(v * 255);
    case 2:
        return static_cast<T>(v * 85);
    case 4:
        return static_cast<T>(v * 17);
    default:
        return static_cast<T>(v);
    }
}

// Copies `cols` pixels of one block row into a slice row; pixel x reads the sample at position
// x·step of the block row.
template <typename T, unsigned Bits>
void convert_row(const unsigned char* src, T* dst, std::uint32_t cols, unsigned step,
                 page_kind kind, const std::uint16_t* red)
{
    for (std::uint32_t x = 0; x < cols; ++x) {
        std::size_t k = std::size_t{x} * step;
        unsigned v;
        if constexpr (Bits == 16) {
            std::uint16_t w;
            std::memcpy(&w, src + 2 * k, 2);
            v = w;
        } else if constexpr (Bits == 8) {
            v = src[k];
        } else {
            // Samples are packed from the high bits down. For 2-bit samples and k = 5, bit is 10:
            // byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3, which takes its second
            // pair from the top.
            std::size_t bit = k * Bits;
            v = (src[bit / 8] >> (8 - Bits - bit % 8)) & ((1u << Bits) - 1);
        }
        dst[x] = convert<T>(v, Bits, kind, red);
    }
}

// Turns the run-time bit count into a template argument, so the choice is made once per row and
// not for every pixel. The default case stands for 16, as read_page has refused other counts.
template <typename T>
void convert_row_bits(unsigned bits, const unsigned char* src, T* dst, std::uint32_t cols,
                      unsigned step, page_kind kind, const std::uint16_t* red)
{
    switch (bits) {
    case 1:
        return convert_row<T, 1>(src, dst, cols, step, kind, red);
    case 2:
        return convert_row<T, 2>(src, dst, cols, step, kind, red);
    case 4:
        return convert_row<T, 4>(src, dst, cols, step, kind, red);
    case 8:
        return convert_row<T, 8>(src, dst, cols, step, kind, red);
    default:
        return convert_row<T, 16>(src, dst, cols, step, kind, red);
    }
}

class TiffLoader final : public cube_loader {
public:
    explicit TiffLoader(Streambuf& file);
    ~TiffLoader() override;

private:
    void do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride) override;
    page_layout read_layout();
    template <typename T>
    void read_page(char* slice, std::uint64_t ystride);
    std::string last_error(const char* what) const
    {
        return _last_error.empty() ? std::string(what) : std::string(what) + ": " + _last_error;
    }

    TIFF* _tif = nullptr;
    // libtiff holds the address of this string from opening to closing, so it has to outlive _tif
    // and stay in place.
    std::string _last_error;
    // Kept between pages and loads, and only ever grown, so that blocks do not need a new
    // allocation each time.
    std::vector<unsigned char> _block;
};

TiffLoader::TiffLoader(Streambuf& file) : cube_loader(file)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts)
        throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error_handler, &_last_error);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning_handler, nullptr);
    // The two null pointers are the map and unmap procedures; without them libtiff gets its data
    // through the read procedure.
    TIFF* tif =
        TIFFClientOpenExt("x.tiff", "r", &_file, tiff_read_proc, tiff_write_proc, tiff_seek_proc,
                          tiff_close_proc, tiff_size_proc, nullptr, nullptr, opts);
    // Freed before the result is tested, so that success and failure both release the options.
    TIFFOpenOptionsFree(opts);
    if (!tif)
        invalid(last_error("TIFFClientOpen"));
    _tif = tif;
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // closed in the catch block.
    try {
        if (!TIFFSetDirectory(tif, 0))
            invalid(last_error("TIFFSetDirectory"));
        tiff_page_kind page = check_tiff_page(tif);
        // Colour map entries have 16 bits, so a palette page gives u16 voxels even when its
        // samples are smaller.
        cube_type type = page.photometric == PHOTOMETRIC_PALETTE || page.bits == 16 ? cube_type::u16
                                                                                    : cube_type::u8;
        std::uint32_t pages = 1;
        // libtiff refuses directory loops; the count is capped as well, since each page is a slice
        // and a cube has at most 2^32 - 1 of them.
        while (TIFFReadDirectory(tif) && pages < 0xffffffffu)
            ++pages;
        set_info(type, {page.width, page.length, pages});
    } catch (...) {
        TIFFClose(tif);
        _tif = nullptr;
        throw;
    }
}

// The handle is closed in the body, before the members are destroyed, while the error text libtiff
// may write to still exists.
TiffLoader::~TiffLoader()
{
    if (_tif)
        TIFFClose(_tif);
}

page_layout TiffLoader::read_layout()
{
    page_layout l{};
    if (!get_field(_tif, TIFFTAG_PHOTOMETRIC, l.photometric))
        throw_runtime_error("Failed to read PHOTOMETRIC.\n");
    if (!get_field(_tif, TIFFTAG_BITSPERSAMPLE, l.bits))
        throw_runtime_error("Failed to read BITSPERSAMPLE.\n");
    if (!get_field(_tif, TIFFTAG_PLANARCONFIG, l.planar))
        throw_runtime_error("Failed to read PLANARCONFIG.\n");
    l.tiled = TIFFIsTiled(_tif);
    if (!l.tiled) {
        l.bw = _sizes[0];
        // A height of zero is refused here, as the tile sizes are below, because read_page divides
        // by both.
        if (!get_field(_tif, TIFFTAG_ROWSPERSTRIP, l.bh) || l.bh == 0)
            throw_runtime_error("Failed to get rows/strip information.");
    } else if (!get_field(_tif, TIFFTAG_TILEWIDTH, l.bw) ||
               !get_field(_tif, TIFFTAG_TILELENGTH, l.bh) || l.bw == 0 || l.bh == 0) {
        throw_runtime_error("Failed to get tile width/length information.\n");
    }
    if (!get_field(_tif, TIFFTAG_SAMPLESPERPIXEL, l.spp) || l.spp == 0)
        throw_runtime_error("Failed to read SAMPLESPERPIXEL.\n");
    return l;
}

template <typename T>
void TiffLoader::read_page(char* slice, std::uint64_t ystride)
{
    // Every page is read with the first page's sizes, so a page of another size is refused.
    std::uint32_t width, height;
    if (!get_field(_tif, TIFFTAG_IMAGEWIDTH, width) ||
        !get_field(_tif, TIFFTAG_IMAGELENGTH, height))
        throw_runtime_error("No width/length information in file: ");
    if (width != _sizes[0] || height != _sizes[1])
        throw_runtime_error("Page size ", width, "x", height, " differs from the first page's ",
                            _sizes[0], "x", _sizes[1], ".\n");
    page_layout l = read_layout();
    page_kind kind;
    if (l.photometric == PHOTOMETRIC_PALETTE)
        kind = page_kind::palette;
    else if (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK ||
             l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_SEPARATED)
        kind = page_kind::direct;
    else
        throw_runtime_error("Photometric type ", l.photometric, " not supported.\n");
    bool bits_ok = l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8 || l.bits == 16;
    // For 16-bit voxels, unscaled samples must themselves have 16 bits; palette samples may have
    // fewer, as the table supplies the value.
    if (!bits_ok || (sizeof(T) == 2 && kind == page_kind::direct && l.bits != 16))
        throw_runtime_error("Bits per sample ", l.bits, " not supported.\n");
    if (l.planar != PLANARCONFIG_CONTIG && l.planar != PLANARCONFIG_SEPARATE)
        throw_runtime_error("Planar configuration ", l.planar, " not supported.\n");
    if (kind == page_kind::palette && l.spp != 1)
        throw_runtime_error("Wrong spp for PALETTE image");

    // These will point into memory owned by libtiff, so they are not freed and are used only while
    // this page is current. The tag delivers three tables, of which red is used.
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (kind == page_kind::palette &&
        TIFFGetField(_tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1)
        throw_runtime_error("Failed to read colormap.\n");

    bool separate = l.planar == PLANARCONFIG_SEPARATE;
    tmsize_t block_size = l.tiled ? TIFFTileSize(_tif) : TIFFStripSize(_tif);
    if (block_size <= 0)
        throw_runtime_error(l.tiled ? "Failed to read tile.\n" : "Failed to read strip.\n");
    auto need = static_cast<std::size_t>(block_size);
    // A block far larger than the slice it fills (a hostile tile size or sample count) is refused
    // before it is allocated.
    std::uint64_t slice_bytes = std::uint64_t{_sizes[0]} * _sizes[1] * sizeof(T);
    // The limit is the larger of 64 MiB and 16 slices. A 512x512 slice of u16 takes 0.5 MiB, so 64
    // MiB applies; a 4096x4096 one takes 32 MiB and allows 512 MiB.
    if (need > std::max<std::uint64_t>(std::uint64_t{64} << 20, 16 * slice_bytes))
        throw_runtime_error(l.tiled ? "Failed to read tile.\n" : "Failed to read strip.\n");
    if (_block.size() < need)
        _block.resize(need, 0);

    unsigned s = separate ? 1 : l.spp;
    // Rows start on whole bytes, so the bit count is rounded up: 10 pixels of one 1-bit sample
    // take 2 bytes, and 10 pixels of three 4-bit samples take 15.
    std::uint64_t row_bytes = (std::uint64_t{l.bw} * s * l.bits + 7) / 8;
    // With contiguous data the samples of a pixel lie side by side, and a step of spp picks the
    // first of each pixel.
    unsigned step = separate ? 1 : l.spp;
    const std::uint32_t W = _sizes[0], H = _sizes[1];
    // Rounded up so that a partly filled last tile counts: a width of 1000 with tiles of 256 gives
    // 4.
    std::uint64_t across = l.tiled ? (W + std::uint64_t{l.bw} - 1) / l.bw : 1;
    // Rows per strip can be as large as 4294967295 for a page in one strip. The 64-bit sum keeps
    // this from wrapping, and a height of 100 still gives 1.
    std::uint64_t down = (H + std::uint64_t{l.bh} - 1) / l.bh;
    for (std::uint64_t i = 0; i < across * down; ++i) {
        auto x0 = static_cast<std::uint32_t>(l.bw * (i % across));
        auto y0 = static_cast<std::uint32_t>(l.bh * (i / across));
        // Edge blocks reach past the page, so the copy is cut to what is left. With a width of
        // 1000 the fourth tile starts at 768 and supplies 232 columns. x0 stays below W, so the
        // subtraction cannot wrap.
        std::uint32_t cols = std::min(l.bw, W - x0);
        std::uint32_t rows = std::min(l.bh, H - y0);
        // The rows used must lie inside what libtiff says a block holds.
        if (row_bytes * rows > need)
            throw_runtime_error(l.tiled ? "Failed to read tile.\n" : "Failed to read strip.\n");
        // Cleared so that a failure below does not report the text of an earlier error.
        _last_error.clear();
        tmsize_t got;
        if (l.tiled) {
            got = TIFFReadEncodedTile(_tif, TIFFComputeTile(_tif, x0, y0, 0, 0), _block.data(),
                                      block_size);
            if (got == -1) {
                if (separate)
                    throw_runtime_error("Failed to read tile.\n");
                throw std::system_error(std::make_error_code(std::io_errc::stream),
                                        last_error("TIFFReadEncodedTile"));
            }
        } else {
            got = TIFFReadEncodedStrip(_tif, TIFFComputeStrip(_tif, y0, 0), _block.data(),
                                       block_size);
            if (got == -1)
                throw_runtime_error("Failed to read strip.\n");
        }
        for (std::uint32_t j = 0; j < rows; ++j) {
            // ystride counts bytes, so it is applied before the cast; x0 counts voxels and is
            // added after it.
            auto* dst = reinterpret_cast<T*>(slice + (y0 + j) * ystride) + x0;
            convert_row_bits<T>(l.bits, _block.data() + j * row_bytes, dst, cols, step, kind, red);
        }
    }
}

void TiffLoader::do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    vorn_assert(_tif);
    cube_type t = type();
    // read_page is used with these two voxel types, matching what the constructor can choose.
    if (t != cube_type::u8 && t != cube_type::u16)
        invalid("unsupported type");
    _last_error.clear();
    // The constructor's count or an earlier load has left the handle on another page, and slice 0
    // must come from the first.
    if (!TIFFSetDirectory(_tif, 0))
        invalid(last_error("TIFFSetDirectory"));
    for (std::uint32_t z = 0; z < _sizes[2]; ++z) {
        if (t == cube_type::u8)
            read_page<std::uint8_t>(buf + z * zstride, ystride);
        else
            read_page<std::uint16_t>(buf + z * zstride, ystride);
        // Stop at the counted depth, whatever the directory chain says afterwards.
        if (z + 1 < _sizes[2] && !TIFFReadDirectory(_tif))
            throw_runtime_error("TIFF file has fewer pages than counted.\n");
    }
}

} // namespace

std::unique_ptr<cube_loader> make_tiff_loader(Streambuf& file)
{
    return std::make_unique<TiffLoader>(file);
}

} // namespace vorn
