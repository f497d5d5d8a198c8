// The check of a prepared commit against the commits its author has not seen, and its storage
// and application.
#include "gather/model.hh"
#include "vorn/assert.hh"
#include "vorn/error.hh"
#include "vorn/print.hh"
#include "vorn/timestamp.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace vorn {

std::optional<gather_model::outcome> gather_model::check(const commit_history& history,
                                                         std::uint64_t& max) const
{
    const bool trace = print_enabled();
    if (trace)
        print("b4 apply");
    const std::uint64_t o = _next_commit;
    // A client cannot hold commits that do not exist yet: its base is taken as at most o.
    const std::uint64_t base = std::min<std::uint64_t>(history._base, o);
    if (trace)
        print("body_count: ", history._base);
    if (base < _spatinfo.first_id)
        return outcome{0, 1, _spatinfo.first_id};

    max = 0;
    std::uint64_t count = 0;
    if (base < o) {
        const commit_geometry* mine = _spatinfo.get(o);
        vorn_assert(mine && mine->id == o);
        auto it = history._sparse.begin();
        const auto end = history._sparse.end();
        for (std::uint64_t t = o; t-- > base;) {
            // Ids above t are beyond the count or out of order: they say nothing about t.
            while (it != end && *it > t)
                ++it;
            if (it != end && *it == t) {
                ++it;
                continue;
            }
            const commit_geometry* theirs = _spatinfo.get(t);
            vorn_assert(theirs && theirs->id == t);
            ++count;
            if (geometries_clash(*mine, *theirs)) {
                print(1, "hard coll. check count: ", count);
                const std::uint64_t n = std::max(max, t + 1);
                print(1, "retry from ", n);
                return outcome{0, 1, n};
            }
            if (!mine->items.empty() && !theirs->items.empty() && !boxes_apart(*mine, *theirs))
                max = std::max(max, t + 1);
        }
    }
    if (trace)
        print(1, "check count: ", count);
    if (_last_nid == ~std::uint32_t{0})
        throw_runtime_error("node ids used up"); // the reply could not name a first node
    return std::nullopt;
}

gather_model::outcome gather_model::apply(pending_commit& commit, std::string committer,
                                          const commit_history& history)
{
    vorn_assert(commit._lck.owns_lock());
    vorn_assert(!committer.empty());
    std::uint64_t max = 0;
    if (auto retry = check(history, max))
        return *retry;
    try {
        store_commit(commit, std::move(committer));
    } catch (const std::exception& e) {
        // A full disk or a broken archive is no reason to retry: the client is told the error.
        std::fprintf(stderr, "failed to store commit `%s': %s\n", _path.c_str(), e.what());
        throw_runtime_error("failed to store commit: ", e.what());
    }
    const std::uint32_t nid0 = _last_nid + 1;
    apply_modifications();
    const std::uint64_t o = _next_commit++;
    _num_commits.fetch_add(1);
    commit._lck.unlock();
    // clang-format off
    vorn_assert(nid0!=0);
    // clang-format on
    if (print_enabled())
        print("end apply", max, ":", o, ":@", nid0);
    return {nid0, o, max};
}

void gather_model::write_commit(archive::writer& w, std::uint16_t type, const mem_file& body,
                                std::string committer) const
{
    commit_info info{_next_commit, std::move(committer),
                     to_timestamp(std::chrono::system_clock::now()), _last_nid + 1,
                     static_cast<delta_type>(type)};
    std::stringbuf head;
    if (!info.save(head))
        throw_runtime_error("failed to save info");
    const std::string bytes = head.str();
    w.write(bytes.data(), bytes.size());
    if (print_enabled())
        print("saved info");
    for (std::uint64_t off = 0; off < body.size();) {
        auto piece = body.map(off);
        w.write(piece.data(), piece.size());
        off += piece.size();
    }
}

void gather_model::store_commit(pending_commit& commit, std::string committer)
{
    if (!_spatinfo.arch)
        throw_runtime_error("failed to open file");
    char name[32];
    auto w = _spatinfo.arch->get_writer(to_string_lex(name, _next_commit));
    if (!w)
        throw_runtime_error("failed to open file");
    write_commit(w, commit._type, commit._body, std::move(committer));
    if (!w.flush())
        throw_runtime_error("failed to close file");
}

} // namespace vorn
