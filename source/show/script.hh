// Lua scripts that drive vorn-show: the runner on a pool thread, the fifteen functions of the
// global table "vorn", and the replies that a running script waits for.
#pragma once

#include "show/lua-util.hh"
#include "show/renderer.hh"
#include "show/session.hh"

#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace vorn::show {

// Made when a script starts and kept by the Session after it has ended. Its reply slots are
// used by the GUI thread alone: a request's GUI half stores a promise there, and the event that
// ends the request (whoever started it) takes it out and answers it.
class Session::script_helper {
public:
    using Surface = vorn::show::Surface;

    std::optional<std::promise<void>> frame_reached;
    std::optional<std::promise<std::int32_t>> mode_applied;
    std::optional<std::promise<std::int32_t>> graph_hidden;
    bool auto_close = false;
    std::optional<std::promise<void>> image_loaded;
    bool running = false; // from the start until script_finished

    // The functions of the table "vorn"; each finds the Session in its one upvalue.
    static int f_commit_infos(lua_State* L);
    static int f_stats(lua_State* L);
    static int f_seek(lua_State* L);
    static int f_screenshot(lua_State* L);
    static int f_screenshot_raw(lua_State* L);
    static int f_mode(lua_State* L);
    static int f_hide(lua_State* L);
    static int f_auto_close(lua_State* L);
    static int f_resize(lua_State* L);
    static int f_sphere(lua_State* L);
    static int f_camera(lua_State* L);
    static int f_load_image(lua_State* L);
    static int f_contrast(lua_State* L);
    static int f_dark(lua_State* L);
    static int f_mesh(lua_State* L);
};

// Runs the file as a Lua chunk (text only) with the standard libraries and the table "vorn";
// returns the text of the values it returned, empty for none. Every failure is thrown as
// std::runtime_error with Lua's message or the status text.
std::string run_script(const std::string& path, Session& s);

// The text items of "screenshot" (the Lua arguments from first_item on) drawn over the
// captured frame, which is then written as PNG under path. A wrong item is the Lua argument
// error of its position; a PNG that cannot be written fails with the GError's message.
void save_screenshot(lua_State* L, Surface& shot, const char* path, int first_item);

} // namespace vorn::show
