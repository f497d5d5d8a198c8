/*
 * Derives an installation directory from where the executable runs. install_dir returns the
 * configured path when the executable sits in the configured bindir, rebases that path when only
 * the last component of the two directories agrees, and returns an empty string otherwise.
 */
#include "vorn/detail/install-layout.hh"

#include <algorithm>

namespace vorn::paths_PRIV {

// Works on the text alone, without touching the file system. With bindir /usr/lib/vorn/bin and dir
// /usr/share/vorn the shared part is /usr/; the initial step leaves bin, the two slashes in
// lib/vorn/bin add two more, and the result is /../../../share/vorn.
std::string relative_from_bindir(std::string_view bindir, std::string_view dir)
{
    if (dir == bindir)
        return {};
    auto [db, bb] = std::mismatch(dir.begin(), dir.end(), bindir.begin(), bindir.end());
    size_t common = static_cast<size_t>(db - dir.begin());
    // Backs up to a whole component: /opt/bin and /opt/big share the text /opt/bi, but the tail
    // must be big.
    size_t last_slash = dir.substr(0, common).rfind('/');
    size_t tail_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
    std::string rel = "/../";
    for (auto it = bb; it != bindir.end(); ++it)
        if (*it == '/')
            rel += "../";
    rel += dir.substr(tail_start);
    return rel;
}

namespace {

std::string_view last_component(std::string_view dir)
{
    size_t slash = dir.rfind('/');
    return slash == std::string_view::npos ? dir : dir.substr(slash + 1);
}

} // namespace

placement place_exe_dir(std::string_view exe_dir, std::string_view build_bindir)
{
    if (!exe_dir.empty() && exe_dir == build_bindir)
        return placement::build_time;
    std::string_view bin = last_component(build_bindir);
    if (!exe_dir.empty() && !bin.empty() && last_component(exe_dir) == bin)
        return placement::relocated;
    return placement::elsewhere;
}

std::string install_dir(std::string_view exe_dir, std::string_view build_bindir,
                        std::string_view build_dir)
{
    switch (place_exe_dir(exe_dir, build_bindir)) {
    case placement::build_time:
        return std::string(build_dir);
    case placement::relocated:
        return std::string(exe_dir) + relative_from_bindir(build_bindir, build_dir);
    case placement::elsewhere:
        break;
    }
    return {};
}

} // namespace vorn::paths_PRIV
