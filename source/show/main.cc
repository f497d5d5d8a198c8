// vorn-show: shows SWC reconstructions and their differences in a GTK window.
//
// The command line is parsed before the GTK application exists: --help, --version and usage
// errors must work without a display. The parsed record then reaches the application's
// "command-line" handler, which opens the main window.
#include "show/app.hh"
#include "show/session-args.hh"
#include "vorn/cli.hh"
#include "vorn/paths.hh"

#include <clocale>
#include <iostream>
#include <libintl.h>
#include <string>

int main(int argc, char** argv)
{
    vorn::cli_helper helper;
    vorn::fix_console();
    vorn::fix_relocate();
    std::setlocale(LC_ALL, "");
    bindtextdomain("vorn", std::string(vorn::localedir()).c_str());
    bind_textdomain_codeset("vorn", "UTF-8");
    textdomain("vorn");

    std::optional<vorn::show::SessionArgs> args;
    try {
        args = vorn::show::parse_args(helper, argc, argv, std::cout);
        if (!args)
            return 0;
    } catch (const std::exception& e) {
        vorn::print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        return vorn::show::run_application(argc, argv, std::move(*args));
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
        return 1;
    }
}
