#include "fix/start-args.hh"

#include "vorn/config.hh"
#include "vorn/utility.hh"

#include <exception>
#include <getopt.h>
#include <iostream>

namespace vorn::fix {

namespace {

enum : int { opt_help = 1000 + 'h', opt_version = 1000 + 'v' };

const option long_options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"data", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Applies one configuration file to what is still unset; every failure reads "in config file: ".
void apply_file(const std::filesystem::path& path, SessionArgs& a, std::string& certificate)
{
    apply_client_config_file(path, {a.host, a.port, a.user, a.password, certificate});
}

bool regular_default(const std::filesystem::path& path)
{
    try {
        return test_file('f', path.c_str());
    } catch (const std::exception& e) {
        throw reported_error(std::string("in config file: ") + e.what());
    }
}

} // namespace

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-c <cfg-file>] [-d <data>] <repo>\n"
        << "       edit the repository\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Manually edit tracing results.\n\n"
        << "Options:\n"
        << "   -c, --config <cfg-file> Load extra configuration file.\n"
        << "   -d, --data   <data>     Imaging data to use.\n\n"
        << "Arguments:\n"
        << "   <repo>               Upload to this repository.\n"
        << "                        :format: [[user@]host:port/]repo-id\n\n";
    print_help_footer(out);
}

StartUp parse_start_up(cli_helper& cli, int argc, char** argv)
{
    StartUp out;
    const auto def = default_client_config();
    if (argc <= 1) {
        // Only the certificate, for the connection the login dialog will ask for.
        if (!def.empty() && regular_default(def)) {
            try {
                const config_map cfg = load_config(def);
                if (auto it = cfg.find("client.certificate"); it != cfg.end())
                    out.certificate = it->second;
            } catch (const std::exception& e) {
                throw reported_error(std::string("in config file: ") + e.what());
            }
        }
        return out;
    }

    std::string config, data;
    bool data_given = false;
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, ":c:d:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            config = optarg;
            break;
        case 'd':
            data = optarg;
            data_given = true;
            break;
        case opt_help:
            print_usage(std::cout, argv[0]);
            out.done = true;
            return out;
        case opt_version:
            print_version(std::cout, "fix");
            out.done = true;
            return out;
        default:
            cli.report_bad_option(c, argc, argv);
        }
    }
    const int n = argc - optind;
    if (n < 1)
        throw reported_error("argument <repo> missing");
    if (n > 1)
        throw reported_error("too many arguments");

    SessionArgs a;
    parse_repo(argv[optind], a.user, a.host, a.port, a.repo);
    a.config_path = config;
    a.data_path = data;
    if (!config.empty())
        apply_file(config, a, out.certificate);
    if (a.host.empty() || a.port == 0 || a.user.empty() || a.password.empty())
        if (!def.empty() && regular_default(def))
            apply_file(def, a, out.certificate);

    if (a.host.empty())
        throw reported_error("in <repo>: missing HOST");
    if (a.port == 0)
        throw reported_error("in <repo>: missing PORT");
    if (a.user.empty())
        throw reported_error("in <repo>: missing USER");
    if (data_given && !test_file('f', data.c_str()))
        throw reported_error("non-existent <data>");
    out.args = std::move(a);
    return out;
}

} // namespace vorn::fix
