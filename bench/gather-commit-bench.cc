// The server model's commit path, repository load and snapshot, each against a baseline
// measured in the same run.
//
// commit: small add_edge_ commits through decode, preparation, the clash check, the synced
// archive write and application, against raw LMDB writing the same bytes in one synced
// transaction per commit. Goal: ratio >= 0.7. commit_window: the same with 1,000 unseen
// overlapping commits to check each time (the clash loop's cost).
// load: replaying an archive of VORN_BENCH_LOAD_COMMITS commits (10^6) against reading the same
// entries' bytes. dump: the snapshot of a model of VORN_BENCH_DUMP_NODES nodes (10^7), with the
// time the model's mutex is held against the total (goal: locked_s <= 0.010). dump_commits:
// small commits on a fixed schedule during that snapshot, their p99 against their p99 without
// one (goal: p99_ratio <= 1.5), and the merge of 5,000 commits' changes after a snapshot.
#include "bench-run.hh"
#include "gather/model.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/delta.hh"
#include "vorn/detail/archive-format.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <lmdb.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;
using namespace vorn;
using vorn::bench::sized;
using vorn::test::make_mem_file;

// The count set in the environment, else `fallback`; `tiny` in a smoke run.
std::size_t env_count(const char* name, std::size_t fallback, std::size_t tiny)
{
    const char* e = std::getenv(name);
    return sized<std::size_t>(e ? std::strtoull(e, nullptr, 10) : fallback, tiny);
}

node_attr at(double x, double y, double z)
{
    return node_attr{
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        misc_attr{}};
}

// A chain of three new nodes from (x, y, z) along x.
std::string edge_bytes(double x, double y, double z = 0)
{
    delta<delta_type::add_edge_> d{{}, {}, {at(x, y, z), at(x + 1, y, z), at(x + 2, y, z)}};
    std::stringbuf sb;
    delta_traits<void, delta_type::add_edge_>::save(d, sb);
    return sb.str();
}

struct raw_env {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    explicit raw_env(const std::string& path)
    {
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, archive_format::INITIAL_MAP_SIZE);
        if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0640) != 0)
            std::abort();
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        mdb_txn_commit(txn);
    }
    ~raw_env() { mdb_env_close(env); }

    // One stored entry, laid out as one chunk, in one synced transaction.
    void put(std::uint32_t i, const std::string& bytes)
    {
        char name[32];
        auto n = to_string_lex(name, i);
        unsigned char key[archive_format::KEY_BUFFER];
        std::copy(n.begin(), n.end(), key);
        MDB_val k{archive_format::chunk_key(key, n.size(), 0), key};
        std::string value(1, static_cast<char>(archive_format::FLAG_LAST));
        value += bytes;
        MDB_val v{value.size(), value.data()};
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
        mdb_txn_commit(txn);
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One commit as the COMMIT job runs it; false unless accepted.
bool commit_one(gather_model& m, const std::string& bytes, const commit_history& h)
{
    gather_model::pending_commit pc(m, 1025, make_mem_file(bytes));
    if (!m.prepare(pc).first)
        return false;
    return std::get<0>(m.apply(pc, "bench", h)) != 0;
}

commit_history up_to_date(const gather_model& m)
{
    commit_history h;
    h._base = m.num_commits();
    return h;
}

void run_commits(benchmark::State& state, std::size_t unseen)
{
    const int n = sized(300, 10);
    vorn::test::temp_dir dir;
    std::vector<double> lat, raw_lat;
    double ours = 0, raw = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string a = (dir / ("m" + std::to_string(round))).string();
        const std::string b = (dir / ("r" + std::to_string(round))).string();
        ++round;
        {
            gather_model m(a);
            // Commits of other clients that the committer has not seen, all where it works:
            // their boxes overlap its commits', but no end point comes within reach (they lie
            // 4.0 below). The committer holds its own commits.
            {
                m.get_archive()->begin_buffered(2);
                for (std::size_t k = 0; k < unseen; ++k)
                    commit_one(m, edge_bytes(static_cast<double>(k % 3), 0, 0), up_to_date(m));
                m.get_archive()->end_buffered();
            }
            commit_history mine;
            mine._base = m.num_commits() - static_cast<std::uint32_t>(unseen);
            std::vector<std::string> bodies;
            for (int i = 0; i < n; ++i)
                bodies.push_back(edge_bytes(static_cast<double>(i % 3), 0, 4));
            auto t0 = clk::now();
            for (int i = 0; i < n; ++i) {
                const auto s = clk::now();
                const std::uint32_t id = m.num_commits();
                if (!commit_one(m, bodies[static_cast<std::size_t>(i)],
                                unseen ? mine : up_to_date(m)))
                    state.SkipWithError("commit refused");
                mine._sparse.push_front(id);
                lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - s).count());
            }
            ours += std::chrono::duration<double>(clk::now() - t0).count();
        }
        {
            raw_env env(b);
            std::vector<std::string> stored;
            for (int i = 0; i < n; ++i) {
                commit_info info{static_cast<std::uint32_t>(i), "bench", 0,
                                 static_cast<node_id>(1 + 3 * i), delta_type::add_edge_};
                std::stringbuf sb;
                info.save(sb);
                stored.push_back(sb.str() + edge_bytes(i % 3, 0, 4));
            }
            auto t0 = clk::now();
            for (int i = 0; i < n; ++i) {
                const auto s = clk::now();
                env.put(static_cast<std::uint32_t>(i), stored[static_cast<std::size_t>(i)]);
                raw_lat.push_back(
                    std::chrono::duration<double, std::micro>(clk::now() - s).count());
            }
            raw += std::chrono::duration<double>(clk::now() - t0).count();
        }
        for (const auto& p : {a, b}) {
            fs::remove(p);
            fs::remove(p + "-lock");
        }
    }
    const double total = static_cast<double>(state.iterations()) * n;
    state.counters["commits_per_s"] = total / ours;
    state.counters["raw_per_s"] = total / raw;
    state.counters["p50_us"] = percentile(lat, 0.5);
    state.counters["p99_us"] = percentile(lat, 0.99);
    state.counters["raw_p50_us"] = percentile(raw_lat, 0.5);
    state.counters["raw_p99_us"] = percentile(raw_lat, 0.99);
    state.counters["ratio"] = raw / ours; // goal >= 0.7
}

void commit(benchmark::State& state)
{
    run_commits(state, 0);
}

void commit_window(benchmark::State& state)
{
    run_commits(state, sized(1000, 50));
}

long peak_rss_mib()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

void load(benchmark::State& state)
{
    const std::size_t n = env_count("VORN_BENCH_LOAD_COMMITS", 1000000, 2000);
    vorn::test::temp_dir dir;
    const std::string path = (dir / "load.repo").string();
    std::size_t nodes = 0;
    {
        archive a(path.c_str(), false);
        a.begin_buffered(2);
        node_id next = 1;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string body =
                edge_bytes(static_cast<double>(i % 1000) * 4, static_cast<double>(i / 1000) * 4);
            commit_info info{static_cast<std::uint32_t>(i), "bench", 0, next,
                             delta_type::add_edge_};
            std::stringbuf sb;
            info.save(sb);
            const std::string bytes = sb.str() + body;
            char name[32];
            auto w = a.get_writer(to_string_lex(name, static_cast<std::uint32_t>(i)));
            w.write(bytes.data(), bytes.size());
            w.flush();
            next += 3;
            nodes += 3;
        }
        a.end_buffered();
    }
    double ours = 0, raw = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        {
            gather_model m(path);
            if (m.num_commits() != n)
                state.SkipWithError("short load");
            ours += std::chrono::duration<double>(clk::now() - t0).count();
            state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_mib());
        }
        // Baseline: the same entries' bytes read in the same order.
        t0 = clk::now();
        {
            archive a(path.c_str(), true);
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < n; ++i) {
                char name[32];
                auto rd = a.get_reader(to_string_lex(name, static_cast<std::uint32_t>(i)));
                for (auto [p, k] = rd.do_buffer(); p; std::tie(p, k) = rd.do_buffer())
                    bytes += k;
            }
            benchmark::DoNotOptimize(bytes);
        }
        raw += std::chrono::duration<double>(clk::now() - t0).count();
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["commits_per_s"] = it * static_cast<double>(n) / ours;
    state.counters["nodes_per_s"] = it * static_cast<double>(nodes) / ours;
    state.counters["ratio"] = raw / ours;
}

// Fills m with chains of 1,000 nodes, about n nodes in all, replayed without being stored.
bool fill_chains(gather_model& m, std::size_t n)
{
    const std::size_t chain = 1000;
    for (std::size_t done = 0; done < n; done += chain) {
        delta<delta_type::add_edge_> d;
        for (std::size_t k = 0; k < chain; ++k)
            d.nodes.push_back(at(static_cast<double>(k), static_cast<double>(done / chain), 0));
        std::stringbuf sb;
        delta_traits<void, delta_type::add_edge_>::save(d, sb);
        std::stringbuf in(sb.str());
        std::unique_lock<std::mutex> none;
        if (!m.prepare_delta(1025, none, in))
            return false;
        m.apply_modifications();
    }
    return true;
}

void dump(benchmark::State& state)
{
    const std::size_t n = env_count("VORN_BENCH_DUMP_NODES", 10000000, 10000);
    gather_model m;
    if (!fill_chains(m, n))
        state.SkipWithError("refused");
    double held = 0, total = 0, base = 0;
    for (auto _ : state) {
        // A second thread waits for the mutex over and over; its longest wait is the time the
        // snapshot held it.
        std::atomic<bool> done{false};
        double longest = 0;
        std::thread probe([&] {
            while (!done.load()) {
                const auto s = clk::now();
                m.mutex().lock();
                m.mutex().unlock();
                longest = std::max(longest, std::chrono::duration<double>(clk::now() - s).count());
            }
        });
        const auto t0 = clk::now();
        std::unique_lock<std::mutex> lk(m.mutex(), std::defer_lock);
        mem_file f = m.dump(lk);
        total += std::chrono::duration<double>(clk::now() - t0).count();
        done = true;
        probe.join();
        held += longest;
        benchmark::DoNotOptimize(f.size());
        // Baseline: copying every node's attributes once.
        const auto t1 = clk::now();
        std::vector<node_attr> copy;
        copy.reserve(m.nodes().size());
        for (const auto& [id, rec] : m.nodes())
            copy.push_back(rec.attr);
        benchmark::DoNotOptimize(copy.data());
        base += std::chrono::duration<double>(clk::now() - t1).count();
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["locked_s"] = held / it;
    state.counters["total_s"] = total / it;
    state.counters["locked_share"] = held / total;
    state.counters["ratio"] = base / total;
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_mib());
}

// The body of small commit k: a new chain of its own, away from every other.
std::string small_commit(std::uint32_t k)
{
    return edge_bytes(static_cast<double>(k % 1000) * 10, 20000 + static_cast<double>(k / 1000));
}

// Small commits through the whole commit path on a schedule fixed in advance, `rate` per
// second, until stop is set; each one's latency (µs) from its scheduled time goes to lat, so
// that a commit held up delays those scheduled behind it too.
void commit_on_schedule(gather_model& m, double rate, const std::atomic<bool>& stop,
                        std::vector<double>& lat, std::uint32_t& k, bool& ok)
{
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = clk::now();
    for (std::uint64_t i = 0; ok && !stop.load(); ++i) {
        const auto due =
            start + std::chrono::duration_cast<clk::duration>(period * static_cast<double>(i));
        const std::string body = small_commit(k++);
        std::this_thread::sleep_until(due);
        ok = commit_one(m, body, up_to_date(m));
        lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - due).count());
    }
}

// Commits during the snapshot of a model of VORN_BENCH_DUMP_NODES nodes: one thread commits
// small add_edge_ deltas (decode, preparation, check, archive write without the sync,
// application) on a fixed schedule of VORN_BENCH_DUMP_COMMIT_RATE per second (2,000) while the
// snapshot runs; their p99 against the p99 of the same schedule without a snapshot, run just
// before for base_s. Goal: p99_ratio (during / without) <= 1.5. merge_ms: the merge of what
// 5,000 commits changed during a freeze (about a snapshot's worth at 1,000 commits per second).
void dump_commits(benchmark::State& state)
{
    const std::size_t n = env_count("VORN_BENCH_DUMP_NODES", 10000000, 10000);
    const double rate = static_cast<double>(env_count("VORN_BENCH_DUMP_COMMIT_RATE", 2000, 2000));
    const double base_s = sized(3.0, 0.05);
    const int merged_commits = sized(5000, 50);
    vorn::test::temp_dir dir;
    gather_model m((dir / "d.repo").string());
    if (!fill_chains(m, n))
        state.SkipWithError("refused");
    m.get_archive()->begin_buffered(2);
    std::vector<double> base_lat, lat;
    double merge = 0, dump_s = 0;
    std::uint32_t k = 0;
    bool ok = true;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread without([&] { commit_on_schedule(m, rate, stop, base_lat, k, ok); });
        std::this_thread::sleep_for(std::chrono::duration<double>(base_s));
        stop = true;
        without.join();

        stop = false;
        std::thread during([&] { commit_on_schedule(m, rate, stop, lat, k, ok); });
        const auto t0 = clk::now();
        std::unique_lock<std::mutex> lk(m.mutex(), std::defer_lock);
        mem_file f = m.dump(lk);
        dump_s += std::chrono::duration<double>(clk::now() - t0).count();
        stop = true;
        during.join();
        benchmark::DoNotOptimize(f.size());

        gather_model::table_freeze frozen(m, lk);
        for (int i = 0; i < merged_commits && ok; ++i)
            ok = commit_one(m, small_commit(k++), up_to_date(m));
        const auto t1 = clk::now();
        frozen.end();
        merge += std::chrono::duration<double>(clk::now() - t1).count();
    }
    if (!ok)
        state.SkipWithError("commit refused");
    const double it = static_cast<double>(state.iterations());
    const double p99 = percentile(lat, 0.99), base_p99 = percentile(base_lat, 0.99);
    state.counters["p99_us"] = p99;
    state.counters["base_p99_us"] = base_p99;
    state.counters["p99_ratio"] = p99 / base_p99; // goal <= 1.5
    state.counters["max_us"] = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
    state.counters["base_max_us"] =
        base_lat.empty() ? 0 : *std::max_element(base_lat.begin(), base_lat.end());
    state.counters["commits"] = static_cast<double>(lat.size()) / it;
    state.counters["dump_s"] = dump_s / it;
    state.counters["merge_ms"] = 1000 * merge / it;
}

} // namespace

BENCHMARK(commit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(commit_window)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(load)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(dump)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(dump_commits)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
