#include "gather/request-arena.hh"

#include <boost/beast/http.hpp>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace vorn::gather_http {
namespace {

namespace http = boost::beast::http;
using alloc = arena_allocator<char>;

TEST(RequestArena, HandsOutAlignedPiecesUntilFullAndAgainAfterAClear)
{
    request_arena a;
    void* first = a.take(1);
    void* second = a.take(3);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(a.owns(first));
    EXPECT_EQ(a.take(request_arena::size), nullptr);
    while (a.take(64))
        ;
    a.clear();
    EXPECT_EQ(a.take(request_arena::size), first);
    int on_heap = 0;
    EXPECT_FALSE(a.owns(&on_heap));
}

// A request whose header outgrows the arena: the rest comes from the heap, every field reads
// back whole, and giving back memory of both kinds is sound (under the address sanitizer a heap
// free of arena memory would fail).
TEST(RequestArena, AParsedHeaderBeyondTheArenaGoesToTheHeap)
{
    request_arena a;
    for (int round = 0; round < 3; ++round) {
        std::string big(3000, static_cast<char>('a' + round));
        std::string text = "GET /api/data/p/f.bin HTTP/1.1\r\nHost: localhost\r\n"
                           "Authorization: Bearer token\r\nX-Big: " +
                           big + "\r\nX-After: 1\r\n\r\n";
        {
            a.clear();
            http::request_parser<http::string_body, alloc> p(
                std::piecewise_construct, std::make_tuple(), std::make_tuple(alloc(&a)));
            boost::beast::error_code ec;
            p.put(boost::asio::buffer(text), ec);
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_TRUE(p.is_header_done());
            const auto& req = p.get();
            EXPECT_EQ(req.target(), "/api/data/p/f.bin");
            EXPECT_EQ(req[http::field::host], "localhost");
            EXPECT_EQ(req[http::field::authorization], "Bearer token");
            EXPECT_EQ(req["X-Big"], big);
            EXPECT_EQ(req["X-After"], "1");
            http::request<http::string_body, http::basic_fields<alloc>> copy = req;
            copy.erase("X-Big");
            copy.set("X-Big", big + big);
            EXPECT_EQ(copy["X-Big"].size(), 6000u);
        }
    }
}

} // namespace
} // namespace vorn::gather_http
