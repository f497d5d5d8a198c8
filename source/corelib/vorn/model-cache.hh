// The client model cache: one file per server and repository in the user's cache directory,
// holding one headerless model-state record (the whole model at a commit number). The editor and
// the proofreading client read and write the same files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace vorn {

class Streambuf;

// The name the file is keyed by: "model_cache2", host, decimal port and repository id, with one
// byte 0x01 between consecutive parts. host and repo are taken as given (not resolved).
std::string model_cache_key(std::string_view host, std::uint16_t port, std::string_view repo);

// get_cachepath of the key (creates the two-digit directory when missing).
std::filesystem::path model_cache_path(std::string_view host, std::uint16_t port,
                                       std::string_view repo);

// The cache file, mapped into memory (or read into it where it cannot be mapped), or null when
// there is none: missing, not a regular file, not readable, or its status cannot be read at all.
std::unique_ptr<Streambuf> open_state_cache(const std::filesystem::path& path);

// Writes the rest of sb (from its current position) as the cache file at path: into a new file
// of its own beside it (mode 0600), synced, then renamed over path, so that a reader sees either
// the old or the new file whole. On failure the previous file stays, the temporary file is
// removed, and std::system_error is thrown.
void save_state_cache(const std::filesystem::path& path, std::streambuf& sb);

// save_state_cache in two steps, so that the file can be written while the snapshot is still
// being loaded: the constructor writes and syncs the rest of sb into the new file beside path
// (throwing as save_state_cache does), keep() renames it over path, and the destructor removes it
// unless it was kept.
class staged_state_cache {
public:
    staged_state_cache(const std::filesystem::path& path, std::streambuf& sb);
    staged_state_cache(const staged_state_cache&) = delete;
    staged_state_cache& operator=(const staged_state_cache&) = delete;
    ~staged_state_cache();

    void keep();

private:
    class file;
    std::unique_ptr<file> _file;
    std::filesystem::path _path;
};

// Removes the cache file (one that cannot be used); no error when it is already gone.
void discard_state_cache(const std::filesystem::path& path) noexcept;

} // namespace vorn
