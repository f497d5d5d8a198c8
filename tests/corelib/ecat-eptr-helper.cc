/*
 * Takes the marker's address, and makes and tests likely values, inside a shared object separate
 * from the test program.
 */
#include "ecat-eptr-helper.hh"

#include <stdexcept>

namespace ecat_helper {

const void* marker_address()
{
    return &vorn::likely_PRIV::ecat_eptr;
}

vorn::likely<int> failed_likely()
{
    return vorn::likely<int>(std::make_exception_ptr(std::runtime_error("from the helper")));
}

bool holds_exception(const vorn::likely<int>& l)
{
    return l.has_exception();
}

} // namespace ecat_helper
