// Reading a stored commit of a repository archive: its header and its decoded delta.
#pragma once

#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/error.hh"
#include "vorn/streambuf.hh"
#include "vorn/utility.hh"

#include <cstdint>

namespace vorn::gather_PRIV {

// Reads commit i into info and hands its delta to f. Throws std::runtime_error "failed to open
// file" (no such commit), "commit file no commit info", "failed to load delta" and those of
// with_delta for the type.
template <typename F>
void read_stored_commit(const archive& a, std::uint32_t i, commit_info& info, F&& f)
{
    char name[32];
    auto sb = a.reader_streambuf(to_string_lex(name, i));
    if (!sb)
        throw_runtime_error("failed to open file");
    if (!info.load(*sb))
        throw_runtime_error("commit file no commit info");
    with_delta(info.type, *sb, "failed to load delta", f);
}

} // namespace vorn::gather_PRIV
