// vorn-export: writes a repository as one SWC file, one SWC file per neuron group, or a raw
// archive of its commits.
#include "export/options.hh"
#include "export/session.hh"
#include "vorn/cli.hh"

#include <iostream>

int main(int argc, char** argv)
{
    vorn::cli_helper helper;
    vorn::exporter::export_args args;
    try {
        auto parsed = vorn::exporter::parse_command_line(helper, argc, argv, std::cout);
        if (!parsed)
            return 0;
        args = std::move(*parsed);
    } catch (const std::exception& e) {
        vorn::print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        vorn::exporter::ExportSession session(args);
        return session.main_loop();
    } catch (const vorn::CliErrorMsg& e) {
        std::cerr << "error: " << e.msg << "\n";
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
    }
    return 1;
}
