// vorn-repo-copy: commits copied per second (decode, encode and store each) against raw LMDB
// writes of the same bytes under the same keys with MDB_NOSYNC, in the same run.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "repo-copy/copy-archive.hh"
#include "vorn/archive.hh"
#include "vorn/delta.hh"
#include "vorn/utility.hh"

#include <filesystem>
#include <lmdb.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
const std::uint32_t commit_count = vorn::bench::sized(2000u, 50u);

// The process id keeps concurrent runs apart, and the same name gives the same path throughout a
// run, which lets main() find the files again.
fs::path temp(const char* what)
{
    return fs::temp_directory_path() /
           ("vorn-repo-copy-bench-" + std::to_string(::getpid()) + "-" + what);
}

// The source archive and, for the baseline, each commit's bytes.
const std::vector<std::string>& source_commits()
{
    // The first call also writes the "in" archive, which copy_vorn reads; later calls only return
    // the bytes.
    static const std::vector<std::string> commits = [] {
        std::vector<std::string> v;
        vorn::archive ar(temp("in").c_str(), false);
        ar.begin_buffered(2);
        std::mt19937 rng(4);
        for (std::uint32_t i = 0; i < commit_count; i++) {
            // The fourth value advances by the 40 nodes each commit holds: 1000, 1040, 1080 and so
            // on.
            vorn::commit_info ci{i, "bench", 1'700'000'000'000ull + i, 1000 + i * 40,
                                 vorn::delta_type::add_edge_};
            vorn::delta<vorn::delta_type::add_edge_> d;
            for (int k = 0; k < 40; k++) {
                vorn::node_attr a;
                a.ipos = {static_cast<std::int32_t>(rng() % 100000),
                          static_cast<std::int32_t>(rng() % 100000),
                          static_cast<std::int32_t>(rng() % 100000)};
                d.nodes.push_back(a);
            }
            std::stringbuf b;
            // The commit's header comes first and its delta follows in the same buffer; together
            // they form one stored value.
            ci.save(b);
            vorn::delta_traits<void, vorn::delta_type::add_edge_>::save(d, b);
            v.push_back(b.str());
            char key[32];
            auto w = ar.get_writer(vorn::to_string_lex(key, i));
            w.write(v.back().data(), v.back().size());
            w.flush();
        }
        ar.end_buffered();
        return v;
    }();
    return commits;
}

void copy_vorn(benchmark::State& state)
{
    // Called for the archive it writes, ahead of the loop so that building it is not timed.
    source_commits();
    for (auto _ : state) {
        // Each iteration must start without the previous output or its lock file; the removal is
        // kept out of the time.
        state.PauseTiming();
        fs::path out = temp("out");
        fs::remove(out);
        fs::remove(out.string() + "-lock");
        state.ResumeTiming();
        std::ostringstream err;
        vorn::repo_copy::copy_archive(0, temp("in").c_str(), out.c_str(), err);
    }
    // The total over all iterations, which kIsRate divides by time: 5 iterations of 2000 commits
    // count as 10000.
    state.counters["commits_per_s"] = benchmark::Counter(
        static_cast<double>(commit_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void copy_baseline(benchmark::State& state)
{
    const auto& commits = source_commits();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path out = temp("raw");
        // With last round's file still there, MDB_NOOVERWRITE would refuse every key and the loop
        // would store nothing.
        fs::remove(out);
        fs::remove(out.string() + "-lock");
        state.ResumeTiming();
        MDB_env* env;
        mdb_env_create(&env);
        // LMDB's default map is only 10 MiB, and puts fail once the map is full, so it is raised
        // to 1 GiB before the environment opens.
        mdb_env_set_mapsize(env, std::size_t(1) << 30);
        mdb_env_open(env, out.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0640);
        for (std::uint32_t i = 0; i < commit_count; i++) {
            MDB_txn* txn;
            MDB_dbi dbi;
            // One transaction per commit, so the baseline pays LMDB's commit cost 2000 times in a
            // full run instead of once.
            mdb_txn_begin(env, nullptr, 0, &txn);
            mdb_dbi_open(txn, nullptr, 0, &dbi);
            char key[32];
            auto k = vorn::to_string_lex(key, i);
            // MDB_val takes a non-const pointer, but this mdb_put only reads through it.
            MDB_val kv{k.size(), const_cast<char*>(k.data())};
            MDB_val dv{commits[i].size(), const_cast<char*>(commits[i].data())};
            mdb_put(txn, dbi, &kv, &dv, MDB_NOOVERWRITE);
            mdb_txn_commit(txn);
        }
        // The forced flush overrides MDB_NOSYNC, so the data reaches the disk once, within the
        // measured time.
        mdb_env_sync(env, 1);
        mdb_env_close(env);
    }
    state.counters["commits_per_s"] = benchmark::Counter(
        static_cast<double>(commit_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(copy_vorn)->Name("copy/vorn")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_baseline)->Name("copy/baseline")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The copy also decodes and encodes, so the goal is 0.3: a baseline of 30 ms allows it 100 ms.
    int rc = vorn::bench::run_with_ratios(argc, argv, 0.3);
    for (const char* f : {"in", "out", "raw"}) {
        // The error_code overloads do not throw on a failed removal, so rc is still returned.
        std::error_code ec;
        fs::remove(temp(f), ec);
        fs::remove(temp(f).string() + "-lock", ec);
    }
    return rc;
}
