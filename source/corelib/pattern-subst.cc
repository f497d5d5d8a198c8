// Cube file patterns: "<conversion$axis[+-delta]>" is replaced by the offset along the axis,
// formatted like one unsigned number of printf. The conversion text is parsed here and the
// format string is built from its parts, so pattern text never reaches printf as a format.
#include "vorn/catalog.hh"
#include "vorn/error.hh"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vorn {
namespace {

template <typename... Args>
[[noreturn]] void fail(const Args&... args)
{
    throw_runtime_error(args...);
}

constexpr std::size_t max_conversion = 14;
constexpr int max_output = 31;

// Checks "[flags][width][.precision]conv" and returns the printf format for it.
std::string build_format(std::string_view text)
{
    if (text.empty())
        fail("wrong conversion specifier");
    char conv = text.back();
    if (conv != 'u' && conv != 'o' && conv != 'x' && conv != 'X')
        fail("wrong conversion specifier");
    std::string format = "%";
    std::size_t i = 0, end = text.size() - 1;
    while (i < end &&
           (text[i] == '-' || text[i] == '+' || text[i] == ' ' || text[i] == '#' || text[i] == '0'))
        format += text[i++];
    auto digits = [&] {
        unsigned value = 0;
        while (i < end && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (value > static_cast<unsigned>(max_output))
                fail("substitute text too long");
            ++i;
        }
        return value;
    };
    std::size_t width_start = i;
    unsigned width = digits();
    if (i > width_start)
        format += std::to_string(width);
    if (i < end && text[i] == '.') {
        ++i;
        format += '.';
        format += std::to_string(digits());
    }
    // Anything left ('*', '$', length modifiers, a second '.') is no part of the format.
    if (i != end)
        fail("wrong conversion specifier");
    format += conv;
    return format;
}

} // namespace

std::string pattern_subst(const std::string& pattern, std::array<std::uint32_t, 3> offset)
{
    std::string out;
    if (pattern.empty())
        return out;
    out.reserve(pattern.size() + 128);
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    auto at_end = [&] {
        if (i >= n)
            fail("no matching '>'");
    };
    while (i < n) {
        char c = pattern[i++];
        if (c != '<') {
            out += c;
            continue;
        }
        if (i < n && pattern[i] == '>') {
            out += '<';
            ++i;
            continue;
        }
        at_end();
        bool percent = pattern[i] == '%';
        if (percent)
            ++i;
        std::size_t text_start = i;
        if (!percent) {
            // The first character belongs to the text whatever it is.
            at_end();
            if (pattern[i] == '>')
                fail("no substitute");
            ++i;
        }
        for (;;) {
            at_end();
            char t = pattern[i];
            if (t == '$')
                break;
            if (t == '>')
                fail("no substitute");
            if (t == '%')
                fail("no more '%'");
            if (i - text_start >= max_conversion)
                fail("pattern too long");
            ++i;
        }
        std::string_view text(pattern.data() + text_start, i - text_start);
        if (text.size() > max_conversion)
            fail("pattern too long");
        ++i; // '$'
        at_end();
        std::string format = build_format(text);
        std::uint32_t value;
        switch (pattern[i]) {
        case 'x':
            value = offset[0];
            break;
        case 'y':
            value = offset[1];
            break;
        case 'z':
            value = offset[2];
            break;
        default:
            fail("invalid selector");
        }
        ++i;
        at_end();
        if (pattern[i] == '+' || pattern[i] == '-') {
            bool minus = pattern[i] == '-';
            ++i;
            std::size_t digits_start = i;
            std::uint64_t delta = 0;
            bool too_big = false;
            while (i < n && pattern[i] >= '0' && pattern[i] <= '9') {
                delta = delta * 10 + static_cast<unsigned>(pattern[i] - '0');
                if (delta > 0xffffffffu)
                    too_big = true, delta = 0xffffffffu + std::uint64_t{1};
                ++i;
            }
            if (i == digits_start || too_big)
                fail("empty delta: ", pattern.substr(digits_start));
            auto d = static_cast<std::uint32_t>(delta);
            value = minus ? value - d : value + d;
            at_end();
            if (pattern[i] != '>')
                fail("expected '>'");
        } else if (pattern[i] != '>') {
            fail("invalid char");
        }
        ++i; // '>'
        char buf[max_output + 1];
        int len = std::snprintf(buf, sizeof buf, format.c_str(), static_cast<unsigned>(value));
        if (len < 0)
            fail("errno: ", errno);
        if (len > max_output)
            fail("substitute text too long");
        out.append(buf, static_cast<std::size_t>(len));
    }
    return out;
}

} // namespace vorn
