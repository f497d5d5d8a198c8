/*
 * Checks the length and then each byte; spaces pass, and a refusal reports only the size, not the
 * text that was refused.
 */
#include "convert/catalog-token.hh"

#include <stdexcept>

namespace vorn::convert {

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
