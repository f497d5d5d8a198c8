// How every benchmark program runs: the command line, the smoke mode, the run and its exit
// status.
//
// With --smoke a program runs each of its workloads on tiny sizes, once or a few times, with all
// its checks: 'make test' runs every benchmark that way, so that each keeps building, running
// and getting its results right. The times of a smoke run mean nothing.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vorn::bench {

// True in a smoke run. Read from the process's command line rather than from main's arguments,
// because the benchmarks are registered, with their sizes, before main runs.
inline bool smoke()
{
    static const bool on = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0'))
            if (arg == "--smoke")
                return true;
        return false;
    }();
    return on;
}

// `full` in a measuring run, `tiny` in a smoke run.
template <typename T>
T sized(T full, T tiny)
{
    return smoke() ? tiny : full;
}

// The console report, noting whether a benchmark failed (SkipWithError).
class checked_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            _failed = _failed || run.error_occurred;
    }

    bool failed() const { return _failed; }

private:
    bool _failed = false;
};

// Runs the registered benchmarks with Google Benchmark's flags from the command line; a smoke run
// gives every case without iterations of its own the shortest minimum time (a flag on the
// command line still wins). Returns 1 when a benchmark failed or the command line holds
// anything else.
inline int run(int argc, char** argv, checked_reporter& reporter)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") != 0)
            args.push_back(argv[i]);
    static char shortest[] = "--benchmark_min_time=0.001";
    if (smoke())
        args.insert(args.begin() + 1, shortest);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed())
        std::fprintf(stderr, "a benchmark failed\n");
    return reporter.failed() ? 1 : 0;
}

// The command line with Google Benchmark's random interleaving of repetitions turned on ahead of
// the given flags, so that one given there still wins: for benchmarks whose rows run repetitions
// long enough that a busy phase of the machine would otherwise fall on one side only.
inline std::vector<char*> interleaved(int argc, char** argv)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    return args;
}

inline int run(int argc, char** argv)
{
    checked_reporter reporter;
    return run(argc, argv, reporter);
}

// For a program that draws: without a display it runs itself again under xvfb-run and returns
// only when that fails (1); with one it returns 0 and the caller goes on.
inline int display_or_xvfb(int argc, char** argv)
{
    if (std::getenv("DISPLAY") || std::getenv("VORN_BENCH_XVFB"))
        return 0;
    ::setenv("VORN_BENCH_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
}

} // namespace vorn::bench
