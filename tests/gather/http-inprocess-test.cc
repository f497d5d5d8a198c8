// The HTTPS side against the server object in this process. Downloads that wait for a data
// file: the time limit (then the 404 page on the same connection, which goes on), the caps of 16
// waiting downloads per file and 256 per project (the one beyond a cap gets the 404 page at
// once), and a waiting download whose client goes away, which leaves the list so that the file's
// upload answers nobody. Uploads: a large body arrives whole, a refused upload or one whose client
// goes away mid-body leaves the old file and no temporary file, and one that fails still answers
// the downloads waiting for its file. Every change of accounts and projects answers, whatever
// kind of credentials it carries.
// ctest-labels: tsan
#include "gather/server-priv.hh"
#include "vorn-test/server-fixture.hh"

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <future>

namespace {

using namespace vorn::test;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using PRIV = vorn::gather_server::PRIV;

const std::string page_404 =
    "<!DOCTYPE html>\n<html>\n<head>\n<link rel=\"icon\" href=\"favicon.png\" "
    "type=\"image/png\">\n<meta charset=\"UTF-8\">\n<title>404 Not Found</title>\n</head><body>\n"
    "<h1>Not Found</h1>\n</body>\n</html>\n";

// The server object on a thread, with two tokens put straight into its table.
class GatherHttpInProcess : public ::testing::Test {
protected:
    // Runs f on the server's io_context thread and returns its result.
    template <class F>
    static auto on_server(F f)
    {
        std::promise<decltype(f())> p;
        auto got = p.get_future();
        boost::asio::post(priv->_io_ctx, [&] { p.set_value(f()); });
        return got.get();
    }
    static void SetUpTestSuite()
    {
        dir = new data_dir({{"ann", 2, "annpw"},
                            {"admin", 1, "adminpw"},
                            {"boss", 0, "bosspw"},
                            {"t3", 3, "t3pw"}},
                           {{"brain", 1, ""}, {"other", 1, ""}});
        priv = std::make_shared<PRIV>();
        priv->configure(dir->path.string());
        port = free_port();
        runner = new std::thread([] {
            priv->run("127.0.0.1", port);
            stopped = true;
        });
        auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
        on_server([&] {
            priv->tokens.emplace("ann-token", PRIV::token_entry{"ann", later});
            priv->tokens.emplace("admin-token", PRIV::token_entry{"admin", later});
            priv->tokens.emplace("boss-token", PRIV::token_entry{"boss", later});
            return 0;
        });
        cctx =
            new ssl::context(vorn::make_client_tls_context((dir->path / "certificate").string()));
    }
    static void TearDownTestSuite()
    {
        ::kill(::getpid(), SIGTERM); // caught by the server's stop signal: a forced stop
        // A server whose thread is stuck (a handler that never returns) ends the program
        // instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!stopped) {
            std::fprintf(stderr, "the server's thread did not stop\n");
            std::_Exit(1);
        }
        runner->join();
        delete runner;
        priv.reset();
        delete cctx;
        delete dir;
    }

    static std::size_t waiting(const std::string& project, const std::string& file)
    {
        return on_server([&] { return priv->wanted.waiting(project, file); });
    }
    static std::size_t waiting_in(const std::string& project)
    {
        return on_server([&] { return priv->wanted.waiting_in(project); });
    }
    // Waits until pred holds (the server works on another thread); false after 20 seconds.
    static bool eventually(const std::function<bool()>& pred)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // One HTTPS connection; requests are written at once, answers read with a time limit.
    struct conn {
        boost::asio::io_context ioc;
        ssl::stream<tcp::socket> s;
        boost::beast::flat_buffer buf;

        // TLS 1.2 has no tickets after the handshake, so that nothing unread is left when the
        // client closes (which would make its end send a reset instead of a plain close).
        explicit conn(bool tls12 = false) : s(ioc, *cctx)
        {
            if (tls12)
                SSL_set_max_proto_version(s.native_handle(), TLS1_2_VERSION);
            SSL_set_tlsext_host_name(s.native_handle(), "localhost");
            s.set_verify_callback(ssl::host_name_verification("localhost"));
            s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
            s.handshake(ssl::stream_base::client);
        }
        void send(http::verb verb, const std::string& target, const std::string& token,
                  const std::string& body = {})
        {
            send_with(verb, target, http::field::authorization, "Bearer " + token, body);
        }
        // A request whose credentials are the given field.
        void send_with(http::verb verb, const std::string& target, http::field f,
                       const std::string& value, const std::string& body)
        {
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "localhost");
            req.set(f, value);
            req.body() = body;
            req.prepare_payload();
            http::write(s, req);
        }
        // The answer, or nothing when none came within the limit.
        std::optional<http::response<http::string_body>>
        answer(std::chrono::seconds limit = std::chrono::seconds(10))
        {
            http::response<http::string_body> res;
            bool done = false;
            error_code err;
            http::async_read(s, buf, res, [&](const error_code& ec, std::size_t) {
                err = ec;
                done = true;
            });
            if (!finished_within(limit, done) || err)
                return std::nullopt;
            return res;
        }
        void drop() { s.next_layer().close(); }
        void send_raw(const std::string& bytes)
        {
            boost::asio::write(s, boost::asio::buffer(bytes));
        }
        // Whether the server closes the connection within the limit, sending nothing more.
        bool closed_within(std::chrono::seconds limit)
        {
            char c;
            bool done = false;
            error_code err;
            s.async_read_some(boost::asio::buffer(&c, 1), [&](const error_code& ec, std::size_t) {
                err = ec;
                done = true;
            });
            return finished_within(limit, done) && err;
        }
        // Runs the read just started until it is done or the limit has passed; a read still
        // pending then is cancelled.
        bool finished_within(std::chrono::seconds limit, const bool& done)
        {
            ioc.restart();
            ioc.run_for(limit);
            if (done)
                return true;
            s.next_layer().cancel();
            ioc.restart();
            ioc.run();
            return false;
        }
    };

    static data_dir* dir;
    static std::shared_ptr<PRIV> priv;
    static std::uint16_t port;
    static std::thread* runner;
    static std::atomic<bool> stopped;
    static ssl::context* cctx;
};

data_dir* GatherHttpInProcess::dir = nullptr;
std::shared_ptr<PRIV> GatherHttpInProcess::priv;
std::uint16_t GatherHttpInProcess::port = 0;
std::thread* GatherHttpInProcess::runner = nullptr;
std::atomic<bool> GatherHttpInProcess::stopped{false};
ssl::context* GatherHttpInProcess::cctx = nullptr;

TEST_F(GatherHttpInProcess, TheTimeLimitAnswersWithTheNotFoundPageAndTheConnectionGoesOn)
{
    auto limit = std::chrono::milliseconds(300);
    on_server([&] { return priv->wanted.park_limit = limit; });
    conn c;
    auto t0 = std::chrono::steady_clock::now();
    c.send(http::verb::get, "/api/data/brain/t/late.bin", "ann-token");
    auto res = c.answer();
    ASSERT_TRUE(res);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, limit);
    EXPECT_EQ(res->result_int(), 404);
    EXPECT_EQ(res->body(), page_404);
    EXPECT_EQ(waiting("brain", "t/late.bin"), 0u);
    // Still listed as wanted; the same connection serves the next request.
    EXPECT_TRUE(on_server([] { return priv->wanted.listed("brain", "t/late.bin"); }));
    c.send(http::verb::put, "/api/data/brain/t/late.bin", "admin-token", "now here");
    auto put = c.answer();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body(), "ok");
    c.send(http::verb::get, "/api/data/brain/t/late.bin", "ann-token");
    auto got = c.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result_int(), 200);
    EXPECT_EQ(got->body(), "now here");
    on_server([] { return priv->wanted.park_limit = std::chrono::minutes(2); });
}

TEST_F(GatherHttpInProcess, CapsPerFileAndPerProjectAnswerTheNotFoundPageAtOnce)
{
    ASSERT_EQ(on_server([] { return priv->wanted.park_per_file; }), 16u);
    ASSERT_EQ(on_server([] { return priv->wanted.park_per_project; }), 256u);
    auto file = [](int i) { return "cap/f" + std::to_string(i) + ".bin"; };
    std::vector<std::unique_ptr<conn>> parked;
    auto park = [&](int f) {
        parked.push_back(std::make_unique<conn>());
        parked.back()->send(http::verb::get, "/api/data/brain/" + file(f), "ann-token");
    };
    auto refused = [&](const std::string& project, const std::string& f) {
        conn c;
        c.send(http::verb::get, "/api/data/" + project + "/" + f, "ann-token");
        auto res = c.answer();
        ASSERT_TRUE(res) << f;
        EXPECT_EQ(res->result_int(), 404) << f;
        EXPECT_EQ(res->body(), page_404) << f;
    };

    for (int i = 0; i < 16; ++i)
        park(0);
    ASSERT_TRUE(eventually([&] { return waiting("brain", file(0)) == 16; }));
    refused("brain", file(0));
    EXPECT_EQ(waiting("brain", file(0)), 16u);

    for (int f = 1; f < 16; ++f)
        for (int i = 0; i < 16; ++i)
            park(f);
    ASSERT_TRUE(eventually([&] { return waiting_in("brain") == 256; }));
    refused("brain", file(16));
    EXPECT_EQ(waiting("brain", file(16)), 0u);
    // The cap is per project: another project still parks.
    conn elsewhere;
    elsewhere.send(http::verb::get, "/api/data/other/cap/f0.bin", "ann-token");
    EXPECT_TRUE(eventually([&] { return waiting("other", "cap/f0.bin") == 1; }));

    // Every client goes away: the waiting lists empty without any upload.
    for (auto& c : parked)
        c->drop();
    elsewhere.drop();
    EXPECT_TRUE(eventually([&] { return waiting_in("brain") == 0 && waiting_in("other") == 0; }));
    // Room again.
    park(0);
    EXPECT_TRUE(eventually([&] { return waiting("brain", file(0)) == 1; }));
    parked.back()->drop();
    EXPECT_TRUE(eventually([&] { return waiting("brain", file(0)) == 0; }));
}

TEST_F(GatherHttpInProcess, AClosedConnectionLeavesTheListAndTheUploadAnswersNobody)
{
    // One client just closes its socket, one says goodbye in TLS first (as curl does).
    conn gone(true), polite(true), stays;
    for (conn* c : {&gone, &polite, &stays})
        c->send(http::verb::get, "/api/data/brain/g/gone.bin", "ann-token");
    ASSERT_TRUE(eventually([] { return waiting("brain", "g/gone.bin") == 3; }));
    gone.drop();
    ASSERT_TRUE(eventually([] { return waiting("brain", "g/gone.bin") == 2; }));
    // The close_notify goes out; the answer to it never comes.
    polite.s.async_shutdown([](const error_code&) {});
    polite.ioc.restart();
    polite.ioc.run_for(std::chrono::milliseconds(100));
    polite.drop();
    ASSERT_TRUE(eventually([] { return waiting("brain", "g/gone.bin") == 1; }));

    conn up;
    up.send(http::verb::put, "/api/data/brain/g/gone.bin", "admin-token", "arrived");
    auto put = up.answer();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body(), "ok");
    auto got = stays.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result_int(), 200);
    EXPECT_EQ(got->body(), "arrived");
    EXPECT_EQ(waiting("brain", "g/gone.bin"), 0u);
    EXPECT_EQ(read_file(dir->path / "DATA" / "brain" / "g" / "gone.bin"), "arrived");
    // Only the answered connection was ever written to: the server goes on serving.
    EXPECT_TRUE(on_server([] { return priv->wanted.listed("brain", "g/gone.bin"); }));
}

// An upload that fails still answers the downloads waiting for its file, with what is there,
// long before their time limit: here a file where a directory should be, the 500 page.
TEST_F(GatherHttpInProcess, AFailedUploadAnswersTheWaitingDownloadsAtOnce)
{
    // A file where the upload needs a directory.
    fs::create_directories(dir->path / "DATA" / "brain");
    std::ofstream(dir->path / "DATA" / "brain" / "blocked") << "a file";
    conn waiter;
    waiter.send(http::verb::get, "/api/data/brain/blocked/f.bin", "ann-token");
    ASSERT_TRUE(eventually([] { return waiting("brain", "blocked/f.bin") == 1; }));
    conn up;
    up.send(http::verb::put, "/api/data/brain/blocked/f.bin", "admin-token", "data");
    auto put = up.answer();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->result_int(), 500);
    EXPECT_NE(put->body().find("Not a directory"), std::string::npos) << put->body();
    auto got = waiter.answer();
    ASSERT_TRUE(got) << "still waiting";
    EXPECT_EQ(got->result_int(), 500);
    EXPECT_NE(got->body().find("<title>500 Internal Server Error</title>"), std::string::npos);
    EXPECT_EQ(waiting("brain", "blocked/f.bin"), 0u);
}

std::vector<std::string> temporary_files(const fs::path& top)
{
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.path().filename().string().find(".part") != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

TEST_F(GatherHttpInProcess, UploadsArriveWholeOrLeaveNothing)
{
    fs::path data = dir->path / "DATA";
    // Larger than several pieces of the upload's spool, with an odd tail.
    std::uint32_t seed = 20261226;
    std::printf("seed %u\n", seed);
    std::string body(13u * 1024 * 1024 + 12345, '\0');
    std::uint32_t x = seed;
    for (auto& ch : body) {
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
    }
    conn c;
    c.send(http::verb::put, "/api/data/brain/u/big.bin", "admin-token", body);
    auto put = c.answer();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body(), "ok");
    EXPECT_TRUE(read_file(data / "brain" / "u" / "big.bin") == body);

    // Refused uploads: answered from the header, their bodies never read, so that each answer
    // ends its connection.
    struct row {
        const char* target;
        const char* token;
        unsigned status;
    } rows[] = {{"/api/data/brain/u/big.bin", "ann-token", 401},
                {"/api/data/nope/u/big.bin", "admin-token", 500},
                {"/api/data/brain/../accounts", "admin-token", 500},
                {"/api/catalog/brain/x", "ann-token", 401}};
    for (const auto& r : rows) {
        conn refused;
        refused.send(http::verb::put, r.target, r.token, "replacement");
        auto res = refused.answer();
        ASSERT_TRUE(res) << r.target;
        EXPECT_EQ(res->result_int(), r.status) << r.target;
        EXPECT_FALSE(res->keep_alive()) << r.target;
        EXPECT_FALSE(refused.answer()) << r.target; // closed
        EXPECT_EQ(temporary_files(data), std::vector<std::string>{}) << r.target;
    }
    EXPECT_TRUE(read_file(data / "brain" / "u" / "big.bin") == body);

    // A client that stops in the middle of the body.
    {
        conn quitter;
        std::string head = "PUT /api/data/brain/u/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                           "Authorization: Bearer admin-token\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        boost::asio::write(quitter.s, boost::asio::buffer(head));
        boost::asio::write(quitter.s, boost::asio::buffer(body.data(), body.size() / 2));
        quitter.drop();
    }
    EXPECT_TRUE(eventually([&] { return temporary_files(data).empty(); }));
    EXPECT_TRUE(read_file(data / "brain" / "u" / "big.bin") == body);
    // The server still answers.
    c.send(http::verb::get, "/api/data/brain/u/big.bin", "ann-token");
    auto got = c.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body().size(), body.size());
}

// The credentials of a change are checked (for HTTP Basic on the pool) before it takes the locks
// of the accounts or projects; each kind answers, twice in a row, and the server goes on.
TEST_F(GatherHttpInProcess, ChangesAnswerWithEveryKindOfCredentials)
{
    const std::pair<http::field, std::string> credentials[] = {
        {http::field::authorization, "Basic Ym9zczpib3NzcHc="}, // boss:bosspw
        {http::field::authorization, "Bearer boss-token"},
        {http::field::cookie, "token=boss-token"},
    };
    struct change {
        http::verb verb;
        const char* target;
        std::string body;
        unsigned status;
    };
    int n = 0;
    for (const auto& [field, value] : credentials) {
        conn c;
        for (int round = 0; round < 2; ++round) {
            ++n;
            const change changes[] = {
                {http::verb::post, "/api/chtier", "t3:3\n", 200},
                {http::verb::post, "/api/chstage", "other:1\n", 200},
                {http::verb::post, "/api/register", "reg" + std::to_string(n) + ":regpw\nR", 200},
                {http::verb::put, "/api/catalog/made/d", "made " + std::to_string(n), 200},
            };
            for (const auto& ch : changes) {
                c.send_with(ch.verb, ch.target, field, value, ch.body);
                auto res = c.answer();
                ASSERT_TRUE(res) << value << " " << ch.target;
                EXPECT_EQ(res->result_int(), ch.status) << value << " " << ch.target;
            }
            EXPECT_EQ(read_file(dir->path / "DATA" / "made.catalog"), "made " + std::to_string(n));
        }
        EXPECT_EQ(
            on_server([] { return vorn::gather_env::account_reader(*priv->env, "t3").tier(); }),
            3u);
    }
    // Another client is served.
    conn other;
    other.send(http::verb::get, "/api/pending/brain", "admin-token");
    auto res = other.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
}

// A request's header and its body must each arrive within their time limits, counted from when
// the server begins to wait for them; a connection whose requests keep coming stays however long
// it lasts, also beyond the limit of its handshake.
TEST_F(GatherHttpInProcess, RequestsMustArriveWithinTheirTimeLimits)
{
    const auto limit = std::chrono::milliseconds(300);
    on_server([&] {
        priv->handshake_limit = limit;
        priv->header_limit = limit;
        priv->body_limit = std::chrono::minutes(1);
        return 0;
    });
    conn busy;
    busy.send(http::verb::put, "/api/data/brain/limits/a.bin", "admin-token", "here");
    ASSERT_TRUE(busy.answer());
    // Requests every 100 ms for over a second: each gets its own limit.
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1200)) {
        busy.send(http::verb::get, "/api/data/brain/limits/a.bin", "ann-token");
        auto res = busy.answer();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), "here");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Then idle: closed once the header's limit runs out.
    EXPECT_TRUE(busy.closed_within(std::chrono::seconds(5)));

    // A header begun and never ended.
    conn partial;
    partial.send_raw("GET /api/data/brain/limits/a.bin HTTP/1.1\r\nHost: loc");
    EXPECT_TRUE(partial.closed_within(std::chrono::seconds(5)));

    // A body that took longer than the header's limit (it has the longer limit of bodies), then
    // an idle connection: the shorter limit of the next header holds again.
    conn slow;
    const std::string head = "PUT /api/data/brain/limits/b.bin HTTP/1.1\r\nHost: localhost\r\n"
                             "Authorization: Bearer admin-token\r\nContent-Length: 8\r\n\r\n";
    slow.send_raw(head + "abcd");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    slow.send_raw("efgh");
    auto stored = slow.answer();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body(), "ok");
    auto idle = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_within(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - idle, std::chrono::seconds(5));

    // A body that stops half way, with the body's limit short too.
    on_server([&] { return priv->body_limit = limit; });
    conn stalled;
    stalled.send_raw(head + "abcd");
    EXPECT_TRUE(stalled.closed_within(std::chrono::seconds(5)));
    on_server([] {
        priv->handshake_limit = std::chrono::seconds(30);
        priv->header_limit = std::chrono::seconds(30);
        priv->body_limit = std::chrono::minutes(15);
        return 0;
    });
}

} // namespace
