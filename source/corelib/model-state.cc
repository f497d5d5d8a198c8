/*
 * Hands the whole object to the generic record functions and returns their result.
 */
#include "vorn/model-state.hh"

#include "vorn/record.hh"

namespace vorn {

bool model_state::save(std::streambuf& sb) const
{
    return save_record(*this, sb);
}

bool model_state::load(std::streambuf& sb)
{
    return load_record(*this, sb);
}

} // namespace vorn
