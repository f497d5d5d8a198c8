// Building a model by replaying the commits of its archive, and reading stored commits back.
#include "gather/model.hh"
#include "gather/stored-commit.hh"
#include "vorn/error.hh"
#include "vorn/print.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ios>
#include <streambuf>
#include <sys/stat.h>
#include <vector>

namespace vorn {

namespace {

// The first stored commit above a missing one, or 0. The archive cannot list its names, so the
// names just above the gap and then those at growing distances are tried.
std::uint64_t later_commit(const archive& a, std::uint32_t missing)
{
    char name[32];
    auto present = [&](std::uint64_t i) {
        return i <= 0xFFFFFFFFu &&
               static_cast<bool>(a.get_reader(to_string_lex(name, static_cast<std::uint32_t>(i))));
    };
    for (std::uint64_t i = missing + std::uint64_t{1}; i <= missing + std::uint64_t{1024}; ++i) {
        if (present(i))
            return i;
    }
    for (std::uint64_t step = 2048; step <= 0x100000000ull; step *= 2) {
        if (present(missing + step))
            return missing + step;
    }
    return 0;
}

using gather_PRIV::commit_bytes;

// Stored commits read on one view of the archive, renewed now and then so that the view does
// not hold a reader slot, and the map in place, for the whole load.
constexpr std::uint32_t commits_per_view = 4096;

// The number of stored commits, the first absent name above `present` (a stored one) found by
// doubling steps and then halving them. With a gap in the names it is one boundary of many: an
// estimate for sizing, never a count the load relies on.
std::uint64_t stored_count(archive::snapshot& view, std::uint32_t present)
{
    char name[32];
    auto stored = [&](std::uint64_t i) {
        return i <= 0xFFFFFFFFu && view.open(to_string_lex(name, static_cast<std::uint32_t>(i)));
    };
    std::uint64_t lo = present, step = 1; // lo is stored, lo + step is not known yet
    while (stored(lo + step)) {
        lo += step;
        step *= 2;
    }
    std::uint64_t hi = lo + step; // absent
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        (stored(mid) ? lo : hi) = mid;
    }
    return hi;
}

// Sizes the tables while the archive replays for what the whole archive will put into them, so
// that a large project's tables are not rehashed again and again as they grow. At a few points
// of the replay (each four times as far as the one before) every table's size is projected to
// the end of the archive, by the share of its commits and by the share of its bytes replayed so
// far, whichever is smaller: a first commit that imports a large graph does not make every later
// small commit look as large. The bytes of the file include the archive's own records, so the
// second projection errs high, never low. A table whose projection exceeds its room is rehashed
// once for it; one projected too low grows as usual.
class table_forecast {
public:
    explicit table_forecast(std::uint64_t file_bytes) : _file_bytes(file_bytes) {}

    // True when the tables are to be sized before commit i is replayed.
    bool due(std::uint32_t i) const noexcept { return i == _next; }

    // Sizes the maps after commits 0 to i - 1, of bytes_read bytes, have been replayed; view is
    // the load's current view of the archive.
    template <typename... Map>
    void size(archive::snapshot& view, std::uint32_t i, std::uint64_t bytes_read, Map&... maps)
    {
        _next = _next > 0xFFFFFFFFu / 4 ? 0 : _next * 4;
        if (_commits == 0)
            _commits = stored_count(view, i - 1);
        const double by_commits = static_cast<double>(_commits) / i;
        const double by_bytes = static_cast<double>(_file_bytes) /
                                static_cast<double>(std::max<std::uint64_t>(1, bytes_read));
        const double factor = std::min(by_commits, by_bytes);
        if (factor <= 1.0)
            return;
        (grow(maps, factor), ...);
    }

private:
    template <typename Map>
    static void grow(Map& map, double factor)
    {
        const double want = static_cast<double>(map.size()) * factor * 1.1;
        const double room = static_cast<double>(map.bucket_count()) * map.max_load_factor();
        if (want > room)
            map.rehash(static_cast<std::size_t>(std::ceil(want / map.max_load_factor())));
    }

    std::uint64_t _file_bytes;
    std::uint64_t _commits = 0;
    std::uint32_t _next = commits_per_view;
};

} // namespace

void gather_model::load(const std::string& path)
{
    _path = path;
    struct ::stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw_runtime_error("stat() err: ", std::strerror(errno));
        _spatinfo.arch = std::make_shared<archive>(path.c_str(), false);
        _num_commits = 0;
        _next_commit = 0;
        _spatinfo.first_id = 0;
        return;
    }
    if (!S_ISREG(st.st_mode))
        throw_runtime_error("repo dir error");
    const auto t0 = std::chrono::steady_clock::now();
    _spatinfo.arch = std::make_shared<archive>(path.c_str(), false);
    const archive& a = *_spatinfo.arch;
    struct loading_flag {
        bool& flag;
        explicit loading_flag(bool& f) : flag(f) { flag = true; }
        ~loading_flag() { flag = false; }
    } loading(_loading_archive);
    std::uint32_t i = 0;
    archive::snapshot view;
    commit_bytes sb;
    table_forecast forecast(static_cast<std::uint64_t>(st.st_size));
    std::uint64_t bytes_read = 0;
    for (;; ++i) {
        if (i % commits_per_view == 0)
            view = a.get_snapshot();
        if (forecast.due(i))
            forecast.size(view, i, bytes_read, _nodes.direct(), _links.direct(), _props.direct());
        char name[32];
        if (!view.open(to_string_lex(name, i)))
            break;
        bytes_read += sb.read(view);
        commit_info info;
        if (!info.load(sb))
            throw_runtime_error("commit file no commit info");
        if (info.id != i)
            throw_runtime_error("commit file wrong id");
        load_commit(info, sb);
        apply_modifications();
        if (i == 0xFFFFFFFFu)
            throw_runtime_error("too many commits");
    }
    // New commits would take the names after the gap; stored commits beyond it would be lost.
    if (const std::uint64_t later = later_commit(a, i)) {
        std::fprintf(stderr, "repo `%s': commit %u is missing but commit %llu is stored\n",
                     path.c_str(), i, static_cast<unsigned long long>(later));
        throw_runtime_error("commit file missing: ", i);
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    print(_path, ": load time (n=", i, "): ", us, "us");
    _num_commits = i;
    _next_commit = i;
    _spatinfo.first_id = i;
}

std::unique_ptr<Streambuf> gather_model::commit_streambuf(std::uint64_t id) const
{
    if (!_spatinfo.arch)
        return nullptr;
    char name[32];
    return _spatinfo.arch->reader_streambuf(to_string_lex(name, static_cast<std::uint32_t>(id)));
}

archive::snapshot gather_model::commit_snapshot() const
{
    if (!_spatinfo.arch)
        return {};
    return _spatinfo.arch->get_snapshot();
}

bool gather_model::open_commit(archive::snapshot& snap, std::uint64_t id, std::uint64_t offset)
{
    char name[32];
    return snap.open(to_string_lex(name, static_cast<std::uint32_t>(id)), offset);
}

} // namespace vorn
