/*
 * Defines the GTK main window type and passes its actions, widget signals and canvas events on to
 * the Session it shares. Class setup binds the template's children and callbacks by name; each
 * instance then gets an empty session pointer, receives the Session through the construct-only
 * "cpp-ptr" property, and starts it once construction is complete. Destroying the window gives the
 * Session up early, which is why handlers test win->session before using it. Many handlers run
 * inside guarded, since a C++ exception must not unwind through GTK's C code. The canvas handlers
 * also stop when the GL area carries an error.
 */
#include "show/window.hh"

#include "show/app.hh"
#include "show/session.hh"
#include "vorn/print.hh"

#include <epoxy/gl.h>
#include <iostream>

extern "C" GResource* vorn_show_get_resource(void);
extern "C" void vorn_show_register_resource(void);

namespace vorn::show {

using MainWindow = _MainWindow;
using MainWindowClass = _MainWindowClass;

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum { prop_0, prop_cpp_ptr };

// Set in window_class_init; the overrides below call through it to run the base class's part.
gpointer parent_class = nullptr;

// Returns null when the schema is not installed. Looking it up first matters because
// g_settings_new ends the program on a missing schema. Callers unref the result when done.
GSettings* open_settings()
{
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src)
        return nullptr;
    // TRUE searches the parent sources as well, so a schema in any of the system's data
    // directories is found.
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, app_id, TRUE);
    if (!schema)
        return nullptr;
    GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return gtk::ref_sink(s);
}

MainWindow* from_action(gpointer data)
{
    return static_cast<MainWindow*>(data);
}

// Activation toggles: the new value is the opposite of the current state. The Session is told
// first, so if it throws, the action's state stays as it was.
void on_hide_graph(GSimpleAction* action, GVariant*, gpointer data)
{
    auto* win = from_action(data);
    guarded(win, [&] {
        print("hide clicked");
        GVariant* st = g_action_get_state(G_ACTION(action));
        bool hidden = !g_variant_get_boolean(st);
        g_variant_unref(st);
        if (win->session)
            win->session->set_hide_graph(win, hidden);
        // Sets the state directly rather than requesting a change, which would run
        // on_hide_graph_state and call the Session a second time.
        g_simple_action_set_state(action, g_variant_new_boolean(hidden));
    });
}

// A script's "hide" sets the state directly; it takes effect as an activation's would.
void on_hide_graph_state(GSimpleAction* action, GVariant* value, gpointer data)
{
    auto* win = from_action(data);
    guarded(win, [&] {
        bool hidden = g_variant_get_boolean(value);
        if (win->session)
            win->session->set_hide_graph(win, hidden);
        // With a change-state handler connected, GIO no longer stores the requested value itself;
        // without this call the state would stay unchanged.
        g_simple_action_set_state(action, value);
    });
}

void on_run_script(GSimpleAction*, GVariant*, gpointer data)
{
    auto* win = from_action(data);
    guarded(win, [&] {
        GtkWidget* d = gtk_file_chooser_dialog_new(
            "Open Script", GTK_WINDOW(win), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        // The chooser returns an allocated name that g_free must release. It stays null when the
        // dialog is cancelled, and then no script starts.
        std::unique_ptr<gchar, decltype(&g_free)> file(nullptr, &g_free);
        if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT)
            file.reset(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
        gtk_widget_destroy(d);
        // The session is tested after the dialog, not before it: gtk_dialog_run spins a nested
        // main loop, during which the window can lose its Session.
        if (file && win->session)
            win->session->start_script(win, file.get());
    });
}

void on_load_image(GSimpleAction*, GVariant*, gpointer data)
{
    auto* win = from_action(data);
    print("refresh clicked");
    guarded(win, [&] {
        // Loading needs a cube builder and a chosen channel; channel 0 means none, and the action
        // then does nothing.
        if (win->session && win->session->_cube_builder && win->session->_chan != 0)
            win->session->load_image(win);
    });
}

void on_about(GSimpleAction*, GVariant*, gpointer data)
{
    show_about_dialog(GTK_WINDOW(data));
}

// Asks for a close as the window manager would: the delete event reaches window_delete, which lets
// the default handler destroy the window.
void on_close(GSimpleAction*, GVariant*, gpointer data)
{
    gtk_window_close(GTK_WINDOW(data));
}

// The text "false" is parsed as a GVariant and makes hide-graph a stateful boolean action that
// starts out showing the graph. The other entries have no state.
const GActionEntry window_actions[] = {
    {"hide-graph", on_hide_graph, nullptr, "false", on_hide_graph_state, {}},
    {"load-image", on_load_image, nullptr, nullptr, nullptr, {}},
    {"xfunc-shrink", nullptr, nullptr, nullptr, nullptr, {}},
    {"xfunc-reset", nullptr, nullptr, nullptr, nullptr, {}},
    {"run-script", on_run_script, nullptr, nullptr, nullptr, {}},
    {"show-about-dialog", on_about, nullptr, nullptr, nullptr, {}},
    {"close", on_close, nullptr, nullptr, nullptr, {}},
};

// The closure data names the window and the action. Returning TRUE marks the key as handled, so it
// goes no further.
gboolean accel_activate(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data)
{
    auto* closure_data = static_cast<std::pair<MainWindow*, const char*>*>(data);
    g_action_group_activate_action(G_ACTION_GROUP(closure_data->first), closure_data->second,
                                   nullptr);
    return TRUE;
}

// Binds a plain key, without modifiers, to a window action. The closure owns the heap-allocated
// pair and deletes it when the closure itself goes. The action name is kept as a pointer, so it
// must outlive the window; the callers pass literals.
void add_accel(MainWindow* win, GtkAccelGroup* group, guint key, const char* action)
{
    auto* d = new std::pair<MainWindow*, const char*>(win, action);
    GClosure* c = g_cclosure_new(G_CALLBACK(accel_activate), d, [](gpointer p, GClosure*) {
        delete static_cast<std::pair<MainWindow*, const char*>*>(p);
    });
    gtk_accel_group_connect(group, key, GdkModifierType(0), GTK_ACCEL_VISIBLE, c);
}

// The lower slider writes _xfunc[0] and the upper one _xfunc[1]. A redraw is enough to show the
// change, with no reload of the image.
void xfunc_min_changed(GtkRange* r, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    print("xfunc changed");
    if (win->session)
        win->session->_xfunc[0] = gtk_range_get_value(r);
    print("update");
    gtk_gl_area_queue_render(win->canvas);
}

void xfunc_max_changed(GtkRange* r, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    if (win->session)
        win->session->_xfunc[1] = gtk_range_get_value(r);
    print("update");
    gtk_gl_area_queue_render(win->canvas);
}

// Declared ahead because window_init connects them before their definitions.
void canvas_pressed(GtkGestureMultiPress* g, int n_press, double x, double y, gpointer data);
void canvas_released(GtkGestureMultiPress* g, int n_press, double x, double y, gpointer data);
void canvas_drag_update(GtkGestureDrag* g, double dx, double dy, gpointer data);

// GObject hands over zeroed memory and runs no C++ constructors, so the shared pointer is built in
// place before anything can read or assign it. window_finalize holds the matching destructor call.
// The template comes next, since the code after it uses the child widgets.
void window_init(GTypeInstance* instance, gpointer)
{
    auto* win = reinterpret_cast<MainWindow*>(instance);
    print("window_init");
    ::new (&win->session) std::shared_ptr<Session>();
    gtk_widget_init_template(GTK_WIDGET(win));
    // The window keeps its own reference to both gestures; window_finalize drops them.
    win->drag = gtk_gesture_drag_new(GTK_WIDGET(win->canvas));
    win->press = gtk_gesture_multi_press_new(GTK_WIDGET(win->canvas));
    // Button 0 means any button. By default these gestures react to the primary button alone, and
    // the Session's gestures use three.
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(win->drag), 0);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(win->press), 0);
    // Grouped gestures share the state of an event sequence, so claiming or denying it on one also
    // settles it for the other. canvas_drag_update relies on this when it sets the state on
    // win->press.
    gtk_gesture_group(win->drag, win->press);
    g_signal_connect(win->drag, "drag-update", G_CALLBACK(canvas_drag_update), win);
    g_signal_connect(win->press, "pressed", G_CALLBACK(canvas_pressed), win);
    g_signal_connect(win->press, "released", G_CALLBACK(canvas_released), win);

    // Ranges and starting values are set before the handlers are connected, so this setup does not
    // trigger them.
    gtk_range_set_range(GTK_RANGE(win->xfunc_max), 0, 1);
    gtk_range_set_value(GTK_RANGE(win->xfunc_max), 1);
    gtk_range_set_range(GTK_RANGE(win->xfunc_min), 0, 1);
    gtk_range_set_value(GTK_RANGE(win->xfunc_min), 0);
    g_signal_connect(win->xfunc_min, "value-changed", G_CALLBACK(xfunc_min_changed), win);
    g_signal_connect(win->xfunc_max, "value-changed", G_CALLBACK(xfunc_max_changed), win);

    g_action_map_add_action_entries(G_ACTION_MAP(win), window_actions, G_N_ELEMENTS(window_actions),
                                    win);
    // No behaviour is defined for these.
    for (const char* name : {"xfunc-shrink", "xfunc-reset"})
        g_simple_action_set_enabled(
            G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(win), name)), FALSE);
    GtkAccelGroup* group = gtk_accel_group_new();
    add_accel(win, group, GDK_KEY_e, "hide-graph");
    add_accel(win, group, GDK_KEY_r, "load-image");
    gtk_window_add_accel_group(GTK_WINDOW(win), group);
    // The window holds its own reference to the group, so the one from creation can go.
    g_object_unref(group);

    GtkCellRenderer* cell = gtk_cell_renderer_text_new();
    gtk_cell_layout_pack_end(GTK_CELL_LAYOUT(win->select_mode), cell, TRUE);
    // Model column 0 supplies the text and column 2 whether the row can be chosen, so unavailable
    // modes appear greyed out.
    gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(win->select_mode), cell, "text", 0, "sensitive",
                                   2, nullptr);
    cell = gtk_cell_renderer_text_new();
    gtk_cell_layout_pack_end(GTK_CELL_LAYOUT(win->user_filter), cell, TRUE);
    gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(win->user_filter), cell, "text", 0, nullptr);

    gtk_statusbar_push(win->statusbar, gtk_statusbar_get_context_id(win->statusbar, "hello"),
                       "Ready");
}

// The property carries a raw Session pointer, and shared_from_this turns it into a share of the
// existing ownership; wrapping the raw pointer anew would delete the Session twice. Null leaves
// the window without a Session.
void window_set_prop(GObject* obj, guint id, const GValue* value, GParamSpec* pspec)
{
    auto* win = reinterpret_cast<MainWindow*>(obj);
    if (id != prop_cpp_ptr) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
        return;
    }
    auto* s = static_cast<Session*>(g_value_get_pointer(value));
    print("set_prop ", static_cast<void*>(s));
    // A Session not owned by a shared pointer is refused (std::bad_weak_ptr).
    guarded(win, [&] { win->session = s ? s->shared_from_this() : nullptr; });
}

// The property is installed as writable without being readable, so this yields null instead of the
// Session's address.
void window_get_prop(GObject* obj, guint id, GValue* value, GParamSpec* pspec)
{
    if (id != prop_cpp_ptr) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
        return;
    }
    print("get_prop");
    g_value_set_pointer(value, nullptr);
}

void window_constructed(GObject* obj)
{
    auto* win = reinterpret_cast<MainWindow*>(obj);
    print("constructed");
    if (GSettings* s = open_settings()) {
        int w = 0, h = 0;
        g_settings_get(s, "window-size", "(ii)", &w, &h);
        print("window-size: ", w, ",", h);
        // Sizes below 1 are ignored and the template's default stays; the same holds when no
        // settings are available.
        if (w >= 1 && h >= 1)
            gtk_window_set_default_size(GTK_WINDOW(win), w, h);
        g_object_unref(s);
    }
    // The base class finishes construction before the Session starts, so start sees a complete
    // window. Construct properties are set before this method runs, hence win->session is already
    // filled in.
    G_OBJECT_CLASS(parent_class)->constructed(obj);
    guarded(win, [&] {
        if (win->session)
            win->session->start(win);
    });
}

// GTK may run destroy more than once on a widget. The first run empties win->session, so a later
// one skips the Session and the settings and just calls the base class.
void window_destroy(GtkWidget* widget)
{
    auto* win = reinterpret_cast<MainWindow*>(widget);
    print("window_destroy");
    // Moving the pointer out first means that handlers triggered while the window comes down find
    // no Session.
    std::shared_ptr<Session> s = std::move(win->session);
    if (s) {
        s->window_closed();
        s.reset();
        if (GSettings* st = open_settings()) {
            // Saves the size that size_allocate recorded last, as the window can no longer be
            // relied on to report it here.
            g_settings_set(st, "window-size", "(ii)", win->width, win->height);
            // Settings are written in the background; syncing waits for that, since the process
            // may end soon after the window closes.
            g_settings_sync();
            g_object_unref(st);
        }
    }
    GTK_WIDGET_CLASS(parent_class)->destroy(widget);
}

void window_finalize(GObject* obj)
{
    auto* win = reinterpret_cast<MainWindow*>(obj);
    print("window_finalize");
    g_clear_object(&win->drag);
    g_clear_object(&win->press);
    G_OBJECT_CLASS(parent_class)->finalize(obj);
    // Ends the pointer built in window_init, as GObject runs no C++ destructors. The instance's
    // memory is freed after finalize returns, so it is still valid here.
    win->session.~shared_ptr<Session>();
}

// Template callbacks.

gboolean window_delete(GtkWidget*, GdkEvent*, gpointer)
{
    // FALSE lets GTK go on with its default for a close request, which is to destroy the window.
    return FALSE;
}

void size_allocate(GtkWidget* widget, GdkRectangle*, gpointer)
{
    auto* win = reinterpret_cast<MainWindow*>(widget);
    // Asks the window rather than using the allocation: this size excludes decorations and suits
    // gtk_window_set_default_size at the next start.
    gtk_window_get_size(GTK_WINDOW(win), &win->width, &win->height);
}

// Creates the GL context for the canvas. On failure it returns null and leaves the error on the
// area, where the other canvas handlers look for it. The area copies the error, so the local one
// is freed.
GdkGLContext* canvas_create_context(GtkGLArea* area, gpointer)
{
    GError* err = nullptr;
    GdkGLContext* ctx = gdk_window_create_gl_context(gtk_widget_get_window(GTK_WIDGET(area)), &err);
    if (!ctx) {
        gtk_gl_area_set_error(area, err);
        g_error_free(err);
        return nullptr;
    }
    // The version must be requested before the context is realized; afterwards it can no longer be
    // changed.
    gdk_gl_context_set_required_version(ctx, 3, 3);
    if (!gdk_gl_context_realize(ctx, &err)) {
        gtk_gl_area_set_error(area, err);
        g_error_free(err);
        g_object_unref(ctx);
        return nullptr;
    }
    return ctx;
}

void canvas_realize(GtkWidget* widget, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    auto* area = GTK_GL_AREA(widget);
    print("canvas_realize");
    // GL calls need a current context, and any failure in creating one shows up as the area's
    // error right after this.
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area) || !win->session)
        return;
    gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_BUTTON_MOTION_MASK | GDK_SMOOTH_SCROLL_MASK);
    // Widget sizes are in logical pixels and GL works in device pixels: a canvas 400 wide at scale
    // 2 needs targets 800 wide.
    int s = gtk_widget_get_scale_factor(widget);
    try {
        win->session->init_gl(s, gtk_widget_get_allocated_width(widget) * s,
                              gtk_widget_get_allocated_height(widget) * s);
    } catch (const std::runtime_error& e) {
        GError* err = g_error_new(GDK_GL_ERROR, 0, "failed to setup OpenGL: %s", e.what());
        print("canvas error: ", err->message);
        // Releases what init_gl had set up before it failed, while the context is still current.
        // The error is set on the area afterwards, which keeps the later resize and render
        // handlers from using the Session.
        win->session->deinit_gl();
        gtk_gl_area_set_error(area, err);
        g_error_free(err);
    }
}

void canvas_unrealize(GtkWidget* widget, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    auto* area = GTK_GL_AREA(widget);
    print("canvas_unrealize");
    // GL objects belong to the context, so it must be current when they are released; it goes away
    // with the realized widget.
    gtk_gl_area_make_current(area);
    if (!gtk_gl_area_get_error(area) && win->session)
        win->session->deinit_gl();
}

void canvas_notify_scale_factor(GObject* obj, GParamSpec*, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(obj));
    print("canvas_notify_scale_factor ", s);
    if (win->session)
        win->session->_scale = std::max(s, 1);
}

void canvas_resize(GtkGLArea* area, int w, int h, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    print("on resize ", w, "x", h);
    if (gtk_gl_area_get_error(area) || !win->session)
        return;
    // GtkGLArea makes its context current before this signal and gives w and h in device pixels,
    // so both can be passed on as they are.
    guarded(win, [&] { win->session->resize_targets(w, h); });
}

// A paint failure does not end the program: it goes to stderr and becomes the area's error.
gboolean canvas_render(GtkGLArea* area, GdkGLContext*, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    if (gtk_gl_area_get_error(area) || !win->session)
        return FALSE;
    try {
        win->session->paint(area);
        glFlush();
    } catch (const std::exception& e) {
        std::cerr << "paint failed: " << e.what() << "\n";
        // The area keeps this error, so later calls stop at the check above and the failure is
        // reported once instead of at each frame.
        GError* err = g_error_new(GDK_GL_ERROR, 0, "%s", e.what());
        gtk_gl_area_set_error(area, err);
        g_error_free(err);
        return FALSE;
    }
    return TRUE;
}

gboolean canvas_scroll_event(GtkWidget*, GdkEvent* ev, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    if (!win->session)
        return FALSE;
    // The Session's answer decides the event's fate: true ends it here, false lets it go on to the
    // parent widgets.
    return win->session->scroll(win, reinterpret_cast<GdkEventScroll*>(ev));
}

// Turns a press into Session::mouse_press. A press that would open a context menu is left alone,
// neither counted nor claimed; mouse_release allows for its release. A press without a button or
// modifier state is denied.
void canvas_pressed(GtkGestureMultiPress* g, int n_press, double x, double y, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    auto* gs = GTK_GESTURE(g);
    const GdkEvent* ev = gtk_gesture_get_last_event(gs, gtk_gesture_get_last_updated_sequence(gs));
    if (ev && gdk_event_triggers_context_menu(ev))
        return;
    guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
    GdkModifierType state;
    if (button == 0 || !ev || !gdk_event_get_state(ev, &state)) {
        gtk_gesture_set_state(gs, GTK_EVENT_SEQUENCE_DENIED);
        return;
    }
    print("button press ", button, " ", x, ",", y);
    // n_press is 1 for the first press of a series and 2 for a double click, so the last argument
    // tells the two apart.
    if (win->session)
        win->session->mouse_press(static_cast<int>(button), x, y, state & GDK_SHIFT_MASK,
                                  state & GDK_CONTROL_MASK, n_press == 1);
    gtk_gesture_set_state(gs, GTK_EVENT_SEQUENCE_CLAIMED);
}

void canvas_released(GtkGestureMultiPress* g, int, double x, double y, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    auto* gs = GTK_GESTURE(g);
    guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
    // Without a current button there is nothing to match to a press, so the sequence is denied and
    // the Session's press count stays untouched.
    if (button == 0) {
        gtk_gesture_set_state(gs, GTK_EVENT_SEQUENCE_DENIED);
        return;
    }
    print("button release ", button, " ", x, ",", y);
    guarded(win, [&] {
        if (win->session)
            win->session->mouse_release(win, static_cast<int>(button), x, y);
    });
    gtk_gesture_set_state(gs, GTK_EVENT_SEQUENCE_CLAIMED);
}

// The gesture reports offsets from its start point; the Session wants positions, so the two are
// added. Starting at (100, 50) with an offset of (5, -3) gives (105, 47).
void canvas_drag_update(GtkGestureDrag* g, double dx, double dy, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    double x0, y0;
    if (!gtk_gesture_drag_get_start_point(g, &x0, &y0)) {
        gtk_gesture_set_state(GTK_GESTURE(win->press), GTK_EVENT_SEQUENCE_DENIED);
        return;
    }
    print("button motion ", x0 + dx, ",", y0 + dy);
    if (win->session)
        win->session->mouse_motion(win, x0 + dx, y0 + dy);
    gtk_gesture_set_state(GTK_GESTURE(win->press), GTK_EVENT_SEQUENCE_CLAIMED);
}

void mode_script_file_set(GtkFileChooserButton* btn, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    guarded(win, [&] {
        // An allocated name, or null when the chosen file has no local path; null is logged as
        // empty text and changes nothing.
        gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(btn));
        print("script file set: ", f ? f : "");
        if (f && win->session)
            win->session->set_mode_script(win, f);
        g_free(f);
    });
}

void jump_begin_clicked(GtkButton*, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    print("jump frame 0");
    guarded(win, [&] {
        if (win->session)
            win->session->jump_frame(win, 0);
    });
}

// Shared by the jump controls. The text goes to the Session unparsed, and null, which the
// next-frame button sends, means that no frame was typed.
void jump_request_with(MainWindow* win, const char* text)
{
    guarded(win, [&] {
        if (win->session)
            win->session->jump_request(win, text);
    });
}

void next_frame_clicked(GtkButton*, gpointer data)
{
    print("next frame");
    jump_request_with(static_cast<MainWindow*>(data), nullptr);
}

void jump_to_clicked(GtkButton*, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    print("jump to");
    // The text belongs to the entry and stays valid until its contents change.
    jump_request_with(win, gtk_entry_get_text(win->frame_entry));
}

void frame_entry_activate(GtkEntry* e, gpointer data)
{
    print("frame entry activate");
    jump_request_with(static_cast<MainWindow*>(data), gtk_entry_get_text(e));
}

void jump_frame_clicked(GtkButton*, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    print("jump frame");
    jump_request_with(win, gtk_entry_get_text(win->frame_entry));
}

void locate_clicked(GtkButton*, gpointer data)
{
    auto* win = static_cast<MainWindow*>(data);
    print("locate");
    if (win->session)
        win->session->locate(win);
}

// Runs once, before the first window exists. The resources must be registered before the template
// is set from them, and the children and callbacks can be bound only to a class that has its
// template.
void window_class_init(gpointer klass_ptr, gpointer)
{
    auto* klass = static_cast<MainWindowClass*>(klass_ptr);
    parent_class = g_type_class_peek_parent(klass);
    auto* oc = G_OBJECT_CLASS(klass);
    oc->constructed = window_constructed;
    oc->finalize = window_finalize;
    oc->set_property = window_set_prop;
    oc->get_property = window_get_prop;
    GTK_WIDGET_CLASS(klass)->destroy = window_destroy;
    // Construct-only: the Session is given when the window is created and cannot be replaced
    // through the property afterwards.
    g_object_class_install_property(
        oc, prop_cpp_ptr,
        g_param_spec_pointer(
            "cpp-ptr", "Native data", "The window's native data",
            GParamFlags(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

    register_resources();
    auto* wc = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(wc, "/org/vornproject/Vorn/Show/ui/window.ui");
// Ties a template object to the struct field of the same name, so renaming one requires renaming
// the other.
#define BIND_CHILD(name)                                                                           \
    gtk_widget_class_bind_template_child_full(wc, #name, FALSE, G_STRUCT_OFFSET(MainWindow, name))
    BIND_CHILD(header_bar);
    BIND_CHILD(canvas);
    BIND_CHILD(spinner);
    BIND_CHILD(spinner_img);
    BIND_CHILD(xfunc_min);
    BIND_CHILD(xfunc_max);
    BIND_CHILD(node_info);
    BIND_CHILD(paned);
    BIND_CHILD(select_mode);
    BIND_CHILD(frame_entry);
    BIND_CHILD(btn_next_frame);
    BIND_CHILD(display_modes);
    BIND_CHILD(user_filter);
    BIND_CHILD(users_list);
    BIND_CHILD(commit_info);
    BIND_CHILD(statusbar);
    BIND_CHILD(mode_script);
    BIND_CHILD(btn_jump_begin);
    BIND_CHILD(btn_jump_to);
#undef BIND_CHILD
// The template must name its handlers with the "MainWindow::" prefix. A handler that the template
// uses and that is not bound here cannot be connected this way.
#define BIND_CB(name, fn)                                                                          \
    gtk_widget_class_bind_template_callback_full(wc, "MainWindow::" name, G_CALLBACK(fn))
    BIND_CB("canvas_create_context", canvas_create_context);
    BIND_CB("canvas_realize", canvas_realize);
    BIND_CB("canvas_unrealize", canvas_unrealize);
    BIND_CB("canvas_notify_scale_factor", canvas_notify_scale_factor);
    BIND_CB("canvas_resize", canvas_resize);
    BIND_CB("canvas_render", canvas_render);
    BIND_CB("canvas_scroll_event", canvas_scroll_event);
    BIND_CB("window_delete", window_delete);
    BIND_CB("size_allocate", size_allocate);
    BIND_CB("select_mode_changed", vorn_show_select_mode_changed);
    BIND_CB("mode_script_file_set", mode_script_file_set);
    BIND_CB("user_filter_changed", vorn_show_user_filter_changed);
    BIND_CB("jump_begin_clicked", jump_begin_clicked);
    BIND_CB("next_frame_clicked", next_frame_clicked);
    BIND_CB("jump_to_clicked", jump_to_clicked);
    BIND_CB("frame_entry_activate", frame_entry_activate);
    BIND_CB("jump_frame_clicked", jump_frame_clicked);
    BIND_CB("locate_clicked", locate_clicked);
#undef BIND_CB
}

} // namespace

// The two combo handlers have C linkage so that the Session can block them by address.
extern "C" void vorn_show_select_mode_changed(GtkComboBox* combo, _MainWindow* win)
{
    guarded(win, [&] {
        print("mode changed");
        if (win->session)
            win->session->change_mode(win, gtk_combo_box_get_active_id(combo));
    });
}

extern "C" void vorn_show_user_filter_changed(GtkComboBox* combo, _MainWindow* win)
{
    guarded(win, [&] {
        print("user changed");
        // Null when no row is active; a std::string cannot be assigned from null, so it becomes an
        // empty one.
        const char* id = gtk_combo_box_get_active_id(combo);
        if (win->session)
            win->session->_user = id ? id : "";
    });
}

// May be called any number of times, from any thread: g_once runs the registration a single time
// and makes other callers wait for it.
void register_resources()
{
    static GOnce once = G_ONCE_INIT;
    g_once(
        &once,
        [](gpointer) -> gpointer {
            vorn_show_register_resource();
            return nullptr;
        },
        nullptr);
}

GType window_get_type()
{
    // Zero means not yet registered. One thread gets past g_once_init_enter and registers the type
    // while the others wait for g_once_init_leave, so the type is registered once.
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = g_type_register_static_simple(GTK_TYPE_APPLICATION_WINDOW,
                                                g_intern_static_string("MainWindow"),
                                                sizeof(MainWindowClass), window_class_init,
                                                sizeof(MainWindow), window_init, GTypeFlags(0));
        g_once_init_leave(&type, t);
    }
    return static_cast<GType>(type);
}

// Must be called from inside a catch block: the bare throw below needs an exception in flight, and
// without one the program terminates.
void report_handler_exception(_MainWindow* win) noexcept
{
    if (win && win->session) {
        win->session->_ctx->main_context().on_exception();
        return;
    }
    // No Session to keep it: the application ends all the same.
    try {
        // Rethrows the current exception to sort it by type; both handlers catch it again, so
        // nothing leaves this noexcept function.
        throw;
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
    }
    if (GApplication* app = g_application_get_default())
        g_application_quit(app);
}

// While busy, all these controls are locked. Otherwise mode and script can be chosen, and the user
// filter and frame controls also need playback: with busy and playback both false, the first two
// work and the rest stay grey.
void window_set_busy(_MainWindow* win, bool busy, bool playback)
{
    gtk_widget_set_sensitive(GTK_WIDGET(win->select_mode), !busy);
    gtk_widget_set_sensitive(win->mode_script, !busy);
    bool jumps = playback && !busy;
    gtk_widget_set_sensitive(GTK_WIDGET(win->user_filter), jumps);
    gtk_widget_set_sensitive(GTK_WIDGET(win->frame_entry), jumps);
    gtk_widget_set_sensitive(GTK_WIDGET(win->btn_next_frame), jumps);
    gtk_widget_set_sensitive(win->btn_jump_begin, jumps);
    gtk_widget_set_sensitive(win->btn_jump_to, jumps);
}

// Shows the dialog without waiting for an answer, so the caller goes on at once; any response
// destroys it. The texts are passed through "%s" so that a percent sign in them is not read as a
// format.
void window_warning(_MainWindow* win, const char* primary, const char* secondary)
{
    GtkWidget* d = gtk_message_dialog_new(
        GTK_WINDOW(win), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", primary);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", secondary);
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
}

} // namespace vorn::show
