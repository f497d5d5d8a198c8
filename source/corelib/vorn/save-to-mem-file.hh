// Encodes a commit history, a delta payload (request bodies) or a model-state snapshot into a
// new memory file.
#pragma once

#include "vorn/commit-history.hh"
#include "vorn/delta.hh"
#include "vorn/mem-file.hh"
#include "vorn/model-state.hh"

#include <sstream>
#include <stdexcept>

namespace vorn {

mem_file save_to_mem_file(std::stringbuf& encoded);

// Throws std::runtime_error "failed to save delta" when the encoding fails.
mem_file save_to_mem_file(const commit_history& h);
mem_file save_to_mem_file(const model_state& st);

template <delta_type T>
mem_file save_to_mem_file(const delta<T>& d)
{
    std::stringbuf out;
    if (!delta_traits<void, T>::save(d, out))
        throw std::runtime_error("failed to save delta");
    return save_to_mem_file(out);
}

} // namespace vorn
