// Start-up services shared by the command-line programs: the locale set-up, the reports of
// option errors, and the error type that carries a message already worded for the user.
#pragma once

#include "vorn/config.hh"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <ostream>
#include <string>

namespace vorn {

// A command-line or start-up configuration error (a bad option value, the data directory, a
// certificate or key that cannot be loaded). Only a message, thrown by value; a program's main
// prints it as "error: " and the message.
struct CliErrorMsg {
    std::string msg;
};

inline std::ostream& operator<<(std::ostream& out, const CliErrorMsg& e)
{
    return out << e.msg;
}

// A failure whose message is meant for the user as it stands. A program's main reports it as a
// usage error ("error: " and the message, then the hint to try --help).
class reported_error : public std::exception {
public:
    explicit reported_error(std::string msg) : _msg(std::move(msg)) {}
    ~reported_error() override;
    const char* what() const noexcept override;

private:
    std::string _msg;
};

// The client settings of one configuration file named on a command line (apply_client_config);
// a failure to read or parse it, or an error of its settings, is a reported_error
// "in config file: " and the message.
void apply_client_config_file(const std::filesystem::path& path, const client_settings& s);

// The default configuration file when it is a regular file, else an empty path; a failure to
// test it is a reported_error "in config file: " and the message.
std::filesystem::path regular_default_client_config();

// Throws reported_error "in <repo>: missing HOST" (then "... PORT", "... USER") for the first of
// the connection arguments still unset once the <repo> argument and the files are read.
void require_client_address(const std::string& host, std::uint16_t port, const std::string& user);

// The connection arguments of a Qt client's <repo> argument.
struct client_address {
    std::string user;
    std::string password; // may stay empty: the client asks for it
    std::string host;
    std::uint16_t port{};
    std::string repo;
};

// Splits repo_arg with parse_repo (its std::runtime_error passes through), then fills what is
// still missing from the file config (when not empty) and, unless host, port, user and password
// are all known by then, from the default configuration file when it is a regular file.
// "client.certificate" of the files read goes into certificate. Throws reported_error for a
// file that cannot be read ("in config file: ...") and for a missing host, port or user
// ("in <repo>: missing HOST", "... PORT", "... USER").
client_address complete_client_address(const char* repo_arg, const std::filesystem::path& config,
                                       std::string& certificate);

// "client.certificate" of the default configuration file (empty when there is none), for a
// client started without arguments; a file that cannot be read is a reported_error.
std::string default_client_certificate();

// Built at the top of main and kept until main returns. The report operations read the state
// of getopt_long (optopt, optind) after it rejected an option.
class cli_helper {
public:
    // Every locale category follows the user's environment, except collation, which stays "C"
    // so that string comparison is byte order.
    cli_helper();
    ~cli_helper();
    cli_helper(const cli_helper&) = delete;
    cli_helper& operator=(const cli_helper&) = delete;

    // getopt_long returned '?' for an option it does not know.
    [[noreturn]] void report_unknown_opt(int argc, char** argv);
    // getopt_long returned ':' for an option whose argument is missing.
    [[noreturn]] void report_missing_arg(int argc, char** argv);
    // The option table yields a value the option loop does not handle: a programming error.
    [[noreturn]] void report_unmatched_opt(int argc, char** argv);
    // The end of every option loop: reports the value getopt_long returned that the loop did not
    // take (':', '?' or an unhandled option) with the matching operation above.
    [[noreturn]] void report_bad_option(int c, int argc, char** argv);
};

// Writes the --version text of a command-line program: "<name> (Vorn) <version>" and the
// copyright and licence lines.
void print_version(std::ostream& out, const char* name);
// Writes the last lines of a program's --help text: the Vorn version and the home page.
void print_help_footer(std::ostream& out);
// Reports a usage error on err: "error: " and the message, then the hint to try --help.
void print_usage_error(std::ostream& err, const char* prog, const char* msg);

// Gives a windowed program the console of the process that started it. On Linux a program
// always keeps the standard streams it was started with, so this does nothing.
void fix_console();
// Start-up hook called before the first installation-directory lookup; it has no effect.
void fix_relocate();

} // namespace vorn
