// vorn-brief: summary statistics and comparisons of SWC files.
#include "brief/options.hh"
#include "vorn/cli.hh"

#include <iostream>
#include <new>

// Parsing and running have separate handlers, so that only a usage error brings the hint about
// --help; both kinds of failure exit with 1.
int main(int argc, char** argv)
{
    vorn::cli_helper helper;
    std::optional<vorn::brief::brief_options> opts;
    try {
        opts = vorn::brief::parse_options(helper, argc, argv, std::cout);
        // The help or version text is already printed, so this counts as success.
        if (!opts)
            return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\ntry `" << argv[0]
                  << " --help' for more information.\n";
        return 1;
    }
    try {
        vorn::brief::run_mode(*opts, std::cout, std::cerr);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to come first.
        std::cerr << "fatal: out of memory\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
        return 1;
    }
    return 0;
}
