// vorn-gather's command line against the real program: each row a command line, the exact
// standard output and error, and the exit status.
#include "vorn-test/server-fixture.hh"

#include <regex>

namespace {

using namespace vorn::test;

struct outcome {
    std::string out, err;
    // Stays -1 when the program did not exit by itself, for example when a signal ended it; the
    // table expects only 0 or 1, so such a run fails its row.
    int status = -1;
};

// Runs the program with args (no shell), standard streams into files.
outcome run(const std::vector<std::string>& args, const fs::path& tmp)
{
    // Each run uses the same two names, so what they hold is valid only until the next run.
    fs::path out = tmp / "out", err = tmp / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC drops what the previous row wrote; without it a shorter output would keep the
        // tail of a longer one.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The program's own path goes first as argv[0], so a row lists only the arguments after
        // it.
        std::vector<std::string> all = {VORN_GATHER_BIN};
        all.insert(all.end(), args.begin(), args.end());
        // execv wants pointers to writable characters. They point into the strings of `all`, which
        // must not change or go away before the call.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        // execv finds the end of the array by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The files are read only after the child has ended, so they are complete. A failed execv
    // shows as status 127, which no row expects.
    return {read_file(out), read_file(err), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

const std::string bin = VORN_GATHER_BIN;
// Must stay below bin: globals of one file are initialized in the order of their definitions, and
// this one reads bin.
const std::string hint = "try `" + bin + " --help' for more information.\n";

// The whole help text, compared byte for byte. It ends with the version number, which has to
// change together with the one in `version`.
std::string usage()
{
    return "usage: " + bin +
           " [-b <host:port>] [-d <dir>]\n"
           "       start the server\n\n"
           "   or: " +
           bin +
           " --help|--version\n"
           "       display this help or version information, and exit\n\n"
           "Server for distributed tracing.\n\n"
           "Options:\n"
           "   -b, --bind <host:port> Bind to this address.\n"
           "   -d, --dir  <dir>     Directory for configuration files and tracing results.\n\n"
           "Vorn 1.1.0.11\n"
           "Homepage: <https://vorn.example.org/>\n";
}

const std::string version = "gather (Vorn) 1.1.0.11\n"
                            "Copyright (C) the Vorn developers.\n"
                            "This is free software; see the source for copying conditions. There "
                            "is NO\n"
                            "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR "
                            "PURPOSE.\n";

TEST(GatherCli, OptionTable)
{
    data_dir d({}, {});
    // An empty directory, so that startup stops at the missing certificate.
    std::string nocert = (d.path / "nocert").string();
    fs::create_directories(nocert);
    // Holds the certificate but no private key, so that startup gets past the first file and stops
    // at the second.
    std::string nokey = (d.path / "nokey").string();
    fs::create_directories(nokey);
    fs::copy_file(d.path / "certificate", fs::path(nokey) / "certificate");
    // Argument order matters in a row: `--help --bogus` prints the help and succeeds, while
    // `--bogus --help` fails at the first word.
    struct row {
        std::vector<std::string> args;
        std::string out;
        std::string err; // exact, or a regular expression when it starts with '^'
        int status;
    } rows[] = {
        {{"--help"}, usage(), "", 0},
        {{"--help", "--bogus"}, usage(), "", 0},
        {{"--bogus", "--help"}, "", "error: unrecognized option `--bogus'\n" + hint, 1},
        {{"--version"}, version, "", 0},
        {{"-b", ":8443"}, "", "error: empty HOST\n" + hint, 1},
        {{"-b", "host:"}, "", "error: empty PORT\n" + hint, 1},
        {{"-b", "word"}, "", "error: wrong HOST:PORT\n" + hint, 1},
        {{"-b", ""}, "", "error: wrong HOST:PORT\n" + hint, 1},
        {{"--bind=host:0"}, "", "error: PORT out of range\n" + hint, 1},
        {{"-b", "host:abc"}, "", "error: invalid PORT\n" + hint, 1},
        {{"-b", "host:65536"}, "", "error: invalid PORT\n" + hint, 1},
        {{"-b"}, "", "error: option `-b' requires an argument\n" + hint, 1},
        {{"-x"}, "", "error: unrecognized option `-x'\n" + hint, 1},
        {{"-d", nocert, "stray"}, "", "error: too many arguments\n" + hint, 1},
        {{"-d", "/nonexistent/dir"},
         "",
         "error: chdir(`/nonexistent/dir'): No such file or directory\n",
         1},
        {{"-b", "127.0.0.1:1", "-d", nocert},
         "",
         "^(the initial password .*\n)?error: use_certificate_file\\(`\\./certificate'\\): No "
         "such file or directory\n$",
         1},
        {{"-b", "127.0.0.1:1", "-d", nokey},
         "",
         "^(the initial password .*\n)?error: use_private_key_file\\(`\\./private\\.key'\\): No "
         "such file or directory\n$",
         1},
        // An address of a documentation network is not on this host.
        {{"-b", "192.0.2.1:8443", "-d", d.path.string()},
         "",
         "^(the initial password .*\n)?error: async_listen\\(\\): .+\n$",
         1},
    };
    for (const auto& r : rows) {
        // Brackets keep empty arguments visible in a failure message: `-b` with an empty string
        // reads [-b][].
        std::string line;
        for (const auto& a : r.args)
            line += "[" + a + "]";
        // The output files land in d.path, which is also the directory the last row gives to the
        // server.
        outcome o = run(r.args, d.path);
        EXPECT_EQ(o.out, r.out) << line;
        if (!r.err.empty() && r.err[0] == '^') {
            // regex_match has to cover the whole text, so extra lines fail the row. The optional
            // first group admits the initial password line whether or not it is printed, and `.`
            // stops at a line end.
            EXPECT_TRUE(std::regex_match(o.err, std::regex(r.err))) << line << ": " << o.err;
        } else {
            EXPECT_EQ(o.err, r.err) << line;
        }
        EXPECT_EQ(o.status, r.status) << line;
    }
}

} // namespace
