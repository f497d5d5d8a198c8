#include "fix/state-manager/state-manager.hh"

#include "vorn/assert.hh"

#include <algorithm>

namespace vorn {

state_manager::~state_manager()
{
    // The callables may hold state of their owners; drop them callbacks first.
    _callbacks.clear();
    _derived.clear();
    _primaries.clear();
}

state_manager::primary state_manager::add_primary()
{
    _primaries.emplace_back();
    return static_cast<primary>(_primaries.size());
}

std::vector<state_manager::primary>
state_manager::flatten(std::initializer_list<primary> primaries,
                       std::initializer_list<secondary> parents) const
{
    std::vector<primary> deps(primaries);
    for (secondary p : parents) {
        const auto& parent = _derived.at(p - 1);
        deps.insert(deps.end(), parent.deps.begin(), parent.deps.end());
    }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    for (primary d : deps)
        if (d == 0 || d > _primaries.size())
            throw std::out_of_range("state_manager: unknown primary state");
    return deps;
}

state_manager::secondary state_manager::add_secondary_impl(std::initializer_list<primary> primaries,
                                                           std::initializer_list<secondary> parents,
                                                           std::function<int()> compute)
{
    auto deps = flatten(primaries, parents);
    _derived.push_back({0, false, std::move(compute), std::move(deps)});
    const auto id = static_cast<secondary>(_derived.size());
    for (primary d : _derived.back().deps)
        _primaries[d - 1].derived.push_back(id);
    return id;
}

void state_manager::add_callback_impl(std::initializer_list<primary> primaries,
                                      std::initializer_list<secondary> parents,
                                      std::function<void()> fn)
{
    auto deps = flatten(primaries, parents);
    _callbacks.push_back({true, _queue_head, std::move(fn), std::move(deps)});
    const auto id = static_cast<std::uint32_t>(_callbacks.size());
    for (primary d : _callbacks.back().deps)
        _primaries[d - 1].callbacks.push_back(id);
    _queue_head = id;
}

int state_manager::get(secondary s)
{
    auto& rec = _derived[s - 1];
    if (rec.valid)
        return rec.value;
    // The rule reads its parents through get(); the table no longer grows once registration is
    // over, so the reference stays valid.
    const int v = rec.compute();
    rec.value = v;
    rec.valid = true;
    return v;
}

void state_manager::change(primary ci)
{
    vorn_assert(ci != 0);
    auto& rec = _primaries[ci - 1];
    if (rec.changed)
        return;
    rec.changed = true;
    rec.next_changed = _changed_head;
    _changed_head = ci;
    for (auto it = rec.derived.rbegin(); it != rec.derived.rend(); ++it)
        _derived[*it - 1].valid = false;
    for (auto it = rec.callbacks.rbegin(); it != rec.callbacks.rend(); ++it) {
        auto& cb = _callbacks[*it - 1];
        if (cb.queued)
            continue;
        cb.queued = true;
        cb.next_queued = _queue_head;
        _queue_head = *it;
    }
}

void state_manager::apply()
{
    for (auto id = std::exchange(_changed_head, 0); id != 0;) {
        auto& rec = _primaries[id - 1];
        rec.changed = false;
        id = rec.next_changed;
    }
    for (auto id = std::exchange(_queue_head, 0); id != 0;) {
        auto& cb = _callbacks[id - 1];
        cb.queued = false;
        cb.fn();
        id = cb.next_queued;
    }
}

} // namespace vorn
