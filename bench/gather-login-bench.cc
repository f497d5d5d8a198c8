// The price of the brake on password guessing. "login": a successful log-in through the
// throttle (admission, the key derivation, the end that clears the counts), with the throttle's
// tables filled by an attack of rotating names and addresses, against the baseline of the key
// derivation alone. "unknown-name": the check of a name that has no account against the check
// of a wrong password, which must cost the same. The two sides of a case run in turns, 2000
// times each (4 in a smoke run). Goal: ratio >= 0.95, i.e. at most 1.05 times the baseline's
// time.
#include "gather/env.hh"
#include "gather/hashing.hh"
#include "gather/login-throttle.hh"
#include "ratio-report.hh"

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace vorn;

constexpr int users = 1000;

struct fixture {
    gather_env env;
    gather_bytes16 stored = hash_password("right-password");
    std::vector<std::string> names, sources;
    login_throttle throttle;

    fixture()
    {
        env.accounts.emplace("ann", gather_env::account_entry{2, stored, "Ann", 2});
        for (int i = 0; i < users; ++i) {
            names.push_back("user" + std::to_string(i));
            sources.push_back("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        }
        // An attack under way: failures for ever new names from ever new addresses.
        for (int i = 0; i < bench::sized(50000, 500); ++i) {
            std::string n = std::to_string(i);
            std::string name = "guess" + n, source = "10.9." + n;
            if (throttle.admit_login(name, source))
                throttle.end_login(name, source, false);
        }
    }
};

fixture& world()
{
    static fixture f;
    return f;
}

// One side of a case and the other, run in turns (in alternating order) so that a machine
// whose load drifts weighs on both alike: the mean seconds of each.
struct turns {
    double baseline = 0;
    double ours = 0;
};

template <class Base, class Ours>
turns take_turns(int rounds, Base base, Ours ours)
{
    using clock_type = std::chrono::steady_clock;
    turns t;
    auto timed = [](auto& fn) {
        auto t0 = clock_type::now();
        fn();
        return std::chrono::duration<double>(clock_type::now() - t0).count();
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            t.baseline += timed(base);
            t.ours += timed(ours);
        } else {
            t.ours += timed(ours);
            t.baseline += timed(base);
        }
    }
    t.baseline /= rounds;
    t.ours /= rounds;
    return t;
}

const int turn_count = bench::sized(2000, 4);

const turns& login_turns()
{
    static const turns t = [] {
        fixture& f = world();
        std::size_t i = 0;
        return take_turns(
            turn_count,
            [&] { benchmark::DoNotOptimize(verify_password(f.stored, "right-password", "")); },
            [&] {
                const std::string& name = f.names[i % users];
                const std::string& source = f.sources[i % users];
                ++i;
                auto start = f.throttle.admit_login(name, source);
                benchmark::DoNotOptimize(start);
                bool ok = verify_password(f.stored, "right-password", "");
                f.throttle.end_login(name, source, ok);
            });
    }();
    return t;
}

const turns& unknown_turns()
{
    static const turns t = [] {
        fixture& f = world();
        return take_turns(
            turn_count,
            [&] { benchmark::DoNotOptimize(f.env.check_login("ann", "wrong-password")); },
            [&] { benchmark::DoNotOptimize(f.env.check_login("nobody", "wrong-password")); });
    }();
    return t;
}

void report(benchmark::State& state, double seconds)
{
    for (auto _ : state)
        state.SetIterationTime(seconds);
}

void login_baseline(benchmark::State& state)
{
    report(state, login_turns().baseline);
}
void login_vorn(benchmark::State& state)
{
    report(state, login_turns().ours);
}
void unknown_baseline(benchmark::State& state)
{
    report(state, unknown_turns().baseline);
}
void unknown_vorn(benchmark::State& state)
{
    report(state, unknown_turns().ours);
}

} // namespace

// Each side was measured in its case's turns; the benchmarks report the mean of one turn.
BENCHMARK(login_baseline)->Name("login/baseline")->Iterations(1)->UseManualTime();
BENCHMARK(login_vorn)->Name("login/vorn")->Iterations(1)->UseManualTime();
BENCHMARK(unknown_baseline)->Name("unknown-name/baseline")->Iterations(1)->UseManualTime();
BENCHMARK(unknown_vorn)->Name("unknown-name/vorn")->Iterations(1)->UseManualTime();

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.95);
}
