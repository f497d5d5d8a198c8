// A pool of vertex arrays into which the editor packs the edges of the reconstruction: blocks of
// 2^tier vertices inside shared buffers (tiers 0 ... Tiers), or a vertex array of its own for a
// long edge. Each block and each dedicated array remembers an owner value (the edge id), so that
// a picked (vertex array, vertex) maps back to the edge and the point on it.
//
// A template over the function table F, the number of tiers and the vertex type with its
// position and attribute-word members. Runs on the GUI thread with the GL context current.
#pragma once

#include "fix/gl/gl-objects.hh"
#include "vorn/assert.hh"
#include "vorn/gl-error.hh"
#include "vorn/print.hh"

#include <QtGui/qopengl.h>
#include <array>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

template <class F, unsigned Tiers, class V, auto PosMember, auto MiscMember>
class vertex_array_manager : private F {
public:
    static constexpr std::uint32_t dedicated_tier = Tiers + 1;

    struct Slot {
        GLuint vao{};
        GLuint vbo{};
        std::uint32_t first{};
        std::uint32_t tier_or_next{}; // the tier while in use; the next free slot once freed
    };

    vertex_array_manager() = default;
    vertex_array_manager(const vertex_array_manager&) = delete;
    vertex_array_manager& operator=(const vertex_array_manager&) = delete;
    virtual ~vertex_array_manager()
    {
        if (!_arrays.empty())
            vorn::print("vao's not deleted");
        _owners.clear();
    }

    // A block of 2^tier vertices whose owner value is `value`; freed blocks of the tier first.
    std::uint32_t alloc(std::uint32_t tier, int value)
    {
        vorn_assert(tier <= Tiers);
        init();
        Tier& t = _tiers[tier];
        if (t.first_free != 0) {
            std::uint32_t s = t.first_free;
            Slot& slot = _slots[s];
            t.first_free = slot.tier_or_next;
            slot.tier_or_next = tier;
            _owners.at(slot.vao).values.at(slot.first >> tier) = value;
            return s;
        }
        const std::uint64_t size = std::uint64_t{1} << tier;
        if (t.array == nullptr || t.next + size > t.capacity)
            new_buffer(t, tier);
        const auto s = std::uint32_t(_slots.size());
        _slots.push_back({t.array->vao, t.array->vbo, std::uint32_t(t.next), tier});
        t.owner->values.at(t.next >> tier) = value;
        t.next += size;
        return s;
    }

    // Room for `count` more slots, so that handing out the blocks of many new edges does not
    // move the slot table again and again.
    void reserve(std::size_t count) { _slots.reserve(_slots.size() + count); }

    // A vertex array of its own (no storage: the caller fills it with glBufferData).
    std::uint32_t alloc_dedicated(int value)
    {
        init();
        if (_slots[0].tier_or_next != 0) {
            std::uint32_t s = _slots[0].tier_or_next;
            Slot& slot = _slots[s];
            _slots[0].tier_or_next = slot.tier_or_next;
            slot.tier_or_next = dedicated_tier;
            _owners.at(slot.vao).value = value;
            return s;
        }
        auto& va = new_array();
        const auto s = std::uint32_t(_slots.size());
        _slots.push_back({va.vao, va.vbo, 0, dedicated_tier});
        _owners[va.vao] = {{}, value, int(dedicated_tier)};
        return s;
    }

    // (vertex within its block, owner value) of a vertex of one of the pool's arrays; throws
    // std::out_of_range for an array the pool does not know.
    std::pair<std::uint32_t, int> lookup(GLuint vao, std::uint32_t vertex) const
    {
        const Owner& o = _owners.at(vao);
        if (o.tier == int(dedicated_tier))
            return {vertex, o.value};
        return {vertex & ((1u << o.tier) - 1), o.values.at(vertex >> o.tier)};
    }

    // As lookup, but nothing for an array or a vertex that the pool does not know.
    std::optional<std::pair<std::uint32_t, int>> find(GLuint vao, std::uint32_t vertex) const
    {
        auto it = _owners.find(vao);
        if (it == _owners.end())
            return std::nullopt;
        const Owner& o = it->second;
        if (o.tier == int(dedicated_tier))
            return std::pair{vertex, o.value};
        if ((vertex >> o.tier) >= o.values.size())
            return std::nullopt;
        return std::pair{vertex & ((1u << o.tier) - 1), o.values[vertex >> o.tier]};
    }

    // Returns the slot to its tier's free list; its vertices stay for the next block of the tier.
    void free(std::uint32_t s)
    {
        Slot& slot = _slots.at(s);
        const auto tier = std::uint32_t(_owners.at(slot.vao).tier);
        if (tier == dedicated_tier) {
            slot.tier_or_next = _slots[0].tier_or_next;
            _slots[0].tier_or_next = s;
        } else {
            slot.tier_or_next = _tiers[tier].first_free;
            _tiers[tier].first_free = s;
        }
    }

    // Destroys every vertex-array wrapper (each reports names still set).
    void destroy_all() { _arrays.clear(); }

    // Deletes the buffer and vertex array of every array (context current), then forgets all
    // slots, so that a new GL initialisation starts from an empty pool.
    void destroy_gl()
    {
        F& f = *this;
        for (auto& va : _arrays) {
            va->destroy();
            vorn::gl::check_error(f.glGetError(), "destroy vao");
        }
        destroy_all();
        _owners.clear();
        _slots.assign(1, Slot{});
        _tiers = {};
    }

    const Slot& slot(std::uint32_t s) const { return _slots.at(s); }
    std::size_t slot_count() const noexcept { return _slots.size(); }
    std::size_t array_count() const noexcept
    {
        return std::size_t(std::distance(_arrays.begin(), _arrays.end()));
    }

private:
    struct Owner {
        std::vector<int> values;
        int value{};
        int tier{};
    };
    struct Tier {
        std::uint32_t first_free{};
        std::uint64_t next{};
        std::uint64_t capacity{};
        vorn::gl::VertexArray<F>* array{};
        Owner* owner{};
    };

    // A new current buffer for the tier, its storage allocated and its blocks registered. Out of
    // line: a walk over many edges takes the short path of alloc nearly every time.
    [[gnu::noinline]] void new_buffer(Tier& t, std::uint32_t tier)
    {
        const std::uint64_t vertices = tier <= 5 ? 65536 : std::uint64_t{1024} << tier;
        auto& va = new_array();
        F& f = *this;
        f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices * sizeof(V)), nullptr, GL_STATIC_DRAW);
        vorn::gl::check_error(f.glGetError(), "create vao");
        Owner& owner = _owners[va.vao];
        owner = {std::vector<int>(vertices >> tier), 0, int(tier)};
        t.owner = &owner; // map nodes stay where they are
        t.array = &va;
        t.next = 0;
        t.capacity = vertices;
    }

    void init()
    {
        if (_initialized)
            return;
        vorn::gl::initialize_functions<F>(*this);
        _initialized = true;
    }

    vorn::gl::VertexArray<F>& new_array()
    {
        V v{};
        auto* base = reinterpret_cast<const char*>(&v);
        const auto pos = std::size_t(reinterpret_cast<const char*>(&(v.*PosMember)) - base);
        const auto misc = std::size_t(reinterpret_cast<const char*>(&(v.*MiscMember)) - base);
        static_assert(sizeof(V) == 16);
        _arrays.push_front(std::make_unique<vorn::gl::VertexArray<F>>());
        auto& va = *_arrays.front();
        va.create(pos, misc);
        return va;
    }

    std::vector<Slot> _slots{Slot{}};
    std::array<Tier, Tiers + 1> _tiers{};
    std::forward_list<std::unique_ptr<vorn::gl::VertexArray<F>>> _arrays;
    std::unordered_map<GLuint, Owner> _owners;
    bool _initialized{};
};
