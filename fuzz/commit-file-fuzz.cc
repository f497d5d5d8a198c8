// Decodes arbitrary bytes as a commit file (header, then the payload it names) and as the other
// model records, then canonicalises, dumps and re-encodes what decoded. No input may crash,
// assert or ask for memory the input cannot account for.
#include "vorn/model.hh"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

template <vorn::delta_type T>
void payload(std::streambuf& in, vorn::node_id nid0)
{
    using traits = vorn::delta_traits<void, T>;
    vorn::delta<T> d;
    if (!traits::load(d, in))
        return;
    std::ostringstream text;
    traits::dump(d, text, 1, nid0);
    (void)vorn::new_node_count(d);
    traits::cannolize(d);
    std::stringbuf out;
    traits::save(d, out);
    if constexpr (T == vorn::delta_type::reset_proofread_) {
        std::vector<vorn::node_id> ids;
        if (vorn::expand_node_list(d.nodes, ids))
            (void)vorn::group_node_list(ids);
    }
}

void commit_file(const std::string& bytes)
{
    std::stringbuf in{bytes};
    vorn::commit_info ci;
    if (!ci.load(in))
        return;
    std::ostringstream text;
    text << ci;
    using vorn::delta_type;
    switch (ci.type) {
    case delta_type::add_edge_:
        return payload<delta_type::add_edge_>(in, ci.nid0);
    case delta_type::add_prop_:
        return payload<delta_type::add_prop_>(in, ci.nid0);
    case delta_type::chg_prop_:
        return payload<delta_type::chg_prop_>(in, ci.nid0);
    case delta_type::add_patch_:
        return payload<delta_type::add_patch_>(in, ci.nid0);
    case delta_type::del_patch_:
        return payload<delta_type::del_patch_>(in, ci.nid0);
    case delta_type::proofread_:
        return payload<delta_type::proofread_>(in, ci.nid0);
    case delta_type::reset_proofread_0_:
        return payload<delta_type::reset_proofread_0_>(in, ci.nid0);
    case delta_type::reset_proofread_:
        return payload<delta_type::reset_proofread_>(in, ci.nid0);
    default:
        return;
    }
}

// A record whose number does not fit its field is refused with std::runtime_error; that is an
// expected outcome for arbitrary bytes. Anything else escapes and ends the run.
template <typename F>
void refusing(F&& decode)
{
    try {
        decode();
    } catch (const std::runtime_error&) {
    }
}

template <typename R>
void record(const std::string& bytes)
{
    std::stringbuf in{bytes};
    R r;
    if (r.load(in)) {
        std::stringbuf out;
        r.save(out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    refusing([&] { commit_file(bytes); });
    refusing([&] { record<vorn::model_state>(bytes); });
    refusing([&] { record<vorn::commit_history>(bytes); });
    return 0;
}
