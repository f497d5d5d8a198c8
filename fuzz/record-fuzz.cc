// Decodes arbitrary bytes as each kind of record the system codes: a commit header, node lists
// as differenced vectors, patch nodes with a parent column, property lists with strings, nested
// vectors. Whatever decodes must encode and decode back to the same value; nothing may crash or
// allocate much more than the input holds.
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/record-shapes.hh"
#include "vorn/record.hh"
#include "vorn/streambuf.hh"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using vorn::test::attr;
using vorn::test::patch_node;
using vorn::test::prop;

struct header {
    std::uint32_t id = 0;
    std::string who;
    std::uint64_t time = 0;
    std::uint32_t nid0 = 0;
    std::uint16_t type = 0;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.id) && c(r.who) && c(r.time) && c(r.nid0) && c(r.type);
    }
    bool operator==(const header&) const = default;
};

struct link {
    std::uint32_t index = 0, first = 0, second = 0;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.index) && c(r.first) && c(r.second);
    }
    bool operator==(const link&) const = default;
};

struct edge_payload {
    std::uint32_t first = 0, second = 0, last_first = 0, last_second = 0;
    std::vector<attr> nodes;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.first) && c(r.second) && c(r.last_first) && c(r.last_second) &&
               c(vorn::differenced(r.nodes));
    }
    bool operator==(const edge_payload&) const = default;
};

struct patch_payload {
    std::vector<link> links;
    std::vector<prop> props;
    std::vector<patch_node> nodes;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.links) && c(r.props) && c(vorn::differenced(r.nodes));
    }
    bool operator==(const patch_payload&) const = default;
};

struct id_lists {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> words;
    std::vector<std::vector<std::uint64_t>> nested;
    attr single;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(vorn::differenced(r.ids)) && c(r.words) && c(r.nested) && c(r.single);
    }
    bool operator==(const id_lists&) const = default;
};

template <typename R>
void round_trip(const R& r)
{
    std::stringbuf out;
    vorn::save_record(r, out);
    std::stringbuf in(out.str());
    R back;
    if (!vorn::load_record(back, in) || !(back == r))
        std::abort();
}

// Loads records of one type one after the other until the input gives out.
template <typename R>
void decode_all(const std::uint8_t* data, std::size_t size)
{
    auto sb = vorn::make_streambuf(
        vorn::test::make_mem_file({reinterpret_cast<const char*>(data), size}));
    try {
        for (int i = 0; i < 64; ++i) {
            R r;
            if (!vorn::load_record(r, *sb))
                break;
            round_trip(r);
        }
    } catch (const std::runtime_error&) {
        // A number too long for its field: refused, as it should be.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    decode_all<header>(data, size);
    decode_all<edge_payload>(data, size);
    decode_all<patch_payload>(data, size);
    decode_all<id_lists>(data, size);
    return 0;
}
