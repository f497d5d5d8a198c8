#include "vorn/save-to-mem-file.hh"

#include "vorn/mem-file-copy.hh"

namespace vorn {

mem_file save_to_mem_file(std::stringbuf& encoded)
{
    return copy_to_mem_file(encoded.view());
}

mem_file save_to_mem_file(const commit_history& h)
{
    std::stringbuf out;
    if (!h.save(out))
        throw std::runtime_error("failed to save delta");
    return save_to_mem_file(out);
}

mem_file save_to_mem_file(const model_state& st)
{
    std::stringbuf out;
    if (!st.save(out))
        throw std::runtime_error("failed to save delta");
    return save_to_mem_file(out);
}

} // namespace vorn
