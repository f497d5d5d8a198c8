// Record decoding: a differenced vector of 10^6 node attributes read through the memory-file
// stream buffer, against a tight hand-written LEB128 loop over the same bytes.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/record-shapes.hh"
#include "vorn/record.hh"
#include "vorn/streambuf.hh"

#include <cstring>
#include <random>
#include <sstream>

namespace {

using node_attr = vorn::test::attr;

// One field list serves both save_record and load_record, so the two directions cannot drift
// apart; changing it also changes the bytes that baseline() parses by hand.
struct node_list {
    std::vector<node_attr> nodes;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(vorn::differenced(r.nodes));
    }
};

const std::size_t node_count = vorn::bench::sized<std::size_t>(1000000, 1000);

// A traced neuron: small steps between neighbours, a few jumps.
const std::string& encoded()
{
    // Built once, before either benchmark's timed loop, and from a fixed seed, so both sides
    // decode the same bytes.
    static const std::string bytes = [] {
        std::mt19937 gen(42);
        node_list list;
        node_attr a{1000000, 2000000, 3000000, 0x3802};
        for (std::size_t i = 0; i < node_count; ++i) {
            // The remainder 0..4000 is cast to signed before the shift to -2000..2000. Zigzagged,
            // such a step is at most 4000 and fits in two LEB128 bytes.
            a.x += static_cast<std::int32_t>(gen() % 4001) - 2000;
            a.y += static_cast<std::int32_t>(gen() % 4001) - 2000;
            a.z += static_cast<std::int32_t>(gen() % 801) - 400;
            if (gen() % 100 == 0)
                a.misc = static_cast<std::uint32_t>(gen()) & 0x1ffff;
            list.nodes.push_back(a);
        }
        std::stringbuf sb;
        vorn::save_record(list, sb);
        return sb.str();
    }();
    return bytes;
}

vorn::mem_file as_mem_file(const std::string& bytes)
{
    return vorn::test::make_mem_file(bytes, false);
}

// Low seven bits come first, and a set high bit means another byte follows: 0xAC 0x02 gives 44 +
// (2 << 7) = 300. Advances p past the value, which must be complete.
inline std::uint32_t leb(const unsigned char*& p)
{
    std::uint32_t v = 0;
    unsigned shift = 0;
    unsigned char b;
    do {
        b = *p++;
        v |= static_cast<std::uint32_t>(b & 0x7f) << shift;
        shift += 7;
    } while (b & 0x80);
    return v;
}

// Even codes are non-negative, odd ones negative: 4 gives 2, and 3 gives 1 ^ 0xffffffff, which is
// -2 as a signed value.
inline std::uint32_t unzigzag(std::uint32_t u)
{
    return (u >> 1) ^ (0u - (u & 1u));
}

void baseline(benchmark::State& state)
{
    const std::string& bytes = encoded();
    std::vector<node_attr> nodes;
    for (auto _ : state) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        std::uint32_t n = leb(p);
        nodes.resize(n);
        // Unsigned sums, so adding a negative difference wraps modulo 2^32 to the right result.
        std::uint32_t x = 0, y = 0, z = 0, m = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            // The first node holds whole values, its misc without zigzag; later nodes hold
            // differences, where misc needs zigzag too because it can fall.
            if (i == 0) {
                x = unzigzag(leb(p));
                y = unzigzag(leb(p));
                z = unzigzag(leb(p));
                m = leb(p);
            } else {
                x += unzigzag(leb(p));
                y += unzigzag(leb(p));
                z += unzigzag(leb(p));
                m += unzigzag(leb(p));
            }
            nodes[i] = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                        static_cast<std::int32_t>(z), m};
        }
        benchmark::DoNotOptimize(nodes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * node_count));
}

void vorn_decode(benchmark::State& state)
{
    vorn::mem_file file = as_mem_file(encoded());
    // Kept across iterations like the baseline's vector, so neither side has to start from a new
    // vector each time.
    node_list list;
    for (auto _ : state) {
        // Each iteration needs a new buffer that reads from the start; file itself stays for the
        // next one.
        auto sb = vorn::make_streambuf(vorn::mem_file(file));
        if (!vorn::load_record(list, *sb) || list.nodes.size() != node_count)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(list.nodes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * node_count));
}

BENCHMARK(baseline)->Name("decode_node_list/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(vorn_decode)->Name("decode_node_list/vorn")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // At 0.5 the record decoder may take up to twice the time of the hand-written loop.
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
