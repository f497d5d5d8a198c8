#include "convert/catalog-token.hh"

#include <stdexcept>

namespace vorn::convert {

std::string catalog_segment(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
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

void check_token(const std::string& token)
{
    bool printable = !token.empty() && token.size() <= 256;
    for (unsigned char c : token)
        printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable)
        throw std::runtime_error("catalog: the answer is no token (" +
                                 std::to_string(token.size()) + " bytes)");
}

} // namespace vorn::convert
