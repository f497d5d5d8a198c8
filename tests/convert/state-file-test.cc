// The work directory's state file: cube names both ways, the readers of both forms on good and
// broken files, the header writers, the appender and the lock.
#include "convert/state-file.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cli.hh"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

using namespace vorn::convert;

// The tests here hold the text forms of the work directory from both sides: cube names are written
// and parsed back, and state files are written, read, appended to and locked. The reader tests
// start from this valid header and make broken files by appending lines or by cutting the text at
// a key with find and substr, so the order of the keys matters to them. read_text takes a text
// through a real file, since that reader works on a C stream, and hands back state, exception text
// and error output together. The plug-in reader takes a string stream and is called directly.
const std::string header = "sizes 40:32:20\nspp 1\nbps 16\ncubesizes 16:16:8\n"
                           "resolution 0.3:0.3:1\ndownsample 2:2:1\n" +
                           [] {
                               // One line per slice, 20 to match the third size. The pages go
                               // round 0 to 3, so slice 7 is page 7 % 4 = 3. One more file line
                               // makes the header corrupt, which a row of the reader table relies
                               // on.
                               std::string files;
                               for (int z = 0; z < 20; ++z)
                                   files += "file " + std::to_string(z % 4) + ":s.tif\n";
                               return files;
                           }();

// After a failure, state holds whatever the reader had filled in before it threw, so only error
// and err mean something then.
struct read_result {
    tiff_state state;
    std::string error; // empty: read
    std::string err;   // what the reader wrote on its error stream
};

// Turns the reader's exception into a value, so that a table can list good and broken texts alike.
// Only std::runtime_error is caught; another type would end the test that called.
read_result read_text(const std::string& text)
{
    vorn::test::temp_dir dir;
    auto path = dir.write("state", text);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    read_result r;
    std::ostringstream err;
    try {
        read_tiff_state(f, r.state, err);
    } catch (const std::runtime_error& e) {
        r.error = e.what();
    }
    std::fclose(f);
    // Taken on the failing path too: a cube off the grid prints its position before the reader
    // throws.
    r.err = err.str();
    return r;
}

TEST(JobName, NamesBothWays)
{
    // The id lists x, y, z, channel and kind, while the name puts z first: x 512, y 1024, z 256
    // become z00000256/y00001024.x00000512. Eight digits are a minimum width, so 4000000000 keeps
    // its ten.
    EXPECT_EQ(job_name({512, 1024, 256, 0, job_kind::cube}),
              "ch00webm/z00000256/y00001024.x00000512.webm");
    EXPECT_EQ(job_name({0, 0, 0, 0, job_kind::mip}), "ch00-mip.webm");
    EXPECT_EQ(job_name({0, 0, 0, 3, job_kind::avg}), "ch03-avg.webm");
    EXPECT_EQ(job_name({0, 0, 4000000000u, 0, job_kind::cube}),
              "ch00webm/z4000000000/y00000000.x00000000.webm");

    auto rng = vorn::test::seeded_rng();
    auto random_id = [&](std::uint32_t limit, std::uint32_t channels) {
        job_id id;
        id.kind = static_cast<job_kind>(rng() % 3);
        id.channel = static_cast<std::uint32_t>(rng() % channels);
        // Only cube names carry a position. A mip or avg id with a random position could not come
        // back equal from its name.
        if (id.kind == job_kind::cube) {
            id.x = static_cast<std::uint32_t>(rng() % limit);
            id.y = static_cast<std::uint32_t>(rng() % limit);
            id.z = static_cast<std::uint32_t>(rng() % limit);
        }
        return id;
    };
    for (int i = 0; i < 300; ++i) {
        // Even rounds stay below 1000 and exercise the zero padding; odd rounds range over nearly
        // all of 32 bits and mostly give numbers wider than the padding. Channels up to 999 do the
        // same for the two-digit channel field.
        job_id id = random_id(i % 2 ? 4294967295u : 1000u, 1000), back;
        const std::string name = job_name(id);
        ASSERT_TRUE(parse_job_name(name, back)) << name;
        EXPECT_EQ(back, id) << name;
    }
    // Every one-character change of a name is accepted exactly when the result is another name
    // in the written form (a number in its field width, or wider without a leading zero, within
    // 32 bits), as a pattern of the form tells independently.
    const std::regex form(
        R"(ch(\d{2,})(?:webm/z(\d{8,})/y(\d{8,})\.x(\d{8,})\.webm|-mip\.webm|-avg\.webm))");
    // The pattern settles the separators and the minimum widths; the loop adds what it cannot
    // express, the leading zeros and the 32-bit limit. It shares no code with parse_job_name, so
    // an error there cannot hide here.
    auto canonical = [&](const std::string& text) {
        std::smatch m;
        if (!std::regex_match(text, m, form))
            return false;
        for (std::size_t g = 1; g < m.size(); ++g) {
            // In mip and avg names the three position groups take no part in the match.
            if (!m[g].matched)
                continue;
            std::string n = m[g].str();
            std::size_t width = g == 1 ? 2 : 8;
            // For a position, 00000256 passes and 000000256 does not, as nine digits may not begin
            // with 0. 4294967295 passes and 4294967296 does not. The length test comes before
            // stoull, which throws on numbers beyond 64 bits.
            if ((n.size() > width && n[0] == '0') || n.size() > 10 || std::stoull(n) > 4294967295u)
                return false;
        }
        return true;
    };
    for (int i = 0; i < 60; ++i) {
        const std::string name = job_name(random_id(i % 2 ? 4294967295u : 1000u, 120));
        auto check = [&](const std::string& changed) {
            job_id other;
            bool ok = parse_job_name(changed, other);
            EXPECT_EQ(ok, canonical(changed)) << name << " -> " << changed;
            if (ok) {
                // An accepted name must print back unchanged, so no two spellings can stand for
                // one cube.
                EXPECT_EQ(job_name(other), changed);
            }
        };
        // k runs to name.size() inclusive so that characters are also inserted behind the last
        // one; deleting and replacing need a character at k and stop one earlier.
        for (std::size_t k = 0; k <= name.size(); ++k) {
            if (k < name.size())
                check(name.substr(0, k) + name.substr(k + 1));
            // Digits can lengthen a number or alter it into another valid one, while the
            // separators, letters, space and newline probe the fixed parts. A trailing newline
            // must be refused as well.
            for (char c : std::string("079a/.-xyz\n ")) {
                check(name.substr(0, k) + c + name.substr(k));
                if (k < name.size() && c != name[k]) {
                    std::string s = name;
                    s[k] = c;
                    check(s);
                }
            }
        }
    }
    // Names further than one change from a valid one: missing padding, an unknown kind, text
    // behind the end, and a second z where y belongs.
    for (const char* bad : {"", "ch00", "ch00webm/z256/y0.x0.webm", "ch00-max.webm",
                            "ch00-mip.webm.", "ch00webm/z00000000/y00000000.x00000000.webm/x1",
                            "ch00webm/z00000000/z00000000.x00000000.webm"}) {
        job_id id;
        EXPECT_FALSE(parse_job_name(bad, id)) << bad;
    }
}

TEST(StateFile, ReaderTable)
{
    const std::string cube0 = "ch00webm/z00000000/y00000000.x00000000.webm";
    const std::string cube1 = "ch00webm/z00000008/y00000016.x00000032.webm";
    // A fresh conversion: header only.
    auto fresh = read_text(header);
    ASSERT_EQ(fresh.error, "");
    EXPECT_EQ(fresh.state.sizes, (std::array<std::uint32_t, 3>{40, 32, 20}));
    EXPECT_EQ(fresh.state.spp, 1);
    EXPECT_EQ(fresh.state.bps, 16);
    EXPECT_EQ(fresh.state.resolution, (std::array<double, 3>{0.3, 0.3, 1}));
    // The sizes divided by the factors 2:2:1, so 40:32:20 gives 20:16:20.
    EXPECT_EQ(fresh.state.ds_sizes(), (std::array<std::uint32_t, 3>{20, 16, 20}));
    ASSERT_EQ(fresh.state.slices.size(), 20u);
    EXPECT_EQ(fresh.state.slices[7].page, 3u);
    EXPECT_EQ(fresh.state.slices[7].name, "s.tif");
    EXPECT_TRUE(fresh.state.log.needed.empty());
    EXPECT_TRUE(fresh.state.log.ready.empty());
    EXPECT_EQ(fresh.state.log.token, "");
    EXPECT_EQ(fresh.state.log.mip_count + fresh.state.log.avg_count, 0u);

    // The log is folded while it is read. cube1 is needed twice but listed once, in its first
    // place, and stays in needed although it is ready. A count without a suffix is a mip count,
    // and the last token replaces earlier ones.
    auto logged = read_text(header + "cube-needed " + cube1 + "\ncube-needed " + cube0 +
                            "\ncube-ready " + cube1 + "\ncube-needed " + cube1 +
                            "\ndownsample-ready 7\ndownsample-ready 9:avg\ntoken a b\n"
                            "token t2\n");
    ASSERT_EQ(logged.error, "");
    const auto& log = logged.state.log;
    ASSERT_EQ(log.needed.size(), 2u);
    EXPECT_EQ(job_name(log.needed[0]), cube1);
    EXPECT_EQ(job_name(log.needed[1]), cube0);
    ASSERT_EQ(log.ready.size(), 1u);
    EXPECT_EQ(job_name(log.ready[0]), cube1);
    EXPECT_EQ(log.mip_count, 7u);
    EXPECT_EQ(log.avg_count, 9u);
    EXPECT_EQ(log.token, "t2");
    EXPECT_EQ(read_text(header + "downsample-ready 5:mip\n").state.log.mip_count, 5u);

    // With its newline this key makes a line of 511 bytes, which is still read and then found
    // unknown. One byte more and the line itself is refused, as is a last line without a newline.
    const std::string long_key(510, 'k');
    // Off-grid cubes fail in three ways: x 8 is no multiple of 16, y 32 is a multiple but already
    // the end of the volume, and channel 1 does not exist with spp 1. The header rows drop, repeat
    // or zero a key, or place a cube line before the cube size it is checked against.
    struct row {
        std::string text, error, err = "";
    } rows[] = {
        {header + "downsample-ready 7:max\n", "failed to parse downsample-ready"},
        {header + "downsample-ready\n", "failed to parse downsample-ready"},
        {header + "cube-ready ch00webm/z0000000/y00000000.x00000000.webm\n",
         "failed to parse cube"},
        {header + "cube-ready " + cube0 + " \n", "failed to parse cube"},
        {header + "cube-needed ch00webm/z00000000/y00000000.x00000008.webm\n",
         "cube off the grid: ch00webm/z00000000/y00000000.x00000008.webm", "8 0 0\n"},
        {header + "cube-needed ch00webm/z00000000/y00000032.x00000000.webm\n",
         "cube off the grid: ch00webm/z00000000/y00000032.x00000000.webm", "0 32 0\n"},
        {header + "cube-ready ch01webm/z00000000/y00000000.x00000000.webm\n",
         "cube off the grid: ch01webm/z00000000/y00000000.x00000000.webm", "0 0 0\n"},
        {header + long_key + "\n", "unknown line"},
        {header + long_key + "k\n", "failed to read a valid line"},
        {header + "token x", "failed to read a valid line"},
        {header + "\n", "unknown line"},
        {"sizes 1:2\n", "failed to parse sizes"},
        {"spp x\n", "failed to parse spp"},
        {"resolution 1:2;3\n", "failed to parse resolution"},
        {"file x.tif\n", "failed to parse filename"},
        {header.substr(header.find("bps")), "corrupt state file: sizes"},
        {header + "spp 1\n", "corrupt state file: spp"},
        {"sizes 40:32:0\n" + header.substr(header.find("spp")), "corrupt state file: sizes"},
        {header.substr(0, header.find("cubesizes")) + "cubesizes 16:0:8\n" +
             header.substr(header.find("resolution")),
         "corrupt state file: cubesizes"},
        {header.substr(0, header.find("downsample")) + "downsample 2:2:0\n" +
             header.substr(header.find("file")),
         "corrupt state file: downsample"},
        {header + "file 0:extra.tif\n", "corrupt state file: file"},
        {header.substr(0, header.find("cubesizes")) + "cube-needed " + cube0 + "\n",
         "corrupt state file: cubesizes"},
    };
    for (const auto& r : rows) {
        auto res = read_text(r.text);
        // The header is long and the broken line mostly stands last, so a failure shows just the
        // last 80 characters.
        EXPECT_EQ(res.error, r.error) << r.text.substr(r.text.size() > 80 ? r.text.size() - 80 : 0);
        EXPECT_EQ(res.err, r.err);
    }

    // A plug-in state is left to the plug-in reader, which reads it whole.
    const std::string plugin = "plugin libloader.so\nsizes 40:32:20\nspp 1\nbps 8\n"
                               "cubesizes 16:16:8\nresolution 1:1:1\ndownsample 2.5:2.5:1\n"
                               "file arg one\ncube-needed " +
                               cube0 + "\ndownsample-ready 4";
    // The first line decides: the TIFF reader notes the plug-in and returns without an error.
    auto handed = read_text(plugin);
    EXPECT_EQ(handed.error, "");
    EXPECT_EQ(handed.state.plugin, "libloader.so");
    EXPECT_EQ(handed.err, "  USING PLUGIN\n");
    plugin_state ps;
    // This text ends without a newline, which the plug-in reader accepts. The rows below use that
    // open end: appending :mip turns the last count into 4:mip, a form this reader refuses.
    std::istringstream in(plugin);
    read_plugin_state(in, ps);
    EXPECT_EQ(ps.plugin, "libloader.so");
    EXPECT_EQ(ps.factors, (std::array<double, 3>{2.5, 2.5, 1}));
    EXPECT_EQ(ps.args, std::vector<std::string>{"arg one"});
    EXPECT_EQ(ps.log.mip_count, 4u);
    EXPECT_EQ(ps.log.needed.size(), 1u);
    EXPECT_EQ(plugin_state_header(ps), plugin.substr(0, plugin.find("cube-needed")));
    for (const auto& [text, error] : {
             std::pair<std::string, std::string>{plugin + ":mip\n",
                                                 "failed to parse downsample-ready"},
             {plugin.substr(0, plugin.find("file")), "corrupt state file: file"},
             {plugin.substr(plugin.find('\n') + 1), "corrupt state file: plugin"},
             {plugin + "\nbogus 1\n", "unknown line"},
         }) {
        plugin_state p;
        std::istringstream bad(text);
        try {
            read_plugin_state(bad, p);
            ADD_FAILURE() << "read: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

TEST(StateFile, HeaderRoundTripAppendAndLock)
{
    vorn::test::temp_dir dir;
    // The values are picked for the number format and the names: 1e-7 must print as 1e-07, 0.3
    // without extra digits, and a file name may hold a space.
    tiff_state st;
    st.sizes = {1000, 700, 3};
    st.spp = 2;
    st.bps = 8;
    st.cube_size = {256, 256, 3};
    st.resolution = {0.3, 0.25, 1e-7};
    st.factors = {2, 2, 1};
    st.slices = {{{}, 0, "a.tif"}, {{}, 0, "BLACK"}, {{}, 4, "dir/b c.tif"}};
    const std::string text = tiff_state_header(st);
    EXPECT_EQ(text, "sizes 1000:700:3\nspp 2\nbps 8\ncubesizes 256:256:3\n"
                    "resolution 0.3:0.25:1e-07\ndownsample 2:2:1\nfile 0:a.tif\nfile 0:BLACK\n"
                    "file 4:dir/b c.tif\n");
    write_state_file(dir.path(), text);
    {
        // The object holds the lock for as long as it lives, so the block must end before the file
        // is opened again below.
        state_file f(dir.path());
        tiff_state back;
        std::ostringstream err;
        read_tiff_state(f.get(), back, err);
        EXPECT_EQ(tiff_state_header(back), text);
        // Reading and appending share one stream, so the position is put at the end before the
        // first append.
        f.at_end();
        f.append("token secret\n", true);
        f.append("cube-ready ch00-mip.webm\n");
        // The lock belongs to the open file: a second open of the same file is refused.
        EXPECT_THROW(state_file second(dir.path()), vorn::reported_error);
    }
    // The appended lines follow the header in the order of the calls, and the refused second open
    // has changed nothing.
    EXPECT_EQ(vorn::test::read_file(dir / "state"),
              text + "token secret\ncube-ready ch00-mip.webm\n");
    state_file again(dir.path()); // the lock ended with the first object
    EXPECT_THROW(state_file(dir / "none"), std::runtime_error);
}

} // namespace
