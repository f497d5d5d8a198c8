// Image channels: the catalog (fetched and parsed) or a single cube file, the cube builder
// that loads their cubes, and the cubes it hands back.
#include "show/session.hh"
#include "show/window.hh"
#include "vorn/config.hh"
#include "vorn/cube-builder.hh"
#include "vorn/cube-loader.hh"
#include "vorn/detail/curl-url.hh"
#include "vorn/downloader.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <filesystem>
#include <iostream>
#include <istream>
#include <stdexcept>

namespace vorn::show {

namespace {

void set_load_image_enabled(_MainWindow* win, bool on)
{
    // The lookup gives null when the window has no such action, and the call then does nothing.
    if (auto* a = g_action_map_lookup_action(G_ACTION_MAP(win), "load-image"))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(a), on);
}

// The status bar's line for image loading.
void image_status(_MainWindow* win, const std::string& text)
{
    // The id belongs to the "image" context, so clearing it removes only earlier image messages
    // and leaves those of other contexts in the bar.
    guint id = gtk_statusbar_get_context_id(win->statusbar, "image");
    gtk_statusbar_remove_all(win->statusbar, id);
    gtk_statusbar_push(win->statusbar, id, text.c_str());
}

} // namespace

// The user and password for the catalog's origin: the URL's own user part first, then the
// client configuration ($HOME/.vorn/config) when it exists.
struct image_login {
    std::string user, password, ca_file;
};

// User and password are filled in separately: an address with a user but no password keeps its
// user and takes client.password from the configuration. The certificate file comes from the
// configuration alone.
static image_login find_login(const curl_url_PRIV::url_keys& keys)
{
    image_login l{keys.user, keys.password, {}};
    const auto path = default_client_config();
    // With an error code, a path that cannot be checked counts as absent instead of throwing.
    std::error_code ec;
    if (!path.empty() && std::filesystem::exists(path, ec)) {
        config_map cfg = load_config(path);
        auto get = [&](const char* k) -> std::string {
            auto it = cfg.find(k);
            return it == cfg.end() ? std::string() : it->second;
        };
        if (l.user.empty())
            l.user = get("client.user");
        if (l.password.empty())
            l.password = get("client.password");
        l.ca_file = get("client.certificate");
    }
    return l;
}

// Where a catalog's relative locations point: a server's catalog address
// "/api/catalog/PROJECT[/...]" serves its cubes under "/api/data/PROJECT/" of the same origin; any
// other catalog is resolved against its own address.
static std::string catalog_base(const std::string& url)
{
    // For example, the path "/api/catalog/fly/v3" leaves "fly/v3" after the prefix, is cut at the
    // slash to "fly" and gives the origin key followed by "api/data/fly/". No slash is put in
    // between, so the origin key has to end in one. A path with nothing after the prefix falls
    // through to the address itself.
    curl_url_PRIV::url_keys k = curl_url_PRIV::parse_url(url);
    const std::string prefix = "/api/catalog/";
    if (k.scheme != "file" && k.path.compare(0, prefix.size(), prefix) == 0) {
        std::string project = k.path.substr(prefix.size());
        project = project.substr(0, project.find('/'));
        if (!project.empty())
            return k.origin_key + "api/data/" + project + "/";
    }
    // Without the user part: the locations show up in messages.
    return curl_url_PRIV::cache_key(url);
}

// A file address is first tried as a single cube. If that throws, it is tried again below as a
// catalog, the way every other address is from the start.
void Session::start_image(_MainWindow* win)
{
    const std::string& url = _args.image_url;
    if (url.empty())
        return;
    if (url.rfind("file://", 0) == 0) {
        try {
            gchar* fn = g_filename_from_uri(url.c_str(), nullptr, nullptr);
            std::string path = fn ? fn : url.substr(7);
            g_free(fn);
            std::cerr << "try cube file: " << path << "\n";
            auto buf = make_streambuf(path.c_str());
            // The loader is made only to see whether the data is a cube and is dropped at once. A
            // null one throws into the catch below, which lets the catalog path have its turn.
            if (!make_cube_loader(url, *buf))
                throw std::runtime_error("not a cube");
            cube_info info;
            info.name = "main";
            info.location = url;
            info.xform.update_direction_inv();
            info.xform.update_resolution();
            info.range = {0, 1};
            _cube_infos.push_back(std::move(info));
            // The closure holds the session until the main loop runs it, and looks the window up
            // again because it may have closed by then. Channel numbers are one above the index
            // into _cube_infos, so 1 names its first entry.
            _ctx->main_context().post([self = shared_from_this()] {
                window_ref w{self->window()};
                if (w.win)
                    self->load_catalog_cb(w.win, 1);
            });
            return;
        } catch (const std::exception& e) {
            std::cerr << "exception: " << e.what() << "\n";
        }
    }
    try {
        curl_url_PRIV::url_keys keys = curl_url_PRIV::parse_url(url);
        image_login login = find_login(keys);
        auto& ctx = _ctx->main_context();
        // The trust file and the login go first: the downloader starts its transfer at once.
        if (!login.ca_file.empty())
            downloader::set_ca_file(ctx, login.ca_file);
        const bool no_login = login.user.empty() && login.password.empty();
        if (!keys.user.empty() && !keys.password.empty()) {
            // The address carries its own login, which the downloader sends: nothing is queued,
            // so no queued login is left over for a refusal elsewhere.
        } else if (no_login) {
            // Nobody could answer a refused login: a refusal fails at once, not after the
            // downloader's wait for credentials.
            downloader::set_login_timeout(ctx, std::chrono::milliseconds(0));
        } else {
            downloader::update_login(ctx, std::move(login.user), std::move(login.password));
        }
        auto dl = std::make_shared<downloader>(_ctx->gui_executor(), std::string(url));
        _catalog_dl = dl;
        // The completion handler of the catalog download. It owns both the session and the
        // downloader, so neither goes away while a wait is pending, and it puts a fresh copy of
        // itself on the next wait until the download ends.
        struct waiter {
            std::shared_ptr<Session> self;
            std::shared_ptr<downloader> dl;
            bool no_login;
            void failed(_MainWindow* win, const std::string& why)
            {
                print("error load catalog");
                // Channel 0 means no channel: load_image returns false for it.
                self->_closeup_ch = self->_chan = 0;
                self->_catalog_dl.reset();
                std::string text = why;
                if (no_login)
                    text += " A server that requires a login needs \"client.user\" and "
                            "\"client.password\" in " +
                            default_client_config().string() + ".";
                window_warning(win, "Failed to load the image catalog.", text.c_str());
            }
            void operator()(std::error_code ec, int p)
            {
                window_ref w{self->window()};
                // Without a window no further wait is queued, which ends the chain and releases
                // this handler's references.
                if (!w.win)
                    return;
                if (ec) {
                    failed(w.win, "The download failed.");
                    return;
                }
                // A value of 1000 or less is only progress and leads to another wait; from 1001 on
                // the data is fetched.
                if (p > 1000) {
                    auto [buf, index] = dl->get();
                    if (!buf) {
                        failed(w.win, "The download failed.");
                        return;
                    }
                    self->_catalog_dl.reset();
                    auto sb = std::shared_ptr<Streambuf>(std::move(buf));
                    // The job writes the chosen channel here and the completion function reads it.
                    // Shared ownership keeps the number alive whichever of the two closures is
                    // destroyed first.
                    auto choice = std::make_shared<std::uint32_t>(0);
                    self->post_job([sb, choice](Session& s) { *choice = s.load_catalog(*sb); },
                                   [choice](Session& s, std::exception_ptr err) {
                                       window_ref sw{s.window()};
                                       if (!sw.win)
                                           return;
                                       // After a failed parse load_catalog_cb is not called, so no
                                       // builder is made for this catalog and the load action is
                                       // not enabled here.
                                       if (err) {
                                           std::string m = Session::message_of(err);
                                           print("error load catalog: ", m);
                                           window_warning(sw.win,
                                                          "Failed to load the image catalog.",
                                                          m.c_str());
                                           return;
                                       }
                                       s.load_catalog_cb(sw.win, *choice);
                                   });
                    return;
                }
                dl->async_wait(waiter{self, dl, no_login});
            }
        };
        dl->async_wait(waiter{shared_from_this(), dl, no_login});
    } catch (const std::exception& e) {
        print("error load catalog");
        window_warning(win, "Failed to load the image catalog.", e.what());
    }
}

// Returns the channel to show first: the first pattern entry, else channel 1, else 0 for an empty
// catalog. With three entries of which only the last is a pattern, the result is 3.
std::uint32_t Session::load_catalog(std::streambuf& buf)
{
    std::istream in(&buf);
    std::vector<mesh_info> meshes;
    std::vector<cube_info> infos;
    parse_catalog(in, infos, meshes, catalog_base(_args.image_url));
    for (auto& c : infos) {
        // One transform without an inverse rejects the whole catalog, not just its own cube.
        if (!c.xform.update_direction_inv())
            throw std::runtime_error("no inverse");
        c.xform.update_resolution();
        print("cube: ", c.location);
    }
    std::uint32_t choice = 0;
    for (std::size_t i = 0; i < infos.size() && choice == 0; i++)
        if (infos[i].is_pattern)
            choice = static_cast<std::uint32_t>(i + 1);
    if (choice == 0 && !infos.empty())
        choice = 1;
    // The list is replaced as the last step, so an exception above leaves the previous one in
    // place.
    _cube_infos = std::move(infos);
    return choice;
}

void Session::load_catalog_cb(_MainWindow* win, std::uint32_t ch)
{
    _closeup_ch = ch;
    _chan = ch;
    if (ch == 0)
        return;
    _cube_builder = std::make_shared<cube_builder>(_ctx->gui_executor(), _ctx->thread_pool());
    std::weak_ptr<Session> weak = weak_from_this();
    // The session owns the builder, so its handler holds only a weak pointer; a strong one could
    // make the two keep each other alive.
    _cube_builder->async_wait([weak](std::error_code ec, int p) {
        if (auto s = weak.lock())
            s->image_progress(ec, p);
    });
    print("catalog ready");
    // The action is enabled only now, since load_image can do nothing without a builder.
    set_load_image_enabled(win, true);
}

// Each wait reports once, so this handler queues the next one at its end, after an error as well,
// and later builds are still heard. It stops only when the window or the builder is gone.
void Session::image_progress(std::error_code ec, int progress)
{
    window_ref w{window()};
    if (!w.win || !_cube_builder)
        return;
    if (ec) {
        print("error load cube: ", ec.message());
        std::cerr << "error load cube: " << ec.message() << "\n";
        image_status(w.win, "error load cube: " + ec.message());
        gtk_spinner_stop(w.win->spinner_img);
        reply_image();
    } else if (progress == 1001) {
        // One completion can bring several cubes, so results are taken until one has neither cube
        // nor location. A location without a cube names a part that failed.
        for (;;) {
            cube_builder::Result r = _cube_builder->get();
            if (!r.cube) {
                if (r.location.empty())
                    break;
                // A part of the request failed; the cubes that did load are still taken.
                std::cerr << "error load cube: " << r.location << "\n";
                image_status(w.win, "error load cube: " + r.location);
                continue;
            }
            print("cube_out: ", r.chan);
            // Channels start at 1, so 0 or a number past the list would index outside _cube_infos
            // below.
            if (r.chan == 0 || r.chan > _cube_infos.size())
                continue;
            if (_cube_infos[r.chan - 1].is_pattern) {
                _closeup_ch = r.chan;
                _closeup_cube = std::move(r.cube);
                // The offset is kept with its cube because load_image passes it to the next build
                // as the one already held.
                _closeup_offset = r.offset;
            } else {
                _global_ch = r.chan;
                _global_cube = std::move(r.cube);
            }
            // The voxels of a shown channel set the finest step of the ray march.
            const auto& res = _cube_infos[r.chan - 1].xform.resolution;
            // The step only ever shrinks: with 1.0 held, a resolution of {0.5, 0.5, 2} brings it
            // to 0.5. Zero entries are skipped, as one would pull the minimum down to 0.
            for (double v : res)
                if (v > 0)
                    _extent[1] = std::min(_extent[1], v);
            _image_changed = true;
        }
        if (_image_changed) {
            print("image data changed");
            view_changed(w.win);
        }
        gtk_spinner_stop(w.win->spinner_img);
        reply_image();
    }
    std::weak_ptr<Session> weak = weak_from_this();
    _cube_builder->async_wait([weak](std::error_code e, int p) {
        if (auto s = weak.lock())
            s->image_progress(e, p);
    });
}

// Returns true only when a build was requested, and the spinner starts only then; image_progress
// stops it on completion or error.
bool Session::load_image(_MainWindow* win)
{
    if (!_cube_builder || _chan == 0 || _chan > _cube_infos.size())
        return false;
    const cube_info& info = _cube_infos[_chan - 1];
    if (info.is_pattern) {
        // The builder gets the held offset only if a close-up cube is loaded for this very
        // channel; otherwise it gets null. A false result from the builder leaves the spinner
        // alone.
        const bool held = _closeup_cube && _closeup_ch == _chan;
        if (!_cube_builder->build(_chan, info, _cam_center, false,
                                  held ? &_closeup_offset : nullptr, false))
            return false;
    } else {
        // This request does not depend on the camera, so a cube already held for the channel is
        // not loaded again.
        if (_global_cube && _global_ch == _chan)
            return false;
        _cube_builder->build(_chan, info);
    }
    gtk_spinner_start(win->spinner_img);
    return true;
}

} // namespace vorn::show
