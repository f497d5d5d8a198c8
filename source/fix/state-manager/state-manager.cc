#include "fix/state-manager/state-manager.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <bit>

namespace vorn {

namespace {

using word = std::uint64_t;

// Rows of `from` words each, widened in place to rows of `to` words (the new words zero).
void widen(std::vector<word>& rows, std::size_t count, std::size_t from, std::size_t to)
{
    if (from == to)
        return;
    std::vector<word> out(count * to, 0);
    for (std::size_t r = 0; r < count; ++r)
        std::copy_n(rows.begin() + r * from, from, out.begin() + r * to);
    rows = std::move(out);
}

void set_bit(std::vector<word>& row, std::size_t first, std::size_t i)
{
    row[first + i / 64] |= word{1} << (i % 64);
}

} // namespace

state_manager::~state_manager()
{
    // The callables may hold state of their owners; the callbacks go first.
    _callback_objects.clear();
    _derived_objects.clear();
}

state_manager::primary state_manager::add_primary()
{
    const std::size_t i = _primary_count++;
    _changed.resize((_primary_count + bits - 1) / bits, 0);
    _derived_masks.resize(_primary_count * _derived_words, 0);
    _callback_masks.resize(_primary_count * _callback_words, 0);
    fit_batches();
    return static_cast<primary>(i + 1);
}

// Evaluates derived state i and caches its value. Its parent is read through get() first,
// which may evaluate that one in turn; the tables no longer grow once registration is over, so
// nothing moves under it.
int state_manager::evaluate(std::size_t i)
{
    // The parent first: nothing of this record is kept in registers over its evaluation.
    const int pv = get(_compute[i].parent);
    const thunk<int>& t = _compute[i];
    const int v = t.call(t.obj, pv);
    _value[i] = v;
    _valid[i / bits] |= word{1} << (i % bits);
    return v;
}

std::vector<state_manager::primary>
state_manager::flatten(std::initializer_list<primary> primaries,
                       std::initializer_list<secondary> parents) const
{
    std::vector<primary> deps(primaries);
    for (secondary p : parents) {
        if (p == 0)
            throw std::out_of_range("state_manager: unknown derived state");
        const auto& parent = _derived_deps.at(p);
        deps.insert(deps.end(), parent.begin(), parent.end());
    }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    for (primary d : deps)
        if (d == 0 || d > _primary_count)
            throw std::out_of_range("state_manager: unknown primary state");
    return deps;
}

state_manager::secondary state_manager::add_secondary_impl(std::initializer_list<primary> primaries,
                                                           std::initializer_list<secondary> parents,
                                                           thunk<int> compute)
{
    auto deps = flatten(primaries, parents);
    const std::size_t i = _value.size(); // the new id
    const std::size_t words = (i + bits) / bits;
    widen(_derived_masks, _primary_count, _derived_words, words);
    _derived_words = words;
    _narrow = _derived_words == 1 && _callback_words == 1;
    _valid.resize(words, 0);
    for (primary d : deps)
        set_bit(_derived_masks, (d - 1) * words, i);
    _value.push_back(0);
    _compute.push_back(compute);
    _derived_deps.push_back(std::move(deps));
    return static_cast<secondary>(i);
}

void state_manager::add_callback_impl(std::initializer_list<primary> primaries,
                                      std::initializer_list<secondary> parents, thunk<void> fn)
{
    auto deps = flatten(primaries, parents);
    const std::size_t i = _fn.size();
    const std::size_t words = (i + bits) / bits;
    widen(_callback_masks, _primary_count, _callback_words, words);
    widen(_batches[_filling], _batch_count, _callback_words, words);
    _callback_words = words;
    _narrow = _derived_words == 1 && _callback_words == 1;
    _queued.resize(words, 0);
    for (primary d : deps)
        set_bit(_callback_masks, (d - 1) * words, i);
    _fn.push_back(fn);
    fit_batches();
    // Queued at once, as a batch of its own: the first apply runs the last registered first.
    std::vector<word>& batch = _batches[_filling];
    std::fill_n(batch.begin() + _batch_count * words, words, 0);
    set_bit(batch, _batch_count * words, i);
    set_bit(_queued, 0, i);
    ++_batch_count;
}

// Between two applies a batch is added at most once per primary and once per registered
// callback, so buffers of that many batches never grow in change().
void state_manager::fit_batches()
{
    const std::size_t words = (_primary_count + _fn.size()) * _callback_words;
    for (auto& b : _batches)
        if (b.size() < words)
            b.resize(words, 0);
}

// change() for tables of more than one word: the same steps word by word.
void state_manager::change_wide(std::size_t i)
{
    const std::size_t dw = _derived_words, cw = _callback_words, count = _batch_count;
    word* const valid = _valid.data();
    const word* const derived = _derived_masks.data() + i * dw;
    word* const queued = _queued.data();
    const word* const callbacks = _callback_masks.data() + i * cw;
    word* const batch = _batches[_filling].data() + count * cw;
    for (std::size_t w = 0; w < dw; ++w)
        valid[w] &= ~derived[w];
    word any = 0;
    for (std::size_t w = 0; w < cw; ++w) {
        const word fresh = callbacks[w] & ~queued[w];
        queued[w] |= fresh;
        batch[w] = fresh;
        any |= fresh;
    }
    _batch_count += any != 0 ? 1 : 0;
}

void state_manager::apply()
{
    // One word of marks, the editor's case, without a call of memset.
    if (_changed.size() == 1)
        _changed[0] = 0;
    else
        std::fill(_changed.begin(), _changed.end(), 0);
    _last_changed = 0;
    const std::size_t count = std::exchange(_batch_count, 0);
    const word* const run = _batches[_filling].data();
    _filling ^= 1;
    const std::size_t cw = _callback_words;
    word* const queued = _queued.data();
    const thunk<void>* const fn = _fn.data();
    // A word of a batch is unqueued as a whole before its callbacks run: only change() reads
    // the queued bits, and no callback calls it.
    if (cw == 1) {
        for (std::size_t k = count; k-- > 0;) {
            word b = run[k];
            queued[0] &= ~b;
            for (; b != 0; b &= b - 1)
                call(fn[static_cast<std::size_t>(std::countr_zero(b))]);
        }
        return;
    }
    for (std::size_t k = count; k-- > 0;) {
        const word* batch = run + k * cw;
        for (std::size_t w = 0; w < cw; ++w) {
            word b = batch[w];
            queued[w] &= ~b;
            for (; b != 0; b &= b - 1)
                call(fn[w * bits + static_cast<std::size_t>(std::countr_zero(b))]);
        }
    }
}

} // namespace vorn
