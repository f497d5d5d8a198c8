// ctest-labels: tsan
#include "gather/env.hh"
#include "gather/hashing.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace vorn;
using namespace std::chrono_literals;

namespace {

// Polls a condition until it holds or the time runs out.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s)
{
    // The steady clock keeps the limit right when the system time is changed during the test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // The condition is tested before the time, so it is tried at least once even with a limit
        // of zero.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace

TEST(EnvThreads, ReadersWritersAndSaveThreadAtOnce)
{
    // The seed drives which names the readers ask for; the writers' work is the same in each run.
    unsigned seed = vorn::test::test_seed();
    test::temp_dir dir;
    gather_env env;
    env.load(dir.path().string());
    const auto hash = hash_password("shared-pw"); // hashing stays outside every lock

    // The loop ends when save_step returns false, which follows stop_saving. Until then passes run
    // while other threads change the tables.
    std::thread saver([&] {
        while (env.save_step()) {
        }
    });
    constexpr int writers = 4, per_writer = 40;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                std::string name = "u" + std::to_string(w) + "x" + std::to_string(i);
                // In a thread's function a fatal check leaves just that function, so one failing
                // writer does not stop the others.
                ASSERT_TRUE(env.create_account(name, hash, "User " + name));
                // Creating the account and setting its tier are two separate steps, so a save or a
                // reader in between may see it with tier 10. The final file must have the new
                // tier.
                gather_env::account_writer(env, name).set_tier(static_cast<std::uint32_t>(i % 5));
                if (i % 10 == 0) {
                    std::string project = "p" + std::to_string(w) + "x" + std::to_string(i);
                    ASSERT_TRUE(env.create_project(project, hash, ""));
                    gather_env::project_writer(env, project).set_description(name);
                }
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            std::mt19937 rng(seed + static_cast<unsigned>(r));
            while (!done.load()) {
                std::string name = "u" + std::to_string(rng() % writers) + "x" +
                                   std::to_string(rng() % per_writer);
                gather_env::account_reader a(env, name);
                // The name may not have been created yet, so a missing entry is fine. One that is
                // found must already have its gecos, which is set on creation.
                if (a) {
                    EXPECT_EQ(a.gecos(), "User " + name);
                }
                // Projects are not removed in this test, so each listed name must still resolve.
                // The account reader is still open here, which also tries holding both kinds of
                // handle at once.
                for (const auto& p : env.project_names())
                    EXPECT_TRUE(gather_env::project_reader(env, p));
            }
        });
    for (int w = 0; w < writers; ++w)
        threads[static_cast<std::size_t>(w)].join();
    // Set after the writers have ended, so readers overlap with all of their work, and before the
    // readers are joined, since their loops end on nothing else.
    done = true;
    for (std::size_t t = writers; t < threads.size(); ++t)
        threads[t].join();
    // Requested once no thread changes the tables any more, so the final pass covers the last of
    // the changes.
    env.stop_saving();
    saver.join();
    EXPECT_FALSE(env.final_save_failed);

    gather_env back;
    back.load(dir.path().string());
    // Root and 4 * 40 accounts make 161. Each writer makes a project at i = 0, 10, 20 and 30,
    // which makes 16.
    EXPECT_EQ(back.accounts.size(), 1u + writers * per_writer);
    EXPECT_EQ(back.projects.size(), static_cast<std::size_t>(writers * per_writer / 10));
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < per_writer; ++i) {
            std::string name = "u" + std::to_string(w) + "x" + std::to_string(i);
            gather_env::account_reader a(back, name);
            ASSERT_TRUE(a) << name;
            EXPECT_EQ(a.tier(), static_cast<std::uint32_t>(i % 5));
        }
    gather_env::project_reader p(back, "p1x10");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.description(), "u1x10");
}

TEST(EnvThreads, FailedSaveIsReportedAndRetried)
{
    test::temp_dir dir;
    gather_env env;
    env.load(dir.path().string());
    // Set before the save thread starts, so no other thread is reading it, and short enough for
    // the retry to fall well within the polling limit.
    env.save_retry_delay = 20ms;
    const auto hash = hash_password("pw-pw");
    // A directory where the writer puts its new file: opening it fails, as on a full disk.
    std::filesystem::create_directory(dir / "accounts@new");

    ::testing::internal::CaptureStderr();
    std::thread saver([&] {
        while (env.save_step()) {
        }
    });
    ASSERT_TRUE(env.create_account("ann", hash, "Ann"));
    // Waiting for the retry flags proves that a save was tried and failed. Without it the check
    // for a missing file could pass just because the thread had not run yet.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(env.save_mutex);
        return env.save_retry_flags != 0;
    }));
    EXPECT_FALSE(std::filesystem::exists(dir / "accounts"));
    // The disk has room again: the retry writes the file with no further change.
    std::filesystem::remove(dir / "accounts@new");
    EXPECT_TRUE(eventually(
        [&] { return test::read_file(dir / "accounts").find("\nann:10:") != std::string::npos; }));

    // The final save fails too: reported, and the save thread still ends normally.
    std::filesystem::create_directory(dir / "accounts@new");
    ASSERT_TRUE(env.create_account("bob", hash, "Bob"));
    // With the blocking directory back in place, bob is still unsaved when the final pass runs.
    // That pass must end the loop even though it fails, or the join would hang.
    env.stop_saving();
    saver.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(env.final_save_failed);
    EXPECT_NE(err.find("failed to save `./accounts': Failed to open passwd file."),
              std::string::npos)
        << err;
    // The failed pass leaves the earlier file whole, with ann in it and bob missing.
    EXPECT_EQ(test::read_file(dir / "accounts").find("bob"), std::string::npos);

    // The counters still show the file behind, so the next write puts bob there.
    std::filesystem::remove(dir / "accounts@new");
    // The save thread has ended, so this direct call is the one writer left, and it picks bob up
    // with no further change to the table.
    env.save_accounts();
    EXPECT_NE(test::read_file(dir / "accounts").find("\nbob:10:"), std::string::npos);
}

// Handlers that need their change on disk before they answer write beside the save thread:
// each finds its own change in the file as soon as its write returns.
TEST(EnvThreads, SavesNowBesideTheSaveThread)
{
    test::temp_dir dir;
    gather_env env;
    env.load(dir.path().string());
    const auto hash = hash_password("shared-pw");
    std::thread saver([&] {
        while (env.save_step()) {
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                std::string name = "u" + std::to_string(w) + "x" + std::to_string(i);
                ASSERT_TRUE(env.create_account(name, hash, "User"));
                // Writes from the other threads and the save thread may come in between. Each must
                // include this account, so the check below holds whichever write was last.
                env.save_accounts_now([] { ADD_FAILURE() << "undo"; });
                EXPECT_NE(test::read_file(dir / "accounts").find("\n" + name + ":10:"),
                          std::string::npos)
                    << name;
            }
        });
    for (auto& t : threads)
        t.join();
    env.stop_saving();
    saver.join();
    EXPECT_FALSE(env.final_save_failed);
}
