// The main of a Qt client that takes a repository on its command line (vorn-fix,
// vorn-proofread): the command line first, then the GUI run, each failure reported as the
// programs of the system report it.
#pragma once

#include "vorn/cli.hh"

#include <exception>
#include <iostream>

namespace vorn {

// Parses the command line with parse(cli, argc, argv), whose result says with `done` that the
// program has finished (help or version printed: status 0); a failure there is a usage error
// (status 1). Then returns run(result); a reported_error out of it is a usage error too, any other
// exception "fatal: " and its message (status 1).
template <class Parse, class Run>
int client_main(int argc, char** argv, Parse parse, Run run)
{
    cli_helper cli;
    decltype(parse(cli, argc, argv)) start;
    try {
        start = parse(cli, argc, argv);
        if (start.done)
            return 0;
    } catch (const std::exception& e) {
        print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        return run(start);
    } catch (const reported_error& e) {
        print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    }
}

} // namespace vorn
