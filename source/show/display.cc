#include "show/display.hh"

#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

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

// The adjacency of one preparation: one entry per link end. Entries removed while paths are
// extracted are kept and reused, so that repeated preparations (playback frames) do not
// allocate.
struct adjacency {
    using map_type =
        std::multimap<std::uint64_t, std::uint64_t, std::less<std::uint64_t>,
                      counting_allocator<std::pair<const std::uint64_t, std::uint64_t>>>;
    map_type map;
    std::vector<map_type::node_type> pool;
    std::unordered_set<std::uint64_t> ends;

    void insert(std::uint64_t a, std::uint64_t b)
    {
        if (pool.empty()) {
            map.emplace(a, b);
            return;
        }
        auto nh = std::move(pool.back());
        pool.pop_back();
        nh.key() = a;
        nh.mapped() = b;
        map.insert(std::move(nh));
    }
    void remove(map_type::iterator it) { pool.push_back(map.extract(it)); }
    void reset()
    {
        while (!map.empty())
            remove(map.begin());
        ends.clear();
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
        for (auto& [id, n] : _nodes) {
            if (!_all && n.state == DiffState::Del)
                continue;
            n.links.for_each([&](const LinkData& l) {
                if (_all || l.state != DiffState::Del)
                    adjs.insert(id, l.id2);
            });
            if (n.root)
                adjs.ends.insert(id);
            if (auto m = marker(n); m.size != 0) {
                _data.ids.push_back(id);
                _data.points.push_back(vertex(n, m));
            }
        }
        print("after add links");
        // Entries of one key are adjacent: count each run in one pass.
        for (auto it = adjs.map.begin(); it != adjs.map.end();) {
            std::uint64_t key = it->first;
            std::size_t n = 0;
            for (; it != adjs.map.end() && it->first == key; ++it)
                n++;
            if (n != 2)
                adjs.ends.insert(key);
        }
        print("after probe verts");
        _data.nverts = _data.points.size();
        while (!adjs.map.empty()) {
            auto [a, b] = *adjs.map.begin();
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

    void walk(std::uint64_t p, std::uint64_t c)
    {
        const std::uint64_t first = p;
        for (;;) {
            _path.push_back(c);
            auto [lo, hi] = adjs.map.equal_range(c);
            auto back = hi, other = hi; // the entry back to p, and one that is not
            int eq_hits = 0;
            std::size_t others = 0;
            for (auto it = lo; it != hi; ++it) {
                if (it->second == p) {
                    back = it;
                    eq_hits++;
                } else {
                    other = it;
                    others++;
                }
            }
            if (eq_hits != 1) {
                print("eq_hits: ", eq_hits, " ", p);
                for (auto it = lo; it != hi; ++it)
                    print("eq_hits: ", it->first, " ", it->second);
            }
            vorn_assert(eq_hits == 1);
            adjs.remove(back);
            if (others != 1)
                return;
            if (adjs.ends.contains(c))
                return;
            std::uint64_t d = other->second;
            if (d == first)
                return;
            adjs.remove(other);
            p = c;
            c = d;
        }
    }

    void add_path(std::size_t s, std::size_t e)
    {
        std::size_t f = _data.ids.size();
        for (std::size_t i = s; i < e; i++) {
            const NodeData& n = _nodes.at(_path[i]);
            _data.ids.push_back(n.id);
            look l = i > s ? link_look(n, _nodes.at(_path[i - 1])) : look{grey, 0};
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
    std::vector<std::uint64_t> _path;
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
    vorn_assert(adjs.map.empty());
    adjs.ends.clear();
    // Whatever way the preparation ends, the adjacency is left empty (its entries pooled); a
    // failed one also leaves no half-made display data behind.
    bool done = false;
    struct guard {
        DisplayData& data;
        bool& done;
        ~guard()
        {
            adjs.reset();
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
