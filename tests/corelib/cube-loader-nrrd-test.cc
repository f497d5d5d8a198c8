/*
 * Feeds the NRRD loader with header texts put together by nrrd() and with files written by
 * nrrd_output, and checks sizes, types, voxels and error texts. Header faults are looked for while
 * make_cube_loader() runs, so header_error() and header_sizes() stop there and the body need not
 * match the header. Voxel tests go on through load_bytes() or load_file() and compare packed
 * voxels, which leave out row padding. The first test covers the choice of a loader by file name,
 * for other formats too.
 */
#include "cube-test-util.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube-loader.hh"
#include "vorn/nrrd-output.hh"

#include <gtest/gtest.h>
#include <sstream>

using vorn::cube;
using vorn::cube_type;
using vorn::test::error_of;
using vorn::test::load_bytes;

namespace {

// The first line takes nine bytes, so header + 9 is the bare field list that nrrd() expects. Four
// uint16 voxels need a body of 8 bytes.
const char header[] = "NRRD0004\ntype: uint16\nencoding: raw\ndimension: 3\nsizes: 2 2 1\n";

// A file of the given header fields (with or without a final line feed) and body.
std::string nrrd(std::string fields, const std::string& body = std::string(8, '\1'))
{
    // Without this, fields ending in a line feed would put one line feed too many after the
    // header, and it would count as the first byte of the body.
    if (!fields.empty() && fields.back() == '\n')
        fields.pop_back();
    return "NRRD0004\n" + fields + "\n\n" + body;
}

// The error text the loader's constructor gives for a file.
std::string header_error(const std::string& file)
{
    auto sb = vorn::test::bytes_streambuf(file);
    try {
        auto loader = vorn::make_cube_loader("a.nrrd", *sb);
        return "(no error)";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument) << e.what();
        // what() is the text followed by ": " and the code's message.
        std::string what = e.what();
        // Searching from the end keeps a ": " inside the text itself: "no type: Invalid argument"
        // gives "no type".
        return what.substr(0, what.rfind(": "));
    }
}

// The sizes come from the header alone; 100x50 voxels are reported here although the default body
// has 8 bytes.
std::array<std::uint32_t, 3> header_sizes(const std::string& fields)
{
    auto sb = vorn::test::bytes_streambuf(nrrd(fields));
    auto loader = vorn::make_cube_loader("a.nrrd", *sb);
    return loader->sizes();
}

} // namespace

// Case does not matter, the last extension decides (cube.webm.bak is unknown), and a name that is
// nothing but an extension is not accepted. An unknown name gives a null loader, not an exception.
TEST(CubeLoader, ChoosesByExtension)
{
    struct row {
        const char* name;
        bool known;
    };
    // A loader is made only for the names with a known extension after at least one
    // character; those then fail on the bytes, which are not a valid file of any kind.
    for (auto [name, known] :
         {row{"slice.TIF", true}, row{"a.tif", true}, row{"x.Nrrd", true}, row{"a.tiff", true},
          row{"c.v3draw", true}, row{"c.V3DPBD", true}, row{"c.webm", true}, row{"c.hevc", true},
          row{"a.v3d", false}, row{"cube.webm.bak", false}, row{".nrrd", false}, row{".tif", false},
          row{"", false}, row{".v3draw", false}}) {
        auto sb = vorn::test::bytes_streambuf("not an image");
        if (known)
            EXPECT_ANY_THROW(vorn::make_cube_loader(name, *sb)) << name;
        else
            EXPECT_EQ(vorn::make_cube_loader(name, *sb), nullptr) << name;
    }
}

TEST(NrrdLoader, RoundTripOfEveryTypeWithPaddedRows)
{
    auto rng = vorn::test::seeded_rng();
    for (auto type :
         {cube_type::u8, cube_type::u16, cube_type::u32, cube_type::u64, cube_type::i8,
          cube_type::i16, cube_type::i32, cube_type::i64, cube_type::f32, cube_type::f64}) {
        for (bool gzip : {false, true}) {
            cube c(type, {5, 3, 4});
            auto v = c.view();
            // The strides cover the padding too, so it is filled with random bytes. A writer that
            // copied padding into the file would shift the voxels that follow.
            for (std::size_t i = 0; i < v.zstride() * v.depth(); ++i)
                v.data()[i] = static_cast<char>(rng());
            std::ostringstream out;
            vorn::nrrd_output w(out, gzip);
            w.finish(c);
            auto back = load_bytes("c.nrrd", out.str());
            EXPECT_EQ(back.view().type(), type);
            EXPECT_EQ(back.view().sizes(), v.sizes());
            // Comparing bytes also suits the float types, where random bits can form a NaN, which
            // is unequal to itself as a number.
            EXPECT_EQ(vorn::test::packed_voxels(back), vorn::test::packed_voxels(c))
                << static_cast<int>(type) << " gzip " << gzip;
        }
    }
}

TEST(NrrdLoader, ReadsFilesSavedToDisk)
{
    vorn::test::temp_dir dir;
    std::uint16_t voxels[3 * 2 * 2] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 65535};
    vorn::nrrd_output::save_impl(dir / "v.nrrd", voxels, cube_type::u16, 3, 2, 2);
    auto c = vorn::test::load_file(dir / "v.nrrd");
    // Twelve voxels of two bytes each make the 24 bytes; 65535 shows that the top of the range
    // survives.
    EXPECT_EQ(vorn::test::packed_voxels(c), std::string(reinterpret_cast<char*>(voxels), 24));
}

TEST(NrrdLoader, HeaderFields)
{
    // Sizes beyond the stated dimension are filled up with 1.
    EXPECT_EQ(header_sizes("type: uint8\ndimension: 2\nsizes: 100 50"),
              (std::array<std::uint32_t, 3>{100, 50, 1}));
    EXPECT_EQ(header_sizes("type: uint8\ndimension: 2\nsizes: 10  20 \t"),
              (std::array<std::uint32_t, 3>{10, 20, 1}));
    // An empty sizes line is accepted for dimension 1, and stands here ahead of the dimension.
    EXPECT_EQ(header_sizes("type: uint8\nsizes:\ndimension: 1"),
              (std::array<std::uint32_t, 3>{1, 1, 1}));
    // A repeated field replaces the earlier one, while comments and the kinds field are passed
    // over. HeaderFaultsGiveExactMessages builds on the replacement.
    EXPECT_EQ(header_sizes("type: uint8\ndimension: 3\nsizes: 1 2 3\nsizes: 4 5 6\n# c\nkinds: x"),
              (std::array<std::uint32_t, 3>{4, 5, 6}));
    struct row {
        const char* type;
        cube_type expected;
    };
    for (auto [type, expected] :
         {row{"unsigned   short", cube_type::u16}, row{"uint16 ", cube_type::u16},
          row{"signed char", cube_type::i8}, row{"long long int", cube_type::i64},
          row{"ulonglong", cube_type::u64}, row{"float", cube_type::f32},
          row{"int", cube_type::i32}, row{"uint", cube_type::u32}}) {
        auto sb =
            vorn::test::bytes_streambuf(nrrd(std::string("dimension: 1\nsizes: 1\ntype: ") + type));
        EXPECT_EQ(vorn::make_cube_loader("a.nrrd", *sb)->type(), expected) << type;
    }
}

TEST(NrrdLoader, HeaderFaultsGiveExactMessages)
{
    struct row {
        std::string file;
        const char* message;
    };
    // Rows that add a field to this valid list test that one field, as the later value overrides
    // the good one. In the row with sizes put in front, three numbers arrive before a dimension is
    // known, which is refused.
    const std::string ok = "type: uint8\ndimension: 3\nsizes: 1 1 1\n";
    for (const auto& [file, message] : {
             row{"", "no header"},
             row{"NRR", "wrong header"},
             row{"PNG\n", "wrong header"},
             row{"NRRD0004\ntype: uint8\n", "no data"},
             row{"NRRD0004\ndimension: 1\nsizes: 1\ntype: uint8\n", "no data"},
             row{"NRRD0004", "no data"},
             row{nrrd("type: uint8\nsizes:"), "no dimension"},
             row{nrrd("type: uint8\ndimension: 2"), "no sizes"},
             row{nrrd("dimension: 1\nsizes: 4"), "no type"},
             row{nrrd(ok + "type: UINT16"), "wrong type"},
             row{nrrd(ok + "encoding: gz"), "wrong encoding"},
             row{nrrd(ok + "encoding: bzip2"), "wrong encoding"},
             row{nrrd(ok + "dimension: 4"), "wrong dimension"},
             row{nrrd(ok + "dimension: 0"), "wrong dimension"},
             row{nrrd(ok + "dimension: -1"), "wrong dimension"},
             row{nrrd(ok + "dimension: 99999999999999999999999"), "wrong dimension"},
             row{nrrd(ok + "dimension:"), "wrong dimension"},
             row{nrrd(ok + "sizes: 10 20 30 40"), "wrong sizes"},
             row{nrrd(ok + "sizes: 10,20,30"), "wrong sizes"},
             row{nrrd(ok + "sizes: 10 20"), "wrong sizes"},
             row{nrrd(ok + "sizes:"), "wrong sizes"},
             row{nrrd(ok + "sizes: 10 -20 30"), "wrong sizes"},
             row{nrrd(ok + "sizes: 10 2147483648 30"), "wrong sizes"},
             row{nrrd("sizes: 1 1 1\n" + ok), "wrong sizes"},
             row{nrrd(ok + "endian: middle"), "wrong endian"},
             // Sizes that fit the header but not a sane cube.
             row{nrrd("type: double\ndimension: 3\nsizes: 2147483647 2147483647 2"),
                 "cube too large"},
         }) {
        // The largest size a header may state is 2147483647, and 2147483648 is already refused as
        // wrong sizes. The last row passes that check, but its doubles would take about 2^66
        // bytes, more than a 64-bit count can hold.
        EXPECT_EQ(header_error(file), message) << file;
    }
}

// With width 0 there are no voxels, yet about 4.6e18 rows. Reading or byte swapping row by row
// would not end in practice, so the loader has to notice the empty cube first.
TEST(NrrdLoader, EmptyCubesWithHugeRowCountsLoadAtOnce)
{
    auto c =
        load_bytes("a.nrrd", nrrd("type: uint16\ndimension: 3\nsizes: 0 2147483647 2147483647\n"
                                  "endian: big"));
    EXPECT_EQ(c.view().depth(), 2147483647u);
}

// The two bodies hold the same numbers: the first voxel is 0x0201 in both, stored as 01 02 and as
// 02 01.
TEST(NrrdLoader, BigEndianGivesTheSameVoxels)
{
    std::string le =
        nrrd(std::string(header + 9) + "endian: little\n", "\x01\x02\x03\x04\x05\x06\x07\x08");
    std::string be =
        nrrd(std::string(header + 9) + "endian: big\n", "\x02\x01\x04\x03\x06\x05\x08\x07");
    EXPECT_EQ(vorn::test::packed_voxels(load_bytes("a.nrrd", le)),
              vorn::test::packed_voxels(load_bytes("b.nrrd", be)));
    // A 64-bit voxel must be reversed over its full eight bytes, not in pairs. The expected string
    // is the number as a little-endian machine keeps it in memory.
    std::string be64 = nrrd("type: int64\ndimension: 1\nsizes: 1\nendian: big\n",
                            std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(vorn::test::packed_voxels(load_bytes("a.nrrd", be64)),
              std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST(NrrdLoader, DamagedBodiesFailInAnOrderlyWay)
{
    // A short raw body.
    EXPECT_THROW(load_bytes("a.nrrd", nrrd(header + 9, "1234567")), std::system_error);

    // A CR LF header does not end at its blank line and runs into the body.
    EXPECT_THROW(
        load_bytes("a.nrrd", "NRRD0004\r\ntype: uint8\r\ndimension: 1\r\nsizes: 1\r\n\r\nx"),
        std::system_error);

    // Truncated and corrupted gzip bodies, cut and flipped at many places.
    cube c(cube_type::u16, {33, 17, 5});
    auto v = c.view();
    // A fixed pattern gives the same body in every run, so the cuts and flips below stay at the
    // same places.
    for (std::size_t i = 0; i < v.zstride() * v.depth(); ++i)
        v.data()[i] = static_cast<char>(i * 31 / 7);
    std::ostringstream out;
    vorn::nrrd_output(out, true).finish(c);
    const std::string good = out.str();
    // The whole file must load first; otherwise the failures expected below would prove nothing.
    ASSERT_EQ(vorn::test::packed_voxels(load_bytes("a.nrrd", good)), vorn::test::packed_voxels(c));
    // The first blank line ends the header, and adding 2 steps over both line feeds to the first
    // gzip byte.
    auto body = good.find("\n\n") + 2;
    for (std::size_t cut = body; cut < good.size(); cut += 7)
        EXPECT_ANY_THROW(load_bytes("a.nrrd", good.substr(0, cut))) << "cut at " << cut;
    // A flipped bit is a stream error, except in the time field of the gzip header (bytes 4 to 7),
    // which the decoder skips: the cube comes back whole.
    for (std::size_t at = body; at < good.size(); at += 5) {
        std::string bad = good;
        // Flips a single bit. Damage that still unpacks is caught by the checksum and length at
        // the end of a gzip stream.
        bad[at] = static_cast<char>(bad[at] ^ 0x40);
        auto r = vorn::test::try_load("a.nrrd", bad);
        // Steps of five reach offsets 0, 5, 10 and so on, so offset 5 is the one that lands in the
        // time field.
        if (at - body >= 4 && at - body < 8) {
            ASSERT_TRUE(r.cube) << "flip at " << at << ": " << r.error;
            EXPECT_EQ(vorn::test::packed_voxels(*r.cube), vorn::test::packed_voxels(c));
        } else {
            EXPECT_EQ(r.code, std::make_error_code(std::io_errc::stream))
                << "flip at " << at << ": " << (r.cube ? "a cube" : r.error);
        }
    }
}
