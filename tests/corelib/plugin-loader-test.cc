/*
 * Tests loading plug-ins by name, the help text made from a program's options, and the launcher's
 * messages. The loader has one instance, counted by references: tests that look up plug-ins
 * directly hold a plugin_registry_ref throughout, while print_program_help leaves no instance
 * behind. Load failures arrive as std::runtime_error, and error_of turns them into text to
 * compare. Printed output is captured from the standard streams, and the option forms are checked
 * on programs built in memory.
 */
#include "vorn/paths.hh"
#include "vorn/plugin-loader.hh"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vorn::PluginLoader;

std::string error_of(const std::function<void()>& f)
{
    try {
        // Exceptions of other types pass through and fail the test.
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(PluginLoader, LoadsByNameAndLists)
{
    // Held for the whole test, because the repeated lookups below rely on one instance remembering
    // the earlier ones.
    vorn::plugin_registry_ref registry;
    vorn::Plugin* p = PluginLoader::lookup("demo-pr4m");
    ASSERT_NE(p, nullptr);
    // lookup returns the base type, so this cast is what tells a program from another kind of
    // plug-in.
    auto* prog = dynamic_cast<vorn::Program*>(p);
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(prog->description, "Copies a demo repository.");
    EXPECT_EQ(PluginLoader::lookup("demo-pr4m"), p); // loaded once
    EXPECT_NE(PluginLoader::lookup("plain-pr4m"), nullptr);
    EXPECT_THROW(PluginLoader::lookup("missing-pr4m"), std::runtime_error);
    // The failed lookup in between must not disturb a plug-in that is already loaded.
    EXPECT_NE(PluginLoader::lookup("plain-pr4m"), nullptr);
    // Expected are the three names looked up above in sorted order, the failed one among them. A
    // name that consists of nothing but the suffix is not listed, as the next check shows.
    EXPECT_EQ(PluginLoader::list("-pr4m"),
              (std::vector<std::string>{"demo-pr4m", "missing-pr4m", "plain-pr4m"}));
    EXPECT_EQ(PluginLoader::list("demo-pr4m"), std::vector<std::string>{});
}

TEST(PluginLoader, LoadFailuresAreReportedOnce)
{
    vorn::plugin_registry_ref registry;
    std::string lib(vorn::libdir());
    std::string missing = lib + "/vorn/missing-pr4m.so";
    EXPECT_EQ(error_of([] { PluginLoader::lookup("missing-pr4m"); }),
              "stat(\"" + missing + "\"): No such file or directory");
    // The failure is remembered: the first lookup throws and later ones return null, so a caller
    // has to handle both.
    EXPECT_EQ(PluginLoader::lookup("missing-pr4m"), nullptr); // no second attempt

    // The system's own explanation follows the colon and varies, so rfind with position 0 checks
    // just the start of the message.
    EXPECT_EQ(error_of([] {
                  PluginLoader::lookup("nofactory-pr4m");
              }).rfind("dlsym(\"vorn_create_plugin_vVORN_API_VERSION\"): ", 0),
              0u);
    EXPECT_EQ(PluginLoader::lookup("nofactory-pr4m"), nullptr);

    // A file that is not a shared library.
    std::string name = "garbage-" + std::to_string(::getpid());
    // The process id in the name keeps test runs in parallel from using the same file.
    fs::path garbage = lib + "/vorn/" + name + ".so";
    std::ofstream(garbage) << "not a library\n";
    std::string err = error_of([&] { PluginLoader::lookup(name); });
    // Removed before the check, so the file does not stay behind in the library directory when the
    // message is wrong.
    fs::remove(garbage);
    EXPECT_EQ(err.rfind("dlopen(\"" + garbage.string() + "\"): ", 0), 0u) << err;

    // Names that would leave the library directory are refused before anything is opened.
    for (const char* bad : {"", "../demo-pr4m", "a/b", "x..y"})
        EXPECT_EQ(error_of([&] { PluginLoader::lookup(bad); }), "invalid plug-in name") << bad;
}

TEST(PluginLoader, ModulePath)
{
    using vorn::plugin_PRIV::module_path;
    EXPECT_EQ(module_path("/opt/v/bin/../lib", "x-pr4m"), "/opt/v/bin/../lib/vorn/x-pr4m.so");
    // Without this refusal an empty directory would give "/vorn/x-pr4m.so", a path at the file
    // system's root.
    EXPECT_EQ(error_of([] { module_path("", "x-pr4m"); }), "no library directory for plug-ins");
}

TEST(PluginLoaderDeathTest, MismatchedReleaseIsAProgrammingError)
{
    // This style runs the test program anew for the dying statement instead of continuing from a
    // fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No reference is held here, so release must hit its assertion. The two alternatives allow for
    // the spacing in the assertion's text.
    EXPECT_DEATH(PluginLoader::release(),
                 "_instance && _inst_refc==0|_instance && _inst_refc == 0");
}

TEST(ProgramHelp, PrintsTheLayout)
{
    ::testing::internal::CaptureStdout();
    vorn::print_program_help("vorn", "demo");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string url = "https://vorn.example.org/";
    // Required entries appear in the synopsis by themselves and the optional switches collapse
    // into "[<options>]". Entries with neither a short nor a long form, SRC and DST, are listed as
    // arguments.
    EXPECT_EQ(out, "usage: vorn demo [<options>] -cFILE SRC [DST...]\n"
                   "\n"
                   "Copies a demo repository.\n"
                   "\n"
                   "Options:\n"
                   "    -n, --count N         number of commits\n"
                   "    -v ...                more output\n"
                   "    --dry-run\n"
                   "    -c FILE               configuration file\n"
                   "                          read before the others\n"
                   "\n"
                   "Arguments:\n"
                   "    SRC                   source repository\n"
                   "    DST\n"
                   "\n"
                   "Vorn 1.1.0.11\n"
                   "Homepage: <" +
                       url + ">\n");
    EXPECT_EQ(PluginLoader::_instance, nullptr); // released again
}

TEST(ProgramHelp, LoadErrors)
{
    // The module itself loads, but its plug-in is not a vorn::Program.
    EXPECT_EQ(error_of([] { vorn::print_program_help("vorn", "plain"); }),
              "Failed to load program: wrong type");
    EXPECT_EQ(error_of([] {
                  vorn::print_program_help("vorn", "nope");
              }).rfind("Failed to load program: stat(", 0),
              0u);
}

TEST(ProgramHelp, Forms)
{
    using vorn::program_option;
    // Formats a program built in memory, so no module is loaded, and cuts the text before the
    // version line that all cases would share.
    auto help = [](std::vector<program_option> opts) {
        vorn::Program p;
        p.description = "D";
        p.options = std::move(opts);
        std::string s = vorn::plugin_PRIV::format_program_help("L", "p", p);
        return s.substr(0, s.find("\nVorn "));
    };
    // Only required options: no "[<options>]"; a long form of 30 characters moves the help to
    // the next line.
    EXPECT_EQ(help({{'x', true, false, "", "", "h", false, "", ""},
                    {300, true, true, "a-rather-long-name", "", "help", false, "VAL", ""}}),
              "usage: L p -x --a-rather-long-name[=VAL] ...\n\nD\n\nOptions:\n"
              "    -x                    h\n"
              "    --a-rather-long-name[=VAL] ...\n"
              "                          help\n");
    // The initialisers start with key, required, repeatable and long name; the help text, whether
    // the argument is mandatory, and its name come later. A key such as 256 is no character and
    // gives no short form. The synopsis prefers the short form and attaches the argument, "-cA",
    // while the detail line shows both forms and sets a mandatory argument apart, "-c, --long A".
    // An optional long argument takes its '=' into the brackets.
    struct row {
        program_option opt;
        const char* synopsis;
        const char* detail;
    } rows[] = {
        {{'c', true, false, "", "", "", false, "", ""}, "-c", "-c"},
        {{'c', true, false, "", "", "", true, "A", ""}, "-cA", "-c A"},
        {{'c', true, false, "", "", "", false, "A", ""}, "-c[A]", "-c [A]"},
        {{'c', true, true, "", "", "", true, "A", ""}, "-cA...", "-c A ..."},
        {{'c', true, false, "long", "", "", false, "", ""}, "-c", "-c, --long"},
        {{'c', true, false, "long", "", "", true, "A", ""}, "-cA", "-c, --long A"},
        {{'c', true, false, "long", "", "", false, "A", ""}, "-c[A]", "-c, --long[=A]"},
        {{256, true, false, "long", "", "", false, "", ""}, "--long", "--long"},
        {{256, true, false, "long", "", "", true, "A", ""}, "--long=A", "--long A"},
        {{256, true, false, "long", "", "", false, "A", ""}, "--long[=A]", "--long[=A]"},
        {{256, true, true, "long", "", "", true, "A", ""}, "--long=A ...", "--long A ..."},
    };
    for (const auto& r : rows) {
        std::string out = help({r.opt});
        EXPECT_EQ(out, std::string("usage: L p ") + r.synopsis + "\n\nD\n\nOptions:\n    " +
                           r.detail + "\n")
            << r.synopsis;
    }
    // With neither a short nor a long form the entry is a positional argument, bracketed when it
    // is not required.
    EXPECT_EQ(help({{256, true, true, "", "", "", false, "A", ""}}),
              "usage: L p A...\n\nD\n\nArguments:\n    A\n");
    EXPECT_EQ(help({{256, false, false, "", "", "", false, "A", ""}}),
              "usage: L p [A]\n\nD\n\nArguments:\n    A\n");
    // Without an argument name either, nothing is left to print.
    EXPECT_EQ(error_of([&] {
                  help({{256, false, false, "", "", "", false, "", ""}});
              }),
              "invalid option");
}

TEST(Launcher, Texts)
{
    ::testing::internal::CaptureStdout();
    vorn::print_launcher_usage("vorn");
    std::string usage = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(usage.rfind("usage: vorn <program> [<program-arguments>]\n"
                          "       to invoke a program\n\n   or: vorn --list\n",
                          0),
              0u);
    // The start, this passage and the end are pinned; the lines between them may change without
    // failing the test.
    EXPECT_NE(usage.find("   or: vorn --help <program>\n   or: vorn <program> --help\n"),
              std::string::npos);
    EXPECT_TRUE(usage.ends_with("to display version information\n\n"
                                "Vorn home page: <https://vorn.example.org/>\n"));
    ::testing::internal::CaptureStderr();
    // Hints go to standard error, unlike usage and version, so the other stream is captured here.
    vorn::print_launcher_program_hint("vorn", "demo");
    vorn::print_launcher_hint("vorn");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Try 'vorn --help demo' for more information.\n"
              "Try 'vorn --help' for more information.\n");
    ::testing::internal::CaptureStdout();
    vorn::print_launcher_version();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Vorn 1.1.0.11\n");
}

} // namespace
