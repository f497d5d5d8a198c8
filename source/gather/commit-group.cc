// Group commit: the commits of one project that are ready together are checked one after
// another against the model with the earlier ones applied, stored in one archive transaction,
// and synced once; none of them counts before that sync, and a failed transaction takes every
// one of them out of the model again.
#include "gather/model-group.hh"
#include "vorn/assert.hh"
#include "vorn/error.hh"
#include "vorn/print.hh"
#include "vorn/utility.hh"

#include <cstdio>
#include <stdexcept>

namespace vorn {

gather_model::outcome gather_model::group_commit(std::uint16_t type, mem_file body,
                                                 std::string committer,
                                                 const commit_history& history)
{
    vorn_assert(!committer.empty());
    if (!_group)
        _group = std::make_unique<group_state>(_mtx);
    group_state& g = *_group;
    if (g.failed)
        std::rethrow_exception(g.failed);
    // The group's first commit is decoded before the lock is taken; later ones find it held.
    std::unique_lock<std::mutex> none;
    auto [accepted, count] = prepare_body(type, body, g.lck.owns_lock() ? none : g.lck);
    // From here the delta is prepared (under the lock) and must be applied or discarded.
    struct discard_unless_applied {
        gather_model& m;
        bool applied = false;
        ~discard_unless_applied()
        {
            if (!applied)
                m.discard_modifications();
        }
    } prepared{*this};
    if (!accepted)
        return {0, 0, count};
    std::uint64_t max = 0;
    if (auto retry = check(history, max))
        return *retry;
    try {
        if (!_spatinfo.arch)
            throw_runtime_error("failed to open file");
        char name[32];
        to_string_lex(name, _next_commit);
        if (g.writer)
            g.writer.next_file(name);
        else
            g.writer = _spatinfo.arch->get_writer(name);
        write_commit(g.writer, type, body, std::move(committer));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to store commit `%s': %s\n", _path.c_str(), e.what());
        g.failed = std::make_exception_ptr(
            std::runtime_error(std::string("failed to store commit: ") + e.what()));
        std::rethrow_exception(g.failed);
    }
    const std::uint32_t nid0 = _last_nid + 1;
    g.applied.emplace_back();
    apply_modifications(&g.applied.back());
    prepared.applied = true;
    const std::uint64_t o = _next_commit++;
    // clang-format off
    vorn_assert(nid0!=0);
    // clang-format on
    if (print_enabled())
        print("end apply", max, ":", o, ":@", nid0);
    return {nid0, o, max};
}

bool gather_model::group_pending() const noexcept
{
    return _group && (_group->writer || _group->failed);
}

void gather_model::on_group_end(std::function<void(const std::exception_ptr&)> f)
{
    vorn_assert(_group);
    _group->waiting.push_back(std::move(f));
}

void gather_model::end_group() noexcept
{
    if (!_group)
        return;
    std::unique_ptr<group_state> g = std::move(_group);
    std::exception_ptr err = g->failed;
    if (!err && g->writer) {
        std::string why;
        try {
            if (!g->writer.flush())
                why = "failed to close file";
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (!why.empty()) {
            std::fprintf(stderr, "failed to store commit `%s': %s\n", _path.c_str(), why.c_str());
            err = std::make_exception_ptr(std::runtime_error("failed to store commit: " + why));
        }
    }
    if (err) {
        for (auto it = g->applied.rbegin(); it != g->applied.rend(); ++it)
            unapply(*it);
        _next_commit = _num_commits.load();
    } else {
        _num_commits.store(_next_commit);
    }
    if (g->lck.owns_lock())
        g->lck.unlock();
    for (auto& f : g->waiting)
        f(err);
}

} // namespace vorn
