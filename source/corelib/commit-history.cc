#include "vorn/commit-history.hh"

#include "vorn/assert.hh"
#include "vorn/record.hh"

#include <vector>

namespace vorn {

namespace {

// The record of a history: the base, then the sparse ids front to back as a plain vector.
struct history_record {
    std::uint32_t base{};
    std::vector<std::uint32_t> sparse;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.base) && c(r.sparse);
    }
};

} // namespace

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

bool commit_history::save(std::streambuf& sb) const
{
    return save_record(history_record{_base, {_sparse.begin(), _sparse.end()}}, sb);
}

bool commit_history::load(std::streambuf& sb)
{
    history_record r;
    bool complete = load_record(r, sb);
    _base = r.base;
    _sparse.assign(r.sparse.begin(), r.sparse.end());
    return complete;
}

} // namespace vorn
