// Tiled copies of TIFF slices: the copy's layout, pixels and recorded checksum for inputs of
// several layouts and requests, the block callback, refused inputs, the crash-safe write and
// the in-memory file behind it.
#include "convert/tiff-hash.hh"
#include "convert/tiff-tiled.hh"
#include "tiff-test-util.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using namespace vorn::convert;
using namespace vorn::convert::test;

// The checksum computed plainly: the whole byte stream first, then one crc32.
std::uint32_t plain_checksum(const tiff_page& p)
{
    // The stream starts with 8 bytes of width and length; for the 100x70 page with three 8-bit
    // samples it is 8 + 21000 bytes long.
    std::string bytes = checksum_stream(p);
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string description_of(TIFF* tif)
{
    // The string belongs to the libtiff handle, so it is returned as a copy. A page without the
    // tag gives an empty string.
    const char* d = nullptr;
    return TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &d) == 1 && d ? d : "";
}

// Reads all planes back through tiles of 13x11, a size that matches none of the stored blocks, so
// tiles cross block borders. Needs a page of 8 or 16 bits, as for_each_tiff_tile refuses smaller
// depths.
std::vector<std::uint32_t> planes_of(TIFF* tif, const tiff_page& p)
{
    std::vector<std::uint32_t> out(p.samples.size());
    EXPECT_TRUE(for_each_tiff_tile(
        tif, 13, 11,
        [&](std::uint32_t x0, std::uint32_t y0, std::int32_t, std::int32_t, const void* data) {
            for (unsigned s = 0; s < p.spp; ++s)
                for (std::uint32_t j = 0; j < 11 && y0 + j < p.height; ++j)
                    for (std::uint32_t k = 0; k < 13 && x0 + k < p.width; ++k) {
                        // Planes are 11 rows apart in the tile: k 3, j 2 of plane 1 is at (11 + 2)
                        // * 13 + 3 = 172.
                        std::size_t i = (std::size_t{s} * 11 + j) * 13 + k;
                        out[(std::size_t{s} * p.height + y0 + j) * p.width + x0 + k] =
                            p.bits == 16 ? static_cast<const unsigned short*>(data)[i]
                                         : static_cast<const unsigned char*>(data)[i];
                    }
            return true;
        }));
    return out;
}

// Keeps the first 10 characters of the output, "0x" and eight digits, which is exactly the form
// hex8 gives.
std::string hash_line(const std::string& path)
{
    std::ostringstream out, err;
    EXPECT_TRUE(hash_tiff(path.c_str(), out, err)) << err.str();
    return out.str().substr(0, 10);
}

// Shared by all calls of hex8 and overwritten by each; the returned string is a copy. The text
// needs 11 bytes with its terminator.
char hex[16];
// Pads with zeros so that the length is always 10: 0x1f becomes 0x0000001f.
std::string hex8(std::uint32_t v)
{
    std::snprintf(hex, sizeof hex, "0x%08x", v);
    return hex;
}

TEST(TiledCopy, CopyHoldsThePixelsAndTheChecksumOfEveryRequest)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    tiff_page rgb = random_page(100, 70, 8, 3, rng);
    rgb.photometric = PHOTOMETRIC_RGB;
    rgb.rows_per_strip = 7;
    rgb.compression = COMPRESSION_LZW;
    rgb.description = "abc";
    tiff_page grey = random_page(45, 33, 16, 1, rng);
    grey.tile_width = grey.tile_height = 16;
    grey.compression = COMPRESSION_ADOBE_DEFLATE;
    // Stored plane by plane in strips of 3 rows, so the two samples of a pixel lie in different
    // strips of the file.
    tiff_page planes = random_page(40, 20, 16, 2, rng);
    planes.planar = PLANARCONFIG_SEPARATE;
    planes.rows_per_strip = 3;

    // w and h are the arguments of make_tiling_request. Both 0 gives tiles of 1024x1024, a width
    // alone gives square tiles, and a height alone gives strips of that many rows.
    struct request {
        std::uint32_t w, h;
        bool strips;
        std::uint32_t tile_w, tile_h; // as written
    } requests[] = {{0, 0, false, 1024, 1024},
                    {32, 0, false, 32, 32},
                    {32, 16, false, 32, 16},
                    {0, 64, true, 0, 64},
                    {0, 5, true, 0, 5}};
    // The head names the block size of the input, not of the copy: page width and rows per strip
    // for strips, tile width and height for tiles.
    struct input {
        const tiff_page* page;
        const char* head; // the description's block size
    } inputs[] = {{&rgb, "100:7:"}, {&grey, "16:16:"}, {&planes, "40:3:"}};
    for (const auto& in : inputs) {
        const tiff_page& p = *in.page;
        std::string src = dir / "in.tif";
        vorn::test::write_tiff(src, {p});
        // Taken from the samples in memory. The source and later the copy must both hash to it,
        // whatever their layouts.
        const std::string checksum = hex8(plain_checksum(p));
        EXPECT_EQ(hash_line(src), checksum);
        for (const auto& rq : requests) {
            SCOPED_TRACE(std::string(in.head) + " request " + std::to_string(rq.w) + ":" +
                         std::to_string(rq.h));
            fs::path out = dir / "out.tif";
            std::mutex io;
            std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> blocks;
            {
                Tiff tif = open_tiff(src);
                ASSERT_TRUE(convert_to_tiled(
                    tif.get(), out, make_tiling_request(rq.w, rq.h),
                    [&](std::uint32_t x, std::uint32_t y, std::int32_t, std::int32_t, const void*) {
                        return ++blocks[{x, y}], true;
                    },
                    &io));
            }
            EXPECT_FALSE(fs::exists(dir / "out.tif-temp"));
            // The callback comes once per block position, not once per plane: the two-plane page
            // has (20 + 2) / 3 = 7 blocks although its file holds 14 strips. The tiled page has 3
            // * 3 = 9.
            std::size_t want_blocks = p.tile_width
                                          ? ((p.width + 15) / 16) * ((p.height + 15) / 16)
                                          : (p.height + p.rows_per_strip - 1) / p.rows_per_strip;
            EXPECT_EQ(blocks.size(), want_blocks);
            for (const auto& [origin, n] : blocks)
                EXPECT_EQ(n, 1u);

            Tiff copy = open_tiff(out);
            ASSERT_TRUE(copy);
            EXPECT_TRUE(TIFFIsBigTIFF(copy.get()));
            EXPECT_EQ(TIFFIsTiled(copy.get()) != 0, !rq.strips);
            std::uint32_t tw = 0, th = 0, rps = 0;
            std::uint16_t planar = 0;
            const char* software = nullptr;
            TIFFGetField(copy.get(), TIFFTAG_PLANARCONFIG, &planar);
            TIFFGetField(copy.get(), TIFFTAG_SOFTWARE, &software);
            EXPECT_EQ(planar, PLANARCONFIG_SEPARATE);
            EXPECT_STREQ(software, "Vorn 1.1.0.11");
            if (rq.strips) {
                TIFFGetField(copy.get(), TIFFTAG_ROWSPERSTRIP, &rps);
                // Rows per strip are cut to the page height: a request for 64 gives 33 on the
                // 33-row page but stays 64 on the 70-row one.
                EXPECT_EQ(rps, std::min(rq.tile_h, p.height));
            } else {
                TIFFGetField(copy.get(), TIFFTAG_TILEWIDTH, &tw);
                TIFFGetField(copy.get(), TIFFTAG_TILELENGTH, &th);
                EXPECT_EQ(tw, rq.tile_w);
                EXPECT_EQ(th, rq.tile_h);
            }
            // The input's own description follows on a new line, so the rgb copy has "100:7:", the
            // checksum, a line break and "abc".
            std::string want = in.head + checksum;
            if (!p.description.empty())
                want += "\n" + p.description;
            EXPECT_EQ(description_of(copy.get()), want);
            EXPECT_EQ(planes_of(copy.get(), p), expected_planes(p));
            EXPECT_EQ(hash_line(out), checksum);
        }
    }
}

// A lossy codec of the input would make the copy's pixels differ from its checksum.
TEST(TiledCopy, LossyInputIsCopiedLosslessly)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    tiff_page p = random_page(48, 32, 8, 1, rng);
    p.compression = COMPRESSION_JPEG;
    p.rows_per_strip = 16;
    std::string src = dir / "in.tif";
    vorn::test::write_tiff(src, {p});
    // The hash comes from the decoded file, not from p, because JPEG has already changed the
    // samples by the time they are read back.
    std::string in_hash = hash_line(src);
    fs::path out = dir / "out.tif";
    {
        Tiff tif = open_tiff(src);
        ASSERT_TRUE(convert_to_tiled(tif.get(), out, make_tiling_request(16, 16), {}, nullptr));
    }
    Tiff copy = open_tiff(out);
    std::uint16_t compression = 0;
    TIFFGetField(copy.get(), TIFFTAG_COMPRESSION, &compression);
    // The copy must not take over the input's JPEG codec; a second lossy pass would alter the
    // pixels after their checksum was recorded.
    EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(description_of(copy.get()), "48:16:" + in_hash);
    EXPECT_EQ(hash_line(out), in_hash);
}

TEST(TiledCopy, RefusedInputsLeaveNothingOnDisk)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    // The copy gets a directory of its own, apart from in.tif, so that an empty directory proves
    // that neither a copy nor a temporary file was left.
    fs::path out = dir / "out" / "copy.tif";
    fs::create_directory(dir / "out");
    auto run = [&](const tiff_page& p, tiling_request rq, const tile_callback& cb) {
        std::string src = dir / "in.tif";
        vorn::test::write_tiff(src, {p});
        Tiff tif = open_tiff(src);
        return convert_to_tiled(tif.get(), out, rq, cb, nullptr);
    };
    tiff_page four = random_page(20, 10, 4, 1, rng);
    unsigned calls = 0;
    auto count = [&](auto...) { return ++calls, true; };
    EXPECT_FALSE(run(four, 0, count));
    EXPECT_EQ(calls, 0u);
    tiff_page eight = random_page(20, 10, 8, 1, rng);
    // The callback can also stop a conversion that has already begun: one call, a false result and
    // no file.
    EXPECT_FALSE(run(eight, 0, [&](auto...) { return ++calls, false; }));
    EXPECT_EQ(calls, 1u);
    EXPECT_FALSE(run(eight, make_tiling_request(20, 0), count)) << "tiles not of 16";
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // to_tiled reports failure by throwing where convert_to_tiled returns false. The source is
    // still the valid 8-bit page of the last run, so the width of 24, not a multiple of 16, is the
    // cause.
    EXPECT_THROW(to_tiled((dir / "in.tif").c_str(), out, make_tiling_request(24, 0)),
                 std::runtime_error);
    EXPECT_THROW(to_tiled((dir / "none.tif").c_str(), out, 0), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Runs f in a child process; gives its exit status, or 128 + the signal that ended it.
template <class F>
int in_child(F&& f)
{
    // The child leaves through _exit, so it runs no exit handlers and does not flush output
    // buffers inherited from the parent. Death by SIGKILL, signal 9, is reported as 137.
    pid_t pid = ::fork();
    if (pid == 0) {
        f();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(TiledCopy, TheFinalNameOnlyEverHoldsACompleteCopy)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    // 300 * 200 samples of 16 bits are 120000 bytes, and random data hardly compresses, so the
    // copy is far larger than the 4096-byte limit set below.
    tiff_page p = random_page(300, 200, 16, 1, rng);
    p.rows_per_strip = 8;
    std::string src = dir / "in.tif";
    vorn::test::write_tiff(src, {p});
    const fs::path out = dir / "copy.tif", temp = dir / "copy.tif-temp";
    auto convert = [&] {
        Tiff tif = open_tiff(src);
        return convert_to_tiled(tif.get(), out, 0, {}, nullptr);
    };

    // A full disk: the write stops short, nothing stays behind.
    int status = in_child([&] {
        // By default SIGXFSZ would end the process; ignored, it lets the write fail with an error
        // that the converter has to handle. Signal setting and limit stay confined to the child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::_exit(convert() ? 1 : 0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(temp));
    // A directory that cannot take the file.
    {
        Tiff tif = open_tiff(src);
        EXPECT_FALSE(convert_to_tiled(tif.get(), dir / "none" / "copy.tif", 0, {}, nullptr));
    }

    // Killed after the temporary file is complete: only the temporary file is there, and it
    // is a whole copy.
    status = in_child([&] {
        // The hook is set in the child's memory only, so the later conversion in the parent runs
        // through to its rename.
        detail::before_tiled_rename = [] { ::raise(SIGKILL); };
        convert();
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(fs::exists(temp));
    EXPECT_EQ(hash_line(temp), hex8(plain_checksum(p)));

    // A symbolic link planted at the temporary name does not redirect the write.
    fs::path target = dir / "victim";
    vorn::test::write_file(target, "keep");
    // The killed run left its temporary file, and create_symlink fails if the name is already
    // taken.
    fs::remove(temp);
    fs::create_symlink(target, temp);
    EXPECT_TRUE(convert());
    EXPECT_EQ(vorn::test::read_file(target), "keep");
    // symlink_status looks at the name itself rather than at the file it points to, so this shows
    // that the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(hash_line(out), hex8(plain_checksum(p)));
}

TEST(TiledCopy, MemBufFillsGapsAndStopsAtTheEnd)
{
    Tiff::MemBuf buf;
    EXPECT_EQ(buf.write("ab", 2), 2u);
    // The position was 2 after the first write, so it moves to 7, beyond the end. The next write
    // fills bytes 2 to 6 with zeros and makes the buffer 8 bytes long.
    EXPECT_EQ(buf.seek(5, SEEK_CUR), 7u);
    EXPECT_EQ(buf.write("z", 1), 1u);
    EXPECT_EQ(buf.data, (std::vector<unsigned char>{'a', 'b', 0, 0, 0, 0, 0, 'z'}));
    char got[16];
    EXPECT_EQ(buf.read(got, sizeof got), 0u);
    // Three back from the end at 8 is 5. The read asks for 16 bytes but gets only the 3 that
    // remain.
    EXPECT_EQ(buf.seek(-3, SEEK_END), 5u);
    EXPECT_EQ(buf.read(got, sizeof got), 3u);
    EXPECT_EQ(buf.seek(20, SEEK_SET), 20u);
    EXPECT_EQ(buf.read(got, sizeof got), 0u);

    // A copy built in memory opens again from its bytes.
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    tiff_page p = random_page(30, 20, 8, 1, rng);
    vorn::test::write_tiff(dir / "in.tif", {p});
    Tiff in = open_tiff(dir / "in.tif");
    Tiff out = Tiff::create_mem("w8m");
    ASSERT_TRUE(write_tiled(in.get(), out.get(), make_tiling_request(16, 16), {}));
    // The flush has to come before take_buffer, so that pending data and the directory are in the
    // bytes handed to the reader.
    ASSERT_EQ(TIFFFlush(out.get()), 1);
    Tiff back = Tiff::open_mem(out.take_buffer(), "rm");
    ASSERT_TRUE(back);
    EXPECT_EQ(planes_of(back.get(), p), expected_planes(p));
}

} // namespace
