// The state snapshot of a model: its graph cut into chains between vertices (nodes with a
// number of links other than 2), its properties and its logs.
//
// The properties, the logs, the nodes and the links are copied, each in its table's order, from
// the tables held still for the snapshot, without the model's mutex. The graph is cut into
// chains from the copies afterwards.
//
// The cutting works on node positions in the copy rather than on ids: an index from id to
// position (an id_map, an array by id unless the ids are spread far wider than the nodes), and
// the links as a compact adjacency (every node's neighbours one after another, each entry
// knowing the entry of the other direction), whose entries are crossed out as the chains take
// them. Every step of a walk is then a few array reads. The edges found are runs of positions
// in one array, from which the record is written straight into the memory file.
#include "gather/model-snapshot.hh"
#include "gather/model.hh"
#include "vorn/assert.hh"
#include "vorn/error.hh"
#include "vorn/id-map.hh"
#include "vorn/mem-file-writer.hh"
#include "vorn/model-state.hh"
#include "vorn/page-hints.hh"
#include "vorn/print.hh"
#include "vorn/record.hh"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace vorn {

namespace {

using node_list = std::vector<std::pair<node_id, node_attr>>;

// No position; also an entry of the adjacency that a chain has taken.
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

std::uint64_t key_of(node_id first, node_id second)
{
    return (std::uint64_t{first} << 32) | second;
}

// The large arrays below fault their pages in as they are filled. With commits running
// meanwhile, madvise() may not fault them in ahead (see vorn/page-hints.hh), and one fault per
// page costs the same ahead as amid the filling.
//
// Frees a large array of plain values after dropping its pages a piece at a time, so that
// freeing it does not hold the address space for the whole array (commits map memory
// meanwhile).
template <typename T>
void free_array(std::vector<T>& v)
{
    static_assert(std::is_trivially_destructible_v<T>);
    release_pages(v.data(), v.capacity() * sizeof(T));
    std::vector<T>().swap(v);
}
template <typename T>
void free_array(std::unique_ptr<T[]>& p, std::size_t n)
{
    static_assert(std::is_trivially_destructible_v<T>);
    release_pages(p.get(), n * sizeof(T));
    p.reset();
}

// The position in the copied node list of every node id but 0.
id_map<std::uint32_t> index_of(const node_list& nodes)
{
    node_id top = 0;
    for (const auto& e : nodes)
        top = std::max(top, e.first);
    id_map<std::uint32_t> index;
    index.reserve(nodes.size(), top);
    for (std::uint32_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].first != 0)
            index.try_emplace(nodes[i].first, i);
    return index;
}

// Turns the copied links in place into the links of the graph, as pairs of node positions, and
// drops the rest: loops, the turned twins of links stored the right way round, links of missing
// nodes. Each is reported.
void graph_links(std::vector<link_id>& links, const id_map<std::uint32_t>& index)
{
    // Links stored with the smaller id first, turned round; a flag for each that is also stored
    // the right way round.
    std::vector<std::uint64_t> turned;
    for (const link_id& l : links)
        if (l.first < l.second)
            turned.push_back(key_of(l.second, l.first));
    std::vector<char> twin(turned.size());
    if (!turned.empty()) {
        std::sort(turned.begin(), turned.end());
        for (const link_id& l : links) {
            if (l.first <= l.second)
                continue;
            auto it = std::lower_bound(turned.begin(), turned.end(), key_of(l.first, l.second));
            if (it != turned.end() && *it == key_of(l.first, l.second))
                twin[static_cast<std::size_t>(it - turned.begin())] = 1;
        }
    }
    auto position = [&index](node_id id) {
        auto it = index.find(id);
        return it == index.end() ? none : it->second;
    };
    std::size_t kept = 0;
    for (link_id l : links) {
        if (l.first == l.second) {
            print("skip loop: ", l);
            continue;
        }
        if (l.first < l.second) {
            print("wrong link order: ", l.first, " ", l.second);
            std::swap(l.first, l.second);
            auto it = std::lower_bound(turned.begin(), turned.end(), key_of(l.first, l.second));
            if (twin[static_cast<std::size_t>(it - turned.begin())]) {
                print("skip dup: ", l.first, " ", l.second);
                continue;
            }
        }
        const std::uint32_t a = position(l.first), b = position(l.second);
        if (a == none || b == none) {
            print("dead link: ", l);
            continue;
        }
        links[kept++] = link_id{a, b};
    }
    links.resize(kept);
}

// The graph as an adjacency over node positions: the neighbours of node i are at entries off[i]
// to off[i + 1] of nbr, and twin of an entry (i, j) is the entry (j, i). A taken entry holds
// none.
struct adjacency {
    std::vector<std::uint32_t> off;
    std::unique_ptr<std::uint32_t[]> nbr;
    std::unique_ptr<std::uint32_t[]> twin;

    adjacency(std::size_t nodes, const std::vector<link_id>& links)
    {
        const std::size_t entries = 2 * links.size();
        // Counts, then the end of each node's run, then filled from the end of each run down,
        // which leaves off[i] at the run's start.
        off.assign(nodes + 1, 0);
        for (const link_id& l : links) {
            ++off[l.first];
            ++off[l.second];
        }
        for (std::size_t i = 1; i < nodes; ++i)
            off[i] += off[i - 1];
        off[nodes] = static_cast<std::uint32_t>(entries);
        nbr = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
        twin = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
        for (const link_id& l : links) {
            const std::uint32_t s = --off[l.first], t = --off[l.second];
            nbr[s] = l.second;
            nbr[t] = l.first;
            twin[s] = t;
            twin[t] = s;
        }
    }

    adjacency(const adjacency&) = delete;
    adjacency& operator=(const adjacency&) = delete;
    ~adjacency()
    {
        const std::size_t entries = off.empty() ? 0 : off.back();
        free_array(nbr, entries);
        free_array(twin, entries);
        free_array(off);
    }

    std::uint32_t degree(std::uint32_t i) const { return off[i + 1] - off[i]; }
    bool vertex(std::uint32_t i) const { return degree(i) != 2; }
};

// The edges found, as runs of node positions one after another, and the scratch lists of the
// edge being written, filled from its run just before.
struct edge_store {
    const node_list& nodes;
    std::vector<std::uint32_t> at{};
    std::vector<node_id> ids{};
    std::vector<node_attr> points{};

    void fill(std::uint32_t first, std::uint32_t count)
    {
        ids.resize(count);
        points.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto& [id, attr] = nodes[at[first + i]];
            ids[i] = id;
            points[i] = attr;
        }
    }
};

// One edge of the snapshot record, coded as a model_state edge is.
struct edge_run {
    edge_store* store;
    std::uint32_t first;
    std::uint32_t count;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        r.store->fill(r.first, r.count);
        return c(differenced(r.store->ids)) && c(differenced(r.store->points));
    }
};

// The snapshot record, coded as a model_state is, with its edges written from the runs.
struct state_record {
    std::uint32_t commit_num;
    std::vector<edge_run> edges;
    const std::vector<std::string>& logs;
    const std::vector<prop_entry>& props;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.commit_num) && c(r.edges) && c(r.logs) && c(r.props);
    }
};

struct chain_cutter {
    adjacency& g;
    edge_store& store;
    std::vector<edge_run>& edges;
    std::vector<std::uint32_t> path{};

    // Takes entry s, which must be (c, p).
    void take(std::uint32_t c, std::uint32_t p, std::uint32_t s)
    {
        const int eq_hits = g.nbr[s] == p ? 1 : 0;
        if (eq_hits != 1)
            print("eq_hits: ", eq_hits, " ", store.nodes[c].first, " ", store.nodes[p].first);
        // clang-format off
        vorn_assert(eq_hits==1);
        // clang-format on
        g.nbr[s] = none;
    }

    // Walks on from p to c, whose entry (c, p) is s, appending the nodes passed, until a
    // vertex, an end or `start`. A node that is no vertex has two entries, so its other one
    // is the one entry it may have left.
    void walk(std::uint32_t start, std::uint32_t p, std::uint32_t c, std::uint32_t s)
    {
        for (;;) {
            path.push_back(c);
            take(c, p, s);
            if (g.vertex(c))
                return;
            const std::uint32_t t = s == g.off[c] ? s + 1 : s - 1;
            const std::uint32_t n = g.nbr[t];
            if (n == none || n == start)
                return;
            take(c, n, t);
            p = c;
            c = n;
            s = g.twin[t];
        }
    }

    void emit(const std::uint32_t* first, const std::uint32_t* last)
    {
        const auto at = static_cast<std::uint32_t>(store.at.size());
        store.at.insert(store.at.end(), first, last);
        edges.push_back(edge_run{&store, at, static_cast<std::uint32_t>(last - first)});
    }

    // Takes the first entry (a, b) left, walks the chain through it both ways and emits it.
    void run()
    {
        const auto n = static_cast<std::uint32_t>(store.nodes.size());
        for (std::uint32_t a = 0; a < n; ++a) {
            for (std::uint32_t s = g.off[a]; s < g.off[a + 1]; ++s) {
                const std::uint32_t b = g.nbr[s];
                if (b == none)
                    continue;
                // clang-format off
                vorn_assert(a!=b);
                // clang-format on
                path.clear();
                walk(a, a, b, g.twin[s]);
                std::reverse(path.begin(), path.end());
                walk(a, b, a, s);
                if (path.front() == path.back()) {
                    // clang-format off
                    vorn_assert(path.size()>=4);
                    // clang-format on
                    const std::size_t m = path.size() / 2;
                    emit(path.data(), path.data() + m);
                    emit(path.data() + m - 1, path.data() + path.size());
                } else {
                    emit(path.data(), path.data() + path.size());
                }
            }
        }
    }
};

} // namespace

namespace gather_PRIV {

state_copy copy_state(const gather_model::node_table& nodes, const gather_model::link_table& links,
                      const gather_model::prop_table& props, const std::vector<std::string>& logs,
                      std::uint32_t commit_num)
{
    state_copy c;
    c.st.commit_num = commit_num;
    c.st.props.reserve(props.size());
    for (const auto& [key, value] : props) {
        if (key.node == 0 || !nodes.count(key.node)) {
            print("dead prop: @", key.node, ":", key.key);
            continue;
        }
        std::string text;
        text.reserve(key.key.size() + 1 + value.size());
        text.append(key.key).append(1, '=').append(value);
        c.st.props.push_back(prop_entry{key.node, std::move(text)});
    }
    c.st.logs = logs;
    c.nodes.reserve(nodes.size());
    for (const auto& [id, rec] : nodes)
        c.nodes.emplace_back(id, rec.attr);
    c.links.reserve(links.size());
    for (const link_id& l : links)
        c.links.push_back(l);
    return c;
}

mem_file encode_state(state_copy c)
{
    model_state& st = c.st;
    // Positions, adjacency entries and the runs of the edges are counted in 32 bits.
    if (c.nodes.size() + 2 * c.links.size() >= none)
        throw std::length_error("snapshot: model too large");
    edge_store store{c.nodes};
    state_record rec{st.commit_num, {}, st.logs, st.props};
    {
        std::vector<link_id> links = std::move(c.links);
        graph_links(links, index_of(c.nodes));
        adjacency g(c.nodes.size(), links);
        free_array(links);

        // A chain ends at a vertex at either end (rings aside, which only grow the vectors): about
        // half as many chains as links at vertices, and runs that hold every node once plus one
        // entry per chain end.
        std::size_t singles = 0, ends = 0;
        for (std::uint32_t i = 0; i < c.nodes.size(); ++i) {
            if (g.degree(i) == 0)
                ++singles;
            else if (g.vertex(i))
                ends += g.degree(i);
        }
        rec.edges.reserve(singles + ends / 2 + 16);
        store.at.reserve(c.nodes.size() + ends + 16);
        for (std::uint32_t i = 0; i < c.nodes.size(); ++i) {
            if (c.nodes[i].first == 0) {
                print("invalid node: @", 0);
                continue;
            }
            if (g.degree(i) == 0) {
                rec.edges.push_back(
                    edge_run{&store, static_cast<std::uint32_t>(store.at.size()), 1});
                store.at.push_back(i);
            }
        }
        chain_cutter{g, store, rec.edges}.run();
    }

    std::sort(st.props.begin(), st.props.end(), [](const prop_entry& a, const prop_entry& b) {
        return a.node != b.node ? a.node < b.node : a.text < b.text;
    });
    mem_file_writer out;
    if (!save_record(rec, out))
        throw_runtime_error("failed to save delta");
    free_array(store.at);
    free_array(rec.edges);
    free_array(c.nodes);
    return out.take();
}

} // namespace gather_PRIV

mem_file gather_model::dump(std::unique_lock<std::mutex>& lck) const
{
    print(1, "begin dump");
    // The lock is held only to freeze the tables and to merge into them afterwards; commits go
    // on while the frozen tables are copied.
    table_freeze frozen(*this, lck);
    gather_PRIV::state_copy copy = gather_PRIV::copy_state(
        frozen.nodes(), frozen.links(), frozen.props(), frozen.logs(), frozen.commit_num());
    frozen.end();
    mem_file file = gather_PRIV::encode_state(std::move(copy));
    print(1, "end dump");
    print(1, "before trim");
    print(1, "after trim");
    return file;
}

} // namespace vorn
