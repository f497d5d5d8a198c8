// ctest-labels: tsan
// Many clients commit at once into one project of the real vorn-gather process. Every commit the
// server acknowledged is stored exactly once, under the id it was told, with the bytes its
// client sent and in each client's order; and so it is after the server was killed with SIGKILL
// in the middle of the commits and started again.
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/utility.hh"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>

namespace {

using namespace vorn::test;
using vorn::commit_info;

constexpr int n_clients = 16;

std::string user_of(int c)
{
    return std::string("u").append(std::to_string(c));
}

std::vector<account> accounts()
{
    std::vector<account> a;
    for (int c = 0; c < n_clients; ++c)
        a.push_back({user_of(c), 2, "password"});
    return a;
}

// Client c's commit number i: a short chain far from every other client's.
std::string body_of(int c, int i)
{
    return encode(edge({}, {}, {at(1000.0 * c, 10.0 * i, 0), at(1000.0 * c + 1, 10.0 * i, 0)}));
}

struct acked {
    int client;
    int index;
};

// The commits acknowledged so far, by id, filled by the client threads.
struct ack_table {
    std::mutex m;
    std::condition_variable grew;
    std::map<std::uint64_t, acked> by_id;
    std::vector<std::string> problems;
    std::atomic<bool> killed{false}; // failures after it are expected
};

// The commit count in a SELECT reply, -1 for another reply.
long long count_of(const std::string& select_reply)
{
    static const std::regex sel("OK [0-9]+:[0-9]+:([0-9]+):.*");
    std::smatch m;
    return std::regex_match(select_reply, m, sel) ? std::stoll(m[1]) : -1;
}

// Commits client c's chains one by one, up to `count` or until the connection fails, and
// enters each "OK" into the table.
void commit_loop(const server_proc& srv, const fs::path& cert, int c, int count, ack_table& t)
{
    try {
        // Sixteen clients of one address log in at once: the server's login throttle may turn
        // some away while it paces that address, so a refused login is tried again.
        std::unique_ptr<client> own;
        for (int attempt = 0; !own; ++attempt) {
            auto next = std::make_unique<client>(srv, cert);
            if (next->line("LOGIN " + user_of(c) + ":password").rfind("OK ", 0) == 0)
                own = std::move(next);
            else if (attempt == 9)
                throw std::runtime_error("login failed");
        }
        client& cl = *own;
        // The first commit names the count as the client's base: after a restart the server
        // holds no geometry of the commits before it.
        const long long base = count_of(cl.select_loaded("p"));
        if (base < 0)
            throw std::runtime_error("select failed");
        static const std::regex ok("OK ([0-9]+):([0-9]+):([0-9]+)");
        for (int i = 0; i < count; ++i) {
            const std::string line = "COMMIT 1025:" + std::to_string(i == 0 ? base : 0) + ":0";
            std::string r = cl.line(line, body_of(c, i));
            std::smatch mt;
            if (!std::regex_match(r, mt, ok)) {
                if (r.rfind("error: ", 0) != 0) // a lost connection ends the loop quietly
                    throw std::runtime_error("client " + std::to_string(c) + ": " + r);
                return;
            }
            std::lock_guard lk(t.m);
            if (!t.by_id.emplace(std::stoull(mt[2]), acked{c, i}).second)
                t.problems.push_back("id " + std::string(mt[2]) + " acknowledged twice");
            t.grew.notify_all();
        }
    } catch (const std::exception& e) {
        std::lock_guard lk(t.m);
        if (!t.killed)
            t.problems.push_back(e.what());
        t.grew.notify_all();
    }
}

std::string without_info(const vorn::archive& ar, std::uint32_t id, commit_info& info)
{
    char name[32];
    auto sb = ar.reader_streambuf(vorn::to_string_lex(name, id));
    if (!sb)
        return "(absent)";
    std::string bytes(std::istreambuf_iterator<char>(sb.get()), {});
    std::stringbuf in(bytes);
    EXPECT_TRUE(info.load(in));
    return std::string(std::istreambuf_iterator<char>(&in), {});
}

// Every acknowledged commit is in the archive under its id, once, with its client's bytes; ids
// run without gaps; each client's commits have rising ids. Returns the number of stored commits.
std::uint32_t check_archive(const fs::path& repo, const std::map<std::uint64_t, acked>& by_id)
{
    vorn::archive ar(repo.c_str(), true);
    std::uint32_t n = 0;
    commit_info info;
    while (without_info(ar, n, info) != "(absent)") {
        EXPECT_EQ(info.id, n);
        ++n;
    }
    std::map<int, int> last_index;
    for (const auto& [id, a] : by_id) {
        EXPECT_LT(id, n) << "acknowledged commit " << id << " is missing";
        EXPECT_EQ(without_info(ar, static_cast<std::uint32_t>(id), info),
                  body_of(a.client, a.index))
            << "commit " << id;
        EXPECT_EQ(info.who, user_of(a.client));
        auto [it, first] = last_index.emplace(a.client, a.index);
        if (!first) {
            EXPECT_GT(a.index, it->second) << "client " << a.client << " out of order";
            it->second = a.index;
        }
    }
    return n;
}

class GatherGroupCommit : public ::testing::Test {
protected:
    data_dir dir{accounts(), {{"p", 1, ""}}};
    fs::path repo = dir.path / "REPO" / "p.repo";
    fs::path cert = dir.path / "certificate";

    void TearDown() override
    {
        if (HasFailure())
            std::cout << "server log:\n" << read_file(dir.path / "server.log");
    }
};

TEST_F(GatherGroupCommit, ConcurrentClientsStoreEveryAcknowledgedCommitOnceInOrder)
{
    constexpr int per_client = 25;
    ack_table t;
    {
        server_proc srv(dir.path);
        std::vector<std::thread> clients;
        for (int c = 0; c < n_clients; ++c)
            clients.emplace_back(commit_loop, std::cref(srv), cert, c, per_client, std::ref(t));
        for (auto& th : clients)
            th.join();
    }
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    ASSERT_EQ(t.by_id.size(), std::size_t(n_clients * per_client));
    EXPECT_EQ(t.by_id.rbegin()->first, std::uint64_t(n_clients * per_client - 1));
    EXPECT_EQ(check_archive(repo, t.by_id), std::uint32_t(n_clients * per_client));
    // LMDB's own tools: one record per (small) commit, and how many transactions held them.
    auto dumped = run_tool("mdb_dump", {"-n", repo.string()});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    std::size_t records = 0; // key and value lines begin with a blank
    for (std::size_t p = 0; (p = dumped.out.find("\n ", p)) != std::string::npos; ++p)
        ++records;
    EXPECT_EQ(records, 2u * n_clients * per_client);
    std::cout << tool_output("mdb_stat", {"-n", "-e", repo.string()});
}

// The server is killed while groups are being stored; the commits it acknowledged survive.
TEST_F(GatherGroupCommit, SigkillLosesNoAcknowledgedCommit)
{
    unsigned seed = test_seed();
    std::mt19937 rng(seed);
    std::uint32_t stored = 0;
    for (int round = 0; round < 3; ++round) {
        ack_table t;
        {
            server_proc srv(dir.path);
            // Each round's chains lie apart from the rounds before (no clash with them).
            std::vector<std::thread> clients;
            for (int c = 0; c < n_clients; ++c)
                clients.emplace_back(commit_loop, std::cref(srv), cert, c, 1000000, std::ref(t));
            const std::size_t kill_at = 20 + rng() % 300;
            {
                std::unique_lock lk(t.m);
                t.grew.wait_for(lk, std::chrono::seconds(60),
                                [&] { return t.by_id.size() >= kill_at || !t.problems.empty(); });
            }
            t.killed = true;
            srv.signal(SIGKILL);
            EXPECT_EQ(srv.wait(), 128 + SIGKILL);
            for (auto& th : clients)
                th.join();
            std::printf("round %d: killed after %zu acknowledged commits\n", round, t.by_id.size());
        }
        EXPECT_EQ(t.problems, std::vector<std::string>{});
        ASSERT_FALSE(t.by_id.empty());
        EXPECT_GE(t.by_id.begin()->first, stored) << "an id of an earlier round given again";
        // Started again, the server counts every stored commit.
        {
            server_proc srv(dir.path);
            client cl(srv, cert);
            ASSERT_EQ(cl.line("LOGIN u0:password").substr(0, 3), "OK ");
            const long long count = count_of(cl.select_loaded("p"));
            stored = check_archive(repo, t.by_id);
            EXPECT_EQ(count, stored);
        }
    }
}

} // namespace
