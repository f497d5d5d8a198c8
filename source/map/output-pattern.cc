/*
 * Expands an output pattern for one input path in a single pass, copying plain characters and
 * replacing each two-character conversion by a component of the path. With input "dir/a.swc",
 * "%p/%s_out%e" becomes "dir/a_out.swc".
 */
#include "map/output-pattern.hh"

#include "vorn/cli.hh"

namespace vorn::map {

namespace {

[[noreturn]] void invalid_pattern(std::string_view pattern)
{
    throw reported_error("invalid <pattern>: `" + std::string(pattern) + "'");
}

} // namespace

std::filesystem::path expand_pattern(std::string_view pattern, const std::filesystem::path& input)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); i++) {
        char c = pattern[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Steps onto the conversion letter; a "%" with nothing after it is an error.
        if (++i == pattern.size())
            invalid_pattern(pattern);
        char conv = pattern[i];
        std::string part;
        switch (conv) {
        case '%':
            out += '%';
            // Continues the outer loop, past the test for an empty component.
            continue;
        case 'n':
        case 'N':
            part = input.filename().string();
            break;
        case 'p':
        case 'P':
            part = input.parent_path().string();
            break;
        case 's':
        case 'S':
            part = input.stem().string();
            break;
        case 'e':
        case 'E':
            part = input.extension().string();
            break;
        default:
            invalid_pattern(pattern);
        }
        // For input "a.swc" the parent path is empty, so "%p" throws while "%P" adds nothing.
        if (part.empty() && conv >= 'a' && conv <= 'z')
            throw reported_error(std::string("empty for `%") + conv + "'");
        out += part;
    }
    if (out.empty())
        invalid_pattern(pattern);
    return out;
}

} // namespace vorn::map
