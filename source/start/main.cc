// vorn-start: the window that lists the interactive modules and starts the chosen one.
#include "start/start-window.hh"
#include "vorn/cli.hh"
#include "vorn/gui/application"
#include "vorn/gui/main-window-loop.hh"
#include "vorn/gui/program-translation.hh"

#include <QString>
#include <getopt.h>
#include <iostream>

namespace {

// Values from 1000 up lie outside the character range, so they cannot be mistaken for the '?' or
// ':' that getopt_long returns on errors.
enum : int { opt_help = 1000, opt_version };

const option long_options[] = {
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << "\n"
        << "       show the start window\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Show start window.\n\n";
    vorn::print_help_footer(out);
}

// Handles the command line; false when the program is done (help or version printed).
bool parse_options(vorn::cli_helper& helper, int argc, char** argv)
{
    // Keeps getopt_long from printing messages of its own; bad options reach the default case
    // below.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case opt_help:
            print_usage(std::cout, argv[0]);
            return false;
        case opt_version:
            vorn::print_version(std::cout, "start");
            return false;
        default:
            helper.report_bad_option(c, argc, argv);
        }
    }
    // optind now stands at the first argument that is not an option: with a single word after the
    // program name it is 1 and argc is 2, which is refused.
    if (optind < argc)
        throw vorn::reported_error("too many arguments");
    return true;
}

// The order matters: Qt needs the application object before any widget, and the translation goes
// in before the window's constructor sets its texts.
int run_window()
{
    using vorn::Application;
    Application::guard app;
    vorn_assert(Application::_instance);
    vorn::install_program_translation(QStringLiteral("start"));
    // The window deletes itself once it has started a module.
    return vorn::exec_main_window(new vorn::start_window);
}

} // namespace

// Help and version end with 0, a refused command line with a usage error and 1, and a standard
// exception from the window with a fatal line and 1.
int main(int argc, char** argv)
{
    vorn::cli_helper helper;
    try {
        if (!parse_options(helper, argc, argv))
            return 0;
    } catch (const vorn::reported_error& e) {
        vorn::print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        return run_window();
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    }
}
