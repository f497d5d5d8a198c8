#include "vorn-test/seed.hh"
#include "vorn/varint.hh"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The decoder for numbers whose bytes are all at hand must agree with the byte-by-byte one on
// every complete input: the value, the bytes taken, and which inputs are too long for the width.
template <typename T>
void expect_agree(const std::string& bytes)
{
    const std::string padded = bytes + std::string(16, '\x80');
    T piecewise = 7, whole = 7;
    const char* p = padded.data();
    vorn::varint_state state;
    auto status = vorn::read_varint(p, p + bytes.size(), state, piecewise);
    ASSERT_NE(status, vorn::varint_status::more);
    const char* q = vorn::read_varint_whole(padded.data(), whole);
    if (status == vorn::varint_status::done) {
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(whole, piecewise);
        EXPECT_EQ(q, p);
    } else {
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(whole, 7u);
    }
}

template <typename T>
void check_width(std::mt19937& rng)
{
    const unsigned max = vorn::varint_max_bytes<T>;
    std::vector<std::string> cases{std::string(1, '\0'), "\x7f", "\x80\x01", "\xff\x7f"};
    // The largest value, one past it in the last group, and a continuation in the last byte.
    for (unsigned char last : {0x01, 0x03, 0x0f, 0x10, 0x7f, 0x80, 0xff}) {
        std::string s(max - 1, '\xff');
        s += static_cast<char>(last);
        cases.push_back(s);
    }
    cases.push_back(std::string(max, '\x80') + '\0');
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        unsigned n = 1 + rng() % (max + 1);
        for (unsigned k = 0; k + 1 < n; ++k)
            s += static_cast<char>(0x80 | (rng() & 0x7f));
        s += static_cast<char>(rng() & 0xff);
        cases.push_back(s);
    }
    for (auto s : cases) {
        // Inputs that end inside a number get their end.
        if ((static_cast<unsigned char>(s.back()) & 0x80) && s.size() <= max)
            s += '\0';
        SCOPED_TRACE(testing::PrintToString(s));
        expect_agree<T>(s);
    }
}

TEST(Varint, WholeNumberDecoderAgreesWithPiecewise)
{
    auto rng = vorn::test::seeded_rng();
    check_width<std::uint16_t>(rng);
    check_width<std::uint32_t>(rng);
    check_width<std::uint64_t>(rng);
}

} // namespace
