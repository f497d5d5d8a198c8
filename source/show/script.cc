/*
 * Runs a Lua script on a pool thread against a live session and serves the functions it calls.
 * start_script waits until the data are idle, post_script runs the file on the pool, and the
 * outcome is posted back to script_finished on the GUI thread. Every function but commit_infos
 * sends a closure through ask_gui and blocks on a future. Work that ends in a later event parks
 * its promise in a slot of the script_helper, which the reply methods answer. Once the window has
 * gone, dropped promises, the polling in wait_reply and the count hook end the script.
 */
#include "show/script.hh"

#include "show/window.hh"
#include "vorn/print.hh"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <gdk/gdk.h>
#include <iostream>
#include <lualib.h>
#include <stdexcept>

namespace vorn::show {

using helper = Session::script_helper;

namespace {

// Lua errors of this build unwind as C++ exceptions of Lua's own type, which are not
// std::exception: they pass through the handlers below unchanged.
template <class Fn>
int lua_guard(lua_State* L, Fn&& fn)
{
    // Declared outside the try, because the text must outlive the caught exception: the Lua error
    // is raised only after the handlers have ended.
    std::string msg;
    try {
        return fn();
    } catch (const std::future_error& e) {
        // A reply dropped unanswered: the window went while the script waited for it.
        msg = e.code() == std::future_errc::broken_promise ? "window closed" : e.what();
    } catch (const std::exception& e) {
        msg = e.what();
    }
    // The message goes through "%s", so a percent sign in it stays text.
    return luaL_error(L, "%s", msg.c_str());
}

// Works only inside a function that run_script registered, since the session is bound there as
// upvalue 1. The hook has no upvalue and takes the session from the state's extra space instead.
Session& session_of(lua_State* L)
{
    return *static_cast<Session*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The answer of the GUI thread. A request posted as the window went may never run, for the
// loop can end first: the wait ends with the window too.
template <class T>
T wait_reply(Session& s, std::future<T>& reply)
{
    // Wakes every 20 ms to look at the window. A reply that is ready ends the loop before the
    // window is asked about, so an answer already given still counts.
    while (reply.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (s.gui_gone())
            throw std::runtime_error("window closed");
    // Rethrows here, on the script's thread, whatever exception the GUI thread stored; lua_guard
    // then makes a Lua error of it.
    return reply.get();
}

// Hands fn(Session&, window, promise&) to the GUI thread and waits for the promise. fn answers
// it at once or moves it into a reply slot; a failure it throws becomes the answer. When the
// window has gone, the request is dropped and the call fails with "window closed".
template <class T, class Fn>
T ask_gui(Session& s, Fn fn)
{
    if (s.gui_gone())
        throw std::runtime_error("window closed");
    std::promise<T> promise;
    std::future<T> reply = promise.get_future();
    // The closure holds a share of the session, which keeps it alive while the request is queued.
    // It is mutable so that fn can move the promise out of it.
    s._ctx->main_context().post(
        [self = s.shared_from_this(), promise = std::move(promise), fn = std::move(fn)]() mutable {
            // The window is looked up when the closure runs, as it may have gone since the request
            // was posted.
            window_ref w{self->window()};
            if (!w.win)
                return; // the promise goes unanswered with this function
            try {
                fn(*self, w.win, promise);
            } catch (...) {
                // set_exception throws in its turn when the promise has a result already or was
                // moved into a slot; that must not reach the main loop.
                try {
                    promise.set_exception(std::current_exception());
                } catch (const std::future_error&) {
                    // Answered or handed on already.
                }
            }
        });
    return wait_reply(s, reply);
}

// Empties the slot and returns what it held. The reset is needed because a moved-from optional
// still counts as filled: the next event would find a promise without a state and throw.
template <class T>
std::optional<std::promise<T>> take(std::optional<std::promise<T>>& slot)
{
    std::optional<std::promise<T>> p = std::move(slot);
    slot.reset();
    return p;
}

// Answers the promise of a slot that holds one, with the failure or else the value; false for
// an empty slot.
template <class T, class... V>
bool answer(std::optional<std::promise<T>>& slot, std::exception_ptr err, V... value)
{
    if (!slot)
        return false;
    // The slot is empty before the waiter wakes, so a second event for the same request finds
    // nothing to answer. For a promise of void the value pack is empty and set_value takes no
    // argument.
    auto p = take(slot);
    if (err)
        p->set_exception(err);
    else
        p->set_value(value...);
    return true;
}

// luaL_error does not return: a function goes on only with a count it can handle. The same holds
// for the argument readers below.
void check_count(lua_State* L, bool ok)
{
    if (!ok)
        luaL_error(L, "wrong number of arguments");
}

// Follows Lua's own conversion: 3, 3.0 and "3" give 3, while 3.5, nil and a missing argument are
// refused.
lua_Integer integer_arg(lua_State* L, int i)
{
    int ok = 0;
    lua_Integer v = lua_tointegerx(L, i, &ok);
    if (!ok)
        luaL_argerror(L, i, "is not an integer");
    return v;
}

// Copies by length, so NUL bytes inside survive, and the copy can go to another thread without
// touching the Lua state. A number is accepted and read as its text.
std::string string_arg(lua_State* L, int i)
{
    std::size_t n = 0;
    const char* s = lua_tolstring(L, i, &n);
    if (!s)
        luaL_argerror(L, i, "is not a string");
    return std::string(s, n);
}

// The type is tested first because lua_toboolean answers for any value: 0 would count as true and
// nil as false.
bool boolean_arg(lua_State* L, int i)
{
    if (lua_type(L, i) != LUA_TBOOLEAN)
        luaL_argerror(L, i, "is not a boolean");
    return lua_toboolean(L, i);
}

// Reports a bad argument as an empty optional instead of raising, so that the GUI thread can
// decide which of several failures comes first.
std::optional<lua_Integer> maybe_integer(lua_State* L, int i)
{
    int ok = 0;
    lua_Integer v = lua_tointegerx(L, i, &ok);
    return ok ? std::optional(v) : std::nullopt;
}

std::optional<double> maybe_number(lua_State* L, int i)
{
    int ok = 0;
    lua_Number v = lua_tonumberx(L, i, &ok);
    return ok ? std::optional(v) : std::nullopt;
}

// A size of "resize" that the renderer can make targets for.
int size_arg(lua_State* L, int i, lua_Integer lo, lua_Integer hi)
{
    lua_Integer v = integer_arg(L, i);
    // Both bounds are allowed. The callers pass limits of at most 16384, so the cast loses
    // nothing.
    if (v < lo || v > hi)
        luaL_argerror(L, i, "out of range");
    return static_cast<int>(v);
}

// Ends a script that is still running once the window has gone, so that the pool can be
// joined; the functions of "vorn" fail the same way.
void window_hook(lua_State* L, lua_Debug*)
{
    // run_script writes this pointer before it installs the hook. A coroutine's extra space starts
    // as a copy of the main thread's, so the pointer holds there too.
    Session* s = *static_cast<Session**>(lua_getextraspace(L));
    if (s->gui_gone())
        luaL_error(L, "window closed");
}

// The outcome of a request that the GUI thread checks against its own state.
enum class check : std::int32_t { ok, no_channel, out_of_range, not_integer, not_number };

// Turns the outcome into a Lua error on the script's own thread, as the GUI thread must not touch
// the Lua state. Only ok returns. arg names the argument for the two type failures; out_of_range
// names argument 1 whatever arg is.
int raise_check(lua_State* L, check c, int arg)
{
    switch (c) {
    case check::no_channel:
        return luaL_error(L, "no image channel available");
    case check::out_of_range:
        return luaL_argerror(L, 1, "out of range");
    case check::not_integer:
        return luaL_argerror(L, arg, "is not an integer");
    case check::not_number:
        return luaL_argerror(L, arg, "is not a number");
    case check::ok:
        break;
    }
    return 0;
}

int shoot(lua_State* L, bool raw)
{
    // Read before the request goes out, so a bad path costs no paint.
    std::string path = string_arg(L, 1);
    Surface shot = ask_gui<Surface>(session_of(L), [raw](Session& s, _MainWindow* win, auto& p) {
        if (gtk_gl_area_get_error(win->canvas))
            throw std::runtime_error("failed to read pixels");
        // A request still waiting is replaced; its waiter sees a broken promise.
        s._shot_req = {std::move(p), raw, true};
        // The request waits for a paint, and an unchanged canvas may not paint by itself, so one
        // is queued.
        gtk_gl_area_queue_render(win->canvas);
    });
    // Drawing and writing run on the script's thread, which lets "move_to" functions be called in
    // its state. Items start at argument 2; a raw shot takes one argument and so has none.
    save_screenshot(L, shot, path.c_str(), 2);
    return 0;
}

} // namespace

// Replies of the GUI-thread events.

bool Session::reply_mode(std::exception_ptr err)
{
    // The value 1 tells f_mode that the mode was applied. False means that no script was waiting,
    // so the caller knows nobody took the failure.
    return _script && answer(_script->mode_applied, err, 1);
}

bool Session::reply_frame(std::exception_ptr err)
{
    return _script && answer(_script->frame_reached, err);
}

// Has no failure to pass on: a waiting "hide" ends with success.
void Session::reply_hide()
{
    if (_script)
        answer(_script->graph_hidden, nullptr, 1);
}

void Session::reply_image()
{
    if (_script)
        answer(_script->image_loaded, nullptr);
}

void Session::window_closed()
{
    // Set before the slots are dropped, so that a waiter woken by a dropped promise finds the
    // window already marked as gone.
    _window_gone = true;
    // Every reply still waited for is dropped: its waiter sees a broken promise.
    if (_script) {
        _script->frame_reached.reset();
        _script->mode_applied.reset();
        _script->graph_hidden.reset();
        _script->image_loaded.reset();
    }
    // Assigning an empty request destroys the waiting promise, which wakes the script that asked
    // for the picture.
    if (_shot_req.pending)
        _shot_req = {};
    _after_busy.clear();
}

// The runner.

void Session::start_script(_MainWindow* win, const std::string& path)
{
    // One script at a time, because the reply slots hold a single waiter each.
    if (_script && _script->running) {
        window_warning(win, "A script is running already.", path.c_str());
        return;
    }
    // A new helper for each run: auto_close and reply slots of an earlier script do not carry
    // over.
    auto h = std::make_shared<script_helper>();
    // Set here and not when the script starts, so a second choice made while the first still waits
    // for the data is refused too.
    h->running = true;
    _script = h;
    print("asdf ", path);
    // A script chosen from the menu while the data are still loading starts after them: it
    // reads what the load writes.
    when_idle(win,
              [self = shared_from_this(), h, path](_MainWindow*) { self->post_script(h, path); });
}

void Session::post_script(std::shared_ptr<script_helper> h, const std::string& path)
{
    auto self = shared_from_this();
    // The job holds shares of the session and the helper, since the raw pointers given to Lua own
    // nothing.
    boost::asio::post(_ctx->thread_pool(), [self, h, path] {
        bool ok = true;
        std::string text;
        try {
            text = run_script(path, *self);
        } catch (const std::exception& e) {
            ok = false;
            text = e.what();
        }
        // Cuts trailing white space: "done\n" is shown as "done", and a blank text becomes empty
        // and gives the plain "Success". The cast keeps bytes above 127, as in UTF-8, from
        // reaching isspace as negative values.
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        try {
            // The flag is cleared on the GUI thread, where start_script tests it, so neither needs
            // a lock.
            self->_ctx->main_context().post([self, h, ok, text = std::move(text)] {
                h->running = false;
                self->script_finished(ok, text);
            });
        } catch (...) {
            // Out of memory for the hand-over: the report is dropped with the job.
        }
    });
}

void Session::script_finished(bool ok, const std::string& text)
{
    const bool auto_close = _script && _script->auto_close;
    // Comes before the window is looked up, so a failed run that was to close by itself is
    // reported even when the window has gone.
    if (!ok && auto_close) {
        std::cerr << text << "\n";
        fail_exit();
        return;
    }
    window_ref w{window()};
    if (!w.win)
        return;
    // After a success the window closes without a dialog, and the text the script returned is not
    // shown.
    if (auto_close) {
        gtk_window_close(GTK_WINDOW(w.win));
        return;
    }
    // Lua's text is data: escaped into the markup, never a format or markup of its own.
    gchar* valid = g_utf8_make_valid(text.c_str(), -1);
    // GTK markup has to be valid UTF-8, while a Lua string can hold any bytes; hence the repaired
    // copy is what goes in.
    gchar* markup = !ok            ? g_markup_printf_escaped("Failed. Error msg:\n%s", valid)
                    : text.empty() ? g_markup_printf_escaped("Success")
                                   : g_markup_printf_escaped("Success. Returned:\n%s", valid);
    g_free(valid);
    GtkWidget* d = gtk_message_dialog_new_with_markup(
        GTK_WINDOW(w.win),
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT |
                       GTK_DIALOG_USE_HEADER_BAR),
        ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, nullptr);
    gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(d), markup);
    g_free(markup);
    // Showing the dialog does not block: any response destroys it later from the main loop.
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
}

// Each run gets a fresh Lua state, so globals of one script are not seen by the next. Returns the
// values the file left on the stack as text, or an empty string when there are none.
std::string run_script(const std::string& path, Session& s)
{
    static const luaL_Reg funcs[] = {
        {"commit_infos", &helper::f_commit_infos},
        {"stats", &helper::f_stats},
        {"seek", &helper::f_seek},
        {"screenshot", &helper::f_screenshot},
        {"screenshot_raw", &helper::f_screenshot_raw},
        {"mode", &helper::f_mode},
        {"hide", &helper::f_hide},
        {"auto_close", &helper::f_auto_close},
        {"resize", &helper::f_resize},
        {"sphere", &helper::f_sphere},
        {"camera", &helper::f_camera},
        {"load_image", &helper::f_load_image},
        {"contrast", &helper::f_contrast},
        {"dark", &helper::f_dark},
        {"mesh", &helper::f_mesh},
        {nullptr, nullptr},
    };
    lua_ptr state = new_lua_state();
    lua_State* L = state.get();
    luaL_openlibs(L);
    std::fprintf(stderr, "lua %d ...\n", static_cast<int>(lua_version(L)));
    luaL_checkversion(L);
    // Room for the 15 functions above. It is only a size hint: the table still grows if a function
    // is added.
    lua_createtable(L, 0, 15);
    lua_pushlightuserdata(L, &s);
    // Binds the light userdata below as one shared upvalue to each function and pops it, leaving
    // the table on top for lua_setglobal.
    luaL_setfuncs(L, funcs, 1);
    lua_setglobal(L, "vorn");
    *static_cast<Session**>(lua_getextraspace(L)) = &s;
    // The hook runs after every 1000 VM instructions, which stops an endless Lua loop. It cannot
    // interrupt a C function, and that is why wait_reply watches the window itself.
    lua_sethook(L, &window_hook, LUA_MASKCOUNT, 1000);
    run_lua_file(L, path.c_str());
    return lua_gettop(L) > 0 ? lua_stack_text(L) : std::string();
}

// The functions.

int helper::f_commit_infos(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 0);
        Session& s = session_of(L);
        // Reads the session straight from the script's thread, without asking the GUI thread.
        if (!s._playback)
            luaL_error(L, "not in playback mode");
        // The records are written once by the load, before any script starts.
        const auto& infos = s._playback->_infos;
        lua_createtable(L, static_cast<int>(infos.size()), 0);
        for (std::size_t k = 0; k < infos.size(); k++) {
            const playback_helper::CommitRecord& rec = infos[k];
            const commit_info& ci = rec.info;
            lua_createtable(L, 0, 7);
            set_field_integer(L, "id", ci.id);
            set_field_string(L, "who", ci.who);
            set_field_integer(L, "when", static_cast<lua_Integer>(ci.time));
            set_field_integer(L, "nid0", static_cast<lua_Integer>(ci.nid0));
            set_field_string(L, "type", to_string(ci.type));
            // The box's centre; the bounds of a box that holds nothing make it NaN.
            lua_createtable(L, 3, 0);
            for (std::size_t a = 0; a < 3; a++) {
                // Elements a and a + 3 are the two bounds of axis a: bounds that convert to 10 and
                // 30 give 20.
                lua_pushnumber(L, (node_attr::ipos_to_double(rec.bbox[a]) +
                                   node_attr::ipos_to_double(rec.bbox[a + 3])) /
                                      2);
                lua_seti(L, -2, static_cast<lua_Integer>(a + 1));
            }
            lua_setfield(L, -2, "pos");
            lua_createtable(L, static_cast<int>(rec.props_mod.size()), 0);
            for (std::size_t j = 0; j < rec.props_mod.size(); j++) {
                const auto& pc = rec.props_mod[j];
                lua_createtable(L, 0, 4);
                set_field_integer(L, "node", pc.node);
                set_field_string(L, "key", pc.key);
                // A negative change carries no value, so "val" is left out and the script reads
                // nil.
                if (pc.change >= 0)
                    set_field_string(L, "val", pc.value);
                set_field_integer(L, "chg", pc.change);
                lua_seti(L, -2, static_cast<lua_Integer>(j + 1));
            }
            lua_setfield(L, -2, "props_mod");
            // Pops the finished record into the list, so the stack stays level however many
            // records there are. Lua counts from 1: infos[0] becomes entry 1.
            lua_seti(L, -2, static_cast<lua_Integer>(k + 1));
        }
        return 1;
    });
}

int helper::f_stats(lua_State* L)
{
    struct Stats {
        std::uint32_t loops = 0, nodes = 0, nodes_raw = 0, terms = 0, terms_raw = 0, terms_good = 0;
    };
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 0);
        Stats st = ask_gui<Stats>(session_of(L), [](Session& s, _MainWindow* w, auto& p) {
            // The reconstruction is counted between data jobs, which rewrite it.
            auto reply = std::make_shared<std::promise<Stats>>(std::move(p));
            // The shared pointer makes the callback copyable, which a promise held by value would
            // not allow. If the callback is dropped before it runs, the promise breaks and the
            // waiting script is released.
            s.when_idle(w, [&s, reply](_MainWindow*) {
                Stats r;
                r.loops = s._loops;
                for (const auto& [id, n] : s._nodes) {
                    if (n.state == DiffState::Del)
                        continue;
                    r.nodes++;
                    if (!n.attr.misc.proofread())
                        r.nodes_raw++;
                    // Deleted links do not count. A node is a terminal when at most one link is
                    // left, so an isolated node is one too, and a root is one whatever its links.
                    std::size_t live = 0;
                    n.links.for_each([&](const LinkData& l) { live += l.state != DiffState::Del; });
                    if (live > 1 && !n.root)
                        continue;
                    r.terms++;
                    bool any = false;
                    for (const std::string& a : n.more().annots) {
                        std::string_view t(a);
                        // Accepts "state" alone or "state=" with a value; an annotation such as
                        // "stateful" is passed over.
                        if (t != "state" && !t.starts_with("state="))
                            continue;
                        any = true;
                        // "state=" has 6 characters, so the value starts at index 6. A terminal
                        // with "state=open" adds to neither terms_good nor terms_raw.
                        if (t.size() > 6 && t.substr(6) == "end")
                            r.terms_good++;
                    }
                    if (!any)
                        r.terms_raw++;
                }
                reply->set_value(r);
            });
        });
        lua_createtable(L, 0, 6);
        set_field_integer(L, "loops", st.loops);
        set_field_integer(L, "nodes", st.nodes);
        set_field_integer(L, "nodes_raw", st.nodes_raw);
        set_field_integer(L, "terms", st.terms);
        set_field_integer(L, "terms_raw", st.terms_raw);
        set_field_integer(L, "terms_good", st.terms_good);
        return 1;
    });
}

int helper::f_seek(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        Session& session = session_of(L);
        if (!session._playback)
            luaL_error(L, "not in playback mode");
        lua_Integer n = integer_arg(L, 1);
        // The number of records is itself allowed: with 5 records, 0 to 5 pass and 6 fails. The
        // sign is tested first, as a negative n would turn into a huge unsigned one.
        if (n < 0 || static_cast<std::uint64_t>(n) > session._playback->_infos.size())
            luaL_argerror(L, 1, "out of range");
        print("started seek");
        ask_gui<void>(session, [n](Session& s, _MainWindow* w, auto& p) {
            auto reply = std::make_shared<std::promise<void>>(std::move(p));
            // A jump never overlaps another data job: it waits for the running one.
            s.when_idle(w, [&s, n, reply](_MainWindow* win) {
                // The slot is filled before the jump starts, so a reply given from inside
                // jump_frame finds its waiter. _script is set here, because start_script stores
                // the helper before the script can run.
                s._script->frame_reached = std::move(*reply);
                s.jump_frame(win, static_cast<std::uint32_t>(n));
            });
        });
        print("seek ended");
        return 0;
    });
}

int helper::f_screenshot(lua_State* L)
{
    return lua_guard(L, [&] {
        // Arguments after the path are text items; their types are checked only when they are
        // drawn, after the frame was captured.
        check_count(L, lua_gettop(L) >= 1);
        return shoot(L, false);
    });
}

int helper::f_screenshot_raw(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        return shoot(L, true);
    });
}

int helper::f_mode(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        std::string name = string_arg(L, 1);
        print("started chgmode");
        std::int32_t r =
            ask_gui<std::int32_t>(session_of(L), [name](Session& s, _MainWindow* w, auto& p) {
                auto reply = std::make_shared<std::promise<std::int32_t>>(std::move(p));
                s.when_idle(w, [&s, name, reply](_MainWindow* win) {
                    // Answered at once: choosing the entry that is already active raises no change
                    // signal, so no reply would follow.
                    if (name == s._mode) {
                        reply->set_value(1);
                        return;
                    }
                    // Parked before the change, as the combo box runs its signal handlers inside
                    // the set_active_id call.
                    s._script->mode_applied = std::move(*reply);
                    // The prefix has 7 characters: "script:depth" passes "depth" on.
                    if (name.starts_with("script:")) {
                        s.set_mode_script(win, name.substr(7));
                        return;
                    }
                    // No entry has this id, so no event will come: the promise is taken back out
                    // of the slot and answered with 0, which becomes "invalid mode" on the
                    // script's thread.
                    if (!gtk_combo_box_set_active_id(win->select_mode, name.c_str()))
                        take(s._script->mode_applied)->set_value(0);
                });
            });
        if (r == 0)
            luaL_argerror(L, 1, "invalid mode");
        print("chgmode ended");
        return 0;
    });
}

int helper::f_hide(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        bool flag = boolean_arg(L, 1);
        ask_gui<std::int32_t>(session_of(L), [flag](Session& s, _MainWindow* win, auto& p) {
            // Setting the state it already has would bring no reply, so this case is answered
            // here.
            if (flag == s._hide_graph) {
                p.set_value(1);
                return;
            }
            s._script->graph_hidden = std::move(p);
            // The new variant is floating and the call takes it over, so nothing is left to free.
            g_action_group_change_action_state(G_ACTION_GROUP(win), "hide-graph",
                                               g_variant_new_boolean(flag));
        });
        return 0;
    });
}

int helper::f_auto_close(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 0);
        print("started close");
        ask_gui<void>(session_of(L), [](Session& s, _MainWindow*, auto& p) {
            // Only sets the flag; the script runs on, and script_finished acts on it at the end.
            s._script->auto_close = true;
            p.set_value();
        });
        print("close ended");
        return 0;
    });
}

int helper::f_resize(lua_State* L)
{
    return lua_guard(L, [&] {
        const int n = lua_gettop(L);
        check_count(L, n == 2 || n == 3);
        // Bounds that keep the device sizes within what the renderer can compute with.
        const int w = size_arg(L, 1, 0, 16384), h = size_arg(L, 2, 0, 16384);
        // 0 stands for "keep the scale", so passing 0 is the same as leaving the argument out.
        const int scale = n == 3 ? size_arg(L, 3, 0, 16) : 0;
        // Stores the sizes for later screenshots and paints nothing. Sizes are given in logical
        // pixels: 1000 x 500 on a canvas of scale 2 is stored as 2000 x 1000. A request of 0 x 0
        // clears the stored size as well.
        ask_gui<void>(session_of(L), [w, h, scale](Session& s, _MainWindow*, auto& p) {
            if (scale != 0)
                s._shot_scale = scale;
            // The canvas's own size needs no size of its own: an earlier one is cleared.
            if (s._w == w && s._h == h)
                s._shot_size = {0, 0};
            else
                s._shot_size = {w * s._scale, h * s._scale};
            p.set_value();
        });
        return 0;
    });
}

int helper::f_sphere(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 0);
        auto r =
            ask_gui<std::array<double, 4>>(session_of(L), [](Session& s, _MainWindow*, auto& p) {
                // The fourth number is the radius, half of the first extent: 300 gives 150.
                p.set_value({s._center[0], s._center[1], s._center[2], s._extent[0] / 2});
            });
        lua_createtable(L, 3, 1);
        for (int i = 0; i < 3; i++) {
            lua_pushnumber(L, r[static_cast<std::size_t>(i)]);
            lua_seti(L, -2, i + 1);
        }
        set_field_number(L, "radius", r[3]);
        return 1;
    });
}

int helper::f_camera(lua_State* L)
{
    // An empty field was absent from the table and leaves that part of the camera as it is.
    struct Camera {
        std::optional<vec3> center, up, eye;
        std::optional<std::array<int, 2>> offset;
    };
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        if (lua_type(L, 1) != LUA_TTABLE)
            luaL_argerror(L, 1, "is not a table");
        // Each field that is present: an array of n numbers.
        auto read = [&](const char* name, int n) -> std::optional<std::array<double, 3>> {
            // Errors are raised while the table is read, before anything is sent to the GUI
            // thread, so a call with one bad field changes nothing.
            std::optional<std::array<double, 3>> r;
            int t = lua_getfield(L, 1, name);
            if (t != LUA_TNIL) {
                if (t != LUA_TTABLE)
                    luaL_argerror(L, 1, (std::string(name) + " is not a table").c_str());
                // Starts with zeros: "offset" reads two numbers and leaves the third at 0.
                r.emplace();
                for (int k = 0; k < n; k++) {
                    lua_geti(L, -1, k + 1);
                    auto v = maybe_number(L, -1);
                    if (!v)
                        luaL_argerror(L, 1, (std::string(name) + " has invalid value").c_str());
                    (*r)[static_cast<std::size_t>(k)] = *v;
                    lua_pop(L, 1);
                }
                print(name, ": ", (*r)[0], " ", (*r)[1], n == 3 ? " " : "",
                      n == 3 ? std::to_string((*r)[2]) : std::string());
            }
            lua_pop(L, 1);
            return r;
        };
        Camera c;
        c.center = read("center", 3);
        c.up = read("up", 3);
        c.eye = read("eye", 3);
        // The eye's length is the view distance and its direction the view's: a zero, infinite
        // or undefined length gives neither.
        if (c.eye) {
            double len = std::hypot((*c.eye)[0], (*c.eye)[1], (*c.eye)[2]);
            // The negated comparison also catches NaN, for which every ordering test is false.
            if (!(len > 0) || !std::isfinite(len))
                luaL_argerror(L, 1, "eye has invalid value");
        }
        if (auto o = read("offset", 2)) {
            for (int k = 0; k < 2; k++) {
                double v = std::trunc((*o)[static_cast<std::size_t>(k)]);
                // Tested after the fraction is cut, just as the cast cuts it: -3.7 becomes -3. NaN
                // fails the negated test too, and a value beyond int would make the cast
                // undefined.
                if (!(v >= INT32_MIN && v <= INT32_MAX))
                    luaL_argerror(L, 1, "offset has invalid value");
            }
            c.offset = std::array<int, 2>{static_cast<int>((*o)[0]), static_cast<int>((*o)[1])};
        }
        ask_gui<void>(session_of(L), [c](Session& s, _MainWindow* win, auto& p) {
            if (c.center)
                s._cam_center = *c.center;
            if (c.up)
                s._cam_up = *c.up;
            if (c.eye) {
                const vec3& e = *c.eye;
                // An eye of {0, 3, 4} has length 5: the distance becomes 5 and the direction {0,
                // 0.6, 0.8}. The check above rules out a division by zero.
                double len = std::hypot(e[0], e[1], e[2]);
                s._cam_dist = len;
                s._cam_dir = {e[0] / len, e[1] / len, e[2] / len};
            }
            if (c.offset)
                s._offset = *c.offset;
            // A new offset alone needs only a repaint; the other fields, or a view already marked
            // dirty, go through view_changed.
            if (c.center || c.up || c.eye || s._view_dirty)
                s.view_changed(win);
            else
                gtk_gl_area_queue_render(win->canvas);
            p.set_value();
        });
        return 0;
    });
}

int helper::f_load_image(lua_State* L)
{
    // The GUI thread answers the checks at once and hands over a second future for the slow part,
    // so a bad argument fails without waiting for a load. Inside this function the name hides the
    // answer template.
    struct answer {
        check c;
        std::future<void> loaded; // valid when the call waits for a cube build
    };
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        std::optional<lua_Integer> n = maybe_integer(L, 1);
        Session& session = session_of(L);
        print("started load image");
        // The channels are the GUI thread's: it checks them, in the order of the checks.
        answer a = ask_gui<answer>(session, [n](Session& s, _MainWindow* win, auto& p) {
            // The missing channel is reported first, even when the argument is bad as well; that
            // is why n travels as an optional.
            if (!s._cube_builder)
                return p.set_value({check::no_channel, {}});
            if (!n)
                return p.set_value({check::not_integer, {}});
            if (*n < 0 || static_cast<std::uint64_t>(*n) > s._cube_infos.size())
                return p.set_value({check::out_of_range, {}});
            s._chan = static_cast<std::uint32_t>(*n);
            // 0 is accepted but loads nothing; with 3 entries, 1 to 3 choose one. When no load is
            // started, the code below marks the image as changed and the call returns without
            // waiting.
            if (*n != 0 && s.load_image(win)) {
                // Answered by the cube completion, loaded or failed.
                std::promise<void> loaded;
                auto f = loaded.get_future();
                s._script->image_loaded = std::move(loaded);
                return p.set_value({check::ok, std::move(f)});
            }
            s._image_changed = true;
            s.view_changed(win);
            p.set_value({check::ok, {}});
        });
        raise_check(L, a.c, 1);
        // A default future is not valid, so this waits only for a load that was started.
        if (a.loaded.valid())
            wait_reply(session, a.loaded);
        print("load image ended");
        return 0;
    });
}

int helper::f_contrast(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 2);
        std::optional<double> lo = maybe_number(L, 1), hi = maybe_number(L, 2);
        check c = ask_gui<check>(session_of(L), [lo, hi](Session& s, _MainWindow*, auto& p) {
            if (!s._cube_builder)
                return p.set_value(check::no_channel);
            if (!lo || !hi)
                return p.set_value(check::not_number);
            // The scales keep their positions; the next paint shows the bounds.
            s._xfunc = {*lo, *hi};
            p.set_value(check::ok);
        });
        // Names the first argument that is no number: when the lower bound was read, the fault is
        // in argument 2.
        raise_check(L, c, lo ? 2 : 1);
        return 0;
    });
}

int helper::f_dark(lua_State* L)
{
    return lua_guard(L, [&] {
        check_count(L, lua_gettop(L) == 1);
        bool flag = boolean_arg(L, 1);
        ask_gui<void>(session_of(L), [flag](Session&, _MainWindow*, auto& p) {
            // The setting belongs to the whole application, not to this window. Without default
            // settings the call still succeeds and changes nothing.
            if (GtkSettings* st = gtk_settings_get_default())
                g_object_set(st, "gtk-application-prefer-dark-theme", gboolean(flag), nullptr);
            p.set_value();
        });
        return 0;
    });
}

int helper::f_mesh(lua_State* L)
{
    return lua_guard(L, [&] {
        const int n = lua_gettop(L);
        // No arguments remove the meshes; a path and a colour add one.
        check_count(L, n == 0 || n == 2);
        if (n == 0) {
            ask_gui<void>(session_of(L), [](Session& s, _MainWindow* win, auto& p) {
                s.clear_meshes(win);
                p.set_value();
            });
            return 0;
        }
        std::string path = string_arg(L, 1);
        std::string color = string_arg(L, 2);
        GdkRGBA rgba;
        // Parsed before the request, so a bad colour starts no load. "rgba(255,0,0,0.5)" gives {1,
        // 0, 0, 0.5}.
        if (!gdk_rgba_parse(&rgba, color.c_str()))
            luaL_argerror(L, 2, "color cannot be parsed");
        print("started mesh");
        std::array<double, 4> c{rgba.red, rgba.green, rgba.blue, rgba.alpha};
        // Going through u8string has the bytes read as UTF-8, whatever the locale.
        std::filesystem::path file(std::u8string(path.begin(), path.end()));
        // The promise goes along with the load, so the script waits here until the mesh is
        // answered for, not just until the load has begun.
        ask_gui<void>(session_of(L), [file, c](Session& s, _MainWindow*, auto& p) {
            // A read that fails answers with its failure instead of a dialog.
            s.load_mesh(file, c, std::make_shared<std::promise<void>>(std::move(p)));
        });
        print("mesh ended");
        return 0;
    });
}

} // namespace vorn::show
