// The client-side reconstruction graph, compacted into vertices (branch points, tips, roots,
// isolated nodes) and edges (chains of nodes between two vertices).
//
// Three layers: the committed layer that readers see; the pending layer (members ending in _d)
// into which a loader replays commits while readers keep reading; and the visible subset with its
// own pending changes. An updater publishes the pending layer in one exclusive step.
//
// Threads use the model only through the guards: any number of readers, one loader (a reader
// that may also write the pending layer), or one updater (exclusive; announced updaters keep new
// readers and loaders out). The data members are public so that renderers and exporters can walk
// the committed layer under a reader; nothing else may touch them.
#pragma once

#include "vorn/assert.hh"
#include "vorn/delta.hh"
#include "vorn/id-map.hh"
#include "vorn/mem-file.hh"
#include "vorn/node-attr.hh"
#include "vorn/node-pool.hh"
#include "vorn/node-props.hh"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorn {

struct model_state;

class edge_model {
public:
    using vertex_id = node_id; // a vertex is a node; its id is the node's id
    using edge_id = std::uint32_t;

    // Where a node lies: edge 0 and second = the vertex id for a vertex; else the edge and
    // second = point index x 128 (low 7 bits a fraction). All zero: no such node.
    struct position {
        edge_id edge{};
        std::uint32_t index{};

        static constexpr position at_vertex(vertex_id v) { return {0, v}; }
        static constexpr position on_edge(edge_id e, std::uint32_t i) { return {e, i * 128}; }
        constexpr std::uint64_t raw() const { return edge | (std::uint64_t{index} << 32); }
        constexpr explicit operator bool() const { return raw() != 0; }
        constexpr bool is_vertex() const { return edge == 0 && index != 0; }
        constexpr vertex_id vertex() const { return edge == 0 ? index : 0; }
        constexpr std::uint32_t point() const { return index / 128; }
        friend constexpr bool operator==(const position&, const position&) = default;
    };
    static_assert(sizeof(position) == 8);

    struct edge_ref {
        edge_id edge{};
        std::uint8_t dir{}; // 0: the vertex is the edge's left end, 1: its right end
        friend constexpr bool operator==(const edge_ref&, const edge_ref&) = default;
    };

    struct vert_info {
        node_attr attr{};
        std::vector<edge_ref> edges;
        vertex_id cc_root{};
        edge_id parent_e{};
        bool loop{};
        bool raised{};
        bool complete{};
    };

    struct edge_info {
        vertex_id left{};
        vertex_id right{};
        std::vector<node_id> nodes;
        std::vector<node_attr> points;
        vertex_id cc_root{};
        vertex_id parent_v{};
        bool loop{};
        bool raised{};
    };

    // State of a pending entry: added (the committed layer lacks the key), removed (a tombstone),
    // changed (the pending content replaces the committed one).
    enum change_state : int { added = 0, removed = 1, changed = 2 };

    template <typename V>
    struct pending {
        int state{};
        V value{};
    };

    // A committed edge that the pending layer split at one of its inner nodes: the nodes before
    // that point now lie on `first` at the same index, the nodes after it on `second`, counted
    // from the split point.
    struct moved_edge {
        edge_id first{};
        edge_id second{};
        std::uint32_t at{}; // point index of the split
        position place(position committed, node_id n) const
        {
            const std::uint32_t j = committed.point();
            if (j < at)
                return {first, committed.index};
            if (j > at)
                return {second, committed.index - at * 128};
            return position::at_vertex(n);
        }
    };

    // What the next apply does with the visible subset: nothing; replace it by the change maps
    // (a complete new subset); or fold the change maps into it.
    enum class filter_mode : int { none = 0, rebuild = 1, incremental = 2 };
    // A change of the visible subset: the id becomes visible, or no longer is.
    enum class filter_op : int { add = 0, remove = 1 };

    edge_model();
    edge_model(const edge_model&) = delete;
    edge_model& operator=(const edge_model&) = delete;
    ~edge_model();

    class reader;
    class loader;
    class updater;
    class view;

    // Committed layer. A publication adds its vertex and edge entries by the ten thousand: they
    // come from a pool of the model's own, which keeps the blocks that entries leave for the next.
    id_map<position> _nodes;
    node_pool _pool;
    std::pmr::unordered_map<vertex_id, vert_info> _vertices{&_pool};
    std::pmr::unordered_map<edge_id, edge_info> _edges{&_pool};
    node_props _props;
    std::vector<std::string> _logs;
    bool _raised{};
    std::unordered_set<edge_id> _filter_edges;
    std::unordered_set<vertex_id> _filter_vertices;
    std::unordered_set<prop_id, prop_id_hash> _filter_props;

    // Pending layer. Replays add and drop node entries by the thousand and a snapshot by the
    // million: the node tables are flat (see vorn/id-map.hh).
    id_map<pending<position>> _nodes_d;
    // The committed edges split in the pending layer, by id. Their inner nodes take their new
    // places through this table instead of an entry each in _nodes_d (a split of a long edge
    // would otherwise write one per node); an entry in _nodes_d still takes precedence. Apply
    // writes the new places into _nodes.
    id_map<moved_edge> _moved_d;
    // Vertex and edge entries come and go with every replayed commit: from a pool of the model's
    // own instead of the general heap. A large pending layer goes with the whole pool: its
    // entries are then destroyed without handing their memory back one by one.
    class pending_pool final : public std::pmr::memory_resource {
    public:
        // Empties the tables, which hold all the pool gave out, and frees the pool's memory.
        template <typename... Tables>
        void release_with(Tables&... tables)
        {
            _dropping = true;
            (drop(tables), ...);
            _dropping = false;
            _pool.release();
        }

    private:
        template <typename Table>
        static void drop(Table& table)
        {
            Table gone(table.get_allocator());
            table.swap(gone);
        }

        void* do_allocate(std::size_t n, std::size_t align) override
        {
            return _pool.allocate(n, align);
        }
        void do_deallocate(void* p, std::size_t n, std::size_t align) override
        {
            if (!_dropping)
                _pool.deallocate(p, n, align);
        }
        bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
        {
            return this == &other;
        }

        std::pmr::unsynchronized_pool_resource _pool;
        bool _dropping{};
    };
    pending_pool _pool_d;
    std::pmr::unordered_map<vertex_id, pending<vert_info>> _vertices_d{&_pool_d};
    std::pmr::unordered_map<edge_id, pending<edge_info>> _edges_d{&_pool_d};
    std::unordered_map<prop_id, pending<std::string>, prop_id_hash> _props_d;
    std::vector<std::string> _logs_d;

    // Visible subset work: the box (min x, y, z, max x, y, z), the mode and the pending changes.
    std::array<double, 6> _filter_bbox{0, 0, 0, -1, 0, 0};
    filter_mode _filter_stat{};
    std::unordered_map<edge_id, filter_op> _filter_edges_d;
    std::unordered_map<vertex_id, filter_op> _filter_vertices_d;
    std::unordered_map<prop_id, filter_op, prop_id_hash> _filter_props_d;

    // Edge ids: the counter, the ids free for reuse (taken from the back), the ids whose edges the
    // pending layer removes (free only once that removal is published), and the ids the pending
    // layer took from the free list (given back when the pending layer is discarded).
    std::uint32_t _last_edge{};
    std::vector<edge_id> _free_edges;
    std::vector<edge_id> _free_edges_d;
    std::vector<edge_id> _drawn_edges_d;

    // What the last apply did, readable until its updater ends.
    std::vector<edge_id> _edges_del;
    std::vector<node_id> _roots_del;
    std::vector<std::pair<node_id, std::string>> _roots_add;
    std::vector<std::pair<node_id, std::string>> _roots_chg;

    // Component bookkeeping: {k, k} for every traversal start, {a, b} and {b, a} for every join.
    std::unordered_multimap<vertex_id, vertex_id> _cc_links;

    // Set when an apply failed after it had begun to change the committed layer (only possible
    // through a broken invariant or exhausted memory): the client must rebuild the model.
    bool _broken{};

    // The lock protocol.
    std::shared_mutex _lock;
    int _upd_waiting{};
    std::mutex _mtx_waiting;
    std::condition_variable _cv_waiting;
    std::mutex _mtx_load;

    // Lookups through the layers (pending first, then committed).
    position node_position(node_id n) const;
    const edge_info* get_edge(edge_id e) const;
    const vert_info* get_vertex(vertex_id v) const;
    // The node's attributes (vertex attr, or its point on its edge) lie in [lo, hi] on x, y and z.
    // A node missing from the layered view is not inside.
    bool node_in_bbox(const std::array<node_attr, 2>& box, node_id n) const;
    // Committed layer only: a vertex position gives the vertex's attr, an edge position the point.
    // Throws std::out_of_range for a missing vertex or edge.
    const node_attr& position_attr(position p) const
    {
        vorn_assert(p.raw() != 0);
        if (p.edge == 0)
            return _vertices.at(p.index).attr;
        return _edges.at(p.edge).points.at(p.point());
    }

    // Whether the pending layer holds anything (nodes, vertices, edges, properties or log lines).
    bool has_pending() const
    {
        return !_nodes_d.empty() || !_moved_d.empty() || !_vertices_d.empty() ||
               !_edges_d.empty() || !_props_d.empty() || !_logs_d.empty();
    }

    // Carries out the "attach@" marks of "root" properties and publishes the result. Needs the
    // model to itself (no guard active) and an empty pending layer. Everything goes through the
    // pending layer: on any failure the committed layer is left as it was and the error thrown.
    void apply_attach();

    // The replay of one payload type into the pending layer; false when it does not fit.
    template <delta_type T>
    bool load(node_id nid0, delta<T>&& d);

    // Primitive changes of the pending layer; false, 0 or null on failure (the part of the change
    // done so far stays in the pending layer, and the whole commit counts as failed).
    bool chg_node(node_id n, position pos);
    bool del_node(node_id n);
    vertex_id add_vert(node_id n, const node_attr& attr);
    // maybe_committed false: the caller knows that the committed layer has no such vertex.
    bool new_vert(vertex_id id, vert_info&& rec, bool maybe_committed = true);
    vert_info* chg_vert(vertex_id id);
    bool del_vert(vertex_id id);
    edge_id new_edge(edge_info&& rec);
    // new_edge, also giving the pending record (null with the id 0).
    std::pair<edge_id, edge_info*> place_edge(edge_info&& rec);
    bool del_edge(edge_id id);
    edge_info* chg_edge(edge_id id);
    bool add_prop(const prop_id& id, std::string value);
    bool del_prop(const prop_id& id);

    // Graph operations of the replays.
    vertex_id end_vert(link_id end, node_id nid, const node_attr& attr);
    vertex_id split_edge(edge_id e, std::uint32_t i);
    bool cut_edge(edge_id e, std::uint32_t i0, std::uint32_t i1);
    bool connect(vertex_id a, vertex_id b, std::vector<node_attr> points,
                 std::vector<node_id> nodes);
    // connect with the pending records of a and b at hand (a differs from b, at least two
    // points, as many as nodes).
    bool connect_records(vert_info& va, vert_info& vb, vertex_id a, vertex_id b,
                         std::vector<node_attr> points, std::vector<node_id> nodes);
    bool connect_new(vertex_id a, vertex_id b, std::vector<node_attr> points, node_id base);
    bool connect_fix_loops(vertex_id a, vertex_id b, std::vector<node_attr> points,
                           std::vector<node_id> nodes);
    bool del_vert_node(node_id n);
    // The node as a vertex: a vertex gives itself, a node on an edge splits it; 0 when absent.
    vertex_id make_vertex(node_id n);

    // Workers of the guards.
    std::uint64_t do_init(std::streambuf& sb);
    // A chain end of a snapshot as a pending vertex record: the vertex there, or a new one.
    vert_info* init_end(node_id n, const node_attr& attr);
    bool try_merge();
    bool do_apply();
    bool fits_committed(bool first_nodes) const;
    bool update_cc(std::unordered_set<vertex_id>& touched);
    bool do_filter(filter_mode mode);
    bool check_filter_fold() const;
    void fold_filter();
    void discard_pending();
    void clear_pending_tables(); // nodes, vertices and edges
    bool has_root_layered(node_id n) const;
};

// Shared access to the committed layer.
class edge_model::reader {
public:
    explicit reader(edge_model& m);
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    ~reader();
    edge_model& model() const { return _m; }

protected:
    edge_model& _m;
};

// A reader that may also write the pending layer; one at a time.
class edge_model::loader : public edge_model::reader {
public:
    explicit loader(edge_model& m);
    ~loader();

    // Replays a snapshot into the pending layer of an empty model; its commit number, or 0 when
    // it does not fit. Throws std::runtime_error "model state file load err" for an unreadable
    // snapshot. A long snapshot is decoded on a thread of its own while its edges are taken, so
    // that one cut short may, like one that does not fit, leave part of itself pending.
    std::uint64_t init(std::basic_streambuf<char>& sb);
    // Replays one commit file (header and payload). Throws std::runtime_error ("commit file no
    // commit info", "commit file no delta") and std::logic_error ("invalid delta type",
    // "invalid delta type2").
    bool load_file(mem_file file);
    // Replays the payload that follows the commit header ci in sb, numbering new nodes from
    // ci.nid0. Throws std::runtime_error "commit file no delta" and TypeError "invalid delta
    // type" or "invalid delta type2"; TypeError is std::logic_error or std::runtime_error.
    template <typename TypeError = std::logic_error>
    bool replay(const commit_info& ci, std::streambuf& sb);
    // The same with the payload read already.
    bool replay(const commit_info& ci, any_delta&& d);
    // Joins the edges at vertices that have two edge ends and no "root" property.
    bool merge();

    // Visible subset: the whole subset for a new box (filter_mode::rebuild), or the changes the
    // pending layer brings to the current one (filter_mode::incremental). On false the change
    // maps are emptied and nothing is folded at the next apply.
    bool filter(const std::array<double, 6>& box);
    bool filter();

    // Highlights: the next apply replaces the visible subset with the highlighted part. Only
    // with an empty pending layer.
    bool highlight_raised();
    bool highlight_loop(edge_id eid);
    bool highlight_orphan(edge_id eid0);
    bool highlight_neuron(edge_id eid0, int dir);
};

// Exclusive access: publishes the pending layer. Its destructor discards what is left pending.
class edge_model::updater {
public:
    explicit updater(edge_model& m);
    updater(const updater&) = delete;
    updater& operator=(const updater&) = delete;
    ~updater();

    // Publishes the pending layer. On false nothing of the committed layer has changed. An
    // exception out of the publishing step itself (a broken invariant, exhausted memory) sets
    // _broken: the model must then be rebuilt.
    bool apply();
    // The next apply empties the visible subset.
    void reset_filter();

    const std::vector<edge_id>& edges_del() const { return _m._edges_del; }
    const std::vector<node_id>& roots_del() const { return _m._roots_del; }
    const std::vector<std::pair<node_id, std::string>>& roots_add() const { return _m._roots_add; }
    const std::vector<std::pair<node_id, std::string>>& roots_chg() const { return _m._roots_chg; }
    edge_model& model() const { return _m; }

private:
    edge_model& _m;
};

// Const operations on the committed layer, under a reader.
class edge_model::view {
public:
    explicit view(const edge_model& m) : _m(m) {}

    // Same vertices (position, misc, degree), edges (in id order: ends, nodes, points) and
    // properties; node tables, logs, component data and the visible subset are not compared.
    bool equal(const view& other) const;
    // The committed layer as a model-state snapshot: isolated vertices first, then the edges by
    // id, the properties by node and text, the log lines.
    model_state state(long long commit_num) const;
    // The same snapshot encoded as one record.
    mem_file dump_state(long long commit_num) const;

private:
    const edge_model& _m;
};

// The replays, one exported instance per payload type.
template <>
bool edge_model::load<delta_type::add_edge_>(node_id nid0, delta<delta_type::add_edge_>&& d);
template <>
bool edge_model::load<delta_type::add_prop_>(node_id nid0, delta<delta_type::add_prop_>&& d);
template <>
bool edge_model::load<delta_type::chg_prop_>(node_id nid0, delta<delta_type::chg_prop_>&& d);
template <>
bool edge_model::load<delta_type::add_patch_>(node_id nid0, delta<delta_type::add_patch_>&& d);
template <>
bool edge_model::load<delta_type::del_patch_>(node_id nid0, delta<delta_type::del_patch_>&& d);
template <>
bool edge_model::load<delta_type::proofread_>(node_id nid0, delta<delta_type::proofread_>&& d);
template <>
bool edge_model::load<delta_type::reset_proofread_0_>(node_id nid0,
                                                      delta<delta_type::reset_proofread_0_>&& d);
template <>
bool edge_model::load<delta_type::reset_proofread_>(node_id nid0,
                                                    delta<delta_type::reset_proofread_>&& d);

} // namespace vorn
