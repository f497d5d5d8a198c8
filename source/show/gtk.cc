/*
 * Carries functions from whichever thread calls onto the GLib main loop, each in a box owned by a
 * one-shot idle source, and records the first exception to escape one before the application is
 * asked to quit.
 */
#include "show/gtk.hh"

namespace gtk {

void MainContext::on_exception() noexcept
{
    {
        std::lock_guard lock(_mutex);
        if (!_first)
            _first = std::current_exception();
    }
    if (_app)
        g_application_quit(_app);
}

std::exception_ptr MainContext::first_exception() const
{
    std::lock_guard lock(_mutex);
    return _first;
}

void MainContext::attach(std::unique_ptr<box_base> fn)
{
    auto* box = new idle_box{this, std::move(fn)};
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, &MainContext::idle_run, box, &MainContext::idle_free);
    g_source_attach(src, _ctx);
    // The context took its own reference at the attach, so the source lives on until it has run.
    g_source_unref(src);
}

gboolean MainContext::idle_run(gpointer data)
{
    auto* box = static_cast<idle_box*>(data);
    if (auto fn = std::move(box->fn)) {
        try {
            fn->run();
        } catch (...) {
            box->owner->on_exception();
        }
    }
    return G_SOURCE_REMOVE;
}

void MainContext::idle_free(gpointer data)
{
    // A function still in the box never ran: it goes with the box, uncalled.
    delete static_cast<idle_box*>(data);
}

} // namespace gtk
