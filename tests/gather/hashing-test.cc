#include "gather/hashing.hh"
#include "vorn-test/hex.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn/ascii-tables.hh"

#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace vorn;

namespace {

// PBKDF2-HMAC-SHA-512 as Python's hashlib computes it, as hex.
std::string python_pbkdf2(const std::string& secret, const unsigned char* salt, std::size_t n,
                          int len)
{
    const std::string script =
        "import hashlib,sys; print(hashlib.pbkdf2_hmac('sha512', bytes.fromhex(sys.argv[1]), "
        "bytes.fromhex(sys.argv[2]), 2048, " +
        std::to_string(len) + ").hex())";
    const auto* secret_bytes = reinterpret_cast<const unsigned char*>(secret.data());
    std::string out = test::tool_output(
        "python3", {"-c", script, test::hex(secret_bytes, secret.size()), test::hex(salt, n)});
    return out.substr(0, out.find('\n'));
}

std::string random_text(std::mt19937& rng, std::size_t min_len)
{
    std::uniform_int_distribution<int> len(static_cast<int>(min_len), 24);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (char& c : s)
        c = static_cast<char>(byte(rng));
    return s;
}

} // namespace

TEST(Hashing, PasswordHashMatchesIndependentPbkdf2AndChecks)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    for (int i = 0; i < 4; ++i) {
        std::string pw = random_text(rng, 3);
        auto sh = hash_password(pw);
        EXPECT_EQ(test::hex(sh.data() + 4, 12), python_pbkdf2(pw, sh.data(), 4, 12));
        EXPECT_TRUE(verify_password(sh, pw, "initial"));
        EXPECT_FALSE(verify_password(sh, pw + "x", "initial"));
        auto broken = sh;
        broken[15] ^= 1;
        EXPECT_FALSE(verify_password(broken, pw, "initial"));
        broken = sh;
        broken[0] ^= 0x80; // another salt gives another key
        EXPECT_FALSE(verify_password(broken, pw, "initial"));
    }
    // Fresh salts: the same password hashes differently.
    EXPECT_NE(hash_password("abc"), hash_password("abc"));
}

TEST(Hashing, PasswordLengthLimit)
{
    try {
        hash_password("ab");
        FAIL() << "accepted a two-byte password";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Password too short. (>=3)");
    }
    EXPECT_TRUE(verify_password(hash_password("abc"), "abc", ""));
}

TEST(Hashing, ZeroMarkerTakesExactlyTheInitialPassword)
{
    gather_bytes16 zero{};
    EXPECT_TRUE(verify_password(zero, "s3cret-initial", "s3cret-initial"));
    for (const char* pw : {"", "s3cret-initia", "s3cret-initial ", "S3cret-initial", "x"})
        EXPECT_FALSE(verify_password(zero, pw, "s3cret-initial")) << pw;
    // Without an initial password such an account takes nothing, not even the empty one.
    EXPECT_FALSE(verify_password(zero, "", ""));
    EXPECT_FALSE(verify_password(zero, "anything", ""));
}

TEST(Hashing, SecretDateSaltIsBcd)
{
    struct row {
        int year, mon, mday;
        unsigned char b0, b1, b2;
    } rows[] = {
        {2025, 11, 23, 0x25, 0x0B, 0x23},
        {2031, 1, 9, 0x31, 0x01, 0x09},
        {2099, 12, 31, 0x99, 0x0C, 0x31},
        {2000, 10, 10, 0x00, 0x0A, 0x10},
    };
    for (const row& r : rows) {
        std::tm tm{};
        tm.tm_year = r.year - 1900;
        tm.tm_mon = r.mon - 1;
        tm.tm_mday = r.mday;
        auto s = secret_date_salt(tm);
        EXPECT_EQ(s[0], r.b0) << r.year;
        EXPECT_EQ(s[1], r.b1) << r.year;
        EXPECT_EQ(s[2], r.b2) << r.year;
    }
}

TEST(Hashing, SecretCarriesTodayAndMatchesIndependentPbkdf2)
{
    std::time_t now = std::time(nullptr);
    std::tm before{};
    localtime_r(&now, &before);
    auto secret = hash_secret("mouse.brain7");
    now = std::time(nullptr);
    std::tm after{};
    localtime_r(&now, &after);
    auto b = secret_date_salt(before), a = secret_date_salt(after);
    bool today = (secret[0] == b[0] && secret[1] == b[1] && secret[2] == b[2]) ||
                 (secret[0] == a[0] && secret[1] == a[1] && secret[2] == a[2]);
    EXPECT_TRUE(today);
    EXPECT_EQ(test::hex(secret.data() + 4, 12),
              python_pbkdf2("mouse.brain7", secret.data(), 4, 12));
    EXPECT_THROW(hash_secret("ab"), std::runtime_error);
}

TEST(Hashing, TokensAreFreshAndUseTheCoreAlphabet)
{
    std::string alphabet;
    for (unsigned v = 0; v < 64; ++v)
        alphabet += AsciiTables::_tables.symbols[v];
    ASSERT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 64u);

    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = make_token();
        ASSERT_EQ(t.size(), gather_token_len);
        for (char c : t)
            EXPECT_NE(alphabet.find(c), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Hashing, TokenTextMatchesIndependentBitPacking)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    std::string alphabet;
    for (unsigned v = 0; v < 64; ++v)
        alphabet += AsciiTables::_tables.symbols[v];
    std::array<unsigned char, 36> bytes;
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    // Python reads the bytes as one little-endian number: bit k of it is bit k%8 of byte k/8,
    // so 6-bit group j is (n >> 6j) & 63.
    std::string expect =
        test::tool_output("python3", {"-c",
                                      "import sys; n=int.from_bytes(bytes.fromhex(sys.argv[1]),"
                                      "'little'); a=sys.argv[2]; "
                                      "print(''.join(a[(n>>(6*j))&63] for j in range(48)))",
                                      test::hex(bytes.data(), bytes.size()), alphabet});
    EXPECT_EQ(encode_token(bytes) + "\n", expect);
}

TEST(Hashing, InitialPasswordIsFreshHex)
{
    std::string a = make_initial_password(), b = make_initial_password();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}
