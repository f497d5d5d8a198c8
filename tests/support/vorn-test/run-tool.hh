// Runs a program (ours, or an independent tool that checks our output) as a process, without a
// shell: each argument reaches the program as it is, whatever characters it holds.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn::test {

struct run_result {
    int status = -1; // the exit status; 128 + the signal when a signal ended it
    std::string out, err;
};

struct run_options {
    std::filesystem::path dir;    // the working directory; empty: this process's
    std::vector<std::string> env; // "NAME=value" entries added to the environment
    std::string input;            // the standard input; empty: none (/dev/null)
    bool discard_output = false;  // the standard output to /dev/null, not into run_result::out
};

// Runs program (looked up on PATH unless it holds a slash) with args and waits for its end. A
// program that cannot be started gives status 127, as a shell would.
run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const run_options& options = {});

// Runs a program that must succeed and gives its standard output; throws std::runtime_error with
// the command line and its standard error when the exit status is not 0.
std::string tool_output(const std::string& program, const std::vector<std::string>& args,
                        const run_options& options = {});

// A program that runs beside the caller, started without a shell; its standard output (with
// with_stderr its standard error as well) is read through out() as it comes, its standard error
// otherwise is the caller's. Ended with SIGTERM, if it still runs, when the object goes.
class tool_process {
public:
    tool_process(const std::string& program, const std::vector<std::string>& args,
                 bool with_stderr = false);
    ~tool_process();
    tool_process(const tool_process&) = delete;
    tool_process& operator=(const tool_process&) = delete;

    std::FILE* out() const { return _out; }
    pid_t pid() const { return _pid; }
    // Waits for the end; the exit status, or 128 + the signal that ended it.
    int wait();

private:
    pid_t _pid = -1;
    std::FILE* _out = nullptr;
};

// A field of a process's status file in kB (VmRSS, VmHWM); -1 when it cannot be read.
inline long status_kb(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

} // namespace vorn::test
