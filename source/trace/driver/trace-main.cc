/*
 * Parses the command line, runs the mode it asks for and turns the outcome into an exit status.
 * The training and cube modes return from inside the switch; the repository mode leaves it, has
 * its command completed and is then run by a Tracer. Errors in the command itself print a usage
 * error, while failures of the work print a "fatal" or "error" line.
 */
#include "driver/trace-main.hh"

#include "driver/cube-file.hh"
#include "driver/options.hh"
#include "driver/tracer.hh"
#include "trace/compute.hh"
#include "trace/detector-train.hh"
#include "trace/train-evaluator.hh"
#include "vorn/cli.hh"

#include <iostream>
#include <string>
#include <vector>

namespace vorn::trace {

// The step can be looked at only by swapping it out, so an empty one is installed for a moment and
// the old one put back. No tracing may run meanwhile, as it would find no step.
bool tracing_step_installed()
{
    tracing_step step = set_tracing_step({});
    const bool installed = static_cast<bool>(step);
    set_tracing_step(std::move(step));
    return installed;
}

namespace {

// The pointers lead into the strings of args, which must outlive the result and stay unchanged.
std::vector<const char*> c_args(const std::vector<std::string>& args)
{
    std::vector<const char*> out;
    for (const auto& a : args)
        out.push_back(a.c_str());
    return out;
}

} // namespace

int trace_main(int argc, char** argv)
{
    cli_helper helper;
    trace_command cmd;
    try {
        auto parsed = parse_command_line(helper, argc, argv, std::cout);
        if (!parsed)
            return 0;
        cmd = std::move(*parsed);
    } catch (const std::exception& e) {
        print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        switch (cmd.what) {
        case trace_command::mode::train_evaluator: {
            auto a = c_args(cmd.args);
            int rc = train_evaluator(cmd.train_path, static_cast<int>(a.size()), a.data());
            // A negative result would reach the shell as its low 8 bits, -1 as 255, so it is
            // mapped to 1.
            return rc < 0 ? 1 : rc;
        }
        case trace_command::mode::train_detector: {
            auto a = c_args(cmd.args);
            int rc = train_detector(cmd.train_path, static_cast<int>(a.size()), a.data());
            return rc < 0 ? 1 : rc;
        }
        case trace_command::mode::cube:
            if (!tracing_step_installed())
                throw reported_error("tracing step not implemented");
            return trace_cube_file(cmd.options.evaluator,
                                   {cmd.resolution[0], cmd.resolution[1], cmd.resolution[2]},
                                   cmd.args[0], cmd.args[1]);
        case trace_command::mode::repository:
            break;
        }
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    }
    try {
        complete_repository(cmd);
    } catch (const std::exception& e) {
        print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        Tracer tracer(std::move(cmd.options));
        return tracer.main_loop() < 0 ? 1 : 0;
    } catch (const CliErrorMsg& e) {
        std::cerr << "error: " << e.msg << "\n";
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
    }
    return 1;
}

} // namespace vorn::trace
