// Reads arbitrary bytes as an SWC file: the reader must end cleanly (true records, then false)
// and every annotation's key and value must lie inside its line.
#include "vorn/swc-helper.hh"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    vorn::swc_input r(in);
    std::uint64_t last_line = 0;
    while (r.read()) {
        if (r._line_no <= last_line)
            std::abort();
        last_line = r._line_no;
        if (r._tag == vorn::swc_input::tag_annot &&
            (r._key_pos + r._key_len > r._line.size() || r._val_pos > r._line.size()))
            std::abort();
        if (r._tag == vorn::swc_input::tag_node && !r._ids.contains(r._node.id))
            std::abort();
    }
    return 0;
}
