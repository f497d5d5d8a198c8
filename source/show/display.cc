#include "show/display.hh"

#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vorn::show {

namespace {

struct rgb {
    std::uint8_t r, g, b;
};

// A colour and a size; size 0 on a marker means no marker.
struct look {
    rgb color;
    std::uint32_t size;
};

std::atomic<std::uint64_t> adjacency_allocs{0};

// Counts the entries the adjacency allocates (they are meant to be reused).
template <class T>
struct counting_allocator {
    using value_type = T;
    counting_allocator() = default;
    template <class U>
    counting_allocator(const counting_allocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        adjacency_allocs.fetch_add(1, std::memory_order_relaxed);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const counting_allocator<U>&) const noexcept
    {
        return true;
    }
};

template <class T>
using counted_vector = std::vector<T, counting_allocator<T>>;

constexpr std::uint32_t no_row = ~std::uint32_t(0);

// The adjacency of one preparation: the link ends of the node at map position i form row i of
// a flat array (in the node's link order). Ends taken while paths are extracted are only
// marked. All arrays keep their capacity, so that repeated preparations (playback frames) do not
// allocate.
struct adjacency {
    counted_vector<std::uint32_t> first; // by row: its first entry; one more at the end
    counted_vector<std::uint32_t> left;  // by row: its entries not yet taken
    counted_vector<char> ends;           // by row: a path ends here
    counted_vector<std::uint32_t> to;    // per entry: the other end's row
    counted_vector<char> taken;          // per entry
    counted_vector<std::uint32_t> order; // the rows that have entries, by ascending node id
    std::size_t remaining = 0;           // entries not yet taken
    std::size_t cursor = 0;              // into order: rows before it are empty

    bool empty() const noexcept { return remaining == 0; }

    void clear() noexcept
    {
        first.clear();
        left.clear();
        ends.clear();
        to.clear();
        taken.clear();
        order.clear();
        remaining = 0;
        cursor = 0;
    }

    // Starts the next row; its entries are those appended to `to` until the next call.
    void add_row(bool root)
    {
        ends.push_back(root);
        first.push_back(static_cast<std::uint32_t>(to.size()));
    }

    // Finds the ends of paths (roots and nodes with other than two entries) and the order in
    // which paths are started.
    void finish(const NodeMap& nodes)
    {
        const std::size_t n = ends.size();
        first.push_back(static_cast<std::uint32_t>(to.size()));
        taken.assign(to.size(), 0);
        left.resize(n);
        for (std::uint32_t i = 0; i < n; i++) {
            left[i] = first[i + 1] - first[i];
            if (left[i] != 2)
                ends[i] = 1;
            if (left[i] != 0)
                order.push_back(i);
        }
        remaining = to.size();
        // Files list their nodes by id as a rule; sort only when they did not.
        auto by_id = [&](std::uint32_t a, std::uint32_t b) {
            return nodes.entry(a).first < nodes.entry(b).first;
        };
        if (!std::is_sorted(order.begin(), order.end(), by_id))
            std::sort(order.begin(), order.end(), by_id);
    }

    // The row of the smallest node id that has an entry not yet taken, and its first such entry.
    std::pair<std::uint32_t, std::uint32_t> front() noexcept
    {
        while (left[order[cursor]] == 0)
            cursor++;
        std::uint32_t i = order[cursor];
        std::uint32_t e = first[i];
        while (taken[e])
            e++;
        return {i, e};
    }

    void take(std::uint32_t row, std::uint32_t e) noexcept
    {
        taken[e] = 1;
        left[row]--;
        remaining--;
    }
};

std::mutex adjs_mutex;
adjacency adjs; // guarded by adjs_mutex

class palette {
public:
    explicit palette(ColorTable& colors) : _colors(colors) {}
    std::uint16_t insert(rgb c)
    {
        std::uint64_t key = std::uint64_t(c.r) << 32 | std::uint64_t(c.g) << 16 | c.b;
        // Runs of one colour are the rule (a path, a mode's one link colour).
        if (key == _last_key)
            return _last_index;
        auto [it, fresh] = _index.try_emplace(key, no_palette_entry);
        if (fresh && _colors.size() < 8) {
            _colors.push_back({c.r / 255.0f, c.g / 255.0f, c.b / 255.0f});
            it->second = static_cast<std::uint16_t>(_colors.size() - 1);
        }
        _last_key = key;
        _last_index = it->second;
        return it->second;
    }

private:
    std::uint64_t _last_key = ~std::uint64_t(0); // no colour has this key
    std::uint16_t _last_index = 0;
    std::unordered_map<std::uint64_t, std::uint16_t> _index;
    ColorTable& _colors;
};

constexpr rgb red{255, 0, 0}, green{0, 255, 0}, yellow{255, 255, 0}, grey{128, 128, 128},
    dark_red{128, 0, 0}, orange{255, 128, 0};

rgb type_color(std::int32_t type) noexcept
{
    switch (type) {
    case 0:
        return grey;
    case 1:
        return red;
    case 2:
        return green;
    case 3:
        return orange;
    case 4:
        return rgb{128, 128, 0};
    default:
        return rgb{0, 0, 255};
    }
}

look state_look(DiffState s)
{
    switch (s) {
    case DiffState::Del:
        return {red, 2};
    case DiffState::Add:
        return {green, 2};
    case DiffState::Eq:
        return {grey, 1};
    case DiffState::Chg:
        return {yellow, 2};
    }
    vorn_assert(0);
    return {};
}

look unpack(std::uint64_t v)
{
    auto c = [&](int shift) { return static_cast<std::uint8_t>(v >> shift & 0xFFFF); };
    return {{c(0), c(16), c(32)}, static_cast<std::uint32_t>(v >> 48)};
}

enum class mode_kind { difference, reconstruction, result, script };

class preparation {
public:
    preparation(const NodeMap& nodes, mode_kind kind, mode_helper_script* script, bool all,
                DisplayData& data, ColorTable& colors)
        : _nodes(nodes), _kind(kind), _script(script), _all(all), _data(data), _pal(colors)
    {
    }

    void run()
    {
        vorn_assert(_nodes.size() < no_row);
        for (auto& [id, n] : _nodes) {
            // Every node has its row (empty when it takes no part), so a row is a map position.
            const bool in = _all || n.state != DiffState::Del;
            adjs.add_row(in && n.root);
            if (!in)
                continue;
            n.links.for_each([&](const LinkData& l) {
                if (_all || l.state != DiffState::Del) {
                    std::size_t pos = _nodes.position(l.id2);
                    vorn_assert(pos != NodeMap::npos);
                    adjs.to.push_back(static_cast<std::uint32_t>(pos));
                }
            });
            if (auto m = marker(n); m.size != 0) {
                _data.ids.push_back(id);
                _data.points.push_back(vertex(n, m));
            }
        }
        vorn_assert(adjs.to.size() < no_row);
        print("after add links");
        adjs.finish(_nodes);
        print("after probe verts");
        _data.nverts = _data.points.size();
        while (!adjs.empty()) {
            auto [a, e] = adjs.front();
            std::uint32_t b = adjs.to[e];
            vorn_assert(a != b);
            _path.clear();
            walk(a, b);
            std::reverse(_path.begin(), _path.end());
            walk(b, a);
            std::size_t n = _path.size();
            if (_path.front() == _path.back()) {
                vorn_assert(_path.size() >= 4);
                add_path(0, n / 2);
                add_path(n / 2 - 1, n);
            } else {
                add_path(0, n);
            }
        }
        print("after exract");
    }

private:
    GraphVertex vertex(const NodeData& n, look l)
    {
        std::uint32_t idx = _pal.insert(l.color);
        return GraphVertex{n.attr.ipos, idx | std::min<std::uint32_t>(l.size, 0xFFFF) << 16};
    }

    look marker(const NodeData& n)
    {
        switch (_kind) {
        case mode_kind::difference:
            if (n.state == DiffState::Eq)
                return n.links.empty() ? look{grey, 2} : look{grey, 0};
            return {state_look(n.state).color, 2};
        case mode_kind::reconstruction:
            switch (node_error(n)) {
            case 2:
                return {red, 4};
            case 1:
                return {dark_red, 3};
            default:
                return n.attr.misc.proofread() ? look{yellow, 0} : look{yellow, 2};
            }
        case mode_kind::result:
            return n.root ? look{type_color(n.type), 5} : look{grey, 0};
        case mode_kind::script:
            return unpack(_script->call(n, nullptr));
        }
        return {};
    }

    // The look of the link between the vertex node c and its predecessor p on a path.
    look link_look(const NodeData& c, const NodeData& p)
    {
        const LinkData* l = c.links.find(p.id);
        vorn_assert(l != nullptr);
        // The link belongs to its child end: c when p is the node the loop pass came from.
        const NodeData& owner = c.parent == static_cast<std::int64_t>(p.id) ? c : p;
        switch (_kind) {
        case mode_kind::difference:
            return state_look(l->state);
        case mode_kind::reconstruction:
            return l->in_loop ? look{orange, 2} : look{grey, 1};
        case mode_kind::result:
            return {type_color(owner.type), 1};
        case mode_kind::script: {
            const LinkData* ol = owner.links.find(owner.id == c.id ? p.id : c.id);
            return unpack(_script->call(owner, ol));
        }
        }
        return {};
    }

    // Follows the links from p to c onwards, taking both ends of every link passed, until a
    // path end, a branch, or the start again.
    void walk(std::uint32_t p, std::uint32_t c)
    {
        const std::uint32_t first = p;
        for (;;) {
            _path.push_back(c);
            const std::uint32_t lo = adjs.first[c], hi = adjs.first[c + 1];
            std::uint32_t back = hi, other = hi; // the entry back to p, and one that is not
            int eq_hits = 0;
            std::size_t others = 0;
            for (std::uint32_t e = lo; e != hi; ++e) {
                if (adjs.taken[e])
                    continue;
                if (adjs.to[e] == p) {
                    back = e;
                    eq_hits++;
                } else {
                    other = e;
                    others++;
                }
            }
            if (eq_hits != 1) {
                print("eq_hits: ", eq_hits, " ", _nodes.entry(p).first);
                for (std::uint32_t e = lo; e != hi; ++e)
                    if (!adjs.taken[e])
                        print("eq_hits: ", _nodes.entry(c).first, " ",
                              _nodes.entry(adjs.to[e]).first);
            }
            vorn_assert(eq_hits == 1);
            adjs.take(c, back);
            if (others != 1)
                return;
            if (adjs.ends[c])
                return;
            std::uint32_t d = adjs.to[other];
            if (d == first)
                return;
            adjs.take(c, other);
            p = c;
            c = d;
        }
    }

    void add_path(std::size_t s, std::size_t e)
    {
        std::size_t f = _data.ids.size();
        for (std::size_t i = s; i < e; i++) {
            const NodeData& n = _nodes.entry(_path[i]).second;
            _data.ids.push_back(n.id);
            look l = i > s ? link_look(n, _nodes.entry(_path[i - 1]).second) : look{grey, 0};
            // The first vertex's word is not drawn; it carries no palette entry.
            _data.points.push_back(i > s ? vertex(n, l) : GraphVertex{n.attr.ipos, 0});
        }
        _data.vfirst.push_back(static_cast<std::intptr_t>(4 * f));
        _data.vcount.push_back(static_cast<std::int32_t>(e - s));
    }

    const NodeMap& _nodes;
    mode_kind _kind;
    mode_helper_script* _script;
    bool _all;
    DisplayData& _data;
    palette _pal;
    std::vector<std::uint32_t> _path; // rows (map positions)
};

} // namespace

std::uint64_t adjacency_allocations() noexcept
{
    return adjacency_allocs.load(std::memory_order_relaxed);
}

void prepare_display(const NodeMap& nodes, std::string_view mode,
                     const std::shared_ptr<mode_helper_script>& script, DisplayData& data,
                     ColorTable& colors)
{
    vorn_assert(data.ids.empty());
    vorn_assert(data.points.empty());
    vorn_assert(data.vfirst.empty());
    vorn_assert(data.vcount.empty());
    vorn_assert(data.nverts == 0);
    std::lock_guard lock(adjs_mutex);
    vorn_assert(adjs.empty());
    adjs.clear();
    // Whatever way the preparation ends, the adjacency is left empty (its entries pooled); a
    // failed one also leaves no half-made display data behind.
    bool done = false;
    struct guard {
        DisplayData& data;
        bool& done;
        ~guard()
        {
            adjs.clear();
            if (!done)
                data.clear();
        }
    } g{data, done};

    ColorTable table;
    mode_kind kind;
    bool all = false;
    if (mode == "difference") {
        kind = mode_kind::difference;
        all = true;
    } else if (mode == "reconstruction") {
        kind = mode_kind::reconstruction;
    } else if (mode == "result") {
        kind = mode_kind::result;
    } else if (mode == "script") {
        vorn_assert(script);
        kind = mode_kind::script;
        script->load();
        all = script->diff;
    } else {
        print("unknown mode: ", mode);
        colors.clear();
        done = true;
        return;
    }
    print("begin prepare");
    preparation(nodes, kind, script.get(), all, data, table).run();
    colors = std::move(table);
    vorn_assert(data.points.size() == data.ids.size());
    vorn_assert(data.vfirst.size() == data.vcount.size());
    print("sizes: ", data.points.size(), " ", data.vfirst.size(), " ", data.nverts);
    done = true;
}

} // namespace vorn::show
