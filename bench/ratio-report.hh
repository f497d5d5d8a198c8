// Prints, after the usual console report, the ratio of each benchmark to the baselines measured
// in the same run: baseline time / our time, so 1.0 is as fast as the baseline and higher is
// faster. Benchmarks are named "<case>/vorn" and their baselines "<case>/baseline" or
// "<case>/baseline-<variant>"; the ratio to "<case>/baseline" is the one held against the goal.
// A case given no_goal is reported for reference only. A benchmark run with repetitions is
// represented by the median of its repetitions, so that a busy phase of the machine that falls on
// one repetition of one side does not decide the ratio.
#pragma once

#include "bench-run.hh"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorn::bench {

inline constexpr double no_goal = std::numeric_limits<double>::quiet_NaN();

// The median of one or more times: a benchmark's repetitions, or the runs of one side.
inline double median(std::vector<double> times)
{
    const std::size_t mid = times.size() / 2;
    std::nth_element(times.begin(), times.begin() + mid, times.end());
    if (times.size() % 2 != 0)
        return times[mid];
    return (times[mid] + *std::max_element(times.begin(), times.begin() + mid)) / 2;
}

class ratio_reporter : public checked_reporter {
public:
    // goal holds for every case; case_goals gives other goals to the cases whose names start
    // with a key.
    explicit ratio_reporter(double goal, std::map<std::string, double> case_goals = {})
        : _goal(goal), _case_goals(std::move(case_goals))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        checked_reporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            double t = run.GetAdjustedRealTime();
            // "<case>/<role>" possibly followed by "/<argument>..." that belongs to the case.
            std::size_t slash = std::string::npos;
            std::string role;
            for (const char* r : {"/vorn", "/baseline"}) {
                slash = name.find(r);
                if (slash != std::string::npos) {
                    role = r + 1;
                    break;
                }
            }
            if (role.empty())
                continue;
            std::size_t end = name.find('/', slash + 1);
            std::string tag =
                name.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
            std::string key =
                name.substr(0, slash) + (end == std::string::npos ? "" : name.substr(end));
            if (role == "vorn")
                _ours[key].push_back(t);
            else
                _baseline[key][tag].push_back(t);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (smoke()) {
            std::printf("\nsmoke run: no ratios\n");
            return;
        }
        std::printf("\nratio to baseline (baseline time / our time; goal >= %.2f", _goal);
        for (const auto& [prefix, goal] : _case_goals) {
            if (std::isnan(goal))
                std::printf(", %s: none", prefix.c_str());
            else
                std::printf(", %s: >= %.2f", prefix.c_str(), goal);
        }
        std::size_t runs = 0;
        for (const auto& [key, times] : _ours)
            runs = std::max(runs, times.size());
        if (runs > 1)
            std::printf("; medians of %zu repetitions", runs);
        std::printf("):\n");
        for (const auto& [key, our_times] : _ours) {
            const double ours = median(our_times);
            auto it = _baseline.find(key);
            if (it == _baseline.end())
                continue;
            double goal = _goal;
            for (const auto& [prefix, g] : _case_goals)
                if (key.rfind(prefix, 0) == 0)
                    goal = g;
            for (const auto& [tag, base_times] : it->second) {
                double ratio = median(base_times) / ours;
                bool held = tag == "baseline" && !std::isnan(goal);
                std::printf("  %-32s vs %-22s %6.2fx  %s\n", key.c_str(), tag.c_str(), ratio,
                            !held           ? "(for reference)"
                            : ratio >= goal ? "ok"
                                            : "BELOW GOAL");
            }
        }
    }

private:
    double _goal;
    std::map<std::string, double> _case_goals;
    std::map<std::string, std::map<std::string, std::vector<double>>> _baseline;
    std::map<std::string, std::vector<double>> _ours;
};

inline int run_with_ratios(int argc, char** argv, double goal,
                           std::map<std::string, double> case_goals = {})
{
    ratio_reporter reporter(goal, std::move(case_goals));
    return run(argc, argv, reporter);
}

} // namespace vorn::bench
