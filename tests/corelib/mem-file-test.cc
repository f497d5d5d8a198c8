// ctest-labels: tsan
#include "vorn-test/mem-file-util.hh"
#include "vorn/mem-file.hh"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using vorn::mem_file;
using vorn::mutable_mem_file;
using vorn::test::append;
using vorn::test::make_mem_file;
using vorn::test::random_bytes;
using vorn::test::read_all;

TEST(MemFile, NewFilesAreEmpty)
{
    for (bool small : {true, false}) {
        mem_file file{mutable_mem_file(small)};
        EXPECT_EQ(file.size(), 0u);
        // Offset 0 equals the size here: mapping at the very end is allowed and gives a null,
        // empty piece.
        auto piece = file.map(0);
        EXPECT_EQ(piece.data(), nullptr);
        EXPECT_EQ(piece.size(), 0u);
    }
}

TEST(MemFile, InlineFormTurnsIntoBlockZero)
{
    mutable_mem_file file(true);
    auto first = file.map_tail();
    ASSERT_EQ(first.size(), 4048u);
    append(file, std::string(4048, 'a'));
    EXPECT_EQ(file.size(), 4048u);
    EXPECT_EQ(file.map(0).size(), 4048u); // still one inline piece

    // The head's 48 bytes become data space at the end of the same allocation.
    auto tail = file.map_tail();
    EXPECT_EQ(tail.size(), 48u);
    EXPECT_EQ(tail.data(), first.data() + 4048);
    append(file, std::string(48, 'b'));
    // 4096 - 4000 = 96: the piece runs across offset 4048 without a break, so both parts lie in
    // one block.
    EXPECT_EQ(file.map(4000).size(), 96u);

    append(file, "c");
    mem_file frozen(std::move(file));
    EXPECT_FALSE(file);
    EXPECT_EQ(frozen.map(4000).size(), 96u); // to the end of block 0
    EXPECT_EQ(frozen.map(4096).size(), 1u);
    EXPECT_EQ(read_all(frozen), std::string(4048, 'a') + std::string(48, 'b') + "c");
}

TEST(MemFile, BlockSizesAroundTwoMebibytes)
{
    const std::uint32_t seed = 1101;
    // The length fills 4096-byte blocks up to 2 MiB, then one block of 262144 bytes, then 1000
    // bytes of the next. A piece ends with its block, so mapping a block's last byte gives size 1.
    std::string data = random_bytes(2097152 + 262144 + 1000, seed);
    mem_file file = make_mem_file(data, false);
    ASSERT_EQ(file.size(), data.size()) << "seed " << seed;
    EXPECT_EQ(file.map(4095).size(), 1u);
    EXPECT_EQ(file.map(2097151).size(), 1u);
    EXPECT_EQ(file.map(2097152).size(), 262144u);
    EXPECT_EQ(file.map(2097152 + 262143).size(), 1u);
    // Inside the last, partly written block only the committed bytes are mapped.
    EXPECT_EQ(file.map(2097152 + 262144 + 10).size(), 990u);
    EXPECT_EQ(file.map(file.size()).size(), 0u);
    EXPECT_EQ(read_all(file), data);
}

TEST(MemFile, TableGrowthKeepsBlocksInPlace)
{
    mutable_mem_file file(false);
    std::vector<char*> blocks;
    // 506 * 4096 = 2072576 stays below 2 MiB, so the blocks are still the small ones, and
    // committing each whole tail forces a new block on the next turn.
    for (int i = 0; i < 506; ++i) {
        auto tail = file.map_tail();
        ASSERT_EQ(tail.size(), 4096u);
        tail[0] = static_cast<char>(i);
        blocks.push_back(tail.data());
        file.commit(tail.size());
    }
    auto tail = file.map_tail(); // the table grows from 506 to 1,018 entries first
    ASSERT_EQ(tail.size(), 4096u);
    file.commit(1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto piece = file.map(i * 4096);
        // Equal addresses show that growth moved the table and not the data, so pointers from
        // earlier map_tail() calls stay valid.
        ASSERT_EQ(piece.data(), blocks[i]);
        ASSERT_EQ(piece[0], static_cast<char>(i));
    }
    EXPECT_EQ(file.map(506 * 4096).data(), tail.data());
}

TEST(MemFile, RandomPiecesReadBackExactly)
{
    const std::uint32_t seed = 7;
    std::mt19937 gen(seed);
    std::string data = random_bytes(3 << 20, seed);
    mutable_mem_file file(true);
    std::size_t pos = 0;
    while (pos < data.size()) {
        auto tail = file.map_tail();
        // Pieces of 1 to 9000 bytes, capped by the tail and by what is left, rarely line up with
        // block ends. n is at least 1 while the tail has room, so the loop advances.
        std::size_t n = std::min<std::size_t>({tail.size(), data.size() - pos, gen() % 9000 + 1});
        std::memcpy(tail.data(), data.data() + pos, n);
        file.commit(n);
        pos += n;
    }
    mem_file frozen(std::move(file));
    EXPECT_EQ(read_all(frozen), data) << "seed " << seed;
}

TEST(MemFile, CopiesShareAndLastReleaseFrees)
{
    for (int round = 0; round < 50; ++round) {
        mem_file file = make_mem_file(std::string(10000, 'x'));
        mem_file a = file, b = file;
        // With file reset, the copies moved into the two threads are the last owners, and which
        // one frees the blocks depends on timing; the 50 rounds vary it.
        file = mem_file();
        std::thread ta([f = std::move(a)]() mutable { EXPECT_EQ(f.size(), 10000u); });
        std::thread tb([f = std::move(b)]() mutable { EXPECT_EQ(read_all(f).size(), 10000u); });
        ta.join();
        tb.join();
    }
}

TEST(MemFileDeathTest, MisuseEndsTheProgram)
{
    // The threadsafe style runs the test binary anew for the child instead of going on from a
    // fork, which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mem_file file = make_mem_file("abc");
    EXPECT_DEATH(file.map(4), "assertion failed: off<=len");
    mutable_mem_file producer(true);
    EXPECT_DEATH(producer.commit(4049), "assertion failed: n<=ntail");
}

} // namespace
