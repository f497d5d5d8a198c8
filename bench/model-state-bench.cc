// Encode and decode of model-state snapshots of 10^6 and 10^7 nodes, against a hand-written
// LEB128 loop over the same numbers and bytes measured in the same run. Reports MB/s (bytes),
// nodes/s and "vs_loop", the loop's time divided by the record coder's (goal: 0.5 or more).
#include "bench-run.hh"
#include "vorn/model-state.hh"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// A stream buffer over bytes in memory that can give bytes back (the reader's one seek).
class span_buf : public std::streambuf {
public:
    // setg takes char*, hence the const_cast; no put area is set, so nothing writes through it.
    // The caller's bytes must outlive the buffer.
    span_buf(const char* p, std::size_t n)
    {
        char* b = const_cast<char*>(p);
        setg(b, b, b + n);
    }

protected:
    // Only moves relative to the current position are served, and only within the bytes; others
    // return -1 and leave the position alone. After 10 bytes read, an offset of -3 lands on 7 and
    // returns 7.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        if (dir != std::ios_base::cur || gptr() + off < eback() || gptr() + off > egptr())
            return pos_type(off_type(-1));
        gbump(static_cast<int>(off));
        return pos_type(gptr() - eback());
    }
};

// A sink that appends into a buffer reserved beforehand.
class string_sink : public std::streambuf {
public:
    explicit string_sink(std::size_t reserve) { _out.reserve(reserve); }
    std::string& str() { return _out; }

protected:
    // There is no put area and no overflow override, so only block writes reach the string; a
    // single sputc would fail.
    std::streamsize xsputn(const char* p, std::streamsize n) override
    {
        _out.append(p, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::string _out;
};

constexpr std::size_t nodes_per_edge = 64;

// A reconstruction of n nodes: chains that wander through the volume in small steps.
vorn::model_state make_state(std::size_t n)
{
    // The fixed seed gives the same state, and so the same bytes, on every run.
    std::mt19937 rng{12345};
    vorn::model_state m;
    m.commit_num = 5000;
    vorn::node_id next = 1;
    // The last edge takes the remainder: n = 1000 gives 15 edges of 64 nodes and one of 40.
    for (std::size_t done = 0; done < n; done += nodes_per_edge) {
        vorn::model_state::edge e;
        std::int32_t p[3] = {static_cast<std::int32_t>(rng() % (1u << 30)),
                             static_cast<std::int32_t>(rng() % (1u << 30)),
                             static_cast<std::int32_t>(rng() % (1u << 28))};
        for (std::size_t i = 0; i < nodes_per_edge && done + i < n; ++i) {
            // Ids run on from 1 across edges without gaps, so within an edge each differs from the
            // one before by 1.
            e.nodes.push_back(next++);
            for (auto& c : p)
                c += static_cast<std::int32_t>(rng() % 4096) - 2048;
            e.points.push_back({{p[0], p[1], p[2]}, vorn::misc_attr{0x3802u}});
        }
        m.edges.push_back(std::move(e));
    }
    m.props.push_back({1, "root=1"});
    m.logs.push_back("snapshot");
    return m;
}

struct fixture {
    vorn::model_state state;
    std::string bytes;
    std::size_t nodes;
};

// Builds the state and its saved bytes once for each n, on first request, and shares them between
// encode and decode. The reference stays valid because the cache is static and its entries are
// never removed.
const fixture& get_fixture(std::size_t n)
{
    static std::map<std::size_t, std::unique_ptr<fixture>> cache;
    auto& f = cache[n];
    if (!f) {
        f = std::make_unique<fixture>();
        f->state = make_state(n);
        f->nodes = n;
        string_sink sink(n * 8);
        f->state.save(sink);
        f->bytes = std::move(sink.str());
    }
    return *f;
}

// The hand-written loop: LEB128 bytes of the same numbers, in the same order.
inline char* put(char* out, std::uint64_t v)
{
    // Low seven bits go first, and the high bit says that more follow: 300 becomes 0xAC, then
    // 0x02.
    while (v >= 0x80) {
        *out++ = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<char>(v);
    return out;
}

// Zigzag folds the sign into the lowest bit so that small negative steps stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. Working on unsigned values keeps the shifts and wrap-around well defined.
inline std::uint32_t zz(std::uint32_t d)
{
    return (d << 1) ^ (0u - (d >> 31));
}

// Returns the number of bytes written. Nothing checks the space in out, so the caller must provide
// enough. The order of the fields has to match what save writes, since BM_encode compares the two
// byte for byte.
std::size_t loop_encode(const vorn::model_state& m, char* out)
{
    char* p = put(out, m.commit_num);
    p = put(p, m.edges.size());
    for (const auto& e : m.edges) {
        p = put(p, e.nodes.size());
        std::uint32_t prev = 0;
        for (std::size_t i = 0; i < e.nodes.size(); ++i) {
            // The first id is written as it is, later ones as zigzag differences: 65, 66 gives 65,
            // then 2.
            p = put(p, i ? zz(e.nodes[i] - prev) : e.nodes[i]);
            prev = e.nodes[i];
        }
        p = put(p, e.points.size());
        std::uint32_t last[4] = {};
        for (std::size_t i = 0; i < e.points.size(); ++i) {
            const auto& a = e.points[i];
            std::uint32_t v[4] = {static_cast<std::uint32_t>(a.ipos[0]),
                                  static_cast<std::uint32_t>(a.ipos[1]),
                                  static_cast<std::uint32_t>(a.ipos[2]), a.misc.word()};
            for (int k = 0; k < 4; ++k) {
                // In the first point the three coordinates are zigzagged and the misc word is
                // plain; later points store zigzag differences for all four. An x of 1000 then 990
                // gives 2000, then 19. The subtraction wraps modulo 2^32, which zz reads as a
                // signed step.
                std::uint32_t w = i ? v[k] - last[k] : (k < 3 ? zz(v[k]) : v[k]);
                p = put(p, i ? zz(w) : w);
                last[k] = v[k];
            }
        }
    }
    // p is captured by reference, so each text moves the same cursor on past its length and bytes.
    auto text = [&p](const std::string& t) {
        p = put(p, t.size());
        std::memcpy(p, t.data(), t.size());
        p += t.size();
    };
    p = put(p, m.logs.size());
    for (const auto& l : m.logs)
        text(l);
    p = put(p, m.props.size());
    for (const auto& pr : m.props) {
        p = put(p, pr.node);
        text(pr.text);
    }
    return static_cast<std::size_t>(p - out);
}

// Decodes every LEB128 number of the bytes; the sum keeps the work from being optimised away.
std::uint64_t loop_decode(const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    std::uint64_t sum = 0;
    // Text bytes are read as numbers too, and no nodes or strings are built, so this is the bare
    // cost of the number decoding.
    while (p < end) {
        std::uint64_t v = 0;
        unsigned shift = 0;
        unsigned char b;
        do {
            b = *p++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
        } while ((b & 0x80) && p < end);
        sum += v;
    }
    return sum;
}

// Returns the total for all rounds, not the time of one. Given the same count as the coder, the
// two totals divide directly.
template <typename F>
double seconds_of(int64_t iterations, F&& f)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < iterations; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, const char* what, const fixture& f, double coder_s,
            double loop_s)
{
    const auto it = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(f.bytes.size()) * state.iterations());
    state.counters["nodes/s"] =
        benchmark::Counter(static_cast<double>(f.nodes) * it, benchmark::Counter::kIsRate);
    state.counters["loop_MB/s"] = static_cast<double>(f.bytes.size()) * it / loop_s / 1e6;
    // Both times cover the same number of rounds: 1.2 s for the loop against 2 s for the coder
    // gives 0.6.
    state.counters["vs_loop"] = loop_s / coder_s;
    std::printf("%s %zu nodes: %zu bytes, coder %.1f MB/s, loop %.1f MB/s, ratio %.2f\n", what,
                f.nodes, f.bytes.size(), static_cast<double>(f.bytes.size()) * it / coder_s / 1e6,
                static_cast<double>(f.bytes.size()) * it / loop_s / 1e6, loop_s / coder_s);
}

void BM_encode(benchmark::State& state)
{
    // Fetched before the clock starts, so building the fixture is not timed.
    const auto& f = get_fixture(static_cast<std::size_t>(state.range(0)));
    auto t0 = std::chrono::steady_clock::now();
    string_sink sink(f.bytes.size() + 16); // reused, as the loop reuses its buffer
    for (auto _ : state) {
        // Without this each save would append to the bytes of the round before.
        sink.str().clear();
        f.state.save(sink);
        benchmark::DoNotOptimize(sink.str().data());
    }
    double coder_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<char> out(f.bytes.size() + 64);
    double loop_s = seconds_of(state.iterations(), [&] {
        std::size_t n = loop_encode(f.state, out.data());
        benchmark::DoNotOptimize(n);
    });
    // An untimed extra pass: the ratio means something only if both encoders write identical
    // bytes. The length is compared first.
    if (loop_encode(f.state, out.data()) != f.bytes.size() ||
        std::memcmp(out.data(), f.bytes.data(), f.bytes.size()) != 0)
        state.SkipWithError("the loop's bytes differ from the record's");
    report(state, "encode", f, coder_s, loop_s);
}

void BM_decode(benchmark::State& state)
{
    const auto& f = get_fixture(static_cast<std::size_t>(state.range(0)));
    vorn::model_state back;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new buffer each round puts the read position back at the first byte; it copies
        // nothing.
        span_buf in(f.bytes.data(), f.bytes.size());
        if (!back.load(in))
            state.SkipWithError("incomplete record");
        benchmark::DoNotOptimize(back.edges.data());
    }
    double coder_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double loop_s =
        seconds_of(state.iterations(), [&] { benchmark::DoNotOptimize(loop_decode(f.bytes)); });
    // back is reused by all rounds and compared once, outside both timings, so the check sees what
    // the last load left.
    if (!(back == f.state))
        state.SkipWithError("decoded snapshot differs");
    report(state, "decode", f, coder_s, loop_s);
}

BENCHMARK(BM_encode)
    ->Arg(vorn::bench::sized(1000000, 1000))
    ->Arg(vorn::bench::sized(10000000, 10000))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode)
    ->Arg(vorn::bench::sized(1000000, 1000))
    ->Arg(vorn::bench::sized(10000000, 10000))
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
