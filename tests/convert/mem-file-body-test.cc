// Memory-file message bodies: what the writer hands to the serializer and what the reader makes
// of the bytes a parser passes it.
#include "convert/mem-file-body.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/seed.hh"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;
using vorn::convert::mem_file_body;
using error_code = boost::system::error_code;

// The sizes of the buffers the writer hands out for a file grown block by block, and the bytes
// they hold.
std::vector<std::size_t> written_pieces(const vorn::mem_file& f, std::string& bytes)
{
    http::request<mem_file_body> req;
    req.body().file = f;
    mem_file_body::writer w(req.base(), req.body());
    error_code ec;
    w.init(ec);
    EXPECT_FALSE(ec);
    std::vector<std::size_t> sizes;
    for (;;) {
        auto r = w.get(ec);
        EXPECT_FALSE(ec);
        if (!r)
            break;
        sizes.push_back(r->first.size());
        bytes.append(static_cast<const char*>(r->first.data()), r->first.size());
        if (!r->second)
            break;
    }
    return sizes;
}

TEST(MemFileBody, WriterHandsOutTheFileBlockByBlock)
{
    // An empty file: one empty buffer and nothing more.
    std::string bytes;
    EXPECT_EQ(written_pieces(vorn::test::make_mem_file("", false), bytes),
              std::vector<std::size_t>{0});
    // 2 MiB and 10 bytes: 512 buffers of 4096 bytes, then the 10 bytes of the first large block.
    std::uint32_t seed = vorn::test::test_seed();
    std::string data = vorn::test::random_bytes((2u << 20) + 10, seed);
    auto f = vorn::test::make_mem_file(data, false);
    auto sizes = written_pieces(f, bytes);
    std::vector<std::size_t> want(512, 4096);
    want.push_back(10);
    EXPECT_EQ(sizes, want) << "seed " << seed;
    EXPECT_TRUE(bytes == data);
}

// Feeds a parser the answer in pieces of the given size, as reads from a socket would.
std::string parsed_body(const std::string& answer, std::size_t piece)
{
    http::response_parser<mem_file_body> p;
    p.eager(true);
    p.get().body().mfile.emplace(false);
    boost::beast::flat_buffer buf;
    error_code ec;
    for (std::size_t off = 0; off < answer.size() && !p.is_done();) {
        std::size_t n = std::min(piece, answer.size() - off);
        boost::asio::buffer_copy(buf.prepare(n), boost::asio::buffer(answer.data() + off, n));
        buf.commit(n);
        off += n;
        while (buf.size() > 0 && !p.is_done()) {
            std::size_t used = p.put(buf.data(), ec);
            buf.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            EXPECT_FALSE(ec) << ec.message();
            if (ec)
                return {};
        }
    }
    EXPECT_TRUE(p.is_done());
    return vorn::test::read_all(vorn::mem_file(std::move(*p.get().body().mfile)));
}

TEST(MemFileBody, ReaderStoresTheBodyInOrder)
{
    std::uint32_t seed = vorn::test::test_seed();
    std::string data = vorn::test::random_bytes(100000, seed);
    std::string plain =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    for (std::size_t piece : {7u, 1000u, 65536u})
        EXPECT_TRUE(parsed_body(plain, piece) == data)
            << "pieces of " << piece << ", seed " << seed;
    // Chunks: only their data, without sizes, extensions or trailers.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;ext=1\r\nhello\r\n"
                          "1\r\n \r\n"
                          "6\r\nworld!\r\n"
                          "0\r\nX-Trailer: t\r\n\r\n";
    for (std::size_t piece : {3u, 4096u})
        EXPECT_EQ(parsed_body(chunked, piece), "hello world!") << "pieces of " << piece;
}

} // namespace
