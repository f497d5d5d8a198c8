// Where an upload's file goes: the directory of a stored file, opened beneath its root with no
// symbolic link followed (its missing directories made there on the way when asked), and the
// file's own name in it. Files are then created, renamed and removed relative to that
// directory, so a link planted in the data directory never leads a write elsewhere.
#pragma once

#include "gather/env.hh"
#include "gather/unique-fd.hh"

#include <string>

namespace vorn::gather_fs {

struct placement {
    unique_fd dir;
    std::string name;
};

// Throws std::runtime_error(failure) when a symbolic link lies on the way, and
// std::filesystem::filesystem_error when a directory cannot be opened or made.
placement open_placement(const gather_env::stored_file& f, bool make_dirs, const char* failure);

} // namespace vorn::gather_fs
