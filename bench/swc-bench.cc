// SWC write and read of a 10^6-node file, in MB/s, against reading the same file with fread in
// the same run (the ratios are ours over fread's speed).
#include "bench-run.hh"
#include "vorn/swc-helper.hh"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;
const vorn::node_id node_count = vorn::bench::sized<vorn::node_id>(1000000, 1000);

// The process id in the name keeps benchmarks that run at the same time from overwriting each
// other's file.
fs::path swc_file()
{
    std::string name = "vorn-swc-bench-";
    name += std::to_string(::getpid());
    name += ".swc";
    return fs::temp_directory_path() / name;
}

double seconds_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// Reads the whole file with fread into a 64 KiB buffer; returns the seconds taken.
double fread_file(const fs::path& file)
{
    auto t0 = clk::now();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::vector<char> buf(1 << 16);
    std::size_t total = 0, n;
    // A short count still adds to the total; the loop ends when fread delivers nothing, at the end
    // of the file.
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
    return seconds_since(t0);
}

void swc_write_read(benchmark::State& state)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> coord(0, 20000);
    // One entry more than there are nodes, because ids start at 1 and index the vector directly;
    // entry 0 is never written out.
    std::vector<vorn::node_attr> attrs(node_count + 1);
    for (auto& a : attrs) {
        for (auto& c : a.ipos)
            c = vorn::node_attr::double_to_ipos(coord(rng));
        a.misc = vorn::misc_attr(rng() % 8 | vorn::misc_attr::double_to_radius(1 + rng() % 4) |
                                 (rng() % 10 == 0 ? 0x10000u : 0));
    }
    fs::path file = swc_file();
    double write_s = 0, read_s = 0, fread_s = 0;
    std::size_t nodes_read = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        {
            // The scope puts the destruction of the writer and the closing of the stream into the
            // measured time, and the file is complete before it is read. The writer is declared
            // after the stream it uses, so it is destroyed first.
            std::ofstream out(file, std::ios::binary);
            vorn::swc_output w(out);
            w.header();
            // Node 1 gets parent 0. A multiple of 7 skips one node back: 7 hangs on 5, as 6 does,
            // while 8 hangs on 7. This gives regular branches, and a parent is always written
            // before its child.
            for (vorn::node_id id = 1; id <= node_count; ++id)
                w.node(id, id == 1 ? 0 : id - 1 - (id % 7 == 0 ? 1 : 0), attrs[id]);
        }
        write_s += seconds_since(t0);

        t0 = clk::now();
        {
            std::ifstream in(file, std::ios::binary);
            vorn::swc_input r(in);
            r._ids.reserve(node_count);
            while (r.read())
                nodes_read += r._tag == vorn::swc_input::tag_node;
            // read() returns false for a failure as well as at the end of the file, so the buffer
            // state has to tell the two apart.
            if (r._buf_st != vorn::swc_input::_buf_eof)
                state.SkipWithError("read failed");
        }
        read_s += seconds_since(t0);
        // The time reported to the library is that of the read alone; write and fread appear just
        // in the counters.
        state.SetIterationTime(seconds_since(t0));
        fread_s += fread_file(file);
    }
    // The seconds are summed over all iterations, so the size is multiplied by their number too.
    double mb = static_cast<double>(fs::file_size(file)) * state.iterations() / 1e6;
    fs::remove(file);
    benchmark::DoNotOptimize(nodes_read);
    state.counters["write_MB_per_s"] = mb / write_s;
    state.counters["read_MB_per_s"] = mb / read_s;
    state.counters["fread_MB_per_s"] = mb / fread_s;
    // Bytes are equal on both sides, so the ratio of speeds is the inverse ratio of times: 0.1 s
    // for fread and 0.4 s for the write give 0.25.
    state.counters["write_ratio"] = fread_s / write_s;
    state.counters["read_ratio"] = fread_s / read_s;
}

} // namespace

BENCHMARK(swc_write_read)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
