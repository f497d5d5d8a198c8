// ctest-labels: tsan
// One gzip member from chunks of text deflated on several threads.
#include "gather/report-gzip.hh"
#include "gzip-readers.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/temp-dir.hh"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vorn;
using namespace vorn::test;

namespace {

std::string joined(const std::vector<std::string>& chunks)
{
    std::string all;
    for (const auto& c : chunks)
        all += c;
    return all;
}

std::string member_of(const std::vector<std::string>& chunks, const gzip_helpers& helpers)
{
    return gzip_chunks(
        chunks.size(), [&](std::size_t k, std::string& out) { out += chunks[k]; }, helpers);
}

} // namespace

TEST(GzipChunks, DecodesToTheChunksInOrder)
{
    temp_dir dir;
    boost::asio::thread_pool pool(4);
    std::string single;
    gzip_text(single).finish("x");

    std::vector<std::string> tiny, wide;
    for (int k = 0; k < 300; ++k)
        tiny.push_back(k == 17 ? "" : "line " + std::to_string(k) + "\n");
    // Words of a small vocabulary: matches run across the chunk ends.
    std::mt19937 gen(42);
    const char* words[] = {"Commit: ", "id: ", "author: ann; ", "node ", "12.5 ", "\n", "link "};
    for (int k = 0; k < 6; ++k) {
        std::string c;
        while (c.size() < 100000)
            c += words[gen() % 7];
        wide.push_back(c);
    }
    struct {
        const char* name;
        std::vector<std::string> chunks;
    } rows[] = {
        {"one chunk", {"Stats: [0, 0)\n"}},
        {"an empty last chunk", {"Stats: [0, 1)\n", ""}},
        {"tiny chunks, one empty", tiny},
        {"chunks wider than the window", wide},
        {"a chunk longer than many windows", {std::string(1 << 20, 'a') + "b", "c"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string alone = member_of(r.chunks, {});
        EXPECT_EQ(member_of(r.chunks, {pool.get_executor(), 3}), alone);
        EXPECT_EQ(alone.substr(0, 10), single.substr(0, 10)); // the listing's header
        EXPECT_TRUE(gunzip_checked(dir, alone) == joined(r.chunks));
    }
}

// Each chunk starts from the text before it: a block of noise repeated chunk after chunk costs
// its bytes once, not once per chunk.
TEST(GzipChunks, ChunksReferBackIntoThePreviousChunk)
{
    const std::string noise = random_bytes(20000, 7);
    const std::vector<std::string> chunks(8, noise);
    const std::string gz = member_of(chunks, {});
    EXPECT_LT(gz.size(), noise.size() + noise.size() / 2);
    temp_dir dir;
    EXPECT_TRUE(gunzip_checked(dir, gz) == joined(chunks));
}

// The error of the lowest failing chunk comes back, even when a later one fails first, and only
// once every thread has left the member.
TEST(GzipChunks, LowestFailingChunkWins)
{
    boost::asio::thread_pool pool(4);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> running{0};
        try {
            gzip_chunks(40,
                        [&](std::size_t k, std::string& out) {
                            ++running;
                            if (k == 5)
                                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            out.assign(1000, static_cast<char>('a' + k % 26));
                            --running;
                            if (k == 5 || k == 9 || k == 30)
                                throw std::runtime_error("chunk " + std::to_string(k));
                        },
                        {pool.get_executor(), 3});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "chunk 5");
        }
        EXPECT_EQ(running.load(), 0);
    }
}
