// One path segment of a URL from any text.
#include "vorn/url-segment.hh"

namespace vorn {

// Percent-encodes each byte outside ASCII letters, digits, '-', '.', '_' and '~', so a slash
// becomes %2F and cannot split the segment.
std::string url_path_segment(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    // Dots are encoded only when they are the whole text: ".." gives %2E%2E, while "a.b" stays as
    // it is.
    const bool dots = text == "." || text == "..";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || (c == '.' && !dots) || c == '_' ||
                           c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace vorn
