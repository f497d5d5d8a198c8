/*
 * Reads config files into a flat map of "section.key" entries and fills client settings from it,
 * and splits the repo argument into its parts. An empty string or port 0 stands for "not set"
 * throughout: apply_client_config fills just such fields, and parse_repo leaves the parts that the
 * text does not give untouched. Sources are therefore applied in order of precedence, the
 * strongest first.
 */
#include "vorn/config.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/error.hh"
#include "vorn/paths.hh"

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Warns when a file that holds a password can be read by other users.
void check_password_file(const fs::path& path)
{
    std::error_code ec;
    fs::perms p = fs::status(path, ec).permissions();
    // A failed status reports perms::unknown, which has the tested bits set, so without this
    // return the warning would appear for a file that could not be examined.
    if (ec)
        return;
    if ((p & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none)
        std::cerr << "warning: " << path
                  << " sets client.password and can be read by other users"
                     " (chmod 600 it)\n";
}

} // namespace

config_map load_config(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw_runtime_error("Failed to open: ", path);

    config_map map;
    std::string section;
    std::string line;
    unsigned long line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        // Files written on Windows end their lines in CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos)
                throw_runtime_error("Failed to parse: line ", line_no);
            // Later keys get this name in front: "[client]" followed by "user=ann" is stored as
            // "client.user". Keys above the first header, or below "[]", are stored without a
            // prefix.
            section.assign(line, 1, close - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw_runtime_error("Failed to parse: line ", line_no);
        std::string key;
        if (!section.empty()) {
            key = section;
            key += '.';
        }
        key.append(line, 0, eq);
        // The first '=' splits the line, so a value may contain more of them. A repeated key
        // replaces the earlier value.
        map.insert_or_assign(std::move(key), line.substr(eq + 1));
    }
    // The loop also ends on a read error, which would otherwise pass for a complete but shorter
    // file.
    if (!in.eof())
        throw_runtime_error("Error while reading config file.");
    if (map.count("client.password"))
        check_password_file(path);
    return map;
}

config_map load_config(const char* path)
{
    return load_config(fs::path(path));
}

fs::path default_client_config()
{
    return get_homedir() / ".vorn" / "config";
}

// Takes a length because the digits may be followed by more text, as in "80/repo". Zero is refused
// since it marks an unset port elsewhere.
uint16_t parse_port(const char* text, std::size_t n)
{
    std::uint16_t value = 0;
    if (!parse_decimal(std::string_view(text, n), value))
        throw_runtime_error("invalid PORT");
    if (value == 0)
        throw_runtime_error("PORT out of range");
    return static_cast<uint16_t>(value);
}

void parse_client_server(const std::string& value, std::string& host, uint16_t& port)
{
    // Searching from the end lets the host contain colons: "::1:8080" splits into "::1" and 8080.
    auto colon = value.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error("Failed to parse `client.server': " + value);
    if (colon == 0)
        throw std::runtime_error("Failed to parse `client.server', empty HOST: " + value);
    if (colon + 1 == value.size())
        throw std::runtime_error("Failed to parse `client.server', empty PORT: " + value);
    // The port is parsed before either output is written, so a bad port leaves host and port as
    // they were.
    const uint16_t p = parse_port(value.data() + colon + 1, value.size() - colon - 1);
    host = value.substr(0, colon);
    port = p;
}

void apply_client_config(const config_map& cfg, const client_settings& s)
{
    auto value = [&](const char* key) -> const std::string* {
        auto it = cfg.find(key);
        return it == cfg.end() || it->second.empty() ? nullptr : &it->second;
    };
    // Host and port are replaced together even if just one is missing, which keeps a host from
    // being paired with another server's port.
    if (s.host.empty() || s.port == 0)
        if (const auto* v = value("client.server"))
            parse_client_server(*v, s.host, s.port);
    for (auto [key, target] : {std::pair<const char*, std::string*>{"client.user", &s.user},
                               {"client.password", &s.password},
                               {"client.certificate", &s.certificate}})
        if (target->empty())
            if (const auto* v = value(key))
                *target = *v;
}

namespace {

// Unlike std::isspace, this does not depend on the locale that cli_helper sets.
bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Accepts "repo", "user@/repo", "host:port/repo" and "user@host:port/repo". For "ann@h:80/r" the
// slash is at 8, hp_start is 4 and the colon is at 5, so the host is "h" and the port has 8 - 5 -
// 1 = 2 digits. When this throws, repo and user may already have been assigned.
void parse_repo(const std::string& text, std::string& user, std::string& host, uint16_t& port,
                std::string& repo)
{
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && is_space(static_cast<unsigned char>(text[e - 1])))
        --e;
    std::string_view s(text.data() + b, e - b);
    for (char c : s)
        if (is_space(static_cast<unsigned char>(c)))
            throw_runtime_error("invalid char");

    std::size_t slash = s.find('/');
    if (slash == std::string_view::npos) {
        if (s.empty())
            throw_runtime_error("empty REPO");
        repo.assign(s);
        return;
    }
    if (slash + 1 == s.size())
        throw_runtime_error("empty REPO");
    repo.assign(s.substr(slash + 1));

    // Only an "@" before the "/" separates a user; the repository part is not looked into.
    std::string_view head = s.substr(0, slash);
    std::size_t hp_start = 0;
    if (std::size_t at = head.find('@'); at != std::string_view::npos) {
        if (at == 0)
            throw_runtime_error("empty USER");
        user.assign(head.substr(0, at));
        // "user@/repo" names no server; host and port stay as they were, for a config to fill.
        if (at + 1 == slash)
            return;
        hp_start = at + 1;
    } else if (slash == 0) {
        throw_runtime_error("empty HOST:PORT");
    }

    std::size_t colon = head.rfind(':');
    // The colon may lie inside the user part: in "a:b@h/r" it is at 1, before hp_start 4, so the
    // port is missing.
    if (colon == std::string_view::npos || colon < hp_start)
        throw_runtime_error("wrong HOST:PORT");
    if (colon == hp_start)
        throw_runtime_error("empty HOST");
    if (colon + 1 == slash)
        throw_runtime_error("empty PORT");
    host.assign(head.substr(hp_start, colon - hp_start));
    port = parse_port(head.data() + colon + 1, slash - colon - 1);
}

} // namespace vorn
