// The proofreading client's main window: the form with the canvas, the display settings, the
// message boxes and the login and password dialogs. Its private part (Window::PRIV, held by
// shared pointer) holds the session with the server, the catalog, the model and the positions;
// work that is still pending holds the private part too, so it may outlive the window.
#pragma once

#include "vorn/cli.hh"

#include <QMainWindow>
#include <memory>
#include <system_error>

namespace vorn {
class ErrorStateDialog;
class PasswordDialog;
class login_dialog;
} // namespace vorn

namespace vorn::fix {
class EndAsDialog;
} // namespace vorn::fix

namespace vorn::proofread {

class Window : public QMainWindow {
    Q_OBJECT

public:
    struct PRIV;

    Window();
    ~Window() override;

    // The arguments of the command line: the title names the repository, and the session
    // starts once the canvas is ready.
    void set_args(const client_address& args);

    // The four ways the session reports: a critical box whose closing closes the window, a
    // Retry/Close box (Retry connects again, Close closes the window), a warning box and the
    // status bar for 2000 ms.
    void show_critical_error(const QString& text, const QString& info, const QString& detail);
    void show_retry_dlg(const QString& text, const QString& info, const QString& detail);
    void show_warning(const QString& text, const QString& info);
    void show_status(const QString& text);
    // The password dialog ("Login Error" when message is not empty, else "Authentication
    // Required"); an open one is replaced.
    void ask_password(const QString& label, const QString& message);

    // The session has selected the repository: apply the access mode and load the model.
    void enter_stage3();

    // True once a critical box or a declined retry has closed a window of this process: the
    // program then ends with status 1.
    static bool closed_by_failure() noexcept;

    std::shared_ptr<PRIV> _priv;

protected:
    void changeEvent(QEvent* event) override;

public slots:
    void on_file_open_triggered();
    void on_file_close_triggered();
    void on_file_launch_triggered();
    void on_file_options_triggered();
    void on_file_quit_triggered();
    void on_goto_target_triggered();
    void on_pick_current_triggered();
    void on_goto_next_node_triggered();
    void on_goto_next_cube_triggered();
    void on_neuron_create_triggered();
    void on_report_error_triggered();
    void on_reopen_error_triggered();
    void on_resolve_error_triggered();
    void on_view_refresh_triggered();
    void on_view_slice_toggled(bool checked);
    void on_view_data_only_toggled(bool checked);
    void on_view_config_triggered();
    void on_tracing_connect_triggered();
    void on_tracing_extend_triggered();
    void on_tracing_branch_triggered();
    void on_tracing_end_triggered();
    void on_tracing_end_as_triggered();
    void on_tracing_delete_triggered();
    void on_tracing_examine_triggered();
    void on_help_manual_triggered();
    void on_help_about_triggered();
    void on_canvas_pick_changed();
    void on_canvas_selection_changed();
    void on_canvas_ready(std::error_code err);
    void on_canvas_customContextMenuRequested(QPoint pos);
    void login_dialog_finished(int result);
    void ask_password_cb(int result);
    void show_retry_dlg_cb(int result);
    void critical_error_cb(int result);

public:
    // End as and Resolve error: the dialog's answer; accepted, the edit runs with its value.
    // Connected by pointer, not by name: no child of the form carries these names.
    void on_end_as_dialog_finished(int result);
    void error_state_dialog_finished(int result);

private:
    // Closes and deletes the window after a failure.
    void fail_close();

    std::unique_ptr<PasswordDialog> _password;
    std::unique_ptr<login_dialog> _login;
    std::unique_ptr<fix::EndAsDialog> _end_as;
    std::unique_ptr<ErrorStateDialog> _error_state;
};

} // namespace vorn::proofread
