// A writer process is killed with SIGKILL at a random moment; every stored file it reported as
// flushed must be in the archive, intact, when the archive is opened again.
#include "helpers/archive-crash-content.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the writer for about `ms` milliseconds, kills it, and returns the names it reported.
std::vector<std::string> run_and_kill(const std::string& path, unsigned long seed, int ms)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string exe = std::string(VORN_TEST_BINARY_DIR) + "/bin/archive-crash-writer";
    std::string seed_text = std::to_string(seed);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(exe.c_str(), exe.c_str(), path.c_str(), seed_text.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    // The delay runs from the writer's "open" line, so that a slow start (sanitizer builds)
    // does not eat it.
    while (text.find('\n') == std::string::npos) {
        char c[64];
        ssize_t n = ::read(fds[0], c, sizeof c);
        if (n <= 0)
            break;
        text.append(c, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(text.substr(0, 5), "open\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    // Names written before the kill are still in the pipe.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended early";

    std::vector<std::string> names;
    std::size_t start = text.find('\n') + 1;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        names.push_back(text.substr(start, nl - start));
    return names;
}

std::vector<unsigned char> read_all(const vorn::archive& ar, const std::string& name)
{
    std::vector<unsigned char> out;
    auto r = ar.get_reader(name);
    if (!r)
        return {1, 2, 3}; // marks an absent file: no content() is this short and odd
    while (true) {
        auto [p, n] = r.do_buffer();
        if (!p)
            break;
        out.insert(out.end(), p, p + n);
    }
    return out;
}

TEST(ArchiveCrash, FlushedFilesSurviveSigkill)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    vorn::test::temp_dir dir;
    for (int round = 0; round < 4; ++round) {
        std::string path = (dir / ("r" + std::to_string(round) + ".repo")).string();
        unsigned long file_seed = rng();
        int ms = 20 + static_cast<int>(rng() % 300);
        auto names = run_and_kill(path, file_seed, ms);
        std::printf("round %d: killed after %d ms, %zu files reported\n", round, ms, names.size());
        vorn::archive ar(path.c_str(), true);
        for (std::size_t i = 0; i < names.size(); ++i) {
            ASSERT_EQ(names[i], "c" + std::to_string(i));
            ASSERT_EQ(read_all(ar, names[i]), crash_test::content(file_seed, unsigned(i)))
                << names[i];
        }
        // The file being written when the kill came is either absent or whole.
        std::string next = "c" + std::to_string(names.size());
        if (ar.get_reader(next)) {
            EXPECT_EQ(read_all(ar, next), crash_test::content(file_seed, unsigned(names.size())));
        }
    }
}

} // namespace
