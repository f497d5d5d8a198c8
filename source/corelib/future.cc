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
    while (!_status.compare_exchange_weak(prev, prev | st_ready)) {
    }
    if (!(prev & st_waiting)) {
        drop_promise();
        return;
    }
    if (!_op)
        assert_op();
    // The continuation was attached first: the promise and the waiting op, which holds the
    // future's reference, are the only holders, and the op's side is done with the word. Both
    // references become the trigger's without a read-modify-write.
    const std::uint32_t refs = _refs.load();
    if ((refs & ref_trigger) || (refs & (ref_promise | ref_future)) != (ref_promise | ref_future))
        std::terminate();
    _refs.store(refs - ref_promise - ref_future + ref_trigger);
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
