// Helpers shared by vorn-show's two uses of Lua (scripts that drive the window and colour
// scripts). Lua is the C++ build: its errors unwind C++ frames like exceptions.
#pragma once

#include <lauxlib.h>
#include <lua.h>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::show {

struct lua_closer {
    void operator()(lua_State* L) const noexcept { lua_close(L); }
};
using lua_ptr = std::unique_ptr<lua_State, lua_closer>;

// A state on realloc and free whose panic function writes "lua err\n" to standard error;
// throws std::runtime_error "failed to create lua state".
lua_ptr new_lua_state();

// Each value of the stack on a line of its own; with more than one value each line starts with
// its zero-based position and ": ". Numbers and strings as Lua writes them, booleans as
// true/false, anything else as its type name.
std::string lua_stack_text(lua_State* L);

// Throws the text for a status without a message ("LUA_ERRRUN", ..., "lua_error <n>"); nothing
// for 0.
void throw_lua_status(int status);

// Fields of the table at the top of the stack.
void set_field_integer(lua_State* L, const char* key, lua_Integer v);
void set_field_number(lua_State* L, const char* key, lua_Number v);
void set_field_string(lua_State* L, const char* key, std::string_view v);
void set_field_bool(lua_State* L, const char* key, bool v);

// Loads the file in text mode and runs it with all its results kept; a failure is thrown as
// std::runtime_error with Lua's message (the text of the stack) or the status text.
void run_lua_file(lua_State* L, const char* path);

} // namespace vorn::show
