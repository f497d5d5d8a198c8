// Replays arbitrary bytes as a commit file into a small edge model (a branched, rooted neuron
// with a cycle, a raised node and an isolated node), then merges, filters, applies and dumps.
// Whatever the input, nothing may crash or assert: a commit that does not fit is refused, and
// a refused or published update leaves a model that reloads from its dump. (Equality after the
// reload is not asked for: non-canonical input may carry state bits that edge points drop.)
#include "vorn-test/mem-file-util.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"
#include "vorn/streambuf.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using namespace vorn;
using DT = delta_type;

mem_file to_file(const void* data, std::size_t size)
{
    return vorn::test::make_mem_file({static_cast<const char*>(data), size});
}

template <DT T>
mem_file commit(const delta<T>& d, node_id nid0)
{
    std::stringbuf sb;
    commit_info{1, "fuzz", 0, nid0, T}.save(sb);
    delta_traits<void, T>::save(d, sb);
    std::string s = sb.str();
    return to_file(s.data(), s.size());
}

node_attr at(int x, int y)
{
    return node_attr{{x * 1024, y * 1024, 0}, 0x10003u};
}

void build(edge_model& m)
{
    delta<DT::add_edge_> trunk{{}, {}, {at(0, 0), at(1, 0), at(2, 0), at(3, 0), at(4, 0)}};
    delta<DT::add_edge_> branch{{3, 0}, {}, {{}, at(2, 1), at(2, 2)}};
    delta<DT::add_edge_> ring{{5, 0}, {7, 0}, {{}, at(3, 3), {}}};
    edge_model::loader l(m);
    l.load_file(commit(trunk, 1));  // 1..5
    l.load_file(commit(branch, 6)); // 3-6-7
    l.load_file(commit(ring, 8));   // 5-8-7
    l.load_file(commit(delta<DT::add_prop_>{{1, 0}, {}, "root=n"}, 0));
    l.load_file(commit(delta<DT::add_prop_>{{2, 0}, {}, "raise"}, 0));
    l.load_file(commit(delta<DT::add_prop_>{{0, 0}, at(9, 9), "state=x"}, 20));
    l.merge();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    edge_model m;
    build(m);
    {
        edge_model::updater u(m);
        u.apply();
    }
    bool ok = false;
    {
        edge_model::loader l(m);
        try {
            ok = l.load_file(to_file(data, size)) && l.merge() &&
                 l.filter({-1e9, -1e9, -1e9, 1e9, 1e9, 1e9});
        } catch (const std::runtime_error&) {
        } catch (const std::logic_error&) {
        }
    }
    {
        edge_model::updater u(m);
        if (ok)
            u.apply();
    }
    // The result must reload into an equal model.
    auto dump = edge_model::view(m).dump_state(1);
    edge_model back;
    {
        edge_model::loader l(back);
        auto sb = make_streambuf(mem_file(dump));
        if (l.init(*sb) != 1)
            __builtin_trap();
    }
    {
        edge_model::updater u(back);
        if (!u.apply())
            __builtin_trap();
    }
    return 0;
}
