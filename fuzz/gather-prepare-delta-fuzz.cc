// Arbitrary bytes as a delta of every type, prepared against a small graph: the preparation may
// accept or refuse, or reject undecodable bytes with std::runtime_error, but never crash or
// assert; a refused delta leaves the model exactly as it was, and an accepted one leaves every
// reference count right.
#include "gather/model.hh"
#include "vorn/delta.hh"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace vorn;

namespace {

// Sends a delta through the same save and prepare path as the fuzzed bytes. The
// default-constructed lock has no mutex behind it, as the model is used by one thread here.
// Applying at once lets the next delta refer to the nodes just made.
template <delta_type T>
void feed(gather_model& m, const delta<T>& d)
{
    std::stringbuf sb;
    delta_traits<void, T>::save(d, sb);
    std::stringbuf in(sb.str());
    std::unique_lock<std::mutex> none;
    if (!m.prepare_delta(static_cast<std::uint16_t>(T), none, in))
        std::abort();
    m.apply_modifications();
}

// Takes whole grid steps of 1024 internal units; misc defaults to no state bits.
node_attr at(int x, int y, std::uint32_t misc = 0)
{
    return node_attr{{x * 1024, y * 1024, 0}, misc_attr{misc}};
}

// 1-2-3-4-5 a chain with "error=bad" at 3 and 5 proofread; 6 alone with "state=done"; 7 alone;
// 8-9 a pair.
void build(gather_model& m)
{
    // Ids are given out in order of creation, so the order of these calls fixes the numbers that
    // later deltas, and the layout above, rely on.
    feed(m, delta<delta_type::add_edge_>{
                {}, {}, {at(0, 0), at(1, 0), at(2, 0), at(3, 0), at(4, 0, 0x10000)}});
    feed(m, delta<delta_type::add_prop_>{{}, at(20, 0), "state=done"});
    feed(m, delta<delta_type::add_patch_>{{}, {}, {{at(30, 0), 0}}});
    // Names the existing node 3, unlike the earlier property, whose empty reference and position
    // create node 6.
    feed(m, delta<delta_type::add_prop_>{{3, 0}, {}, "error=bad"});
    // The second number of each entry is a link within the patch, counted from 1: 0 leaves node 8
    // unlinked and 1 ties node 9 to it.
    feed(m, delta<delta_type::add_patch_>{{}, {}, {{at(40, 0), 0}, {at(41, 0), 1}}});
}

using picture_t = std::tuple<std::vector<std::tuple<node_id, node_attr, std::uint32_t>>,
                             std::vector<std::pair<node_id, node_id>>,
                             std::vector<std::tuple<node_id, std::string, std::string>>,
                             std::vector<std::string>, std::uint32_t>;

// Copies everything that can be observed, so the result stays valid while the model changes.
// Nodes, links and properties are sorted so that container order cannot cause a difference; the
// logs keep their order, which does count.
picture_t picture(const gather_model& m)
{
    picture_t p;
    for (const auto& [id, rec] : m.nodes())
        std::get<0>(p).emplace_back(id, rec.attr, rec.nref);
    for (const auto& l : m.links())
        std::get<1>(p).emplace_back(l.first, l.second);
    for (const auto& [k, v] : m.props())
        std::get<2>(p).emplace_back(k.node, k.key, v);
    std::sort(std::get<0>(p).begin(), std::get<0>(p).end(), [](const auto& a, const auto& b) {
        return std::get<0>(a) < std::get<0>(b);
    });
    std::sort(std::get<1>(p).begin(), std::get<1>(p).end());
    std::sort(std::get<2>(p).begin(), std::get<2>(p).end());
    std::get<3>(p) = m.logs();
    std::get<4>(p) = m.last_nid();
    return p;
}

bool same(const picture_t& a, const picture_t& b)
{
    const auto& na = std::get<0>(a);
    const auto& nb = std::get<0>(b);
    // Equal sizes are needed before the loop, which indexes both lists with one counter.
    if (na.size() != nb.size())
        return false;
    for (std::size_t i = 0; i < na.size(); ++i) {
        if (std::get<0>(na[i]) != std::get<0>(nb[i]) || !(std::get<1>(na[i]) == std::get<1>(nb[i])) ||
            std::get<2>(na[i]) != std::get<2>(nb[i]))
            return false;
    }
    return std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b) &&
           std::get<3>(a) == std::get<3>(b) && std::get<4>(a) == std::get<4>(b);
}

// Recounts the references from links and properties and compares them with the stored nref: each
// link adds 1 to both ends, each property adds 0x10000 to its node. Node 3 as built has two links
// and one property, so 0x10002.
void check_counts(const gather_model& m)
{
    std::unordered_map<node_id, std::uint32_t> count;
    for (const auto& l : m.links()) {
        // A link is stored with its larger id first and a nonzero second, which also rules out a
        // node linked to itself; both ends must exist.
        if (!(l.first > l.second && l.second != 0) || !m.nodes().count(l.first) ||
            !m.nodes().count(l.second))
            std::abort();
        ++count[l.first];
        ++count[l.second];
    }
    for (const auto& [k, v] : m.props()) {
        if (!m.nodes().count(k.node) || k.key.empty())
            std::abort();
        count[k.node] += 0x10000;
    }
    for (const auto& [id, rec] : m.nodes()) {
        // Looking up an id that was not counted yields 0, which is what a lone node such as 7 must
        // hold. The state word may use only its low 17 bits.
        if (rec.nref != count[id] || rec.attr.misc.word() > 0x1FFFF)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the type; a few values stand for types outside the eight.
    const std::uint16_t type = data[0] < 248 ? 1025 + data[0] % 8 : (data[0] == 248 ? 0 : 2000);
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    gather_model m;
    build(m);
    const picture_t before = picture(m);
    std::mutex mtx;
    // Starts unlocked, so owns_lock afterwards shows whether prepare_delta took the mutex.
    std::unique_lock<std::mutex> lck(mtx, std::defer_lock);
    std::stringbuf in(bytes);
    bool ok = false;
    try {
        ok = m.prepare_delta(type, lck, in);
    } catch (const std::runtime_error&) {
        if (lck.owns_lock())
            std::abort(); // undecodable input is rejected before the lock is taken
        // Compared without a discard first: a rejection by exception must not have touched the
        // model at all.
        if (!same(picture(m), before))
            std::abort();
        return 0;
    }
    // Past decoding, the lock must be held whether the delta was accepted or refused.
    if (!lck.owns_lock())
        std::abort();
    if (ok) {
        // Collected while the changes are still pending; their contents are not compared, the
        // calls only have to survive.
        std::vector<gather_model::node_change> nc;
        std::vector<gather_model::link_change> lc;
        std::vector<gather_model::prop_change> pc;
        m.modified_nodes(nc);
        m.modified_links(lc);
        m.modified_props(pc);
        m.apply_modifications();
        check_counts(m);
    } else {
        // A refusal may come after some changes were staged, so they are dropped before the model
        // is compared with its earlier picture.
        m.discard_modifications();
        if (!same(picture(m), before))
            std::abort();
    }
    return 0;
}
