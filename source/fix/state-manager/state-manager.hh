// A small dependency graph that decides, after each change of the editor's data, which derived
// values must be recomputed and which callbacks must run again.
//
// Primary states are change markers for data that the owner keeps. Derived states are integer
// values computed from that data and from one parent derived state; they are cached and
// re-evaluated lazily. Callbacks run once at the next apply() after any primary they depend on
// changed. Dependencies are flattened to primary ids when a record is registered, and the
// changed list and the callback queue are threaded through the records by 1-based id (0 ends a
// list), so change() and apply() neither search the graph nor allocate.
//
// Single-threaded. Registration happens once, before the first apply(); afterwards only get(),
// change(), apply() and changes() are called. A callback must not call change() or apply() of
// the manager that runs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

class state_manager {
public:
    using primary = std::uint32_t;
    using secondary = std::uint32_t;

    state_manager() = default;
    state_manager(const state_manager&) = delete;
    state_manager& operator=(const state_manager&) = delete;
    ~state_manager();

    // A rule of N integer arguments bound to N parent derived states: calling it reads the
    // parents through get(), in order, and returns the rule's result.
    template <std::size_t N, class F>
    struct wrap {
        F rule;
        std::array<secondary, N> parents;
        state_manager* man;

        auto operator()()
        {
            return [this]<std::size_t... I>(std::index_sequence<I...>)
            {
                return rule(man->get(parents[I])...);
            }
            (std::make_index_sequence<N>{});
        }
    };

    // A new primary state; its id is the new number of primaries.
    primary add_primary();

    // A derived state with the given primaries and the primaries of its parents as dependencies.
    // With parents, `rule` takes their values (one int each); without, it takes nothing.
    // Nothing is evaluated.
    template <class F>
    secondary add_secondary(std::initializer_list<primary> primaries,
                            std::initializer_list<secondary> parents, F rule)
    {
        return add_secondary_impl(primaries, parents, bind<int>(std::move(rule), parents));
    }

    // A callback with dependencies as for add_secondary; it is queued, so it runs at the next
    // apply() even if none of its primaries changes.
    template <class F>
    void add_callback(std::initializer_list<primary> primaries,
                      std::initializer_list<secondary> parents, F fn)
    {
        add_callback_impl(primaries, parents, bind<void>(std::move(fn), parents));
    }

    // The value of a derived state: cached, or evaluated now.
    int get(secondary s);

    // Marks a primary changed: invalidates its derived states and queues its callbacks. A
    // primary already marked since the last apply() is left alone.
    void change(primary ci);

    // Clears every change mark, then runs the queued callbacks and empties the queue.
    void apply();

    // The most recently changed primary not applied yet; 0 when nothing is marked.
    std::uint32_t changes() const noexcept { return _changed_head; }

private:
    // The records are kept column by column: change() and apply() touch only the flags and
    // links, which then lie close together.
    struct primary_cols {
        std::vector<std::uint8_t> changed;
        std::vector<std::uint32_t> next_changed;
        std::vector<std::vector<std::uint32_t>> derived;   // dependent derived states
        std::vector<std::vector<std::uint32_t>> callbacks; // dependent callbacks
    };
    struct derived_cols {
        std::vector<int> value;
        std::vector<std::uint8_t> valid;
        std::vector<std::function<int()>> compute;
        std::vector<std::vector<primary>> deps;
    };
    struct callback_cols {
        std::vector<std::uint8_t> queued;
        std::vector<std::uint32_t> next_queued;
        std::vector<std::function<void()>> fn;
        std::vector<std::vector<primary>> deps;
    };

    template <class R, class F>
    std::function<R()> bind(F f, std::initializer_list<secondary> parents)
    {
        switch (parents.size()) {
        case 0:
            if constexpr (std::is_invocable_v<F&>)
                return std::function<R()>(std::move(f));
            break;
        case 1:
            if constexpr (std::is_invocable_v<F&, int>)
                return wrap<1, F>{std::move(f), {*parents.begin()}, this};
            break;
        case 2:
            if constexpr (std::is_invocable_v<F&, int, int>)
                return wrap<2, F>{std::move(f), {parents.begin()[0], parents.begin()[1]}, this};
            break;
        default:
            break;
        }
        throw std::invalid_argument("state_manager: rule does not match its parents");
    }

    std::vector<primary> flatten(std::initializer_list<primary> primaries,
                                 std::initializer_list<secondary> parents) const;
    secondary add_secondary_impl(std::initializer_list<primary> primaries,
                                 std::initializer_list<secondary> parents,
                                 std::function<int()> compute);
    void add_callback_impl(std::initializer_list<primary> primaries,
                           std::initializer_list<secondary> parents, std::function<void()> fn);

    primary_cols _primaries;
    derived_cols _derived;
    callback_cols _callbacks;
    std::uint32_t _changed_head{};
    std::uint32_t _queue_head{};
};

} // namespace vorn
