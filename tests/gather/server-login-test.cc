// ctest-labels: tsan
// Password guessing against the real vorn-gather process over the own protocol: a burst of
// wrong passwords is slowed while other accounts from other addresses log in at once, and the
// log tells an unknown name from a wrong password no more than the answers do.
#include "vorn-test/server-fixture.hh"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vorn::test {
namespace {

using clock_type = std::chrono::steady_clock;

std::string login_line(client& c, const std::string& user_password)
{
    return c.line("LOGIN " + user_password);
}

TEST(GatherLogin, BurstIsSlowedWhileOthersLogInAtOnce)
{
    data_dir dir({{"alice", 2, "alicepw"}, {"bob", 2, "bobpw"}}, {});
    server_proc srv(dir.path, {}, [] { ::setenv("VORN_DEBUG", "1", 1); });
    const fs::path cert = dir.path / "certificate";

    // The burst: wrong passwords for alice from 127.0.0.2, each sent as soon as the one before
    // has been answered.
    constexpr int burst = 7;
    std::vector<std::string> answers(burst);
    std::vector<clock_type::time_point> sent(burst), answered(burst);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::thread attacker([&] {
        client c(srv, cert, "127.0.0.2");
        for (int i = 0; i < burst; ++i) {
            sent[i] = clock_type::now();
            answers[i] = login_line(c, "alice:guess" + std::to_string(i));
            answered[i] = clock_type::now();
            std::lock_guard lock(m);
            done = i + 1;
            cv.notify_all();
        }
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done >= 5; }));
    }

    // The free tries are spent: from now on the attacker waits. Bob, from elsewhere, does not;
    // his successes also keep his own counts at nothing.
    client bob(srv, cert, "127.0.0.3");
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
        auto t0 = clock_type::now();
        ASSERT_EQ(login_line(bob, "bob:bobpw"), "OK 2:bob gecos");
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    double p99 = ms[98];
    std::printf("bob's log-ins during the burst: median %.2f ms, p99 %.2f ms\n", ms[50], p99);
    // None of them waited a turn: the throttle's shortest wait is a second. (How fast they are
    // is not this test's business; a loaded or instrumented build is slower.)
    EXPECT_LT(p99, 1000.0);
    attacker.join();

    for (const auto& a : answers)
        EXPECT_EQ(a, "NO Authentication failure.");
    // The sixth attempt started a second after the fifth, the seventh two after the sixth.
    EXPECT_GE(answered[5] - sent[4], std::chrono::seconds(1));
    EXPECT_GE(answered[6] - sent[5], std::chrono::seconds(2));

    // An unknown name gets the same answer and the same log line as a wrong password.
    client other(srv, cert, "127.0.0.4");
    EXPECT_EQ(login_line(other, "ghost:guess-ghost"), "NO Authentication failure.");
    EXPECT_EQ(login_line(other, "bob:bobpw"), "OK 2:bob gecos");
    std::string log;
    ASSERT_TRUE(run_until(
        other.ioc,
        [&] {
            log = read_file(srv.log);
            return log.find("Authentication failure: ghost from 127.0.0.4") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << log;
    EXPECT_NE(log.find("Authentication failure: alice from 127.0.0.2"), std::string::npos);
    EXPECT_EQ(log.find("User not found"), std::string::npos);
    EXPECT_EQ(log.find("guess"), std::string::npos) << "a password reached the log";
    EXPECT_EQ(log.find("bobpw"), std::string::npos) << "a password reached the log";
}

} // namespace
} // namespace vorn::test
