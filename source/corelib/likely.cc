/*
 * Defines one constant error category with a null name and empty messages.
 */
#include "vorn/likely.hh"

#include <string>

namespace vorn::likely_PRIV {

const char* dumb_cat::name() const noexcept
{
    return nullptr;
}

std::string dumb_cat::message(int) const
{
    return {};
}

const dumb_cat ecat_eptr{};

} // namespace vorn::likely_PRIV
