// Reading stored commits of a repository archive: an entry's bytes, and a commit's header with
// its decoded delta.
#pragma once

#include "gather/bytes-streambuf.hh"
#include "gather/delta-dispatch.hh"
#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/error.hh"
#include "vorn/utility.hh"

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::gather_PRIV {

// The bytes of stored commit i, or nothing when there is no such commit.
inline std::optional<std::string> read_commit_bytes(const archive& a, std::uint32_t i)
{
    char name[32];
    auto rd = a.get_reader(to_string_lex(name, i));
    if (!rd)
        return std::nullopt;
    std::string bytes;
    for (auto [p, n] = rd.do_buffer(); p; std::tie(p, n) = rd.do_buffer())
        bytes.append(p, n);
    return bytes;
}

// Reads commit i into info and hands its delta to f. Throws std::runtime_error "failed to open
// file" (no such commit), "commit file no commit info" and those of with_delta.
template <typename F>
void read_stored_commit(const archive& a, std::uint32_t i, commit_info& info, F&& f)
{
    auto bytes = read_commit_bytes(a, i);
    if (!bytes)
        throw_runtime_error("failed to open file");
    bytes_streambuf sb(std::move(*bytes));
    if (!info.load(sb))
        throw_runtime_error("commit file no commit info");
    with_delta(static_cast<std::uint16_t>(info.type), sb, f);
}

} // namespace vorn::gather_PRIV
