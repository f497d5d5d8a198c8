// The accept loop of the real vorn-gather process when it runs out of file descriptors: started
// with a low descriptor limit and flooded with connections, it backs off, and once the
// connections close it accepts again, serves the client that waited meanwhile, and survives a
// second flood the same way. Under a low soft limit alone it raises that limit at start.
// ctest-labels: tsan
#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"

#include <sys/resource.h>

namespace {

using namespace vorn::test;
using T = vorn::delta_type;

// A connection that is started and not waited for: once the server's accept queue is full the
// kernel stops answering, and a blocking connect would hang.
int start_connect(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback_addr(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    return fd;
}

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST(GatherAccept, BacksOffWhileDescriptorsRunOutAndAcceptsAgain)
{
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    const rlim_t limit = 48;
    // The trace shows the failed accepts.
    server_proc srv(d.path, {}, [limit] {
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::setenv("VORN_DEBUG", "", 1);
    });
    const std::string out_of_fds = "Listener: Too many open files";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("flood " + std::to_string(round));
        std::vector<int> flood;
        std::size_t before = count_of(read_file(srv.log), out_of_fds);
        bool exhausted = false;
        for (int i = 0; i < 200 && !exhausted; ++i) {
            for (int k = 0; k < 8; ++k)
                flood.push_back(start_connect(srv.port));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            exhausted = count_of(read_file(srv.log), out_of_fds) > before;
        }
        ASSERT_TRUE(exhausted) << "no failed accept after " << flood.size() << " connections";
        ASSERT_LT(flood.size(), 2 * limit) << "the accept queue is too full for one more client";
        // A client that arrives now waits in the accept queue; the flood then goes away.
        std::promise<std::string> served;
        auto result = served.get_future();
        std::thread waiter([&] {
            try {
                client c(srv, d.path / "certificate");
                std::string login = c.line("LOGIN ann:annpw");
                std::string sel;
                for (int i = 0; i < 500 && (sel = c.line("SELECT open")) == "NO no repository"; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto r = c.call(c.api.commit(
                    c.ce, T::add_edge_,
                    make_mem_file(
                        encode(edge({}, {}, {at(10.0 * round, 0, 0), at(10.0 * round + 1, 0, 0)}))),
                    static_cast<std::uint64_t>(round - 1), 0));
                served.set_value(login + "|" + sel.substr(0, 3) + "|" +
                                 (r && *r ? std::to_string(r->get().id) : error_of(r)));
            } catch (const std::exception& e) {
                served.set_value(e.what());
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let it queue up
        for (int fd : flood)
            ::close(fd);
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        waiter.join();
        EXPECT_EQ(result.get(), "OK 2:ann gecos|OK |" + std::to_string(round - 1));
        EXPECT_TRUE(srv.running());
    }
    EXPECT_EQ(count_of(read_file(srv.log), "accept err"), 0u) << "the accept loop saw an error";
}

// Started under a low soft limit of open files, the server raises it to the hard limit itself.
TEST(GatherAccept, RaisesItsOpenFileLimitAtStart)
{
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 64)
        GTEST_SKIP() << "needs a finite hard limit above 64";
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    server_proc srv(d.path, {}, [hard = mine.rlim_max] {
        rlimit r{64, hard};
        ::setrlimit(RLIMIT_NOFILE, &r);
    });
    std::ifstream in("/proc/" + std::to_string(srv.pid) + "/limits");
    std::string line, soft, hard;
    while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream(line.substr(std::strlen("Max open files"))) >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(mine.rlim_max)) << line;
    EXPECT_EQ(hard, std::to_string(mine.rlim_max)) << line;
    EXPECT_EQ(read_file(srv.log).find("open-file limit"), std::string::npos) << read_file(srv.log);
}

} // namespace
