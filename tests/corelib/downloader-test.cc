// Downloader tests against a local HTTPS server on 127.0.0.1: requests, results and progress,
// status codes, the cache and its limits, announcements, credentials.
// ctest-labels: tsan
#include "vorn-test/http-test-server.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/detail/curl-url.hh"
#include "vorn/detail/downloader-testing.hh"
#include "vorn/downloader.hh"

#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace vorn::test;
using vorn::downloader;
namespace dt = vorn::downloader_testing;

struct wait_result {
    std::error_code ec;
    int progress = -1;
    bool on_context_thread = false;
};

// Registers a wait and blocks (at most 20 s) for its completion.
wait_result wait_for(vorn::downloader& dl, running_context& rc)
{
    auto p = std::make_shared<std::promise<wait_result>>();
    auto f = p->get_future();
    std::thread::id ctx_thread = rc.thread.get_id();
    dl.async_wait([p, ctx_thread](std::error_code ec, int progress) {
        p->set_value({ec, progress, std::this_thread::get_id() == ctx_thread});
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "download wait timed out";
        return {std::make_error_code(std::errc::timed_out), -2, false};
    }
    return f.get();
}

std::string pattern_bytes(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::pair<std::string, int> take(downloader& dl)
{
    auto [sb, index] = dl.get();
    if (!sb)
        return {"<none>", index};
    return {read_all(*sb), index};
}

// Compares a taken item without printing its bytes.
::testing::AssertionResult is_item(const std::pair<std::string, int>& got, const std::string& data,
                                   int index)
{
    if (got.first == data && got.second == index)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got.first.size() << " bytes" << (got.first == "<none>" ? " (none)" : "")
           << " with index " << got.second << ", want " << data.size() << " bytes with index "
           << index;
}

TEST(DownloaderErrors, CategoriesMapLibcurlCodes)
{
    const auto& easy = vorn::curl_easy_category();
    const auto& multi = vorn::curl_multi_category();
    EXPECT_STREQ(easy.name(), "curl_easy");
    EXPECT_STREQ(multi.name(), "curl_multi");
    struct row {
        const std::error_category* cat;
        int code;
        int errno_value; // -1: stays in its own category
    } rows[] = {
        {&easy, 0, 0},          {&easy, 1, EPROTONOSUPPORT},
        {&easy, 4, EOPNOTSUPP}, {&easy, 27, ENOMEM},
        {&easy, 28, ETIMEDOUT}, {&easy, 67, EACCES},
        {&easy, 81, EAGAIN},    {&easy, 7, -1},
        {&multi, 0, 0},         {&multi, 3, ENOMEM},
        {&multi, 1, -1},
    };
    for (const auto& r : rows) {
        std::error_condition c = r.cat->default_error_condition(r.code);
        if (r.errno_value >= 0)
            EXPECT_EQ(c, std::error_condition(r.errno_value, std::generic_category())) << r.code;
        else
            EXPECT_EQ(c, std::error_condition(r.code, *r.cat)) << r.code;
    }
    EXPECT_EQ(easy.message(28), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(multi.message(3), curl_multi_strerror(CURLM_OUT_OF_MEMORY));
    EXPECT_EQ(easy.message(99999), "Unknown error");
}

TEST(DownloaderUrls, KeysAndRelativeReferences)
{
    using namespace vorn::curl_url_PRIV;
    url_keys k = parse_url("https://ann:secret@example.org:8443/r/a/1.webm?x=1#f");
    EXPECT_EQ(k.cache_key, "https://example.org:8443/r/a/1.webm?x=1#f");
    EXPECT_EQ(k.origin_key, "https://example.org:8443/");
    EXPECT_EQ(k.path, "/r/a/1.webm");
    EXPECT_EQ(k.query, "x=1");
    EXPECT_EQ(k.fragment, "f");
    EXPECT_EQ(k.user, "ann");
    EXPECT_EQ(k.password, "secret");
    EXPECT_EQ(parse_url("http://h/p").user, "");
    EXPECT_THROW(parse_url("ftp://h/p"), std::runtime_error);
    EXPECT_THROW(parse_url("not a url"), std::runtime_error);

    struct row {
        const char *p1, *p2, *ref;
    } rows[] = {
        {"/r/a/1.webm", "/r/b/2.webm", "../b/2.webm"},
        {"/r/a/1.webm", "/r/a/2.webm", "2.webm"},
        {"/r/a/1.webm", "/s/2.webm", "/s/2.webm"},
        {"/r/a/b/1.webm", "/r/x/2.webm", "../../x/2.webm"},
        {"/r/1", "/r/1", "1"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(relative_ref(r.p1, r.p2), r.ref) << r.p1 << " -> " << r.p2;
}

class Downloader : public ::testing::Test {
protected:
    test_server srv;
    running_context rc;
};

TEST_F(Downloader, FileUrlsAndFailuresAreFinishedItems)
{
    std::string bytes = pattern_bytes(10000, 1);
    srv.put("local.bin", bytes);
    {
        downloader dl(rc.ex(), "file://" + (srv.root / "local.bin").string());
        wait_result r = wait_for(dl, rc);
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.progress, 1001);
        EXPECT_TRUE(r.on_context_thread);
        EXPECT_TRUE(is_item(take(dl), bytes, 0));
        EXPECT_TRUE(is_item(take(dl), std::string("<none>"), 0));
    }
    {
        downloader dl(rc.ex(), "file://" + (srv.root / "absent.bin").string());
        wait_result r = wait_for(dl, rc);
        EXPECT_EQ(r.ec, std::make_error_code(std::io_errc::stream));
        EXPECT_EQ(r.progress, 1001);
        EXPECT_TRUE(is_item(take(dl), std::string("<none>"), 0));
    }
    EXPECT_THROW(downloader(rc.ex(), "gopher://127.0.0.1/x"), std::runtime_error);
}

TEST_F(Downloader, ListProgressOrderAndSharedCache)
{
    std::string a = pattern_bytes(300000, 2), b = pattern_bytes(5000, 3);
    srv.put("r/a.bin", a);
    srv.put("r/b.bin", b);
    downloader dl(rc.ex(),
                  std::vector<std::string>{srv.url("/hold/b/r/a.bin"), srv.url("/r/b.bin")});
    // The second file finishes first; its progress is one of two.
    wait_result r1 = wait_for(dl, rc);
    EXPECT_FALSE(r1.ec);
    EXPECT_EQ(r1.progress, 499);
    EXPECT_TRUE(is_item(take(dl), b, 1));
    srv.release("b");
    wait_result r2 = wait_for(dl, rc);
    EXPECT_EQ(r2.progress, 1001);
    EXPECT_TRUE(is_item(take(dl), a, 0));

    // A done file is served from the cache: at once, no new request.
    downloader again(rc.ex(), srv.url("/r/b.bin"));
    wait_result r3 = wait_for(again, rc);
    EXPECT_FALSE(r3.ec);
    EXPECT_EQ(r3.progress, 1001);
    EXPECT_TRUE(is_item(take(again), b, 0));
    EXPECT_EQ(srv.log().size(), 2u);
}

void wait_cached(const std::string& url)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!dt::is_cached(url) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(Downloader, TwoItemsFinishedWithoutWaitComeOutInCompletionOrder)
{
    srv.put("x", "first");
    srv.put("y", "second");
    downloader dl(rc.ex(), std::vector<std::string>{srv.url("/hold/y/y"), srv.url("/x")});
    // Both finish before the wait is stored, the second one first.
    wait_cached(srv.url("/x"));
    srv.release("y");
    wait_cached(srv.url("/hold/y/y"));
    wait_result r = wait_for(dl, rc);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.progress, 1001);
    EXPECT_TRUE(is_item(take(dl), std::string("first"), 1));
    EXPECT_TRUE(is_item(take(dl), std::string("second"), 0));
    EXPECT_TRUE(is_item(take(dl), std::string("<none>"), 0));
}

TEST_F(Downloader, OnlySuccessIsDataAndTheThreadGoesOn)
{
    srv.put("ok.bin", "payload");
    struct row {
        const char* path;
        bool ok;
    } rows[] = {
        {"/redirect/ok.bin", false}, {"/missing/ok.bin", false}, {"/busy/ok.bin", false},
        {"/nothing-here", false},    {"/ok.bin", true},
    };
    for (const auto& r : rows) {
        downloader dl(rc.ex(), srv.url(r.path));
        wait_result res = wait_for(dl, rc);
        auto got = take(dl);
        if (r.ok) {
            EXPECT_FALSE(res.ec) << r.path;
            EXPECT_EQ(got.first, "payload") << r.path;
        } else {
            EXPECT_EQ(res.ec, std::make_error_code(std::io_errc::stream)) << r.path;
            EXPECT_EQ(got.first, "<none>") << r.path;
            EXPECT_FALSE(dt::is_cached(srv.url(r.path))) << r.path;
        }
    }
    // A redirect is not followed, and a failed file is fetched again by a later request.
    downloader again(rc.ex(), srv.url("/busy/ok.bin"));
    EXPECT_TRUE(wait_for(again, rc).ec);
    auto log = srv.log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[5].path, "/busy/ok.bin");
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const log_entry& e) { return e.path == "/ok.bin"; }),
              1)
        << "the redirect was followed";
}

TEST_F(Downloader, AtMostTwoDemandedTransfersRunAtOnce)
{
    for (const char* n : {"a", "b", "c", "d"})
        srv.put(n, n);
    std::vector<std::unique_ptr<downloader>> dls;
    for (const char* n : {"a", "b", "c", "d"})
        dls.push_back(
            std::make_unique<downloader>(rc.ex(), srv.url("/hold/" + std::string(n) + "/" + n)));
    ASSERT_EQ(srv.wait_log(2).size(), 2u);
    srv.release("a");
    srv.release("b");
    srv.release("c");
    srv.release("d");
    for (auto& dl : dls)
        EXPECT_FALSE(wait_for(*dl, rc).ec);
    int max_active = 0;
    for (const auto& e : srv.log())
        max_active = std::max(max_active, e.active);
    EXPECT_EQ(srv.log().size(), 4u);
    EXPECT_EQ(max_active, 2);
}

TEST_F(Downloader, SharedTransferSurvivesItsFirstOwner)
{
    srv.put("s", "shared");
    auto first = std::make_unique<downloader>(rc.ex(), srv.url("/hold/s/s"));
    downloader second(rc.ex(), srv.url("/hold/s/s"));
    srv.wait_log(1);
    first.reset();
    srv.release("s");
    EXPECT_FALSE(wait_for(second, rc).ec);
    EXPECT_EQ(take(second).first, "shared");
    EXPECT_EQ(srv.log().size(), 1u);
}

TEST_F(Downloader, UndemandedTransferFillsTheCacheUntilAnotherIsDemanded)
{
    srv.put("u", "undemanded");
    srv.put("v", "other");
    srv.put("w", "third");
    auto dl = std::make_unique<downloader>(rc.ex(), srv.url("/hold/u/u"));
    srv.wait_log(1);
    dl.reset();
    srv.release("u");
    wait_cached(srv.url("/hold/u/u"));
    EXPECT_TRUE(dt::is_cached(srv.url("/hold/u/u")));

    // Now one that nobody wants while another is demanded: it is dropped.
    auto gone = std::make_unique<downloader>(rc.ex(), srv.url("/hold/v/v"));
    srv.wait_log(2);
    gone.reset();
    downloader wanted(rc.ex(), srv.url("/w"));
    EXPECT_FALSE(wait_for(wanted, rc).ec);
    srv.release("v");
    EXPECT_FALSE(dt::is_cached(srv.url("/hold/v/v")));
}

TEST_F(Downloader, CacheEvictsLeastRecentlyUsedUnheldFiles)
{
    dt::set_limits(2500, 2, 0);
    for (int i = 0; i < 4; ++i)
        srv.put("f" + std::to_string(i), pattern_bytes(1000, 10 + i));
    downloader held(rc.ex(), srv.url("/f0"));
    EXPECT_FALSE(wait_for(held, rc).ec);
    for (int i = 1; i < 4; ++i) {
        downloader dl(rc.ex(), srv.url("/f" + std::to_string(i)));
        EXPECT_FALSE(wait_for(dl, rc).ec);
        take(dl);
    }
    // The eviction runs at the next turn of the transfer loop.
    downloader nudge(rc.ex(), "file://" + (srv.root / "absent").string());
    wait_for(nudge, rc);
    EXPECT_LE(dt::cached_bytes(), 2500);
    EXPECT_TRUE(dt::is_cached(srv.url("/f0"))) << "held by a downloader";
    EXPECT_FALSE(dt::is_cached(srv.url("/f1")));
    EXPECT_TRUE(dt::is_cached(srv.url("/f3")));
}

TEST_F(Downloader, AnnouncesLaterFilesOfTheSameOrigin)
{
    test_server other(true);
    srv.put("r/a/1.webm", "1");
    srv.put("r/b/2.webm", "2");
    srv.put("s/2.webm", "3");
    other.put("x.webm", "4");
    downloader dl(rc.ex(),
                  std::vector<std::string>{srv.url("/r/a/1.webm"), srv.url("/r/b/2.webm?x=1"),
                                           other.url("/x.webm"), srv.url("/s/2.webm")});
    for (int progress = 0; progress >= 0 && progress != 1001;) {
        progress = wait_for(dl, rc).progress;
        while (dl.get().first)
            ;
    }
    auto log = srv.log();
    auto first = std::find_if(log.begin(), log.end(),
                              [](const log_entry& e) { return e.path == "/r/a/1.webm"; });
    ASSERT_NE(first, log.end());
    EXPECT_EQ(first->willget, (std::vector<std::string>{"../b/2.webm?x=1", "/s/2.webm"}));
    for (const auto& e : log) {
        if (e.path != "/r/a/1.webm") {
            EXPECT_TRUE(e.willget.empty()) << e.path;
        }
    }
    EXPECT_TRUE(other.log().at(0).willget.empty());
}

std::string basic(const std::string& user, const std::string& pw)
{
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + pw, out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? tbl[v & 63] : '=';
    }
    return "Basic " + out;
}

std::string with_login(const std::string& url, const std::string& login)
{
    auto p = url.find("://") + 3;
    return url.substr(0, p) + login + "@" + url.substr(p);
}

TEST_F(Downloader, RefusedLoginWaitsForNewCredentialsWithoutBlockingOthers)
{
    srv.put(".login", "ann:right");
    srv.put("secret", "classified");
    srv.put("open", "public");
    downloader dl(rc.ex(), with_login(srv.url("/auth/secret"), "ann:wrong"));
    srv.wait_log(1);
    // While the refused transfer waits, others still run.
    downloader other(rc.ex(), srv.url("/open"));
    EXPECT_FALSE(wait_for(other, rc).ec);
    EXPECT_EQ(take(other).first, "public");
    downloader::update_login(rc.ctx, "ann", "right");
    wait_result r = wait_for(dl, rc);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(take(dl).first, "classified");
    auto log = srv.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].auth, basic("ann", "wrong"));
    EXPECT_EQ(log[1].auth, basic("ann", "wrong")) << "credentials are kept per origin";
    EXPECT_EQ(log[2].auth, basic("ann", "right"));

    // The origin's credentials are now the new ones, and they go to this origin only.
    srv.put("secret2", "more");
    downloader next(rc.ex(), srv.url("/auth/secret2"));
    EXPECT_FALSE(wait_for(next, rc).ec);
    std::string local = "https://localhost:" + std::to_string(srv.port) + "/open";
    downloader elsewhere(rc.ex(), std::move(local));
    EXPECT_FALSE(wait_for(elsewhere, rc).ec);
    log = srv.log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3].auth, basic("ann", "right"));
    EXPECT_EQ(log[4].auth, "");
}

TEST_F(Downloader, UpdateQueuedBeforeARefusalIsUsedAtOnce)
{
    srv.put(".login", "bob:new");
    srv.put("s1", "one");
    srv.put("s2", "two");
    downloader first(rc.ex(), with_login(srv.url("/auth/s1"), "bob:old"));
    downloader::update_login(rc.ctx, "bob", "new");
    EXPECT_FALSE(wait_for(first, rc).ec);
    // The origin's newer credentials override those written in a later URL.
    downloader second(rc.ex(), with_login(srv.url("/auth/s2"), "bob:old"));
    EXPECT_FALSE(wait_for(second, rc).ec);
    EXPECT_EQ(take(second).first, "two");
}

TEST_F(Downloader, LoginWaitTimesOutAsAFailure)
{
    dt::set_login_timeout(std::chrono::milliseconds(200));
    srv.put(".login", "ann:right");
    srv.put("secret", "classified");
    downloader dl(rc.ex(), with_login(srv.url("/auth/secret"), "ann:wrong"));
    wait_result r = wait_for(dl, rc);
    EXPECT_EQ(r.ec, std::make_error_code(std::io_errc::stream));
    EXPECT_EQ(take(dl).first, "<none>");
}

TEST(DownloaderPlain, CredentialsAreNeverSentOverHttp)
{
    test_server plain(false);
    running_context rc;
    plain.put(".login", "ann:right");
    plain.put("secret", "classified");
    downloader dl(rc.ex(), with_login(plain.url("/auth/secret"), "ann:right"));
    wait_result r = wait_for(dl, rc);
    EXPECT_EQ(r.ec, std::make_error_code(std::io_errc::stream));
    auto log = plain.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].auth, "");
}

TEST_F(Downloader, WaitsAreOneAtATimeAndDestructionDropsThem)
{
    srv.put("h", "held");
    auto dl = std::make_unique<downloader>(rc.ex(), srv.url("/hold/h/h"));
    // Nothing has finished yet.
    EXPECT_THROW(dl->get(), std::future_error);
    std::atomic<bool> called{false};
    dl->async_wait([&called](std::error_code, int) { called = true; });
    EXPECT_THROW(dl->async_wait([](std::error_code, int) {}), std::logic_error);
    srv.wait_log(1);
    dl.reset();
    srv.release("h");
    // The file still arrives (into the cache); the dropped wait is never called.
    downloader later(rc.ex(), srv.url("/hold/h/h"));
    EXPECT_FALSE(wait_for(later, rc).ec);
    EXPECT_FALSE(called);
}

TEST_F(Downloader, PreDownloadsStartOnlyUnderTheirLimit)
{
    srv.put("p", "pre");
    downloader::when_idle(srv.url("/p"));
    // With the limit at 0 nothing starts; the thread sleeps instead of spinning.
    downloader other(rc.ex(), "file://" + (srv.root / "p").string());
    wait_for(other, rc);
    EXPECT_EQ(srv.log().size(), 0u);
    dt::set_limits(std::int64_t{1} << 30, 2, 1);
    downloader::when_idle(srv.url("/p"));
    srv.wait_log(1);
    downloader dl(rc.ex(), srv.url("/p"));
    EXPECT_FALSE(wait_for(dl, rc).ec);
    EXPECT_EQ(take(dl).first, "pre");
    EXPECT_EQ(srv.log().size(), 1u);
}

// Fails only under a sanitizer or by hanging: the context goes while a transfer waits.
TEST(DownloaderLife, ContextShutdownWithATransferRunningDoesNotHang)
{
    test_server srv;
    srv.put("z", "z");
    auto rc = std::make_unique<running_context>();
    {
        downloader dl(rc->ex(), srv.url("/hold/z/z"));
        srv.wait_log(1);
    }
    // Stops the transfer thread while the server still holds the reply.
    rc.reset();
    srv.release("z");
}

} // namespace
