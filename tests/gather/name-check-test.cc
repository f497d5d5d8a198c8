/*
 * Runs names, text fields and entity tags through tables of inputs with their exact answers. The
 * refusal helper turns a throwing check into a string, so accepted and refused names share one
 * table, with an empty message for accepted. Each name also goes through the check's yes-or-no
 * twin, which has to agree. Tags are first tested as plain numbers, then on real file times
 * against the standard library's reading.
 */
#include "gather/etag.hh"
#include "gather/name-check.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vorn;

namespace {

// The message the check throws, or "" when it accepts the name.
template <typename F>
std::string refusal(F check, std::string_view name)
{
    try {
        check(name);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

} // namespace

// Rows that break two rules fix which one is reported: "a.-b" has a bad character, yet the dot
// before it decides the message.
TEST(NameCheck, Usernames)
{
    struct row {
        std::string_view name;
        const char* message;
    } rows[] = {
        {"a", ""},
        {"Ann.Lee2", ""},
        {"b0b", ""},
        {"", "Username invalid: empty"},
        {"1ab", "Username invalid: start with non-letter"},
        {".ab", "Username invalid: start with non-letter"},
        {"a..b", "Username invalid: consecutive dots"},
        {"a.-b", "Username invalid: end with dot"},
        {"ab.", "Username invalid: end with dot"},
        {"a-b", "Username contains invalid characters."},
        {"a:b", "Username contains invalid characters."},
        {"a/b", "Username contains invalid characters."},
        {"a\nb", "Username contains invalid characters."},
        {"\xc3\xa9t\xc3\xa9", "Username invalid: start with non-letter"},
        {"t\xc3\xa9", "Username contains invalid characters."},
    };
    for (const row& r : rows) {
        EXPECT_EQ(refusal(check_username, r.name), r.message) << r.name;
        EXPECT_EQ(valid_username(r.name), *r.message == '\0') << r.name;
    }
    EXPECT_EQ(check_username("ann"), 3u);
}

// The order of the rules shows where several are broken: ".." is refused for its last character
// and "1..a" for its dots, though both also start wrongly.
TEST(NameCheck, ProjectNames)
{
    struct row {
        std::string_view name;
        const char* message;
    } rows[] = {
        {"a", ""},
        {"mouse.brain.7", ""},
        {"", "Illegal project name: empty"},
        {"1", "Illegal project name: first char not in [A-Za-z]"},
        {".", "Illegal project name: first char not in [A-Za-z]"},
        {"a.", "Illegal project name: last char not in [0-9A-Za-z]"},
        {"a..b", "Illegal project name: consecutive dots"},
        {"a/b", "Illegal project name: char not in [.0-9A-Za-z]"},
        {"..", "Illegal project name: last char not in [0-9A-Za-z]"},
        {"1..a", "Illegal project name: consecutive dots"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(refusal(check_project_name, r.name), r.message) << r.name;
        EXPECT_EQ(valid_project_name(r.name), *r.message == '\0') << r.name;
    }
}

TEST(NameCheck, ControlCharactersInTexts)
{
    // The explicit length 5 keeps the part from the NUL on; built from the literal alone, the view
    // would end at "nul" and hold no control character.
    const std::string_view bad_texts[] = {"a\nb", "\r",  "tab\there", std::string_view("nul\0x", 5),
                                          "\x7f", "\x1f"};
    for (std::string_view bad : bad_texts)
        EXPECT_TRUE(has_control_char(bad)) << bad;
    // Bytes from 0x80 up have to pass; where char is signed they are negative, so a plain
    // comparison with 0x20 would refuse them.
    const std::string_view good_texts[] = {"", "Super Administrator", "a:b:c",
                                           "Jos\xc3\xa9 \xe2\x80\x94 ~"};
    for (std::string_view good : good_texts)
        EXPECT_FALSE(has_control_char(good)) << good;
    EXPECT_EQ(refusal([](std::string_view t) { check_text_field(t, "Gecos"); }, "x\ny"),
              "Gecos contains a control character.");
}

// INT64_MIN gives the longest text, 19 digits, a sign and two quotes, 22 characters, and its
// absolute value does not fit in an int64_t.
TEST(Etag, FormatsQuotedMilliseconds)
{
    struct row {
        std::int64_t ms;
        const char* text;
    } rows[] = {{0, "\"0\""},
                {1, "\"1\""},
                {-1500, "\"-1500\""},
                {INT64_MIN, "\"-9223372036854775808\""},
                {INT64_MAX, "\"9223372036854775807\""}};
    for (const row& r : rows) {
        char buf[etag_buffer_size];
        std::size_t n = format_etag(buf, r.ms);
        EXPECT_EQ(std::string(buf, n), r.text);
    }
}

TEST(Etag, FollowsTheFileTime)
{
    test::temp_dir dir;
    char buf[etag_buffer_size] = {'#'};
    auto tag = [&](const std::string& p) {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        std::size_t n = make_etag(buf, st);
        EXPECT_GE(n, 3u);
        EXPECT_EQ(buf[0], '"');
        EXPECT_EQ(buf[n - 1], '"');
        return std::stoll(std::string(buf + 1, n - 2));
    };
    // The library's own reading of the file time, converted the same way.
    auto library_tag = [](const std::string& p) {
        auto t = std::filesystem::last_write_time(p).time_since_epoch();
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() / 1000000);
    };

    std::string a = dir / "a", b = dir / "b", c = dir / "c";
    test::write_file(a, "x");
    test::write_file(b, "y");
    test::write_file(c, "z");
    // Files 1.5 seconds apart, and one before 1970, set by an outside tool.
    test::tool_output("touch", {"-d", "2024-03-01 12:00:00.000", a});
    test::tool_output("touch", {"-d", "2024-03-01 12:00:01.500", b});
    test::tool_output("touch", {"-d", "1960-06-01 00:00:00.250", c});
    // touch reads the times in the local zone; the difference cancels the zone and the clock's
    // epoch, leaving 1.5 s as 1500 ms.
    EXPECT_EQ(tag(b) - tag(a), 1500);
    for (const std::string& p : {a, b, c})
        EXPECT_EQ(tag(p), library_tag(p)) << p;

    // A time the file clock cannot hold gives no tag.
    struct stat far {};
    // About 4.6e18 seconds, which in nanoseconds is far beyond 64 bits.
    far.st_mtim.tv_sec = INT64_MAX / 2;
    // Earlier tags left a quote here; the mark shows that a refused time leaves the start of the
    // buffer as it was.
    buf[0] = '#';
    EXPECT_EQ(make_etag(buf, far), 0u);
    EXPECT_EQ(buf[0], '#');
}
