// Helpers of the tests that run vorn-trace against the real vorn-gather: the catalog of the
// generated volume, the standard error without the connection layer's lines, and counts.
#pragma once

#include "vorn-test/server-fixture.hh"

#include <regex>
#include <string>

namespace vorn::test {

// 256 × 256 × 64 voxels in cubes of 64 × 64 × 32, and a down-sampled file.
inline const char* const volume_catalog = "[overview]\n"
                                          "location=ov.nrrd\n"
                                          "size=64 64 16\n"
                                          "direction=4 0 0 0 4 0 0 0 4\n"
                                          "[cubes]\n"
                                          "cubesize=64 64 32\n"
                                          "pattern=cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd\n"
                                          "size=256 256 64\n";

// The connection layer writes "alpn: N" on every handshake; it is not the tracer's.
inline std::string without_alpn(std::string err)
{
    return std::regex_replace(err, std::regex("(^|\n)alpn: [0-9]+\n"), "$1");
}

inline std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The project's commit count, asked as admin (password "adminpw").
inline std::uint64_t commits_of(const server_proc& srv, const fs::path& cert,
                                const std::string& project)
{
    client c(srv, cert);
    EXPECT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
    auto r = c.call(c.api.select(c.ce, project));
    return r && *r ? r->get().num_commits : ~std::uint64_t{0};
}

} // namespace vorn::test
