/*
 * Reads cube files through a loader picked by path and turns them into a WebM file, an NRRD file
 * or a text histogram of differences. Compression and comparison share one reading path, which
 * accepts only 8 and 16 bit unsigned voxels and packs them without gaps into a caller's byte
 * buffer, so that the voxel type alone selects the template instance to run. The NRRD path lets
 * the loader build a cube of its own and so takes the other common voxel types too. Both writers
 * read their input completely before they open the output.
 */
#include "convert/cube-tools.hh"

#include "convert/output-file.hh"
#include "convert/savewebm.hh"
#include "vorn/cube-loader.hh"
#include "vorn/error.hh"
#include "vorn/nrrd-output.hh"
#include "vorn/streambuf.hh"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vorn::convert {
namespace {

// The loader is made from the stream, so the stream is declared first and destroyed last. Holding
// it by pointer keeps its address when the pair is moved.
struct opened_cube {
    std::unique_ptr<Streambuf> file;
    std::unique_ptr<cube_loader> loader;
};

opened_cube open_cube(const char* path)
{
    opened_cube c;
    c.file = make_streambuf(path);
    c.loader = make_cube_loader(path, *c.file);
    if (!c.loader)
        throw std::runtime_error(std::string("Cannot read file: ") + path);
    return c;
}

} // namespace

// The buffer only grows, so one buffer can serve many cubes. After a smaller cube it still has old
// bytes at its end; callers must go by w * h * d, not by the buffer's size.
cube_type load_cube_file(std::vector<char>& buffer, const char* path, std::uint64_t& w,
                         std::uint64_t& h, std::uint64_t& d)
{
    auto c = open_cube(path);
    cube_type type = c.loader->type();
    if (type == cube_type::unknown)
        throw std::runtime_error(std::string("Cannot get image type: ") + path);
    if (type != cube_type::u8 && type != cube_type::u16) {
        if (is_common_cube_type(type))
            throw std::runtime_error("Only 8/16 bit unsigned images supported.");
        throw std::runtime_error("Voxel type not supported");
    }
    const auto& sizes = c.loader->sizes();
    w = sizes[0];
    h = sizes[1];
    d = sizes[2];
    const std::uint64_t bytes = voxel_bytes(type);
    const std::uint64_t total = w * h * d * bytes; // below 2^40: the loader refuses larger
    try {
        if (buffer.size() < total)
            buffer.resize(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Failed to alloc cube memory");
    } catch (const std::length_error&) {
        throw std::runtime_error("Failed to alloc cube memory");
    }
    // Row and slice steps in bytes, without padding: a 16 bit cube 100 wide and 50 high has steps
    // of 200 and 10000.
    c.loader->load(buffer.data(), w * bytes, w * h * bytes);
    c.file->close();
    return type;
}

void compress_cube(const char* input, const char* output, cube_enc_opts opts,
                   std::vector<char>& buffer, std::vector<unsigned char>& chroma)
{
    std::uint64_t w, h, d;
    cube_type type = load_cube_file(buffer, input, w, h, d);
    output_file out(output, "Failed to open output file.");
    const auto depth = static_cast<std::int64_t>(d);
    // Only u8 and u16 get past load_cube_file, so the other branch is always u16.
    if (type == cube_type::u8)
        savewebm_vpx(out.stream(), reinterpret_cast<unsigned char*>(buffer.data()), chroma, w, h,
                     depth, std::move(opts));
    else
        savewebm_vpx(out.stream(), reinterpret_cast<unsigned short*>(buffer.data()), chroma, w, h,
                     depth, std::move(opts));
    out.commit("Failed to close file.");
}

void cube_to_nrrd(const char* input, const char* output)
{
    auto c = open_cube(input);
    if (!is_common_cube_type(c.loader->type()))
        throw std::runtime_error("Voxel type not supported");
    cube voxels = c.loader->load_cube();
    c.file->close();
    output_file out(output, "Cannot open file");
    nrrd_output nrrd(out.stream(), true);
    nrrd.finish(voxels);
    out.commit("Failed to close file.");
}

template <class T>
void print_diff_histogram(const T* a, const T* b, std::uint64_t n, std::ostream& out)
{
    constexpr std::size_t bins = std::size_t{1} << (8 * sizeof(T));
    std::vector<long long> counts(bins, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto diff = static_cast<long long>(static_cast<double>(b[i]) - static_cast<double>(a[i]));
        // The mask wraps negative differences to the upper bins: with 8 bit voxels, 10 in a and 7
        // in b give -3, counted in bin 253.
        ++counts[static_cast<std::size_t>(diff) & (bins - 1)];
    }
    char line[64];
    for (std::size_t bin = 0; bin < bins; ++bin) {
        if (counts[bin] == 0)
            continue;
        int label = static_cast<int>(bin);
        // For 16 bit voxels -3 falls in bin 65533 and is printed as -3 again; 8 bit bins keep
        // their wrapped label, here 253.
        if (sizeof(T) == 2 && bin > 30000)
            label -= 65536;
        std::snprintf(line, sizeof line, "%d %lld\n", label, counts[bin]);
        out << line;
    }
}

void compare_cubes(const char* first, const char* second, std::ostream& out)
{
    std::vector<char> a, b;
    std::uint64_t w, h, d, w2, h2, d2;
    cube_type ta = load_cube_file(a, first, w, h, d);
    cube_type tb = load_cube_file(b, second, w2, h2, d2);
    if (ta != tb || w != w2 || h != h2 || d != d2)
        throw std::runtime_error("cubes differ in type or size");
    const std::uint64_t n = w * h * d;
    if (ta == cube_type::u8)
        print_diff_histogram(reinterpret_cast<const unsigned char*>(a.data()),
                             reinterpret_cast<const unsigned char*>(b.data()), n, out);
    else
        print_diff_histogram(reinterpret_cast<const unsigned short*>(a.data()),
                             reinterpret_cast<const unsigned short*>(b.data()), n, out);
}

// The header only declares the template, so other sources link against these two instances.
template void print_diff_histogram<unsigned char>(const unsigned char*, const unsigned char*,
                                                  std::uint64_t, std::ostream&);
template void print_diff_histogram<unsigned short>(const unsigned short*, const unsigned short*,
                                                   std::uint64_t, std::ostream&);

} // namespace vorn::convert
