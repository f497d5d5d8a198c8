// What vorn-show keeps of a repository playback: the commit records and the commit shown.
#pragma once

#include "vorn/commit-info.hh"

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace vorn::show {

class playback_helper {
public:
    std::vector<commit_info> _infos; // commit record i is commit number i + 1
    std::uint32_t _nodes_ver = 0;    // the number of commits shown
};

// The commit a jump request asks for: with a text, the number it holds (empty: 0); without,
// the commit after the shown one, or the next one by user unless user is ".all". Gives the
// error code (EINVAL for trailing characters, ERANGE beyond the last commit or for a number
// that does not fit 32 bits) instead of a target.
std::variant<std::uint32_t, std::errc>
jump_target(std::optional<std::string_view> text, const playback_helper& pb, std::string_view user);

} // namespace vorn::show
