/*
 * Runs a user's Lua colour script and turns its answers into packed colour-and-size words. load()
 * leaves the script's table at stack index 1 of the kept Lua state, and call() relies on finding
 * it there, so load() must have succeeded first. Each call() looks up the function in that table,
 * runs it through push_and_call under lua_pcallk, checks the two results and cuts the stack back
 * to the table, on failure as well as on success.
 */
#include "show/color-script.hh"

#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <cmath>
#include <gdk/gdk.h>
#include <lualib.h>
#include <stdexcept>

namespace vorn::show {

int node_error(const NodeData& n) noexcept
{
    for (const std::string& a : n.more().annots) {
        std::string_view t(a);
        // The name must be exactly "error" or be followed by "=": "errors" is skipped, while
        // "error=" passes and yields an empty value. The first match decides.
        if (!t.starts_with("error") || (t.size() > 5 && t[5] != '='))
            continue;
        std::string_view v = t.size() > 5 ? t.substr(6) : std::string_view();
        return v.empty() || v == "deferred" ? 2 : 1;
    }
    return 0;
}

void mode_helper_script::load()
{
    if (state)
        return;
    // Held locally until every check has passed, so a throw below closes it and leaves the member
    // null; the next load() then runs the script afresh.
    lua_ptr st = new_lua_state();
    lua_State* L = st.get();
    print("lua ", lua_version(L), " ...");
    luaL_openlibs(L);
    run_lua_file(L, path.c_str());
    if (lua_gettop(L) != 1)
        throw std::runtime_error("wrong number of returned values");
    if (!lua_istable(L, 1))
        throw std::runtime_error("returned value is not a table");
    if (lua_getfield(L, 1, "node") != LUA_TFUNCTION)
        throw std::runtime_error("ret.node is not a function");
    if (lua_getfield(L, 1, "link") != LUA_TFUNCTION)
        throw std::runtime_error("ret.link is not a function");
    int t = lua_getfield(L, 1, "diff");
    if (t != LUA_TNIL && t != LUA_TBOOLEAN)
        throw std::runtime_error("ret.diff is not a boolean");
    diff = t == LUA_TBOOLEAN && lua_toboolean(L, -1);
    // Drops the three looked-up fields, leaving the table alone at index 1 as call() asserts.
    lua_settop(L, 1);
    state = std::move(st);
}

namespace {

// The call of one colour function under lua_pcall: its argument table is built inside, so
// that an allocation failure is a Lua error too.
struct call_args {
    const NodeData* n;
    const LinkData* l;
};

int push_and_call(lua_State* L)
{
    // Stack: the arguments' address, the colour function.
    auto* a = static_cast<call_args*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    lua_createtable(L, 0, a->l ? 11 : 9);
    const NodeData& n = *a->n;
    set_field_string(L, "node_state", to_string(n.state));
    set_field_integer(L, "node_degree", static_cast<lua_Integer>(n.links.size()));
    set_field_bool(L, "node_pr", n.attr.misc.proofread());
    set_field_bool(L, "node_is_root", n.root);
    set_field_integer(L, "node_type", n.type);
    set_field_number(L, "node_radius", n.radius);
    set_field_integer(L, "node_id", static_cast<lua_Integer>(n.id));
    set_field_integer(L, "node_root_id", n.root_id);
    set_field_integer(L, "node_error", node_error(n));
    if (a->l) {
        set_field_string(L, "link_state", to_string(a->l->state));
        set_field_bool(L, "link_in_loop", a->l->in_loop);
    }
    // Asking for exactly two results pads missing ones with nil and drops extras, so call() finds
    // size and colour at indices 2 and 3.
    lua_callk(L, 1, 2, 0, nullptr);
    return 2;
}

} // namespace

std::uint64_t mode_helper_script::call(const NodeData& n, const LinkData* l)
{
    lua_State* L = state.get();
    vorn_assert(L);
    int tf = lua_getfield(L, 1, l ? "link" : "node");
    vorn_assert(tf == LUA_TFUNCTION);
    vorn_assert(lua_gettop(L) == 2);
    // Stack: table, fn. A protected C trampoline builds the argument table and calls fn, so an
    // error inside the colour function fails this preparation instead of the process.
    call_args args{&n, l};
    lua_pushcfunction(L, &push_and_call);
    lua_insert(L, 2); // table, trampoline, fn
    lua_pushlightuserdata(L, &args);
    lua_insert(L, 3); // table, trampoline, args, fn
    int st = lua_pcallk(L, 2, 2, 0, 0, nullptr);
    if (st != LUA_OK) {
        // The text is copied before lua_settop pops the Lua string, which may then be collected.
        std::string msg = lua_isstring(L, -1) ? lua_tostring(L, -1) : std::string();
        lua_settop(L, 1);
        if (msg.empty())
            throw_lua_status(st);
        throw std::runtime_error(msg);
    }
    int isnum = 0;
    // Accepts whatever Lua converts to an integer, such as 3.0 or "3", but not 2.5.
    lua_Integer size = lua_tointegerx(L, 2, &isnum);
    if (!isnum) {
        lua_settop(L, 1);
        throw std::runtime_error("returned size is not an integer");
    }
    // lua_isstring would also accept a number, so the exact type is compared.
    if (lua_type(L, 3) != LUA_TSTRING) {
        lua_settop(L, 1);
        throw std::runtime_error("returned color is not a string");
    }
    GdkRGBA rgba;
    bool ok = gdk_rgba_parse(&rgba, lua_tostring(L, 3));
    lua_settop(L, 1);
    if (!ok)
        throw std::runtime_error("failed to parse returned color");
    auto comp = [](double c) -> std::uint64_t {
        // Fractions are cut, not rounded: 0.5 gives 127.5 and then 127.
        double v = std::trunc(c * 255);
        return static_cast<std::uint64_t>(std::clamp(v, 0.0, 255.0));
    };
    // Clamping keeps the size within its 16 bits: -3 becomes 0 and 70000 becomes 65535.
    auto sz = static_cast<std::uint64_t>(std::clamp<lua_Integer>(size, 0, 65535));
    return comp(rgba.red) | comp(rgba.green) << 16 | comp(rgba.blue) << 32 | sz << 48;
}

} // namespace vorn::show
