// ctest-labels: tsan
// Commit groups of the server model: a group answers exactly as the same commits one by one
// would, each checked against the group's earlier commits, and stores them as the same records;
// nothing of it counts or is readable before its end; a group whose transaction fails leaves
// the model as the archive has it.
#include "gather/model.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/utility.hh"

#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sstream>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {

using outcome = gather_model::outcome;

struct step {
    std::uint16_t type;
    std::string body;
    std::uint32_t base;
};

template <delta_type D>
step make_step(const delta<D>& d, std::uint32_t base)
{
    return {static_cast<std::uint16_t>(D), encode(d), base};
}

commit_history history(std::uint32_t base)
{
    commit_history h;
    h._base = base;
    return h;
}

// The outcome of one commit as the COMMIT job of today's single commit gives it; nullopt for an
// error.
std::optional<outcome> one_by_one(gather_model& m, const step& s)
{
    try {
        gather_model::pending_commit pc(m, s.type, make_mem_file(s.body));
        auto [ok, n] = m.prepare(pc);
        if (!ok)
            return outcome{0, 0, n};
        return m.apply(pc, "ann", history(s.base));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::optional<outcome> in_group(gather_model& m, const step& s)
{
    try {
        return m.group_commit(s.type, make_mem_file(s.body), "ann", history(s.base));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// A stored commit with its time left out (the one field that differs between two runs).
std::string stored(const gather_model& m, std::uint32_t id)
{
    auto sb = m.commit_streambuf(id);
    if (!sb)
        return "(absent)";
    std::string bytes(std::istreambuf_iterator<char>(sb.get()), {});
    std::stringbuf in(bytes);
    commit_info info;
    EXPECT_TRUE(info.load(in));
    std::string rest(std::istreambuf_iterator<char>(&in), {});
    return std::to_string(info.id) + "/" + info.who + "/" + std::to_string(info.nid0) + "/" +
           std::to_string(static_cast<int>(info.type)) + "/" + rest;
}

delta<T::add_edge_> chain_at(double x)
{
    return edge({}, {}, {at(x, 0, 0), at(x + 1, 0, 0)});
}

} // namespace

// Every later commit depends on an earlier one of the same group: the property needs node 2 of
// commit 0, the duplicate is refused because commit 1 holds the property, the clash is with
// commit 0, which that client has not seen.
TEST(CommitGroup, AnswersAndStoresAsOneByOne)
{
    const std::vector<step> steps = {
        make_step(chain_at(0), 0),                                  // OK 1:0:0
        make_step(delta<T::add_prop_>{{2, 0}, {}, "a=b"}, 1),       // OK, on node 2
        make_step(chain_at(0.5), 0),                                // RETRY 2
        make_step(delta<T::add_prop_>{{2, 0}, {}, "a=c"}, 2),       // NO 2
        {static_cast<std::uint16_t>(T::add_edge_), "\x01\x02", 0},  // ERR
        make_step(chain_at(5000), 0),                               // OK 3:2:0
        make_step(edge({2, 0}, {}, {node_attr{}, at(3, 0, 0)}), 3), // OK from node 2
        make_step(delta<T::del_patch_>{{{2, "a"}}, {}}, 4),         // OK
        make_step(delta<T::chg_prop_>{2, "a=x"}, 5),                // NO: the prop is gone
        make_step(delta<T::add_prop_>{{2, 0}, {}, "a=c"}, 5),       // OK again
    };
    temp_dir dir;
    gather_model single(dir / "single.repo");
    gather_model grouped(dir / "grouped.repo");
    std::vector<std::optional<outcome>> want, got;
    for (const auto& s : steps) {
        want.push_back(one_by_one(single, s));
        got.push_back(in_group(grouped, s));
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(single.num_commits(), 6u);
    ASSERT_TRUE(want[2] && std::get<1>(*want[2]) == 1) << "the sequence lost its retry";
    ASSERT_TRUE(want[3] && std::get<0>(*want[3]) == 0 && std::get<1>(*want[3]) == 0);

    // Before the group's end nothing counts, nothing is readable and the lock is held.
    EXPECT_TRUE(grouped.group_pending());
    EXPECT_EQ(grouped.num_commits(), 0u);
    EXPECT_EQ(stored(grouped, 0), "(absent)");
    EXPECT_FALSE(grouped.mutex().try_lock());
    std::vector<std::string> ended;
    grouped.on_group_end([&](const std::exception_ptr& e) { ended.push_back(e ? "error" : "ok"); });
    grouped.end_group();
    EXPECT_EQ(ended, std::vector<std::string>{"ok"});
    EXPECT_FALSE(grouped.group_pending());
    ASSERT_TRUE(grouped.mutex().try_lock());
    grouped.mutex().unlock();

    EXPECT_TRUE(picture(grouped) == picture(single));
    for (std::uint32_t id = 0; id <= 6; ++id)
        EXPECT_EQ(stored(grouped, id), stored(single, id)) << id;
    // A group of one after it goes on from there.
    EXPECT_EQ(in_group(grouped, make_step(chain_at(9000), 6)),
              one_by_one(single, make_step(chain_at(9000), 6)));
    grouped.end_group();
    EXPECT_EQ(grouped.num_commits(), 7u);
    EXPECT_EQ(stored(grouped, 6), stored(single, 6));
}

// A group whose transaction fails: every commit of it, stored or not, fails; the changes of
// every kind that its commits had applied are taken out again, and the next group starts at the
// same commit id and node id.
TEST(CommitGroup, FailedTransactionLeavesTheModelAsStored)
{
    temp_dir dir;
    gather_model m(dir / "p.repo");
    build_base(m);
    const tables before = picture(m);
    {
        // Something else already took the name of the group's fourth commit.
        char name[32];
        auto w = m.get_archive()->get_writer(to_string_lex(name, 3));
        w.write("x", 1);
        ASSERT_TRUE(w.flush());
    }
    const std::vector<step> steps = {
        make_step(delta<T::chg_prop_>{3, "error=worse"}, 0),
        make_step(delta<T::del_patch_>{{{6, "state"}}, {7}}, 1),
        make_step(delta<T::proofread_>{{1}}, 2),
        make_step(delta<T::add_patch_>{{{1, {4, 0}}},
                                       {{0xFFFFFFFF, "a log line"}},
                                       {{node_attr{}, 0}, {at(50, 0, 0), 1}}},
                  3),
        make_step(delta<T::del_patch_>{{}, {9, 8}}, 4),
    };
    std::vector<std::optional<outcome>> got;
    testing::internal::CaptureStderr();
    for (const auto& s : steps)
        got.push_back(in_group(m, s));
    // The first four were applied; the fifth found the transaction given up.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(got[i] && std::get<0>(*got[i]) != 0) << i;
    EXPECT_FALSE(got[4]);
    EXPECT_TRUE(m.group_pending());
    std::string error;
    m.on_group_end([&](const std::exception_ptr& e) {
        try {
            if (e)
                std::rethrow_exception(e);
        } catch (const std::runtime_error& r) {
            error = r.what();
        }
    });
    m.end_group();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "failed to store commit: error cursor_put: -30799");
    EXPECT_NE(err.find("failed to store commit `"), std::string::npos) << err;

    EXPECT_TRUE(picture(m) == before);
    EXPECT_EQ(refcount_errors(m), "");
    for (std::uint32_t id = 0; id < 3; ++id)
        EXPECT_EQ(stored(m, id), "(absent)") << id;
    auto again = in_group(m, steps[0]);
    m.end_group();
    EXPECT_EQ(again, (outcome{before.last_nid + 1, 0, 0}));
    EXPECT_EQ(m.num_commits(), 1u);
    EXPECT_EQ(stored(m, 0).substr(0, 6), "0/ann/");
}
