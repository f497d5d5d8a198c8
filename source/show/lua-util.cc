/*
 * Creates Lua states, fills fields of Lua tables and runs script files, turning Lua's status codes
 * into std::runtime_error. Error text is taken from the Lua stack where there is some, else from
 * the name of the status.
 */
#include "show/lua-util.hh"

#include "vorn/print.hh"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vorn::show {

namespace {

void* lua_alloc(void*, void* ptr, std::size_t, std::size_t nsize) noexcept
{
    // Lua asks for size 0 to free a block and expects null back. New blocks arrive with a null
    // ptr, for which realloc acts as malloc.
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

int lua_panic(lua_State*) noexcept
{
    std::fputs("lua err\n", stderr);
    // Lua aborts the process once a panic function returns.
    return 0;
}

} // namespace

lua_ptr new_lua_state()
{
    lua_ptr L(lua_newstate(&lua_alloc, nullptr));
    if (!L)
        throw std::runtime_error("failed to create lua state");
    lua_atpanic(L.get(), &lua_panic);
    return L;
}

std::string lua_stack_text(lua_State* L)
{
    std::ostringstream out;
    int n = lua_gettop(L);
    for (int i = 1; i <= n; i++) {
        // Several values are numbered from 0, as in "0: a" and "1: b"; a single one stands bare.
        if (n != 1)
            out << i - 1 << ": ";
        switch (lua_type(L, i)) {
        case LUA_TNUMBER:
        case LUA_TSTRING: {
            std::size_t len = 0;
            // A number is converted to a string in place on the stack. The explicit length keeps
            // embedded zero bytes.
            const char* s = lua_tolstring(L, i, &len);
            out.write(s, static_cast<std::streamsize>(len));
            break;
        }
        case LUA_TBOOLEAN:
            out << (lua_toboolean(L, i) ? "true" : "false");
            break;
        default:
            out << lua_typename(L, lua_type(L, i));
        }
        out << "\n";
    }
    return out.str();
}

void throw_lua_status(int status)
{
    switch (status) {
    case LUA_OK:
        return;
    case LUA_ERRRUN:
        throw std::runtime_error("LUA_ERRRUN");
    case LUA_ERRSYNTAX:
        throw std::runtime_error("LUA_ERRSYNTAX");
    case LUA_ERRMEM:
        throw std::runtime_error("LUA_ERRMEM");
    case LUA_ERRERR:
        throw std::runtime_error("LUA_ERRERR");
    default:
        throw std::runtime_error("lua_error " + std::to_string(status));
    }
}

void set_field_integer(lua_State* L, const char* key, lua_Integer v)
{
    // The push moves the table from the top to -2; lua_setfield then pops the value, leaving the
    // table on top again.
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
}

void set_field_number(lua_State* L, const char* key, lua_Number v)
{
    lua_pushnumber(L, v);
    lua_setfield(L, -2, key);
}

void set_field_string(lua_State* L, const char* key, std::string_view v)
{
    lua_pushlstring(L, v.data(), v.size());
    lua_setfield(L, -2, key);
}

void set_field_bool(lua_State* L, const char* key, bool v)
{
    lua_pushboolean(L, v);
    lua_setfield(L, -2, key);
}

void run_lua_file(lua_State* L, const char* path)
{
    // Mode "t" accepts source text only, so a precompiled chunk fails as a syntax error.
    int st = luaL_loadfilex(L, path, "t");
    if (st == LUA_ERRSYNTAX) {
        print("syntax err ", lua_gettop(L));
        if (lua_isstring(L, 1))
            throw std::runtime_error(lua_stack_text(L));
    }
    throw_lua_status(st);
    // All results of the script stay on the stack for the caller.
    st = lua_pcallk(L, 0, LUA_MULTRET, 0, 0, nullptr);
    if (st != LUA_OK) {
        if (lua_gettop(L) > 0)
            throw std::runtime_error(lua_stack_text(L));
        throw_lua_status(st);
    }
}

} // namespace vorn::show
