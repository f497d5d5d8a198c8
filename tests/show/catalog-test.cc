// Image catalogs: the channel chosen from a catalog, where its relative locations point, and
// the real vorn-gather serving a catalog and its cubes over HTTPS to the window, with the
// login taken from the client configuration.
#include "gl-fixture.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/nrrd-output.hh"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

using vorn::show::test::GlWindowTest;

// The programs read the home directory once, and whether to write debug lines: the whole test
// program runs with a temporary HOME and with debug lines, both set before the first test.
class temporary_home : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("HOME", home.path().c_str(), 1);
        setenv("VORN_DEBUG", "1", 1);
    }
    vorn::test::temp_dir home;
};

// Sends this process's standard error into a file while it lives.
class stderr_to_file {
public:
    explicit stderr_to_file(const std::filesystem::path& file)
    {
        std::fflush(stderr);
        saved = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~stderr_to_file()
    {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }

private:
    int saved = -1;
};
const auto* const home_env = ::testing::AddGlobalTestEnvironment(new temporary_home);

const char* const single = "[single]\nlocation=single.nrrd\nsize=64 64 64\nrange=0 1\n";
const char* const tiled = "[tiled]\ncubesize=64 64 64\nsize=64 64 64\nrange=0 1\n"
                          "pattern=cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd\n";

class CatalogTest : public GlWindowTest {
protected:
    std::uint32_t choose(const std::string& url, const std::string& text)
    {
        parsed =
            std::make_shared<vorn::show::Session>(*ctx, vorn::show::SessionArgs{.image_url = url});
        std::stringbuf buf(text);
        return parsed->load_catalog(buf);
    }
    GAction* load_action() { return g_action_map_lookup_action(G_ACTION_MAP(win), "load-image"); }
    std::shared_ptr<vorn::show::Session> parsed;
};

TEST_F(CatalogTest, ChannelChoiceAndLocations)
{
    const std::string server = "https://h.example:8443/api/catalog/brain/catalog";
    struct row {
        std::string text;
        std::uint32_t chan;
    } rows[] = {
        {std::string(single) + tiled, 2},
        {std::string(tiled) + single, 1},
        {std::string(single) + single, 1},
        {"", 0},
    };
    for (auto& r : rows)
        EXPECT_EQ(choose(server, r.text), r.chan) << r.text;

    // A server's catalog resolves against the project's data; any other against itself.
    choose(server, std::string(single) + tiled);
    ASSERT_EQ(parsed->_cube_infos.size(), 2u);
    EXPECT_EQ(parsed->_cube_infos[0].location, "https://h.example:8443/api/data/brain/single.nrrd");
    EXPECT_EQ(parsed->_cube_infos[1].location,
              "https://h.example:8443/api/data/brain/cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd");
    EXPECT_EQ(parsed->_cube_infos[0].xform.resolution, (std::array<double, 3>{1, 1, 1}));
    choose("https://h.example:8443/files/cat.txt", single);
    EXPECT_EQ(parsed->_cube_infos[0].location, "https://h.example:8443/files/single.nrrd");
    // The locations are printed and shown: the address's password does not go into them.
    choose("https://ann:secret@h.example:8443/files/cat.txt", single);
    EXPECT_EQ(parsed->_cube_infos[0].location, "https://h.example:8443/files/single.nrrd");
    choose("https://ann:secret@h.example:8443/api/catalog/brain/c", single);
    EXPECT_EQ(parsed->_cube_infos[0].location, "https://h.example:8443/api/data/brain/single.nrrd");

    // A direction without inverse ends the parse with "no inverse".
    try {
        choose(server, std::string(single) + "direction=1 0 0 2 0 0 0 0 1\n");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no inverse");
    }

    // No channel: "load-image" stays disabled.
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n");
    open({.swc_files = {a}});
    session->load_catalog_cb(win, 0);
    EXPECT_FALSE(g_action_get_enabled(load_action()));
    EXPECT_FALSE(session->_cube_builder);
}

// A catalog file beside a cube that is missing: the failure goes to the status bar, the image
// spinner stops, and the builder stays usable.
TEST_F(CatalogTest, ACubeThatFailsIsReported)
{
    auto cat = dir.write("cat.txt", single);
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n");
    gchar* uri = g_filename_to_uri(cat.c_str(), nullptr, nullptr);
    open({.swc_files = {a}, .image_url = uri});
    g_free(uri);
    ASSERT_TRUE(loop_until([&] { return g_action_get_enabled(load_action()); }));
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(0)));
    auto spinning = [&] {
        gboolean on = FALSE;
        g_object_get(win->spinner_img, "active", &on, nullptr);
        return on == TRUE;
    };
    EXPECT_TRUE(spinning()) << "loading";
    auto status = [&] {
        GtkWidget* area = gtk_statusbar_get_message_area(win->statusbar);
        GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
        std::string text = kids ? gtk_label_get_text(GTK_LABEL(kids->data)) : "";
        g_list_free(kids);
        return text;
    };
    ASSERT_TRUE(loop_until([&] { return status().rfind("error load cube: ", 0) == 0; }))
        << status();
    EXPECT_FALSE(spinning());
    EXPECT_FALSE(session->_global_cube);
    EXPECT_TRUE(session->_cube_builder);
}

// The real server on a temporary data directory; the catalog and cubes are put by curl as
// the tier-0 account. Display ranges are given as fractions of the voxel type's maximum.
class ServerCatalogTest : public CatalogTest {
protected:
    int put(const std::string& target, const std::string& body)
    {
        auto file = dir.write("body", body);
        auto r = vorn::test::run_tool(
            "curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--cacert",
                     (data.path / "certificate").string(), "-u", "admin:adminpw", "-X", "PUT",
                     "--data-binary", "@" + file.string(), base() + target});
        return std::atoi(r.out.c_str());
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(srv.port); }
    static std::string cube_file(std::uint8_t value)
    {
        vorn::cube c(vorn::cube_type::u8, {64, 64, 64});
        auto v = c.view();
        std::memset(v.data(), value, v.zstride() * 64);
        std::ostringstream out;
        vorn::nrrd_output(out, false).finish(c);
        return out.str();
    }
    // The client configuration of this program's temporary HOME holds the lines given.
    void home_config(const std::string& lines)
    {
        auto file = std::filesystem::path(std::getenv("HOME")) / ".vorn" / "config";
        std::filesystem::create_directories(file.parent_path());
        vorn::test::write_file(file, lines);
        std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    }
    void TearDown() override
    {
        CatalogTest::TearDown();
        std::filesystem::remove(std::filesystem::path(std::getenv("HOME")) / ".vorn" / "config");
    }
    // Runs the loop until pred holds or the seconds have passed.
    bool within(double seconds, const std::function<bool()>& pred)
    {
        guint tick = g_timeout_add(
            20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred() && std::chrono::steady_clock::now() < end)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return pred();
    }
    std::string error_dialog()
    {
        std::string out;
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data))
                continue;
            gchar *text = nullptr, *secondary = nullptr;
            g_object_get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
            out = std::string(text ? text : "") + " | " + (secondary ? secondary : "");
            g_free(text);
            g_free(secondary);
        }
        return out;
    }

    vorn::test::data_dir data{{{"admin", 0, "adminpw"}}, {}};
    vorn::test::server_proc srv{data.path};
};

TEST_F(ServerCatalogTest, LoadsTheTiledChannelWithTheConfiguredLogin)
{
    ASSERT_EQ(put("/api/catalog/brain/Test%20brain", std::string(single) + tiled), 200);
    ASSERT_EQ(put("/api/data/brain/single.nrrd", cube_file(50)), 200);
    ASSERT_EQ(put("/api/data/brain/cubes/z00000000/y00000000.x00000000.nrrd", cube_file(200)), 200);
    home_config("[client]\nuser=admin\npassword=adminpw\ncertificate=" +
                (data.path / "certificate").string() + "\n");
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 1 64 64 64 1 -1\n");
    open({.swc_files = {a}, .image_url = base() + "/api/catalog/brain/catalog"});
    // Within seconds, far below the downloader's login time-out of minutes.
    ASSERT_TRUE(within(20, [&] { return g_action_get_enabled(load_action()); })) << error_dialog();
    EXPECT_EQ(session->_chan, 2u);
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(0)));
    ASSERT_TRUE(within(20, [&] { return bool(session->_closeup_cube); })) << error_dialog();
    EXPECT_EQ(session->_closeup_ch, 2u);
    EXPECT_FALSE(session->_global_cube);
    auto v = session->_closeup_cube.view();
    EXPECT_EQ(static_cast<unsigned char>(v.data()[0]), 200) << "the tiled channel's cube";
    auto shot = shoot("show-catalog-tiled");
    EXPECT_GT(shot.at(session->_w / 2, session->_h / 2).r, 100);
}

// A password in the image address logs in, and appears in no debug or error line.
TEST_F(ServerCatalogTest, TheAddressPasswordIsNeverShown)
{
    ASSERT_EQ(put("/api/catalog/brain/Test%20brain", std::string(single) + tiled), 200);
    ASSERT_EQ(put("/api/data/brain/cubes/z00000000/y00000000.x00000000.nrrd", cube_file(200)), 200);
    home_config("[client]\ncertificate=" + (data.path / "certificate").string() + "\n");
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 1 64 64 64 1 -1\n");
    auto log = dir.path() / "stderr.txt";
    bool loaded = false;
    {
        stderr_to_file to(log);
        open({.swc_files = {a},
              .image_url = "https://admin:adminpw@127.0.0.1:" + std::to_string(srv.port) +
                           "/api/catalog/brain/catalog"});
        loaded = within(20, [&] { return g_action_get_enabled(load_action()); }) &&
                 gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(0)) &&
                 within(20, [&] { return bool(session->_closeup_cube); });
    }
    std::string text = vorn::test::read_file(log);
    ASSERT_TRUE(loaded) << error_dialog() << "\n" << text.substr(0, 20000);
    EXPECT_NE(text.find("catalog ready"), std::string::npos);
    EXPECT_NE(text.find("cube: https://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(text.find("adminpw"), std::string::npos) << text;
}

TEST_F(ServerCatalogTest, WithoutCredentialsTheRefusalFailsAtOnce)
{
    ASSERT_EQ(put("/api/catalog/brain/Test%20brain", single), 200);
    home_config("[client]\ncertificate=" + (data.path / "certificate").string() + "\n");
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n");
    open({.swc_files = {a}, .image_url = base() + "/api/catalog/brain/catalog"});
    ASSERT_TRUE(within(20, [&] { return !error_dialog().empty(); }));
    std::string text = error_dialog();
    EXPECT_NE(text.find("client.user"), std::string::npos) << text;
    EXPECT_NE(text.find("client.password"), std::string::npos) << text;
    EXPECT_FALSE(g_action_get_enabled(load_action()));
}

} // namespace
