/*
 * Writes stored files of random bytes into a new archive and reads them back through the stream
 * buffer the archive hands out, comparing content, position and end of file. The fixture supplies
 * the path, the generator and a store helper; read_stream drains a buffer in one of three patterns
 * and returns what it got. A stored file becomes visible only to readers made after its writer was
 * flushed.
 */
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/detail/archive-format.hh"
#include "vorn/streambuf.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<char>;
using vorn::archive_format::CHUNK_PAYLOAD;

class ArchiveStream : public ::testing::Test {
protected:
    // Members initialize in declaration order: path is built from dir and rng from seed, so
    // neither pair may be swapped.
    vorn::test::temp_dir dir;
    std::string path = (dir / "test.repo").string();
    unsigned seed = vorn::test::test_seed();
    std::mt19937_64 rng{seed};

    bytes random_bytes(std::size_t n)
    {
        bytes b(n);
        for (auto& c : b)
            c = static_cast<char>(rng());
        return b;
    }
    // Returns void because ASSERT_TRUE needs that; a failed flush leaves only this helper, and the
    // calling test runs on.
    static void store(vorn::archive& ar, std::string_view name, const bytes& data)
    {
        auto w = ar.get_writer(name);
        w.write(data.data(), data.size());
        ASSERT_TRUE(w.flush());
    }
};

enum class how { byte_by_byte, blocks_8k, mixed };

// Expects a buffer still at offset 0, since the stream's position is compared with the number of
// bytes collected here.
bytes read_stream(vorn::Streambuf& sb, how mode, std::mt19937_64& rng)
{
    bytes out;
    for (;;) {
        if (mode == how::byte_by_byte) {
            int c = sb.sbumpc();
            if (c == EOF)
                break;
            out.push_back(static_cast<char>(c));
            continue;
        }
        // In mixed mode n can be 0: sgetn then returns 0, got < n is false and the loop goes round
        // again.
        std::size_t n = mode == how::blocks_8k ? 8192
                        : rng() % 3 == 0       ? rng() % 300
                                               : rng() % 100000;
        if (mode == how::mixed && rng() % 5 == 0) {
            // A peek and a one-byte give-back inside the get area.
            if (sb.sgetc() == EOF)
                break;
            // The sgetc above has filled the get area, so the byte just taken can be given back;
            // popping it keeps out in step with the stream's position.
            out.push_back(static_cast<char>(sb.sbumpc()));
            if (sb.sungetc() != EOF)
                out.pop_back();
            continue;
        }
        std::size_t at = out.size();
        out.resize(at + n);
        std::size_t got =
            static_cast<std::size_t>(sb.sgetn(out.data() + at, static_cast<std::streamsize>(n)));
        out.resize(at + got);
        EXPECT_EQ(static_cast<std::int64_t>(sb.pubseekoff(0, std::ios_base::cur)),
                  static_cast<std::int64_t>(out.size()));
        // A short count alone does not end the loop; sgetc must confirm the end.
        if (got < n && sb.sgetc() == EOF)
            break;
    }
    EXPECT_EQ(sb.in_avail(), -1);
    return out;
}

TEST_F(ArchiveStream, ReadsEverySizeInEveryWay)
{
    // A chunk carries at most CHUNK_PAYLOAD bytes, so these sizes sit on both sides of a change in
    // chunk count: 2 * CHUNK_PAYLOAD fills two chunks exactly, one byte more needs a third.
    std::vector<std::size_t> sizes{
        0, 1, 127, 128, CHUNK_PAYLOAD, CHUNK_PAYLOAD + 1, 2 * CHUNK_PAYLOAD, 2 * CHUNK_PAYLOAD + 1};
    for (int i = 0; i < 5; ++i)
        sizes.push_back(rng() % (4 << 20));
    vorn::archive ar(path.c_str(), false);
    std::vector<bytes> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        files.push_back(random_bytes(sizes[i]));
        store(ar, std::to_string(i), files.back());
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (how mode : {how::byte_by_byte, how::blocks_8k, how::mixed}) {
            if (mode == how::byte_by_byte && sizes[i] > (1 << 20))
                continue; // slow and no different from the smaller sizes
            auto sb = ar.reader_streambuf(std::to_string(i));
            ASSERT_NE(sb, nullptr);
            EXPECT_EQ(read_stream(*sb, mode, rng), files[i])
                << "size " << sizes[i] << " mode " << static_cast<int>(mode);
            sb->close();
        }
    }
}

TEST_F(ArchiveStream, SeeksOnlyInsideTheGetArea)
{
    vorn::archive ar(path.c_str(), false);
    bytes data = random_bytes(200000);
    store(ar, "s", data);
    auto sb = ar.reader_streambuf("s");
    char buf[100];
    ASSERT_EQ(sb->sgetn(buf, 100), 100);
    EXPECT_EQ(static_cast<std::int64_t>(sb->pubseekoff(-10, std::ios_base::cur)), 90);
    EXPECT_EQ(sb->sgetc(), static_cast<unsigned char>(data[90]));
    EXPECT_EQ(static_cast<std::int64_t>(sb->pubseekoff(5, std::ios_base::cur)), 95);
    auto einval = [](auto f) {
        try {
            f();
        } catch (const std::system_error& e) {
            return e.code() == std::error_code(EINVAL, std::generic_category());
        }
        return false;
    };
    // Offset 0 was readable a moment ago, yet seeking by position or from the beginning is
    // refused; the relative seeks above succeed.
    EXPECT_TRUE(einval([&] { sb->pubseekpos(0); }));
    EXPECT_TRUE(einval([&] { sb->pubseekoff(0, std::ios_base::beg); }));
    EXPECT_TRUE(einval([&] { sb->pubseekoff(1000000, std::ios_base::cur); }));
    // Stepping back past the start of the current window fails the same way.
    auto fresh = ar.reader_streambuf("s");
    EXPECT_TRUE(einval([&] { fresh->sungetc(); }));
}

TEST_F(ArchiveStream, AbsentFilesAndSnapshots)
{
    vorn::archive ar(path.c_str(), false);
    EXPECT_EQ(ar.reader_streambuf("never"), nullptr);
    bytes data = random_bytes(1000);
    {
        auto w = ar.get_writer("dropped");
        w.write(data.data(), data.size());
    }
    EXPECT_EQ(ar.reader_streambuf("dropped"), nullptr);

    store(ar, "old", data);
    // Opened before "new" is committed and read after it, to show that a later commit does not
    // disturb an open reader.
    auto before = ar.reader_streambuf("old");
    auto w = ar.get_writer("new");
    w.write(data.data(), data.size());
    EXPECT_EQ(ar.reader_streambuf("new"), nullptr);
    ASSERT_TRUE(w.flush());
    auto after = ar.reader_streambuf("new");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(read_stream(*after, how::blocks_8k, rng), data);
    EXPECT_EQ(read_stream(*before, how::blocks_8k, rng), data);

    // An empty stored file exists: its buffer is non-null and at its end at once, unlike the null
    // given for an absent name.
    auto empty_w = ar.get_writer("empty");
    ASSERT_TRUE(empty_w.flush());
    auto empty = ar.reader_streambuf("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->sgetc(), EOF);
}

TEST_F(ArchiveStream, CloseReleasesTheSnapshot)
{
    std::unique_ptr<vorn::Streambuf> sb;
    // 70000 bytes exceed one chunk, so the read below crosses into a second chunk after the
    // archive object is destroyed.
    bytes data = random_bytes(70000);
    {
        vorn::archive ar(path.c_str(), false);
        store(ar, "c", data);
        sb = ar.reader_streambuf("c");
    }
    // The stream keeps the archive open after the archive object is gone.
    EXPECT_EQ(read_stream(*sb, how::mixed, rng), data);
    sb->close();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A closed buffer must not be closed again: the second call ends the process with a message
    // containing _file.
    EXPECT_DEATH(sb->close(), "_file");
}

} // namespace

// A commit file is a header record followed by its payload: the header's reader takes a block
// ahead and gives the unused bytes back, also when that block reached the end of the stored file.
TEST_F(ArchiveStream, RecordReaderGivesBackAtTheEndOfAStoredFile)
{
    vorn::archive ar(path.c_str(), false);
    vorn::commit_info info;
    info.id = 7;
    info.who = "annotator";
    info.time = 1234567;
    info.nid0 = 42;
    info.type = vorn::delta_type::add_edge_;
    // With tail 0 the header ends the stored file, 10 and 5000 put the end a little behind it, and
    // the last makes the payload cross a chunk boundary.
    for (std::size_t tail :
         {std::size_t{0}, std::size_t{10}, std::size_t{5000}, std::size_t{CHUNK_PAYLOAD + 100}}) {
        std::stringbuf header;
        info.save(header);
        bytes payload = random_bytes(tail);
        std::string file = header.str() + std::string(payload.begin(), payload.end());
        std::string name = "c" + std::to_string(tail);
        store(ar, name, bytes(file.begin(), file.end()));

        auto sb = ar.reader_streambuf(name);
        vorn::commit_info back;
        ASSERT_TRUE(back.load(*sb)) << "tail " << tail;
        EXPECT_EQ(back, info);
        // One byte more than the tail, so that a count of exactly tail also shows that nothing
        // follows the payload.
        bytes rest(tail + 1);
        EXPECT_EQ(sb->sgetn(rest.data(), static_cast<std::streamsize>(rest.size())),
                  static_cast<std::streamsize>(tail));
        rest.resize(tail);
        EXPECT_EQ(rest, payload) << "tail " << tail;
    }
}
