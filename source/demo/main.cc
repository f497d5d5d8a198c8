// vorn-demo-volume: writes the demo volume of 'make run' as a TIFF stack.
#include "demo/demo-volume.hh"
#include "vorn/cli.hh"

#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        vorn::print_version(std::cout, "demo-volume");
        return 0;
    }
    // Takes exactly one argument, so a file name that begins with '-' has to be given as ./-name.
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << "usage: " << argv[0] << " <output.tif>\n"
                  << "Writes the 384*384*192 16-bit demo stack, one page per slice.\n";
        // The usage text goes to stderr in either case; only --help counts as success.
        return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 1;
    }
    try {
        // The volume is complete in memory before the output file is created.
        vorn::demo::write_tiff_stack(vorn::demo::make_demo_volume(), argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
