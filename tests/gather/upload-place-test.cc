// Moving a finished upload into place: the spool is renamed (or, across file systems, copied)
// into the stored file's directory, which is opened beneath the data directory. A link planted
// in the file's place is replaced, never written through; a link on the way refuses the upload;
// nothing is ever written outside, and no temporary file is left behind.
#include "gather/open-beneath.hh"
#include "gather/server-priv.hh"
#include "resolutions.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using PRIV = vorn::gather_server::PRIV;
using stored_file = vorn::gather_env::stored_file;
using namespace vorn::gather_fs;
using vorn::test::names_below;
using vorn::test::read_file;
using vorn::test::write_file;
namespace fs = std::filesystem;

std::unique_ptr<PRIV::upload_spool> make_spool(const fs::path& dir, const std::string& body)
{
    static int n = 0;
    auto sp = std::make_unique<PRIV::upload_spool>();
    sp->dir = open_root(dir.string());
    sp->tag = std::to_string(::getpid()) + "-" + std::to_string(++n);
    sp->name = ".upload." + sp->tag + ".part";
    sp->fd = ::openat(sp->dir.get(), sp->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(sp->fd, 0);
    EXPECT_EQ(::write(sp->fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    sp->size = body.size();
    return sp;
}

// A data directory with planted links, an outside directory they point to, and a spool directory
// (in the data directory itself, or on another file system for the copying path).
class UploadPlace : public vorn::test::resolution_test {
protected:
    void plant() override
    {
        data = tmp.path() / "DATA";
        fs::create_directories(data / "proj");
        fs::create_symlink(outside / "secret.txt", data / "proj" / "link.bin");
        fs::create_symlink(outside, data / "proj" / "linkdir");
        fs::create_symlink(outside, data / "linked");
        fs::create_symlink(outside / "secret.txt", data / "cat.catalog");
    }

    // Places a spool made in spool_dir; the error's text, or "" when it was placed.
    std::string place(const fs::path& spool_dir, const std::string& rel, bool make_dirs,
                      const std::string& body)
    {
        auto sp = make_spool(spool_dir, body);
        std::string error;
        try {
            PRIV::place_upload(*sp, stored_file{data.string(), rel}, make_dirs,
                               "failed to write data");
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(sp->kept, error.empty() && spool_dir == data) << rel;
        sp.reset();
        // The spool is gone either way: moved into place, or removed with its holder.
        for (const auto& name : names_below(spool_dir))
            EXPECT_EQ(name.find(".upload."), std::string::npos) << name;
        return error;
    }

    void check_every_case(const fs::path& spool_dir)
    {
        EXPECT_EQ(place(spool_dir, "proj/new/dir/f.bin", true, "nested"), "");
        EXPECT_EQ(read_file((data / "proj" / "new" / "dir" / "f.bin").string()), "nested");
        EXPECT_EQ(place(spool_dir, "proj/new/dir/f.bin", true, "again"), "");
        EXPECT_EQ(read_file((data / "proj" / "new" / "dir" / "f.bin").string()), "again");

        // A link in the file's place is replaced by the file.
        for (const char* rel : {"proj/link.bin", "cat.catalog"}) {
            EXPECT_EQ(place(spool_dir, rel, false, std::string("new ") + rel), "") << rel;
            EXPECT_FALSE(fs::is_symlink(data / rel)) << rel;
            EXPECT_EQ(read_file((data / rel).string()), std::string("new ") + rel);
        }
        // A link on the way refuses the upload, whether directories are made or not.
        for (const char* rel :
             {"proj/linkdir/f.bin", "proj/linkdir/sub/f.bin", "linked/f.bin", "linked/sub/f.bin"}) {
            EXPECT_EQ(place(spool_dir, rel, true, "evil"), "failed to write data") << rel;
            EXPECT_EQ(place(spool_dir, rel, false, "evil"), "failed to write data") << rel;
        }
        expect_outside_untouched();
        // No temporary file is left beside any target.
        for (const auto& name : names_below(data))
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }

    fs::path data;
};

TEST_P(UploadPlace, RenamedWithinTheDataDirectory)
{
    check_every_case(data);
    // A directory that cannot be made is a file-system error, not a refusal.
    write_file((data / "proj" / "plain").string(), "plain");
    EXPECT_NE(place(data, "proj/plain/f.bin", true, "x").find("Not a directory"),
              std::string::npos);
}

TEST_P(UploadPlace, CopiedFromAnotherFileSystem)
{
    struct stat a, b;
    if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string pattern = "/dev/shm/vorn-upload-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    struct removed {
        fs::path p;
        ~removed() { fs::remove_all(p); }
    } spool_dir{pattern};
    check_every_case(spool_dir.p);
}

VORN_BOTH_RESOLUTIONS(UploadPlace);

} // namespace
