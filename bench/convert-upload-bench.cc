// The converter's HTTPS uploads: 64-MiB data PUTs through its client, on its kept-alive
// connection, against `curl -T` of the same bytes to the same real vorn-gather in the same run.
// Each stored file is checked against the bytes sent.
#include "bench-run.hh"
#include "convert/nethelper.hh"
#include "gather-util.hh"
#include "ratio-report.hh"
#include "vorn-test/run-tool.hh"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using vorn::bench::sized;
using vorn::convert::network_helper;

const std::size_t body_size = sized<std::size_t>(64u << 20, 1u << 20);
const int rounds = sized(4, 1);

struct world {
    vorn::test::temp_dir data; // first: removed once the server has ended
    vorn::test::temp_dir scratch;
    fs::path dir = data.path();
    std::uint16_t port = vorn::test::free_port();
    pid_t pid = -1;
    std::string bytes = vorn::test::random_bytes(body_size, 11);
    vorn::mem_file body = vorn::test::make_mem_file(bytes, false);
    fs::path body_file = scratch.path() / "body.bin";
    boost::asio::io_context ioc;
    std::optional<network_helper> client;

    world()
    {
        vorn_bench::make_data_dir(dir);
        std::ofstream(dir / "accounts") << vorn_bench::entry_line("up", 1, "up-pw");
        std::ofstream(dir / "projects") << "# List of projects:: name:stage:secret:description\n";
        vorn::test::write_file(body_file, bytes);
        pid = vorn_bench::start_gather_listening(VORN_GATHER_BIN, dir, port);
        vorn::convert::ServerArgs a;
        a.user = "up";
        a.password = "up-pw";
        a.host = "localhost";
        a.port = port;
        a.certificate = (dir / "certificate").string();
        client.emplace(ioc.get_executor(), a);
        // The catalog makes the project that the data goes into.
        std::string answer;
        if (put("/api/catalog/upload/bench", vorn::test::make_mem_file("# bench\n"), &answer) !=
            200)
            throw std::runtime_error("catalog refused: " + answer);
    }
    ~world()
    {
        client.reset();
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
    }

    // One PUT through the client, run to its answer; its status.
    unsigned put(const std::string& target, vorn::mem_file f, std::string* answer = nullptr)
    {
        auto s = std::make_shared<network_helper::session>();
        s->step = "upload";
        s->with_body = true;
        s->body = std::move(f);
        s->req_file.method(http::verb::put);
        s->req_file.target(target);
        unsigned status = 0;
        s->on_text = [&](std::string&& b, const network_helper::response_header& h) {
            status = h.result_int();
            if (answer)
                *answer = std::move(b);
        };
        boost::asio::post(ioc, [this, s] { client->submit(s, ioc.get_executor()); });
        s.reset();
        ioc.restart();
        ioc.run();
        return status;
    }

    // Whether the server stored exactly the bytes sent under the name.
    bool stored(const std::string& name) const
    {
        return vorn::test::read_file(dir / "DATA" / "upload" / name) == bytes;
    }

    static world& get()
    {
        static world w;
        return w;
    }
};

void upload_vorn(benchmark::State& state)
{
    world& w = world::get();
    for (auto _ : state)
        if (w.put("/api/data/upload/vorn.bin", w.body) != 200)
            return state.SkipWithError("upload refused");
    if (!w.stored("vorn.bin"))
        return state.SkipWithError("stored file differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
    state.counters["connections"] = static_cast<double>(w.client->counts().connections);
}

void upload_baseline(benchmark::State& state)
{
    world& w = world::get();
    std::string url = "https://localhost:" + std::to_string(w.port) + "/api/data/upload/curl.bin";
    for (auto _ : state)
        // Without "Expect: 100-continue", which the server does not answer: curl would wait a
        // second for it before sending the body.
        vorn::test::tool_output(
            "curl", {"-sS", "--fail", "-H", "Expect:", "-T", w.body_file.string(), "--cacert",
                     (w.dir / "certificate").string(), "-u", "up:up-pw", "-o", "/dev/null", url});
    if (!w.stored("curl.bin"))
        return state.SkipWithError("stored file differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

} // namespace

BENCHMARK(upload_vorn)
    ->Name("put64m/vorn")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds);
BENCHMARK(upload_baseline)
    ->Name("put64m/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.8);
}
