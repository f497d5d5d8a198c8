/*
 * Runs the GTK application from start to exit: it sets up actions, shortcuts and styles, opens a
 * window for the parsed command line, and turns what went wrong into the exit status. GLib calls
 * the startup handler first and the command-line handler after it, both inside run_application's
 * main loop. Exceptions from the command-line handler are handed to the context, and
 * run_application reports the first one recorded there after the loop has ended and the context
 * has been joined.
 */
#include "show/app.hh"

#include "show/context.hh"
#include "show/session.hh"
#include "show/window.hh"
#include "vorn/home-page.hh"
#include "vorn/print.hh"

#include <iostream>
#include <memory>

namespace vorn::show {

namespace {

// What the "command-line" handler gets: the process context and the parsed command line.
struct cli_data {
    // A second owner of the context beside run_application's own; both have to be released before
    // it can go away.
    std::shared_ptr<Context> ctx;
    SessionArgs args;
};

void on_inspector(GSimpleAction*, GVariant*, gpointer)
{
    gtk_window_set_interactive_debugging(TRUE);
}

void on_quit(GSimpleAction*, GVariant*, gpointer app)
{
    // The list changes as windows close: take a copy first.
    GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(app)));
    for (GList* l = windows; l; l = l->next)
        gtk_window_close(GTK_WINDOW(l->data));
    g_list_free(windows);
}

const GActionEntry app_actions[] = {
    {"inspector", on_inspector, nullptr, nullptr, nullptr, {}},
    {"quit", on_quit, nullptr, nullptr, nullptr, {}},
};

int on_cli(GApplication* app, GApplicationCommandLine* cmd, gpointer data)
{
    auto* d = static_cast<cli_data*>(data);
    int argc = 0;
    // GLib returns a newly allocated array here, which is why it is freed with g_strfreev after
    // printing.
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    print("on_cli: ", argc, " ", argc > 0 ? argv[0] : "");
    g_strfreev(argv);
    try {
        // The arguments are moved out, so this handler can use them for one run only. The
        // application is non-unique, so no other process forwards a command line to it.
        auto session = std::make_shared<Session>(*d->ctx, std::move(d->args));
        print("before new ", static_cast<void*>(session.get()));
        GtkWidget* win = GTK_WIDGET(
            g_object_new(window_get_type(), "application", app, "cpp-ptr", session.get(), nullptr));
        print("after new");
        gtk_window_present(GTK_WINDOW(win));
    } catch (...) {
        // An exception must not unwind through GLib's C frames. It is recorded from inside the
        // catch block, where it is still the current one, and the 1 returned becomes the status of
        // g_application_run.
        d->ctx->main_context().on_exception();
        return 1;
    }
    return 0;
}

void on_startup(GApplication* app, gpointer)
{
    app_startup(GTK_APPLICATION(app));
}

} // namespace

void app_startup(GtkApplication* app)
{
    print("startup");
    // The application is passed as user data, which is how on_quit receives it.
    g_action_map_add_action_entries(G_ACTION_MAP(app), app_actions, G_N_ELEMENTS(app_actions), app);
    struct accel {
        const char* action;
        const char* keys[2];
    };
    // GTK reads each key list up to its null entry. The "app." prefix names actions of the
    // application, "win." those of the window.
    static const accel accels[] = {
        {"app.inspector", {"<Primary>i", nullptr}},
        {"win.show-about-dialog", {"F1", nullptr}},
        {"win.close", {"<Primary>w", nullptr}},
        {"app.quit", {"<Primary>q", nullptr}},
    };
    for (auto& a : accels)
        gtk_application_set_accels_for_action(app, a.action, a.keys);
    GtkCssProvider* css = gtk::ref_sink(gtk_css_provider_new());
    gtk_css_provider_load_from_resource(css, "/org/vornproject/Vorn/Show/style.css");
    // This needs an open display. GTK opens it in its own startup handling, which runs before
    // connected handlers of that signal.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so the local one can go.
    g_object_unref(css);
}

void show_about_dialog(GtkWindow* parent)
{
    static const char* const authors[] = {"The Vorn developers", nullptr};
    GtkWidget* d = gtk_about_dialog_new();
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(d);
    gtk_about_dialog_set_program_name(a, "Vorn");
    gtk_about_dialog_set_comments(a, "Vorn accelerates projectome reconstruction");
    gtk_about_dialog_set_version(a, "1.1.0.11");
    gtk_about_dialog_set_copyright(a, "Copyright (C) the Vorn developers");
    gtk_about_dialog_set_license_type(a, GTK_LICENSE_GPL_3_0);
    gtk_about_dialog_set_website(a, home_page);
    gtk_about_dialog_set_website_label(a, "Vorn home page");
    gtk_about_dialog_set_authors(a, const_cast<const char**>(authors));
    gtk_about_dialog_set_logo_icon_name(a, app_id);
    gtk_window_set_title(GTK_WINDOW(d), "About Vorn");
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_transient_for(GTK_WINDOW(d), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    // The dialog is the signal's first argument and so the widget destroyed. Without this handler,
    // its close button would leave it on screen.
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(d));
}

int run_application(int argc, char** argv, SessionArgs args)
{
    // Resources are registered first, because startup loads the style sheet from a resource path.
    register_resources();
    // With the command-line flag GLib emits "command-line" instead of "activate", so the window is
    // created in on_cli.
    GtkApplication* app = gtk_application_new(
        app_id, GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    auto ctx = std::make_shared<Context>(g_main_context_default(), G_APPLICATION(app));
    // The handlers get a pointer to this local, which stays valid because the main loop runs
    // within this function.
    cli_data data{ctx, std::move(args)};
    g_signal_connect(app, "command-line", G_CALLBACK(on_cli), &data);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), &data);
    // The command line has been parsed already; GApplication sees the program name alone.
    (void)argc;
    char* app_argv[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, app_argv);
    // A script still running ends on its own once the window or the loop has gone ("window
    // closed").
    ctx->set_gui_ended();
    ctx->join();
    if (ctx->failed())
        status = 1;
    // The exception is copied out before the context is released. Both references to the context
    // are then dropped ahead of the application it was built with.
    std::exception_ptr first = ctx->main_context().first_exception();
    ctx.reset();
    data.ctx.reset();
    g_object_unref(app);
    // A recorded exception overrides the loop's status: it is printed and the result is 1, even if
    // the loop ended with 0.
    if (first) {
        try {
            std::rethrow_exception(first);
        } catch (const std::exception& e) {
            std::cerr << "fatal: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "fatal: unknown error\n";
        }
        return 1;
    }
    return status;
}

} // namespace vorn::show
