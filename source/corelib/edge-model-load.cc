// Filling the pending layer: from a model-state snapshot, and commit by commit with the replay of
// each delta type.
#include "vorn/commit-info.hh"
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/detail/helper-thread.hh"
#include "vorn/detail/model-props.hh"
#include "vorn/detail/record-reader.hh"
#include "vorn/edge-model.hh"
#include "vorn/error.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vorn {

using edge_model_PRIV::dbg;

namespace {

// Splits a property text at the first "=" (no "=": all key, empty value).
std::pair<std::string, std::string> split_prop(const std::string& text)
{
    auto eq = text.find('=');
    if (eq == std::string::npos)
        return {text, {}};
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// First id greater than the second, or both 0.
constexpr bool well_formed(link_id l)
{
    return l.first > l.second || (l.first == 0 && l.second == 0);
}

constexpr bool valid_text(const std::string& t)
{
    return model_PRIV::valid_prop_text(t);
}

// Props of del_patch_ and reset_proofread_: {node, key}, strictly increasing, each removed.
bool remove_props(edge_model& m, const std::vector<prop_entry>& props)
{
    for (std::size_t i = 0; i < props.size(); ++i) {
        const prop_entry& p = props[i];
        if (p.node == 0 || !valid_text(p.text))
            return false;
        if (i > 0 && !model_PRIV::prop_before(props[i - 1], p))
            return false;
        if (!m.del_prop({p.node, split_prop(p.text).first}))
            return false;
    }
    return true;
}

// Sets or clears the proofread bit on the listed nodes and on the edge ends of listed vertices.
bool mark_proofread(edge_model& m, const std::vector<node_id>& list, bool on)
{
    using position = edge_model::position;
    auto set = [on](node_attr& a) { a.misc.set_proofread(on); };
    std::vector<edge_model::vertex_id> verts;
    std::unordered_map<edge_model::edge_id, std::vector<std::uint32_t>> points;
    const edge_model::edge_info* cur = nullptr;
    edge_model::edge_id cur_id = 0;
    std::uint32_t cur_i = 0;
    for (node_id x : list) {
        if (x == 0)
            return false;
        if (cur) {
            std::uint32_t n = static_cast<std::uint32_t>(cur->nodes.size());
            std::uint32_t next = n;
            if (cur_i > 0 && cur->nodes[cur_i - 1] == x)
                next = cur_i - 1;
            else if (cur_i + 1 < n && cur->nodes[cur_i + 1] == x)
                next = cur_i + 1;
            if (next != n) {
                cur_i = next;
                if (next == 0 || next + 1 == n)
                    verts.push_back(x);
                else
                    points[cur_id].push_back(next);
                continue;
            }
        }
        position p = m.node_position(x);
        if (!p)
            return false;
        if (p.edge == 0) {
            verts.push_back(p.index);
            cur = nullptr;
        } else {
            cur = m.get_edge(p.edge);
            if (!cur)
                return false;
            cur_id = p.edge;
            cur_i = p.point();
            points[cur_id].push_back(cur_i);
        }
    }
    std::sort(verts.begin(), verts.end());
    verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
    for (auto v : verts) {
        edge_model::vert_info* r = m.chg_vert(v);
        if (!r)
            return false;
        set(r->attr);
        for (const auto& ref : r->edges) {
            const edge_model::edge_info* e = m.get_edge(ref.edge);
            if (!e)
                return false;
            points[ref.edge].push_back(
                ref.dir == 0 ? 0 : static_cast<std::uint32_t>(e->nodes.size() - 1));
        }
    }
    for (auto& [id, idx] : points) {
        edge_model::edge_info* e = m.chg_edge(id);
        if (!e)
            return false;
        for (auto i : idx) {
            if (i >= e->points.size())
                return false;
            set(e->points[i]);
        }
    }
    return true;
}

} // namespace

// --- snapshot -------------------------------------------------------------------------------

namespace {

// A snapshot of at least this many edges is decoded on a thread of its own while the pending
// layer is filled from the edges decoded so far: decoding and filling each fault in hundreds of
// megabytes of fresh memory for a large model, and do so side by side.
constexpr std::uint64_t pipelined_edges = 16384;
// Without the input's length, the tables are sized for at most this many edges at first.
constexpr std::uint64_t unknown_reserve_edges = std::uint64_t{1} << 20;

// The decoding side of a pipelined snapshot load: the edges in batches, handed over through a
// few slots, then the log lines and properties. Either side may stop the other.
class edge_pipe {
public:
    static constexpr std::size_t batch_edges = 8192;
    static constexpr std::size_t slots = 4;

    edge_pipe() : _batches(slots) {}
    edge_pipe(const edge_pipe&) = delete;
    edge_pipe& operator=(const edge_pipe&) = delete;
    ~edge_pipe()
    {
        cancel();
        if (_thread.joinable())
            _thread.join();
    }

    // Starts the decoding thread for the count edges that follow in r, then the log lines and
    // properties into st.
    void start(record_PRIV::reader& r, model_state& st, std::uint64_t count)
    {
        _count = count;
        _thread = start_helper_thread([this, &r, &st] { decode(r, st); });
    }

    // The next batch of edges, or null once every batch is taken or the decoding has stopped.
    // The batch stays the caller's until the next call.
    std::vector<model_state::edge>* next()
    {
        std::unique_lock lock(_mutex);
        if (_taken > 0)
            --_full; // the batch before is free again
        _cv.notify_all();
        _cv.wait(lock, [&] { return _full > 0 || _ended; });
        if (_full == 0)
            return nullptr;
        return &_batches[_taken++ % slots];
    }

    // Stops the decoding after its current batch.
    void cancel()
    {
        std::lock_guard lock(_mutex);
        _cancelled = true;
        _cv.notify_all();
    }

    // Waits for the decoding's end: true when the whole record was read; false when the input
    // ended first. Rethrows an error of the decoding.
    bool finish()
    {
        _thread.join();
        if (_error)
            std::rethrow_exception(_error);
        return _complete;
    }

private:
    void decode(record_PRIV::reader& r, model_state& st)
    {
        bool complete = false;
        try {
            complete = decode_edges(r) && r(st.logs) && r(st.props);
            if (complete)
                r.finish();
        } catch (...) {
            _error = std::current_exception();
        }
        std::lock_guard lock(_mutex);
        _complete = complete;
        _ended = true;
        _cv.notify_all();
    }

    bool decode_edges(record_PRIV::reader& r)
    {
        for (std::uint64_t done = 0, seq = 0; done < _count; ++seq) {
            {
                std::unique_lock lock(_mutex);
                _cv.wait(lock, [&] { return _full < slots || _cancelled; });
                if (_cancelled)
                    return false;
            }
            // Ours until it is counted as full: the reader takes only the batches counted.
            std::vector<model_state::edge>& b = _batches[seq % slots];
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(_count - done, batch_edges));
            b.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                if (!r(b[i])) {
                    b.resize(i);
                    return false;
                }
            done += n;
            std::lock_guard lock(_mutex);
            ++_full;
            _cv.notify_all();
        }
        return true;
    }

    std::uint64_t _count = 0;
    std::vector<std::vector<model_state::edge>> _batches;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::size_t _full = 0;  // batches decoded and not yet given back
    std::size_t _taken = 0; // batches handed out
    bool _ended = false;
    bool _cancelled = false;
    bool _complete = false;
    std::exception_ptr _error;
    std::thread _thread;
};

// One chain of a snapshot into the pending layer; false when it does not fit.
bool init_edge(edge_model& m, model_state::edge& e)
{
    const std::size_t n = e.nodes.size();
    if (n == 0 || n != e.points.size())
        return false;
    if (n == 1)
        return m.add_vert(e.nodes[0], e.points[0]) != 0;
    if (e.nodes.front() == e.nodes.back())
        return false;
    edge_model::vert_info* va = m.init_end(e.nodes.front(), e.points.front());
    if (!va)
        return false;
    edge_model::vert_info* vb = m.init_end(e.nodes.back(), e.points.back());
    if (!vb)
        return false;
    node_id a = e.nodes.front(), b = e.nodes.back();
    return m.connect_records(*va, *vb, a, b, std::move(e.points), std::move(e.nodes));
}

// The properties and log lines of a snapshot after its chains: its commit number, or 0 when
// they do not fit.
std::uint64_t init_rest(edge_model& m, model_state& st)
{
    for (const auto& p : st.props) {
        auto [key, value] = split_prop(p.text);
        if (p.node == 0)
            return 0;
        if (key == "root" && m.make_vertex(p.node) == 0)
            return 0;
        if (!m.add_prop({p.node, std::move(key)}, std::move(value)))
            return 0;
    }
    for (auto& line : st.logs) {
        if (!valid_text(line))
            return 0;
        m._logs_d.push_back(std::move(line));
    }
    return st.commit_num;
}

// What sizing the node table needs of a batch of chains: their node count and largest chain end.
struct batch_nodes {
    std::uint64_t nodes = 0;
    node_id max_end = 0;
    std::size_t chains = 0;

    explicit batch_nodes(std::span<const model_state::edge> batch) : chains(batch.size())
    {
        for (const auto& e : batch)
            if (!e.nodes.empty()) {
                nodes += e.nodes.size();
                max_end = std::max({max_end, e.nodes.front(), e.nodes.back()});
            }
    }
};

// Sizes the node table of a long snapshot of known length once, from its first batch of chains:
// for the batch's nodes per chain times the chain count, as far as the input can hold that many
// nodes (each takes at least 5 bytes: its id and the four columns of its point), and for the
// batch's largest chain end if that is larger. The chains come by edge id, which may run against
// the node ids: the largest ids then come first, and a table grown only as they came took
// millions of them into its hash part, entry by entry, before its direct part could reach down to
// them. Without the length the table grows as before: a guess could ask for far too much.
void reserve_nodes(edge_model& m, const batch_nodes& batch, std::uint64_t count,
                   std::int64_t length)
{
    if (length < 0 || batch.nodes == 0)
        return;
    const std::uint64_t per_edge = (batch.nodes + batch.chains - 1) / batch.chains;
    const std::uint64_t room = static_cast<std::uint64_t>(length) / 5 + 1;
    const std::uint64_t expected = count > room / per_edge ? room : count * per_edge;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(expected, std::numeric_limits<node_id>::max()));
    m._nodes_d.reserve(want, std::max(batch.max_end, static_cast<node_id>(want)));
}

// do_init for a long snapshot, whose commit number and edge count r has read: the edges are
// taken as they are decoded. Whatever comes first, a record that ends early is reported as such,
// as when it is decoded whole before any edge is taken: after an edge that does not fit, the
// decoding still runs to its end.
std::uint64_t init_pipelined(edge_model& m, record_PRIV::reader& r, model_state& st,
                             std::uint64_t count, std::int64_t length)
{
    edge_pipe pipe;
    pipe.start(r, st, count);
    // The tables are sized once for the edge count, as far as the input can hold that many
    // edges (one of two nodes takes at least 12 bytes), so that a bogus count asks for little.
    // The node table grows with the ids, at least doubling each time.
    const std::uint64_t bound =
        length >= 0 ? static_cast<std::uint64_t>(length) / 12 + 1 : unknown_reserve_edges;
    const auto edges = static_cast<std::size_t>(std::min(count, bound));
    bool fits = true;
    try {
        m._vertices_d.reserve(m._vertices_d.size() + 2 * edges);
        m._edges_d.reserve(m._edges_d.size() + edges);
        bool first = true;
        while (auto* batch = pipe.next()) {
            if (std::exchange(first, false))
                reserve_nodes(m, batch_nodes(*batch), count, length);
            for (auto& e : *batch)
                if (fits && !init_edge(m, e))
                    fits = false;
        }
    } catch (...) {
        pipe.cancel();
        throw;
    }
    if (!pipe.finish())
        throw_runtime_error("model state file load err");
    return fits ? init_rest(m, st) : 0;
}

// A first chain of at least this many nodes has the node table sized and faulted in on a thread
// of its own while the rest of the record is decoded.
constexpr std::size_t node_table_ahead_nodes = std::size_t{1} << 20;

// The node table of a snapshot with few chains, the first one long: sized from that chain once
// its node ids are decoded, as reserve_nodes sizes it for a long snapshot, and faulted in on a
// helper thread while its points and the chains after it are decoded. The table of a large model
// is fresh memory that can take as long to fault in as the points take to decode, and it is
// filled only once the whole record is in. Nothing else may use the table until finish(), which the
// destructor calls too.
class node_table_ahead {
public:
    node_table_ahead() = default;
    node_table_ahead(const node_table_ahead&) = delete;
    node_table_ahead& operator=(const node_table_ahead&) = delete;
    ~node_table_ahead() { finish(); }

    // From the first chain, whose node ids are decoded and whose other fields are not yet.
    void start(edge_model& m, const model_state::edge& first, std::uint64_t count,
               std::int64_t length)
    {
        if (first.nodes.size() < node_table_ahead_nodes || length < 0)
            return;
        try {
            // The chain itself may move while the helper runs (the chains after it are
            // decoded into the same vector): it takes what it needs of it.
            _thread =
                start_helper_thread([&m, batch = batch_nodes(std::span(&first, 1)), count, length] {
                    // Only a head start: the table is sized again, exactly, once the record is in,
                    // and a failure here (no memory) is met there.
                    try {
                        reserve_nodes(m, batch, count, length);
                    } catch (const std::exception&) {
                    }
                });
        } catch (const std::system_error&) {
        }
    }

    void finish()
    {
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::thread _thread;
};

// Decodes a chain's fields with the reader; once its node ids are in, calls nodes_done.
template <typename F>
struct chain_decoder {
    record_PRIV::reader& r;
    F nodes_done;

    template <typename Field>
    bool operator()(Field&& field)
    {
        if (!r(std::forward<Field>(field)))
            return false;
        if constexpr (std::same_as<std::remove_cvref_t<Field>,
                                   differenced_ref<std::vector<node_id>>>)
            nodes_done();
        return true;
    }
};

// The rest of the record after the edge count, decoded whole: as model_state::load does. A long
// first chain starts the node table's sizing in ahead.
bool decode_rest(record_PRIV::reader& r, model_state& st, std::uint64_t count,
                 node_table_ahead& ahead, edge_model& m, std::int64_t length)
{
    st.edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
        count, record_PRIV::first_reserve_bytes / sizeof(model_state::edge))));
    for (std::uint64_t i = 0; i < count; ++i) {
        model_state::edge& e = st.edges.emplace_back();
        chain_decoder dec{r, [&] {
                              if (i == 0)
                                  ahead.start(m, e, count, length);
                          }};
        if (!model_state::edge::record_fields(dec, e))
            return false;
    }
    if (!r(st.logs) || !r(st.props))
        return false;
    r.finish();
    return true;
}

} // namespace

std::uint64_t edge_model::do_init(std::streambuf& sb)
{
    vorn_assert(_edges.empty() && _vertices.empty() && _props.empty() && _nodes.empty());
    if (_nodes_d.empty())
        _nodes_d.rebase(0); // a replay before may have moved the start up
    auto* known = dynamic_cast<Streambuf*>(&sb);
    const std::int64_t length = known ? known->bytes_left() : -1;
    record_PRIV::reader r(sb);
    model_state st;
    std::uint64_t count = 0;
    if (!r(st.commit_num) || !r(count))
        throw_runtime_error("model state file load err");
    if (count >= pipelined_edges)
        return init_pipelined(*this, r, st, count, length);

    node_table_ahead ahead;
    if (!decode_rest(r, st, count, ahead, *this, length))
        throw_runtime_error("model state file load err");
    ahead.finish();
    // The decoded snapshot says how many node entries are coming, and servers number nodes from
    // 1 with few gaps: the table is sized once for the count, or for the largest chain end if
    // that is larger (a pass over every id for the exact bound costs a fifth of filling the
    // table); an inner id beyond it grows the table then.
    std::size_t nodes = 0;
    node_id max_id = 0;
    for (const auto& e : st.edges)
        if (!e.nodes.empty()) {
            nodes += e.nodes.size();
            max_id = std::max({max_id, e.nodes.front(), e.nodes.back()});
        }
    max_id = std::max(max_id, static_cast<node_id>(std::min<std::size_t>(
                                  nodes, std::numeric_limits<node_id>::max())));
    _nodes_d.reserve(nodes, max_id);
    // Each chain adds at most two vertices and one edge, a root inside a chain one more of each.
    _vertices_d.reserve(_vertices_d.size() + 2 * st.edges.size() + st.props.size());
    _edges_d.reserve(_edges_d.size() + st.edges.size() + st.props.size());
    for (auto& e : st.edges)
        if (!init_edge(*this, e))
            return 0;
    return init_rest(*this, st);
}

edge_model::vert_info* edge_model::init_end(node_id n, const node_attr& attr)
{
    // One look-up of the vertex table instead of four (a test, add_vert's new_vert and
    // connect's chg_vert): an end that is a vertex already is used as it is (null when
    // removed); a new one is made as add_vert does.
    auto [it, fresh] = _vertices_d.try_emplace(n, pending<vert_info>{added, {}});
    if (!fresh)
        return it->second.state == removed ? nullptr : &it->second.value;
    it->second.value.attr = attr;
    if (auto [nit, nfresh] =
            _nodes_d.try_emplace(n, pending<position>{added, position::at_vertex(n)});
        !nfresh) {
        if (nit->second.state != removed)
            return nullptr;
        nit->second = {changed, position::at_vertex(n)};
    }
    // The committed layer is empty: neither the node nor the vertex can be there.
    return &it->second.value;
}

std::uint64_t edge_model::loader::init(std::basic_streambuf<char>& sb)
{
    return _m.do_init(sb);
}

// --- commit files ---------------------------------------------------------------------------

namespace {

// A commit's new nodes are numbered from nid0 up, above every node before them. Past the direct
// part's least size they would land in the pending table's hash part (a direct part from 1 takes
// a first id only where it stays a quarter full), and so would every later one of the batch: an
// empty table then takes them into its direct part from there, so that they need no probing. The
// changed committed nodes below nid0 go to the hash part, which holds the few of them a commit
// touches. Below the bound the direct part from 1 takes the new ids as well.
void number_new_nodes_from(edge_model& m, node_id nid0)
{
    constexpr node_id rebase_from = node_id{1} << 10;
    if (m._nodes_d.empty() && nid0 >= rebase_from)
        m._nodes_d.rebase(nid0);
}

} // namespace

template <typename TypeError>
bool edge_model::loader::replay(const commit_info& ci, std::streambuf& sb)
{
    number_new_nodes_from(_m, ci.nid0);
    return with_delta<TypeError>(ci.type, sb, "commit file no delta",
                                 [&](auto& d) { return _m.load(ci.nid0, std::move(d)); });
}

bool edge_model::loader::replay(const commit_info& ci, any_delta&& d)
{
    number_new_nodes_from(_m, ci.nid0);
    return std::visit([&](auto& payload) { return _m.load(ci.nid0, std::move(payload)); }, d);
}

template bool edge_model::loader::replay<std::logic_error>(const commit_info&, std::streambuf&);
template bool edge_model::loader::replay<std::runtime_error>(const commit_info&, std::streambuf&);

bool edge_model::loader::load_file(mem_file file)
{
    auto sb = make_streambuf(std::move(file));
    commit_info ci;
    if (!ci.load(*sb))
        throw_runtime_error("commit file no commit info");
    return replay(ci, *sb);
}

// --- replays --------------------------------------------------------------------------------

template <>
bool edge_model::load<delta_type::add_edge_>(node_id nid0, delta<delta_type::add_edge_>&& d)
{
    const std::size_t n = d.nodes.size();
    if (n < 2)
        return false;
    dbg("apply chk0");
    if (!well_formed(d.left))
        return false;
    dbg("apply chk1");
    if (!well_formed(d.right))
        return false;
    dbg("apply chk2");
    vertex_id h = end_vert(d.left, nid0, d.nodes.front());
    if (h == 0)
        return false;
    dbg("apply chk3");
    const bool left_new = d.left.first == 0;
    node_id right_id =
        left_new ? nid0 + static_cast<node_id>(n) - 1 : nid0 + static_cast<node_id>(n) - 2;
    vertex_id l = end_vert(d.right, right_id, d.nodes.back());
    if (l == 0)
        return false;
    dbg("apply chk4");
    return connect_new(h, l, std::move(d.nodes), left_new ? nid0 : nid0 - 1);
}

template <>
bool edge_model::load<delta_type::add_prop_>(node_id nid0, delta<delta_type::add_prop_>&& d)
{
    if (!well_formed(d.link))
        return false;
    auto [key, value] = split_prop(d.prop);
    node_id n;
    if (d.link.first == 0) {
        n = add_vert(nid0, d.node);
        if (n == 0)
            return false;
    } else {
        if (d.link.second != 0)
            return false;
        n = d.link.first;
        if (key == "root") {
            if (make_vertex(n) == 0)
                return false;
        } else if (!node_position(n)) {
            return false; // a property needs its node
        }
    }
    return add_prop({n, std::move(key)}, std::move(value));
}

template <>
bool edge_model::load<delta_type::chg_prop_>(node_id, delta<delta_type::chg_prop_>&& d)
{
    if (d.node == 0)
        return false;
    auto [key, value] = split_prop(d.prop);
    prop_id id{d.node, std::move(key)};
    auto it = _props_d.find(id);
    if (it != _props_d.end()) {
        if (it->second.state == removed)
            return false;
        it->second.value = std::move(value);
        return true;
    }
    bool present = _props.contains(id);
    _props_d.emplace(std::move(id), pending<std::string>{changed, std::move(value)});
    return present;
}

template <>
bool edge_model::load<delta_type::add_patch_>(node_id nid0, delta<delta_type::add_patch_>&& d)
{
    auto log_line = [](const prop_entry& p) {
        return p.node == log_line_node && valid_text(p.text);
    };
    const std::size_t n = d.nodes.size();
    if (n == 0) {
        if (!d.links.empty() || d.props.empty())
            return false;
        for (const auto& p : d.props)
            if (!log_line(p))
                return false;
        for (auto& p : d.props)
            _logs_d.push_back(std::move(p.text));
        return true;
    }
    // Per node (1-based): id, degree, rooted, its link (if any) and the vertex it resolved to.
    std::vector<node_id> ids(n + 1);
    std::vector<std::uint32_t> degree(n + 1);
    std::vector<char> rooted(n + 1), linked(n + 1), absorbed(n + 1);
    std::vector<link_id> link(n + 1);
    std::vector<vertex_id> resolved(n + 1);
    node_id next_new = nid0;
    std::size_t li = 0, pi = 0;
    for (std::uint32_t j = 1; j <= n; ++j) {
        std::uint32_t parent = d.nodes[j - 1].parent;
        if (parent >= j)
            return false;
        if (parent) {
            degree[j] = 1;
            ++degree[parent];
        }
        if (li < d.links.size() && d.links[li].index < j)
            return false;
        if (li < d.links.size() && d.links[li].index == j) {
            link_id place = d.links[li].place;
            if (place.first == 0 || place.first <= place.second)
                return false;
            linked[j] = 1;
            link[j] = place;
            ids[j] = place.second == 0 ? place.first : next_new++;
            ++li;
        } else {
            ids[j] = next_new++;
        }
        if (pi < d.props.size() && d.props[pi].node < j)
            return false;
        for (std::size_t first = pi; pi < d.props.size() && d.props[pi].node == j; ++pi) {
            const prop_entry& p = d.props[pi];
            if (!valid_text(p.text))
                return false;
            if (pi > first && model_PRIV::compare_prop_keys(d.props[pi - 1].text, p.text) >= 0)
                return false;
            auto [key, value] = split_prop(p.text);
            if (key == "root")
                rooted[j] = 1;
            if (!add_prop({ids[j], std::move(key)}, std::move(value)))
                return false;
        }
    }
    if (li != d.links.size())
        return false;
    for (std::size_t k = pi; k < d.props.size(); ++k)
        if (!log_line(d.props[k]))
            return false;
    for (std::size_t k = pi; k < d.props.size(); ++k)
        _logs_d.push_back(std::move(d.props[k].text));

    auto resolve = [&](std::uint32_t k) -> vertex_id {
        if (resolved[k] == 0)
            resolved[k] = end_vert(linked[k] ? link[k] : link_id{}, ids[k], d.nodes[k - 1].attr);
        return resolved[k];
    };
    for (std::uint32_t j = static_cast<std::uint32_t>(n); j >= 1; --j) {
        if (absorbed[j])
            continue;
        std::uint32_t parent = d.nodes[j - 1].parent;
        if (degree[j] == 0) {
            if (linked[j]) {
                if (link[j].second != 0)
                    return false;
                if (rooted[j] && make_vertex(ids[j]) == 0)
                    return false;
            } else if (add_vert(ids[j], d.nodes[j - 1].attr) == 0) {
                return false;
            }
            continue;
        }
        if (parent == 0) {
            if (resolved[j] == 0)
                return false;
            continue;
        }
        // Walk up through plain degree-2 nodes; they become the chain's inner nodes.
        std::vector<std::uint32_t> chain{j};
        std::uint32_t top = parent;
        while (degree[top] == 2 && !linked[top] && !rooted[top] && d.nodes[top - 1].parent != 0) {
            absorbed[top] = 1;
            chain.push_back(top);
            top = d.nodes[top - 1].parent;
        }
        chain.push_back(top);
        std::reverse(chain.begin(), chain.end());
        vertex_id tv = resolve(top);
        if (tv == 0)
            return false;
        vertex_id bv = resolve(j);
        if (bv == 0)
            return false;
        std::vector<node_attr> points;
        std::vector<node_id> chain_ids;
        points.reserve(chain.size());
        chain_ids.reserve(chain.size());
        for (auto k : chain) {
            points.push_back(d.nodes[k - 1].attr);
            chain_ids.push_back(ids[k]);
        }
        if (!connect_fix_loops(tv, bv, std::move(points), std::move(chain_ids)))
            return false;
    }
    return true;
}

template <>
bool edge_model::load<delta_type::del_patch_>(node_id, delta<delta_type::del_patch_>&& d)
{
    if (!remove_props(*this, d.props))
        return false;
    const auto& list = d.nodes;
    if (list.empty())
        return true;
    enum { idle, one, walking } st = idle;
    node_id p = 0;      // the current node (state one)
    node_id marked = 0; // the node marked for removal
    edge_id we = 0;     // walking: the edge, its record, the start and current index, direction
    const edge_info* wr = nullptr;
    std::uint32_t i0 = 0, i = 0;
    int dirn = 0;
    bool ok = true;
    auto remove_marked = [&]() {
        bool r = marked == 0 || del_vert_node(marked);
        marked = 0;
        return r;
    };
    auto cut = [&]() { return cut_edge(we, std::min(i0, i), std::max(i0, i)); };
    for (std::size_t k = 0; k < list.size(); ++k) {
        node_id x = list[k];
        dbg(1, "prop added", x);
        switch (st) {
        case idle:
            if (x == 0)
                return false;
            p = x;
            marked = 0;
            st = one;
            break;
        case one:
            if (x == 0) {
                if (marked)
                    return false;
                if (!del_vert_node(p))
                    return false;
                st = idle;
            } else if (x == p) {
                if (marked)
                    return false;
                marked = p;
            } else {
                position pp = node_position(p);
                if (!pp)
                    return false;
                int hits = 0;
                if (pp.edge != 0) {
                    const edge_info* e = get_edge(pp.edge);
                    if (!e)
                        return false;
                    std::uint32_t at = pp.point();
                    if (at > 0 && e->nodes[at - 1] == x) {
                        ++hits;
                        we = pp.edge, wr = e, i0 = at, i = at - 1, dirn = -1;
                    }
                    if (at + 1 < e->nodes.size() && e->nodes[at + 1] == x) {
                        ++hits;
                        we = pp.edge, wr = e, i0 = at, i = at + 1, dirn = 1;
                    }
                } else {
                    const vert_info* v = get_vertex(pp.index);
                    if (!v)
                        return false;
                    for (const auto& ref : v->edges) {
                        const edge_info* e = get_edge(ref.edge);
                        if (!e)
                            return false;
                        std::uint32_t last = static_cast<std::uint32_t>(e->nodes.size() - 1);
                        if (ref.dir == 0 ? e->nodes[1] == x : e->nodes[last - 1] == x) {
                            ++hits;
                            we = ref.edge, wr = e;
                            i0 = ref.dir == 0 ? 0 : last;
                            i = ref.dir == 0 ? 1 : last - 1;
                            dirn = ref.dir == 0 ? 1 : -1;
                        }
                    }
                }
                if (hits != 1)
                    return false;
                st = walking;
            }
            break;
        case walking: {
            std::uint32_t last = static_cast<std::uint32_t>(wr->nodes.size() - 1);
            if (x == 0) {
                ok = cut() && remove_marked();
                if (!ok)
                    return false;
                st = idle;
            } else if (x == wr->nodes[i]) {
                node_id cur = wr->nodes[i];
                if (!cut() || !remove_marked() || !del_vert_node(cur))
                    return false;
                st = idle;
            } else if (i == 0 || i == last) {
                node_id end = wr->nodes[i];
                if (!cut() || !remove_marked())
                    return false;
                // A path that goes on through the end vertex removes it as well, once the walk
                // on the next edge has cut it free.
                p = end;
                marked = end;
                st = one;
                --k; // the same entry again, from the end vertex
            } else {
                std::uint32_t next = static_cast<std::uint32_t>(static_cast<int>(i) + dirn);
                if (wr->nodes[next] != x)
                    return false;
                i = next;
            }
            break;
        }
        }
    }
    switch (st) {
    case one:
        return !marked && del_vert_node(p);
    case walking:
        return cut() && remove_marked();
    default:
        return list.back() != 0;
    }
}

template <>
bool edge_model::load<delta_type::proofread_>(node_id, delta<delta_type::proofread_>&& d)
{
    if (d.nodes.empty())
        return true;
    return mark_proofread(*this, d.nodes, true);
}

template <>
bool edge_model::load<delta_type::reset_proofread_>(node_id,
                                                    delta<delta_type::reset_proofread_>&& d)
{
    if (!remove_props(*this, d.props))
        return false;
    if (d.nodes.empty())
        return true;
    std::vector<node_id> ids;
    if (!expand_node_list(d.nodes, ids))
        return false;
    for (auto id : ids)
        if (id == 0)
            return false;
    return mark_proofread(*this, ids, false);
}

template <>
bool edge_model::load<delta_type::reset_proofread_0_>(node_id nid0,
                                                      delta<delta_type::reset_proofread_0_>&& d)
{
    return load<delta_type::reset_proofread_>(nid0, upgrade(d));
}

} // namespace vorn
