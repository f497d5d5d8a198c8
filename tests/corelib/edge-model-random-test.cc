// Random valid commits against a plain reference graph: after every apply the invariant checker
// runs, the expanded model must equal the reference and its component data must equal that of a
// model rebuilt from its dump. Set VORN_TEST_SEED to replay a run.
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/seed.hh"
#include "vorn/detail/model-props.hh"
#include "vorn/edge-model.hh"
#include "vorn/streambuf.hh"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <random>

namespace {

using namespace vorn;
using vorn::test::commit_file;
using DT = delta_type;

// Clears the misc bits outside commit_mask. Positions pass through untouched.
node_attr masked(node_attr a)
{
    a.misc = a.misc.word() & misc_attr::commit_mask;
    return a;
}

// Holds the expected graph. Each link is stored from both ends, each node has an entry in both
// attr and nbrs, and next stays above every id handed out so far. Ids start at 1 because the
// generator uses 0 for "no node".
struct reference {
    vorn::test::expanded g; // attr, nbrs, props
    node_id next = 1;

    void link(node_id a, node_id b)
    {
        g.nbrs[a].insert(b);
        g.nbrs[b].insert(a);
    }
    void add_node(node_id n, const node_attr& a)
    {
        g.attr[n] = masked(a);
        // The bare subscript creates an empty neighbour entry, so a node without links is still
        // found by the at() lookup in del_patch().
        g.nbrs[n];
    }
};

// Turns random numbers into commits and plays each one on the reference as it goes. A commit may
// therefore build on nodes, links and properties made by the ones before it, so the files have to
// be loaded in the order they were drawn.
class generator {
public:
    generator(std::uint32_t seed, reference& ref) : _rng(seed), _ref(ref) {}

    // One random commit that fits the reference, which is updated to match.
    mem_file next()
    {
        // A kind that finds nothing to work on returns nullopt and another is drawn. Such a return
        // must leave the reference unchanged, or it would drift from the commits really issued.
        // The loop ends because add_edge() always yields a file.
        for (;;) {
            int kind = pick(0, 99);
            std::optional<mem_file> f;
            // Of 100 draws, 30 go to add_edge, 15 to add_prop, 5 to chg_prop, 15 to add_patch, 20
            // to del_patch and 15 to proofread. With fewer than three nodes the draw is overruled,
            // so the other kinds can call any_node() without checking for an empty graph.
            if (kind < 30 || _ref.g.attr.size() < 3)
                f = add_edge();
            else if (kind < 45)
                f = add_prop();
            else if (kind < 50)
                f = chg_prop();
            else if (kind < 65)
                f = add_patch();
            else if (kind < 85)
                f = del_patch();
            else
                f = proofread();
            if (f)
                return std::move(*f);
        }
    }

private:
    // Both ends are inclusive and lo must not exceed hi. Callers that pass size() - 1 need a
    // non-empty container, since an empty one would give hi = -1.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }
    node_attr random_attr()
    {
        node_attr a{{pick(-5000, 5000) * 64, pick(-5000, 5000) * 64, pick(0, 3000) * 64},
                    static_cast<std::uint32_t>(pick(0, 7)) |
                        (static_cast<std::uint32_t>(pick(0, 20)) << 5)};
        return a;
    }
    node_id any_node()
    {
        auto it = _ref.g.attr.begin();
        std::advance(it, pick(0, static_cast<int>(_ref.g.attr.size()) - 1));
        return it->first;
    }
    std::string random_key()
    {
        // With only seven keys, repeats on one node are frequent and the contains() checks get
        // hit. The upper bound of the pick must follow the length of this array.
        static const char* keys[] = {"state", "root", "raise", "error", ".traced", "k1", "k2"};
        return keys[pick(0, 6)];
    }

    // Makes a chain of two to five nodes whose ends may each be an existing node. An end id of 0
    // means that end is new.
    std::optional<mem_file> add_edge()
    {
        const int n = pick(2, 5);
        delta<DT::add_edge_> d;
        node_id l = 0, r = 0;
        if (!_ref.g.attr.empty() && pick(0, 9) < 6)
            l = any_node();
        if (!_ref.g.attr.empty() && pick(0, 9) < 6)
            r = any_node();
        // Drops the right end if it would close a loop on the left one, or if a two-node edge
        // would repeat a direct link. Longer edges may join nodes that are already neighbours,
        // because new nodes lie between them.
        if (r == l || (n == 2 && l && _ref.g.nbrs[l].contains(r)))
            r = 0;
        d.left = {l, 0};
        d.right = {r, 0};
        for (int i = 0; i < n; ++i)
            d.nodes.push_back(random_attr());
        // An attached end has to carry the attributes the node already has, not the random ones
        // drawn above.
        if (l)
            d.nodes.front() = _ref.g.attr.at(l);
        if (r)
            d.nodes.back() = _ref.g.attr.at(r);
        EXPECT_GE((delta_traits<void, DT::add_edge_>::cannolize(d)), 0);
        const node_id nid0 = _ref.next;
        std::vector<node_id> ids(n);
        node_id id = nid0;
        // Only new nodes draw an id, in chain order. With n = 4, l = 7, r = 0 and next = 20 the
        // ids become 7, 20, 21, 22 and next ends at 23. With n = 2 and both ends attached no id is
        // used.
        for (int i = 0; i < n; ++i) {
            if (i == 0 && l)
                ids[i] = l;
            else if (i == n - 1 && r)
                ids[i] = r;
            else
                ids[i] = id++;
            if (!((i == 0 && l) || (i == n - 1 && r)))
                _ref.add_node(ids[i], d.nodes[i]); // existing ends keep their attributes
            if (i > 0)
                _ref.link(ids[i - 1], ids[i]);
        }
        _ref.next = id;
        return commit_file(d, nid0);
    }

    std::optional<mem_file> add_prop()
    {
        delta<DT::add_prop_> d;
        std::string key = random_key();
        node_id n = 0;
        const node_id nid0 = _ref.next;
        // One time in five the property comes with a new, unlinked node. Otherwise it goes to an
        // existing node, which must not have that key yet.
        const bool fresh = pick(0, 4) == 0;
        if (fresh) {
            d.node = random_attr();
        } else {
            n = any_node();
            if (_ref.g.props.contains({n, key}))
                return std::nullopt;
            d.link = {n, 0};
        }
        std::string value = pick(0, 2) == 0 ? "" : "v" + std::to_string(pick(0, 99));
        // An empty value is written either as the bare key or as "key=". The reference stores an
        // empty string for both, so the two spellings must load alike.
        d.prop = pick(0, 3) == 0 && value.empty() ? key : key + "=" + value;
        EXPECT_GE((delta_traits<void, DT::add_prop_>::cannolize(d)), 0);
        if (fresh) {
            n = _ref.next++;
            _ref.add_node(n, d.node);
        }
        _ref.g.props[{n, key}] = value;
        return commit_file(d, nid0);
    }

    std::optional<mem_file> chg_prop()
    {
        if (_ref.g.props.empty())
            return std::nullopt;
        auto it = _ref.g.props.begin();
        std::advance(it, pick(0, static_cast<int>(_ref.g.props.size()) - 1));
        std::string value = "c" + std::to_string(pick(0, 99));
        delta<DT::chg_prop_> d{it->first.first, it->first.second + "=" + value};
        it->second = value;
        // No node is created here, so the first new id is passed as 0, as in the removal and
        // proofreading commits.
        return commit_file(d, 0);
    }

    // Makes a tree of one to five nodes, half the time rooted at an existing node, with a few
    // properties and sometimes a log line. The reference is left alone until the patch has been
    // accepted.
    std::optional<mem_file> add_patch()
    {
        const int k = pick(1, 5);
        delta<DT::add_patch_> d;
        node_id linked = 0;
        if (!_ref.g.attr.empty() && pick(0, 1) == 0)
            linked = any_node();
        for (int j = 1; j <= k; ++j) {
            // Parents are 1-based indices into the patch, and 0 marks the root. Each later node
            // picks a parent from 1 to j - 1, so the result is one connected tree without cycles.
            patch_node pn{random_attr(), j == 1 ? 0u : static_cast<std::uint32_t>(pick(1, j - 1))};
            if (j == 1 && linked)
                pn.attr = _ref.g.attr.at(linked);
            d.nodes.push_back(pn);
        }
        if (linked)
            d.links.push_back({1, {linked, 0}});
        // Maps patch indices to node ids, with slot 0 unused. For k = 3, linked = 7 and next = 20
        // the slots 1 to 3 hold 7, 20, 21 and id ends at 22.
        std::vector<node_id> ids(k + 1);
        node_id id = _ref.next;
        for (int j = 1; j <= k; ++j)
            ids[j] = j == 1 && linked ? linked : id++;
        // Properties on a few nodes, keys in order within a node.
        std::map<std::pair<node_id, std::string>, std::string> added;
        for (int j = 1; j <= k; ++j) {
            if (pick(0, 2) != 0)
                continue;
            // The set uses the model's own key order rather than plain string order, so the
            // entries are appended in that order. It also collapses a key drawn twice.
            std::set<std::string, decltype([](const std::string& a, const std::string& b) {
                         return model_PRIV::compare_prop_keys(a, b) < 0;
                     })>
                keys;
            for (int q = pick(1, 2); q > 0; --q)
                keys.insert(random_key());
            for (const auto& key : keys) {
                // Only the linked root can already have the key, as the other ids are new.
                if (_ref.g.props.contains({ids[j], key}))
                    continue;
                std::string value = "p" + std::to_string(pick(0, 9));
                // The commit names the node by its patch index, while the reference entry needs
                // the real id.
                d.props.push_back({static_cast<node_id>(j), key + "=" + value});
                added[{ids[j], key}] = value;
            }
        }
        // The log line goes in after all node properties and is not recorded in the reference, so
        // it must not show up in the expanded model.
        if (pick(0, 3) == 0)
            d.props.push_back({log_line_node, "log " + std::to_string(pick(0, 999))});
        // A refused patch is a normal outcome here, unlike in the other kinds, where a negative
        // result fails the test. Ids and properties have been kept in locals up to this point, so
        // there is nothing to undo.
        if (delta_traits<void, DT::add_patch_>::cannolize(d) < 0)
            return std::nullopt;
        const node_id nid0 = _ref.next;
        for (int j = 1; j <= k; ++j)
            if (!(j == 1 && linked))
                _ref.add_node(ids[j], d.nodes[j - 1].attr);
        // Starts at 2 because the root has no parent inside the patch.
        for (int j = 2; j <= k; ++j)
            _ref.link(ids[j], ids[d.nodes[j - 1].parent]);
        for (auto& [key, value] : added)
            _ref.g.props[key] = value;
        _ref.next = id;
        return commit_file(d, nid0);
    }

    // The properties of a node, as removal entries.
    std::vector<prop_entry> props_of(node_id n)
    {
        std::vector<prop_entry> out;
        // Relies on the map being ordered by node id first, which puts all entries of n next to
        // each other.
        for (auto it = _ref.g.props.lower_bound({n, ""});
             it != _ref.g.props.end() && it->first.first == n; ++it)
            out.push_back({n, it->first.second});
        // The commit wants the order of prop_before, which need not be the string order of the
        // map.
        std::sort(out.begin(), out.end(), model_PRIV::prop_before);
        return out;
    }
    void drop_props(node_id n)
    {
        // Iterates over the copy made by props_of(), so erasing from the map does not disturb the
        // loop. It works because text holds the bare key there.
        for (const auto& p : props_of(n))
            _ref.g.props.erase({n, p.text});
    }

    std::optional<mem_file> del_patch()
    {
        delta<DT::del_patch_> d;
        int kind = pick(0, 3);
        if (kind == 0) {
            if (_ref.g.props.empty())
                return std::nullopt;
            auto it = _ref.g.props.begin();
            std::advance(it, pick(0, static_cast<int>(_ref.g.props.size()) - 1));
            // The entry is copied into the commit before the erase, which invalidates the
            // iterator.
            d.props.push_back({it->first.first, it->first.second});
            _ref.g.props.erase(it);
        } else {
            node_id a = any_node();
            const auto& nb = _ref.g.nbrs.at(a);
            if (kind == 1) { // one link
                if (nb.empty())
                    return std::nullopt;
                auto it = nb.begin();
                std::advance(it, pick(0, static_cast<int>(nb.size()) - 1));
                // Copied out because the erase below destroys the element that the iterator points
                // to.
                node_id b = *it;
                d.nodes = {a, b};
                _ref.g.nbrs[a].erase(b);
                _ref.g.nbrs[b].erase(a);
            } else if (kind == 2) { // a tip with its link
                if (nb.size() != 1)
                    return std::nullopt;
                node_id p = *nb.begin();
                // The pair p, a stands for the link, as in the case above, and the further a for
                // the node itself, as in the case below.
                d.nodes = {p, a, a};
                // The properties leave together with their node, so they must be collected before
                // drop_props() removes them from the reference.
                d.props = props_of(a);
                drop_props(a);
                _ref.g.nbrs[p].erase(a);
                _ref.g.nbrs.erase(a);
                _ref.g.attr.erase(a);
            } else { // an isolated node
                if (!nb.empty())
                    return std::nullopt;
                d.nodes = {a};
                d.props = props_of(a);
                drop_props(a);
                _ref.g.nbrs.erase(a);
                _ref.g.attr.erase(a);
            }
        }
        EXPECT_GE((delta_traits<void, DT::del_patch_>::cannolize(d)), 0);
        return commit_file(d, 0);
    }

    std::optional<mem_file> proofread()
    {
        // A set, since the same node may be drawn twice. The shuffle then undoes the sorted order,
        // so the commits also see unsorted lists.
        std::set<node_id> picked;
        for (int q = pick(1, 3); q > 0; --q)
            picked.insert(any_node());
        std::vector<node_id> list(picked.begin(), picked.end());
        std::shuffle(list.begin(), list.end(), _rng);
        // Kind 0 sets the mark. Kinds 1 and 2 both clear it, through two different commit types
        // that must have the same effect.
        const int kind = pick(0, 2);
        for (auto n : list)
            _ref.g.attr[n].misc.set_proofread(kind == 0);
        if (kind == 0)
            return commit_file(delta<DT::proofread_>{list}, 0);
        if (kind == 1)
            return commit_file(delta<DT::reset_proofread_0_>{list, {}}, 0);
        return commit_file(delta<DT::reset_proofread_>{group_node_list(list), {}}, 0);
    }

    std::mt19937 _rng;
    // Shared with the test, which rolls it back after a discarded batch. The generator then
    // continues from the restored graph, and the referenced object must outlive it.
    reference& _ref;
};

// The visible sets equal the subset computed from scratch over the committed layer.
bool visible_subset_fits(const edge_model& m, const std::array<double, 6>& b)
{
    node_attr lo{{node_attr::double_to_ipos(b[0]), node_attr::double_to_ipos(b[1]),
                  node_attr::double_to_ipos(b[2])},
                 0u};
    node_attr hi{{node_attr::double_to_ipos(b[3]), node_attr::double_to_ipos(b[4]),
                  node_attr::double_to_ipos(b[5])},
                 0u};
    auto inside = [&](const node_attr& a) {
        // The bounds are inclusive and are compared in the model's integer coordinates.
        for (int c = 0; c < 3; ++c)
            if (a.ipos[c] < lo.ipos[c] || a.ipos[c] > hi.ipos[c])
                return false;
        return true;
    };
    std::size_t edges = 0, verts = 0, props = 0;
    for (const auto& [id, e] : m._edges) {
        // One point inside is enough. An edge that crosses the box with no point in it counts as
        // hidden.
        bool vis = std::any_of(e.points.begin(), e.points.end(), inside);
        if (vis != m._filter_edges.contains(id))
            return false;
        edges += vis;
    }
    for (const auto& [id, v] : m._vertices) {
        bool vis = inside(v.attr);
        if (vis != m._filter_vertices.contains(id))
            return false;
        verts += vis;
    }
    for (const auto& [id, value] : m._props) {
        bool vis = inside(m.position_attr(m._nodes.at(id.node)));
        if (vis != m._filter_props.contains(id))
            return false;
        props += vis;
    }
    // The loops prove that each committed item is filtered correctly. Equal counts then rule out
    // leftover entries for items that no longer exist.
    return edges == m._filter_edges.size() && verts == m._filter_vertices.size() &&
           props == m._filter_props.size();
}

TEST(EdgeModelRandom, ReplayMatchesReferenceGraph)
{
    const std::uint32_t seed = vorn::test::test_seed();
    // Puts the seed into the test report, so that a passing run can be replayed too.
    RecordProperty("seed", std::to_string(seed));
    // A separate engine, so that batch sizes and discards do not use up draws of the generator.
    std::mt19937 batch_rng(seed ^ 0x5eedu);
    reference ref;
    generator gen(seed, ref);
    edge_model m;
    std::size_t commits = 0;
    // Nodes lie within x, y in [-313, 313] and z in [0, 188]: the box holds about a third.
    const std::array<double, 6> box{-100, -400, 0, 200, 100, 150};
    for (int batch = 0; batch < 400; ++batch) {
        const int size = std::uniform_int_distribution<int>(1, 8)(batch_rng);
        const bool discard = std::uniform_int_distribution<int>(0, 9)(batch_rng) == 0;
        // Must be taken before any file is generated, because next() changes the reference at
        // once.
        reference saved = ref;
        std::vector<mem_file> files;
        for (int i = 0; i < size; ++i)
            files.push_back(gen.next());
        {
            edge_model::loader l(m);
            for (std::size_t i = 0; i < files.size(); ++i)
                ASSERT_TRUE(l.load_file(files[i]))
                    << "seed " << seed << " batch " << batch << " commit " << i;
            ASSERT_TRUE(l.merge());
            // The first batch sets the box; later ones keep the subset current incrementally.
            ASSERT_TRUE(batch == 0 ? l.filter(box) : l.filter());
        }
        {
            // Leaving this scope without apply() drops the pending layer. The checks below run for
            // discarded batches as well and so show that the model still equals the saved
            // reference.
            edge_model::updater u(m);
            if (!discard) {
                ASSERT_TRUE(u.apply()) << "seed " << seed << " batch " << batch;
            }
        }
        if (discard) {
            ref = saved; // the generator's ids may move on; the reference does not
            ref.next = std::max(ref.next, saved.next);
        } else {
            commits += files.size();
        }
        auto errs = vorn::test::check_invariants(m);
        ASSERT_TRUE(errs.empty()) << "seed " << seed << " batch " << batch << ": "
                                  << ::testing::PrintToString(errs);
        ASSERT_TRUE(visible_subset_fits(m, box))
            << "seed " << seed << " batch " << batch << ": visible subset differs";
        {
            // The component data kept up to date commit by commit equals a fresh computation.
            edge_model fresh;
            ASSERT_TRUE(vorn::test::rebuild(m, fresh)) << "seed " << seed << " batch " << batch;
            auto diff = vorn::test::component_differences(m, fresh);
            ASSERT_TRUE(diff.empty())
                << "seed " << seed << " batch " << batch << ": " << ::testing::PrintToString(diff);
        }
        auto x = vorn::test::expand(m);
        ASSERT_TRUE(x == ref.g) << "seed " << seed << " batch " << batch << "\nmodel:\n"
                                << vorn::test::describe(x) << "reference:\n"
                                << vorn::test::describe(ref.g);
    }
    // About 400 * 0.9 * 4.5 = 1620 commits are expected, so the bound leaves ample room for any
    // seed.
    EXPECT_GT(commits, 500u);
    // The box cuts the model: the incremental subset was put to work.
    EXPECT_GT(m._filter_edges.size(), 0u);
    EXPECT_LT(m._filter_edges.size(), m._edges.size());

    // dump -> init -> apply -> equal
    auto file = edge_model::view(m).dump_state(static_cast<long long>(commits));
    edge_model back;
    {
        edge_model::loader l(back);
        auto sb = make_streambuf(mem_file(file));
        // init() must return the commit count that was handed to dump_state(), which covers
        // applied batches only.
        ASSERT_EQ(l.init(*sb), commits);
    }
    {
        edge_model::updater u(back);
        ASSERT_TRUE(u.apply());
    }
    EXPECT_TRUE(vorn::test::check_invariants(back).empty());
    EXPECT_TRUE(edge_model::view(m).equal(edge_model::view(back)));
    // Compares with the reference directly, so the round trip does not rest on equal() alone.
    EXPECT_TRUE(vorn::test::expand(back) == ref.g);
}

} // namespace
