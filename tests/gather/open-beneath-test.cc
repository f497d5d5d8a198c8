// Opening beneath a root with no symbolic link followed, through the kernel's openat2 and through
// the component-by-component walk that stands in for it: both must give the same answer for
// every name of a small tree with links planted inside (pointing in and out), "..", absolute
// names and names that are not directories.
#include "gather/open-beneath.hh"
#include "resolutions.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace vorn::gather_fs;
using vorn::test::read_file;
using vorn::test::write_file;
namespace fs = std::filesystem;

std::string read_fd(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The names in the root (its own directory), and an outside directory beside it:
//   root/file.txt  root/sub/nested.txt  root/sub/deeper/d.txt  root/plain (a file)
//   root/link-in -> file.txt              root/link-out -> <outside>/secret.txt
//   root/sub/link-up -> ../../outside/secret.txt
//   root/dirlink -> sub                   root/dirlink-out -> <outside>
//   outside/secret.txt
class OpenBeneath : public vorn::test::resolution_test {
protected:
    void plant() override
    {
        root = tmp.path() / "root";
        fs::create_directories(root / "sub" / "deeper");
        write_file((root / "file.txt").string(), "inside");
        write_file((root / "plain").string(), "plain");
        write_file((root / "sub" / "nested.txt").string(), "nested");
        write_file((root / "sub" / "deeper" / "d.txt").string(), "deep");
        fs::create_symlink("file.txt", root / "link-in");
        fs::create_symlink(outside / "secret.txt", root / "link-out");
        fs::create_symlink("../../outside/secret.txt", root / "sub" / "link-up");
        fs::create_symlink("sub", root / "dirlink");
        fs::create_symlink(outside, root / "dirlink-out");
        rootfd = open_root(root.string());
        ASSERT_TRUE(rootfd) << std::strerror(errno);
    }

    // The content read, or the error's name.
    std::string open_and_read(std::string_view rel, int flags = O_RDONLY)
    {
        unique_fd fd = open_beneath(rootfd.get(), rel, flags);
        if (!fd)
            return std::string("error ") + strerrorname_np(errno);
        return read_fd(fd.get());
    }

    fs::path root;
    unique_fd rootfd;
};

TEST_P(OpenBeneath, ReadsInsideAndRefusesLinksAndEscapes)
{
    struct row {
        std::string rel;
        std::string want;
    } rows[] = {
        {"file.txt", "inside"},
        {"sub/nested.txt", "nested"},
        {"sub/deeper/d.txt", "deep"},
        {"sub/./nested.txt", "nested"},
        {"sub//nested.txt", "nested"},
        {"sub/deeper/../nested.txt", "nested"},
        {"sub/../file.txt", "inside"},
        {"missing", "error ENOENT"},
        {"sub/missing/x", "error ENOENT"},
        {"", "error ENOENT"},
        {"plain/x", "error ENOTDIR"},
        {std::string("file.txt\0x", 10), "error EINVAL"},
        // Links, wherever they point, and wherever they are on the way.
        {"link-in", "error ELOOP"},
        {"link-out", "error ELOOP"},
        {"sub/link-up", "error ELOOP"},
        {"dirlink/nested.txt", "error ELOOP"},
        {"dirlink-out/secret.txt", "error ELOOP"},
        {"sub/../dirlink/nested.txt", "error ELOOP"},
        // Names that leave the root.
        {"..", "error EXDEV"},
        {"../outside/secret.txt", "error EXDEV"},
        {"sub/../../outside/secret.txt", "error EXDEV"},
        {(outside / "secret.txt").string(), "error EXDEV"},
        {(root / "file.txt").string(), "error EXDEV"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(open_and_read(r.rel), r.want) << r.rel;
    // A status-only open refuses a link as well, instead of opening the link itself.
    EXPECT_EQ(open_and_read("link-out", O_PATH), "error ELOOP");
    EXPECT_TRUE(open_beneath(rootfd.get(), "sub/deeper", O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(refused(ELOOP) && refused(EXDEV) && !refused(ENOENT) && !refused(ENOTDIR));
}

TEST_P(OpenBeneath, WritesNeverGoThroughALink)
{
    const int create = O_WRONLY | O_CREAT | O_TRUNC;
    for (const char* rel :
         {"link-out", "link-in", "sub/link-up", "dirlink-out/secret.txt", "dirlink-out/new.txt"}) {
        unique_fd fd = open_beneath(rootfd.get(), rel, create, 0644);
        EXPECT_FALSE(fd) << rel;
        EXPECT_EQ(errno, ELOOP) << rel;
    }
    expect_outside_untouched();
    EXPECT_EQ(read_file((root / "file.txt").string()), "inside");

    unique_fd made = open_beneath(rootfd.get(), "sub/new.txt", create, 0640);
    ASSERT_TRUE(made) << std::strerror(errno);
    ASSERT_EQ(::write(made.get(), "new", 3), 3);
    EXPECT_EQ(read_file((root / "sub" / "new.txt").string()), "new");
    struct stat st;
    ASSERT_EQ(::fstat(made.get(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST_P(OpenBeneath, DirectoriesAreMadeBeneathTheRootOnly)
{
    unique_fd d = open_dir_beneath(rootfd.get(), "new/a/b", true);
    ASSERT_TRUE(d) << std::strerror(errno);
    EXPECT_TRUE(fs::is_directory(root / "new" / "a" / "b"));
    unique_fd f = open_beneath(d.get(), "f", O_WRONLY | O_CREAT, 0644);
    EXPECT_TRUE(f);
    EXPECT_TRUE(fs::exists(root / "new" / "a" / "b" / "f"));
    // An existing chain opens as it is; the root itself for an empty name.
    EXPECT_TRUE(open_dir_beneath(rootfd.get(), "sub/deeper", true));
    EXPECT_TRUE(open_dir_beneath(rootfd.get(), "", false));
    EXPECT_FALSE(open_dir_beneath(rootfd.get(), "sub/none", false));
    EXPECT_EQ(errno, ENOENT);

    struct row {
        const char* rel;
        int err;
    } refused_rows[] = {
        {"dirlink-out/x", ELOOP}, {"dirlink/x", ELOOP}, {"link-in/x", ELOOP},
        {"../outside/x", EXDEV},  {"plain/x", ENOTDIR},
    };
    for (const auto& r : refused_rows) {
        EXPECT_FALSE(open_dir_beneath(rootfd.get(), r.rel, true)) << r.rel;
        EXPECT_EQ(errno, r.err) << r.rel;
    }
    expect_outside_untouched();
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

VORN_BOTH_RESOLUTIONS(OpenBeneath);

} // namespace
