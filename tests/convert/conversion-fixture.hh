// Shared by the tests of a running TIFF conversion: a prepared work directory over a stack of
// known pages, a conversion on it whose pools are contexts the test runs by hand, and an upload
// link that records the requests for the test to answer.
#pragma once

#include "convert/block-loader.hh"
#include "convert/conversion-helper.hh"
#include "convert/prepare-args.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tiff-fixture.hh"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::convert::test {

namespace fs = std::filesystem;

// The cube job of channel 0 at (x, y, z).
inline job_id cube(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return {x, y, z, 0, job_kind::cube};
}

struct recorded_request {
    std::string method, target;
    mem_file body;
    upload_link::answer done;
};

class recording_link : public upload_link {
public:
    void get(const std::string& target, answer done) override
    {
        requests.push_back({"GET", target, {}, std::move(done)});
    }
    void put(const std::string& target, mem_file body, answer done) override
    {
        requests.push_back({"PUT", target, std::move(body), std::move(done)});
    }
    std::vector<recorded_request> requests;
};

// Pages of random samples; every page of one stack has the same geometry.
inline std::vector<vorn::test::tiff_page> random_stack(std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t d, std::uint16_t bits,
                                                       std::mt19937& rng)
{
    std::vector<vorn::test::tiff_page> pages;
    for (std::uint32_t z = 0; z < d; ++z) {
        auto p = vorn::test::make_page(w, h, bits);
        for (auto& v : p.samples)
            v = rng() & (bits == 16 ? 0xffff : 0xff);
        pages.push_back(std::move(p));
    }
    return pages;
}

// Prepares dir/"work" for the files (each a path or "BLACK"), cube size cube; ratio 0 leaves
// most of the overview to the sweeps.
inline fs::path prepare_work(const vorn::test::temp_dir& dir, std::vector<std::string> files,
                             std::array<std::uint32_t, 3> cube, double ratio = 0)
{
    PrepareArgs args;
    args.files = std::move(files);
    args.resolution = {1, 1, 1};
    args.cube_size = cube;
    args.factors = {1, 1, 1};
    args.ratio = ratio;
    const fs::path work = dir / "work";
    testing::internal::CaptureStderr();
    args.prepare(work, 2);
    testing::internal::GetCapturedStderr();
    return work;
}

// A conversion on work whose pools are main_ctx and io_ctx: posted work waits until the test
// runs those contexts.
struct manual_conversion {
    // The conversion outlives the contexts: work left in them holds work on its I/O context.
    std::unique_ptr<conversion_helper> h;
    boost::asio::io_context main_ctx, io_ctx;
    recording_link link;

    manual_conversion(const fs::path& work, unsigned jobs,
                      std::optional<fs::path> tiled = std::nullopt)
        : h(std::make_unique<conversion_helper>(std::move(tiled), jobs))
    {
        h->main_pool = main_ctx.get_executor();
        h->io_pool = io_ctx.get_executor();
        h->link = &link;
        h->server.repo = "repo";
        h->cache = std::make_shared<cache_helper>(std::uint64_t{1} << 30);
        if (!work.empty()) {
            std::ostringstream log;
            h->load_state(work, log);
        }
    }
    ~manual_conversion() { h->tick.cancel(); }

    // Runs every context until none has anything ready.
    void settle()
    {
        for (int round = 0; round < 10000; ++round) {
            std::size_t n = main_ctx.poll() + io_ctx.poll() + h->io.poll();
            main_ctx.restart();
            io_ctx.restart();
            h->io.restart();
            if (n == 0)
                return;
        }
        FAIL() << "the contexts never settled";
    }
};

// A volume served in blocks; every sample is a function of its position. Counts the loads of
// each block origin.
class gradient_source : public block_source {
public:
    gradient_source(std::array<std::uint32_t, 3> sizes, std::array<std::uint32_t, 3> block,
                    unsigned bytes)
        : _sizes(sizes), _block(block), _bytes(bytes)
    {
    }
    static std::uint32_t value(std::uint32_t x, std::uint32_t y, std::uint32_t z, unsigned bytes)
    {
        std::uint32_t v = x * 7 + y * 31 + z * 101 + 1;
        return bytes == 1 ? v % 251 + 1 : v % 65521 + 1;
    }
    void load_voxels(const std::array<std::uint32_t, 3>& o, void* buffer, std::uint64_t row,
                     std::uint64_t slice) const override
    {
        {
            std::lock_guard g(_mutex);
            ++loads[o];
        }
        auto* out = static_cast<unsigned char*>(buffer);
        for (std::uint32_t z = 0; z < _block[2]; ++z)
            for (std::uint32_t y = 0; y < _block[1]; ++y)
                for (std::uint32_t x = 0; x < _block[0]; ++x) {
                    // Samples outside the volume are garbage: the loader must not use them.
                    std::uint32_t v =
                        o[0] + x < _sizes[0] && o[1] + y < _sizes[1] && o[2] + z < _sizes[2]
                            ? value(o[0] + x, o[1] + y, o[2] + z, _bytes)
                            : 0xffff;
                    unsigned char* at = out + z * slice + y * row + x * _bytes;
                    if (_bytes == 1)
                        *at = static_cast<unsigned char>(v);
                    else
                        std::memcpy(at, &v, 2);
                }
    }
    mutable std::map<std::array<std::uint32_t, 3>, int> loads;

private:
    std::array<std::uint32_t, 3> _sizes, _block;
    unsigned _bytes;
    mutable std::mutex _mutex;
};

} // namespace vorn::convert::test
