/*
 * Copies a byte view into a new mem_file, filling one free tail after another, then converts the
 * writable file by move.
 */
#include "vorn/mem-file-copy.hh"

#include <algorithm>
#include <cstring>

namespace vorn {

mem_file copy_to_mem_file(std::string_view bytes)
{
    mutable_mem_file file(true);
    for (std::size_t done = 0; done < bytes.size();) {
        auto tail = file.map_tail();
        // The tail may be shorter or longer than what remains.
        const std::size_t n = std::min(tail.size(), bytes.size() - done);
        std::memcpy(tail.data(), bytes.data() + done, n);
        file.commit(n);
        done += n;
    }
    return mem_file(std::move(file));
}

} // namespace vorn
