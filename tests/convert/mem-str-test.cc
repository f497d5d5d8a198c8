// The text streams over memory files, checked against a std::string with the same operations
// drawn at random: reads small and large, getline, positions, putback across block borders,
// and writes small and large.
#include "convert/mem-str.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <system_error>

namespace {

using vorn::convert::mem_file_in;
using vorn::convert::mem_file_out;

// Text of lines of random length, so that lines cross the 4 KiB blocks of the file.
std::string random_text(std::mt19937& rng, std::size_t n)
{
    std::string s(n, ' ');
    for (auto& c : s)
        c = rng() % 40 == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
    return s;
}

TEST(MemStr, ReadsLikeAString)
{
    auto rng = vorn::test::seeded_rng();
    for (int round = 0; round < 20; ++round) {
        const std::string text = random_text(rng, 1 + rng() % 60000);
        mem_file_in in(vorn::test::make_mem_file(text, round % 2 == 0));
        std::size_t pos = 0;
        for (int step = 0; step < 200 && in; ++step) {
            ASSERT_EQ(static_cast<std::size_t>(in.tellg()), pos);
            switch (rng() % 5) {
            case 0: { // a read of any size, large ones bypassing the buffer
                std::size_t n = rng() % 2 ? rng() % 100 : 8192 + rng() % 20000;
                std::string got(n, '\0');
                in.read(got.data(), static_cast<std::streamsize>(n));
                std::size_t k = std::min(n, text.size() - pos);
                ASSERT_EQ(static_cast<std::size_t>(in.gcount()), k);
                ASSERT_EQ(got.substr(0, k), text.substr(pos, k));
                pos += k;
                if (k < n) {
                    ASSERT_TRUE(in.eof());
                    in.clear();
                }
                break;
            }
            case 1: { // a line
                std::string line;
                if (pos == text.size()) {
                    ASSERT_FALSE(std::getline(in, line));
                    in.clear();
                    break;
                }
                ASSERT_TRUE(std::getline(in, line));
                std::size_t end = text.find('\n', pos);
                ASSERT_EQ(line, text.substr(pos, end == std::string::npos ? end : end - pos));
                pos = end == std::string::npos ? text.size() : end + 1;
                if (end == std::string::npos)
                    in.clear();
                break;
            }
            case 2: // a position anywhere, or the very end
                pos = rng() % 4 ? rng() % (text.size() + 1) : text.size();
                ASSERT_TRUE(in.seekg(static_cast<std::streamoff>(pos)));
                break;
            case 3: // a seek onto a block border, a read, and putbacks across it
                if (text.size() > 4100) {
                    std::size_t border = 4096 * (1 + rng() % (text.size() / 4096));
                    border = std::min(border, text.size() - 1);
                    ASSERT_TRUE(in.seekg(static_cast<std::streamoff>(border)));
                    ASSERT_EQ(in.get(), text[border]);
                    for (int i = 0; i < 3; ++i)
                        ASSERT_TRUE(in.unget());
                    pos = border - 2;
                    ASSERT_EQ(in.peek(), text[pos]);
                }
                break;
            default: // one character
                if (pos < text.size()) {
                    ASSERT_EQ(in.get(), text[pos]);
                    ++pos;
                } else {
                    ASSERT_EQ(in.get(), EOF);
                    in.clear();
                }
            }
        }
        // At the size: the end of the file; beyond: EINVAL.
        ASSERT_TRUE(in.seekg(static_cast<std::streamoff>(text.size())));
        EXPECT_EQ(in.get(), EOF);
        in.clear();
        try {
            in.rdbuf()->pubseekpos(static_cast<std::streamoff>(text.size() + 1), std::ios::in);
            ADD_FAILURE() << "seek beyond the end";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EINVAL, std::generic_category()));
        }
    }
}

TEST(MemStr, WritesLikeAString)
{
    auto rng = vorn::test::seeded_rng();
    for (int round = 0; round < 10; ++round) {
        mem_file_out out;
        std::string expect;
        for (int step = 0; step < 100; ++step) {
            std::string piece = random_text(rng, rng() % 3 ? rng() % 50 : 8192 + rng() % 100000);
            switch (rng() % 3) {
            case 0:
                out << piece << step;
                expect += piece + std::to_string(step);
                break;
            case 1:
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                expect += piece;
                break;
            default:
                out.put('#');
                expect += '#';
            }
            ASSERT_EQ(static_cast<std::size_t>(out.tellp()), expect.size());
        }
        EXPECT_EQ(vorn::test::read_all(out.take("failed")), expect);
    }
}

} // namespace
