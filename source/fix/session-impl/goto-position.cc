/*
 * Turns the typed text into a position and answers wrong input with none. The first character
 * picks the form: "@" looks the node up in the model, while "(" builds a free point from three
 * numbers without reading the model. Each step cuts what it has read from the front of the text,
 * so an empty rest at the end proves that nothing trails.
 */
#include "fix/session-impl/goto-position.hh"

#include "fix/misc/positions.hh"

#include <charconv>
#include <cstdint>

namespace vorn::fix {

namespace {

// A fixed list, as std::isspace depends on the locale and is undefined for negative char values.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A number at the front of text after optional white space and a plus sign; the rest stays.
bool take_number(std::string_view& text, double& out)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    // std::from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{})
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

std::optional<Position> node_position(std::string_view digits, const edge_model& m)
{
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // "12a" stops before the end and 4294967296 does not fit in 32 bits; both are refused.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
        digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    const auto it = m._nodes.find(id);
    // An id can have an entry that is null, which counts as not held.
    if (it == m._nodes.end() || !it->second)
        return std::nullopt;
    const Position p = position_of_node(id, {}, m);
    if (p.edge == 0 && p.index == 0)
        return std::nullopt; // neither on an edge nor a vertex the model holds
    return p;
}

} // namespace

std::optional<Position> parse_goto_position(std::string_view text, const edge_model& m)
{
    if (text.empty())
        return std::nullopt;
    const char first = text.front();
    text.remove_prefix(1);
    if (first == '@')
        return node_position(text, m);
    if (first != '(')
        return std::nullopt;
    double v[3];
    for (int i = 0; i < 3; ++i) {
        // The check for an empty rest comes before front(), which needs a character.
        if (!take_number(text, v[i]) || text.empty())
            return std::nullopt;
        const char sep = i < 2 ? ',' : ')';
        if (text.front() != sep)
            return std::nullopt;
        text.remove_prefix(1);
    }
    if (!text.empty())
        return std::nullopt;
    return Position{0,
                    0,
                    node_attr::double_to_ipos(v[0]),
                    node_attr::double_to_ipos(v[1]),
                    node_attr::double_to_ipos(v[2]),
                    1};
}

} // namespace vorn::fix
