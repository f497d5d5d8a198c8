// vorn-proofread: the proofreading client. Reads the command line, creates the application and
// the main window, and runs the event loop until the window is gone.
#include "proofread/start-args.hh"
#include "proofread/window/window.hh"
#include "vorn/gui/application"
#include "vorn/gui/client-main.hh"
#include "vorn/gui/client-trust.hh"
#include "vorn/gui/main-window-loop.hh"
#include "vorn/gui/program-translation.hh"

namespace {

using vorn::Application;

int run(const vorn::proofread::StartUp& start)
{
    Application::guard app;
    vorn_assert(Application::_instance);
    vorn::install_program_translation(QStringLiteral("rev-uraz"));
    vorn::trust_client_certificate(start.certificate);
    auto* window = new vorn::proofread::Window;
    if (start.args)
        window->set_args(*start.args);
    const int status = vorn::exec_main_window(window);
    // A failure that closed the window ends the program with status 1.
    return status != 0 ? status : vorn::proofread::Window::closed_by_failure() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    return vorn::client_main(argc, argv, vorn::proofread::parse_start_up, run);
}
