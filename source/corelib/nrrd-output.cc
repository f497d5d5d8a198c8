// The NRRD writer. The gzip body is made with zlib directly: level 4, a 15-bit window, memory
// level 8 and a gzip header without name, comment or time stamp, so that the same voxels
// always give the same bytes.
#include "vorn/nrrd-output.hh"

#include "vorn/version.hh"

#include <array>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <zlib.h>

namespace vorn {
namespace {

const char* nrrd_type_name(cube_type type)
{
    // Without a default case, a value outside the enumerators falls through to the runtime_error
    // below.
    switch (type) {
    case cube_type::u8:
        return "uint8";
    case cube_type::u16:
        return "uint16";
    case cube_type::u32:
        return "uint32";
    case cube_type::u64:
        return "uint64";
    case cube_type::i8:
        return "int8";
    case cube_type::i16:
        return "int16";
    case cube_type::i32:
        return "int32";
    case cube_type::i64:
        return "int64";
    case cube_type::f32:
        return "float";
    case cube_type::f64:
        return "double";
    case cube_type::unknown:
        throw std::logic_error("Unknown cube type.");
    }
    throw std::runtime_error("cube type not supported");
}

// Deflates into the stream through a 4096-byte buffer.
class gzip_writer {
public:
    explicit gzip_writer(std::ostream& out) : _out(out)
    {
        _z.zalloc = Z_NULL;
        _z.zfree = Z_NULL;
        _z.opaque = Z_NULL;
        // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
        int rc = deflateInit2(&_z, 4, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (rc != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        gz_header header{};
        header.os = 3;
        deflateSetHeader(&_z, &header);
    }
    // A copy would share zlib's internal state, and both destructors would release it.
    gzip_writer(const gzip_writer&) = delete;
    gzip_writer& operator=(const gzip_writer&) = delete;
    ~gzip_writer() { deflateEnd(&_z); }

    void write(const unsigned char* data, std::size_t n)
    {
        while (n > 0) {
            // zlib counts input in uInt, so larger lengths are split into pieces of at most 1 GiB.
            auto chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
            run(data, chunk, Z_NO_FLUSH);
            data += chunk;
            n -= chunk;
        }
    }
    // Call once after the last write. It emits the data zlib still holds and the gzip trailer; the
    // destructor only releases memory.
    void finish() { run(nullptr, 0, Z_FINISH); }

private:
    void run(const unsigned char* data, uInt n, int flush)
    {
        _z.next_in = const_cast<unsigned char*>(data);
        _z.avail_in = n;
        for (;;) {
            _z.next_out = _buf.data();
            _z.avail_out = static_cast<uInt>(_buf.size());
            int rc = deflate(&_z, flush);
            // Z_BUF_ERROR is no failure here: it comes back when the previous call used up the
            // input while exactly filling the buffer.
            if (rc == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            auto produced = _buf.size() - _z.avail_out;
            if (produced)
                _out.write(reinterpret_cast<const char*>(_buf.data()),
                           static_cast<std::streamsize>(produced));
            // A full buffer may mean more output is pending, so a plain write goes on until
            // deflate leaves room in it. Finishing goes on until zlib reports the end of the
            // stream.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : _z.avail_in == 0 && _z.avail_out != 0)
                return;
        }
    }

    std::ostream& _out;
    z_stream _z{};
    std::array<unsigned char, 4096> _buf;
};

} // namespace

// The magic line goes out at once and finish_impl continues the same header, so an object serves
// for one image. A failed write here is noticed by the first check there.
nrrd_output::nrrd_output(std::ostream& stream, bool gzip) : _stream(stream), _gzip(gzip)
{
    _stream << "NRRD0004\n";
}

// Strides are in bytes and may exceed the packed size, which lets a block be written straight from
// a larger volume. A u16 block 100 wide inside rows of 512 voxels has rows of 200 bytes and a
// ystride of 1024.
void nrrd_output::finish_impl(const void* data, cube_type type, std::uint32_t width,
                              std::uint32_t height, std::uint32_t depth, std::uint64_t ystride,
                              std::uint64_t zstride, const double* origin, const double* direction)
{
    static constexpr double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    _stream << "# Created by Vorn " << version_text << '\n';
    if (!_stream)
        throw std::runtime_error("Failed to write header.");
    _stream << "type: " << nrrd_type_name(type) << '\n';
    _stream << "encoding: " << (_gzip ? "gzip" : "raw") << '\n';
    _stream << "dimension: 3\n";
    _stream << "sizes: " << width << ' ' << height << ' ' << depth << '\n';
    _stream << "space: right-anterior-superior\n";
    const double* d = direction ? direction : identity;
    // The line is left open; the text that follows, origin or endian, starts with the newline that
    // ends it.
    _stream << "space directions:";
    for (int i = 0; i < 3; ++i)
        _stream << " (" << d[3 * i] << ',' << d[3 * i + 1] << ',' << d[3 * i + 2] << ')';
    // Where the block's first voxel lies, when the caller knows it (a cube cut from a volume).
    if (origin)
        _stream << "\nspace origin: (" << origin[0] << ',' << origin[1] << ',' << origin[2] << ')';
    // The empty line ends the header, so no field can follow it. Voxels go out in their memory
    // byte order.
    _stream << "\nendian: little\n\n";
    if (!_stream)
        throw std::runtime_error("Failed to write header.");

    const auto* base = static_cast<const unsigned char*>(data);
    // Widened before multiplying, since a row's byte count can exceed 32 bits.
    std::uint64_t row = std::uint64_t{width} * voxel_bytes(type);
    if (_gzip) {
        gzip_writer gz(_stream);
        for (std::uint32_t z = 0; z < depth; ++z)
            for (std::uint32_t y = 0; y < height; ++y)
                gz.write(base + z * zstride + y * ystride, row);
        // Completes the gzip data before the stream is flushed and checked below.
        gz.finish();
    } else {
        for (std::uint32_t z = 0; z < depth; ++z)
            for (std::uint32_t y = 0; y < height; ++y)
                _stream.write(reinterpret_cast<const char*>(base + z * zstride + y * ystride),
                              static_cast<std::streamsize>(row));
    }
    // Row writes are not checked one by one; the stream keeps its error state, and flushing brings
    // out failures of buffered data before the test.
    _stream.flush();
    if (!_stream)
        throw std::runtime_error("Failed to write body.");
}

// Writes a gzip file from tightly packed voxels: a 4 by 3 slice of u16 has a ystride of 8 and a
// zstride of 24.
void nrrd_output::save_impl(const std::string& path, const void* data, cube_type type,
                            std::uint32_t width, std::uint32_t height, std::uint32_t depth)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // Outside the try block, so a file that could not be opened is not removed.
    if (!file)
        throw std::runtime_error("failed to open file for write");
    try {
        nrrd_output out(file, true);
        std::uint64_t ystride = std::uint64_t{width} * voxel_bytes(type);
        out.finish_impl(data, type, width, height, depth, ystride, ystride * height);
        // Closed before the test because the last buffered bytes may fail only now.
        file.close();
        if (!file)
            throw std::runtime_error("failed to write file");
    } catch (...) {
        file.close();
        // Leave no half-written file behind; never touch what is not a plain file (a device).
        std::error_code ec;
        // The error_code overloads keep a failed cleanup from replacing the exception being
        // rethrown.
        if (std::filesystem::is_regular_file(path, ec))
            std::filesystem::remove(path, ec);
        throw;
    }
}

} // namespace vorn
