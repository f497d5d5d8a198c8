// The editor canvas's render cache: which edges and points of the model are shown, their
// colours and sizes, their packing into the vertex-array pool, and the draw loop that the
// edges pass and the pick pass share. Runs on the GUI thread with the GL context current and
// the model read-locked; F is the GL function table.
#pragma once

#include "fix/gl/gl-objects.hh"
#include "fix/gl/vertex-array-manager.hh"
#include "fix/misc/position.hh"
#include "fix/session-impl/canvas-view.hh"
#include "vorn/edge-model.hh"
#include "vorn/gl-error.hh"
#include "vorn/id-map.hh"
#include "vorn/print.hh"

#include <QtGui/qopengl.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::fix {

template <class F>
using EdgePool = vertex_array_manager<F, 10, node_attr, &node_attr::ipos, &node_attr::misc>;

// 0xRRGGBB of a colour of floats.
constexpr std::uint32_t pack_colour(double r, double g, double b)
{
    return std::uint32_t(r * 255 + 0.5) << 16 | std::uint32_t(g * 255 + 0.5) << 8 |
           std::uint32_t(b * 255 + 0.5);
}
inline std::array<float, 3> unpack_colour(std::uint32_t c)
{
    return {float(c & 0xFF0000) / 16711680.0f, float(c & 0xFF00) / 65280.0f,
            float(c & 0xFF) / 255.0f};
}

// The editor's palette (the xterm default 16 colours).
inline constexpr std::array<std::array<float, 3>, 16> palette{{{0, 0, 0},
                                                               {0.804f, 0, 0},
                                                               {0, 0.804f, 0},
                                                               {0.804f, 0.804f, 0},
                                                               {0, 0, 0.933f},
                                                               {0.804f, 0, 0.804f},
                                                               {0, 0.804f, 0.804f},
                                                               {0.898f, 0.898f, 0.898f},
                                                               {0.498f, 0.498f, 0.498f},
                                                               {1, 0, 0},
                                                               {0, 1, 0},
                                                               {1, 1, 0},
                                                               {0.361f, 0.361f, 1.0f},
                                                               {1, 0, 1},
                                                               {0, 1, 1},
                                                               {1, 1, 1}}};

namespace cache_colour {
inline constexpr std::uint32_t normal = pack_colour(0.361, 0.361, 1.0); // palette 12
inline constexpr std::uint32_t loop = pack_colour(1, 1, 0);             // also open ends
inline constexpr std::uint32_t orphan = pack_colour(0.5, 0.5, 0);
inline constexpr std::uint32_t target_neuron = pack_colour(0, 1, 0);
inline constexpr std::uint32_t root = pack_colour(0, 1, 1);
inline constexpr std::uint32_t red = pack_colour(1, 0, 0);
inline constexpr std::uint32_t dark_red = pack_colour(0.6, 0, 0);
} // namespace cache_colour

// One draw call of edges: the vertex ranges of one kind and colour in one vertex array.
struct EdgeGroupKey {
    std::uint32_t kind{};
    GLuint vao{};
    std::uint32_t colour{};
    friend bool operator==(const EdgeGroupKey&, const EdgeGroupKey&) = default;
};
struct EdgeGroupHash {
    std::size_t operator()(const EdgeGroupKey& k) const noexcept
    {
        return k.kind ^ k.vao ^ k.colour;
    }
};
struct EdgeGroup {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges; // (first vertex, count)
    GLuint ebo{};
    std::size_t offset{};
    GLsizei count{};
};

struct PointGroupKey {
    std::uint32_t colour{};
    GLuint vao{};
    friend bool operator==(const PointGroupKey&, const PointGroupKey&) = default;
};
struct PointGroupHash {
    std::size_t operator()(const PointGroupKey& k) const noexcept { return k.colour ^ k.vao; }
};
struct PointGroup {
    std::vector<std::uint32_t> points;
    GLuint ebo{};
    GLsizei count{};
};

struct RenderCache {
    id_map<std::uint32_t> edge_slots; // edge id -> pool slot: flat, no allocation per edge
    std::unordered_map<EdgeGroupKey, EdgeGroup, EdgeGroupHash> edge_groups;
    std::vector<std::pair<EdgeGroupKey, const EdgeGroup*>> edge_order;
    std::vector<node_attr> point_data; // attribute word: the marker size
    std::vector<node_id> point_nodes;
    std::unordered_map<PointGroupKey, PointGroup, PointGroupHash> point_groups;
    std::vector<std::pair<PointGroupKey, const PointGroup*>> point_order;
    bool recache = true;
};

// What the recache reads besides the model.
struct RecacheView {
    Position target;
    std::array<std::int32_t, 3> centre{}; // fixed point
    std::uint32_t display_mode{};         // 0 global, 1 close-up, 2 mixed
    GLuint point_vao{}, point_vbo{};      // the point buffer
};

// The neuron of the target: that of its edge or of its vertex; 0 for none.
inline node_id target_neuron(const edge_model& m, const Position& t)
{
    if (t.set == 0)
        return 0;
    if (t.edge != 0) {
        auto it = m._edges.find(t.edge);
        return it == m._edges.end() ? 0 : it->second.cc_root;
    }
    auto it = m._vertices.find(t.index);
    return it == m._vertices.end() ? 0 : it->second.cc_root;
}

namespace cache_detail {

inline double dist2_um(const std::array<std::int32_t, 3>& a, const std::array<std::int32_t, 3>& b)
{
    double s = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        double d = (double(a[i]) - double(b[i])) / 1024.0;
        s += d * d;
    }
    return s;
}

inline bool long_edge(const edge_model::edge_info& e)
{
    if (e.nodes.size() > 127)
        return true;
    if (e.points.empty())
        return false;
    return dist2_um(e.points.front().ipos, e.points.back().ipos) >= 66347.2091234304;
}

inline int near_class(const node_attr& p, const std::array<std::int32_t, 3>& c)
{
    double d2 = dist2_um(p.ipos, c);
    return d2 <= 100.0 * 100.0 ? 0 : d2 <= 356.0 * 356.0 ? 1 : 2;
}

inline bool near_centre(const node_attr& p, const std::array<std::int32_t, 3>& c)
{
    for (std::size_t i = 0; i < 3; ++i) {
        std::int64_t d = std::int64_t(p.ipos[i]) - c[i];
        if (d < -102400 || d > 102400)
            return false;
    }
    return true;
}

// Builds the element buffer of one group: each range's indices, 0xFFFFFFFF between ranges. The
// list is written into `idx`, a scratch array that the caller keeps across groups.
template <class F, class Ranges>
GLsizei upload_indices(F& f, GLuint& ebo, const Ranges& ranges, std::vector<GLuint>& idx)
{
    std::size_t total = ranges.empty() ? 0 : ranges.size() - 1;
    for (const auto& [first, count] : ranges)
        total += count;
    if (idx.size() < total)
        idx.resize(total);
    GLuint* out = idx.data();
    for (const auto& [first, count] : ranges) {
        if (out != idx.data())
            *out++ = 0xFFFFFFFFu;
        for (std::uint32_t i = 0; i < count; ++i)
            *out++ = first + i;
    }
    f.glGenBuffers(1, &ebo);
    f.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    f.glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(total * sizeof(GLuint)), idx.data(),
                   GL_STATIC_DRAW);
    return GLsizei(total);
}

// Writes the points of new blocks with one glBufferSubData per run of adjacent blocks in a
// buffer (the unused tail of a block is written as zeros), rather than one call per edge. The
// pool hands out the blocks of a tier one after the other, so each tier gathers its run in a
// staging array of its own that is sent when the next block does not follow on, or when the run
// reaches its size (small enough to stay in the processor's cache).
template <std::size_t Tiers>
class BlockWriter {
public:
    static constexpr std::size_t run_vertices = 65536;

    template <class F>
    void add(F& f, std::uint32_t tier, GLuint vbo, std::uint32_t first, const node_attr* points,
             std::uint32_t count)
    {
        Run& r = _runs[tier];
        const std::size_t span = std::size_t{1} << tier;
        if (!r.data.empty() && (r.vbo != vbo || r.first + r.data.size() != first ||
                                r.data.size() + span > run_vertices))
            send(f, r);
        if (r.data.empty()) {
            r.vbo = vbo;
            r.first = first;
            r.data.reserve(std::max(run_vertices, span));
        }
        r.data.insert(r.data.end(), points, points + count);
        r.data.resize(r.data.size() + span - count); // the unused tail
    }

    template <class F>
    void finish(F& f)
    {
        for (Run& r : _runs)
            send(f, r);
    }

private:
    struct Run {
        GLuint vbo{};
        std::size_t first{};
        std::vector<node_attr> data;
    };

    template <class F>
    static void send(F& f, Run& r)
    {
        if (r.data.empty())
            return;
        f.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
        f.glBufferSubData(GL_ARRAY_BUFFER, GLintptr(16 * r.first), GLsizeiptr(16 * r.data.size()),
                          r.data.data());
        gl::check_error(f.glGetError(), "buffer data");
        r.data.clear();
    }

    std::array<Run, Tiers + 1> _runs;
};

} // namespace cache_detail

// Rebuilds the groups (and uploads edges that have no slot yet) from the model.
template <class F>
void recache(F& f, EdgePool<F>& pool, RenderCache& c, const edge_model& m, const RecacheView& v)
{
    using namespace cache_detail;
    print("   recache edges");
    for (auto& [k, g] : c.edge_groups)
        if (g.ebo != 0)
            f.glDeleteBuffers(1, &g.ebo);
    c.edge_groups.clear();
    c.edge_order.clear();

    const bool highlight =
        !m._filter_edges.empty() || !m._filter_vertices.empty() || !m._filter_props.empty();
    const node_id tgt_neuron = target_neuron(m, v.target);
    // When every edge is shown, a first recache gives each a slot: room for all of them at
    // once, rather than tables that grow and move as the walk goes. Only when the edges without
    // a slot outnumber those with one (a first recache, or a model that more than doubled), so
    // that the recaches after edits, which give a few edges new slots, keep the tables' own
    // growth by doubling.
    if (!highlight && !m._raised && 2 * c.edge_slots.size() < m._edges.size()) {
        const std::size_t more = m._edges.size() - c.edge_slots.size();
        c.edge_slots.reserve(more,
                             std::max<std::uint32_t>(m._last_edge, std::uint32_t(m._edges.size())));
        pool.reserve(more);
    }
    BlockWriter<10> uploads;
    EdgeGroup* group = nullptr;
    EdgeGroupKey group_key;
    for (const auto& [id, e] : m._edges) {
        bool shown;
        if (highlight)
            shown = m._filter_edges.count(id) != 0;
        else if (!m._raised)
            shown = true;
        else
            shown =
                e.raised || long_edge(e) ||
                (v.display_mode != 0 && !e.points.empty() &&
                 near_class(e.points.front(), v.centre) + near_class(e.points.back(), v.centre) <
                     3);
        const auto n = std::uint32_t(e.points.size());
        if (!shown || n == 0)
            continue;
        const std::uint32_t colour = e.loop                    ? cache_colour::loop
                                     : e.cc_root == 0          ? cache_colour::orphan
                                     : e.cc_root == tgt_neuron ? cache_colour::target_neuron
                                                               : cache_colour::normal;
        const std::uint32_t kind = 1; // the model keeps no emphasis: every edge is of kind 1
        auto it = c.edge_slots.find(id);
        if (it == c.edge_slots.end()) {
            std::uint32_t s;
            if (n <= 1024) {
                const auto tier = std::max<std::uint32_t>(2, std::bit_width(n - 1));
                s = pool.alloc(tier, int(id));
                const auto& slot = pool.slot(s);
                uploads.add(f, tier, slot.vbo, slot.first, e.points.data(), n);
            } else {
                s = pool.alloc_dedicated(int(id));
                f.glBindBuffer(GL_ARRAY_BUFFER, pool.slot(s).vbo);
                f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(16) * n, e.points.data(),
                               GL_STATIC_DRAW);
                gl::check_error(f.glGetError(), "buffer data");
            }
            it = c.edge_slots.emplace(id, s).first;
        }
        const auto& slot = pool.slot(it->second);
        // Neighbouring edges mostly share their group: look it up only when the key changes.
        const EdgeGroupKey key{kind, slot.vao, colour};
        if (!group || !(key == group_key)) {
            group = &c.edge_groups[key];
            group_key = key;
        }
        group->ranges.emplace_back(slot.first, n);
    }
    uploads.finish(f);
    std::vector<GLuint> indices;
    for (auto& [k, g] : c.edge_groups) {
        // New blocks come in vertex order: most groups are sorted already.
        if (!std::is_sorted(g.ranges.begin(), g.ranges.end()))
            std::sort(g.ranges.begin(), g.ranges.end());
        g.offset = 0;
        g.count = upload_indices(f, g.ebo, g.ranges, indices);
        c.edge_order.emplace_back(k, &g);
    }
    std::sort(c.edge_order.begin(), c.edge_order.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.kind, a.first.colour, a.first.vao) <
               std::tie(b.first.kind, b.first.colour, b.first.vao);
    });

    c.point_data.clear();
    c.point_nodes.clear();
    for (auto& [k, g] : c.point_groups)
        if (g.ebo != 0)
            f.glDeleteBuffers(1, &g.ebo);
    c.point_groups.clear();
    c.point_order.clear();

    auto add_point = [&](const node_attr& at, std::uint32_t size, std::uint32_t colour, node_id n) {
        auto index = std::uint32_t(c.point_data.size());
        c.point_data.push_back({at.ipos, misc_attr(size)});
        c.point_nodes.push_back(n);
        c.point_groups[{colour, v.point_vao}].points.push_back(index);
    };
    auto prop = [&](node_id n, std::string_view key) -> const std::string* {
        auto it = m._props.find(prop_id{n, std::string(key)});
        return it == m._props.end() ? nullptr : &it->second;
    };
    for (const auto& [id, vx] : m._vertices) {
        bool shown;
        if (highlight)
            shown = m._filter_vertices.count(id) != 0;
        else if (!m._raised)
            shown = true;
        else
            shown = vx.raised || id == vx.cc_root ||
                    (v.display_mode != 0 && near_centre(vx.attr, v.centre));
        if (!shown)
            continue;
        if (id == vx.cc_root && prop(id, "root")) {
            add_point(vx.attr, 9, cache_colour::root, id);
        } else if (vx.edges.size() <= 1) {
            const std::string* state = prop(id, "state");
            if (!state)
                add_point(vx.attr, 5, cache_colour::loop, id);
            else if (*state == "end")
                add_point(vx.attr, vx.edges.empty() ? 5 : 4, cache_colour::normal, id);
            else
                add_point(vx.attr, 5, cache_colour::red, id);
        } else {
            add_point(vx.attr, 4, cache_colour::normal, id);
        }
    }
    // Error marks at the node's place; a node the model cannot place is skipped (the model
    // comes from the server).
    auto add_error = [&](node_id n, const std::string& value) {
        auto pos = m._nodes.find(n);
        if (pos == m._nodes.end())
            return;
        const node_attr* at = nullptr;
        if (pos->second.edge != 0) {
            auto e = m._edges.find(pos->second.edge);
            if (e != m._edges.end() && pos->second.point() < e->second.points.size())
                at = &e->second.points[pos->second.point()];
        } else if (pos->second.vertex() != 0) {
            auto vx = m._vertices.find(pos->second.vertex());
            if (vx != m._vertices.end())
                at = &vx->second.attr;
        }
        if (!at)
            return;
        add_point(*at, 5,
                  value.empty() || value == "deferred" ? cache_colour::red : cache_colour::dark_red,
                  n);
    };
    if (highlight) {
        for (const auto& p : m._filter_props)
            if (p.key == "error")
                if (const std::string* value = prop(p.node, "error"))
                    add_error(p.node, *value);
    } else if (const auto* errors = m._props.tracked("error")) {
        for (node_id n : *errors)
            if (const std::string* value = prop(n, "error"))
                add_error(n, *value);
    }
    for (auto& [k, g] : c.point_groups) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
        for (auto p : g.points)
            ranges.emplace_back(p, 1);
        g.count = upload_indices(f, g.ebo, ranges, indices);
        c.point_order.emplace_back(k, &g);
    }
    std::sort(c.point_order.begin(), c.point_order.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.colour, a.first.vao) < std::tie(b.first.colour, b.first.vao);
    });
    f.glBindBuffer(GL_ARRAY_BUFFER, v.point_vbo);
    f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(c.point_data.size() * sizeof(node_attr)),
                   c.point_data.data(), GL_STATIC_DRAW);
    gl::check_error(f.glGetError(), "buffer data");
    c.recache = false;
    print("   end recache edges");
}

// A program of the edge and point passes with its uniform locations; `colour` is colors[0] of
// the drawing programs and edge_id of the pick programs.
template <class F>
struct EdgeProgram {
    gl::Program<F> prog;
    GLint pos_offset = -1, colour = -1, proj = -1, thickness = -1, view = -1;

    void look_up()
    {
        pos_offset = prog.uniform_location("pos_offset");
        colour = prog.uniform_location(pick ? "edge_id" : "colors[0]");
        proj = prog.uniform_location("mProj");
        thickness = prog.uniform_location("thickness");
        view = prog.uniform_location("mView");
    }
    bool pick = false;
};

// Draws the cached groups: edges as line strips with primitive restart, then the points. With
// pick programs each group writes its vertex array's name instead of a colour.
template <class F>
void draw_cache(F& f, const RenderCache& c, const EdgeProgram<F>& edges,
                const EdgeProgram<F>& points, const mat4& view, const mat4& proj,
                const std::array<std::int32_t, 3>& centre, float umpp)
{
    print("begin edge paint");
    f.glDisable(GL_BLEND);
    f.glEnable(GL_PRIMITIVE_RESTART);
    f.glPrimitiveRestartIndex(0xFFFFFFFFu);
    print("really begin edge paint");
    f.glUseProgram(edges.prog.program);
    f.glUniform3i(edges.pos_offset, centre[0], centre[1], centre[2]);
    f.glUniformMatrix4fv(edges.view, 1, GL_FALSE, view.data());
    f.glUniformMatrix4fv(edges.proj, 1, GL_FALSE, proj.data());
    std::uint32_t kind = 0, colour = 0xFFFFFFFFu;
    GLuint vao = 0;
    bool first = true;
    for (const auto& [k, g] : c.edge_order) {
        if (first || k.kind != kind)
            f.glUniform2f(edges.thickness, float(k.kind), umpp);
        if (edges.pick) {
            if (first || k.vao != vao)
                f.glUniform1ui(edges.colour, k.vao);
        } else if (first || k.colour != colour) {
            auto rgb = unpack_colour(k.colour);
            f.glUniform3f(edges.colour, rgb[0], rgb[1], rgb[2]);
        }
        if (first || k.vao != vao)
            f.glBindVertexArray(k.vao);
        kind = k.kind, colour = k.colour, vao = k.vao, first = false;
        f.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, g->ebo);
        f.glDrawElements(GL_LINE_STRIP, g->count, GL_UNSIGNED_INT,
                         reinterpret_cast<const void*>(g->offset));
    }
    print("done draw edges");
    f.glUseProgram(points.prog.program);
    f.glUniformMatrix4fv(points.view, 1, GL_FALSE, view.data());
    f.glUniformMatrix4fv(points.proj, 1, GL_FALSE, proj.data());
    f.glUniform1f(points.thickness, umpp);
    f.glUniform3i(points.pos_offset, centre[0], centre[1], centre[2]);
    for (const auto& [k, g] : c.point_order) {
        if (points.pick) {
            f.glUniform1ui(points.colour, k.vao);
        } else {
            auto rgb = unpack_colour(k.colour);
            f.glUniform3f(points.colour, rgb[0], rgb[1], rgb[2]);
        }
        f.glBindVertexArray(k.vao);
        f.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, g->ebo);
        f.glDrawElements(GL_POINTS, g->count, GL_UNSIGNED_INT, nullptr);
    }
    print("done draw verts");
    f.glDisable(GL_PRIMITIVE_RESTART);
    f.glEnable(GL_BLEND);
}

} // namespace vorn::fix
