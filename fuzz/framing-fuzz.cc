// Header lines from a peer: every line the parser accepts must split into a well-formed command
// word and argument text, and the word must compare equal to itself.
#include "vorn/connection.hh"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written out rather than taken from isspace, so the result does not depend on the locale.
bool space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool word_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

// Aborts explicitly, so the checks also hold in builds where assert is compiled out.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    // The bound includes in.size(), so empty input and the empty piece after a final newline are
    // parsed too: "A\n" gives "A" and "".
    while (start <= in.size()) {
        std::size_t end = in.find('\n', start);
        if (end == std::string::npos)
            end = in.size();
        std::string line = in.substr(start, end - start);
        vorn::connection::msg_hdr_in h;
        bool ok = vorn::connection::msg_hdr_in::parse(h, line.data(), line.data() + line.size());
        // The length must be set for refused lines as well.
        check(h.len == line.size());
        if (ok && !line.empty()) {
            auto* p = reinterpret_cast<const unsigned char*>(line.data());
            // For an accepted "GET  x" with two spaces, cmd_end is 3, args_pos 5 and len 6.
            check(h.cmd_end >= 1 && h.cmd_end <= h.args_pos && h.args_pos <= h.len);
            check((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
            for (std::uint64_t i = 0; i < h.cmd_end; ++i) {
                check(word_char(p[i]));
                // Dots may separate parts of the word but not follow each other or, as checked
                // below, end it.
                check(!(p[i] == '.' && i + 1 < h.cmd_end && p[i + 1] == '.'));
            }
            check(p[h.cmd_end - 1] != '.');
            for (std::uint64_t i = h.cmd_end; i < h.args_pos; ++i)
                check(space(p[i]));
            // All separating space must be skipped: arguments start at a non-space or are absent.
            check(h.args_pos == h.len || !space(p[h.args_pos]));
            std::string word(line.data(), h.cmd_end);
            check(h.is(word.c_str()));
        }
        start = end + 1;
    }
    return 0;
}
