// The registry of loaded projects, with the server object in this process: several sessions
// that select a project whose load is under way start no second load; a failed load is logged
// once, leaves every session with "no repository", and the next selection by an administrator
// loads the project again; all sessions then share the one loaded model.
//
// The loads are held up by filling every thread of the server's pool with a task that waits,
// so that all selections arrive while the load is queued.
// ctest-labels: tsan
#include "gather/model.hh"
#include "gather/server-priv.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace vorn::test;
using PRIV = vorn::gather_server::PRIV;

// Runs f on the server's io_context thread and gives its result.
template <class F>
auto on_io(PRIV& p, F f)
{
    std::promise<decltype(f())> done;
    auto got = done.get_future();
    boost::asio::post(p._io_ctx, [&] { done.set_value(f()); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return got.get();
}

// Occupies every thread of the pool until released.
class pool_block {
public:
    explicit pool_block(PRIV& p)
    {
        unsigned n = std::thread::hardware_concurrency();
        threads = n ? n : 4;
        for (unsigned i = 0; i < threads; ++i)
            boost::asio::post(p.pool, [this] {
                std::unique_lock<std::mutex> lck(m);
                ++waiting;
                cv.notify_all();
                cv.wait(lck, [this] { return released; });
                ++left;
                cv.notify_all();
            });
        std::unique_lock<std::mutex> lck(m);
        cv.wait(lck, [this] { return waiting == threads; });
    }
    // Returns once every task has let go of its thread (and of this object).
    ~pool_block()
    {
        release();
        std::unique_lock<std::mutex> lck(m);
        cv.wait(lck, [this] { return left == threads; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lck(m);
        released = true;
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    unsigned threads = 0;
    unsigned waiting = 0;
    unsigned left = 0;
    bool released = false;
};

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

bool eventually(const std::function<bool()>& pred)
{
    for (int i = 0; i < 2000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string chain_body(double x)
{
    return encode(edge({}, {}, {at(x, 0, 0), at(x + 1, 0, 0)}));
}

TEST(GatherRegistry, OneLoadAtATimeAndAFailedLoadIsRetried)
{
    const std::vector<account> users = {
        {"admin0", 1, "pw0"}, {"admin1", 1, "pw1"}, {"admin2", 1, "pw2"},
        {"admin3", 1, "pw3"}, {"ann", 2, "annpw"},
    };
    data_dir d(users, {{"late", 1, ""}});
    const fs::path archive = d.path / "REPO" / "late.repo";
    std::ofstream(archive) << "not an archive"; // the load at start-up fails
    auto priv = std::make_shared<PRIV>();
    priv->configure(d.path.string());
    std::uint16_t port = free_port();
    std::thread runner([&] { priv->run("127.0.0.1", port); });
    const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ASSERT_TRUE(eventually([&] { return accepts(port); }));
    auto settled = [&] { return on_io(*priv, [&] { return priv->registry.loading().empty(); }); };
    ASSERT_TRUE(eventually(settled));
    ASSERT_FALSE(on_io(*priv, [&] { return priv->registry.count("late") > 0; }));

    std::vector<std::unique_ptr<client>> clients;
    for (const auto& u : users) {
        clients.push_back(std::make_unique<client>(ep, d.path / "certificate"));
        ASSERT_EQ(clients.back()->line("LOGIN " + u.name + ":" + u.password).substr(0, 3), "OK ");
    }
    // Every session selects at once, from its own thread.
    auto select_all = [&] {
        std::vector<std::string> got(clients.size());
        std::vector<std::thread> ts;
        for (std::size_t i = 0; i < clients.size(); ++i)
            ts.emplace_back([&, i] { got[i] = clients[i]->line("SELECT late"); });
        for (auto& t : ts)
            t.join();
        return got;
    };
    const std::vector<std::string> none(users.size(), "NO no repository");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a load that fails" : "the load after the archive was mended");
        if (round == 1)
            fs::remove(archive); // a missing archive loads as a new, empty one
        ::testing::internal::CaptureStderr();
        {
            pool_block block(*priv);
            EXPECT_EQ(select_all(), none);
            EXPECT_EQ(select_all(), none) << "selected again while the load waits";
            auto [loading, registered] = on_io(*priv, [&] {
                return std::make_pair(priv->registry.loading(), priv->registry.count("late"));
            });
            EXPECT_EQ(loading, std::unordered_set<std::string>{"late"});
            EXPECT_EQ(registered, 0u);
        }
        EXPECT_TRUE(eventually(settled));
        // Wait for the snapshot job as well, so that everything the load printed is caught.
        if (round == 1) {
            EXPECT_TRUE(eventually([&] {
                return on_io(*priv, [&] {
                    auto it = priv->registry.find("late");
                    return it != priv->registry.end() && static_cast<bool>(it->second.state);
                });
            }));
        }
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(log, "failed to load repo `late'"), round == 0 ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "failed to add repo"), 0u) << log;
        if (round == 0) {
            // The failure leaves no session waiting: each is told there is no repository.
            EXPECT_EQ(select_all(), none);
            EXPECT_TRUE(eventually(settled)); // the loads those selections queued end too
        }
    }

    // Every session now works on the one loaded model.
    std::vector<std::string> sel = select_all();
    for (const auto& s : sel)
        EXPECT_TRUE(s.starts_with("OK 1:1:0:") || s.starts_with("OK 2:1:0:")) << s;
    ASSERT_EQ(clients[1]->line("COMMIT 1025:0:0", chain_body(10)), "OK 1:0:0");
    ASSERT_EQ(clients[4]->line("COMMIT 1025:1:0", chain_body(50)), "OK 3:1:0");
    std::string first = clients[0]->raw("GET.COMMIT 0").second;
    EXPECT_FALSE(first.empty());
    for (auto& c : clients) {
        EXPECT_EQ(c->raw("GET.COMMIT 0").second, first);
        EXPECT_EQ(c->raw("GET.COMMIT 1").first, "OK");
    }
    auto counts = on_io(*priv, [&] {
        auto& e = priv->registry.at("late");
        return std::make_pair(e.model->num_commits(), priv->registry.loading().size());
    });
    EXPECT_EQ(counts, std::make_pair(std::uint32_t{2}, std::size_t{0}));

    clients.clear();
    ::kill(::getpid(), SIGTERM); // caught by the server's stop signal: a forced stop
    runner.join();
}

} // namespace
