// vorn-fix: the editor. Reads the command line, creates the application, the editing session
// and its main window, and runs the event loop until the last window is gone.
#include "fix/gl/opengl-functions.hh"
#include "fix/session-impl/session-impl.hh"
#include "fix/start-args.hh"
#include "fix/window/window-adapter.hh"
#include "fix/window/window.hh"
#include "vorn/gui/application"
#include "vorn/gui/client-main.hh"
#include "vorn/gui/client-trust.hh"
#include "vorn/gui/main-window-loop.hh"
#include "vorn/gui/program-translation.hh"

#include <memory>

namespace {

using vorn::Application;
using Editor = vorn::fix::SessionImpl<vorn::fix::Window::Adapter, OpenGLFunctions>;

// The session and its window; the window holds the session too.
vorn::fix::Window* make_window(const std::optional<vorn::fix::SessionArgs>& args,
                               std::shared_ptr<vorn::fix::Session>& keep)
{
    auto session = std::make_shared<Editor>();
    if (args)
        session->_args = *args;
    auto* w = new vorn::fix::Window(*session);
    session->set_window(w);
    keep = std::move(session);
    return w;
}

int run(const vorn::fix::StartUp& start)
{
    // Work the session queued refers to it by plain pointer and is only dropped when the
    // application goes, after the window: the session outlives both.
    std::shared_ptr<vorn::fix::Session> session;
    Application::guard app;
    vorn_assert(Application::_instance);
    vorn::install_program_translation(QStringLiteral("fix"));
    vorn::trust_client_certificate(start.certificate);
    return vorn::exec_main_window(make_window(start.args, session));
}

} // namespace

int main(int argc, char** argv)
{
    return vorn::client_main(argc, argv, vorn::fix::parse_start_up, run);
}
