#include "fix/state-manager/state-manager.hh"

#include "vorn/assert.hh"

#include <algorithm>

namespace vorn {

state_manager::~state_manager()
{
    // The callables may hold state of their owners; the callbacks go first.
    _callbacks = {};
    _derived = {};
    _primaries = {};
}

state_manager::primary state_manager::add_primary()
{
    _primaries.changed.push_back(0);
    _primaries.next_changed.push_back(0);
    _primaries.derived.emplace_back();
    _primaries.callbacks.emplace_back();
    return static_cast<primary>(_primaries.changed.size());
}

std::vector<state_manager::primary>
state_manager::flatten(std::initializer_list<primary> primaries,
                       std::initializer_list<secondary> parents) const
{
    std::vector<primary> deps(primaries);
    for (secondary p : parents) {
        const auto& parent = _derived.deps.at(p - 1);
        deps.insert(deps.end(), parent.begin(), parent.end());
    }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    for (primary d : deps)
        if (d == 0 || d > _primaries.changed.size())
            throw std::out_of_range("state_manager: unknown primary state");
    return deps;
}

state_manager::secondary state_manager::add_secondary_impl(std::initializer_list<primary> primaries,
                                                           std::initializer_list<secondary> parents,
                                                           std::function<int()> compute)
{
    auto deps = flatten(primaries, parents);
    const auto id = static_cast<secondary>(_derived.value.size() + 1);
    for (primary d : deps)
        _primaries.derived[d - 1].push_back(id);
    _derived.value.push_back(0);
    _derived.valid.push_back(0);
    _derived.compute.push_back(std::move(compute));
    _derived.deps.push_back(std::move(deps));
    return id;
}

void state_manager::add_callback_impl(std::initializer_list<primary> primaries,
                                      std::initializer_list<secondary> parents,
                                      std::function<void()> fn)
{
    auto deps = flatten(primaries, parents);
    const auto id = static_cast<std::uint32_t>(_callbacks.queued.size() + 1);
    for (primary d : deps)
        _primaries.callbacks[d - 1].push_back(id);
    _callbacks.queued.push_back(1);
    _callbacks.next_queued.push_back(_queue_head);
    _callbacks.fn.push_back(std::move(fn));
    _callbacks.deps.push_back(std::move(deps));
    _queue_head = id;
}

int state_manager::get(secondary s)
{
    const std::size_t i = s - 1;
    if (_derived.valid[i])
        return _derived.value[i];
    // The rule reads its parents through get(); the tables no longer grow once registration is
    // over, so the references stay valid.
    const int v = _derived.compute[i]();
    _derived.value[i] = v;
    _derived.valid[i] = 1;
    return v;
}

void state_manager::change(primary ci)
{
    vorn_assert(ci != 0);
    const std::size_t i = ci - 1;
    if (_primaries.changed[i])
        return;
    _primaries.changed[i] = 1;
    _primaries.next_changed[i] = _changed_head;
    _changed_head = ci;
    std::uint8_t* valid = _derived.valid.data();
    for (std::uint32_t d : _primaries.derived[i])
        valid[d - 1] = 0;
    // From the last dependent to the first, each pushed on the front: the ones not queued yet
    // end up in registration order ahead of what was queued before.
    const auto& cbs = _primaries.callbacks[i];
    std::uint8_t* queued = _callbacks.queued.data();
    std::uint32_t* next = _callbacks.next_queued.data();
    for (auto it = cbs.rbegin(); it != cbs.rend(); ++it) {
        const std::uint32_t c = *it;
        if (queued[c - 1])
            continue;
        queued[c - 1] = 1;
        next[c - 1] = _queue_head;
        _queue_head = c;
    }
}

void state_manager::apply()
{
    for (auto id = std::exchange(_changed_head, 0); id != 0;) {
        _primaries.changed[id - 1] = 0;
        id = _primaries.next_changed[id - 1];
    }
    for (auto id = std::exchange(_queue_head, 0); id != 0;) {
        _callbacks.queued[id - 1] = 0;
        _callbacks.fn[id - 1]();
        id = _callbacks.next_queued[id - 1];
    }
}

} // namespace vorn
