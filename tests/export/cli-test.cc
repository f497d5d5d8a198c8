// The real vorn-export program: options, usage errors, --help and --version, configuration keys
// and repository addresses. Rows that pass every check end at the connection, on a port of
// 127.0.0.1 where nothing listens.
#include "vorn-test/loopback.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <gtest/gtest.h>

namespace {

using vorn::test::run_tool;

// The program prints this path in its usage text and errors, so the expected texts are built from
// the same string it is started with.
const std::string bin = VORN_EXPORT_BIN;

// A usage error as it stands on standard error: the message, then the pointer to --help. Fatal
// errors, such as a refused connection, come without that second line.
std::string usage_error(const std::string& msg)
{
    return "error: " + msg + "\ntry `" + bin + " --help' for more information.\n";
}

TEST(ExportCli, HelpAndVersion)
{
    vorn::test::temp_dir dir;
    // --help ends the reading of the command line: the unknown option and the surplus arguments
    // after it would fail on their own but are not reported. The text goes to standard output with
    // status 0.
    auto help = run_tool(bin, {"--help", "--bogus", "x", "y", "z"}, {.dir = dir.path()});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Compared whole, spacing included. The options --raw and -z, which the next test passes, have
    // no line in it. The version number stands here and in the --version check below, so the two
    // change together.
    const std::string usage = "usage: " + bin +
                              " [-c <cfg-file>] <repo> { <swc-file> | -s <dir> }\n"
                              "       export the repository\n\n"
                              "   or: " +
                              bin +
                              " --help|--version\n"
                              "       display this help or version information, and exit\n\n"
                              "Export repository.\n\n"
                              "Options:\n"
                              "   -n           <num>   Export exactly <num> commits.\n"
                              "   -s, --split  <dir>   Split and write to directory <dir>.\n"
                              "   -c, --config <cfg-file> Load extra configuration file.\n\n"
                              "Arguments:\n"
                              "   <repo>               Export this repository.\n"
                              "                        :format: [[user@]host:port/]repo-id\n"
                              "   <swc-file>           Write to this file.\n\n"
                              "Vorn 1.1.0.11\n"
                              "Homepage: <https://vorn.example.org/>\n";
    EXPECT_EQ(help.out, usage);

    // When both are given the first one decides, so this prints the version and not the usage.
    auto version = run_tool(bin, {"--version", "--help"}, {.dir = dir.path()});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "export (Vorn) 1.1.0.11\n");
    // Of the remaining text just one phrase is looked for, together with the line break inside it.
    EXPECT_NE(version.out.find("NO\nwarranty"), std::string::npos) << version.out;

    // An unknown option before --help fails first.
    auto unknown = run_tool(bin, {"--bogus", "--help"}, {.dir = dir.path()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, usage_error("unrecognized option `--bogus'"));
    EXPECT_EQ(unknown.out, "");
}

TEST(ExportCli, UsageErrorsAndConfiguration)
{
    vorn::test::temp_dir dir;
    // The port number goes into the configuration files, the addresses and the expected messages,
    // so rp is made first and kept until the last run.
    vorn::test::refused_port rp;
    const std::string port = std::to_string(rp.port());
    const std::string server = "127.0.0.1:" + port;
    // user.cfg is complete and nouser.cfg lacks only the user, which the address can supply. Most
    // of the others spoil the server entry, each in its own way. cert.cfg names no server, so its
    // run has to take one from the address.
    dir.write("user.cfg", "[client]\nuser=carol\npassword=pw\nserver=" + server + "\n");
    dir.write("nouser.cfg", "[client]\npassword=pw\nserver=" + server + "\n");
    dir.write("noport.cfg", "[client]\nserver=127.0.0.1:\n");
    dir.write("nohost.cfg", "[client]\nserver=:5\n");
    dir.write("nocolon.cfg", "[client]\nserver=host\n");
    dir.write("badport.cfg", "[client]\nserver=host:0\n");
    dir.write("empty.cfg", "[client]\nserver=\nuser=\n");
    dir.write("broken.cfg", "[client\n");
    dir.write("cert.cfg", "[client]\nuser=u\npassword=p\ncertificate=missing.pem\n");
    // Leaves the files to their owner alone. The loop covers what has been written so far; a
    // configuration file added after it would keep the mode it was created with.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
    // For the rows this message is the sign of success: options, configuration and address were
    // all accepted, and only the connection failed.
    const std::string refused =
        "fatal: unable to connect to [" + server + "]: Connection refused\n";

    struct row {
        std::vector<std::string> args;
        int status;
        std::string err; // whole standard error
    };
    // -s and --raw take no value of their own: they change what the second argument is called,
    // which is why they may also follow it, and <dir> wins when both are given. 4294967296 is one
    // past the largest 32-bit number and cannot be parsed, while 0 and an empty <num> are refused
    // as not positive. The address "r" alone lacks a host; with nouser.cfg the server is known and
    // the user is what is missing.
    const std::vector<row> rows = {
        {{}, 1, usage_error("argument <repo> missing")},
        {{"a", "b", "c"}, 1, usage_error("too many arguments")},
        {{"u@h:1/r"}, 1, usage_error("argument <swc-file> missing")},
        {{"-s", "u@h:1/r"}, 1, usage_error("argument <dir> missing")},
        {{"--raw", "u@h:1/r"}, 1, usage_error("argument <raw-file> missing")},
        {{"-s", "--raw", "u@h:1/r"}, 1, usage_error("argument <dir> missing")},
        {{"--split", "u@h:1/r"}, 1, usage_error("argument <dir> missing")},
        {{"-n", "0", "u@h:1/r", "o"}, 1, usage_error("<num> should be positive")},
        {{"-n", "", "u@h:1/r", "o"}, 1, usage_error("<num> should be positive")},
        {{"-n", "5x", "u@h:1/r", "o"}, 1, usage_error("unable to parse <num>")},
        {{"-n", "4294967296", "u@h:1/r", "o"}, 1, usage_error("unable to parse <num>")},
        {{"-n"}, 1, usage_error("option `-n' requires an argument")},
        {{"u@h:1/r", "o", "-c"}, 1, usage_error("option `-c' requires an argument")},
        {{"-x", "u@h:1/r", "o"}, 1, usage_error("unrecognized option `-x'")},
        {{"u@h:1/", "o"}, 1, usage_error("empty REPO")},
        {{"u@h/r", "o"}, 1, usage_error("wrong HOST:PORT")},
        {{"u@h:0/r", "o"}, 1, usage_error("PORT out of range")},
        {{"u@h:1:/r", "o"}, 1, usage_error("empty PORT")},
        {{"h:1/r", "o"}, 1, usage_error("in <repo>: missing USER")},
        {{"r", "o"}, 1, usage_error("in <repo>: missing HOST")},
        {{"-c", "nouser.cfg", "r", "o"}, 1, usage_error("in <repo>: missing USER")},
        {{"-c", "noport.cfg", "u@r", "o"},
         1,
         usage_error("in config file: Failed to parse `client.server', empty PORT: 127.0.0.1:")},
        {{"-c", "nohost.cfg", "r", "o"},
         1,
         usage_error("in config file: Failed to parse `client.server', empty HOST: :5")},
        {{"-c", "nocolon.cfg", "r", "o"},
         1,
         usage_error("in config file: Failed to parse `client.server': host")},
        {{"-c", "badport.cfg", "r", "o"}, 1, usage_error("in config file: PORT out of range")},
        {{"-c", "broken.cfg", "r", "o"}, 1, usage_error("in config file: Failed to parse: line 1")},
        {{"-c", "absent.cfg", "r", "o"},
         1,
         usage_error("in config file: Failed to open: \"absent.cfg\"")},
        // Everything known: the run gets as far as the connection.
        {{"-c", "user.cfg", "r", "o"}, 1, refused},
        {{"-c", "user.cfg", "dave@" + server + "/r", "o", "-z", "-n", "3"}, 1, refused},
        // Without '/' the whole address is the repository id.
        {{"-c", "nouser.cfg", "dave@r", "o", "-s"}, 1, usage_error("in <repo>: missing USER")},
        {{"-c", "nouser.cfg", "dave@" + server + "/r", "o", "-s"}, 1, refused},
        // The configuration's server does not replace the address's.
        {{"-c", "user.cfg", "dave@127.0.0.1:1/r", "o", "--raw"},
         1,
         "fatal: unable to connect to [127.0.0.1:1]: Connection refused\n"},
    };
    // Failures are reported by row index, as the rows have no names; a row put in the middle
    // shifts the numbers after it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        // Running in the temporary directory lets the rows name the configuration files without a
        // path, and a relative output file would appear there.
        auto res = run_tool(bin, r.args, {.dir = dir.path()});
        EXPECT_EQ(res.status, r.status) << "row " << i;
        EXPECT_EQ(res.err, r.err) << "row " << i;
        EXPECT_EQ(res.out, "") << "row " << i;
    }
    // The rows that got as far as the connection all name "o" as their target, so a failed
    // connection must not leave it behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "o"));

    // An unreadable trust file stops the program before it connects.
    auto cert = run_tool(bin, {"-c", "cert.cfg", server + "/r", "o"}, {.dir = dir.path()});
    EXPECT_EQ(cert.status, 1);
    // rfind from position 0 matches only at the start; the reason after the colon is left open.
    // The address uses the refusing port, so connecting first would have given "Connection
    // refused" instead.
    EXPECT_EQ(cert.err.rfind("fatal: cannot load certificates from missing.pem: ", 0), 0u)
        << cert.err;
}

} // namespace
