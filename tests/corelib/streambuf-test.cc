/*
 * Reads known bytes through buffers over memory files, plain files, descriptors and a gzip filter,
 * and compares what comes out with the data. The steps inside a test build on each other, since
 * each read or seek starts where the one before left the stream. Two helpers turn thrown system
 * errors into values that can be compared. A filter borrows its source, so the source is created
 * first and can be read again once the filter is closed. One test plugs a hand-written source into
 * the buffer template to see how failures travel through it.
 */
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/detail/streambuf.hh"
#include "vorn/streambuf.hh"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace {

using vorn::Streambuf;
using vorn::test::make_mem_file;
using vorn::test::random_bytes;
using vorn::test::read_all;
using Sb = std::unique_ptr<Streambuf>;
// An int outside the range of unsigned char. The tests cast expected bytes to unsigned char
// because a byte FF taken as a signed char would look like this value.
constexpr int eof = std::char_traits<char>::eof();

// Runs f and returns the errno value of the system_error it throws, after checking that the
// category is the generic one. If nothing is thrown the test is marked failed; an exception of
// another type passes through.
std::errc error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().category(), std::generic_category()) << e.what();
        return static_cast<std::errc>(e.code().value());
    }
    ADD_FAILURE() << "no std::system_error";
    return std::errc{};
}

// Broken gzip data is reported in the iostream category, not as an errno value, so error_of does
// not fit it.
bool is_stream_error(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code() == std::io_errc::stream;
    }
    return false;
}

class StreambufTest : public ::testing::Test {
protected:
    // The data compressed by the system's gzip, an independent producer.
    std::string gzip(const std::string& data)
    {
        // With -c the packed bytes go to standard output, and -n leaves out the name and time, so
        // the result depends on the data alone.
        auto packed = vorn::test::run_tool("gzip", {"-c", "-n", dir.write("plain", data)});
        EXPECT_EQ(packed.status, 0) << packed.err;
        return packed.out;
    }

    // The counter gives each file a name of its own, so a new reader does not overwrite a file
    // that an earlier one still has open.
    Sb file_reader(const std::string& bytes)
    {
        return vorn::make_streambuf(dir.write("data-" + std::to_string(++count), bytes).c_str());
    }

    vorn::test::temp_dir dir;
    int count = 0;
};

TEST_F(StreambufTest, EmptyMemoryFile)
{
    Sb sb = vorn::make_streambuf(make_mem_file(""));
    // Here -1 means that the source knows there is nothing more to come; 0 would only mean that it
    // cannot tell.
    EXPECT_EQ(sb->in_avail(), -1);
    EXPECT_EQ(sb->sgetc(), eof);
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in), 0);
    sb->close();

    // A default-made memory file holds nothing and has to behave like an empty one.
    Sb null_file = vorn::make_streambuf(vorn::mem_file());
    EXPECT_EQ(null_file->sgetc(), eof);
    null_file->close();
}

TEST_F(StreambufTest, MemoryFileSeeksAndGiveBacks)
{
    const std::uint32_t seed = 1102;
    // Three full blocks of 4,096 bytes and a partial one, so there are both inner boundaries and a
    // short last block.
    std::string data = random_bytes(3 * 4096 + 100, seed);
    vorn::mem_file file = make_mem_file(data);
    Sb sb = vorn::make_streambuf(std::move(file));
    EXPECT_FALSE(file); // taken over
    EXPECT_EQ(sb->in_avail(), static_cast<std::streamsize>(data.size()));

    // Step back across a block boundary: the previous block is mapped again.
    char buf[4096];
    // Reads exactly one block, so the next byte is the first of the second block. One byte forward
    // and two back then lead from 4096 over 4097 to 4095, inside the first block again.
    ASSERT_EQ(sb->sgetn(buf, 4096), 4096);
    EXPECT_EQ(sb->sgetc(), static_cast<unsigned char>(data[4096]));
    EXPECT_EQ(sb->sbumpc(), static_cast<unsigned char>(data[4096]));
    EXPECT_NE(sb->sungetc(), eof);
    EXPECT_NE(sb->sungetc(), eof);
    EXPECT_EQ(sb->sgetc(), static_cast<unsigned char>(data[4095]));
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in), 4095);

    // From 4095 back by 4000 is 95.
    EXPECT_EQ(sb->pubseekoff(-4000, std::ios_base::cur, std::ios_base::in), 95);
    EXPECT_EQ(sb->sgetc(), static_cast<unsigned char>(data[95]));
    EXPECT_EQ(sb->pubseekoff(-1, std::ios_base::end, std::ios_base::in), data.size() - 1);
    EXPECT_EQ(sb->sbumpc(), static_cast<unsigned char>(data.back()));
    EXPECT_EQ(sb->sgetc(), eof);

    // Exactly the size is fine, one beyond or before the start is EINVAL.
    EXPECT_EQ(sb->pubseekpos(data.size(), std::ios_base::in), data.size());
    EXPECT_EQ(sb->in_avail(), -1);
    EXPECT_EQ(sb->sgetc(), eof);
    EXPECT_EQ(error_of([&] { sb->pubseekpos(data.size() + 1, std::ios_base::in); }),
              std::errc::invalid_argument);
    // A bad target is thrown as an error, not returned as -1.
    EXPECT_EQ(error_of([&] { sb->pubseekoff(-1, std::ios_base::beg, std::ios_base::in); }),
              std::errc::invalid_argument);
    EXPECT_EQ(sb->pubseekpos(0, std::ios_base::in), 0);
    // Stepping back at the very start throws as well, where a standard streambuf would return eof.
    EXPECT_EQ(error_of([&] { sb->sungetc(); }), std::errc::invalid_argument);
    // The buffers only read, so asking for the write position gives -1 without an exception.
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::out), -1);
    // Also shows that the refused calls above did not move the position from 0.
    EXPECT_EQ(read_all(*sb), data);
    sb->close();
}

// The same random walk of reads, steps back and seeks over every seekable source, checked
// against the data itself. Large reads take the direct path, small ones the buffer.
// A memory file knows the bytes from the read position to its end, across blocks, give-backs
// and seeks; a file read through stdio does not say.
TEST_F(StreambufTest, BytesLeftOfAMemoryFile)
{
    const std::string data = random_bytes(3'000'000, 5);
    Sb sb = vorn::make_streambuf(make_mem_file(data));
    EXPECT_EQ(sb->bytes_left(), 3'000'000);
    std::string buf(5000, '\0');
    ASSERT_EQ(sb->sgetn(buf.data(), 5000), 5000);
    EXPECT_EQ(sb->bytes_left(), 3'000'000 - 5000);
    // Going back 1,000 from 5,000 gives 4,000, and the count of bytes left must grow by the same
    // amount.
    ASSERT_EQ(sb->pubseekoff(-1000, std::ios::cur, std::ios::in), 4000);
    EXPECT_EQ(sb->bytes_left(), 3'000'000 - 4000);
    ASSERT_EQ(sb->pubseekpos(2'999'999, std::ios::in), 2'999'999);
    EXPECT_EQ(sb->bytes_left(), 1);
    sb->sbumpc();
    EXPECT_EQ(sb->bytes_left(), 0);
    EXPECT_EQ(file_reader(data)->bytes_left(), -1);
}

TEST_F(StreambufTest, RandomWalkMatchesData)
{
    const std::uint32_t seed = 2024;
    std::string data = random_bytes(600000, seed);
    std::vector<std::pair<const char*, Sb>> readers;
    // All three readers hold the same bytes, so one model of the position serves for each of them.
    readers.emplace_back("memory file", vorn::make_streambuf(make_mem_file(data, false)));
    readers.emplace_back("file", file_reader(data));
    readers.emplace_back("descriptor", vorn::make_fd_streambuf(
                                           ::open(dir.write("fd-data", data).c_str(), O_RDONLY)));
    for (auto& [name, sb] : readers) {
        // Seeded afresh for each reader, so all of them get the same steps and a failure can be
        // repeated.
        std::mt19937 gen(seed);
        std::int64_t pos = 0;
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(::testing::Message() << name << " step " << step << " seed " << seed);
            switch (gen() % 4) {
            case 0: {
                // Mixes lengths on both sides of the 8 KiB buffer, so reads that bypass it and
                // reads that go through it follow each other in any order.
                std::size_t n = gen() % 3 == 0 ? gen() % 40000 : gen() % 9000;
                std::string got(n, '\0');
                std::size_t k = static_cast<std::size_t>(sb->sgetn(got.data(), n));
                // A read may fall short only at the end of the data.
                std::size_t expect = std::min<std::size_t>(n, data.size() - pos);
                ASSERT_EQ(k, expect);
                ASSERT_EQ(got.substr(0, k), data.substr(pos, k));
                pos += k;
                break;
            }
            case 1:
                // At position 0 a step back would throw, so the step is skipped there.
                if (pos > 0) {
                    ASSERT_NE(sb->sungetc(), eof);
                    --pos;
                    ASSERT_EQ(sb->sgetc(), static_cast<unsigned char>(data[pos]));
                }
                break;
            case 2: {
                // The range includes the size itself, since standing at the very end is a valid
                // position.
                std::int64_t target = gen() % (data.size() + 1);
                auto dir = static_cast<std::ios_base::seekdir>(gen() % 3);
                // The same target is expressed in three ways. The size is made signed because the
                // distance from the end is zero or negative, which an unsigned subtraction would
                // turn into a huge number.
                std::int64_t off = dir == std::ios_base::beg   ? target
                                   : dir == std::ios_base::cur ? target - pos
                                                               : target - std::int64_t(data.size());
                ASSERT_EQ(sb->pubseekoff(off, dir, std::ios_base::in), target);
                pos = target;
                break;
            }
            default:
                ASSERT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in), pos);
                ASSERT_EQ(sb->sgetc(), pos < std::int64_t(data.size())
                                           ? static_cast<unsigned char>(data[pos])
                                           : eof);
            }
        }
        sb->close();
    }
}

TEST_F(StreambufTest, FileReadsBypassTheBufferWhenLarge)
{
    std::string data = random_bytes(40000, 5);
    Sb sb = file_reader(data);
    std::string got(16384, '\0');
    ASSERT_EQ(sb->sgetn(got.data(), 16384), 16384);
    EXPECT_EQ(sb->in_avail(), 16384); // get area empty: the estimate of the source
    EXPECT_EQ(got, data.substr(0, 16384));

    // One byte less than the buffer holds: the buffer is filled with 8,192 bytes, 8,191 are handed
    // out and one stays behind.
    got.assign(8191, '\0');
    ASSERT_EQ(sb->sgetn(got.data(), 8191), 8191);
    EXPECT_EQ(sb->in_avail(), 1); // went through the 8 KiB buffer
    EXPECT_EQ(got, data.substr(16384, 8191));
    EXPECT_EQ(read_all(*sb), data.substr(16384 + 8191));
    EXPECT_EQ(sb->in_avail(), -1);
    sb->close();
}

TEST_F(StreambufTest, FileErrorsCarryErrno)
{
    EXPECT_EQ(error_of([&] { vorn::make_streambuf((dir / "missing").c_str()); }),
              std::errc::no_such_file_or_directory);
    // A directory opens, but reading it fails: an error, not an end of data.
    Sb sb = vorn::make_streambuf(dir.path().c_str());
    EXPECT_EQ(error_of([&] { sb->sgetc(); }), std::errc::is_a_directory);

    // A bad descriptor is refused when the reader is made, not at the first read.
    EXPECT_EQ(error_of([&] { vorn::make_fd_streambuf(-1); }), std::errc::bad_file_descriptor);
    Sb from_fd = vorn::make_fd_streambuf(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(error_of([&] { from_fd->sgetc(); }), std::errc::is_a_directory);
}

// A descriptor's reader starts where the descriptor stands and closes it when it ends.
TEST_F(StreambufTest, DescriptorIsTakenOver)
{
    int fd = ::open(dir.write("fd", "0123456789").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Moves the descriptor before handing it over; positions are still counted from the start of
    // the file, so the reader reports 4, not 0.
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    Sb sb = vorn::make_fd_streambuf(fd);
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in), 4);
    EXPECT_EQ(read_all(*sb), "456789");
    sb->close();
    // The call fails because closing the reader closed the descriptor with it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(StreambufTest, GzipMemberThenOtherBytes)
{
    std::string data = random_bytes(100000, 9);
    // Reduces the bytes to four letters, so the packed form is much shorter than the data.
    for (char& c : data)
        c = static_cast<char>('a' + static_cast<unsigned char>(c) % 4); // compressible
    std::string packed = gzip(data);
    std::string trailer = "AFTER";

    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file source" : "memory file source");
        Sb src = from_file ? file_reader(packed + trailer)
                           : vorn::make_streambuf(make_mem_file(packed + trailer));
        Sb gz = vorn::make_filter_streambuf(*src, "gzip");
        ASSERT_TRUE(gz);
        EXPECT_EQ(read_all(*gz), data);
        EXPECT_EQ(gz->sgetc(), eof);
        EXPECT_EQ(gz->in_avail(), -1);
        gz->close();
        // The filter takes its input in pieces and may fetch bytes beyond the gzip member. After
        // close the source must stand right behind the member, so that the trailer can be read
        // from it.
        EXPECT_EQ(read_all(*src), trailer);
    }
}

TEST_F(StreambufTest, GzipSeeksOnlyInsideTheGetArea)
{
    std::string data(50000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    Sb src = vorn::make_streambuf(make_mem_file(gzip(data)));
    Sb gz = vorn::make_filter_streambuf(*src, "gzip");
    std::string got(9000, '\0');
    ASSERT_EQ(gz->sgetn(got.data(), 9000), 9000);
    // 9000 - 10 is 8990, still among the bytes held in memory, so no unpacking has to be redone.
    EXPECT_EQ(gz->pubseekoff(-10, std::ios_base::cur, std::ios_base::in), 8990);
    EXPECT_EQ(gz->sgetc(), data[8990]);
    // Unpacked bytes that are gone cannot be fetched again, so these seeks fail as on a pipe. The
    // second would lead to -10, and it is reported in the same way.
    EXPECT_EQ(error_of([&] { gz->pubseekpos(0, std::ios_base::in); }), std::errc::invalid_seek);
    EXPECT_EQ(error_of([&] { gz->pubseekoff(-9000, std::ios_base::cur, std::ios_base::in); }),
              std::errc::invalid_seek);
    // Bytes just before a refill can still be given back after it.
    ASSERT_EQ(gz->pubseekoff(0, std::ios_base::cur, std::ios_base::in), 8990);
    // 8990 % 8192 is 798, so the length is 8192 - 798 + 5 = 7399 and the read ends at 16389, five
    // bytes past 2 * 8192.
    got.assign(8192 - 8990 % 8192 + 5, '\0'); // ends 5 bytes into the next refill
    ASSERT_EQ(gz->sgetn(got.data(), std::streamsize(got.size())), std::streamsize(got.size()));
    std::int64_t here = 8990 + std::int64_t(got.size());
    // The target is 13389, well before the refill at 16384, so the buffer must have kept earlier
    // bytes when it was filled again.
    EXPECT_EQ(gz->pubseekoff(-3000, std::ios_base::cur, std::ios_base::in), here - 3000);
    EXPECT_EQ(read_all(*gz), data.substr(here - 3000));
}

TEST_F(StreambufTest, GzipCloseChecksTheRest)
{
    std::string data = random_bytes(200000, 11);
    std::string packed = gzip(data);
    {
        Sb src = vorn::make_streambuf(make_mem_file(packed + "tail"));
        Sb gz = vorn::make_filter_streambuf(*src, "gzip");
        char buf[100];
        ASSERT_EQ(gz->sgetn(buf, 100), 100);
        gz->close(); // decodes and checks the rest
        EXPECT_EQ(read_all(*src), "tail");
    }
    {
        // Cut short: reading just ends early, close reports it.
        Sb src = vorn::make_streambuf(make_mem_file(packed.substr(0, packed.size() / 2)));
        Sb gz = vorn::make_filter_streambuf(*src, "gzip");
        std::string got = read_all(*gz);
        EXPECT_LT(got.size(), data.size());
        EXPECT_EQ(got, data.substr(0, got.size()));
        // Only close can tell a short member from a finished one here, so a caller that skips it
        // would take the early end for the real one.
        EXPECT_TRUE(is_stream_error([&] { gz->close(); }));
    }
    {
        // A damaged body or checksum is an error while reading.
        std::string bad = packed;
        // The trailer is eight bytes, the checksum and then the length, so the sixth byte from the
        // end belongs to the checksum. Flipping bits there leaves the packed data itself intact.
        bad[bad.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
        Sb src = vorn::make_streambuf(make_mem_file(bad));
        Sb gz = vorn::make_filter_streambuf(*src, "gzip");
        EXPECT_TRUE(is_stream_error([&] { read_all(*gz); }));
    }
    {
        Sb src = vorn::make_streambuf(make_mem_file("not gzip at all"));
        Sb gz = vorn::make_filter_streambuf(*src, "gzip");
        // The header is looked at with the first read; making the filter over such bytes succeeds.
        EXPECT_TRUE(is_stream_error([&] { gz->sgetc(); }));
    }
}

TEST_F(StreambufTest, OnlyTheExactGzipNameMakesAFilter)
{
    Sb src = vorn::make_streambuf(make_mem_file("x"));
    // The name is compared exactly, with case and blanks. An unknown name gives a null pointer,
    // not an exception, so callers have to test the result.
    for (const char* name : {"GZIP", "Gzip", "deflate", "zlib", "gzip ", ""})
        EXPECT_EQ(vorn::make_filter_streambuf(*src, name), nullptr) << name;
    EXPECT_NE(vorn::make_filter_streambuf(*src, "gzip"), nullptr);
}

// A source whose fetch throws: the exception is logged and passed on unchanged.
struct ThrowingSource {
    bool end = false;
    // Reached by small reads such as sgetc, which need the buffer filled.
    vorn::streambuf_PRIV::piece fill(const char*, const char*, std::error_code&)
    {
        throw std::runtime_error("boom");
    }
    // Reached by large reads that go straight to the caller's memory; it reports its failure
    // through ec and does not throw.
    std::size_t read_into(char*, std::size_t, std::error_code& ec)
    {
        ec = std::make_error_code(std::errc::io_error);
        return 0;
    }
    std::int64_t end_position() const { return 0; }
    std::int64_t seek(std::int64_t, std::ios_base::seekdir, std::size_t) { return 0; }
    std::streamsize avail() const { return -1; }
    void close() {}
};

TEST_F(StreambufTest, SourceExceptionsAreLoggedAndRethrown)
{
    vorn::Streambuf_Input<ThrowingSource> sb;
    testing::internal::CaptureStderr();
    // The inner handler checks the message and throws again, so that the macro still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                sb.sgetc();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "exception: boom\n");

    // An error reported through the error code is thrown without the line.
    testing::internal::CaptureStderr();
    // More than the buffer holds, so the read goes to read_into and not to fill.
    std::string big(20000, '\0');
    EXPECT_EQ(error_of([&] { sb.sgetn(big.data(), 20000); }), std::errc::io_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StreambufTest, PutBackGivesTheByteThatWasThere)
{
    Sb sb = vorn::make_streambuf(make_mem_file("abc"));
    EXPECT_EQ(sb->sbumpc(), 'a');
    // The call answers with the character it was given, but the data is not changed: the next read
    // gives the original a.
    EXPECT_EQ(sb->sputbackc('z'), 'z');
    EXPECT_EQ(sb->sbumpc(), 'a');
}

TEST(StreambufDeathTest, ClosingTwiceEndsTheProgram)
{
    Sb sb = vorn::make_streambuf(make_mem_file("abc"));
    sb->close();
    // The statement runs in a child process, so the abort does not end the test run, and the
    // child's error output must contain this text.
    EXPECT_DEATH(sb->close(), "assertion failed: _file");
}

} // namespace
