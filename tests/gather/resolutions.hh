// Tests of stored-file access that run twice: once with names resolved by the kernel (openat2),
// once by the component-by-component walk that stands in for it where the kernel lacks that call,
// each in a scratch directory with an outside directory for planted links to point to.
#pragma once

#include "gather/open-beneath.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorn::test {

inline bool kernel_has_openat2()
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0)
        ::close(static_cast<int>(fd));
    return fd >= 0;
}

// A scratch directory with a directory "outside" that holds "secret.txt" ("secret"), the target
// of the links a test plants elsewhere in the scratch directory (in plant()).
class resolution_test : public ::testing::TestWithParam<gather_fs::resolution> {
protected:
    void SetUp() override
    {
        if (GetParam() == gather_fs::resolution::kernel && !kernel_has_openat2())
            GTEST_SKIP() << "the kernel has no openat2; the walk answers for it";
        gather_fs::set_resolution(GetParam());
        outside = tmp.path() / "outside";
        std::filesystem::create_directories(outside);
        write_file((outside / "secret.txt").string(), "secret");
        plant();
    }
    void TearDown() override { gather_fs::set_resolution(gather_fs::resolution::kernel); }
    virtual void plant() = 0;

    // Nothing was written to the outside directory, nor made in it.
    void expect_outside_untouched()
    {
        EXPECT_EQ(read_file((outside / "secret.txt").string()), "secret");
        EXPECT_EQ(names_below(outside), std::set<std::string>{"secret.txt"});
    }

    temp_dir tmp;
    std::filesystem::path outside;
};

inline std::string resolution_name(const ::testing::TestParamInfo<gather_fs::resolution>& p)
{
    return p.param == gather_fs::resolution::kernel ? "Kernel" : "Walk";
}

} // namespace vorn::test

// Runs the parameterised tests of fixture through both resolutions.
#define VORN_BOTH_RESOLUTIONS(fixture)                                                             \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Resolutions, fixture,                                                                      \
        ::testing::Values(vorn::gather_fs::resolution::kernel, vorn::gather_fs::resolution::walk), \
        vorn::test::resolution_name)
