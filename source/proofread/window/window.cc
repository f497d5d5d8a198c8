/*
 * Turns menu and canvas signals into calls on the session in _priv and shows the session's
 * questions and failures as window-modal dialogs. A session starts with a posted resolve(), either
 * from on_canvas_ready() when the arguments are set by then, or after the login dialog has
 * supplied them. Dialogs are opened without blocking, so their answers arrive later in finished
 * slots. Slots whose dialog sits in a unique_ptr check the sender, release the dialog, schedule
 * its deletion and then act on the result. resolve(), connect() and the password are handed over
 * with post_io(), while edits and navigation are called directly from the slots.
 */
#include "proofread/window/window.hh"

#include "fix/dialogs/operation-dialogs.hh"
#include "proofread/session/priv.hh"
#include "vorn/client-road.hh"
#include "vorn/gui/login-dialog.hh"
#include "vorn/gui/password-dialog.hh"
#include "vorn/print.hh"

#include <QAction>
#include <QCloseEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QStatusBar>
#include <atomic>
#include <ctime>

namespace vorn::proofread {

namespace {

// Shared by all windows of the process and not set back to false here, so one failed window marks
// the whole run even when others close normally.
std::atomic<bool> g_closed_by_failure{false};

std::string utf8(const QString& s)
{
    return s.toUtf8().toStdString();
}

} // namespace

bool Window::closed_by_failure() noexcept
{
    return g_closed_by_failure.load();
}

Window::Window() : _priv(std::make_shared<PRIV>(this))
{
    // Besides building the form, setupUi() connects slots by their on_<object>_<signal> names.
    // Renaming such a slot or its form object therefore breaks the connection at run time, not at
    // compile time.
    _priv->_ui.setupUi(this);
    // The window is the Qt parent and deletes this dialog together with its other children.
    _priv->_display = new DisplayDialog(this);
    auto& ui = _priv->_ui;
    // Nothing that needs the repository works before the access mode is known.
    for (QAction* a : {ui.view_refresh, ui.goto_next_cube, ui.report_error, ui.reopen_error,
                       ui.tracing_end, ui.tracing_end_as, ui.act_rec_mark1, ui.act_rec_mark0,
                       ui.tracing_examine, ui.neuron_create, ui.resolve_error, ui.tracing_connect,
                       ui.tracing_extend, ui.tracing_branch, ui.tracing_delete})
        a->setEnabled(false);
}

Window::~Window()
{
    print("Window::~PRIV");
    // Set before anything is torn down, because pending work can hold the private part longer than
    // the window exists.
    _priv->_closed = true;
    // The builder runs its waits on the GUI thread: it goes while the application is there.
    _priv->_builder.reset();
    // The connections belong to the network thread, which drops them. Once the loop has ended
    // that thread is gone, and they are dropped here, before the application goes.
    if (Application::io_context().stopped())
        _priv->close_connections();
    else
        _priv->post_io([p = _priv.get()] { p->close_connections(); });
    // Gives up only the window's own share; the private part goes when the last holder lets go of
    // it.
    _priv.reset();
}

// Stores the arguments but does not start the session. For the command line this must happen
// before the canvas reports ready, since on_canvas_ready() looks at _args to choose between
// resolving and asking for a login.
void Window::set_args(const client_address& args)
{
    setWindowTitle(
        QString::fromStdString(window_title(args.user, args.host, args.port, args.repo)));
    _priv->_args = args;
    // One repository per window.
    _priv->_ui.file_open->setEnabled(false);
}

void Window::changeEvent(QEvent* event)
{
    // Texts set by setupUi() do not follow a new translator by themselves, so the form and the
    // display dialog are both translated again.
    if (event->type() == QEvent::LanguageChange) {
        _priv->_ui.retranslateUi(this);
        _priv->_display->retranslateUi();
    }
    QMainWindow::changeEvent(event);
}

// By itself close() just hides a window; deleteLater() brings the destructor. The deletion has to
// wait for the event loop, because this runs inside a signal of a message box that is a child of
// the window.
void Window::fail_close()
{
    g_closed_by_failure = true;
    close();
    deleteLater();
}

void Window::show_critical_error(const QString& text, const QString& info, const QString& detail)
{
    auto* box = new QMessageBox(QMessageBox::Critical, tr("Critical Error"), text,
                                QMessageBox::Close, this);
    if (!info.isEmpty())
        box->setInformativeText(info);
    if (!detail.isEmpty())
        box->setDetailedText(detail);
    box->setWindowModality(Qt::WindowModal);
    // finished is emitted for the button and for Escape alike, so there is no way to dismiss the
    // box and keep the window.
    connect(box, &QDialog::finished, this, &Window::critical_error_cb);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->open();
}

void Window::critical_error_cb(int)
{
    fail_close();
}

void Window::show_retry_dlg(const QString& text, const QString& info, const QString& detail)
{
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Error"), text,
                                QMessageBox::Retry | QMessageBox::Close, this);
    if (!info.isEmpty())
        box->setInformativeText(info);
    if (!detail.isEmpty())
        box->setDetailedText(detail);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QDialog::finished, this, &Window::show_retry_dlg_cb);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->open();
}

void Window::show_retry_dlg_cb(int result)
{
    // The result is the standard button's value. Whatever is not Retry, Escape included, counts as
    // declining and marks the run as failed.
    if (result == QMessageBox::Retry)
        _priv->post_io([p = _priv.get()] { p->connect(); });
    else
        fail_close();
}

void Window::show_warning(const QString& text, const QString& info)
{
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Error"), text, QMessageBox::Close, this);
    if (!info.isEmpty())
        box->setInformativeText(info);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->open();
}

void Window::show_status(const QString& text)
{
    _priv->_ui.statusbar->showMessage(text, 2000);
}

void Window::ask_password(const QString& label, const QString& message)
{
    const QString title = message.isEmpty() ? tr("Authentication Required") : tr("Login Error");
    _password.reset(new PasswordDialog(title, label, message, this));
    _password->setWindowModality(Qt::WindowModal);
    connect(_password.get(), &QDialog::finished, this, &Window::ask_password_cb);
    _password->open();
}

// Has to be reached through the dialog's finished signal: in a direct call sender() is null and
// the answer is dropped. The comparison also ignores a dialog that ask_password() has replaced in
// the meantime.
void Window::ask_password_cb(int result)
{
    if (!_password || sender() != _password.get())
        return;
    // The dialog is still emitting its signal, so it must not be destroyed here. Releasing it
    // first keeps the unique_ptr from deleting it a second time.
    PasswordDialog* d = _password.release();
    d->deleteLater();
    // Declining the password closes the window without the failure flag, unlike fail_close().
    if (result != QDialog::Accepted) {
        close();
        deleteLater();
        return;
    }
    // The text is read here, on the GUI thread, while the dialog still exists; the posted work
    // gets its own string. The lambda is mutable because std::move on a const capture would only
    // copy.
    _priv->post_io([p = _priv.get(), pw = utf8(d->get_password())]() mutable {
        p->got_password(std::move(pw));
    });
}

void Window::on_canvas_ready(std::error_code err)
{
    if (err) {
        show_critical_error(tr("Unable to initialize canvas."), {},
                            QString::fromStdString(_priv->_ui.canvas->init_error()));
        return;
    }
    if (!_priv->_args) {
        _priv->_ui.file_open->setEnabled(false);
        // Queued, so the login dialog opens after the canvas has finished emitting its signal.
        // Open is disabled until then and stays so while the dialog is up.
        QMetaObject::invokeMethod(this, &Window::on_file_open_triggered, Qt::QueuedConnection);
        return;
    }
    _priv->post_io([p = _priv.get()] { p->resolve(); });
}

void Window::on_file_open_triggered()
{
    // Open serves only a window that has no repository yet.
    if (_priv->_args || _login)
        return;
    _login.reset(new login_dialog(this));
    _login->setWindowModality(Qt::WindowModal);
    connect(_login.get(), &QDialog::finished, this, &Window::login_dialog_finished);
    _priv->_ui.file_open->setEnabled(false);
    _login->open();
}

void Window::login_dialog_finished(int result)
{
    if (!_login || sender() != _login.get())
        return;
    login_dialog* d = _login.release();
    d->deleteLater();
    if (result != QDialog::Accepted) {
        // A cancelled login leaves the window open without a repository, so Open becomes available
        // again.
        _priv->_ui.file_open->setEnabled(true);
        return;
    }
    client_address a;
    try {
        // Reading the fields can throw. Nothing has reached _args by then, so the window still
        // counts as having no repository and the user can open the dialog again.
        d->get(a.user, a.host, a.port, a.repo, a.password);
    } catch (const std::exception& e) {
        _priv->_ui.file_open->setEnabled(true);
        show_warning(QString::fromUtf8(e.what()), {});
        return;
    }
    set_args(a);
    _priv->post_io([p = _priv.get()] { p->resolve(); });
}

void Window::enter_stage3()
{
    _priv->postConstruct();
    _priv->start_sync();
}

void Window::on_file_close_triggered()
{
    close();
}

void Window::on_file_launch_triggered()
{
    Application::_instance->show_start_window(this);
}

void Window::on_file_options_triggered()
{
    Application::_instance->show_options_dialog(*this);
}

void Window::on_file_quit_triggered()
{
    Application::request_quit();
}

void Window::on_help_manual_triggered()
{
    Application::_instance->display_help(*this, QStringLiteral("proofread"));
}

void Window::on_help_about_triggered()
{
    Application::_instance->show_about_dialog(*this);
}

void Window::on_view_config_triggered()
{
    _priv->_display->show();
}

void Window::on_view_slice_toggled(bool checked)
{
    _priv->_ui.canvas->set_slice_mode(checked);
}

void Window::on_view_data_only_toggled(bool checked)
{
    _priv->_ui.canvas->set_data_only(checked);
}

void Window::on_goto_next_cube_triggered()
{
    _priv->goto_next_cube();
}

void Window::on_goto_target_triggered()
{
    _priv->goto_target();
}

void Window::on_pick_current_triggered()
{
    _priv->pick_current();
}

void Window::on_goto_next_node_triggered()
{
    _priv->goto_next_node();
}

void Window::on_canvas_pick_changed()
{
    _priv->pick_position();
}

void Window::on_view_refresh_triggered()
{
    // Both tests come before build_cubes(), so a refused refresh leaves the cubes as they were.
    if (_priv->_prelock_model != 0 || !_priv->_mode_applied)
        return;
    _priv->build_cubes();
    _priv->start_refresh();
}

// End writes the fixed value "end" and passes true; End as goes through the same call with the
// dialog's text and false.
void Window::on_tracing_end_triggered()
{
    _priv->tracing_end("end", true);
}

void Window::on_report_error_triggered()
{
    // A report by a reviewer's tier waits for the annotators.
    _priv->report_error(_priv->_tier <= 2 ? "deferred" : "");
}

// No name is asked for, so the new neuron gets a bare "root" property.
void Window::on_neuron_create_triggered()
{
    _priv->create_neuron({});
}

void Window::on_tracing_delete_triggered()
{
    _priv->tracing_delete();
}

void Window::on_tracing_examine_triggered()
{
    _priv->tracing_examine();
}

// Reopening splits by tier just as a new report does: tier 2 gives "deferred", tier 3 gives the
// empty state.
void Window::on_reopen_error_triggered()
{
    _priv->change_error_state(_priv->_tier <= 2 ? "deferred" : "");
}

void Window::on_resolve_error_triggered()
{
    // One dialog at a time: a newer one replaces the one still open.
    _error_state.reset(new ErrorStateDialog(this));
    _error_state->disable_row(3); // "Won't fix" is not the proofreader's to choose
    _error_state->setWindowModality(Qt::WindowModal);
    connect(_error_state.get(), &QDialog::finished, this, &Window::error_state_dialog_finished);
    _error_state->open();
}

void Window::error_state_dialog_finished(int result)
{
    if (!_error_state || sender() != _error_state.get())
        return;
    ErrorStateDialog* d = _error_state.release();
    // Deletion waits for the event loop, so the list and the state can still be read below.
    d->deleteLater();
    // An accepted dialog without a chosen row (or with a disabled one) names no state.
    const QListWidgetItem* row = d->list->currentItem();
    if (result != QDialog::Accepted || !row || !(row->flags() & Qt::ItemIsEnabled))
        return;
    _priv->change_error_state(d->state());
}

void Window::on_tracing_connect_triggered()
{
    _priv->tracing_connect();
}

void Window::on_tracing_extend_triggered()
{
    _priv->tracing_extend(false);
}

// Branch and Extend share one routine; true selects the branch.
void Window::on_tracing_branch_triggered()
{
    _priv->tracing_extend(true);
}

void Window::on_tracing_end_as_triggered()
{
    // Tested before the dialog opens, so the user is not asked for a value while a prelock is
    // held.
    if (_priv->_prelock_model != 0)
        return;
    _end_as.reset(new fix::EndAsDialog(this));
    _end_as->setWindowModality(Qt::WindowModal);
    connect(_end_as.get(), &QDialog::finished, this, &Window::on_end_as_dialog_finished);
    _end_as->open();
}

void Window::on_end_as_dialog_finished(int result)
{
    if (!_end_as || sender() != _end_as.get())
        return;
    fix::EndAsDialog* d = _end_as.release();
    d->deleteLater();
    // An empty text is passed on as well and ends up as "state=" with nothing after it.
    if (result == QDialog::Accepted)
        _priv->tracing_end(utf8(d->state->text()), false);
}

void Window::on_canvas_selection_changed() {}
void Window::on_canvas_customContextMenuRequested(QPoint) {}

} // namespace vorn::proofread
