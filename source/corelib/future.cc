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
    delete _op;
}

trigger_op_base::~trigger_op_base() = default;

bool state_base::take_trigger() noexcept
{
    return _refs.fetch_or(ref_trigger) & ref_trigger;
}

void state_base::set_ready() noexcept
{
    std::uint32_t prev = _status.load();
    while (!_status.compare_exchange_weak(prev, prev | st_ready)) {
    }
    if (prev & st_waiting) {
        if (!_op)
            assert_op();
        _op->_trigger(this);
    }
}

namespace {

// Each holder sets its bit once and drops it once, so subtracting the bit clears it (one
// instruction instead of a compare-exchange loop).
void drop_ref(state_base* st, std::uint32_t bit) noexcept
{
    if (st->_refs.fetch_sub(bit) == bit)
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
