// vorn-convert's conversion command line as a user meets it: every usage error with its text
// and status, the input list, the configuration file, the questions before a conversion, and
// the hand-over of a prepared or continued work directory to the conversion service.
#include "convert/state-file.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tiff-fixture.hh"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vorn::test::read_file;
using vorn::test::run_options;
using vorn::test::run_tool;

const std::string convert_bin = VORN_CONVERT_BIN;

std::string usage_error(const std::string& message)
{
    return "error: " + message + "\ntry `" + convert_bin + " --help' for more information.\n";
}

// A work area with two 8-bit slices and a configuration file that knows the password; nothing
// listens at its server's address.
struct stack_fixture {
    vorn::test::temp_dir dir;
    std::string a = (dir / "a.tif").string(), b = (dir / "b.tif").string();
    std::string cfg =
        dir.write("cfg", "[client]\nserver=127.0.0.1:1\nuser=u\npassword=pw\n").string();
    std::string work = (dir / "work").string();

    stack_fixture()
    {
        fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
        vorn::test::write_tiff(a, {vorn::test::make_page(16, 8, 8)});
        vorn::test::write_tiff(b, {vorn::test::make_page(16, 8, 8)});
    }
    // The arguments of a new conversion of a and b into repository "proj".
    std::vector<std::string> convert(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> args = {"-r", "1:1:1", "-f", a, "-f", b, "-c", cfg, "-w", work};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("proj");
        return args;
    }
};

TEST(ConversionCli, UsageErrors)
{
    stack_fixture f;
    const std::string r = "-r", res = "1:1:1", repo = "u@h:1/proj";
    struct row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"-s", "256:256"}, "Need positive integers.\n"},
        {{"-s", "260:256:64"}, "Width and height must be multiples of 8.\n"},
        {{"-s", "x"}, "Please give 3 integers separated by ':'.\n"},
        {{"-s", "256:256:5"}, "resolution not specified.\n"},
        {{"-d", "4:0:1"}, "Need positive integers.\n"},
        {{"-d", ":4"}, "Please give 3 integers separated by ':'.\n"},
        {{"-r", "0.3"}, "Need positive numbers.\n"},
        {{"-r", "0.3:-1:1"}, "Need positive numbers.\n"},
        {{"-r", "x"}, "Please give 3 floating-point numbers separated by ':'.\n"},
        {{"-r", "0.3:0.3:1"}, "No input files specified.\n"},
        {{"--downsample-ratio", "1.5"}, "ratio out of range.\n"},
        {{"--downsample-ratio=x"}, "Please give 1 float.\n"},
        {{"--downsample-rat=1", "-r", res}, "No input files specified.\n"},
        {{"-jx"}, "Please give an integer.\n"},
        {{"-j0"}, "Need a positive integer.\n"},
        {{"-j", "4", r, res, "-f", f.a, repo}, "too many arguments"},
        {{"-B", "0"}, "Need a positive number.\n"},
        {{"-B", "x"}, "Please give a floating-point number.\n"},
        {{"--cq-level", "x"}, "Please give an integer.\n"},
        {{"--compare=x"}, "unrecognized option `--compare=x'"},
        {{"--frobnicate"}, "unrecognized option `--frobnicate'"},
        {{"-q"}, "unrecognized option `-q'"},
        {{"-c"}, "option `-c' requires an argument"},
        {{"-B", "x", "--help"}, "Please give a floating-point number.\n"},
        {{"-jx", "--version"}, "Please give an integer.\n"},
        {{r, res, "-f", "BLACK", "-f", f.a, repo},
         "The first and last slices must not be BLACK or WHITE.\n"},
        {{r, res, "-f", f.a, "-f", "WHITE", repo},
         "The first and last slices must not be BLACK or WHITE.\n"},
        {{r, res, "-f", "BLACK", repo}, "The first and last slices must not be BLACK or WHITE.\n"},
        {{r, res, "-f", f.a, "-i", (f.dir / "none").string(), repo},
         "Failed to open input file list.\n"},
        {{r, res, "-f", f.a}, "argument <repo> missing"},
        {{r, res, "-f", f.a, repo, "other"}, "too many arguments"},
        {{r, res, "-f", f.a, "u@:1/proj"}, "empty HOST"},
        {{r, res, "-f", f.a, "u@h:1/ab"},
         "in <repo>: repository id `ab' is shorter than 3 characters"},
        {{r, res, "-f", f.a, "u@h:1/a..b"},
         "in <repo>: invalid repository id `a..b': consecutive dots"},
        {{r, res, "-f", f.a, "u@h:1/x/y"}, "in <repo>: invalid repository id `x/y': "},
        {{r, res, "-f", f.a, "proj"}, "in <repo>: missing HOST"},
        {{r, res, "-f", f.a, "h:1/proj"}, "in <repo>: missing USER"},
        {{r, res, "-f", f.a, "-c", (f.dir / "none").string(), "proj"},
         "in config file: Failed to open: \"" + (f.dir / "none").string() + "\""},
        {{"-C", "proj"}, "in <repo>: missing HOST"},
    };
    for (const auto& row : rows) {
        auto res_ = run_tool(convert_bin, row.args);
        EXPECT_EQ(res_.status, 1) << row.message;
        if (row.message.back() == ' ') // the reason is the name checker's own
            EXPECT_EQ(res_.err.rfind("error: " + row.message, 0), 0u) << res_.err;
        else
            EXPECT_EQ(res_.err, usage_error(row.message));
        EXPECT_EQ(res_.out, "");
    }
    EXPECT_FALSE(fs::exists(f.work));

    auto help = run_tool(convert_bin, {"--help", "-B", "x"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: " + convert_bin + " ", 0), 0u);
    EXPECT_NE(help.out.find("\n   or: " + convert_bin + " --help|--version\n"), std::string::npos);
}

TEST(ConversionCli, ConfigurationFile)
{
    stack_fixture f;
    // A value the address gives wins over the file; the file fills the rest. The password is
    // asked for (here from an input that ends at once), which shows the target it goes to.
    struct row {
        std::string cfg, repo, err;
    } rows[] = {
        {"[client]\nserver=cfghost:7\nuser=cfguser\n", "repouser@h:9/proj",
         "repouser@h:9's password: \nfatal: unable to read password: end of input\n"},
        {"[client]\nserver=cfghost:7\nuser=cfguser\n", "proj",
         "cfguser@cfghost:7's password: \nfatal: unable to read password: end of input\n"},
        {"[client]\nserver=cfghost:\n", "proj",
         usage_error("in config file: Failed to parse `client.server', empty PORT: cfghost:")},
        {"[client]\nuser=x\n", "proj", usage_error("in <repo>: missing HOST")},
        {"[client]\nserver=h:1\n", "proj", usage_error("in <repo>: missing USER")},
    };
    for (const auto& row : rows) {
        auto cfg = f.dir.write("c", row.cfg);
        auto res = run_tool(convert_bin, {"-C" + f.work, "-c", cfg.string(), row.repo});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, row.err) << row.cfg;
    }
}

TEST(ConversionCli, InputListAndPreparedState)
{
    stack_fixture f;
    // -f entries come first; a final line feed adds no entry.
    for (const std::string& list : {f.b + "\n" + f.a + "\n", f.b + "\n" + f.a}) {
        auto path = f.dir.write("list", list);
        auto res = run_tool(
            convert_bin,
            {"-r", "1:1:1", "-i", path.string(), "-f", f.a, "-c", f.cfg, "-w", f.work, "proj"},
            {.input = "n\n"});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.err.find("Input images: 8 bit, 1 channel, 16*8*3 voxels (16*8*3 µm³)\n"),
                  std::string::npos)
            << res.err;
        std::string state = read_file(fs::path(f.work) / "state");
        EXPECT_NE(state.find("file 0:" + f.a + "\nfile 0:" + f.b + "\nfile 0:" + f.a + "\n"),
                  std::string::npos)
            << state;
        EXPECT_EQ(fs::status(fs::path(f.work) / "state").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        fs::remove_all(f.work);
    }
    // An empty line in the middle is an entry of its own.
    auto path = f.dir.write("list", f.a + "\n\n" + f.b + "\n");
    auto res = run_tool(convert_bin, {"-r", "1:1:1", "-i", path.string(), "-c", f.cfg, "proj"});
    EXPECT_EQ(res.status, 1);
    const std::string last = "fatal: Error opening TIFF file: ''. Abort.\n";
    EXPECT_EQ(res.err.substr(res.err.size() - last.size()), last) << res.err;
}

TEST(ConversionCli, QuestionsBeforeAConversion)
{
    stack_fixture f;
    const fs::path state = fs::path(f.work) / "state";
    // A new directory: prepared, then one question; "n" ends with status 0 and keeps it.
    auto res = run_tool(convert_bin, f.convert(), {.input = "maybe\n\nn\n"});
    EXPECT_EQ(res.status, 0) << res.err;
    std::string q = "Continue? [Y/N]: ";
    EXPECT_EQ(res.err.substr(res.err.size() - 3 * q.size()), q + q + q);
    ASSERT_TRUE(fs::exists(state));
    const std::string before = read_file(state);

    // Existing state: the overwrite question comes first, also with -Y; "n" or the end of the
    // input leaves the directory as it is.
    for (const auto& [yes, input] :
         {std::pair{false, "n\n"}, std::pair{true, "N"}, std::pair{true, ""}}) {
        auto again =
            run_tool(convert_bin,
                     f.convert(yes ? std::vector<std::string>{"-Y"} : std::vector<std::string>{}),
                     {.input = input});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "overwrite existing states???\n" + q);
        EXPECT_EQ(read_file(state), before);
    }

    // Confirmed (or -Y): the conversion service takes over and fails at the catalog's upload;
    // -C reaches it without a question.
    const std::string last = "upload catalog ...fatal: connect: Connection refused\n";
    const std::string loaded = "loading state...  DONE\n" + last;
    res = run_tool(convert_bin, f.convert(), {.input = "y\ny\n"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err.rfind("overwrite existing states???\n" + q, 0), 0u) << res.err;
    EXPECT_EQ(res.err.substr(res.err.size() - q.size() - loaded.size()), q + loaded) << res.err;
    res = run_tool(convert_bin, {"-C" + f.work, "-c", f.cfg, "-B", "0.5", "proj"},
                   {.env = {"VORN_DEBUG=1"}});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("cache budget: 536870912 bytes"), std::string::npos) << res.err;
    EXPECT_EQ(res.err.substr(res.err.size() - last.size()), last);
}

TEST(ConversionCli, HeldWorkDirectoryIsRefused)
{
    stack_fixture f;
    ASSERT_EQ(run_tool(convert_bin, f.convert({"-Y"}), {.input = "y\n"}).status, 1);
    const fs::path state = fs::path(f.work) / "state";
    const std::string before = read_file(state);
    vorn::convert::state_file held(f.work);
    // Another descriptor of the file, opened and closed, leaves the lock in place.
    (void)read_file(state);
    auto res = run_tool(convert_bin, {"--continue=" + f.work, "-c", f.cfg, "proj"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "loading state...fatal: failed to lock log file\n");
    EXPECT_EQ(read_file(state), before);
}

TEST(ConversionCli, PasswordIsReadWithoutEcho)
{
    stack_fixture f;
    ASSERT_EQ(run_tool(convert_bin, f.convert({"-Y"})).status, 1);
    auto cfg = f.dir.write("nopw", "[client]\nserver=127.0.0.1:1\nuser=u\n");
    // A pseudo-terminal as the program's console: the typed password must not come back.
    const char* script = R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b''
while b"password: " not in out:
    out += os.read(fd, 1024)
os.write(fd, b'secret-word\n')
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode())
sys.exit(os.waitstatus_to_exitcode(status))
)";
    auto res =
        run_tool("python3", {"-c", script, convert_bin, "-C" + f.work, "-c", cfg.string(), "proj"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.out.find("u@127.0.0.1:1's password: "), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("secret-word"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("fatal: connect: Connection refused"), std::string::npos) << res.out;
}

} // namespace
