// Encodes a commit history or a delta payload into a new memory file (a request body).
#pragma once

#include "vorn/commit-history.hh"
#include "vorn/delta.hh"
#include "vorn/mem-file.hh"

#include <sstream>
#include <stdexcept>

namespace vorn {

mem_file save_to_mem_file(std::stringbuf& encoded);

// Throws std::runtime_error "failed to save delta" when the encoding fails.
mem_file save_to_mem_file(const commit_history& h);

template <delta_type T>
mem_file save_to_mem_file(const delta<T>& d)
{
    std::stringbuf out;
    if (!delta_traits<void, T>::save(d, out))
        throw std::runtime_error("failed to save delta");
    return save_to_mem_file(out);
}

} // namespace vorn
