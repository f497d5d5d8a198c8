// Helpers of the image cube tests: scratch directories, whole-file I/O and running the
// independent tools (ffmpeg, tiffinfo, gzip, …) that check our files.
#pragma once

#include "vorn/cube-loader.hh"
#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn_test {

// A fresh directory under the build tree, removed at the end of the test.
class scratch_dir {
public:
    scratch_dir()
    {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "x";
        for (auto& c : name)
            if (c == '/')
                c = '_';
        _path = std::filesystem::path(VORN_TEST_BINARY_DIR) / "scratch" /
                (name + "." + std::to_string(::getpid()));
        std::filesystem::remove_all(_path);
        std::filesystem::create_directories(_path);
    }
    ~scratch_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    std::string operator/(const std::string& name) const { return (_path / name).string(); }
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; returns its standard output and sets `status` to its exit status.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = ::pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Runs a command that must succeed.
inline std::string run_ok(const std::string& command)
{
    int status = 0;
    auto out = run(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// A seeded generator whose seed is printed, so that a failure can be replayed.
inline std::mt19937 seeded_rng(unsigned seed = 0)
{
    if (seed == 0) {
        const char* env = std::getenv("VORN_TEST_SEED");
        seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    }
    std::printf("random seed %u (replay with VORN_TEST_SEED=%u)\n", seed, seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return std::mt19937(seed);
}

// A stream buffer over a copy of the bytes.
inline std::unique_ptr<vorn::Streambuf> bytes_streambuf(const std::string& bytes)
{
    vorn::mutable_mem_file f(bytes.size() < 4000);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto tail = f.map_tail();
        auto n = std::min(tail.size(), bytes.size() - done);
        std::memcpy(tail.data(), bytes.data() + done, n);
        f.commit(n);
        done += n;
    }
    return vorn::make_streambuf(vorn::mem_file(std::move(f)));
}

// Loads a whole cube from bytes named `name`; throws what the loader throws.
inline vorn::cube load_bytes(const std::string& name, const std::string& bytes)
{
    auto sb = bytes_streambuf(bytes);
    auto loader = vorn::make_cube_loader(name, *sb);
    if (!loader)
        throw std::runtime_error("Cannot read file: " + name);
    return loader->load_cube();
}

inline vorn::cube load_file(const std::string& path)
{
    auto sb = vorn::make_streambuf(path.c_str());
    auto loader = vorn::make_cube_loader(path, *sb);
    if (!loader)
        throw std::runtime_error("Cannot read file: " + path);
    return loader->load_cube();
}

// The voxels of a cube without row padding.
inline std::string packed_voxels(const vorn::cube& c)
{
    auto v = c.view();
    std::string out;
    auto row = std::size_t{v.width()} * vorn::voxel_bytes(v.type());
    for (unsigned z = 0; z < v.depth(); ++z)
        for (unsigned y = 0; y < v.height(); ++y)
            out.append(v.data() + z * v.zstride() + y * v.ystride(), row);
    return out;
}

// The message of the exception that f throws, or "(no error)".
template <typename F>
std::string error_of(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace vorn_test
