// The parts of a Qt client's start-up road that need no session: the window title, the account
// text, the data address of a repository and the reading of its catalog.
#pragma once

#include "vorn/catalog.hh"
#include "vorn/mem-file.hh"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// "user@host:port/repo[*]" ("[*]" is Qt's place for the modified mark).
std::string window_title(std::string_view user, std::string_view host, std::uint16_t port,
                         std::string_view repo);

// "user@host:port", the account the password prompt names.
std::string account_text(std::string_view user, std::string_view host, std::uint16_t port);

// "https://host:port/api/data/repo/": an IPv6 host stands in brackets, and the repository id is
// percent-encoded (also the dots of "." and ".."), so that it stays one path segment whatever it
// holds.
std::string data_address(std::string_view host, std::uint16_t port, std::string_view repo);

// The cube series of a catalog body, relative locations taken from url, each with the inverse
// of its direction and its resolutions. Throws std::runtime_error for a catalog that does not
// parse ("line N: ..."), one without image channels ("no image channels") or a series whose
// direction has no inverse ("no inverse"); with check_meshes also for a mesh whose direction has
// no inverse, though the meshes are not kept.
std::vector<cube_info> read_catalog(mem_file body, std::string_view url, bool check_meshes = false);

} // namespace vorn
