// Repository archive throughput against raw LMDB doing the same work in the same run.
//
// archive_write: one stored file per transaction (4 KiB and 64 KiB, synced and buffered) against
// mdb_put of the same keys and values and mdb_txn_commit. Goal: ratio >= 0.8.
// archive_read: sequential read of a 1 GiB archive (VORN_BENCH_ARCHIVE_MIB to change) through
// reader_streambuf against memcpy from the mapped values. Goal: ratio >= 0.5.
// archive_run: a run of 10^5 small stored files (40 bytes, as commits of a long series) read in
// name order through one snapshot, against a raw LMDB cursor walk copying the same values;
// reader_streambuf per file (one read transaction each) is printed beside it. Goal: ratio >= 0.5.
#include "bench-run.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"
#include "vorn/detail/archive-format.hh"
#include "vorn/streambuf.hh"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <lmdb.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;
using namespace vorn::archive_format;
using vorn::bench::sized;

// "f12" and the like; built by appending, which keeps g++ 12's -Wrestrict quiet at -O3.
std::string numbered(const char* prefix, std::size_t i)
{
    std::string s(prefix);
    s += std::to_string(i);
    return s;
}

struct raw_env {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    explicit raw_env(const std::string& path, bool buffered)
    {
        // Opens the environment in the order LMDB requires: create the handle, set the map size,
        // then open. The size is an upper bound on what the baseline can store, since LMDB does
        // not enlarge the map by itself.
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, INITIAL_MAP_SIZE);
        // MDB_NOSUBDIR makes path the data file itself, with its lock file beside it as path plus
        // "-lock"; archive_write removes both. The buffered flags skip the sync at commit, so each
        // mode is compared with a baseline of the same mode.
        unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (buffered ? MDB_NOSYNC | MDB_NOMETASYNC : 0);
        if (mdb_env_open(env, path.c_str(), flags, 0640) != 0)
            std::abort();
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // A null name selects the main, unnamed database. The handle becomes usable by later
        // transactions only once this one has committed.
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        mdb_txn_commit(txn);
    }
    ~raw_env() { mdb_env_close(env); }
};

// The records of one stored file as the archive lays them out.
struct records {
    std::vector<std::vector<unsigned char>> keys, values;
};

// Splits data into records of at most CHUNK_PAYLOAD bytes, each value led by one flag byte.
// CHUNK_PAYLOAD + 1 bytes give two records: FLAG_MORE with a full payload at offset 0, then
// FLAG_LAST with one byte. Exactly CHUNK_PAYLOAD bytes give a single FLAG_LAST record, and so does
// empty data, because the loop body runs before its test.
records layout(const std::string& name, const std::vector<unsigned char>& data)
{
    records r;
    std::size_t off = 0;
    do {
        // The buffer starts at full size so that the name can be copied to its front and chunk_key
        // can work in place; the length it returns then trims the key. The copy is unchecked, so
        // the name must fit in KEY_BUFFER.
        std::vector<unsigned char> key(KEY_BUFFER);
        std::copy(name.begin(), name.end(), key.begin());
        key.resize(chunk_key(key.data(), name.size(), off));
        std::size_t len = std::min(CHUNK_PAYLOAD, data.size() - off);
        // The braces make a vector of one element, the flag; parentheses would ask for that many
        // zero bytes instead.
        std::vector<unsigned char> val{off + len < data.size() ? FLAG_MORE : FLAG_LAST};
        val.insert(val.end(), data.begin() + off, data.begin() + off + len);
        r.keys.push_back(std::move(key));
        r.values.push_back(std::move(val));
        off += len;
    } while (off < data.size());
    return r;
}

// Each round stores the same files through the archive and then through raw LMDB, both in new
// database files. Only the archive's time is reported as iteration time; the two sums kept across
// rounds feed the counters.
void archive_write(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool buffered = state.range(1) != 0;
    const int files = buffered ? sized(2000, 20) : sized(300, 5);
    std::vector<unsigned char> data(size);
    // The fixed seed gives the same bytes in every run.
    std::mt19937_64 rng(42);
    for (auto& c : data)
        c = static_cast<unsigned char>(rng());
    vorn::test::temp_dir dir;
    double ours = 0, raw = 0;
    int round = 0;
    for (auto _ : state) {
        std::string a = (dir / (numbered("ours", round))).string();
        std::string b = (dir / (numbered("raw", round))).string();
        ++round;
        {
            vorn::archive ar(a.c_str(), false);
            if (buffered)
                ar.begin_buffered(2);
            // The clock starts after the archive is open and is read again before it is destroyed,
            // so neither opening nor closing counts.
            auto t0 = clk::now();
            for (int i = 0; i < files; ++i) {
                auto w = ar.get_writer(numbered("f", i));
                w.write(data.data(), data.size());
                if (!w.flush())
                    state.SkipWithError("flush failed");
            }
            ours += std::chrono::duration<double>(clk::now() - t0).count();
            state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
        }
        {
            raw_env env(b, buffered);
            // All records are laid out before the clock starts, which leaves only the
            // transactions, puts and commits in the baseline's time.
            std::vector<records> recs;
            for (int i = 0; i < files; ++i)
                recs.push_back(layout(numbered("f", i), data));
            auto t0 = clk::now();
            for (const auto& r : recs) {
                MDB_txn* txn;
                mdb_txn_begin(env.env, nullptr, 0, &txn);
                for (std::size_t k = 0; k < r.keys.size(); ++k) {
                    // MDB_val holds a non-const pointer, hence the casts; mdb_put only reads the
                    // bytes behind these two.
                    MDB_val key{r.keys[k].size(), const_cast<unsigned char*>(r.keys[k].data())};
                    MDB_val val{r.values[k].size(), const_cast<unsigned char*>(r.values[k].data())};
                    mdb_put(txn, env.dbi, &key, &val, MDB_NOOVERWRITE);
                }
                mdb_txn_commit(txn);
            }
            raw += std::chrono::duration<double>(clk::now() - t0).count();
        }
        // Both sides have left their scopes and closed their files by now.
        fs::remove(a);
        fs::remove(a + "-lock");
        fs::remove(b);
        fs::remove(b + "-lock");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * files * size);
    // Both operands cover all rounds: state.iterations() counts them and ours is their summed
    // time. The counter is therefore already a rate and needs no rate flag.
    state.counters["files_per_s"] = benchmark::Counter(state.iterations() * files / ours);
    state.counters["raw_files_per_s"] = benchmark::Counter(state.iterations() * files / raw);
    state.counters["ratio"] = raw / ours; // goal >= 0.8
}

void archive_read(benchmark::State& state)
{
    const char* e = std::getenv("VORN_BENCH_ARCHIVE_MIB");
    // A smoke run uses 4 whatever the variable says. As each file is 1 MiB, the number is both the
    // file count and the size in MiB.
    const std::size_t mib = sized<std::size_t>(e ? std::strtoul(e, nullptr, 10) : 1024, 4);
    const std::size_t file_size = 1 << 20;
    vorn::test::temp_dir dir;
    std::string path = (dir / "read.repo").string();
    std::vector<unsigned char> data(file_size);
    std::mt19937_64 rng(7);
    for (auto& c : data)
        c = static_cast<unsigned char>(rng());
    {
        vorn::archive ar(path.c_str(), false);
        ar.begin_buffered(2);
        for (std::size_t i = 0; i < mib; ++i) {
            auto w = ar.get_writer(numbered("r", i));
            w.write(data.data(), data.size());
            w.flush();
        }
        // Buffering ends and the writing archive is destroyed before the file is opened again for
        // reading.
        ar.end_buffered();
    }
    std::vector<char> dest(1 << 16);
    double ours = 0, raw = 0;
    vorn::archive ar(path.c_str(), true);
    raw_env env(path, false);
    for (auto _ : state) {
        auto t0 = clk::now();
        std::size_t total = 0;
        for (std::size_t i = 0; i < mib; ++i) {
            auto sb = ar.reader_streambuf(numbered("r", i));
            std::streamsize n;
            // With a 64 KiB destination, a file of 1 MiB needs at least 16 reads that return data
            // and a last one that returns 0 and ends the loop.
            while ((n = sb->sgetn(dest.data(), static_cast<std::streamsize>(dest.size()))) > 0)
                total += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(dest.data());
        ours += std::chrono::duration<double>(clk::now() - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
        if (total != mib * file_size)
            state.SkipWithError("short read");

        // Baseline: the same values fetched by key and copied out of the map.
        t0 = clk::now();
        MDB_txn* txn;
        // One read transaction covers all files here, and the pointers mdb_get returns stay valid
        // only until it ends, so the copying happens inside it.
        mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
        std::vector<unsigned char> key(KEY_BUFFER);
        for (std::size_t i = 0; i < mib; ++i) {
            std::string name = numbered("r", i);
            std::copy(name.begin(), name.end(), key.begin());
            // The offsets step as in layout(), so each one names an existing record. The name is
            // copied into the key once per file, which relies on chunk_key leaving it in place.
            for (std::size_t off = 0; off < file_size; off += CHUNK_PAYLOAD) {
                MDB_val k{chunk_key(key.data(), name.size(), off), key.data()};
                MDB_val v;
                mdb_get(txn, env.dbi, &k, &v);
                // The first byte is the flag, not file data.
                const char* p = static_cast<const char*>(v.mv_data) + 1;
                // Copies in pieces no larger than dest: a payload of 100000 bytes goes as 65536
                // and then 34464.
                for (std::size_t done = 0; done < v.mv_size - 1; done += dest.size())
                    std::memcpy(dest.data(), p + done, std::min(dest.size(), v.mv_size - 1 - done));
            }
        }
        mdb_txn_abort(txn);
        benchmark::DoNotOptimize(dest.data());
        raw += std::chrono::duration<double>(clk::now() - t0).count();
    }
    double bytes = static_cast<double>(state.iterations()) * mib * file_size;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["memcpy_MB_per_s"] = benchmark::Counter(bytes / raw / 1e6);
    state.counters["ratio"] = raw / ours; // goal >= 0.5
}

void archive_run(benchmark::State& state)
{
    const std::size_t n = sized<std::size_t>(100000, 1000);
    vorn::test::temp_dir dir;
    std::string path = (dir / "run.repo").string();
    std::vector<std::string> names;
    {
        vorn::archive ar(path.c_str(), false);
        ar.begin_buffered(2);
        std::vector<unsigned char> data(40, 'c');
        for (std::size_t i = 0; i < n; ++i) {
            // Names that sort in the order written, as the server names its commits.
            char name[16];
            // Zero padding keeps that order: F000002 sorts before F000010, while F2 would sort
            // after F10. The largest name, F099999, takes 8 bytes with its terminator.
            std::snprintf(name, sizeof name, "F%06zu", i);
            names.push_back(name);
            auto w = ar.get_writer(name);
            w.write(data.data(), data.size());
            w.flush();
        }
        ar.end_buffered();
    }
    std::vector<char> dest(64 << 10);
    double ours = 0, raw = 0, per_file = 0;
    vorn::archive ar(path.c_str(), true);
    raw_env env(path, false);
    for (auto _ : state) {
        auto t0 = clk::now();
        std::size_t total = 0;
        {
            auto snap = ar.get_snapshot();
            for (const auto& name : names) {
                if (!snap.open(name))
                    state.SkipWithError("missing file");
                // The destination moves on with each file and wraps at 60000. The offset is at
                // most 59999, so a 4096-byte read ends by 64095, within the 65536 bytes of dest.
                total += snap.read(dest.data() + total % 60000, 4096);
            }
        }
        ours += std::chrono::duration<double>(clk::now() - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
        if (total != n * 40)
            state.SkipWithError("short read");

        t0 = clk::now();
        for (const auto& name : names) {
            // This pass is reported only as per_file_reader_ns; it enters neither the iteration
            // time nor the ratio.
            auto sb = ar.reader_streambuf(name);
            sb->sgetn(dest.data(), 4096);
        }
        per_file += std::chrono::duration<double>(clk::now() - t0).count();

        // Baseline: one read transaction, a cursor walk over the same records, values copied.
        t0 = clk::now();
        MDB_txn* txn;
        mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
        MDB_cursor* cur;
        mdb_cursor_open(txn, env.dbi, &cur);
        MDB_val k, v;
        std::size_t off = 0;
        // The cursor follows key order without looking up names, and the walk stops at the first
        // nonzero code, which is MDB_NOTFOUND after the last record.
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            std::memcpy(dest.data() + off % 60000, static_cast<const char*>(v.mv_data) + 1,
                        v.mv_size - 1);
            off += v.mv_size - 1;
        }
        // LMDB does not free the cursors of a read-only transaction when it ends, so this one is
        // closed explicitly.
        mdb_cursor_close(cur);
        mdb_txn_abort(txn);
        benchmark::DoNotOptimize(dest.data());
        raw += std::chrono::duration<double>(clk::now() - t0).count();
    }
    const double files = static_cast<double>(state.iterations()) * n;
    // For example, 0.1 s summed over 5 iterations of 100000 files is 200 ns per file.
    state.counters["ns_per_file"] = ours / files * 1e9;
    state.counters["raw_ns_per_file"] = raw / files * 1e9;
    state.counters["per_file_reader_ns"] = per_file / files * 1e9;
    state.counters["ratio"] = raw / ours; // goal >= 0.5
}

} // namespace

// The product gives four cases, with size as range(0) and buffered as range(1). The fixed
// iteration count keeps the library from choosing one by the manual time, which leaves out the
// baseline's work.
BENCHMARK(archive_write)
    ->ArgsProduct({{4096, 65536}, {0, 1}})
    ->ArgNames({"size", "buffered"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(archive_read)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(archive_run)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The ratios are only printed: a missed goal leaves the exit status at 0, while SkipWithError
    // makes it 1.
    return vorn::bench::run(argc, argv);
}
