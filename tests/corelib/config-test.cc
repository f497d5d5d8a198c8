/*
 * Checks the reading of configuration files into a flat map from section.key to value, and the
 * parsers for a port, a server setting and a repository address. The fixture writes a text to a
 * fresh file in its temporary directory and passes the path to load_config, while the parsers get
 * their text directly. Table rows pair an input with its result, and failures are compared by the
 * text of the std::runtime_error.
 */
#include "vorn-test/temp-dir.hh"
#include "vorn/config.hh"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
protected:
    vorn::test::temp_dir dir;

    fs::path write(const std::string& text,
                   fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
    {
        // The name is new on each call, because a file left read-only by an earlier call might not
        // open for writing again.
        fs::path p = dir / ("f" + std::to_string(n++));
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the mode changes and the file is read. Binary mode keeps CR and LF as given.
        std::ofstream(p, std::ios::binary) << text;
        fs::permissions(p, perms);
        return p;
    }
    std::string error_of(const std::string& text)
    {
        try {
            vorn::load_config(write(text));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // Differs from the messages the tests expect, so a text that loads shows up as a mismatch.
        return "(no error)";
    }
    int n = 0;
};

TEST_F(ConfigFile, Entries)
{
    using map = vorn::config_map;
    // A line splits at its first '=', and spaces stay part of key and value. A section puts its
    // name and a dot before the keys that follow, [] goes back to no prefix, and text after the
    // ']' is ignored. Entries are told apart by the full key, so b.c and c under [b] are the same
    // one and the later value wins.
    struct row {
        const char* text;
        map expected;
    } rows[] = {
        {"", {}},
        {"k=v", {{"k", "v"}}}, // last line without a line end
        {"[a]\nx=1\n[]\ny=2\n", {{"a.x", "1"}, {"y", "2"}}},
        {"[a]junk\nx=1\n", {{"a.x", "1"}}},
        {"k=\n", {{"k", ""}}},
        {"=v\n", {{"", "v"}}},
        {"k=a=b\n", {{"k", "a=b"}}},
        {"k=1\nk=2\n", {{"k", "2"}}},
        {"b.c=1\n[b]\nc=2\n", {{"b.c", "2"}}},
        {"a = b\n", {{"a ", " b"}}},
        {"# comment\n\n[sec tion.x]\nk=v\n", {{"sec tion.x.k", "v"}}},
        // Files written on Windows: one CR before the LF goes, any other CR stays.
        {"[client]\r\nuser=me\r\nk=v\r\r\n", {{"client.user", "me"}, {"client.k", "v\r"}}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vorn::load_config(write(r.text)), r.expected) << r.text;
}

TEST_F(ConfigFile, ErrorsNameTheLineNotItsText)
{
    // The leading space keeps the second line from being a comment, and without an '=' it is no
    // entry either.
    EXPECT_EQ(error_of("k=1\n #x\n"), "Failed to parse: line 2");
    EXPECT_EQ(error_of("[a\n"), "Failed to parse: line 1");
    EXPECT_EQ(error_of("[client]\npassword secret\n"), "Failed to parse: line 2");
    // A missing file names the path in quoted form.
    fs::path missing = dir / "no\"such";
    try {
        vorn::load_config(missing.c_str());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The quoted form puts a backslash before the quote inside the name.
        std::string quoted = "\"" + dir.path().string() + "/no\\\"such\"";
        EXPECT_EQ(std::string(e.what()), "Failed to open: " + quoted);
    }
    // A directory opens but cannot be read.
    EXPECT_THROW(vorn::load_config(dir.path()), std::runtime_error);
}

TEST_F(ConfigFile, WarnsWhenOthersCanReadThePassword)
{
    const std::string text = "[client]\npassword=secret\n";
    struct row {
        fs::perms perms;
        bool warns;
    } rows[] = {
        {fs::perms::owner_read | fs::perms::owner_write, false},
        {fs::perms::owner_read | fs::perms::group_read, true},
        {fs::perms::owner_read | fs::perms::others_read, true},
    };
    for (const auto& r : rows) {
        fs::path p = write(text, r.perms);
        ::testing::internal::CaptureStderr();
        auto map = vorn::load_config(p);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(map.at("client.password"), "secret");
        // A warning has to come first on stderr; with nothing printed, find gives npos and the
        // left side is false.
        EXPECT_EQ(err.find("warning: ") == 0, r.warns) << err;
        EXPECT_EQ(err.find("secret"), std::string::npos);
    }
    // No password, no warning, whatever the mode.
    ::testing::internal::CaptureStderr();
    vorn::load_config(write("[client]\nuser=me\n", fs::perms::all));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ParsePort, Table)
{
    // Zero is out of range, also as 00000, while 65536 and the longer number count as invalid,
    // like text that is not all digits. Leading zeros do not mean octal: 0080 is 80.
    struct row {
        const char* text;
        int port; // -1: "invalid PORT", 0: "PORT out of range"
    } rows[] = {
        {"1", 1},     {"65535", 65535}, {"0080", 80}, {"0", 0},
        {"00000", 0}, {"65536", -1},    {"", -1},     {"+80", -1},
        {"80 ", -1},  {"8x", -1},       {"-1", -1},   {"99999999999999999999", -1},
    };
    for (const auto& r : rows) {
        std::string t = r.text;
        try {
            EXPECT_EQ(vorn::parse_port(t.data(), t.size()), r.port) << t;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.port < 0 ? "invalid PORT" : "PORT out of range") << t;
        }
    }
    // Only the given bytes count.
    EXPECT_EQ(vorn::parse_port("123", 2), 12);
}

// The "client.server" setting of the clients' configuration files.
TEST(ParseClientServer, Table)
{
    // The last colon separates host and port, so ::1:443 gives the host ::1.
    struct row {
        const char* text;
        const char* host;  // expected host; null: an error
        const char* error; // the error's text
    } rows[] = {
        {"gather.lab:8443", "gather.lab", ""},
        {"::1:443", "::1", ""},
        {"gather.lab", nullptr, "Failed to parse `client.server': gather.lab"},
        {":443", nullptr, "Failed to parse `client.server', empty HOST: :443"},
        {"gather.lab:", nullptr, "Failed to parse `client.server', empty PORT: gather.lab:"},
        {"gather.lab:0", nullptr, "PORT out of range"},
        {"gather.lab:x", nullptr, "invalid PORT"},
    };
    for (const auto& r : rows) {
        std::string host = "kept";
        std::uint16_t port = 7;
        try {
            vorn::parse_client_server(r.text, host, port);
            ASSERT_NE(r.host, nullptr) << r.text;
            EXPECT_EQ(host, r.host);
            EXPECT_EQ(port, std::string(r.text).ends_with("8443") ? 8443 : 443);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(r.host, nullptr) << r.text;
            EXPECT_STREQ(e.what(), r.error);
            // A setting that fails leaves both values as they were.
            EXPECT_EQ(host, "kept");
            EXPECT_EQ(port, 7);
        }
    }
}

TEST(ParseRepo, Table)
{
    // White space around the text is dropped, but a space inside it is an error. The first slash
    // starts the repository and the last colon the port. Parts left out keep the caller's value:
    // me@/proj changes only user and repo.
    struct row {
        const char* text;
        const char* error; // null: success
        const char* user;
        const char* host;
        uint16_t port;
        const char* repo;
    } rows[] = {
        {"  me@host:9000/proj  ", nullptr, "me", "host", 9000, "proj"},
        {"proj", nullptr, "U", "H", 7, "proj"},
        {"\t proj\r\n", nullptr, "U", "H", 7, "proj"},
        {"host:1/a/b", nullptr, "U", "host", 1, "a/b"},
        {"me@/proj", nullptr, "me", "H", 7, "proj"},
        {"h:1:2/p", nullptr, "U", "h:1", 2, "p"},
        {"[::1]:443/p", nullptr, "U", "[::1]", 443, "p"},
        {"", "empty REPO", "U", "H", 7, "R"},
        {"   ", "empty REPO", "U", "H", 7, "R"},
        {"h:1/", "empty REPO", "U", "H", 7, "R"},
        {"/p", "empty HOST:PORT", "U", "H", 7, "p"},
        {"@h:1/p", "empty USER", "U", "H", 7, "p"},
        {"h/p", "wrong HOST:PORT", "U", "H", 7, "p"},
        {"u:1@h/p", "wrong HOST:PORT", "u:1", "H", 7, "p"},
        {":1/p", "empty HOST", "U", "H", 7, "p"},
        {"u@:1/p", "empty HOST", "u", "H", 7, "p"},
        {"h:/p", "empty PORT", "U", "H", 7, "p"},
        {"a b/c", "invalid char", "U", "H", 7, "R"},
        {"h:0/p", "PORT out of range", "U", "h", 7, "p"},
        {"h:x/p", "invalid PORT", "U", "h", 7, "p"},
    };
    for (const auto& r : rows) {
        // Unlike parse_client_server, a failure keeps the parts already taken. For u:1@h/p the
        // repository becomes p and the user u:1, but h has no port, so host and port stay H and 7.
        std::string user = "U", host = "H", repo = "R";
        uint16_t port = 7;
        std::string error;
        try {
            vorn::parse_repo(r.text, user, host, port, repo);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // Checked outside the handler, so that the four outputs are compared for failing rows as
        // well.
        EXPECT_EQ(error, r.error ? r.error : "") << '"' << r.text << '"';
        EXPECT_EQ(user, r.user) << r.text;
        EXPECT_EQ(host, r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
        EXPECT_EQ(repo, r.repo) << r.text;
    }
}

} // namespace
