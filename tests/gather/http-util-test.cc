#include "gather/http-util.hh"

#include <gtest/gtest.h>

namespace vorn::gather_http {
namespace {

TEST(HttpUtil, PagesHaveTheirLengths)
{
    EXPECT_EQ(page_400.size(), 189u);
    EXPECT_EQ(page_404.size(), 185u);
    EXPECT_EQ(page_500.size(), 209u);
    EXPECT_NE(page_404.find("<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>"),
              std::string_view::npos);
}

TEST(HttpUtil, ContentTypeByExtension)
{
    struct row {
        const char* path;
        const char* type;
    } rows[] = {
        {"/a/b.html", "text/html"},
        {"/x.HTM", "text/html"},
        {"/i.PNG", "image/png"},
        {"/p.jpeg", "image/jpeg"},
        {"/s.svgz", "image/svg+xml"},
        {"/noext", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"}, // ".d/file" is the extension
        {"/x.json", "application/json"},
        {"/x.woff", "application/font-woff"},
        {"/x.tar.gz", "application/octet-stream"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(content_type(r.path), r.type) << r.path;
}

TEST(HttpUtil, StatsArguments)
{
    struct row {
        const char* args;
        bool ok;
        const char* project;
        std::uint32_t from, to;
    } rows[] = {
        {"", false, "", 7, 8},
        {"/", false, "", 7, 8},
        {"/brain", true, "brain", 7, 8},
        {"/brain/", false, "", 7, 8},
        {"/brain/5", true, "brain", 5, 8},
        {"/brain/5/9", true, "brain", 5, 9},
        {"/brain/5/", false, "", 7, 8},
        {"/brain/5/9/1", false, "", 7, 8},
        {"/brain/-5", false, "", 7, 8},
        {"/brain/+5", false, "", 7, 8},
        {"/brain/ 5", false, "", 7, 8},
        {"/brain/4294967295/0", true, "brain", 4294967295u, 0},
        {"/brain/4294967296", false, "", 7, 8},
        {"/brain/x/1", false, "", 7, 8},
    };
    for (const auto& r : rows) {
        std::string project;
        std::uint32_t from = 7, to = 8;
        EXPECT_EQ(parse_stats_args(r.args, project, from, to), r.ok) << r.args;
        EXPECT_EQ(project, r.project) << r.args;
        EXPECT_EQ(from, r.from) << r.args;
        EXPECT_EQ(to, r.to) << r.args;
    }
}

TEST(HttpUtil, ResolveReference)
{
    struct row {
        const char* base;
        const char* value;
        const char* out;
    } rows[] = {
        {"/api/data/P/DIR/A", "B", "/api/data/P/DIR/B"},
        {"/api/data/P/DIR/A", "../X/B", "/api/data/P/X/B"},
        {"/api/data/P/DIR/A", "./B", "/api/data/P/DIR/B"},
        {"/api/data/P/DIR/A", "/api/data/Q/C", "/api/data/Q/C"},
        {"/api/data/P/DIR/A", "../../../../../../etc", "etc"},
        {"/api/data/P/DIR/A", "../", "/api/data/P/DIR/../"},
        {"", "B", "B"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(resolve_reference(r.base, r.value), r.out) << r.base << " + " << r.value;
}

TEST(HttpUtil, FileSegments)
{
    for (const char* ok : {"a", "a/b.webm", "x_1-2/y.z", "A/B/C"})
        EXPECT_TRUE(valid_file_segments(ok)) << ok;
    for (const char* bad : {"", "/a", "a/", "a//b", "..", "a/../b", ".", "./a", ".hidden",
                            "a/.b.part", "a b", "a\\b", "%2e%2e", "a:b", "private.key/../x"})
        EXPECT_FALSE(valid_file_segments(bad)) << bad;
}

TEST(HttpUtil, PercentAndBase64)
{
    EXPECT_EQ(percent_decode("My%20brain%2F1"), "My brain/1");
    EXPECT_EQ(percent_decode("%2e%2E"), "..");
    EXPECT_FALSE(percent_decode("bad%2"));
    EXPECT_FALSE(percent_decode("bad%zz"));
    EXPECT_EQ(base64_decode("YWRtaW46YWRtaW5wdw=="), "admin:adminpw");
    EXPECT_EQ(base64_decode("YWRtaW46YWRtaW5wdw"), "admin:adminpw");
    EXPECT_FALSE(base64_decode("YW*="));
}

TEST(HttpUtil, CookiesMatchByExactName)
{
    EXPECT_EQ(cookie_value("a=1; token=abc; b=2", "token"), "abc");
    EXPECT_EQ(cookie_value("token=abc", "token"), "abc");
    EXPECT_FALSE(cookie_value("xtoken=abc; b=2", "token"));
    EXPECT_FALSE(cookie_value("a=token=abc", "token"));
    EXPECT_EQ(cookie_value("xtoken=bad;token=good", "token"), "good");
    EXPECT_EQ(cookie_value("token=", "token"), "");
    EXPECT_FALSE(cookie_value("", "token"));
}

TEST(HttpUtil, NumberLines)
{
    std::vector<std::pair<std::string, std::uint32_t>> out;
    EXPECT_TRUE(parse_number_lines("ann:2\n\nbob:10\n", out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], std::make_pair(std::string("bob"), 10u));
    for (const char* bad :
         {"ann:2", "ann\n", "ann:\n", "ann:2x\n", "ann:-1\n", "ann:2\r\n", "ann:4294967296\n"}) {
        out.clear();
        EXPECT_FALSE(parse_number_lines(bad, out)) << bad;
    }
}

} // namespace
} // namespace vorn::gather_http
