// Commits for the tests of the clients against the real server: edges of a chosen encoded size,
// and the model-state records of the clients' cache files.
#pragma once

#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/model-state.hh"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::test {

// Commits count add_edge_ deltas on the client's selected project, each one edge of about bytes
// encoded bytes along x at its own y (no two touch), the k-th with base k; the project holds
// have commits before.
inline void add_edge_commits(client& c, std::uint32_t have, std::uint32_t count, std::size_t bytes)
{
    const auto chain = [](std::uint32_t k, std::size_t n) {
        std::vector<node_attr> pts;
        for (std::size_t i = 0; i < n; ++i)
            pts.push_back(at(static_cast<double>(i), 1000.0 * (k + 1), 0.0));
        return encode(edge({}, {}, std::move(pts)));
    };
    const double per_point = static_cast<double>(chain(0, 1000).size()) / 1000;
    const auto n = std::max<std::size_t>(2, static_cast<std::size_t>(bytes / per_point));
    for (std::uint32_t k = have; k < have + count; ++k) {
        auto r =
            c.call(c.api.commit(c.ce, delta_type::add_edge_, make_mem_file(chain(k, n)), k, 0));
        ASSERT_TRUE(r && *r) << error_of(r);
        ASSERT_NE(r->get().nid0 + r->get().id, 0u);
    }
}

// The one model-state record a cache file holds (nothing after it).
inline model_state read_state(const std::filesystem::path& file)
{
    model_state st;
    std::stringbuf sb(read_file(file));
    EXPECT_TRUE(st.load(sb)) << file;
    EXPECT_EQ(sb.in_avail(), 0) << "bytes after the record";
    return st;
}

inline std::string encoded(const model_state& st)
{
    std::stringbuf sb;
    EXPECT_TRUE(st.save(sb));
    return sb.str();
}

} // namespace vorn::test
