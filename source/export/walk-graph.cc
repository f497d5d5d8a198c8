#include "export/walk-graph.hh"

#include "export/parallel.hh"
#include "vorn/assert.hh"
#include "vorn/page-hints.hh"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace vorn::exporter {

namespace {

[[noreturn]] void missing()
{
    throw std::out_of_range("node without place");
}

// Node ids from this bound up make the slots sparse; it leaves room for the holes that
// deleted nodes leave behind.
std::size_t dense_limit(std::size_t count)
{
    return std::min<std::size_t>(2 * count + 1024, walk_graph::none);
}

// Hands the map's buckets out in short runs, each to whichever thread asks next: the entries
// are not spread evenly over the buckets (a table of dense ids keeps room above its largest
// id), and with equal shares of the buckets some threads sat idle while others were still busy
// with most of theirs.
template <class Map>
class bucket_runs {
public:
    bucket_runs(const Map& map, unsigned threads) : _map(map), _runs(64 * threads) {}

    // Calls fn(key, value) for every entry of the runs the calling thread takes, until fn
    // returns false or every run is taken.
    template <class F>
    void take(F&& fn)
    {
        for (;;) {
            const unsigned r = _next.fetch_add(1, std::memory_order_relaxed);
            if (r >= _runs)
                return;
            auto [b0, b1] = share(_map.bucket_count(), r, _runs);
            for (std::size_t b = b0; b < b1; ++b) {
                for (auto it = _map.begin(b); it != _map.end(b); ++it) {
                    if (!fn(it->first, it->second))
                        return;
                }
            }
        }
    }

private:
    const Map& _map;
    const unsigned _runs;
    std::atomic<unsigned> _next{0};
};

// A table that the threads are about to fill asks for huge pages: a few faults instead of one
// per small page. Small tables live among other allocations and are left alone.
void ask_huge_pages(const void* p, std::size_t bytes)
{
    if (bytes >= (std::size_t{2} << 20))
        vorn::want_huge_pages(p, bytes);
}

} // namespace

// Fills the tables: first as if the ids were dense, over again with sparse slots when an id
// turns out too large; then the neighbour lists that do not fit a node's own entry are joined
// into one table, every neighbour is checked to be a node, and the roots are looked up.
class walk_graph::builder {
public:
    builder(walk_graph& g, const edge_model& m, unsigned threads)
        : _g(g), _m(m), _threads(threads), _lanes(threads)
    {
    }

    void build()
    {
        if (!fill_dense())
            fill_sparse();
        join_lists();
        check_neighbours();
        find_roots();
    }

private:
    using edge_info = edge_model::edge_info;

    // What each thread keeps of its own.
    struct lane {
        edge_model::edge_id last_edge = 0; // consecutive nodes mostly lie on the same edge
        const edge_info* last = nullptr;
        std::vector<slot> more; // neighbour lists longer than inline_links
        std::size_t end = 0;    // one more than the largest slot filled
    };

    bool fill_dense()
    {
        const std::size_t cap = dense_limit(_m._nodes.size());
        allocate(cap);
        std::atomic<bool> sparse{false};
        bucket_runs runs(_m._nodes, _threads);
        try {
            run_parallel(_threads, [&](unsigned k) {
                runs.take([&](node_id id, edge_model::position pos) {
                    if (id >= cap) {
                        sparse.store(true, std::memory_order_relaxed);
                        return false;
                    }
                    place(_lanes[k], id, pos, [](node_id n) { return n; });
                    return !sparse.load(std::memory_order_relaxed);
                });
            });
        } catch (...) {
            // A sparse model is filled over again, and any fault shows there once more.
            if (!sparse)
                throw;
        }
        if (sparse)
            return false;
        for (const lane& l : _lanes)
            _g._end = std::max(_g._end, static_cast<slot>(l.end));
        return true;
    }

    void fill_sparse()
    {
        _lanes.assign(_threads, lane{});
        std::vector<std::vector<node_id>> parts(_threads);
        bucket_runs ids_runs(_m._nodes, _threads);
        run_parallel(_threads, [&](unsigned k) {
            ids_runs.take([&](node_id id, edge_model::position) {
                parts[k].push_back(id);
                return true;
            });
        });
        std::vector<node_id>& ids = _g._ids;
        ids.clear();
        ids.reserve(_m._nodes.size());
        for (const auto& p : parts)
            ids.insert(ids.end(), p.begin(), p.end());
        std::sort(ids.begin(), ids.end());
        allocate(ids.size());
        _g._end = static_cast<slot>(ids.size());
        bucket_runs runs(_m._nodes, _threads);
        run_parallel(_threads, [&](unsigned k) {
            auto slot_of = [this](node_id n) { return find(n); };
            runs.take([&](node_id id, edge_model::position pos) {
                place(_lanes[k], find(id), pos, slot_of);
                return true;
            });
        });
    }

    // Tables for slots 0 to n - 1, every slot without a node yet.
    void allocate(std::size_t n)
    {
        _g._attr = std::make_unique_for_overwrite<stored_attr[]>(n);
        _g._links = std::make_unique_for_overwrite<std::array<slot, inline_links>[]>(n);
        _g._count = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        ask_huge_pages(_g._attr.get(), n * sizeof(stored_attr));
        ask_huge_pages(_g._links.get(), n * sizeof(_g._links[0]));
        ask_huge_pages(_g._count.get(), n * sizeof(std::uint32_t));
        run_parallel(_threads, [&](unsigned k) {
            auto [b, e] = share(n, k, _threads);
            std::fill(_g._count.get() + b, _g._count.get() + e, absent);
        });
    }

    // The slot of a sparse id; none when the model lacks the node.
    slot find(node_id n) const
    {
        const auto& ids = _g._ids;
        auto it = std::lower_bound(ids.begin(), ids.end(), n);
        return it != ids.end() && *it == n ? static_cast<slot>(it - ids.begin()) : none;
    }

    const edge_info& edge(lane& l, edge_model::edge_id id) const
    {
        if (id != l.last_edge) {
            auto it = _m._edges.find(id);
            if (it == _m._edges.end())
                missing();
            l.last_edge = id;
            l.last = &it->second;
        }
        return *l.last;
    }

    // The entry of the node at slot s: its attributes, and its neighbours as slot_of gives
    // them. A node inside an edge has the nodes before and after it on the edge; a vertex has
    // the second node (or the second-to-last, at the edge's right end) of each of its edges.
    template <class SlotOf>
    void place(lane& l, slot s, edge_model::position pos, SlotOf slot_of) const
    {
        std::array<slot, inline_links>& links = _g._links[s];
        std::uint32_t count = 0;
        if (pos.edge != 0) {
            const edge_info& e = edge(l, pos.edge);
            std::size_t k = pos.point();
            vorn_assert(k < e.nodes.size() && k < e.points.size());
            if (k + 1 < e.nodes.size())
                links[count++] = slot_of(e.nodes[k + 1]);
            if (k > 0)
                links[count++] = slot_of(e.nodes[k - 1]);
            if (count == 2 && links[1] < links[0])
                std::swap(links[0], links[1]);
            store(s, e.points[k]);
        } else {
            vorn_assert(pos.index != 0);
            auto it = _m._vertices.find(pos.vertex());
            if (it == _m._vertices.end())
                missing();
            const edge_model::vert_info& v = it->second;
            // Gathered at the end of the lane's list, and moved into the entry when they fit.
            const std::size_t first = l.more.size();
            for (const auto& ref : v.edges) {
                const edge_info& e = edge(l, ref.edge);
                std::size_t n = e.nodes.size();
                vorn_assert(n >= 2);
                l.more.push_back(slot_of(ref.dir ? e.nodes[n - 2] : e.nodes[1]));
            }
            std::sort(l.more.begin() + static_cast<std::ptrdiff_t>(first), l.more.end());
            count = static_cast<std::uint32_t>(l.more.size() - first);
            vorn_assert(count != absent);
            if (count <= inline_links) {
                std::copy(l.more.begin() + static_cast<std::ptrdiff_t>(first), l.more.end(),
                          links.begin());
                l.more.resize(first);
            } else {
                // The offset in the lane's list, and the lane: join_lists makes it the offset
                // in the joined table.
                links = {static_cast<slot>(first), static_cast<slot>(&l - _lanes.data())};
            }
            store(s, v.attr);
        }
        _g._count[s] = count;
        l.end = std::max<std::size_t>(l.end, std::size_t{s} + 1);
    }

    // The attributes as written: the misc word without its state bits.
    void store(slot s, const node_attr& a) const
    {
        _g._attr[s] = {{a.ipos[0], a.ipos[1], a.ipos[2]}, a.misc.word() & misc_attr::commit_mask};
    }

    void join_lists()
    {
        std::vector<std::size_t> base(_threads);
        std::size_t total = 0;
        for (unsigned k = 0; k < _threads; ++k) {
            base[k] = total;
            total += _lanes[k].more.size();
        }
        vorn_assert(total < none);
        _g._more.reserve(total);
        for (const lane& l : _lanes)
            _g._more.insert(_g._more.end(), l.more.begin(), l.more.end());
        _lanes.clear();
        run_parallel(_threads, [&](unsigned k) {
            auto [b, e] = share(_g._end, k, _threads);
            for (std::size_t s = b; s < e; ++s) {
                if (_g._count[s] != absent && _g._count[s] > inline_links)
                    _g._links[s][0] += static_cast<slot>(base[_g._links[s][1]]);
            }
        });
    }

    void check_neighbours() const
    {
        run_parallel(_threads, [&](unsigned k) {
            auto [b, e] = share(_g._end, k, _threads);
            for (std::size_t s = b; s < e; ++s) {
                if (!_g.has(static_cast<slot>(s)))
                    continue;
                for (slot h : _g.neighbours(static_cast<slot>(s))) {
                    if (h >= _g._end || !_g.has(h))
                        missing();
                }
            }
        });
    }

    void find_roots()
    {
        const auto& roots = _m._props.roots();
        _g._roots.reserve(roots.size());
        for (node_id r : roots) {
            slot s = _g._ids.empty() ? r : find(r);
            if (s >= _g._end || !_g.has(s))
                missing();
            _g._roots.push_back(s);
        }
        std::sort(_g._roots.begin(), _g._roots.end());
    }

    walk_graph& _g;
    const edge_model& _m;
    const unsigned _threads;
    std::vector<lane> _lanes;
};

walk_graph::walk_graph(const edge_model& m, unsigned threads)
{
    builder(*this, m, std::max(threads, 1u)).build();
}

} // namespace vorn::exporter
