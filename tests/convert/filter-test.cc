// ctest-labels: tsan
// The external encoder command: the exchange through its pipes, every failure of its answer,
// and that no process of the command outlives a call.
#include "convert/savewebm-filter.hh"
#include "convert/savewebm.hh"
#include "vorn-test/temp-dir.hh"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using vorn::convert::cube_enc_opts;
using vorn::convert::savewebm_filter;

namespace {

cube_enc_opts with_filter(std::string cmd)
{
    cube_enc_opts o;
    o.filter = std::move(cmd);
    return o;
}

// Runs the command on a small 8-bit cube; the error text, empty on success.
std::string run(const std::string& cmd, std::string* answer = nullptr, unsigned w = 4,
                unsigned h = 3, int d = 2)
{
    std::vector<unsigned char> v(std::size_t{w} * h * static_cast<unsigned>(d), 7);
    std::ostringstream out;
    try {
        savewebm_filter(out, v.data(), w, h, d, with_filter(cmd));
    } catch (const std::exception& e) {
        if (answer)
            *answer = out.str();
        return e.what();
    }
    if (answer)
        *answer = out.str();
    return {};
}

// True while a process of that id exists and is not a zombie.
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(FilterCommand, WordsAndOnlyThePresentOptions)
{
    auto o = with_filter("enc 'a b'");
    EXPECT_EQ(vorn::convert::filter_command(o), (std::vector<std::string>{"enc", "a b"}));
    o.cq_level = 30;
    o.threads = 4;
    EXPECT_EQ(vorn::convert::filter_command(o),
              (std::vector<std::string>{"enc", "a b", "--cq-level=30", "--threads=4"}));
}

TEST(FilterCommand, AnswersTable)
{
    struct row {
        std::string cmd, error, answer;
    };
    // Every command reads its input first, as an encoder does.
    const std::string drain = "cat >/dev/null; ";
    const row rows[] = {
        {drain + "printf '12\\n0123456789ab'", "", "0123456789ab"},
        {drain + "printf '  +12 bytes follow\\n0123456789ab'", "", "0123456789ab"},
        {drain + "printf '12\\n0123456789a'", "error validate chk", "0123456789a"},
        {drain + "printf '12\\n0123456789abc'", "error validate chk", "0123456789abc"},
        {drain + "printf -- '-1\\n'", "error validate chk", ""},
        {drain + "printf 'twelve\\n0123456789ab'", "error parse chk", ""},
        {drain + "printf '\\n'", "error parse chk", ""},
        {drain + "true", "error read chk", ""},
        {drain + "printf '12\\n0123456789ab'; exit 1", "retcode nonzero", "0123456789ab"},
        {drain + "printf '12\\n0123456789ab'; kill -9 $$", "retcode nonzero", "0123456789ab"},
        // A runaway answer: reading stops one byte past the count.
        {drain + "echo 4; yes", "error validate chk", "y\ny\ny"},
    };
    for (const auto& r : rows) {
        std::string answer;
        EXPECT_EQ(run("sh -c \"" + r.cmd + "\"", &answer), r.error) << r.cmd;
        EXPECT_EQ(answer, r.answer) << r.cmd;
    }
    EXPECT_EQ(run("/nonexistent/encoder"), "failed to launch");
    EXPECT_EQ(run("   "), "failed to launch");
}

// The command gets a raw NRRD file of the voxels as they are (16-bit ones not companded) and
// only the options that are present.
TEST(FilterCommand, CommandSeesNrrdAndPresentOptions)
{
    vorn::test::temp_dir dir;
    const std::string in = (dir / "in").string(), args = (dir / "args").string();
    const unsigned w = 3, h = 2, d = 2;
    std::vector<unsigned short> v = {0, 1, 1024, 4096, 65535, 300, 7, 8, 9, 10, 40000, 2};
    const auto before = v;
    auto o = with_filter("sh -c 'printf \"%s\\n\" \"$@\" >" + args + "; cat >" + in +
                         "; printf \"4\\nwebm\"' sh");
    o.cq_level = 30;
    o.threads = 4;
    auto file = vorn::convert::savewebm_mem(v.data(), w, h, d, o);
    EXPECT_EQ(v, before);
    EXPECT_EQ(file.size(), 4u);
    EXPECT_EQ(vorn::test::read_file(args), "--cq-level=30\n--threads=4\n");
    const std::string header = "NRRD0004\n"
                               "# convert temp file\n"
                               "# Created by Vorn 1.1.0.11\n"
                               "type: uint16\n"
                               "encoding: raw\n"
                               "dimension: 3\n"
                               "sizes: 3 2 2\n"
                               "space: right-anterior-superior\n"
                               "space directions: (1,0,0) (0,1,0) (0,0,1)\n"
                               "endian: little\n"
                               "\n";
    std::string body(reinterpret_cast<const char*>(before.data()), before.size() * 2);
    EXPECT_EQ(vorn::test::read_file(in), header + body);

    unsigned char none = 0;
    std::ostringstream out;
    savewebm_filter(out, &none, 5, 4, 0, with_filter("sh -c 'cat >" + in + "; echo 0'"));
    auto text = vorn::test::read_file(in);
    EXPECT_NE(text.find("type: uint8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sizes: 5 4 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

// Both directions carry more than a pipe holds: the answer is written before the input is read.
TEST(FilterCommand, AnswerBeforeReadingDoesNotDeadlock)
{
    const std::string cmd =
        "python3 -c \"import sys; o = sys.stdout.buffer; o.write(b'1048576\\n' + b'x' * 1048576); "
        "o.flush(); sys.stdin.buffer.read()\"";
    std::string answer;
    EXPECT_EQ(run(cmd, &answer, 1024, 512, 2), "");
    EXPECT_EQ(answer, std::string(1048576, 'x'));
}

// A command that stops reading makes the write fail instead of ending this process by SIGPIPE.
TEST(FilterCommand, CommandThatStopsReadingFailsTheWrite)
{
    auto err = run("sh -c 'echo 0'", nullptr, 1024, 1024, 4);
    EXPECT_TRUE(err == "Failed to write body." || err == "Failed to write header.") << err;
}

TEST(FilterCommand, NoProcessOutlivesTheCall)
{
    vorn::test::temp_dir dir;
    const std::string pidfile = (dir / "pid").string();
    for (const std::string tail : {"printf '0\\n'", "printf 'bad\\n'"}) {
        std::string cmd = "sh -c 'sleep 1000 >/dev/null </dev/null & echo $! >" + pidfile +
                          "; cat >/dev/null; " + tail + "'";
        run(cmd);
        pid_t pid = std::stoi(vorn::test::read_file(pidfile));
        ASSERT_GT(pid, 1);
        // The kill is synchronous for the group, but a killed process may take a moment to go.
        bool gone = false;
        for (int i = 0; i < 2000 && !(gone = !alive(pid)); ++i)
            std::this_thread::yield();
        for (int i = 0; i < 1000 && !gone; ++i) {
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr); // bounded poll, up to 1 s
            gone = !alive(pid);
        }
        EXPECT_TRUE(gone) << tail;
    }
}

TEST(FilterCommand, EightThreadsAtOnce)
{
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                std::string answer;
                std::string want = "thread" + std::to_string(t);
                std::string err =
                    run("sh -c 'cat >/dev/null; printf \"7\\n" + want + "\"'", &answer, 64, 64, 3);
                if (err.empty() && answer == want)
                    ++ok;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok.load(), 32);
}

} // namespace
