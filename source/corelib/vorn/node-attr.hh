// Node identifiers, places in the graph and the 16-byte node attribute (fixed-point position plus
// the packed misc word). These values are shared by every record of the model, by SWC files and
// by the renderers, which upload attribute words to the graphics card unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

namespace vorn {

// Identifier of a node; 0 (node_id{}) is "no node".
using node_id = std::uint32_t;

// In the props of an add_patch_ payload this node number stands for a log line.
inline constexpr node_id log_line_node = 0xFFFFFFFFu;

// A place in the existing graph: {0, 0} none, {a, 0} the node a, {a, b} the segment a-b.
struct link_id {
    node_id first{};
    node_id second{};

    friend constexpr bool operator==(const link_id&, const link_id&) = default;

    constexpr bool is_none() const noexcept { return first == 0 && second == 0; }
    // The existing node `first` (canonical form only).
    constexpr bool is_node() const noexcept { return first != 0 && second == 0; }
    constexpr bool is_segment() const noexcept { return first != 0 && second != 0; }

    // Rewrites the place into canonical form (larger identifier first, {a, a} as {a, 0});
    // returns true when it changed.
    constexpr bool canonicalize() noexcept
    {
        if (first == second && first != 0) {
            second = 0;
            return true;
        }
        if (first < second) {
            node_id t = first;
            first = second;
            second = t;
            return true;
        }
        return false;
    }

    // Record coding: first, then second, each unsigned.
    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.first) && c(r.second);
    }
};
static_assert(sizeof(link_id) == 8);

// Writes "@first" and, when second is not 0, "-second".
std::ostream& operator<<(std::ostream& os, const link_id& l);

// The misc word of a node: bits 0-4 SWC type, 5-15 radius (5-bit exponent over a 6-bit
// mantissa), 16 proofread, 17-31 state bits that committed payloads never carry.
class misc_attr {
public:
    static constexpr std::uint32_t type_mask = 0x1Fu;
    static constexpr std::uint32_t radius_mask = 0xFFE0u;
    static constexpr std::uint32_t proofread_bit = 0x10000u;
    // The bits a committed payload may carry; the state bits above them are cleared.
    static constexpr std::uint32_t commit_mask = 0x1FFFFu;
    static constexpr std::uint32_t state_mask = ~commit_mask;

    constexpr misc_attr() noexcept = default;
    constexpr misc_attr(std::uint32_t word) noexcept : _word{word} {}
    constexpr operator std::uint32_t() const noexcept { return _word; }
    constexpr std::uint32_t word() const noexcept { return _word; }

    constexpr unsigned type() const noexcept { return _word & type_mask; }
    constexpr void set_type(unsigned t) noexcept { _word = (_word & ~type_mask) | (t & type_mask); }
    double radius() const noexcept { return radius_to_double(_word); }
    void set_radius(double r) noexcept { _word = (_word & ~radius_mask) | double_to_radius(r); }
    constexpr bool proofread() const noexcept { return (_word & proofread_bit) != 0; }
    constexpr void set_proofread(bool on) noexcept
    {
        _word = on ? (_word | proofread_bit) : (_word & ~proofread_bit);
    }

    // Decodes bits 5-15 of a misc word.
    static double radius_to_double(std::uint32_t word) noexcept;
    // Encodes a radius >= 0 into the radius field, already shifted into bits 5-15 (rounded to
    // the nearest code, halves away from zero; a negative radius gives 0).
    static std::uint32_t double_to_radius(double r) noexcept;

    // Record coding: the word, unsigned.
    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r._word);
    }

private:
    std::uint32_t _word{};
};
static_assert(sizeof(misc_attr) == 4);

// Position in units of 1/1024 with the special codes below, and the misc word.
struct node_attr {
    static constexpr std::int32_t pos_inf = 0x7FFFFFFF;
    static constexpr std::int32_t neg_inf = -0x7FFFFFFF;          // INT_MIN + 1
    static constexpr std::int32_t not_a_number = -0x7FFFFFFF - 1; // INT_MIN

    std::array<std::int32_t, 3> ipos{};
    misc_attr misc{};

    friend constexpr bool operator==(const node_attr& a, const node_attr& b) noexcept
    {
        return a.ipos == b.ipos && a.misc.word() == b.misc.word();
    }

    static double ipos_to_double(std::int32_t code) noexcept;
    static std::int32_t double_to_ipos(double x) noexcept;

    double x() const noexcept { return ipos_to_double(ipos[0]); }
    double y() const noexcept { return ipos_to_double(ipos[1]); }
    double z() const noexcept { return ipos_to_double(ipos[2]); }

    // Record coding: x, y, z signed, then misc unsigned (four columns in differenced vectors).
    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.ipos) && c(r.misc);
    }
};
static_assert(sizeof(node_attr) == 16);

// Writes "(x,y,z;type,radius)", coordinates and radius with the stream's current formatting.
std::ostream& operator<<(std::ostream& os, const node_attr& a);

} // namespace vorn
