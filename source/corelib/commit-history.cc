#include "vorn/commit-history.hh"

#include "vorn/assert.hh"

namespace vorn {

void commit_history::add(std::uint32_t v)
{
    if (_sparse.empty()) {
        // clang-format off
        vorn_assert(v>=_base);
        // clang-format on
        if (v == _base) {
            _base = v + 1;
            return;
        }
    } else {
        // clang-format off
        vorn_assert(v>_sparse.front());
        // clang-format on
    }
    _sparse.push_front(v);
}

void commit_history::advance_base(std::uint32_t v)
{
    // clang-format off
    vorn_assert(v!=0);
    // clang-format on
    // clang-format off
    vorn_assert(v>_base);
    // clang-format on
    while (!_sparse.empty() && _sparse.back() <= v) {
        if (_sparse.back() == v)
            ++v;
        _sparse.pop_back();
    }
    _base = v;
}

} // namespace vorn
