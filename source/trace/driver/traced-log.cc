/*
 * Turns log lines of the form "traced=x:y:z" into a set of block keys and writes such lines. The
 * reader keeps its place in the log and the last key between calls, so it can be called again
 * whenever the log has grown.
 */
#include "driver/traced-log.hh"

#include "vorn/print.hh"

#include <cctype>
#include <cstdint>
#include <limits>

namespace vorn::trace {

namespace {

// An unsigned decimal number at s[i] (after white space); moves i past it. False without a
// digit. Values beyond 32 bits saturate.
bool read_number(const std::string& s, std::size_t& i, std::uint32_t& out)
{
    // Works on a copy of the position, so i and out stay as they were when no digit is found.
    std::size_t j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j])))
        ++j;
    if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j])))
        return false;
    std::uint64_t v = 0;
    for (; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])); ++j) {
        v = v * 10 + static_cast<unsigned>(s[j] - '0');
        // Clamping at every digit also keeps v far from overflowing 64 bits, however long the
        // number is.
        if (v > std::numeric_limits<std::uint32_t>::max())
            v = std::numeric_limits<std::uint32_t>::max();
    }
    out = static_cast<std::uint32_t>(v);
    i = j;
    return true;
}

} // namespace

void traced_blocks::read(const std::vector<std::string>& logs)
{
    for (; _read < logs.size(); ++_read) {
        const std::string& e = logs[_read];
        static constexpr std::string_view key = "traced=";
        if (e.size() <= key.size() || e.compare(0, key.size(), key) != 0)
            continue;
        std::size_t i = key.size();
        // Starting from the last key fills in what the entry leaves out: after 1:2:3, "traced=5:6"
        // gives 5:6:3.
        block_key k = _last;
        if (!read_number(e, i, k[0]))
            continue;
        if (i < e.size() && e[i] == ':') {
            ++i;
            if (read_number(e, i, k[1]) && i < e.size() && e[i] == ':') {
                ++i;
                read_number(e, i, k[2]);
            }
        }
        print("traced cube: ", e, "   ", _read + 1, "/", logs.size());
        _last = k;
        _keys.insert(k);
    }
}

std::string traced_blocks::entry(const block_key& k)
{
    return "traced=" + std::to_string(k[0]) + ":" + std::to_string(k[1]) + ":" +
           std::to_string(k[2]);
}

} // namespace vorn::trace
