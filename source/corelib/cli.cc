/*
 * Completes a client address from the command line and config files, and turns option errors into
 * messages. The address comes from the repo argument first, then from a named config file, then
 * from the default one, each filling what is still empty. Config failures and missing address
 * parts are raised as reported_error, with a prefix that says where the input was wrong. The
 * option reports read getopt_long's globals optind and optopt, so they must run before the next
 * getopt_long call.
 */
#include "vorn/cli.hh"

#include "vorn/assert.hh"
#include "vorn/home-page.hh"
#include "vorn/utility.hh"
#include "vorn/version.hh"

#include <clocale>
#include <cstring>
#include <getopt.h>
#include <ostream>
#include <sstream>

namespace vorn {

reported_error::~reported_error() = default;

const char* reported_error::what() const noexcept
{
    return _msg.c_str();
}

void apply_client_config_file(const std::filesystem::path& path, const client_settings& s)
{
    try {
        apply_client_config(load_config(path), s);
    } catch (const std::exception& e) {
        throw reported_error(std::string("in config file: ") + e.what());
    }
}

// An empty path means that there is no default config to read; both callers test for it before
// loading.
std::filesystem::path regular_default_client_config()
{
    auto path = default_client_config();
    try {
        if (!path.empty() && test_file('f', path.c_str()))
            return path;
    } catch (const std::exception& e) {
        throw reported_error(std::string("in config file: ") + e.what());
    }
    return {};
}

void require_client_address(const std::string& host, std::uint16_t port, const std::string& user)
{
    if (host.empty())
        throw reported_error("in <repo>: missing HOST");
    if (port == 0)
        throw reported_error("in <repo>: missing PORT");
    if (user.empty())
        throw reported_error("in <repo>: missing USER");
}

client_address complete_client_address(const char* repo_arg, const std::filesystem::path& config,
                                       std::string& certificate)
{
    client_address a;
    parse_repo(repo_arg, a.user, a.host, a.port, a.repo);
    // The settings refer to the fields of a and to certificate, so applying a config writes
    // straight into them. parse_repo has to run first: a config fills empty fields, and that is
    // how the argument takes precedence.
    const client_settings s{a.host, a.port, a.user, a.password, certificate};
    if (!config.empty())
        apply_client_config_file(config, s);
    // A missing password is enough to consult the default config, but a missing certificate is
    // not. After this the password may still be empty, as the check below covers host, port and
    // user.
    if (a.host.empty() || a.port == 0 || a.user.empty() || a.password.empty())
        if (const auto def = regular_default_client_config(); !def.empty())
            apply_client_config_file(def, s);
    require_client_address(a.host, a.port, a.user);
    return a;
}

std::string default_client_certificate()
{
    std::string certificate;
    const auto def = regular_default_client_config();
    if (def.empty())
        return certificate;
    try {
        const config_map cfg = load_config(def);
        if (auto it = cfg.find("client.certificate"); it != cfg.end())
            certificate = it->second;
    } catch (const std::exception& e) {
        throw reported_error(std::string("in config file: ") + e.what());
    }
    return certificate;
}

cli_helper::cli_helper()
{
    // The order matters: LC_ALL sets every category from the environment, and collation is then
    // put back to plain byte order. Swapped, the first call would undo the second.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_COLLATE, "C");
}

cli_helper::~cli_helper() = default;

namespace {

// The option as the user typed it: getopt_long has already stepped past it.
const char* typed_option(char** argv)
{
    return optind > 0 ? argv[optind - 1] : "";
}

} // namespace

void cli_helper::report_unknown_opt(int, char** argv)
{
    std::ostringstream msg;
    // optopt names a short option, or, after a long option given a value it does not take,
    // that option's code in the table (a character or beyond one): then the option is quoted as
    // typed.
    const char* typed = typed_option(argv);
    // An unknown long option leaves optopt at 0 and is quoted whole, such as `--colour'. For an
    // unknown short option optopt holds its letter, which gives `-x'.
    if (optopt != 0 && std::strncmp(typed, "--", 2) != 0)
        msg << "unrecognized option `-" << static_cast<char>(optopt) << "'";
    else
        msg << "unrecognized option `" << typed << "'";
    throw reported_error(msg.str());
}

void cli_helper::report_missing_arg(int, char** argv)
{
    std::ostringstream msg;
    msg << "option `" << typed_option(argv) << "' requires an argument";
    throw reported_error(msg.str());
}

// Reached when an option is in the caller's table but its loop has no case for it, so a new table
// entry needs a case there as well.
void cli_helper::report_unmatched_opt(int, char**)
{
    vorn_assert(!"option value without a case in the option loop");
    __builtin_unreachable();
}

// getopt_long returns ':' for a missing argument if the option string starts with a colon, and '?'
// for an unknown option. The first two reports throw, so control does not run on from one to the
// next.
void cli_helper::report_bad_option(int c, int argc, char** argv)
{
    if (c == ':')
        report_missing_arg(argc, argv);
    if (c == '?')
        report_unknown_opt(argc, argv);
    report_unmatched_opt(argc, argv);
}

void print_version(std::ostream& out, const char* name)
{
    out << name << " (Vorn) " << version_text << "\n"
        << "Copyright (C) the Vorn developers.\n"
        << "This is free software; see the source for copying conditions. There is NO\n"
        << "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";
}

void print_help_footer(std::ostream& out)
{
    out << "Vorn " << version_text << "\n"
        << "Homepage: <" << home_page << ">\n";
}

void print_usage_error(std::ostream& err, const char* prog, const char* msg)
{
    err << "error: " << msg << "\ntry `" << prog << " --help' for more information.\n";
}

void fix_console() {}

void fix_relocate() {}

} // namespace vorn
