// ctest-labels: tsan
// The cache file of a downloaded snapshot, written while the snapshot loads: whichever of the
// write and the load ends last keeps or removes it, the start is told once that it is settled,
// and a write or a load that never reports still settles it.
#include "vorn-test/temp-dir.hh"
#include "vorn/model-start.hh"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using model_start_PRIV::staged_download;

std::unique_ptr<staged_state_cache> stage(const fs::path& path, const std::string& bytes)
{
    std::stringbuf sb(bytes);
    return std::make_unique<staged_state_cache>(path, sb);
}

TEST(StagedDownload, SettlesOnceWhicheverEndsLast)
{
    enum class end { written_first, loaded_first, never_written, never_loaded };
    struct row {
        end order;
        bool have_file; // the write succeeded
        bool keep;      // the load says keep
        bool kept;      // the new bytes are in place afterwards
    };
    const row rows[] = {
        {end::written_first, true, true, true},   {end::loaded_first, true, true, true},
        {end::written_first, true, false, false}, {end::loaded_first, true, false, false},
        {end::written_first, false, true, false}, {end::loaded_first, false, true, false},
        {end::never_written, false, true, false}, {end::never_loaded, true, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(&r - rows));
        const vorn::test::temp_dir dir;
        const fs::path path = dir.path() / "cache";
        vorn::test::write_file(path, "old");
        int settled = 0;
        {
            auto s = std::make_shared<staged_download>([&](bool on) {
                EXPECT_FALSE(on);
                ++settled;
            });
            auto file = r.have_file ? stage(path, "new") : nullptr;
            switch (r.order) {
            case end::written_first:
                s->written(std::move(file));
                EXPECT_EQ(settled, 0);
                s->loaded(r.keep);
                EXPECT_EQ(settled, 1);
                break;
            case end::loaded_first:
                s->loaded(r.keep);
                EXPECT_EQ(settled, 0);
                s->written(std::move(file));
                EXPECT_EQ(settled, 1);
                break;
            case end::never_written: // the job was dropped unrun
                s->loaded(r.keep);
                break;
            case end::never_loaded:
                s->written(std::move(file));
                break;
            }
        }
        EXPECT_EQ(settled, 1);
        EXPECT_EQ(vorn::test::read_file(path), r.kept ? "new" : "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1); // no temporary left
    }
}

// The write and the load end on two threads at about the same time: the file is settled once,
// as the load said.
TEST(StagedDownload, WriteAndLoadEndingOnTwoThreads)
{
    const vorn::test::temp_dir dir;
    const fs::path path = dir.path() / "cache";
    for (int i = 0; i < 200; ++i) {
        const bool keep = i % 2 == 0;
        vorn::test::write_file(path, "old");
        std::atomic<int> settled{0};
        auto s = std::make_shared<staged_download>([&](bool on) {
            if (!on)
                settled.fetch_add(1);
        });
        auto file = stage(path, "new");
        std::thread writer([s, &file] { s->written(std::move(file)); });
        s->loaded(keep);
        writer.join();
        EXPECT_EQ(settled.load(), 1);
        s.reset();
        EXPECT_EQ(settled.load(), 1);
        ASSERT_EQ(vorn::test::read_file(path), keep ? "new" : "old");
    }
}

} // namespace
} // namespace vorn
