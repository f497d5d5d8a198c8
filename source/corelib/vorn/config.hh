// Client configuration files and repository addresses.
//
// A configuration file is INI text: "[section]" headers, "key=value" entries and "#" comments
// in the first column. Entries are returned under "section.key" (the bare key before any
// section or after "[]"); the last line that sets a key wins. Nothing is trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace vorn {

using config_map = std::unordered_map<std::string, std::string>;

// Reads a configuration file. Throws std::runtime_error: "Failed to open: " with the quoted
// path, "Failed to parse: line N" (the line itself is not repeated, it may hold a password), or
// "Error while reading config file.". When the file sets "client.password" and group or others
// may read it, a warning goes to stderr.
config_map load_config(const std::filesystem::path& path);
config_map load_config(const char* path);

// The client programs' default configuration file: $HOME/.vorn/config.
std::filesystem::path default_client_config();

// Splits "[[user@]host:port/]repo" (white space around it ignored) into its parts. A bare
// repository name sets only repo; parts that are absent keep the caller's values. Throws
// std::runtime_error ("invalid char", "empty REPO", "empty USER", "empty HOST:PORT",
// "wrong HOST:PORT", "empty HOST", "empty PORT" and the port errors); the parts accepted before
// a failure stay assigned.
void parse_repo(const std::string& text, std::string& user, std::string& host, uint16_t& port,
                std::string& repo);

// Parses exactly n bytes as a port 1..65535: "invalid PORT" unless they are all decimal digits
// with a value up to 65535, "PORT out of range" for 0.
uint16_t parse_port(const char* text, std::size_t n);

// Splits the "client.server" setting, "host:port", at its last ':' into host and port (an IPv6
// address keeps its colons). Throws std::runtime_error ("Failed to parse `client.server': …",
// "…, empty HOST: …", "…, empty PORT: …" and the port errors).
void parse_client_server(const std::string& value, std::string& host, uint16_t& port);

// The settings a client program takes from its configuration file, each only when the command
// line left it open (a text empty, a port 0): "client.server" (host and port), "client.user",
// "client.password" and "client.certificate" (a PEM file of extra trusted certificates). An
// empty value changes nothing. Throws the errors of parse_client_server.
struct client_settings {
    std::string& host;
    uint16_t& port;
    std::string& user;
    std::string& password;
    std::string& certificate;
};
void apply_client_config(const config_map& cfg, const client_settings& s);

} // namespace vorn
