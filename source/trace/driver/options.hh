// vorn-trace's command line: the options record of the repository modes, the values main keeps
// for the training and single-cube modes, and the completion of the repository address from the
// configuration files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
class cli_helper;
}

namespace vorn::trace {

struct TracerOptions {
    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 0;
    std::string repo;
    std::string evaluator;
    std::string sample;
    bool reset = false;
    bool reset_all = false;
    std::vector<std::string> diffs;
    bool evaluate = false;
    std::uint32_t jobs = 1;
    std::uint32_t maxiter = 0; // 0: no limit
    double range0 = 0;
    double range1 = std::numeric_limits<double>::infinity();
    bool benchmark = false;
    std::filesystem::path import;
    bool import_fin = false;
    // The extra trust anchors for the server's certificate ("client.certificate").
    std::string certificate;
};

// What the command line asks for.
struct trace_command {
    enum class mode { repository, train_evaluator, train_detector, cube };
    mode what = mode::repository;
    TracerOptions options;
    std::string config;
    std::filesystem::path train_path;
    double resolution[3] = {0, 0, 0};
    // The positional arguments of the chosen mode.
    std::vector<std::string> args;
};

// Reads the options and the positional arguments. Writes the usage or version text to out and
// answers nothing for --help and --version. Throws vorn::reported_error for every usage error.
std::optional<trace_command> parse_command_line(cli_helper& helper, int argc, char** argv,
                                                std::ostream& out);

// Splits the repository argument and completes the address from the --config file and then the
// default client configuration. Throws vorn::reported_error.
void complete_repository(trace_command& cmd);

void print_usage(std::ostream& out, const char* prog);

} // namespace vorn::trace
