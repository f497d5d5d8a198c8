// Prints, after the usual console report, the ratio of each benchmark to the baselines measured
// in the same run: baseline time / our time, so 1.0 is as fast as the baseline and higher is
// faster. Benchmarks are named "<case>/vorn" and their baselines "<case>/baseline" or
// "<case>/baseline-<variant>"; the ratio to "<case>/baseline" is the one held against the goal.
#pragma once

#include "bench-run.hh"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace vorn::bench {

class ratio_reporter : public checked_reporter {
public:
    explicit ratio_reporter(double goal) : _goal(goal) {}
    // Cases whose goal differs from the program's: by case name (the key's part before '/').
    ratio_reporter(double goal, std::map<std::string, double> goals)
        : _goal(goal), _goals(std::move(goals))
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
                _ours[key] = t;
            else
                _baseline[key][tag] = t;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (smoke()) {
            std::printf("\nsmoke run: no ratios\n");
            return;
        }
        std::printf("\nratio to baseline (baseline time / our time; goal >= %.2f):\n", _goal);
        for (const auto& [key, ours] : _ours) {
            auto it = _baseline.find(key);
            if (it == _baseline.end())
                continue;
            auto own = _goals.find(key.substr(0, key.find('/')));
            const double goal = own == _goals.end() ? _goal : own->second;
            if (own != _goals.end())
                std::printf("  %-32s (goal >= %.2f)\n", key.c_str(), goal);
            for (const auto& [tag, base] : it->second) {
                double ratio = base / ours;
                bool held = tag == "baseline";
                std::printf("  %-32s vs %-22s %6.2fx  %s\n", key.c_str(), tag.c_str(), ratio,
                            !held           ? "(for reference)"
                            : ratio >= goal ? "ok"
                                            : "BELOW GOAL");
            }
        }
    }

private:
    double _goal;
    std::map<std::string, double> _goals;
    std::map<std::string, std::map<std::string, double>> _baseline;
    std::map<std::string, double> _ours;
};

inline int run_with_ratios(int argc, char** argv, double goal,
                           std::map<std::string, double> goals = {})
{
    ratio_reporter reporter(goal, std::move(goals));
    return run(argc, argv, reporter);
}

} // namespace vorn::bench
