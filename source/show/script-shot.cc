// The PNG files of a script's screenshots: the captured frame with text items drawn over it.
#include "show/script.hh"

#include <cairo.h>
#include <climits>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <memory>
#include <pango/pangocairo.h>
#include <stdexcept>

namespace vorn::show {

namespace {

// One deleter serves both handle types: the pointer's type picks the overload.
struct cairo_closer {
    void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
// Drops one reference; gpointer accepts a pointer to any GObject type.
struct gobject_closer {
    void operator()(gpointer obj) const noexcept { g_object_unref(obj); }
};
using layout_ptr = std::unique_ptr<PangoLayout, gobject_closer>;
using pixbuf_ptr = std::unique_ptr<GdkPixbuf, gobject_closer>;

// Argument i of "screenshot": one text item, drawn with its top left corner where its
// "move_to" puts it. Every value read is popped again, as is the result of "move_to".
void draw_item(lua_State* L, cairo_t* cr, int i, int width, int height)
{
    // The height to return to: "move_to" leaves either one nil or two results, so the end resets
    // the stack instead of popping a fixed count.
    const int top = lua_gettop(L);
    if (lua_type(L, i) != LUA_TTABLE)
        luaL_argerror(L, i, "is not a table");
    // The holder frees the layout when a later luaL_argerror leaves the function, as Lua errors
    // unwind as C++ exceptions here.
    layout_ptr layout(pango_cairo_create_layout(cr));
    PangoLayout* lo = layout.get();

    if (lua_geti(L, i, 1) != LUA_TSTRING)
        luaL_argerror(L, i, "item #1 is not a string");
    // The string is Pango markup, not plain text; -1 has its length taken from the terminating
    // NUL.
    pango_layout_set_markup(lo, lua_tostring(L, -1), -1);
    lua_pop(L, 1);

    if (int t = lua_getfield(L, i, "width"); t != LUA_TNIL) {
        // A whole number of pixels; a fraction is refused rather than cut.
        int whole = 0;
        // A string such as "200" converts as well, which is why the type is tested too; 200.0
        // passes and 200.5 does not.
        lua_Integer w = lua_tointegerx(L, -1, &whole);
        if (t != LUA_TNUMBER || !whole)
            luaL_argerror(L, i, "width is not a number");
        // -1 is no wrapping; wider than Pango's units can hold is as good as none.
        w = std::clamp<lua_Integer>(w, -1, INT_MAX / PANGO_SCALE);
        // Pango counts in 1/1024 of a pixel: 200 becomes 204800, while -7 is clamped to -1 and
        // turns wrapping off.
        pango_layout_set_width(lo, w < 0 ? -1 : static_cast<int>(w) * PANGO_SCALE);
    }
    lua_pop(L, 1);

    if (int t = lua_getfield(L, i, "justify"); t != LUA_TNIL) {
        if (t != LUA_TBOOLEAN)
            luaL_argerror(L, i, "justify is not a boolean");
        pango_layout_set_justify(lo, lua_toboolean(L, -1));
    }
    lua_pop(L, 1);

    if (int t = lua_getfield(L, i, "font"); t != LUA_TNIL) {
        if (t != LUA_TSTRING)
            luaL_argerror(L, i, "font is not a string");
        // The layout keeps its own copy of the description, so this one is freed at once.
        PangoFontDescription* fd = pango_font_description_from_string(lua_tostring(L, -1));
        pango_layout_set_font_description(lo, fd);
        pango_font_description_free(fd);
    }
    lua_pop(L, 1);

    if (int t = lua_getfield(L, i, "wrap"); t != LUA_TNIL) {
        if (t != LUA_TSTRING)
            luaL_argerror(L, i, "wrap  is not a string");
        std::string_view w = lua_tostring(L, -1);
        if (w == "word")
            pango_layout_set_wrap(lo, PANGO_WRAP_WORD);
        else if (w == "char")
            pango_layout_set_wrap(lo, PANGO_WRAP_CHAR);
        else if (w == "word-char")
            pango_layout_set_wrap(lo, PANGO_WRAP_WORD_CHAR);
        else
            luaL_argerror(L, i, "wrap cannot be recognized");
    }
    lua_pop(L, 1);

    cairo_save(cr);
    // cairo_save does not cover the path: without this, an item that has no "move_to" would start
    // at the point an earlier item left.
    cairo_new_path(cr);
    if (int t = lua_getfield(L, i, "color"); t != LUA_TNIL) {
        if (t != LUA_TSTRING)
            luaL_argerror(L, i, "color is not a string");
        GdkRGBA c;
        if (!gdk_rgba_parse(&c, lua_tostring(L, -1)))
            luaL_argerror(L, i, "color cannot be parsed");
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    }
    lua_pop(L, 1);
    pango_cairo_update_layout(cr, lo);

    if (int t = lua_getfield(L, i, "move_to"); t != LUA_TNIL) {
        if (t != LUA_TFUNCTION)
            luaL_argerror(L, i, "move_to is not a function");
        int lw = 0, lh = 0;
        pango_layout_get_size(lo, &lw, &lh);
        lua_pushinteger(L, width);
        lua_pushinteger(L, height);
        lua_pushinteger(L, lw / PANGO_SCALE);
        lua_pushinteger(L, lh / PANGO_SCALE);
        // The function gets the picture's size and the text's size in whole pixels, cut down: 1535
        // units give 1. Results it does not return arrive as nil and are refused below.
        lua_call(L, 4, 2);
        int ok = 0;
        lua_Integer x = lua_tointegerx(L, -2, &ok);
        if (!ok)
            luaL_argerror(L, i, "move_to res #1 is not an integer");
        lua_Integer y = lua_tointegerx(L, -1, &ok);
        if (!ok)
            luaL_argerror(L, i, "move_to res #2 is not an integer");
        cairo_move_to(cr, static_cast<double>(x), static_cast<double>(y));
    }
    lua_settop(L, top);
    pango_cairo_show_layout(cr, lo);
    cairo_restore(cr);
}

} // namespace

// Draws into the caller's pixels, so the items change the frame itself. The stack values from
// first_item up to the top are the items.
void save_screenshot(lua_State* L, Surface& shot, const char* path, int first_item)
{
    std::unique_ptr<cairo_surface_t, cairo_closer> surface(cairo_image_surface_create_for_data(
        shot.data.get(), CAIRO_FORMAT_RGB30, shot.width, shot.height, shot.stride));
    // cairo hands back an error surface rather than null, so a failure shows only in the status.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface.get())));
    if (lua_gettop(L) >= first_item) {
        // The rows are bottom-up: user coordinates start at the picture's top left corner.
        std::unique_ptr<cairo_t, cairo_closer> cr(cairo_create(surface.get()));
        // With a height of 600, user y = 10 lands at row 590 of the data, ten rows below the
        // picture's top edge.
        cairo_translate(cr.get(), 0, shot.height);
        cairo_scale(cr.get(), 1, -1);
        for (int i = first_item, n = lua_gettop(L); i <= n; i++)
            draw_item(L, cr.get(), i, shot.width, shot.height);
    }
    cairo_surface_flush(surface.get());
    // The pixbuf is a copy with 8 bits a channel, down from the frame's 10.
    pixbuf_ptr pix(gdk_pixbuf_get_from_surface(surface.get(), 0, 0, shot.width, shot.height));
    if (!pix)
        throw std::runtime_error("failed to convert the screenshot");
    // FALSE flips top to bottom: the rows become top-down, and the text, drawn mirrored in memory,
    // comes out upright.
    pixbuf_ptr flipped(gdk_pixbuf_flip(pix.get(), FALSE));
    if (!flipped)
        throw std::runtime_error("failed to convert the screenshot");
    GError* err = nullptr;
    if (!gdk_pixbuf_save(flipped.get(), path, "png", &err, nullptr)) {
        std::string msg = err ? err->message : "failed to save the screenshot";
        if (err)
            g_error_free(err);
        throw std::runtime_error(msg);
    }
}

} // namespace vorn::show
