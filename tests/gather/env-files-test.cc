/*
 * Exercises gather_env through real files in a temporary directory: what a first load creates,
 * which lines of the accounts, projects and ACL files are refused, and what a save leaves on disk.
 * The usual path is to write files by hand, load an environment, change it through handles or the
 * create calls, run a save pass and compare the bytes, often loading a second environment to read
 * them back. Handles opened before a save sit in short blocks or temporaries, so they have ended
 * when the pass runs. Loading also changes the working directory of the process, so paths in
 * results and messages are relative to the loaded directory.
 */
#include "gather/env.hh"
#include "gather/hashing.hh"
#include "vorn-test/hex.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cli.hh"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace vorn;

namespace {

// 32 hex digits are the full width of the 16-byte hash and secret columns. Cases about a wrong
// width or a wrong digit start from 31 digits instead.
const std::string zeros(32, '0');
// A newly created file holds this line, then an empty line, then the entries. The wording is
// compared byte for byte, so a change in the writer has to be matched here.
const std::string accounts_header = "# List of accounts:: name:tier:password-hash:gecos\n";
const std::string projects_header = "# List of projects:: name:stage:secret:description\n";

// A scratch data directory with an environment loaded from it.
class EnvFiles : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so files made by one test are not seen
    // by the next.
    test::temp_dir dir;

    std::string path(const std::string& name) const { return dir / name; }

    // The message of the exception a load of the directory throws, or "" when it loads.
    std::string load_error()
    {
        // A new environment for each call keeps entries of an earlier row out of the next load,
        // where they could show up as duplicates.
        gather_env env;
        try {
            env.load(dir.path().string());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        } catch (const CliErrorMsg& e) {
            // The prefix keeps this exception type apart from a std::exception with the same text,
            // so a row that expects a plain message also checks the type.
            return "cli: " + e.msg;
        }
    }

    // Runs the save thread's passes until none is pending, then the final one.
    static void save_all(gather_env& env)
    {
        // The stop request has to come first: it turns the next save_step into the final pass,
        // which returns false. Without the request the passes in these tests return true, meaning
        // that a save thread should go on.
        env.stop_saving();
        EXPECT_FALSE(env.save_step());
    }

    // Expected file texts are built with this, so its digits must have the same form as those the
    // writer puts out, which are lower-case ("ab" for 0xAB).
    static std::string hex_of(const gather_bytes16& b) { return test::hex(b.data(), b.size()); }
};

} // namespace

TEST_F(EnvFiles, FirstStartCreatesTheSpecifiedFiles)
{
    gather_env env;
    ::testing::internal::CaptureStderr();
    // The capture surrounds the load because that is when the place of the new password is
    // announced on stderr.
    env.load(dir.path().string());
    std::string err = ::testing::internal::GetCapturedStderr();

    for (const char* d : {"STATE", "REPO", "ACL", "DATA"})
        EXPECT_TRUE(std::filesystem::is_directory(path(d))) << d;
    // The root account exists in memory after the load, but neither table is written until a save
    // pass runs. The directories and the password file are made by the load itself.
    EXPECT_FALSE(std::filesystem::exists(path("accounts")));
    EXPECT_FALSE(std::filesystem::exists(path("projects")));

    // A fresh initial password, readable by the owner only, and where it is (not what it is).
    struct stat st;
    ASSERT_EQ(::stat(path("initial-password").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permission bits, so 0600
    // means read and write for the owner and nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pw = test::read_file(path("initial-password"));
    // 32 characters and a line end. These two checks must be fatal, since back() and pop_back() on
    // an empty string are undefined.
    ASSERT_EQ(pw.size(), 33u);
    ASSERT_EQ(pw.back(), '\n');
    pw.pop_back();
    EXPECT_NE(err.find("initial-password"), std::string::npos) << err;
    // The line end was removed from pw above, so this search also finds the password in the middle
    // of a printed line.
    EXPECT_EQ(err.find(pw), std::string::npos) << "password printed: " << err;

    {
        gather_env::account_reader root(env, "root");
        ASSERT_TRUE(root);
        EXPECT_EQ(root.tier(), 0u);
        EXPECT_EQ(root.gecos(), "Super Administrator");
        EXPECT_TRUE(root.check_password(pw));
        EXPECT_FALSE(root.check_password(""));
        // Dropping the first character gives a near miss, which shows that the whole password is
        // compared and not just its end.
        EXPECT_FALSE(root.check_password(pw.substr(1)));
    }
    save_all(env);
    // The hash column holds zeros even though the initial password was accepted above, so that
    // password is not recorded in the accounts file.
    EXPECT_EQ(test::read_file(path("accounts")),
              accounts_header + "\nroot:0:" + zeros + ":Super Administrator\n");
    EXPECT_EQ(test::read_file(path("projects")), projects_header + "\n");
    // The writer builds the new content under this name, so a leftover would mean that the last
    // step of replacing the old file did not happen.
    EXPECT_FALSE(std::filesystem::exists(path("accounts@new")));

    // A second start reads the files and rewrites nothing.
    auto before = std::filesystem::last_write_time(path("accounts"));
    gather_env again;
    again.load(dir.path().string());
    // Creating root on the first start counted as one change. Here root comes from the file, so
    // the counter stays at 0 and the pass below has nothing to write.
    EXPECT_EQ(again.accounts_version, 0);
    EXPECT_EQ(again.projects_saved_version, 0);
    EXPECT_TRUE(gather_env::account_reader(again, "root").check_password(pw));
    save_all(again);
    EXPECT_EQ(std::filesystem::last_write_time(path("accounts")), before);
    std::size_t files = 0;
    // is_regular_file() adds 1 or 0, so STATE, REPO, ACL and DATA do not count.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 3u); // accounts, projects, initial-password: no backup
}

TEST_F(EnvFiles, InitialPasswordIsASetting)
{
    // Set by the operator before the first start: kept, and only a trailing line end dropped.
    test::write_file(path("initial-password"), "chosen by admin\r\n");
    gather_env env;
    env.load(dir.path().string());
    // The line end is dropped from the password in memory, while the file keeps its bytes as the
    // operator wrote them.
    EXPECT_EQ(test::read_file(path("initial-password")), "chosen by admin\r\n");
    gather_env::account_reader root(env, "root");
    EXPECT_TRUE(root.check_password("chosen by admin"));
    // The carriage return belongs to the dropped line end "\r\n", so it is not part of the
    // password. The spaces inside the text are.
    EXPECT_FALSE(root.check_password("chosen by admin\r"));
}

TEST_F(EnvFiles, ZeroAccountWithoutInitialPasswordTakesNothing)
{
    // The file has no header line, which shows that a load does not require one.
    test::write_file(path("accounts"), "root:0:" + zeros + ":Super Administrator\n");
    gather_env env;
    env.load(dir.path().string());
    // The password file is made on a first start, not whenever it is absent: with an accounts file
    // present the load leaves it out.
    EXPECT_FALSE(std::filesystem::exists(path("initial-password")));
    gather_env::account_reader root(env, "root");
    // With no initial password there is nothing a zero entry could match, and the empty string
    // must not pass for that missing password.
    EXPECT_FALSE(root.check_password(""));
    EXPECT_FALSE(root.check_password("anything"));
}

TEST_F(EnvFiles, LoadErrors)
{
    {
        // This case catches CliErrorMsg directly, because the exception type is part of what is
        // checked. A std::exception would leave the test body and fail the test.
        gather_env env;
        try {
            env.load("");
            FAIL() << "loaded an empty directory name";
        } catch (const CliErrorMsg& e) {
            EXPECT_EQ(e.msg, "chdir(`'): No such file or directory");
        }
    }
    // A directory under the file's name exists but cannot be read as a file, which separates a
    // read failure from a file that is merely absent.
    std::filesystem::create_directory(path("accounts"));
    EXPECT_EQ(load_error(), "passwd file error");
    // A missing accounts file is no error, as the first start shows, so the next message can come
    // only from projects.
    std::filesystem::remove(path("accounts"));
    std::filesystem::create_directory(path("projects"));
    EXPECT_EQ(load_error(), "group file error");
}

TEST_F(EnvFiles, AccountLineErrors)
{
    // One digit short on purpose, so the text added after it picks the error. Nothing gives 31
    // digits and "aa" gives 33, both a wrong width; "g" gives the right 32 with one bad digit and
    // a different message.
    const std::string h = std::string(31, 'a');
    // Tiers are plain unsigned decimals of 32 bits: 4294967295 loads and 4294967296 fails, as do a
    // sign, a space and an empty column. The row with bob twice and a short second hash shows that
    // the width is checked before the name is looked up. An empty message means that the load
    // succeeds.
    struct row {
        std::string lines;
        std::string message;
    } rows[] = {
        {"bob:2:abc", "Too few fields: bob:2:abc"},
        {"bob:2:" + h + ":x", "Failed to parse salt-and-hash: bob:2:" + h + ":x"},
        {"bob:2:" + h + "aa:x", "Failed to parse salt-and-hash: bob:2:" + h + "aa:x"},
        {"bob:2:" + zeros + ":x\nbob:3:" + h + ":y",
         "Failed to parse salt-and-hash: bob:3:" + h + ":y"},
        {"bob:2:" + zeros + ":x\nbob:3:" + zeros + ":y", "Duplicated name: bob"},
        {"bob:2:" + h + "g:x", "Failed to parse passwd: bob:2:" + h + "g:x"},
        {"bob:+2:" + zeros + ":x", "Failed to parse tier: bob:+2:" + zeros + ":x"},
        {"bob::" + zeros + ":x", "Failed to parse tier: bob::" + zeros + ":x"},
        {"bob:-1:" + zeros + ":x", "Failed to parse tier: bob:-1:" + zeros + ":x"},
        {"bob:4294967296:" + zeros + ":x", "Failed to parse tier: bob:4294967296:" + zeros + ":x"},
        {"bob:2 :" + zeros + ":x", "Failed to parse tier: bob:2 :" + zeros + ":x"},
        {"bad name:2:" + zeros + ":x", "./accounts:2: invalid user name"},
        {"bob:2:" + zeros + ":Bob\r", "./accounts:2: gecos contains a control character"},
        {"bob:4294967295:" + zeros + ":Bob: the builder", ""},
    };
    for (const row& r : rows) {
        test::write_file(path("accounts"), "# kept\n" + r.lines + "\n");
        EXPECT_EQ(load_error(), r.message) << r.lines;
    }
    // A gecos with colons is taken whole; upper-case digits are read.
    test::write_file(path("accounts"),
                     "bob:4294967295:" + std::string(32, 'F') + ":Bob: the builder\n");
    gather_env env;
    env.load(dir.path().string());
    gather_env::account_reader bob(env, "bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob.tier(), 4294967295u);
    // Splitting stops after the third colon, so later colons stay in the last column.
    EXPECT_EQ(bob.gecos(), "Bob: the builder");
    // The first two digits "FF" become the byte 0xff, which shows that the text is decoded and not
    // stored as characters.
    EXPECT_EQ(env.accounts.at("bob").salt_hash[0], 0xff);
}

TEST_F(EnvFiles, ProjectLineErrors)
{
    // A valid accounts file leaves projects as the one possible source of an error.
    test::write_file(path("accounts"), "root:0:" + zeros + ":Root\n");
    const std::string h = std::string(31, 'a');
    // A secret of the wrong width reports "secret a" and a bad digit in one of the right width
    // reports "secret b". The last row loads stage 7, so a load does not limit stages to the 0 to
    // 4 that have commit tiers.
    struct row {
        std::string lines;
        std::string message;
    } rows[] = {
        {"p1:0", "Too few fields: p1:0"},
        {"p1:0:" + h + ":d", "Failed to parse secret a: p1:0:" + h + ":d"},
        {"p1:0:" + zeros + ":d\np1:1:" + zeros + ":e", "Duplicated name: p1"},
        {"p1:0:" + h + "z:d", "Failed to parse secret b: p1:0:" + h + "z:d"},
        {"p1:open:" + zeros + ":d", "Failed to parse tier: p1:open:" + zeros + ":d"},
        {"../etc:0:" + zeros + ":d", "./projects:1: invalid project name"},
        {"p1:0:" + zeros + ":d\x7f", "./projects:1: description contains a control character"},
        {"p1:7:" + zeros + ":a:b:c", ""},
    };
    for (const row& r : rows) {
        test::write_file(path("projects"), r.lines + "\n");
        EXPECT_EQ(load_error(), r.message) << r.lines;
    }
}

TEST_F(EnvFiles, RewriteKeepsEveryOtherLineAndMakesADatedBackup)
{
    const std::string ann = hex_of(hash_password("ann-pw"));
    // The text gathers what a careless rewrite would lose: comments at the start, middle and end,
    // an empty line, a colon in a gecos and a last line without a line end.
    const std::string original = "# accounts of the lab\n"
                                 "root:0:" +
                                 zeros +
                                 ":Super Administrator\n"
                                 "\n"
                                 "# staff\n"
                                 "ann:2:" +
                                 ann +
                                 ":Ann: Lee\n"
                                 "bob:3:" +
                                 zeros +
                                 ":Bob\n"
                                 "#end";
    test::write_file(path("accounts"), original);
    test::write_file(path("projects"), projects_header + "\np1:1:" + zeros + ":first\n");
    gather_env env;
    env.load(dir.path().string());
    // The backup is named after the modification time of the file it replaces, so a fixed time
    // gives a known name. It must be set after the file is written, since writing would set it to
    // the present.
    test::tool_output("touch", {"-d", "2021-03-05 14:02:09", path("accounts")});

    // A writer that changes nothing marks the file, but the pass writes nothing.
    {
        gather_env::account_writer w(env, "ann");
    }
    // True means that the save thread should go on, even when the pass had nothing to write. Had
    // this pass rewritten the file, the 2021 time would be gone and the backup name checked below
    // would differ.
    EXPECT_TRUE(env.save_step());
    EXPECT_EQ(test::read_file(path("accounts")), original);

    auto cara = hash_password("cara-pw");
    {
        gather_env::account_writer w(env, "bob");
        ASSERT_TRUE(w);
        w.set_tier(4);
    }
    {
        auto w = env.create_account("cara", cara, "Cara Diaz");
        ASSERT_TRUE(w);
    }
    // Both changes go out in one pass, so there is one backup and it holds the text from before
    // either of them.
    EXPECT_TRUE(env.save_step());
    std::string expect = original;
    expect.replace(expect.find("bob:3:"), 6, "bob:4:");
    // The leading line end closes "#end", which had none; otherwise the new entry would become
    // part of that comment. Tier 10 is what a new account starts with, since create_account takes
    // no tier.
    expect += "\ncara:10:" + hex_of(cara) + ":Cara Diaz\n";
    EXPECT_EQ(test::read_file(path("accounts")), expect);
    EXPECT_EQ(test::read_file(path("accounts@2021-03-05@140209")), original);
    EXPECT_FALSE(std::filesystem::exists(path("accounts@new")));

    // Read back: same entries and the stored hash still checks.
    gather_env again;
    again.load(dir.path().string());
    EXPECT_TRUE(gather_env::account_reader(again, "cara").check_password("cara-pw"));
    EXPECT_TRUE(gather_env::account_reader(again, "ann").check_password("ann-pw"));
    EXPECT_EQ(gather_env::account_reader(again, "bob").tier(), 4u);

    // Projects the same way: a changed stage and a new project at the end.
    test::tool_output("touch", {"-d", "2022-12-31 23:59:58", path("projects")});
    // Taken before the change, because the backup must hold exactly these bytes.
    std::string projects_before = test::read_file(path("projects"));
    gather_bytes16 secret{};
    // The first byte gives "ab" and the other 15 give 30 zeros, which makes up the 32 digits
    // expected in the file.
    secret[0] = 0xAB;
    {
        gather_env::project_writer w(env, "p1");
        w.set_stage(3);
    }
    {
        auto w = env.create_project("p2", secret, "second one");
    }
    // The change is left to the final pass this time, which must make a dated backup just as an
    // ordinary pass does.
    save_all(env);
    EXPECT_EQ(test::read_file(path("projects")), projects_header + "\np1:3:" + zeros +
                                                     ":first\np2:0:ab" + std::string(30, '0') +
                                                     ":second one\n");
    EXPECT_EQ(test::read_file(path("projects@2022-12-31@235958")), projects_before);
}

TEST_F(EnvFiles, AccessListLines)
{
    // A line is a user name, "@" with a threshold, or "*", which stands for threshold 99; a tier
    // may follow after a colon and is 0 when left out. Pairs come out ordered by threshold, and
    // equal thresholds keep their order in the text: "@99:99", "*:2", "@2:3" gives
    // (2,3)(99,99)(99,2). For a repeated user the last line counts.
    struct row {
        const char* text;
        const char* result; // users and pairs, or the error
    } rows[] = {
        {"*", "(99,0)"},
        {"*:5", "(99,5)"},
        {"*x", "invalid sep"},
        {"*:", "Invalid argument"},
        {"*:5x", "extra chars"},
        {"@3", "(3,0)"},
        {"@3:2", "(3,2)"},
        {"@", "Invalid argument"},
        {"@x", "Invalid argument"},
        {"@3-2", "invalid sep"},
        {"@3:2:", "extra chars"},
        {"@4294967296", "Numerical result out of range"},
        {"ann", "ann=0"},
        {"ann.lee:4", "ann.lee=4"},
        {"ann.", "username invalid: end with dot"},
        {"a..b", "username invalid: consecutive dots"},
        {"1ann", "username invalid: start with non-letter"},
        {"ann-x", "invalid sep"},
        {"ann:4 ", "extra chars"},
        {"# only a comment\n\n", "none"},
        {"@99:99\nann:1\n*:2\n@2:3\n\n#x\n", "ann=1 (2,3)(99,99)(99,2)"},
        {"ann:1\nann:3", "ann=3"},
    };
    for (const row& r : rows) {
        std::istringstream in(r.text);
        std::string got;
        try {
            auto list = read_acl(in);
            // Text with no entries gives a null list rather than an empty one, so callers have to
            // test the pointer before using it.
            if (!list) {
                got = "none";
            } else {
                for (const auto& [u, t] : list->users)
                    got += u + "=" + std::to_string(t) + " ";
                for (auto [th, t] : list->pairs)
                    got += "(" + std::to_string(th) + "," + std::to_string(t) + ")";
                // A list with users and no pairs ends in the separating space, as in "ann=0 ".
                // Lists with pairs end in ")" and are left alone.
                if (!got.empty() && got.back() == ' ')
                    got.pop_back();
            }
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.result) << r.text;
    }
}

TEST_F(EnvFiles, AccessListsOfProjects)
{
    test::write_file(path("accounts"), "root:0:" + zeros + ":Root\n");
    test::write_file(path("projects"),
                     "open:1:" + zeros + ":\nlisted:1:" + zeros + ":\ncomments:1:" + zeros + ":\n");
    // The lists must be in place before the load, and this directory would otherwise first be made
    // by it.
    std::filesystem::create_directory(path("ACL"));
    test::write_file(path("ACL/listed"), "# who\nann:0\n@2:3\n*:99\n");
    test::write_file(path("ACL/comments"), "# nobody yet\n");
    gather_env env;
    env.load(dir.path().string());
    EXPECT_EQ(gather_env::project_reader(env, "open").acl(), nullptr);
    // A list file holding just comments counts the same as no list file at all.
    EXPECT_EQ(gather_env::project_reader(env, "comments").acl(), nullptr);
    gather_env::project_reader p(env, "listed");
    const gather_env::acl* acl = p.acl();
    ASSERT_NE(acl, nullptr);
    // A listed user is decided by name first. Otherwise the pair with the lowest threshold not
    // below the account tier decides: with (2,3) and (99,99), tier 1 gets 3, tier 3 passes over 2
    // and gets 99, and tier 100 is beyond both and gets 0.
    struct row {
        const char* user;
        std::uint32_t account_tier, granted;
    } rows[] = {
        {"ann", 3, 0},   // listed with 0: keeps the account tier despite the star line
        {"bob", 2, 3},   // annotator
        {"cid", 1, 3},   // admin
        {"dan", 3, 99},  // proofreader: refused
        {"eve", 10, 99}, // locked: the star line
        {"fay", 100, 0}, // above every threshold
    };
    for (const row& r : rows)
        EXPECT_EQ(acl->get_tier(r.user, r.account_tier), r.granted) << r.user;
    gather_env::acl none;
    EXPECT_EQ(none.get_tier("ann", 2), 0u);
}

TEST(EnvTables, CommitTiers)
{
    // The table is filled when the object is built, so no load and no directory are needed.
    gather_env env;
    // Rows: stages 0 to 4; columns: delta types 1025 to 1032; 0 where there is no entry.
    const std::uint32_t grid[5][8] = {
        {3, 3, 2, 1, 3, 3, 0, 1}, {3, 3, 2, 1, 3, 3, 0, 1}, {2, 3, 3, 1, 2, 3, 0, 1},
        {2, 2, 2, 1, 2, 2, 0, 1}, {1, 1, 1, 1, 1, 1, 0, 1},
    };
    for (std::uint32_t stage = 0; stage < 5; ++stage)
        for (std::uint16_t type = 1025; type <= 1032; ++type) {
            EXPECT_EQ(env.commit_tier(stage, type), grid[stage][type - 1025])
                << stage << " " << type;
            // A lookup of an absent entry also returns 0, so the count is what shows that type
            // 1031 has no entry rather than a stored 0.
            EXPECT_EQ(env.commit_tiers.count(gather_env::commit_tier_key(stage, type)),
                      type == 1031 ? 0u : 1u);
        }
    // 5 stages with 7 types each, as 1031 is left out. The lookups below must not add entries to
    // be correct, and they return 0 for an unknown stage or type.
    EXPECT_EQ(env.commit_tiers.size(), 35u);
    EXPECT_EQ(env.commit_tier(7, 1025), 0u);
    EXPECT_EQ(env.commit_tier(0, 1024), 0u);
    // The stage sits above the 16 bits of the type, so the two cannot overlap: stage 2 and type
    // 1027 give 131072 + 1027 = 132099.
    EXPECT_EQ(gather_env::commit_tier_key(2, 1027), (2ull << 16) | 1027);
}

TEST(EnvTables, PathBuilders)
{
    test::temp_dir dir;
    gather_env env;
    // The relative paths below land in the temporary directory because this load made it the
    // working directory. It also created DATA and STATE.
    env.load(dir.path().string());
    test::write_file("DATA/p1.catalog", "x");
    std::filesystem::create_directories("DATA/p1/sub");
    test::write_file("DATA/p1/sub/c.webm", "x");
    test::write_file("STATE/ann@p1.tmp", "x");

    EXPECT_EQ(env.repo_path("p1"), "./REPO/p1.repo");
    // With true the file must exist or the result is empty. With false the path is only built, as
    // for a file about to be written.
    EXPECT_EQ(env.catalog_path("p1", true), "./DATA/p1.catalog");
    EXPECT_EQ(env.catalog_path("p2", false), "./DATA/p2.catalog");
    EXPECT_EQ(env.catalog_path("p2", true), "");
    EXPECT_EQ(env.data_path("p1", "sub/c.webm", true), "./DATA/p1/sub/c.webm");
    EXPECT_EQ(env.data_path("p1", "sub/none", false), "./DATA/p1/sub/none");
    EXPECT_EQ(env.data_path("p1", "sub/none", true), "");
    EXPECT_EQ(env.state_path("ann", "p1"), "./STATE/ann@p1.tmp");
    EXPECT_EQ(env.state_path("bob", "p1"), "");

    // Every component is validated, whatever the caller checked.
    for (const char* project : {"", "..", "../DATA", "p1/..", "a/b", "p1\n", "x."}) {
        // Passing false leaves the name as the reason for an empty result, because a missing file
        // would still give a path.
        EXPECT_EQ(env.repo_path(project), "") << project;
        EXPECT_EQ(env.catalog_path(project, false), "") << project;
        EXPECT_EQ(env.data_path(project, "c.webm", false), "") << project;
        EXPECT_EQ(env.state_path("ann", project), "") << project;
    }
    // The last entry is given its length because a view made from the plain literal would end at
    // the zero byte and be just "c".
    const std::string_view files[] = {
        "",  "/etc/passwd", "..",     "../p2/c.webm", "sub/../../x",
        ".", "./c",         "sub//c", "sub/",         std::string_view("c\0x", 3)};
    for (std::string_view file : files)
        EXPECT_EQ(env.data_path("p1", file, false), "") << file;
    for (const char* user : {"", "../x", "a/b", "ann@p1", ".."})
        EXPECT_EQ(env.state_path(user, "p1"), "") << user;

    // A link inside the data directory counts as no file, wherever it points; the split form
    // names the directory each file must stay beneath.
    std::filesystem::create_symlink("p1.catalog", "DATA/p3.catalog");
    // The targets are relative to the directory of the link and all exist, so a plain existence
    // test would follow them and succeed. They cover a linked file, a linked project directory and
    // a linked directory further down.
    std::filesystem::create_symlink("p1", "DATA/p3");
    std::filesystem::create_symlink("sub", "DATA/p1/lsub");
    std::filesystem::create_symlink("ann@p1.tmp", "STATE/bob@p1.tmp");
    EXPECT_EQ(env.catalog_path("p3", true), "");
    EXPECT_EQ(env.catalog_path("p3", false), "./DATA/p3.catalog");
    EXPECT_EQ(env.data_path("p3", "sub/c.webm", true), "");
    EXPECT_EQ(env.data_path("p1", "lsub/c.webm", true), "");
    EXPECT_EQ(env.state_path("bob", "p1"), "");
    auto f = env.data_file("p1", "sub/c.webm");
    // The root stops above the project, so the project directory is itself part of what is checked
    // for links, as the p3 case needs.
    EXPECT_EQ(f.root, "./DATA");
    EXPECT_EQ(f.rel, "p1/sub/c.webm");
    EXPECT_EQ(env.state_file("ann", "p1").path(), "./STATE/ann@p1.tmp");
    EXPECT_FALSE(env.catalog_file("../x"));
}

TEST(EnvTables, DocumentRoot)
{
    test::temp_dir dir;
    std::filesystem::create_directories(dir.path() / "build/bin");
    std::string bin = (dir.path() / "build/bin").string();
    EXPECT_EQ(gather_env::find_docroot("/opt/vorn/share", bin), "/opt/vorn/share/vorn/docroot");
    // With no prefix and no source-dir file beside bin, the directory of the binary is the answer.
    EXPECT_EQ(gather_env::find_docroot("", bin), bin);
    test::write_file(dir / "build/source-dir", "");
    // An empty source-dir file counts as none, so the result must not become a path built from an
    // empty first line.
    EXPECT_EQ(gather_env::find_docroot("", bin), bin);
    test::write_file(dir / "build/source-dir", "/src/vorn/source\nignored\n");
    // Just the first line is used. The named directory is not made here, as the result is built
    // from the text alone.
    EXPECT_EQ(gather_env::find_docroot("", bin), "/src/vorn/source/gather/docroot");
}

TEST_F(EnvFiles, HandlesAndCounters)
{
    gather_env env;
    env.load(dir.path().string());
    auto flags = [&] {
        // dirty_flags is shared with the save thread and read under save_mutex; the copy is
        // returned before the lock is released.
        std::lock_guard lock(env.save_mutex);
        return env.dirty_flags;
    };
    auto ann = hash_password("ann-pw");
    EXPECT_TRUE(env.create_account("ann", ann, "Ann"));
    // Creating root during the load was change 1 and ann is change 2.
    EXPECT_EQ(env.accounts_version, 2);
    EXPECT_EQ(env.accounts.at("ann").line, 3); // header, root, ann
    EXPECT_EQ(env.accounts.at("ann").tier, 10u);
    EXPECT_TRUE(env.save_step());
    // Fatal, because the checks below that nothing gets marked mean something only when the flags
    // start at zero.
    ASSERT_EQ(flags(), 0u);

    // Existing names and unknown names: nothing changes, nothing is marked.
    EXPECT_FALSE(env.create_account("ann", ann, "Other"));
    EXPECT_FALSE(gather_env::account_writer(env, "nobody"));
    EXPECT_FALSE(gather_env::project_writer(env, "nothing"));
    EXPECT_EQ(env.accounts_version, 2);
    EXPECT_EQ(flags(), 0u);

    // Texts and names that could break a line are refused before anything changes.
    auto refused = [](auto fn) {
        // An empty result means that nothing was thrown. Other exception types are not caught here
        // and fail the test.
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Written as it stands, this text would become a second line that the next load reads as an
    // entry for root.
    EXPECT_EQ(refused([&] { env.create_account("cid", ann, "Cid\nroot:0:x:y"); }),
              "Gecos contains a control character.");
    EXPECT_EQ(refused([&] { env.create_account("cid:0", ann, "Cid"); }),
              "Username contains invalid characters.");
    EXPECT_EQ(refused([&] { env.create_project("../p", ann, ""); }),
              "Illegal project name: char not in [.0-9A-Za-z]");
    EXPECT_EQ(refused([&] { env.create_project("p1", ann, "a\rb"); }),
              "Description contains a control character.");
    EXPECT_EQ(env.accounts.count("cid"), 0u);
    EXPECT_EQ(flags(), 0u);

    // Passwords: a caller may not change a more privileged account.
    auto other = hash_password("other");
    {
        // A smaller tier is more privileged and root has 0, so a caller with tier 1 is refused and
        // one with an equal tier is allowed. The refused call must leave the counter alone.
        gather_env::account_writer root(env, "root");
        EXPECT_EQ(refused([&] { root.set_password(1, other); }), "Permission denied.");
        EXPECT_EQ(env.accounts_version, 2);
        root.set_password(0, other);
        EXPECT_EQ(env.accounts_version, 3);
    }
    EXPECT_TRUE(gather_env::account_reader(env, "root").check_password("other"));
    {
        gather_env::account_writer w(env, "ann");
        w.set_password(2, other); // ann (10) is less privileged than an annotator
    }

    // Descriptions: empty over empty counts nothing, the same text again counts once.
    ASSERT_TRUE(env.create_project("p1", ann, ""));
    // The counter is compared with this value, so the test does not depend on how many changes
    // came before.
    std::int64_t v = env.projects_version;
    {
        gather_env::project_writer w(env, "p1");
        w.set_description("");
        EXPECT_EQ(env.projects_version, v);
        w.set_description("text");
        w.set_description("text");
        // The two calls with "text" add one each, although the second leaves the text as it was.
        EXPECT_EQ(env.projects_version, v + 2);
        EXPECT_EQ(refused([&] { w.set_description("bad\x1b"); }),
                  "Description contains a control character.");
    }
    gather_env::project_reader p(env, "p1");
    EXPECT_EQ(p.description(), "text");
    EXPECT_EQ(p.secret_hex(), hex_of(ann));
    EXPECT_EQ(p.stage(), 0u);
}

TEST_F(EnvFiles, LoginCheck)
{
    gather_env env;
    env.load(dir.path().string());
    ASSERT_TRUE(env.create_account("ann", hash_password("ann-pw"), "Ann"));
    gather_env::login_match right = env.check_login("ann", "ann-pw");
    EXPECT_TRUE(right.ok);
    EXPECT_EQ(right.tier, 10u);
    EXPECT_EQ(right.gecos, "Ann");
    // A wrong password and an unknown name look alike and carry nothing of the account.
    for (const auto& [name, pw] : {std::pair{"ann", "ann-px"}, std::pair{"bob", "ann-pw"}}) {
        // The first pair has a known name with a wrong password, the second an unknown name with a
        // password that is right for ann. Both must give the same tier 99 and empty gecos.
        gather_env::login_match m = env.check_login(name, pw);
        EXPECT_FALSE(m.ok) << name;
        EXPECT_EQ(m.tier, 99u) << name;
        EXPECT_EQ(m.gecos, "") << name;
    }
}

// A change that must be on disk before it is acknowledged: written at once, or undone while no
// other write can slip in, leaving the file as it was.
TEST_F(EnvFiles, SaveNowWritesOrUndoes)
{
    gather_env env;
    env.load(dir.path().string());
    auto h = hash_password("pw-pw");
    ASSERT_TRUE(env.create_account("ann", h, "Ann"));
    // The callback is the undo step and must not run after a good write. ADD_FAILURE records a
    // failure without leaving the callback.
    env.save_accounts_now([] { ADD_FAILURE() << "undo after a good write"; });
    const std::string before = test::read_file(path("accounts"));
    EXPECT_NE(before.find("\nann:10:"), std::string::npos);

    // A directory where the new file should be opened makes the write fail, while the existing
    // accounts file stays readable.
    std::filesystem::create_directory(path("accounts@new"));
    ASSERT_TRUE(env.create_account("bob", h, "Bob"));
    ASSERT_TRUE(env.create_account("cid", h, "Cid"));
    // The undo removes bob alone, so cid remains in memory as an unsaved change. The error still
    // reaches the caller after the undo has run.
    EXPECT_THROW(env.save_accounts_now([&] { env.remove_account("bob"); }), std::runtime_error);
    EXPECT_EQ(test::read_file(path("accounts")), before);
    EXPECT_EQ(env.accounts.count("bob"), 0u);
    // The gap bob left is closed: cid moves up, the next account takes the end.
    EXPECT_EQ(env.accounts.at("cid").line, 4);
    ASSERT_TRUE(env.create_account("dan", h, "Dan"));
    EXPECT_EQ(env.accounts.at("dan").line, 5);

    std::filesystem::remove(path("accounts@new"));
    env.save_accounts_now([] { ADD_FAILURE() << "undo after a good write"; });
    std::string after = test::read_file(path("accounts"));
    EXPECT_EQ(after.find("bob"), std::string::npos);
    // The search spans two lines to show that cid and dan are neighbours in the file, with no
    // empty line where bob had been.
    EXPECT_NE(after.find("\ncid:10:" + hex_of(h) + ":Cid\ndan:10:"), std::string::npos) << after;

    // Projects the same way.
    ASSERT_TRUE(env.create_project("p1", h, ""));
    std::filesystem::create_directory(path("projects@new"));
    EXPECT_THROW(env.save_projects_now([&] { env.remove_project("p1"); }), std::runtime_error);
    // Saving accounts writes the accounts table alone, so projects has had no good write in this
    // test and the failed one must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(path("projects")));
    EXPECT_FALSE(gather_env::project_reader(env, "p1"));
}
