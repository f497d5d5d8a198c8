#include "vorn/future.hh"

#include <cstdio>
#include <cstdlib>

namespace vorn {

const char* broken_promise::what() const noexcept
{
    return "broken promise";
}

const char* already_retrieved::what() const noexcept
{
    return "already retrieved";
}

namespace future_PRIV {

namespace {

// Freed states of this thread, for its next ones. Sanitizer builds leave every block to the heap
// so that a state used after its end is still caught. The cache itself is plain data, so that
// reaching it costs no check for a first use; the first block kept arms a cleanup that frees the
// blocks when the thread ends, after which the cache keeps none.
struct state_cache {
    static constexpr std::size_t block = 256;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr int slots = 0;
#else
    static constexpr int slots = 8;
#endif
    void* blocks[slots > 0 ? slots : 1];
    int n;
    bool armed;
    bool gone;
};

[[gnu::tls_model("initial-exec")]] constinit thread_local state_cache t_states{};

struct state_cache_cleanup {
    ~state_cache_cleanup()
    {
        state_cache& c = t_states;
        while (c.n > 0)
            ::operator delete(c.blocks[--c.n], state_cache::block);
        c.gone = true;
    }
};

thread_local state_cache_cleanup t_states_cleanup;

} // namespace

void* state_base::operator new(std::size_t n)
{
    if constexpr (state_cache::slots > 0) {
        if (n <= state_cache::block) {
            state_cache& c = t_states;
            if (c.n > 0)
                return c.blocks[--c.n];
            return ::operator new(state_cache::block);
        }
    }
    return ::operator new(n);
}

void state_base::operator delete(void* p, std::size_t n) noexcept
{
    if constexpr (state_cache::slots > 0) {
        if (n <= state_cache::block) {
            state_cache& c = t_states;
            if (c.n < state_cache::slots && !c.gone) {
                if (!c.armed) {
                    static_cast<void>(&t_states_cleanup);
                    c.armed = true;
                }
                c.blocks[c.n++] = p;
                return;
            }
            ::operator delete(p, state_cache::block);
            return;
        }
    }
    ::operator delete(p, n);
}

state_base::~state_base()
{
    if (_op)
        free_op(_op);
}

void state_base::free_op(trigger_op_base* op) noexcept
{
    if (static_cast<void*>(op) == static_cast<void*>(_op_room))
        op->~trigger_op_base();
    else
        delete op;
}

trigger_op_base::~trigger_op_base() = default;

bool state_base::take_trigger() noexcept
{
    return _refs.fetch_add(ref_trigger - ref_future) & ref_trigger;
}

void state_base::set_ready() noexcept
{
    std::uint32_t prev = _status.load();
    if (prev & st_waiting) {
        // Attaching is over (its read-modify-write is what we read), so the promise is the only
        // writer of the word left: the ready bit is stored without a read-modify-write.
        _status.store(prev | st_ready, std::memory_order_release);
    } else {
        while (!_status.compare_exchange_weak(prev, prev | st_ready)) {
        }
        if (!(prev & st_waiting)) {
            drop_promise();
            return;
        }
    }
    if (!_op)
        assert_op();
    // The continuation was attached first: the promise and the waiting op, which holds the
    // future's reference, are the only holders, and the op's side is done with the word. Both
    // references become the trigger's without a read-modify-write.
    const std::uint32_t refs = _refs.load();
    if ((refs & ref_trigger) || (refs & (ref_promise | ref_future)) != (ref_promise | ref_future))
        std::terminate();
    _refs.store(refs - ref_promise - ref_future + ref_trigger, std::memory_order_release);
    _op->_trigger(this);
}

namespace {

// Each holder sets its bit once and drops it once, so subtracting the bit clears it. A holder
// that finds its bit alone in the word is the last one (nobody else can add a bit then) and
// deletes the state without a read-modify-write.
void drop_ref(state_base* st, std::uint32_t bit) noexcept
{
    if (st->_refs.load() == bit || st->_refs.fetch_sub(bit) == bit)
        delete st;
}

} // namespace

void state_base::drop_promise() noexcept
{
    drop_ref(this, ref_promise);
}

void state_base::drop_future() noexcept
{
    drop_ref(this, ref_future);
}

void state_base::drop_trigger() noexcept
{
    drop_ref(this, ref_trigger);
}

void assert_op() noexcept
{
    assert_fail("_op", __FILE__, __LINE__);
}

std::exception_ptr make_broken_promise()
{
    return std::make_exception_ptr(broken_promise());
}

void throw_already_retrieved()
{
    throw already_retrieved();
}

template class state<int>;
template class state<std::string>;
template class state<mem_file>;

} // namespace future_PRIV

} // namespace vorn
