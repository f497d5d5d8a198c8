/*
 * Builds v3draw and v3dpbd files byte by byte in memory and checks the cubes or error texts the
 * loader gives. v3d_header() makes the header for both kinds, and the body follows as raw voxels
 * or as packed runs written out with bytes(). Expected voxels are worked out by hand, so the
 * packed tests also serve as examples of the run codes. The last test feeds random packed bodies
 * under valid headers, where an outcome must be a known decoder error or a cube as stated.
 */
#include "cube-test-util.hh"
#include "vorn-test/seed.hh"
#include "vorn/cube-loader.hh"

#include <gtest/gtest.h>
#include <set>

using vorn::cube_type;
using vorn::test::error_of;
using vorn::test::load_bytes;

namespace {

std::string le16(unsigned v)
{
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

// Low half first: 0x12345678 is stored as 78 56 34 12.
std::string le32(std::uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

std::string v3d_header(bool packed, unsigned type, std::uint32_t w, std::uint32_t h,
                       std::uint32_t d, char order = 'L')
{
    // Both marks have 24 characters; with the order byte, the 2-byte type and four 4-byte sizes
    // the header takes 43 bytes. The fourth size is fixed at 1.
    return std::string(packed ? "v3d_volume_pkbitdf_encod" : "raw_image_stack_by_zqorl") + order +
           le16(type) + le32(w) + le32(h) + le32(d) + le32(1);
}

// Takes int because values above 127, such as 130, could not stand in a braced list of signed
// chars without a narrowing error.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// Meant for 16-bit cubes: the byte count must be even for the copy to fit the vector.
std::vector<std::uint16_t> words(const vorn::cube& c)
{
    auto p = vorn::test::packed_voxels(c);
    std::vector<std::uint16_t> out(p.size() / 2);
    std::memcpy(out.data(), p.data(), p.size());
    return out;
}

} // namespace

TEST(V3dLoader, RawStacks)
{
    std::string body8;
    for (int i = 0; i < 24; ++i)
        body8 += static_cast<char>(i * 10);
    auto c = load_bytes("c.v3draw", v3d_header(false, 1, 4, 3, 2) + body8);
    EXPECT_EQ(c.view().type(), cube_type::u8);
    EXPECT_EQ(c.view().sizes(), (std::array<std::uint32_t, 3>{4, 3, 2}));
    // Rows of 4 bytes lie 8 apart, so the body can be compared only after the padding is dropped.
    EXPECT_EQ(c.view().ystride(), 8u);
    EXPECT_EQ(vorn::test::packed_voxels(c), body8);

    std::string body16 = le16(1) + le16(0x1234) + le16(65535);
    auto d = load_bytes("c.v3draw", v3d_header(false, 2, 3, 1, 1) + body16);
    EXPECT_EQ(words(d), (std::vector<std::uint16_t>{1, 0x1234, 65535}));

    // One byte too many and one too few must both be refused, each with its own text.
    EXPECT_EQ(
        error_of([&] { load_bytes("c.v3draw", v3d_header(false, 1, 4, 3, 2) + body8 + "x"); }),
        "more to read");
    EXPECT_EQ(
        error_of([&] { load_bytes("c.v3draw", v3d_header(false, 1, 4, 3, 2) + body8.substr(1)); }),
        "failed to read stride");
}

TEST(V3dLoader, EmptyCubesWithHugeRowCountsLoadAtOnce)
{
    // No voxels are wanted, so an empty body is complete even when packed, and the loader must not
    // walk the huge number of rows. The extra byte in the second file shows that the check for
    // leftover data still runs.
    for (bool packed : {false, true}) {
        auto c = load_bytes(packed ? "c.v3dpbd" : "c.v3draw",
                            v3d_header(packed, 2, 0, 0xffffffff, 0xffffffff));
        EXPECT_EQ(c.view().height(), 0xffffffffu);
        EXPECT_EQ(error_of([&] {
                      load_bytes(packed ? "c.v3dpbd" : "c.v3draw",
                                 v3d_header(packed, 1, 0xffffffff, 0, 0xffffffff) + "x");
                  }),
                  "more to read");
    }
}

TEST(V3dLoader, HeaderFaults)
{
    struct row {
        const char* name;
        std::string file;
        const char* message;
    };
    // The first file is one byte short of a full header. The next rows have a wrong order byte or
    // the mark of the other format. The last would need about 2^81 bytes, which overflows a 64-bit
    // product.
    for (const auto& r : std::initializer_list<row>{
             row{"c.v3draw", v3d_header(false, 1, 1, 1, 1).substr(0, 42),
                 "failed to read file header"},
             row{"c.v3draw", v3d_header(false, 1, 1, 1, 1, 'B') + "x", "wrong file header"},
             row{"c.v3dpbd", v3d_header(false, 1, 1, 1, 1) + "x", "wrong file header"},
             row{"c.v3draw", v3d_header(true, 1, 1, 1, 1) + "x", "wrong file header"},
             row{"c.v3draw", v3d_header(false, 4, 1, 1, 1) + "xxxx", "wrong type"},
             row{"c.v3draw", v3d_header(false, 2, 0xffffffff, 0xffffffff, 0xffff),
                 "cube too large: Invalid argument"},
         }) {
        auto sb = vorn::test::bytes_streambuf(r.file);
        EXPECT_EQ(error_of([&] { vorn::make_cube_loader(r.name, *sb); }), r.message) << r.message;
    }
}

TEST(V3dLoader, Packed8BitRuns)
{
    // Literal 10, 20, 30; difference codes 3, 2, 1, 0 from the lowest bits up (-1, +2, +1, 0);
    // repeat of 7 three times.
    auto body = bytes({2, 10, 20, 30, 36, 0x1B, 130, 7});
    // Control byte 2 starts three literals, 36 four differences and 130 three repeats, ten voxels
    // in total. The differences build on the last literal: 30 - 1 = 29, then 31, 32 and 32.
    auto c = load_bytes("c.v3dpbd", v3d_header(true, 1, 5, 2, 1) + body);
    EXPECT_EQ(vorn::test::packed_voxels(c), bytes({10, 20, 30, 29, 31, 32, 32, 7, 7, 7}));

    // Runs flow across rows and slices.
    auto d = load_bytes("c.v3dpbd", v3d_header(true, 1, 3, 1, 3) + bytes({136, 9}));
    EXPECT_EQ(vorn::test::packed_voxels(d), std::string(9, '\x09'));
}

TEST(V3dLoader, Packed16BitRuns)
{
    // Repeat 0x1234 three times; literal 1, 2; difference of 9 codes 0..7, 0, 3 bits each from
    // the most significant bit: 000 001 010 011 100 101 110 111 000 = 0x05 0x39 0x77 0x00.
    auto body = bytes({225, 0x34, 0x12, 1, 1, 0, 2, 0, 40, 0x05, 0x39, 0x77, 0x00});
    // Here 225 starts three repeats, 1 two literals and 40 nine differences, 14 voxels together.
    // Codes 0 to 4 add their value and 5 to 7 subtract 1 to 3, so from 2 the values go 2, 3, 5, 8,
    // 12, 11, 9, 6, 6. The last 5 bits are unused.
    auto c = load_bytes("c.v3dpbd", v3d_header(true, 2, 14, 1, 1) + body);
    EXPECT_EQ(words(c), (std::vector<std::uint16_t>{0x1234, 0x1234, 0x1234, 1, 2, 2, 3, 5, 8, 12,
                                                    11, 9, 6, 6}));
}

TEST(V3dLoader, PackedFaults)
{
    struct row {
        unsigned type;
        std::string body;
        const char* message;
    };
    // The cube has four voxels. Input that ends inside a run is "failed to extract", while ending
    // between runs too early is "premature eof". Bytes left after the fourth voxel are "more to
    // read", and a run that would pass it, such as 3 literals and 3 repeats, is "raw size not
    // correct".
    for (const auto& r : std::initializer_list<row>{
             row{2, bytes({96, 0, 0}), "failed to extract"},
             row{2, bytes({223}), "failed to extract"},
             row{1, bytes({36, 0x1B}), "failed to extract"},  // difference without a value
             row{2, bytes({32, 0}), "failed to extract"},     // likewise, 16 bits
             row{1, bytes({2, 10, 20}), "failed to extract"}, // literal cut short
             row{2, bytes({225, 0x34}), "failed to extract"},
             row{1, bytes({1, 1, 2}), "premature eof"},
             row{1, bytes({}), "premature eof"},
             row{1, bytes({3, 1, 2, 3, 4, 5}), "more to read"},
             row{1, bytes({2, 1, 2, 3, 0, 9, 7}), "more to read"},
             row{1, bytes({2, 1, 2, 3, 130, 5}), "raw size not correct"},
             row{1, bytes({5, 1, 2, 3, 4, 5, 6}), "raw size not correct"},
         }) {
        EXPECT_EQ(
            error_of([&] { load_bytes("c.v3dpbd", v3d_header(true, r.type, 4, 1, 1) + r.body); }),
            r.message)
            << r.message;
    }
}

// A random packed body gives one of the decoder's errors, or a cube of the header's size and type.
TEST(V3dLoader, RandomPackedStreamsGiveADecoderErrorOrTheStatedCube)
{
    // Header errors are left out of the set, as the headers below are valid.
    const std::set<std::string> errors = {"failed to extract", "premature eof", "more to read",
                                          "raw size not correct"};
    auto rng = vorn::test::seeded_rng();
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 63, so the empty body can occur as well.
        std::string body(rng() % 64, '\0');
        for (auto& b : body)
            b = static_cast<char>(rng());
        for (unsigned type : {1u, 2u}) {
            // At most 9 * 4 * 2 = 72 voxels, few enough for a short random body to fill the cube
            // now and then.
            const std::uint32_t w = 1 + rng() % 9, h = 1 + rng() % 4;
            auto r = vorn::test::try_load("c.v3dpbd", v3d_header(true, type, w, h, 2) + body);
            if (r.cube) {
                EXPECT_EQ(r.cube->view().sizes(), (std::array<std::uint32_t, 3>{w, h, 2}));
                EXPECT_EQ(r.cube->view().type(), type == 1 ? cube_type::u8 : cube_type::u16);
            } else {
                EXPECT_EQ(errors.count(r.error), 1u) << r.error;
            }
        }
    }
}
