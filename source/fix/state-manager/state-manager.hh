// A small dependency graph that decides, after each change of the editor's data, which derived
// values must be recomputed and which callbacks must run again.
//
// Primary states are change markers for data that the owner keeps. Derived states are integer
// values computed from that data and from one parent derived state; they are cached and
// re-evaluated lazily. Callbacks run once at the next apply() after any primary they depend on
// changed. Dependencies are flattened to primary ids when a record is registered and kept as
// bit masks per primary: change() clears the valid bits of the dependent derived states and
// marks the dependent callbacks not queued yet in one batch; apply() runs the batches, the
// newest first, each in registration order. Neither searches the graph nor allocates, and the
// rules and callbacks are called through a plain function pointer on their own object, with
// the value of their parent read by the manager.
//
// Single-threaded. Registration happens once, before the first apply(); afterwards only get(),
// change(), apply() and changes() are called. A callback must not call change() or apply() of
// the manager that runs it.
#pragma once

#include "vorn/assert.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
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
    // parents through get(), in order, and returns the rule's result. A rule of one parent is
    // stored as it is: the manager reads that parent before it calls the rule.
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
        return add_secondary_impl(primaries, parents,
                                  bind<int>(std::move(rule), parents, _derived_objects));
    }

    // A callback with dependencies as for add_secondary; it is queued, so it runs at the next
    // apply() even if none of its primaries changes.
    template <class F>
    void add_callback(std::initializer_list<primary> primaries,
                      std::initializer_list<secondary> parents, F fn)
    {
        add_callback_impl(primaries, parents,
                          bind<void>(std::move(fn), parents, _callback_objects));
    }

    // The value of a derived state: cached, or evaluated now. Only the test of the cache is
    // inline: with the evaluation out of line, the rules and callbacks that read a cached
    // parent save no registers.
    int get(secondary s)
    {
        if ((_valid[s / bits] >> (s % bits)) & 1) [[likely]]
            return _value[s];
        return evaluate(s);
    }

    // Marks a primary changed: invalidates its derived states and queues its callbacks. A
    // primary already marked since the last apply() is left alone.
    void change(primary ci)
    {
        vorn_assert(ci != 0);
        const std::size_t i = ci - 1;
        word* const changed = _changed.data() + i / bits;
        const word bit = word{1} << (i % bits);
        if (*changed & bit)
            return;
        *changed |= bit;
        _last_changed = ci;
        if (!_narrow) [[unlikely]] {
            change_wide(i);
            return;
        }
        // One word of derived states and one of callbacks, the editor's case: no loops.
        _valid[0] &= ~_derived_masks[i];
        const word fresh = _callback_masks[i] & ~_queued[0];
        _queued[0] |= fresh;
        // The dependents not queued yet form a new batch, run ahead of what was queued before.
        _batches[_filling][_batch_count] = fresh;
        _batch_count += fresh != 0 ? 1 : 0;
    }

    // Clears every change mark, then runs the queued callbacks and empties the queue.
    void apply();

    // The most recently changed primary not applied yet; 0 when nothing is marked.
    std::uint32_t changes() const noexcept { return _last_changed; }

private:
    using word = std::uint64_t;
    static constexpr std::size_t bits = 64;

    // A rule or callback: its function called on its object, which the manager owns, with the
    // value of its one parent (0 when it has none). The manager reads the parent itself, where
    // the tables are at hand; a rule of more parents reads them through wrap.
    template <class R>
    struct thunk {
        R (*call)(void*, int);
        void* obj;
        secondary parent;
    };
    struct object {
        virtual ~object() = default;
    };
    template <class F>
    struct holder final : object {
        explicit holder(F fn) : f(std::move(fn)) {}
        F f;
    };
    using objects = std::vector<std::unique_ptr<object>>;

    // `Args` is the rule's argument list: empty, or the one parent's value.
    template <class R, class F, class... Args>
    static thunk<R> own(F f, secondary parent, objects& store)
    {
        auto h = std::make_unique<holder<F>>(std::move(f));
        const thunk<R> t{[](void* p, [[maybe_unused]] int v) -> R {
                             return static_cast<holder<F>*>(p)->f(static_cast<Args>(v)...);
                         },
                         h.get(), parent};
        store.push_back(std::move(h));
        return t;
    }

    template <class R, class F>
    thunk<R> bind(F f, std::initializer_list<secondary> parents, objects& store)
    {
        switch (parents.size()) {
        case 0:
            if constexpr (std::is_invocable_v<F&>)
                return own<R>(std::move(f), 0, store);
            break;
        case 1:
            if constexpr (std::is_invocable_v<F&, int>)
                return own<R, F, int>(std::move(f), *parents.begin(), store);
            break;
        case 2:
            if constexpr (std::is_invocable_v<F&, int, int>)
                return own<R>(
                    wrap<2, F>{std::move(f), {parents.begin()[0], parents.begin()[1]}, this}, 0,
                    store);
            break;
        default:
            break;
        }
        throw std::invalid_argument("state_manager: rule does not match its parents");
    }

    // Calls a rule or callback with its parent's value (that of entry 0 when it has none).
    template <class R>
    R call(const thunk<R>& t)
    {
        return t.call(t.obj, get(t.parent));
    }

    int evaluate(std::size_t i);
    std::vector<primary> flatten(std::initializer_list<primary> primaries,
                                 std::initializer_list<secondary> parents) const;
    secondary add_secondary_impl(std::initializer_list<primary> primaries,
                                 std::initializer_list<secondary> parents, thunk<int> compute);
    void add_callback_impl(std::initializer_list<primary> primaries,
                           std::initializer_list<secondary> parents, thunk<void> fn);
    void fit_batches();
    void change_wide(std::size_t i);

    // Primaries: the changed bits, and per primary a mask of its dependent derived states
    // (_derived_words words) and one of its dependent callbacks (_callback_words words).
    std::vector<word> _changed;
    std::vector<word> _derived_masks;
    std::vector<word> _callback_masks;
    // The tables keep at least one word each; _narrow: exactly one, the editor's case.
    std::size_t _primary_count = 0;
    std::size_t _derived_words = 1;
    std::size_t _callback_words = 1;
    bool _narrow = true;
    std::uint32_t _last_changed = 0;

    // Derived states, by id. Entry 0 names none: it stays valid with the value 0, so that the
    // records without a parent read it like any other.
    std::vector<int> _value = std::vector<int>(1, 0);
    std::vector<word> _valid = std::vector<word>(1, 1);
    std::vector<thunk<int>> _compute = std::vector<thunk<int>>(1);
    std::vector<std::vector<primary>> _derived_deps = std::vector<std::vector<primary>>(1);

    // Callbacks: the queued bits, and the queue as batches of _callback_words words each, in
    // the order they were queued. change() fills one buffer while apply() runs the other.
    std::vector<word> _queued = std::vector<word>(1, 0);
    std::vector<thunk<void>> _fn;
    std::array<std::vector<word>, 2> _batches;
    std::uint32_t _filling = 0;
    std::uint32_t _batch_count = 0;

    // The rules' and callbacks' objects; the callbacks go first when the manager does.
    objects _derived_objects;
    objects _callback_objects;
};

} // namespace vorn
