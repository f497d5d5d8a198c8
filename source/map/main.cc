// vorn-map: transforms SWC files through external coordinate filters and decimation.
#include "map/jobs.hh"
#include "map/options.hh"
#include "vorn/cli.hh"

#include <iostream>

int main(int argc, char** argv)
{
    vorn::cli_helper helper;
    std::vector<vorn::map::JobData> jobs;
    std::vector<vorn::map::filter_fn> filters;
    try {
        // An empty result means the help or version text has been printed, so the run ends with
        // status 0 and no input is touched.
        auto opts = vorn::map::parse_options(helper, argc, argv, std::cout);
        if (!opts)
            return 0;
        jobs = vorn::map::make_jobs(opts->inputs, opts->pattern ? &*opts->pattern : nullptr);
        if (opts->filters.empty())
            throw vorn::reported_error("nothing to do");
        filters = std::move(opts->filters);
    } catch (const std::exception& e) {
        // Failures up to here are about the command line, so they point to --help; those of
        // run_jobs below are reported as fatal instead.
        std::cerr << "error: " << e.what() << "\ntry `" << argv[0]
                  << " --help' for more information.\n";
        return 1;
    }
    try {
        vorn::map::run_jobs(jobs, filters, std::cout);
        // Buffered output may fail only when it is written out, so the flush comes before the test
        // of the stream.
        std::cout.flush();
        if (!std::cout)
            throw vorn::reported_error("failed to write to standard output");
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
        return 1;
    }
    return 0;
}
