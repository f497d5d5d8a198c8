/*
 * Checks how install directories are derived from the executable's place, and how the per-user
 * home, configuration and cache paths are found. The install-layout tests compare strings from
 * tables, while ExecutableDirectory asks about the running test binary. The user-path tests fork a
 * child for each environment, since a result once computed sticks for the life of the process.
 * Within a child the environment must therefore be set before the first call into vorn. Children
 * and parent share the temporary directory on disk, so files made by one child are seen by the
 * next.
 */
#include "vorn-test/temp-dir.hh"
#include "vorn/config.hh"
#include "vorn/detail/install-layout.hh"
#include "vorn/paths.hh"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vorn::paths_PRIV;

TEST(InstallLayout, RelativePaths)
{
    // The result is text to append to bindir: one "/.." per component of bindir beyond the shared
    // part, then the rest of dir. "/opt/v/bin/x" and "/opt/v/share" share "/opt/v", so two
    // components are climbed: "/../../share". Sharing counts whole components, not characters:
    // "/a/xbin/bin" and "/a/xy" agree up to "/a/x" but share just "/a".
    struct row {
        const char* bindir;
        const char* dir;
        const char* rel;
    } rows[] = {
        {"/usr/local/bin", "/usr/local/bin", ""},
        {"/usr/local/bin", "/usr/local/share", "/../share"},
        {"/usr/local/bin", "/usr/local/share/locale", "/../share/locale"},
        {"/usr/local/bin", "/usr/local/lib", "/../lib"},
        {"/usr/local/bin", "/usr/local/libexec", "/../libexec"},
        {"/usr/local/bin", "/usr/local/etc", "/../etc"},
        {"/usr/local/bin", "/usr/local/bin2", "/../bin2"},
        {"/opt/v/bin/x", "/opt/v/share", "/../../share"},
        {"/a/xbin/bin", "/a/xy", "/../../xy"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(relative_from_bindir(r.bindir, r.dir), r.rel) << r.bindir << " " << r.dir;
}

TEST(InstallLayout, Placement)
{
    const char* bin = "/usr/local/bin";
    // An executable directory equal to the build-time one gives build_dir unchanged. Otherwise its
    // last component must be exactly "bin", and the relative path is appended without resolving
    // "..". "sbin" merely ends in those letters, so it yields the empty string, which means no
    // layout could be derived.
    struct row {
        const char* exe;
        const char* build_dir;
        const char* expected;
    } rows[] = {
        {"/usr/local/bin", "/usr/local/share", "/usr/local/share"}, // at the build-time place
        {"/opt/Vorn/bin", "/usr/local/share", "/opt/Vorn/bin/../share"},
        {"/opt/Vorn/bin", "/usr/local/share/locale", "/opt/Vorn/bin/../share/locale"},
        {"/opt/Vorn/bin", "/usr/local/bin", "/opt/Vorn/bin"},
        {"bin", "/usr/local/lib", "bin/../lib"},
        {"/opt/Vorn/Bin", "/usr/local/share", ""}, // other case
        {"/opt/Vorn/sbin", "/usr/local/share", ""},
        {"/opt/Vorn", "/usr/local/share", ""},
        {"", "/usr/local/share", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(install_dir(r.exe, bin, r.build_dir), r.expected) << r.exe;
}

TEST(Paths, ExecutableDirectory)
{
    // Test programs are built into <build>/bin, so they count as relocated installations.
    fs::path bin = fs::canonical(fs::path(VORN_TEST_BINARY_DIR) / "bin");
    std::string self(vorn::selfdir());
    // Compared in canonical form, as one directory can be spelled in several ways. The checks
    // below append to self as it stands, because the derived paths keep its spelling.
    EXPECT_EQ(fs::canonical(self), bin);
    EXPECT_EQ(vorn::bindir(), self);
    EXPECT_EQ(vorn::datadir(), self + "/../share");
    EXPECT_EQ(vorn::libdir(), self + "/../lib");
    EXPECT_EQ(vorn::libexecdir(), self + "/../libexec");
    EXPECT_EQ(vorn::localedir(), self + "/../share/locale");
    EXPECT_EQ(vorn::sysconfdir(), self + "/../etc");
    EXPECT_EQ(vorn::datadir().data(), vorn::datadir().data()); // computed once
}

// The user paths are computed once per process, so each case runs in a child process with its
// own environment. The child reports failures on stderr and through its exit status.
class UserPaths : public ::testing::Test {
protected:
    // A child leaves through _exit and so never runs this object's destructor; that is left to the
    // parent.
    vorn::test::temp_dir tmp;

    static void in_child(const std::function<void()>& body)
    {
        // Text still buffered at the fork would be copied into the child and could come out twice.
        std::cout.flush();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                // An exception must not unwind past this point, or the child would carry on in its
                // copy of the test runner.
                body();
            } catch (const std::exception& e) {
                std::cerr << "child: exception: " << e.what() << "\n";
                rc = 2;
            }
            // Failed expectations are recorded in the child's own memory, so the exit status has
            // to carry them to the parent. A failure replaces the 2 of an exception by 1.
            if (::testing::Test::HasFailure())
                rc = 1;
            std::cerr.flush();
            ::_exit(rc);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status to read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
    }
};

TEST_F(UserPaths, HomeFromEnvironmentThenPasswordDatabase)
{
    in_child([&] {
        ::setenv("HOME", "/home/somebody", 1);
        EXPECT_EQ(vorn::get_homedir(), "/home/somebody");
        ::setenv("HOME", "/elsewhere", 1);
        EXPECT_EQ(vorn::get_homedir(), "/home/somebody"); // kept
        EXPECT_EQ(vorn::default_client_config(), "/home/somebody/.vorn/config");
    });
    in_child([&] {
        ::unsetenv("HOME");
        const passwd* pw = ::getpwuid(::getuid());
        // A user without a password entry is expected to get an empty path.
        EXPECT_EQ(vorn::get_homedir(), fs::path(pw && pw->pw_dir ? pw->pw_dir : ""));
    });
}

TEST_F(UserPaths, CacheDirectoryFromXdgCacheHome)
{
    in_child([&] {
        ::setenv("XDG_CACHE_HOME", (tmp / "xdg").c_str(), 1);
        const fs::path& dir = vorn::get_cachedir();
        EXPECT_EQ(dir, tmp / "xdg" / "Vorn");
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_regular_file(dir / "CACHEDIR.TAG"));
        EXPECT_EQ(fs::file_size(dir / "CACHEDIR.TAG"), 0u);
        // A second call does not touch the file system.
        fs::remove_all(tmp / "xdg");
        // The same address shows that the stored path is returned. Had the call worked it out
        // afresh, the removed directory would be back, which the next line rules out.
        EXPECT_EQ(&vorn::get_cachedir(), &dir);
        EXPECT_FALSE(fs::exists(tmp / "xdg"));
    });
}

TEST_F(UserPaths, CacheDirectoryBelowHome)
{
    // An empty XDG_CACHE_HOME counts as unset.
    in_child([&] {
        ::setenv("XDG_CACHE_HOME", "", 1);
        ::setenv("HOME", tmp.path().c_str(), 1);
        EXPECT_EQ(vorn::get_cachedir(), tmp / ".cache" / "Vorn");
        EXPECT_TRUE(fs::exists(tmp / ".cache" / "Vorn" / "CACHEDIR.TAG"));
    });
    // An existing directory is used as it is: it gets no tag.
    fs::remove_all(tmp / ".cache");
    // The first child left a tagged directory on disk, so it had to be removed before this
    // untagged one is made; its tag would fail the check below.
    fs::create_directories(tmp / ".cache" / "Vorn");
    in_child([&] {
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", tmp.path().c_str(), 1);
        EXPECT_EQ(vorn::get_cachedir(), tmp / ".cache" / "Vorn");
        EXPECT_FALSE(fs::exists(tmp / ".cache" / "Vorn" / "CACHEDIR.TAG"));
    });
}

TEST_F(UserPaths, FailedCreationIsRetried)
{
    in_child([&] {
        // The temporary stream closes at the end of the statement, so a regular file stands where
        // a parent directory is needed.
        std::ofstream(tmp / "file") << "x";
        ::setenv("XDG_CACHE_HOME", (tmp / "file").c_str(), 1);
        EXPECT_THROW(vorn::get_cachedir(), fs::filesystem_error);
        fs::remove(tmp / "file");
        // Success after the obstacle is gone shows that the failed call stored nothing.
        EXPECT_EQ(vorn::get_cachedir(), tmp / "file" / "Vorn");
    });
}

TEST_F(UserPaths, CachePathOfAName)
{
    in_child([&] {
        ::setenv("XDG_CACHE_HOME", tmp.path().c_str(), 1);
        const char* empty_digest =
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        fs::path p = vorn::get_cachepath("");
        // The first two digits of the name's digest form a subdirectory and the whole digest the
        // file name.
        EXPECT_EQ(p, tmp / "Vorn" / "e3" / empty_digest);
        EXPECT_TRUE(fs::is_directory(tmp / "Vorn" / "e3"));
        // Just the parent directory is made; creating the file is left to the caller.
        EXPECT_FALSE(fs::exists(p));
        // sha256("abc") = ba7816bf...
        EXPECT_EQ(vorn::get_cachepath("abc").parent_path().filename(), "ba");
    });
}

} // namespace
