// vorn-gather: the repository server.
#include "gather/file-limit.hh"
#include "gather/options.hh"
#include "gather/server.hh"
#include "vorn/cli.hh"
#include "vorn/print.hh"

#include <iostream>
#include <new>

// Parses the options, raises the file limit, then constructs, configures and runs one server, with
// the exit status telling success from failure.
int main(int argc, char** argv)
{
    vorn::cli_helper helper;
    std::optional<vorn::gather_server::args> args;
    try {
        args = vorn::gather_cli::parse_options(helper, argc, argv, std::cout);
        // Empty without an exception is no error: exit with 0 before any server exists.
        if (!args)
            return 0;
    } catch (const std::exception& e) {
        vorn::print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    vorn::gather_limits::raise_file_limit(std::cerr);
    try {
        // Lives inside the try block, so it is destroyed before a handler below prints.
        vorn::gather_server server(std::move(*args));
        vorn::print("pre conf");
        server.configure();
        vorn::print("post conf");
        // True from run() means failure, hence status 1.
        return server.run() ? 1 : 0;
    } catch (const vorn::CliErrorMsg& e) {
        std::cerr << "error: " << e.msg << "\n";
    } catch (const vorn::reported_error& e) {
        std::cerr << "fatal: " << e.what() << "\n";
    } catch (const std::bad_alloc&) {
        // Must precede the std::exception handler, which would otherwise catch bad_alloc too.
        std::cerr << "fatal: out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
    }
    // Reached only through a handler.
    return 1;
}
