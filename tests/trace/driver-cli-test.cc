// The real vorn-trace program: options, usage errors, --help and --version, configuration keys
// and repository addresses. Rows that pass every check and reach the server end at the
// connection, on a port of 127.0.0.1 where nothing listens.
#include "vorn-test/loopback.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <gtest/gtest.h>
#include <thread>

namespace {

using vorn::test::run_tool;

// The program prints the path it was started by, so expected texts are built from this same string
// that run_tool starts.
const std::string bin = VORN_TRACE_BIN;

// Gives the complete standard error of a usage error: the message line, then the hint line. Rows
// compare it for equality, so any additional warning would fail them.
std::string usage_error(const std::string& msg)
{
    return "error: " + msg + "\ntry `" + bin + " --help' for more information.\n";
}

TEST(TraceCli, HelpAndVersion)
{
    vorn::test::temp_dir dir;
    // Options are handled from left to right: --maxiter=2 is checked and accepted, then --help
    // ends the run with status 0, so neither the unknown --bogus nor the surplus x and y is
    // reported.
    auto help = run_tool(bin, {"--maxiter=2", "--help", "--bogus", "x", "y"}, {.dir = dir.path()});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, "usage: " + bin +
                            " [-c <cfg-file>] <repo>\n"
                            "       trace the repository\n\n"
                            "   or: " +
                            bin +
                            " --help|--version\n"
                            "       display this help or version information, and exit\n\n"
                            "Automatic tracing.\n\n"
                            "Options:\n"
                            "   -c, --config <cfg-file> Load extra configuration file.\n\n"
                            "Arguments:\n"
                            "   <repo>               Upload to this repository.\n"
                            "                        :format: [[user@]host:port/]repo-id\n\n"
                            "Vorn 1.1.0.11\n"
                            "Homepage: <https://vorn.example.org/>\n");

    auto version = run_tool(bin, {"--version"}, {.dir = dir.path()});
    EXPECT_EQ(version.status, 0);
    // Compares the first line only, newline included. Without a newline, find gives npos, adding 1
    // wraps to 0, and the empty substring fails the comparison.
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "trace (Vorn) 1.1.0.11\n");

    // Options before --help are still checked.
    for (auto args : {std::vector<std::string>{"--bogus", "--help"},
                      std::vector<std::string>{"--maxiter=0", "--help"}}) {
        auto r = run_tool(bin, args, {.dir = dir.path()});
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // With start position 0, rfind can match only at the beginning, so this is a prefix test:
        // the result is 0 or npos.
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    }
}

TEST(TraceCli, UsageErrorsAndConfiguration)
{
    vorn::test::temp_dir dir;
    // Stays in scope until the last row has run, since its port number is part of the
    // configuration files and of the expected messages.
    vorn::test::refused_port rp;
    const std::string server = "127.0.0.1:" + std::to_string(rp.port());
    dir.write("user.cfg", "[client]\nuser=carol\npassword=pw\nserver=" + server + "\n");
    // Lacks only the user, so that the complaint about a missing USER can't be caused by anything
    // else.
    dir.write("nouser.cfg", "[client]\npassword=pw\nserver=" + server + "\n");
    // A colon with nothing after it and no colon at all are told apart: the first adds "empty
    // PORT" to the message, the second doesn't.
    dir.write("noport.cfg", "[client]\nserver=hostname:\n");
    dir.write("nocolon.cfg", "[client]\nserver=host\n");
    // The default configuration of a home directory gives what the others leave unset.
    std::filesystem::create_directories(dir / "home" / ".vorn");
    dir.write("home/.vorn/config", "[client]\npassword=from-home\n");
    // Needs two other sources to be complete: the server comes from the repository argument and
    // the password from the home directory's file.
    dir.write("useronly.cfg", "[client]\nuser=carol\n");
    // By default permissions() replaces the whole mode, so each file ends up readable and writable
    // by its owner alone, whatever the umask was.
    for (const char* f : {"user.cfg", "nouser.cfg", "noport.cfg", "nocolon.cfg", "useronly.cfg",
                          "home/.vorn/config"})
        std::filesystem::permissions(dir / f, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
    const std::string refused =
        "fatal: unable to connect to [" + server + "]: Connection refused\n";

    struct row {
        std::vector<std::string> args;
        int status;
        std::string err; // whole standard error
    };
    // Some rows depend on option order. The range check runs once both ends are known and is
    // worded from the later option: "--distant 5 --near 3" complains about 'range1', the reverse
    // order about 'range0', while near 5 with distant 3 passes. A value for --jobs counts only
    // after "=", so a separate 4 becomes the repository. The user.cfg row without --reset expects
    // the tracing message rather than a refused connection, so that refusal has to come before
    // connecting.
    const std::vector<row> rows = {
        {{}, 1, usage_error("argument <repo> missing")},
        {{"a", "b"}, 1, usage_error("too many arguments")},
        {{"-x", "r"}, 1, usage_error("unrecognized option `-x'")},
        {{"r", "-c"}, 1, usage_error("option `-c' requires an argument")},
        {{"--jobs=4x", "r"}, 1, usage_error("unable to parse <jobs>")},
        {{"--maxiter=0", "r"}, 1, usage_error("<miter> should be positive")},
        {{"--maxiter=3z", "r"}, 1, usage_error("unable to parse <miter>")},
        {{"--distant", "5", "--near", "3", "r"}, 1, usage_error("requires 'range1' > 'range0'")},
        {{"--near", "3", "--distant", "5", "r"}, 1, usage_error("requires 'range0' < 'range1'")},
        {{"--near", "x", "r"}, 1, usage_error("unable to parse 'range1'")},
        {{"--distant", "1e999", "r"}, 1, usage_error("unable to parse 'range0'")},
        {{"--diff=", "r"}, 1, usage_error("filename cannot be empty")},
        {{"--cube", "1:2", "a", "b"}, 1, usage_error("unable to parse resolution x:y:z")},
        {{"--cube", "a:b:c", "a", "b"}, 1, usage_error("unable to parse resolution x:y:z")},
        {{"--cube", "1:2:3"}, 1, usage_error("argument <cube> missing")},
        {{"--cube", "1:2:3", "a"}, 1, usage_error("argument <swc-out> missing")},
        {{"--cube", "1:2:3abc", "a", "b", "c"}, 1, usage_error("too many arguments")},
        {{"--train-resnet", "p"}, 1, usage_error("argument <samp> missing")},
        {{"--train-unet", "p", "--cube", "1:2:3"}, 1, usage_error("argument <data> missing")},
        // "--jobs 4": the 4 is the repository.
        {{"--jobs", "4"}, 1, usage_error("in <repo>: missing HOST")},
        {{"-j", "--reset", "4"}, 1, usage_error("in <repo>: missing HOST")},
        {{server + "/r"}, 1, usage_error("in <repo>: missing USER")},
        {{"u@h:0/r"}, 1, usage_error("PORT out of range")},
        {{"-c", "nouser.cfg", "r"}, 1, usage_error("in <repo>: missing USER")},
        {{"-c", "noport.cfg", "u@r"},
         1,
         usage_error("in config file: Failed to parse `client.server', empty PORT: hostname:")},
        {{"-c", "nocolon.cfg", "u@r"},
         1,
         usage_error("in config file: Failed to parse `client.server': host")},
        {{"-c", "absent.cfg", "r"},
         1,
         usage_error("in config file: Failed to open: \"absent.cfg\"")},
        // Everything known: the run gets as far as the connection (a reset needs no tracing).
        {{"-c", "user.cfg", "--reset", "--jobs=0", "r"}, 1, refused},
        {{"--near", "5", "--distant", "3", "--reset-all", "-c", "user.cfg", "r"}, 1, refused},
        {{"-c", "useronly.cfg", "--reset", server + "/r"}, 1, refused},
        // The shipped program has no tracing step: the robot and the cube mode refuse to run.
        {{"-c", "user.cfg", "r"}, 1, "fatal: tracing step not implemented\n"},
        {{"--cube", "1:2:3", "in.nrrd", "out.swc"}, 1, "fatal: tracing step not implemented\n"},
    };
    // Makes home/.vorn/config the default configuration, in place of one belonging to whoever runs
    // the tests. The useronly.cfg row gets its password only this way.
    const std::vector<std::string> env = {"HOME=" + (dir / "home").string()};
    // Counts by index so that a failure names its row, starting from 0; the EXPECT checks let the
    // remaining rows run.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        // The temporary directory is the working directory, so the bare file names in the rows
        // resolve there and messages repeat them as given, such as "absent.cfg".
        auto res = run_tool(bin, r.args, {.dir = dir.path(), .env = env});
        EXPECT_EQ(res.status, r.status) << "row " << i;
        EXPECT_EQ(res.err, r.err) << "row " << i;
        EXPECT_EQ(res.out, "") << "row " << i;
    }
    // The cube row must not leave an output file behind. Its in.nrrd doesn't exist either, so the
    // expected message also shows that the refusal comes before a missing input is reported.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.swc"));
}

} // namespace
