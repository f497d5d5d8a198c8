// Runs a program of ours as a process, the way a user's shell would, and collects its standard
// output, standard error and exit status.
#pragma once

#include "corelib/temp-dir.hh"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace vorn::test {

struct run_result {
    int status = -1; // the exit status; 128 + the signal when a signal ended it
    std::string out, err;
};

// Single-quoted for the shell, so that no word is expanded.
inline std::string shell_word(const std::string& w)
{
    std::string q = "'";
    for (char c : w) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs program with args in dir; env is prepended as "NAME=value" words.
inline run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& dir,
                           const std::vector<std::string>& env = {})
{
    auto out = dir / ".run-out", err = dir / ".run-err";
    std::string cmd = "cd " + shell_word(dir.string()) + " && ";
    for (auto& e : env)
        cmd += e + " ";
    cmd += shell_word(program);
    for (auto& a : args)
        cmd += " " + shell_word(a);
    cmd += " >" + shell_word(out.string()) + " 2>" + shell_word(err.string()) + " </dev/null";
    int rc = std::system(cmd.c_str());
    run_result r;
    if (WIFEXITED(rc))
        r.status = WEXITSTATUS(rc);
    else if (WIFSIGNALED(rc))
        r.status = 128 + WTERMSIG(rc);
    r.out = read_file(out);
    r.err = read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

} // namespace vorn::test
