// The cutting of an SWC import into patches, without a server: the walk that looks only at the
// cubes of its block must take the same nodes, in the same order, as a plain pass over every
// node still waiting, checking each one in full; on random forests with branches, loops (some
// waiting for a later partner), annotations and nodes on block boundaries, for blocks smaller
// than the 1600-unit reach and blocks larger than it; and the same when each patch is cut while
// the one before is still on its way to the server.
#include "driver/block-queue.hh"
#include "driver/swc-import.hh"
#include "driver/tracer.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/seed.hh"
#include "vorn/cli.hh"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::trace;
using patch = delta<delta_type::add_patch_>;

cube_info channel(const std::string& catalog_text)
{
    std::istringstream in(catalog_text);
    std::vector<cube_info> catalog;
    std::vector<mesh_info> meshes;
    parse_catalog(in, catalog, meshes, "https://example.invalid/");
    auto [hd, ds] = choose_channels(catalog);
    return catalog[hd - 1];
}

// Trees of random steps of multiples of 1/4 unit (so that nodes fall on voxel and block
// boundaries), starting anywhere in [-span, span]; annotations on some nodes, loops back into
// the same tree and a few forward into a later tree.
std::string forest(std::mt19937& rng, std::size_t count, double span, int step)
{
    std::ostringstream out;
    std::uniform_real_distribution<double> start(-span, span);
    std::uniform_int_distribution<int> d(-step, step), coin(0, 99);
    std::vector<std::array<double, 3>> p(count);
    std::vector<std::pair<std::size_t, std::size_t>> loops;
    std::vector<std::size_t> tree(count);
    std::size_t root = 0;
    for (std::size_t i = 0; i < count; ++i) {
        long parent = -1;
        if (i == 0 || coin(rng) < 1) {
            root = i;
            for (auto& c : p[i])
                c = std::round(start(rng) * 4) / 4;
        } else {
            const std::size_t par = coin(rng) < 10 ? root + rng() % (i - root) : i - 1;
            parent = static_cast<long>(par) + 1;
            for (int a = 0; a < 3; ++a)
                p[i][a] = p[par][a] + d(rng) / 4.0;
        }
        out << i + 1 << " 3 " << p[i][0] << ' ' << p[i][1] << ' ' << p[i][2] << " 1 " << parent
            << '\n';
        const int c = coin(rng);
        if (c < 4)
            out << "#Vorn!" << i + 1 << "@name=n" << i + 1 << "\n#Vorn!" << i + 1 << "@a\n";
        else if (c < 6 && i > root + 10)
            loops.push_back({i + 1, i - 5});
        tree[i] = root;
    }
    // Forward loops only into later trees, so that no two nodes wait for each other.
    for (std::size_t k = 0; k < count / 100; ++k) {
        const std::size_t a = rng() % count, b = rng() % count;
        if (tree[b] > tree[a])
            loops.push_back({a + 1, b + 1});
    }
    for (auto [a, b] : loops)
        out << "#Vorn!" << a << "/" << b << "\n";
    return out.str();
}

struct reference_patch {
    import_offset offset;
    patch delta;
};

// The cutting done the plain way: every pass looks at every waiting node in order and checks
// the parent, the loop partners, the distance and the block, in that order.
std::vector<reference_patch> reference_cut(const std::string& text, const cube_info& hd,
                                           bool& stuck)
{
    SwcImport in;
    std::istringstream s(text);
    in.read(s);
    struct node {
        node_attr attr;
        std::int64_t parent;
        std::uint32_t id2 = 0, state = 0;
    };
    std::unordered_map<std::int64_t, node> nodes;
    std::vector<std::int64_t> todo;
    for (const ImportTodo& e : in.todo) {
        nodes[e.id] = {e.node->attr, e.node->parent};
        todo.push_back(e.id);
    }
    auto pos = [](const node& n) {
        return std::array<double, 3>{node_attr::ipos_to_double(n.attr.ipos[0]),
                                     node_attr::ipos_to_double(n.attr.ipos[1]),
                                     node_attr::ipos_to_double(n.attr.ipos[2])};
    };
    auto ready = [&](std::int64_t id) {
        const node& n = nodes.at(id);
        if (n.parent != -1 && nodes.at(n.parent).state != 2)
            return false;
        auto [lo, hi] = in.loops.equal_range(id);
        for (auto it = lo; it != hi; ++it)
            if (nodes.at(it->second).state != 2)
                return false;
        return true;
    };
    std::vector<reference_patch> out;
    std::uint32_t nid0 = 1;
    std::reverse(todo.begin(), todo.end());
    std::size_t deferred = 0;
    stuck = false;
    while (!todo.empty()) {
        const std::int64_t id = todo.back();
        todo.pop_back();
        if (!ready(id)) {
            todo.insert(todo.begin(), id);
            if (++deferred > todo.size()) {
                stuck = true;
                return out;
            }
            continue;
        }
        deferred = 0;
        patch d;
        std::uint32_t count = 0;
        std::vector<node*> placed;
        auto place = [&](std::int64_t nid, std::uint32_t parent_index, bool linked) {
            node& n = nodes.at(nid);
            d.nodes.push_back({n.attr, parent_index});
            const std::uint32_t index = ++count;
            n.id2 = index;
            n.state = 1;
            placed.push_back(&n);
            auto [lo, hi] = in.annots.equal_range(nid);
            for (auto it = lo; it != hi; ++it)
                d.props.push_back({index, it->second});
            auto placeholder = [&](std::uint32_t repo_id) {
                d.nodes.push_back({node_attr{}, index});
                d.links.push_back({++count, link_id{repo_id, 0}});
            };
            if (linked)
                placeholder(nodes.at(n.parent).id2);
            auto [llo, lhi] = in.loops.equal_range(nid);
            for (auto it = llo; it != lhi; ++it)
                placeholder(nodes.at(it->second).id2);
        };
        place(id, 0, nodes.at(id).parent != -1);
        const auto seed = pos(nodes.at(id));
        const import_offset offset = import_block(hd, seed);
        for (std::size_t k = todo.size(); k-- > 0;) {
            const std::int64_t nid = todo[k];
            if (nid == -1)
                continue;
            const node& n = nodes.at(nid);
            std::uint32_t parent_index = 0;
            bool linked = false;
            if (n.parent != -1) {
                const node& p = nodes.at(n.parent);
                if (p.state == 0)
                    continue;
                if (p.state == 1)
                    parent_index = p.id2;
                else
                    linked = true;
            }
            bool partners = true;
            auto [lo, hi] = in.loops.equal_range(nid);
            for (auto it = lo; it != hi; ++it)
                partners = partners && nodes.at(it->second).state == 2;
            if (!partners)
                continue;
            const auto q = pos(n);
            double far = 0;
            for (int a = 0; a < 3; ++a)
                far = std::max(far, std::fabs(q[a] - seed[a]));
            if (!(far <= 1600))
                continue;
            const auto& x = hd.xform;
            const double dd[3] = {q[0] - x.origin[0], q[1] - x.origin[1], q[2] - x.origin[2]};
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                double v = 0;
                for (int j = 0; j < 3; ++j)
                    v += x.direction_inv[3 * j + a] * dd[j];
                const auto t = static_cast<std::int64_t>(std::trunc(v));
                inside = inside && offset[a] < t &&
                         t < offset[a] + 3 * static_cast<std::int64_t>(hd.cube_sizes[a]);
            }
            if (!inside)
                continue;
            todo[k] = -1;
            place(nid, parent_index, linked);
        }
        todo.erase(std::remove(todo.begin(), todo.end(), std::int64_t{-1}), todo.end());
        std::stable_sort(d.props.begin(), d.props.end(), [](const auto& a, const auto& b) {
            return a.node != b.node ? a.node < b.node : a.text < b.text;
        });
        for (std::size_t n = 0; n < placed.size(); ++n) {
            placed[n]->id2 = nid0 + static_cast<std::uint32_t>(n);
            placed[n]->state = 2;
        }
        nid0 += count + 3;
        out.push_back({offset, std::move(d)});
    }
    return out;
}

// How import_cut hands the patches on: one after another; each cut while the one before is
// still on its way (its nodes sent, their ids not known yet), as the import does, its links
// filled in afterwards; the same with the ids to come expected (rightly or wrongly) and each
// patch encoded ahead with them.
enum class cut_mode { one_by_one, overlapped, expected_right, expected_wrong };

// The same cutting through the import's own steps, with the same made-up repository ids. In the
// modes that expect ids, payloads receives each patch's encoding: the one made ahead when the
// patch takes it, else the one made after its links were filled in.
std::vector<reference_patch> import_cut(const std::string& text, const cube_info& hd, bool& stuck,
                                        cut_mode mode, std::vector<std::string>* payloads = nullptr)
{
    SwcImport set;
    std::istringstream s(text);
    set.read(s);
    const bool expecting = mode == cut_mode::expected_right || mode == cut_mode::expected_wrong;
    // The nodes are indexed in slices ahead, as the import does.
    {
        std::vector<SwcImport::cube_lists> slices(3);
        const std::size_t n = set.todo.size();
        for (std::size_t k = 0; k < slices.size(); ++k)
            set.locate_slice(hd, n * k / slices.size(), n * (k + 1) / slices.size(), slices[k]);
        set.file_slices(slices);
    }
    std::reverse(set.todo.begin(), set.todo.end());
    std::vector<reference_patch> out;
    std::uint32_t nid0 = 1;
    stuck = false;
    std::unique_ptr<ImportJob> before;
    auto finish = [&](ImportJob& job) {
        job.number_from(nid0);
        nid0 += job.count + 3;
    };
    try {
        std::int64_t id;
        while (set.next_seed(id)) {
            auto job = std::make_unique<ImportJob>(set);
            const auto seed = seed_patch(*job, id);
            const import_offset offset = import_block(hd, seed);
            job->collect(hd, offset, seed);
            if (expecting && before)
                job->encode_ahead();
            if (before)
                finish(*before);
            mem_file payload;
            const bool links_before = !job->unresolved.empty();
            const bool took = expecting && job->adopt_ahead(payload);
            // The encoding made ahead is taken when the ids were expected rightly, or when the
            // patch has no link to the one before.
            if (expecting) {
                EXPECT_EQ(took, before && (mode == cut_mode::expected_right || !links_before));
            }
            if (!took) {
                job->resolve_links();
                if (expecting) {
                    auto copy = job->delta;
                    payload = Tracer::encode_delta(copy);
                }
            }
            if (expecting)
                payloads->push_back(test::read_all(payload));
            out.push_back({offset, job->delta});
            if (mode == cut_mode::one_by_one) {
                finish(*job);
            } else {
                job->sent(mode == cut_mode::expected_right   ? nid0
                          : mode == cut_mode::expected_wrong ? nid0 + 1
                                                             : 0);
                before = std::move(job);
            }
        }
    } catch (const reported_error&) {
        stuck = true;
    }
    return out;
}

struct walk_case {
    const char* name;
    const char* catalog;
    std::size_t nodes;
    double span;
    int step;
};

// Blocks of 48 × 48 × 24 voxels at one unit each, and blocks far larger than the 1600-unit
// reach (voxels of 4 units in cubes of 512), with trees over a few thousand units.
const walk_case cases[] = {
    {"small blocks",
     "[ov]\nlocation=ov.nrrd\nsize=16 16 8\ndirection=16 0 0 0 16 0 0 0 8\n"
     "[cubes]\ncubesize=16 16 8\npattern=c/<08u$x>.<08u$y>.<08u$z>.nrrd\nsize=256 256 64\n",
     3000, 120, 12},
    {"blocks beyond the reach",
     "[ov]\nlocation=ov.nrrd\nsize=16 16 16\ndirection=512 0 0 0 512 0 0 0 512\n"
     "[cubes]\ncubesize=512 512 512\npattern=c/<08u$x>.<08u$y>.<08u$z>.nrrd\n"
     "direction=4 0 0 0 4 0 0 0 4\nsize=2048 2048 2048\n",
     3000, 2500, 400},
};

TEST(ImportWalk, PatchesMatchAPlainPassOverEveryNode)
{
    std::mt19937 rng = test::seeded_rng();
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        const cube_info hd = channel(c.catalog);
        for (int round = 0; round < 3; ++round) {
            const std::string text = forest(rng, c.nodes, c.span, c.step);
            bool ref_stuck = false, our_stuck = false;
            const auto want = reference_cut(text, hd, ref_stuck);
            EXPECT_GT(want.size(), 3u);
            for (cut_mode mode : {cut_mode::one_by_one, cut_mode::overlapped,
                                  cut_mode::expected_right, cut_mode::expected_wrong}) {
                SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
                std::vector<std::string> payloads;
                const auto got = import_cut(text, hd, our_stuck, mode, &payloads);
                EXPECT_EQ(our_stuck, ref_stuck);
                ASSERT_EQ(got.size(), want.size());
                const bool expecting =
                    mode == cut_mode::expected_right || mode == cut_mode::expected_wrong;
                for (std::size_t i = 0; i < want.size(); ++i) {
                    SCOPED_TRACE("patch " + std::to_string(i));
                    EXPECT_EQ(got[i].offset, want[i].offset);
                    if (!expecting) {
                        EXPECT_EQ(got[i].delta.nodes.size(), want[i].delta.nodes.size());
                        ASSERT_TRUE(got[i].delta == want[i].delta);
                        continue;
                    }
                    // What goes to the server is the reference patch's encoding, byte for byte.
                    auto copy = want[i].delta;
                    ASSERT_EQ(payloads.at(i), test::read_all(Tracer::encode_delta(copy)));
                }
            }
        }
    }
}

// The forest with the ids of its second half moved out of the run 1, 2, 3 and so on: large
// scattered ids and negative ones (never -1), in node lines and extension lines alike.
std::string renumbered(const std::string& text, std::int64_t half)
{
    auto id = [&](std::int64_t k) {
        if (k == -1 || k <= half)
            return k;
        return k % 2 ? -(k * 7919 + 2) : k * 1000003 + 500;
    };
    std::istringstream in(text);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#Vorn!", 0) == 0) {
            std::size_t end = 6;
            const std::int64_t a = std::stoll(line.substr(6), &end);
            std::string rest = line.substr(6 + end);
            if (rest[0] == '/')
                rest = "/" + std::to_string(id(std::stoll(rest.substr(1))));
            out << "#Vorn!" << id(a) << rest << '\n';
            continue;
        }
        std::istringstream f(line);
        std::int64_t k, parent;
        std::string type, x, y, z, r;
        f >> k >> type >> x >> y >> z >> r >> parent;
        out << id(k) << ' ' << type << ' ' << x << ' ' << y << ' ' << z << ' ' << r << ' '
            << id(parent) << '\n';
    }
    return out.str();
}

TEST(ImportWalk, IdsOutsideOneRunGiveTheSamePatchesAndMarks)
{
    std::mt19937 rng = test::seeded_rng();
    const walk_case& c = cases[0];
    const cube_info hd = channel(c.catalog);
    const std::string text = forest(rng, c.nodes, c.span, c.step);
    const std::string moved = renumbered(text, static_cast<std::int64_t>(c.nodes / 2));
    ASSERT_NE(moved, text);
    bool stuck = false, moved_stuck = false;
    const auto want = import_cut(text, hd, stuck, cut_mode::one_by_one);
    const auto got = import_cut(moved, hd, moved_stuck, cut_mode::one_by_one);
    EXPECT_GT(want.size(), 3u);
    EXPECT_EQ(moved_stuck, stuck);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].offset, want[i].offset) << "patch " << i;
        ASSERT_TRUE(got[i].delta == want[i].delta) << "patch " << i;
    }

    // The finishing marks: the same words and annotations, node by node in file order.
    auto marks = [](const std::string& t) {
        SwcImport set;
        std::istringstream s(t);
        set.read(s);
        set.finish_marks();
        std::vector<std::pair<std::uint32_t, std::vector<std::string>>> out;
        for (const ImportTodo& e : set.todo) {
            std::vector<std::string> texts;
            auto [lo, hi] = set.annots.equal_range(e.id);
            for (auto it = lo; it != hi; ++it)
                texts.push_back(it->second);
            std::sort(texts.begin(), texts.end());
            out.emplace_back(e.node->attr.misc.word(), texts);
        }
        return out;
    };
    const auto want_marks = marks(text);
    EXPECT_EQ(marks(moved), want_marks);
    EXPECT_GT(std::count_if(want_marks.begin(), want_marks.end(),
                            [](const auto& m) {
                                return std::find(m.second.begin(), m.second.end(), "state=end") !=
                                       m.second.end();
                            }),
              10);
}

} // namespace
