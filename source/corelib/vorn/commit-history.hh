// The set of commit ids a client holds: every id below `_base`, plus a few later ones.
#pragma once

#include <cstdint>
#include <deque>
#include <streambuf>

namespace vorn {

class commit_history {
public:
    // All ids 0 ... _base - 1 are held.
    std::uint32_t _base{};
    // Further held ids, all above _base, strictly decreasing from front (newest) to back.
    std::deque<std::uint32_t> _sparse;

    // Records that commit v is now held; ids arrive in increasing order (asserted).
    void add(std::uint32_t v);
    // Records that every commit below v is held (after applying a snapshot of v commits);
    // v must be above _base (asserted). Absorbs the sparse ids that then join the base.
    void advance_base(std::uint32_t v);
    // The newest held id above a gap (the front of _sparse), or 0 when every held id is below
    // _base. A client sends it with _base as the commit ids it holds.
    std::uint32_t tail_tip() const noexcept { return _sparse.empty() ? 0 : _sparse.front(); }

    // Writes the record (base, count, ids front to back); "failed to write" on a short write.
    bool save(std::streambuf& sb) const;
    // Replaces both members with the record read; false when the input ends first. The
    // invariants are not checked.
    bool load(std::streambuf& sb);

    friend bool operator==(const commit_history&, const commit_history&) = default;
};

} // namespace vorn
