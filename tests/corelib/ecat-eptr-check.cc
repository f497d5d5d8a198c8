// The marker category that tells a likely holding an exception from one holding an error code
// is one object, exported by the core library: a shared object built with hidden visibility
// (ecat-eptr-helper.cc) sees the same address, and likely values cross between them.
#include "ecat-eptr-helper.hh"
#include "vorn/likely.hh"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

TEST(LikelyMarker, OneInstanceInTheCoreLibrary)
{
    EXPECT_EQ(ecat_helper::marker_address(),
              static_cast<const void*>(&vorn::likely_PRIV::ecat_eptr));

    // The core library exports the definition. (A program may hold the instance in use as a
    // copy relocation; the core library and every other object then bind to that copy.)
    void* core = dlopen("libVornCore-" VORN_LIB_VERSION_TEXT ".so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(core, nullptr) << dlerror();
    void* sym = dlsym(core, "_ZN4vorn11likely_PRIV9ecat_eptrE");
    ASSERT_NE(sym, nullptr) << dlerror();
    Dl_info info{};
    ASSERT_NE(dladdr(sym, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libVornCore-"), std::string::npos)
        << info.dli_fname;
    dlclose(core);
}

TEST(LikelyMarker, LikelyValuesCrossSharedObjects)
{
    vorn::likely<int> from_helper = ecat_helper::failed_likely();
    EXPECT_TRUE(from_helper.has_exception());
    EXPECT_THROW((void)from_helper.error(), std::runtime_error);

    vorn::likely<int> here(std::make_exception_ptr(std::logic_error("from the program")));
    EXPECT_TRUE(ecat_helper::holds_exception(here));
    EXPECT_FALSE(ecat_helper::holds_exception(vorn::likely<int>(3)));
    EXPECT_FALSE(ecat_helper::holds_exception(
        vorn::likely<int>(std::make_error_code(std::errc::broken_pipe))));
}

} // namespace
