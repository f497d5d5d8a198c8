/*
 * Checks the NRRD writer byte by byte. `sample_cube` makes a cube whose rows carry padding,
 * `packed_bytes` derives the body a file of it must hold, and `write` runs the writer into a
 * string. The results are compared directly, or after gzip and teem's unu have read them back.
 * Further tests cover type names, directions and origin, and the errors raised when a stream or
 * path takes no more data.
 */
#include "cube-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/nrrd-output.hh"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

using vorn::cube;
using vorn::cube_type;
using vorn::nrrd_output;

namespace {

// A u16 cube of width 5 (a 16-byte row stride) with distinct voxels and garbage padding.
cube sample_cube()
{
    cube c(cube_type::u16, {5, 3, 2});
    auto v = c.view();
    // The fill has to come before the voxels. A row is 10 bytes of data in a 16-byte stride, so
    // 0xEE stays in the other 6 and would show up in any output that copied whole strides.
    std::memset(v.data(), 0xEE, v.zstride() * v.depth());
    for (unsigned z = 0; z < 2; ++z)
        for (unsigned y = 0; y < 3; ++y)
            for (unsigned x = 0; x < 5; ++x)
                reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride())[x] =
                    static_cast<std::uint16_t>(1000 * z + 100 * y + x + 1);
    return c;
}

// Rebuilds the expected body independently of the writer by taking only width times voxel size
// from each row, x fastest and z slowest: 10 bytes a row, 60 for the sample cube.
std::string packed_bytes(const cube& c)
{
    auto v = c.view();
    std::string out;
    auto row = v.width() * vorn::voxel_bytes(v.type());
    for (unsigned z = 0; z < v.depth(); ++z)
        for (unsigned y = 0; y < v.height(); ++y)
            out.append(v.data() + z * v.zstride() + y * v.ystride(), row);
    return out;
}

std::string write(const cube& c, bool gzip, const double* direction = nullptr)
{
    std::ostringstream out;
    nrrd_output w(out, gzip);
    w.finish(c, nullptr, direction);
    return out.str();
}

// The comparison is exact, so a change to the version text, the field order or the default unit
// directions has to be made here too. The array ends in a NUL that no file contains, hence the
// `sizeof expected_header - 1` below.
const char expected_header[] = "NRRD0004\n"
                               "# Created by Vorn 1.1.0.11\n"
                               "type: uint16\n"
                               "encoding: raw\n"
                               "dimension: 3\n"
                               "sizes: 5 3 2\n"
                               "space: right-anterior-superior\n"
                               "space directions: (1,0,0) (0,1,0) (0,0,1)\n"
                               "endian: little\n"
                               "\n";

// A stream buffer that takes `room` bytes and then refuses, like a full disk.
class full_disk : public std::streambuf {
public:
    explicit full_disk(std::size_t room) : _room(room) {}

protected:
    int_type overflow(int_type c) override
    {
        // Called with eof there is no character to store, and returning eof would signal failure,
        // so another value is returned.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        return _room-- > 0 ? c : traits_type::eof();
    }
    // A count below `n` makes `std::ostream::write` set badbit, so the refusal reaches the writer
    // as stream state and not as an exception from the buffer.
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        auto k = std::min<std::streamsize>(n, static_cast<std::streamsize>(_room));
        _room -= static_cast<std::size_t>(k);
        return k;
    }

private:
    std::size_t _room;
};

} // namespace

TEST(NrrdOutput, RawFileIsHeaderAndPackedRows)
{
    auto c = sample_cube();
    auto file = write(c, false);
    // Stops the test before `substr`, which throws when its start lies past the end of a short
    // file.
    ASSERT_GE(file.size(), sizeof expected_header - 1);
    EXPECT_EQ(file.substr(0, sizeof expected_header - 1), expected_header);
    EXPECT_EQ(file.substr(sizeof expected_header - 1), packed_bytes(c));
    EXPECT_EQ(file.size() - (sizeof expected_header - 1), 5u * 3 * 2 * 2);
}

TEST(NrrdOutput, GzipBodyIsDeterministicAndReadableByOtherTools)
{
    vorn::test::temp_dir dir;
    auto c = sample_cube();
    auto a = write(c, true);
    // Two runs must agree to the byte, which anything that varies between runs, such as a
    // timestamp in the gzip header, would break.
    EXPECT_EQ(a, write(c, true));
    // The first blank line ends the header; later "\n\n" pairs may occur by chance in the
    // compressed bytes, so the search runs from the front.
    auto header_end = a.find("\n\n") + 2;
    EXPECT_NE(a.find("encoding: gzip\n"), std::string::npos);
    vorn::test::write_file(dir / "body.gz", a.substr(header_end));
    EXPECT_EQ(vorn::test::tool_output("gzip", {"-dc", dir / "body.gz"}), packed_bytes(c));

    // teem's unu reads our header and body and writes them out raw again.
    vorn::test::write_file(dir / "c.nrrd", a);
    vorn::test::tool_output("teem-unu", {"save", "-f", "nrrd", "-e", "raw", "-i", dir / "c.nrrd",
                                         "-o", dir / "raw.nrrd"});
    auto raw = vorn::test::read_file(dir / "raw.nrrd");
    ASSERT_NE(raw.find("\n\n"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), packed_bytes(c));
    EXPECT_NE(raw.find("sizes: 5 3 2"), std::string::npos);
    // unu writes its own spelling of the type, which shows that it understood our "uint16" and did
    // not just copy the line.
    EXPECT_NE(raw.find("type: unsigned short"), std::string::npos);
}

TEST(NrrdOutput, EveryTypeGetsItsName)
{
    struct row {
        cube_type type;
        const char* line;
    };
    for (auto [type, line] :
         {row{cube_type::u8, "type: uint8\n"}, row{cube_type::u16, "type: uint16\n"},
          row{cube_type::u32, "type: uint32\n"}, row{cube_type::u64, "type: uint64\n"},
          row{cube_type::i8, "type: int8\n"}, row{cube_type::i16, "type: int16\n"},
          row{cube_type::i32, "type: int32\n"}, row{cube_type::i64, "type: int64\n"},
          row{cube_type::f32, "type: float\n"}, row{cube_type::f64, "type: double\n"}}) {
        cube c(type, {3, 1, 1});
        // The cube is a single row, so one `ystride` covers all of it.
        std::memset(c.view().data(), 1, c.view().ystride());
        auto file = write(c, false);
        EXPECT_NE(file.find(line), std::string::npos) << line;
        // The 2 skips the blank line's newlines; what remains is three voxels, for example 24
        // bytes for f64.
        EXPECT_EQ(file.size() - file.find("\n\n") - 2, 3u * vorn::voxel_bytes(type));
    }
    std::ostringstream out;
    nrrd_output w(out, false);
    char data[8] = {};
    // `finish_impl` is called directly, without a cube, to hand it types the table above lacks.
    // The two cases must end in different exception kinds, and neither kind derives from the
    // other.
    EXPECT_THROW(w.finish_impl(data, cube_type::unknown, 1, 1, 1, 8, 8), std::logic_error);
    EXPECT_THROW(w.finish_impl(data, static_cast<cube_type>(0x13), 1, 1, 1, 8, 8),
                 std::runtime_error);
}

TEST(NrrdOutput, DirectionsArePrintedShortest)
{
    auto c = sample_cube();
    const double d[9] = {0.5, 0, 0, 0, 0.5, 0, 0, 0, 2};
    EXPECT_NE(write(c, false, d).find("space directions: (0.5,0,0) (0,0.5,0) (0,0,2)\n"),
              std::string::npos);
    // An origin follows the directions; without one no line is written.
    std::ostringstream out;
    // 1e7 comes out as 1e+07 because that is shorter than 10000000. The origin is passed before
    // the directions although its line follows theirs.
    const double o[3] = {1.5, -2, 1e7};
    nrrd_output(out, false).finish(c, o, d);
    EXPECT_NE(out.str().find("(0,0,2)\nspace origin: (1.5,-2,1e+07)\nendian: little\n"),
              std::string::npos);
    EXPECT_EQ(write(c, false, d).find("space origin"), std::string::npos);
}

TEST(NrrdOutput, AFullStreamIsAnErrorNotAFile)
{
    auto c = sample_cube();
    // The first two sizes run out inside the header. The third leaves about ten bytes for the
    // body, too few for the 60 raw bytes and for a complete gzip stream.
    for (std::size_t room : {std::size_t{4}, std::size_t{60}, sizeof expected_header + 10}) {
        for (bool gzip : {false, true}) {
            full_disk sink(room);
            std::ostream out(&sink);
            // Stays empty if nothing is thrown, so a write that silently succeeds fails the check
            // below as well.
            std::string what;
            try {
                nrrd_output w(out, gzip);
                w.finish(c);
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            EXPECT_TRUE(what == "Failed to write header." || what == "Failed to write body.")
                << room << " gzip " << gzip << ": " << what;
            // Only the largest size has room for the whole header, so only there is the message
            // certain.
            if (room > sizeof expected_header) {
                EXPECT_EQ(what, "Failed to write body.");
            }
        }
    }
}

TEST(NrrdOutput, SaveWritesGzipFilesAndReportsFailures)
{
    vorn::test::temp_dir dir;
    std::uint8_t voxels[2 * 3 * 4];
    for (unsigned i = 0; i < sizeof voxels; ++i)
        voxels[i] = static_cast<std::uint8_t>(i * 7);
    // These voxels are tightly packed, so the unzipped body must equal the array itself, all 24
    // bytes.
    nrrd_output::save_impl(dir / "v.nrrd", voxels, cube_type::u8, 2, 3, 4);
    auto file = vorn::test::read_file(dir / "v.nrrd");
    vorn::test::write_file(dir / "body.gz", file.substr(file.find("\n\n") + 2));
    EXPECT_EQ(vorn::test::tool_output("gzip", {"-dc", dir / "body.gz"}),
              std::string(reinterpret_cast<char*>(voxels), sizeof voxels));

    EXPECT_THROW(nrrd_output::save_impl(dir / "no/such/dir.nrrd", voxels, cube_type::u8, 2, 3, 4),
                 std::runtime_error);
    // On Linux this device opens normally but refuses every write with "no space left", so the
    // failure comes after the open, unlike the missing directory above.
    if (std::filesystem::exists("/dev/full")) {
        // A constant megabyte compresses to very little, so the error may surface only when
        // buffered output is flushed at the end; `save_impl` must still report it.
        std::vector<std::uint8_t> big(1 << 20, 1);
        EXPECT_THROW(nrrd_output::save_impl("/dev/full", big.data(), cube_type::u8, 1024, 1024, 1),
                     std::runtime_error);
        // The failed save must not have removed the device it was writing to.
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    }
}
