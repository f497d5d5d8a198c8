// Holding a model's tables still for a state snapshot, and merging into them afterwards what
// the commits changed meanwhile.
#include "gather/model.hh"
#include "vorn/assert.hh"

#include <chrono>
#include <thread>

namespace vorn {

namespace {

// Entries merged per holding of the lock (a fraction of a millisecond's work).
constexpr std::size_t merge_step_entries = 4096;

} // namespace

// The snapshot reads a model it is given as const. Freezing and merging change how the tables
// are kept, never what the model holds; models are never defined const (they are built and
// then changed by their commits), so the cast is sound.
gather_model::table_freeze::table_freeze(const gather_model& model,
                                         std::unique_lock<std::mutex>& lck)
    : _model(const_cast<gather_model&>(model)), _lck(lck), _one(model._snapshot_mtx)
{
    if (lck.mutex())
        vorn_assert(lck.mutex() == &model._mtx);
    _lck.lock();
    gather_model& m = _model;
    // Between deltas: no record points into the tables, no group holds commits that are not
    // counted, and the load's shortcuts, which write the tables directly, are over.
    vorn_assert(m._node_mods->empty() && m._link_mods->empty() && m._prop_mods->empty() &&
                m._nref_mods->empty());
    vorn_assert(!m._loading_archive && m._next_commit == m._num_commits.load());
    vorn_assert(m._num_logs == m._logs.size());
    try {
        // A merge that ran out of memory left its rest behind.
        merge();
        m._nodes.freeze();
        m._links.freeze();
        m._props.freeze();
    } catch (...) {
        // Every table is whole, frozen or not; the next freeze merges what is left.
        _lck.unlock();
        throw;
    }
    m._logs.freeze();
    _commit_num = m._num_commits.load();
    _lck.unlock();
}

gather_model::table_freeze::~table_freeze()
{
    try {
        end();
    } catch (...) {
        // Out of memory: the model stays whole with its overlays; the next freeze merges them.
    }
}

void gather_model::table_freeze::end()
{
    if (_ended)
        return;
    _ended = true;
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        _lck.lock();
        bool done;
        try {
            done = merge_step();
        } catch (...) {
            _lck.unlock();
            throw;
        }
        _lck.unlock();
        if (done)
            return;
        // As long again without the lock: the commits that waited for it go first.
        std::this_thread::sleep_for(std::chrono::steady_clock::now() - t0);
    }
}

bool gather_model::table_freeze::merge_step()
{
    std::size_t budget = merge_step_entries;
    if (!_model._nodes.merge_some(budget) || !_model._links.merge_some(budget) ||
        !_model._props.merge_some(budget))
        return false;
    _model._logs.merge();
    return true;
}

void gather_model::table_freeze::merge()
{
    _model._nodes.merge();
    _model._links.merge();
    _model._props.merge();
    _model._logs.merge();
}

} // namespace vorn
