#include "show/playback.hh"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace vorn::show {

std::variant<std::uint32_t, std::errc> jump_target(std::optional<std::string_view> text,
                                                   const playback_helper& pb, std::string_view user)
{
    const std::size_t commits = pb._infos.size();
    if (text) {
        std::string s(*text);
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        if (errno != 0)
            return std::errc(errno);
        if (*end != '\0')
            return std::errc::invalid_argument;
        // strtoul takes "-1" as its wrapped value and a wider one would be cut to 32 bits:
        // neither may turn into a valid commit number.
        if (s.find('-') != std::string::npos || v > std::numeric_limits<std::uint32_t>::max())
            return std::errc::result_out_of_range;
        if (v > commits)
            return std::errc::result_out_of_range;
        return static_cast<std::uint32_t>(v);
    }
    std::size_t p = pb._nodes_ver;
    if (user == ".all") {
        if (p + 1 > commits)
            return std::errc::result_out_of_range;
        return static_cast<std::uint32_t>(p + 1);
    }
    for (std::size_t i = p + 1; i <= commits; i++)
        if (pb._infos[i - 1].who == user)
            return static_cast<std::uint32_t>(i);
    return std::errc::result_out_of_range;
}

} // namespace vorn::show
