#include "gather/whole-answer.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/asio.hh"

#include <boost/beast/http/serializer.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::gather_http {
namespace {

namespace http = boost::beast::http;
using message = http::response<file_piece_body>;

// A file answer as the file service builds it, over the file at path.
message file_answer(const std::string& path, unsigned version, bool keep_alive)
{
    gather_fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    message res{http::status::ok, version};
    res.set(http::field::server, "Vorn/1.1.0.11");
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::cache_control, "max-age=60");
    res.set(http::field::etag, "\"1735430400123\"");
    boost::beast::error_code ec;
    res.body().adopt(std::move(fd), st, ec);
    EXPECT_FALSE(ec);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

// What the library's serializer writes for msg.
std::string serialized(message& msg)
{
    http::response_serializer<file_piece_body> sr(msg);
    std::string out;
    boost::beast::error_code ec;
    while (!sr.is_done()) {
        std::size_t n = 0;
        sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b(*it);
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
        });
        if (ec)
            return "error: " + ec.message();
        sr.consume(n);
    }
    return out;
}

std::string whole(const message& msg, std::size_t cap = whole_answer_size)
{
    std::string out(cap, '\0');
    out.resize(whole_answer(msg, out.data(), cap));
    return out;
}

TEST(WholeAnswer, SameBytesAsTheSerializer)
{
    test::temp_dir dir;
    struct row {
        std::size_t size;
        unsigned version;
        bool keep_alive;
    } rows[] = {
        {4096, 11, true},                        // the common case: no "Connection" field
        {4096, 11, false},                       // "Connection: close"
        {100, 10, true},                         // "Connection: keep-alive"
        {100, 10, false},                        //
        {0, 11, true},                           // the head alone
        {file_piece_body::small_piece, 11, true} // the largest file sent whole
    };
    for (const auto& r : rows) {
        std::string bytes(r.size, '\0');
        for (std::size_t i = 0; i < r.size; ++i)
            bytes[i] = static_cast<char>(i * 7 + 3);
        auto path = dir.write("f" + std::to_string(r.size), bytes).string();
        message a = file_answer(path, r.version, r.keep_alive);
        message b = file_answer(path, r.version, r.keep_alive);
        std::string expected = serialized(b);
        ASSERT_EQ(expected.substr(expected.size() - r.size), bytes);
        EXPECT_EQ(whole(a), expected) << r.size << " " << r.version << " " << r.keep_alive;
    }
}

// Whatever whole_answer declines goes through the serializer, which then sends it in pieces
// or ends it with the read's error.
TEST(WholeAnswer, DeclinesWhatDoesNotFitOrCannotBeReadWhole)
{
    test::temp_dir dir;
    auto big = dir.write("big", std::string(whole_answer_size, 'b')).string();
    EXPECT_EQ(whole(file_answer(big, 11, true)).size(), 0u);
    // A cap that leaves no room for the body declines even a small one.
    auto small = dir.write("small", std::string(100, 's')).string();
    EXPECT_EQ(whole(file_answer(small, 11, true), 150), "");

    // A file that shrank after its size was taken.
    auto shrinks = dir.write("shrinks", std::string(1000, 'x')).string();
    message m = file_answer(shrinks, 11, true);
    ASSERT_EQ(::truncate(shrinks.c_str(), 10), 0);
    EXPECT_EQ(whole(m), "");

    // One that grew is sent with the size its head announces.
    auto grows = dir.write("grows", "12345").string();
    message g = file_answer(grows, 11, true);
    test::write_file(grows, "1234567890");
    std::string out = whole(g);
    EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 9), "\r\n\r\n12345");
}

} // namespace
} // namespace vorn::gather_http
