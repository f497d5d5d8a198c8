#include "vorn/print.hh"

#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The trace decides once per process whether it is on, so every case runs in a child process
// with its own environment; the child's standard error is collected through a pipe.
template <typename Body>
std::string run_child(const char* debug_value, Body body)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        if (debug_value)
            setenv("VORN_DEBUG", debug_value, 1);
        else
            unsetenv("VORN_DEBUG");
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Replaces the elapsed time of every trace line with "T" and checks its form: seconds, a dot,
// six digits of microseconds. std::regex is avoided: it warns under the sanitizer builds.
std::string mask_times(const std::string& out)
{
    std::string result;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t start = out.find('m', pos) + 1; // after the colour escape
        std::size_t end = out.find("\033[0m", start);
        if (start == 0 || end == std::string::npos)
            return result + "<bad line>";
        std::string time = out.substr(start, end - start);
        std::size_t dot = time.find('.');
        bool ok = dot != std::string::npos && dot > 0 && time.size() - dot == 7 &&
                  time.find_first_not_of("0123456789.") == std::string::npos;
        result += out.substr(pos, start - pos) + (ok ? "T" : "<bad time " + time + ">");
        std::size_t eol = out.find('\n', end);
        if (eol == std::string::npos)
            return result + "<no newline>";
        result += out.substr(end, eol + 1 - end);
        pos = eol + 1;
    }
    return result;
}

TEST(DebugPrint, SilentWithoutVariableEvenIfSetLater)
{
    std::string out = run_child(nullptr, [] {
        vorn::print("first");
        setenv("VORN_DEBUG", "1", 1);
        vorn::print("second");
    });
    EXPECT_EQ(out, "");
}

TEST(DebugPrint, OnWhenSetAndWhenEmpty)
{
    for (const char* value : {"", "1", "fps"}) {
        std::string out = run_child(value, [] { vorn::print("hello ", 42, ' ', 'x'); });
        EXPECT_EQ(out, "[\033[31m0.000000\033[0m]: hello 42 x\n") << "VORN_DEBUG=" << value;
    }
}

TEST(DebugPrint, ArgumentsWithoutSeparatorAndElapsedTime)
{
    std::string out = run_child("", [] {
        vorn::print("a");
        vorn::print(1, " dir: ", std::string_view("data"), ": ", std::string("/usr/share/vorn"));
    });
    EXPECT_EQ(out.substr(0, 23), "[\033[31m0.000000\033[0m]: a\n");
    EXPECT_EQ(mask_times(out),
              "[\033[31mT\033[0m]: a\n[\033[31mT\033[0m]: 1 dir: data: /usr/share/vorn\n");
}

TEST(DebugPrint, ThreadColoursStopAtCyan)
{
    std::string out = run_child("", [] {
        // All seven threads stay alive (a finished thread's id may be reused) and print in turn.
        std::mutex m;
        std::condition_variable cv;
        int turn = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 7; ++i)
            threads.emplace_back([&, i] {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return turn == i; });
                vorn::print("t", i);
                ++turn;
                cv.notify_all();
            });
        for (auto& t : threads)
            t.join();
        vorn::print("t0 again");
    });
    std::string expect;
    std::string plain = mask_times(out);
    for (int i = 0; i < 7; ++i)
        expect += "[\033[3" + std::to_string(1 + std::min(i, 5)) + "mT\033[0m]: t" +
                  std::to_string(i) + "\n";
    // The main thread printed nothing before, so it is the eighth thread seen: cyan as well.
    expect += "[\033[36mT\033[0m]: t0 again\n";
    EXPECT_EQ(plain, expect);
}

TEST(StrGlue, SeparatorBetweenArguments)
{
    EXPECT_EQ(vorn::str_glue("invalid reply: ", "NOPE").str(), "invalid reply: NOPE");
    EXPECT_EQ(vorn::str_glue(vorn::str_glue::sep{", "}, 1, "b", 'c').str(), "1, b, c");
    std::ostringstream out;
    vorn::print_to(out, "port ", std::uint16_t{443}, " ok") << '!';
    EXPECT_EQ(out.str(), "port 443 ok!");
}

} // namespace
