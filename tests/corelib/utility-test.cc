/*
 * Checks the vorn helpers for hashing, hex and decimal text, names, sortable numbers, character
 * tables and file renaming, mostly by tables of input and expected result. Random inputs come from
 * generators with fixed seeds, so a failure can be repeated, and the digests are compared with
 * those of the sha256sum tool. Buffers and output variables are filled beforehand with marker
 * values, which shows what a call that fails or has nothing to do leaves alone. The file tests
 * share a fixture that gives each of them a directory of its own; runtime_error_of turns an
 * expected exception into text to compare, and set_mtime fixes the time from which a backup gets
 * its name.
 */
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/ascii-tables.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>

namespace {

// Gives the message of the std::runtime_error, or of a class derived from it, that f throws.
// Exceptions of other types pass through and fail the test in gtest. The text for a normal return
// must differ from the messages the tests expect.
std::string runtime_error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Sha256, MatchesSha256sum)
{
    vorn::test::temp_dir dir;
    const std::uint32_t seed = 1106;
    std::mt19937 gen(seed);
    // The lengths matter: nothing at all, less than one 64-byte block, and exactly 15625 blocks.
    // The random text added below has 1 to 5000 bytes of any value, zero bytes included.
    std::vector<std::string> texts = {"", "abc", std::string(1000000, 'a')};
    std::string random(gen() % 5000 + 1, '\0');
    for (auto& c : random)
        c = static_cast<char>(gen());
    texts.push_back(random);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto file = dir.write("t" + std::to_string(i), texts[i]);
        // sha256sum prints the 64 hex digits and then the file name, which is cut off here.
        std::string expect = vorn::test::tool_output("sha256sum", {file}).substr(0, 64);
        EXPECT_EQ(vorn::calculate_sha256(texts[i]), expect) << "text " << i << " seed " << seed;
    }
    EXPECT_EQ(vorn::calculate_sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HexText, DumpAndParse)
{
    const unsigned char bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    // Two digits for each of the four bytes and one place for the end. The array starts zeroed, so
    // the comparison finds an end whether or not the call writes one.
    char out[9] = {};
    vorn::dump_binary(out, bytes, 4);
    EXPECT_STREQ(out, "01ab00ff");
    char untouched[3] = "xy";
    // With a count of zero or below nothing is written, not even a terminator: that would turn
    // "xy" into an empty string.
    vorn::dump_binary(untouched, bytes, 0);
    vorn::dump_binary(untouched, bytes, -1);
    EXPECT_STREQ(untouched, "xy");

    unsigned char back[4] = {};
    // Parsing takes digits of either case, even mixed within one byte, while dumping gives lower
    // case.
    EXPECT_TRUE(vorn::parse_binary(back, "01AB00fF", 4));
    EXPECT_EQ(std::vector<unsigned char>(back, back + 4),
              std::vector<unsigned char>(bytes, bytes + 4));
    unsigned char partial[2] = {0x55, 0x55};
    // The bad digit stands in turn in the second half of the first byte, in a later byte, and in
    // the first half of a byte. The bytes before it are already stored when the call fails, so a
    // caller cannot count on the old contents.
    EXPECT_FALSE(vorn::parse_binary(partial, "0g", 1));
    EXPECT_FALSE(vorn::parse_binary(partial, "7f0g", 2));
    EXPECT_EQ(partial[0], 0x7f); // written before the bad digit
    EXPECT_FALSE(vorn::parse_binary(partial, "g0", 1));
}

TEST(CheckName, Table)
{
    // A null result means the name is good; otherwise the text names the first rule found broken.
    // Rows that break two rules fix the order: "1a." and "a.." report the last character, "1..a"
    // the dots. EXPECT_STREQ takes two null pointers as equal, so good and bad names go through
    // the same check.
    const std::pair<const char*, const char*> rows[] = {
        {"a", nullptr},
        {"alice.b2", nullptr},
        {"A1.b.C", nullptr},
        {"", "empty"},
        {"1", "first char not in [A-Za-z]"},
        {".", "first char not in [A-Za-z]"},
        {"a.", "last char not in [0-9A-Za-z]"},
        {"a..b", "consecutive dots"},
        {"a-b", "char not in [.0-9A-Za-z]"},
        {"a b", "char not in [.0-9A-Za-z]"},
        {"1..a", "consecutive dots"}, // inner bytes are examined before the first
        {"a..", "last char not in [0-9A-Za-z]"},
        {"1a.", "last char not in [0-9A-Za-z]"},
        {"\xC3\xA9t\xC3\xA9", "char not in [.0-9A-Za-z]"},
    };
    for (auto [name, expect] : rows) {
        const char* got = vorn::check_name(name, static_cast<int>(std::strlen(name)));
        EXPECT_STREQ(got, expect) << '"' << name << '"';
    }
    // A negative length counts as empty, whatever the text holds.
    EXPECT_STREQ(vorn::check_name("abc", -1), "empty");
}

TEST(ToStringLex, FormsAndOrder)
{
    // The letter stands for the number of digits, A for one up to J for ten, so that comparing the
    // strings compares the numbers. Without it "10" would sort before "9"; with it "A9" comes
    // before "B10".
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0, "A0"},   {9, "A9"},     {10, "B10"},
        {99, "B99"}, {100, "C100"}, {4294967295u, "J4294967295"}};
    char buf[32];
    for (auto [value, text] : rows) {
        EXPECT_EQ(vorn::to_string_lex(buf, value), text);
        EXPECT_EQ(buf[std::strlen(text)], '\0');
    }
    const std::uint32_t seed = 20240;
    std::mt19937 gen(seed);
    for (int i = 0; i < 100000; ++i) {
        // The random shift of 0 to 31 bits spreads the values over all digit counts. Unshifted,
        // about three quarters of them would have ten digits and hardly any pair would differ in
        // length. Large shifts leave tiny values, so equal pairs turn up as well.
        std::uint32_t a = static_cast<std::uint32_t>(gen()) >> (gen() % 32);
        std::uint32_t b = static_cast<std::uint32_t>(gen()) >> (gen() % 32);
        char ba[32], bb[32];
        std::string sa(vorn::to_string_lex(ba, a)), sb(vorn::to_string_lex(bb, b));
        ASSERT_EQ(a < b, sa < sb) << a << " " << b << " seed " << seed;
        ASSERT_EQ(a == b, sa == sb);
    }
}

TEST(AsciiTables, AlphabetAndClasses)
{
    const auto& t = vorn::AsciiTables::_tables;
    std::set<char> seen;
    for (int i = 0; i < 64; ++i) {
        char c = t.symbols[i];
        // The two tables must be inverse to each other: the symbol at place i maps back to i.
        EXPECT_EQ(t.chars[static_cast<unsigned char>(c)].symbol, i);
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 64u);
    int symbols = 0;
    for (int c = 0; c < 256; ++c) {
        // 26 + 26 letters, 10 digits and the two signs make up the 64 symbols; every other byte
        // must hold the none mark.
        bool expected = std::isalnum(c) || c == '-' || c == '+';
        EXPECT_EQ(t.chars[c].symbol != vorn::AsciiTables::none, expected) << c;
        symbols += t.chars[c].symbol != vorn::AsciiTables::none;
        int hex = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : 255;
        EXPECT_EQ(t.chars[c].hex, hex) << c;
        // Classes are 0 for letters, 1 for digits, 2 for the dot and 255 for the rest.
        int cls = std::isalpha(c) ? 0 : std::isdigit(c) ? 1 : c == '.' ? 2 : 255;
        EXPECT_EQ(t.chars[c].cls, cls) << c;
    }
    EXPECT_EQ(symbols, 64);
    // The messages are found by position, so these samples notice an entry put in or taken out
    // before them.
    EXPECT_STREQ(vorn::Parser_PRIV::ErrorStrs::_error_strs[0], "");
    EXPECT_STREQ(vorn::Parser_PRIV::ErrorStrs::_error_strs[5], "start with non-letter");
    EXPECT_STREQ(vorn::Parser_PRIV::ErrorStrs::_error_strs[7], "end with dot");
}

// Digits are read while they last; the edges of each width are in range, one past them is
// not, however many digits follow; a '-' leaves only "-0" in range, and never wraps.
TEST(ReadDecimal, WidthsSignsAndEdges)
{
    using vorn::decimal;
    // One text is read at three widths, each with its own expected result. The value and the end
    // are shared, because every width that can hold the number must read it alike; where all three
    // fail they are unused and set to 0.
    struct row {
        std::string_view text;
        decimal r8, r32, r64;
        std::uint64_t value; // when ok
        std::size_t end;     // pos after an ok read (it starts at 1, past a leading 'x')
    };
    // The row with 20 leading zeros has more digits than any 64-bit number, yet reads as 255: the
    // value decides, not the length. Its read starts at 1, takes 23 digits and stops at 24, on the
    // colon. A lone '-' is none rather than out_of_range, since no digit follows it.
    const row rows[] = {
        {"x0", decimal::ok, decimal::ok, decimal::ok, 0, 2},
        {"x255 ", decimal::ok, decimal::ok, decimal::ok, 255, 4},
        {"x256", decimal::out_of_range, decimal::ok, decimal::ok, 256, 4},
        {"x00000000000000000000255:", decimal::ok, decimal::ok, decimal::ok, 255, 24},
        {"x4294967295", decimal::out_of_range, decimal::ok, decimal::ok, 4294967295u, 11},
        {"x4294967296", decimal::out_of_range, decimal::out_of_range, decimal::ok, 4294967296u, 11},
        {"x18446744073709551615", decimal::out_of_range, decimal::out_of_range, decimal::ok,
         18446744073709551615u, 21},
        {"x18446744073709551616", decimal::out_of_range, decimal::out_of_range,
         decimal::out_of_range, 0, 0},
        {"x99999999999999999999999", decimal::out_of_range, decimal::out_of_range,
         decimal::out_of_range, 0, 0},
        {"x-0", decimal::ok, decimal::ok, decimal::ok, 0, 3},
        {"x-1", decimal::out_of_range, decimal::out_of_range, decimal::out_of_range, 0, 0},
        {"x-", decimal::none, decimal::none, decimal::none, 0, 0},
        {"x", decimal::none, decimal::none, decimal::none, 0, 0},
        {"x a", decimal::none, decimal::none, decimal::none, 0, 0},
        {"x+1", decimal::none, decimal::none, decimal::none, 0, 0},
        {"xa1", decimal::none, decimal::none, decimal::none, 0, 0},
    };
    // out is taken by value, so each call starts from a fresh 7. No row expects 7, so a read that
    // reports ok without storing anything is noticed too.
    auto check = [](const row& r, auto out, decimal want) {
        const auto before = out;
        std::size_t pos = 1;
        EXPECT_EQ(vorn::read_decimal(r.text, pos, out), want) << r.text << " " << sizeof(out);
        if (want == decimal::ok) {
            EXPECT_EQ(out, r.value) << r.text;
            EXPECT_EQ(pos, r.end) << r.text;
        } else {
            EXPECT_EQ(out, before) << r.text; // a failed read changes nothing
            EXPECT_EQ(pos, 1u) << r.text;
        }
    };
    for (const row& r : rows) {
        check(r, std::uint8_t{7}, r.r8);
        check(r, std::uint32_t{7}, r.r32);
        check(r, std::uint64_t{7}, r.r64);
    }
}

// A whole field: digits only, the value fitting; out is left alone otherwise.
TEST(ParseDecimal, WholeFieldOnly)
{
    // Stricter than read_decimal: "-0" and trailing characters are refused here. Leading zeros
    // still pass, and 65536 is the first value too large for the 16-bit target.
    const std::pair<std::string_view, bool> cases[] = {
        {"0", true},   {"65535", true}, {"0065535", true}, {"65536", false},
        {"", false},   {"-0", false},   {"+1", false},     {" 1", false},
        {"1 ", false}, {"12a", false},  {"1\n", false},
    };
    for (auto [text, ok] : cases) {
        std::uint16_t v = 9;
        EXPECT_EQ(vorn::parse_decimal(text, v), ok) << text;
        if (ok)
            EXPECT_EQ(v, std::stoul(std::string(text))) << text;
        else
            EXPECT_EQ(v, 9) << text;
    }
}

// gtest builds a new fixture object for each test, so every directory starts empty. The tests that
// count directory entries depend on that.
class FileUtility : public ::testing::Test {
protected:
    vorn::test::temp_dir dir;
};

TEST_F(FileUtility, TestFileCodes)
{
    auto file = dir.write("f", "x").string();
    auto missing = (dir / "missing").string();
    // A path that continues below a regular file makes stat fail with another error than a missing
    // name does. Both have to count as absent, not as a failure.
    auto through_file = file + "/below";
    std::string dirname = dir.path().string();
    EXPECT_TRUE(vorn::test_file('d', dirname.c_str()));
    EXPECT_FALSE(vorn::test_file('f', dirname.c_str()));
    EXPECT_TRUE(vorn::test_file('e', dirname.c_str()));
    EXPECT_TRUE(vorn::test_file('f', file.c_str()));
    EXPECT_FALSE(vorn::test_file('d', file.c_str()));
    // 'x' is not a known code, but for an absent path the answer is false before the code matters.
    // It is reported only for a path that exists, as checked below.
    for (char code : {'d', 'e', 'f', 'x'}) {
        EXPECT_FALSE(vorn::test_file(code, missing.c_str()));
        EXPECT_FALSE(vorn::test_file(code, through_file.c_str()));
    }
    EXPECT_EQ(runtime_error_of([&] { vorn::test_file('x', file.c_str()); }), "unknown code");
    // Longer than Linux allows for a name or a path, so stat fails for a reason that says nothing
    // about existence, and the call throws.
    std::string too_long(5000, 'a');
    EXPECT_EQ(runtime_error_of([&] { vorn::test_file('e', too_long.c_str()); }), "stat error");
}

TEST_F(FileUtility, UrlOfExistingPathsOnly)
{
    auto file = dir.write("a b", "x");
    // The path goes into the URL as it is; the space is not escaped.
    EXPECT_EQ(vorn::to_url_if_path(file.string()), "file://" + file.string());
    EXPECT_EQ(vorn::to_url_if_path((dir / "nothing").string()), "");
    EXPECT_EQ(vorn::to_url_if_path("https://example.org/x"), "");
    // A relative path is made absolute against the current directory.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(vorn::to_url_if_path("a b"), "file://" + (dir.path() / "a b").string());
    // The current directory belongs to the whole process, so it is put back before the temporary
    // one goes away and other tests run.
    std::filesystem::current_path(cwd);
}

void set_mtime(const std::filesystem::path& file, int year, int mon, int day, int h, int m, int s)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // The fields are local time, and -1 lets mktime find out whether daylight saving applies on
    // that date.
    tm.tm_isdst = -1;
    // The first entry is the access time, the second the modification time.
    timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(FileUtility, RenameKeepsDatedBackup)
{
    auto to = dir.write("accounts", "old");
    auto from = dir.write("accounts@new", "new");
    set_mtime(to, 2021, 3, 5, 14, 2, 9);
    struct stat before;
    ASSERT_EQ(stat(to.c_str(), &before), 0);
    EXPECT_EQ(vorn::rename_with_backup(from.c_str(), to.c_str()), 0);
    // The name carries the modification time of the replaced file, not the time of the rename:
    // 14:02:09 on 5 March 2021 gives @2021-03-05@140209.
    auto backup = dir / "accounts@2021-03-05@140209";
    EXPECT_EQ(vorn::test::read_file(to), "new");
    EXPECT_EQ(vorn::test::read_file(backup), "old");
    EXPECT_FALSE(std::filesystem::exists(from));
    struct stat after;
    ASSERT_EQ(stat(backup.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the old file itself, not a copy

    // Again within the same second: the backup is replaced.
    auto newer = dir.write("accounts@new", "newer");
    // The target is now the file that held "new", with a time of its own, so it needs the same
    // time again for the backup names to collide.
    set_mtime(to, 2021, 3, 5, 14, 2, 9);
    EXPECT_EQ(vorn::rename_with_backup(newer.c_str(), to.c_str()), 0);
    EXPECT_EQ(vorn::test::read_file(backup), "new");
    EXPECT_EQ(vorn::test::read_file(to), "newer");
}

TEST_F(FileUtility, RenameWithoutTargetOrSource)
{
    auto from = dir.write("projects@new", "p");
    auto to = dir / "projects";
    EXPECT_EQ(vorn::rename_with_backup(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(vorn::test::read_file(to), "p");
    // Nothing was there to back up, so the renamed file is the only entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Only the backup: the target moves to it.
    EXPECT_EQ(vorn::rename_with_backup(nullptr, to.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(to));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // The target is already gone: with no source given this is reported by -1, not by an
    // exception.
    EXPECT_EQ(vorn::rename_with_backup(nullptr, to.c_str()), -1);
}

TEST_F(FileUtility, FailedRenameLeavesTargetInPlace)
{
    auto to = dir.write("acl", "old");
    auto missing = dir / "acl@new";
    EXPECT_EQ(runtime_error_of([&] { vorn::rename_with_backup(missing.c_str(), to.c_str()); }),
              "rename(): No such file or directory");
    EXPECT_EQ(vorn::test::read_file(to), "old");
    // A single entry shows that the failed call leaves no backup behind either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(FileUtility, LongBackupNameIsCut)
{
    auto to = dir.write(std::string(250, 'n'), "old");
    auto from = dir.write("new", "new");
    EXPECT_EQ(vorn::rename_with_backup(from.c_str(), to.c_str()), 0);
    // The limit of 259 characters applies to the whole path, directory included. When the
    // directory part with its slash is longer than 9 characters, the cut falls inside the run of
    // n's and nothing of the date is left.
    std::string cut = to.string().substr(0, 259);
    EXPECT_EQ(vorn::test::read_file(cut), "old");
}

} // namespace
