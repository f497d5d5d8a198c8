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
file_answer answer_for(const std::string& path, unsigned version, bool keep_alive, bool etag = true)
{
    gather_fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    file_answer a;
    a.version = version;
    a.keep_alive = keep_alive;
    a.server = "Vorn/1.1.0.11";
    a.content_type = "application/octet-stream";
    if (etag)
        a.etag_len = format_etag(a.etag, 1735430400123);
    boost::beast::error_code ec;
    a.body.adopt(std::move(fd), st, ec);
    EXPECT_FALSE(ec);
    return a;
}

// The same answer built field by field as a message, the way the library is meant to be used,
// with the connection's end told as the server tells it: after the fields, and once more when
// the connection is to end with the answer.
message reference(const std::string& path, unsigned version, bool keep_alive, bool etag,
                  bool ends_connection)
{
    gather_fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    message res{http::status::ok, version};
    res.set(http::field::server, "Vorn/1.1.0.11");
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::cache_control, "max-age=60");
    if (etag)
        res.set(http::field::etag, "\"1735430400123\"");
    boost::beast::error_code ec;
    res.body().adopt(std::move(fd), st, ec);
    EXPECT_FALSE(ec);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    if (ends_connection)
        res.keep_alive(false);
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

std::string whole(const file_answer& a, std::size_t cap = whole_answer_size)
{
    std::string out(cap, '\0');
    out.resize(whole_answer(a, out.data(), cap));
    return out;
}

// Both ways of sending an answer write the library's bytes, for every version, way of ending
// and size.
TEST(WholeAnswer, SameBytesAsTheLibrary)
{
    test::temp_dir dir;
    for (std::size_t size : {std::size_t{4096}, std::size_t{0}, file_piece_body::small_piece}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + 3);
        auto path = dir.write("f" + std::to_string(size), bytes).string();
        for (unsigned version : {10u, 11u})
            for (bool keep_alive : {true, false})
                for (bool etag : {true, false})
                    for (bool ends : {false, true}) {
                        message ref = reference(path, version, keep_alive, etag, ends);
                        std::string expected = serialized(ref);
                        ASSERT_EQ(expected.substr(expected.size() - size), bytes);
                        file_answer a = answer_for(path, version, keep_alive, etag);
                        if (ends)
                            a.keep_alive = false;
                        std::string what = std::to_string(size) + " " + std::to_string(version) +
                                           " " + std::to_string(keep_alive) + " " +
                                           std::to_string(etag) + " " + std::to_string(ends);
                        EXPECT_EQ(whole(a), expected) << what;
                        message m = file_message(a);
                        EXPECT_EQ(serialized(m), expected) << what;
                    }
    }
}

// Whatever whole_answer declines goes through the serializer, which then sends it in pieces
// or ends it with the read's error.
TEST(WholeAnswer, DeclinesWhatDoesNotFitOrCannotBeReadWhole)
{
    test::temp_dir dir;
    auto big = dir.write("big", std::string(whole_answer_size, 'b')).string();
    EXPECT_EQ(whole(answer_for(big, 11, true)).size(), 0u);
    // A cap that leaves no room for the body declines even a small one, and one too small for
    // the head alone as well.
    auto small = dir.write("small", std::string(100, 's')).string();
    EXPECT_EQ(whole(answer_for(small, 11, true), 150), "");
    EXPECT_EQ(whole(answer_for(small, 11, true), 20), "");

    // A file that shrank after its size was taken.
    auto shrinks = dir.write("shrinks", std::string(1000, 'x')).string();
    file_answer m = answer_for(shrinks, 11, true);
    ASSERT_EQ(::truncate(shrinks.c_str(), 10), 0);
    EXPECT_EQ(whole(m), "");

    // One that grew is sent with the size its head announces.
    auto grows = dir.write("grows", "12345").string();
    file_answer g = answer_for(grows, 11, true);
    test::write_file(grows, "1234567890");
    std::string out = whole(g);
    EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 9), "\r\n\r\n12345");
}

} // namespace
} // namespace vorn::gather_http
