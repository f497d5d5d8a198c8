/*
 * Passes user actions from the main window to the session and, through the Adapter methods at the
 * end, shows the session's state in the window. An action that needs input creates a dialog with
 * open, which returns at once; the finished signal later runs a slot that gets the dialog back
 * with take and calls the session only if it was accepted. The password prompt differs and answers
 * on cancel too. The selected neuron is shared state in _current, a persistent index into _list.
 */
#include "fix/window/window.hh"

#include "fix/dialogs/operation-dialogs.hh"
#include "fix/session-impl/canvas-widget.hh"
#include "fix/window/neuron-list.hh"
#include "fix/window/window-adapter.hh"
#include "vorn/gui/application"
#include "vorn/gui/login-dialog.hh"
#include "vorn/gui/password-dialog.hh"
#include "vorn/gui/range-widget.hh"
#include "vorn/print.hh"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QIcon>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTextBrowser>
#include <cmath>
#include <exception>

namespace vorn::fix {

namespace {

// Each entry is one less than the factor it stands for, so the combo box shows 1, 2, 3, 4, 6 and
// 8.
constexpr int scale_entries[] = {0, 1, 2, 3, 5, 7};
constexpr int max_slices = 480;

QString settings_key(const char* key)
{
    return QStringLiteral("fix/") + QLatin1String(key);
}

std::string utf8(const QString& s)
{
    return s.toStdString();
}

} // namespace

// Compares factors by the distance of their logarithms, so that ratios count and not differences.
// The input 4 means factor 5, which lies between the entries for 4 and 6; |ln(4/5)| is 0.223 and
// |ln(6/5)| is 0.182, so index 4 is returned. On a tie the lower index stays.
int nearest_scale_index(int factor)
{
    // A negative input is a reduction: -1 gives 1 / 2 = 0.5 and -3 gives 0.25. As the smallest
    // entry is factor 1, an input of 0 or below ends at index 0.
    const double e = factor >= 0 ? factor + 1.0 : 1.0 / (1.0 - factor);
    int best = 0;
    double dist = 0;
    // The bound 6 is the length of scale_entries and has to change with it.
    for (int i = 0; i < 6; ++i) {
        const double d = std::abs(std::log((scale_entries[i] + 1.0) / e));
        if (i == 0 || d < dist) {
            best = i;
            dist = d;
        }
    }
    return best;
}

// The session has to be owned by a shared_ptr already, since shared_from_this throws
// std::bad_weak_ptr otherwise.
Window::Window(Session& session)
    : QMainWindow(nullptr), _session(&session), _session_ref(session.shared_from_this())
{
    // The tool dialogs are children of the window, so a search by object name that starts at the
    // window reaches their widgets too.
    _channels = new QDialog(this);
    _channels_ui.setupUi(_channels);
    _quality = new QDialog(this);
    _quality_ui.setupUi(_quality);
    _property = new QDialog(this);
    _property_ui.setupUi(_property);
    _ui.setupUi(this);
    _ui.canvas->set_session(_session);

    _status_label = new QLabel(this);
    _progress = new QProgressBar(this);
    _progress->setTextVisible(false);
    _progress->setMaximumWidth(128);
    _progress->setMaximum(1000);
    _ui.statusbar->addPermanentWidget(_status_label);
    _ui.statusbar->addPermanentWidget(_progress);

    _canvas_menu = new QMenu(QStringLiteral("&Canvas"), this);
    // A null entry stands for a separator; the cast keeps the elements one type, which the braced
    // list needs.
    for (QAction* a : {_ui.goto_target, _ui.pick_current, _ui.goto_position, (QAction*)nullptr,
                       _ui.neuron_create, (QAction*)nullptr, _ui.resolve_error, (QAction*)nullptr,
                       _ui.raise_node})
        if (a)
            _canvas_menu->addAction(a);
        else
            _canvas_menu->addSeparator();
    _neuron_menu = new QMenu(QStringLiteral("&Neuron"), this);
    for (QAction* a : {_ui.neuron_create, _ui.neuron_rename, _ui.neuron_remove})
        _neuron_menu->addAction(a);

    // The neuron list is empty until the session publishes the first model.
    _list = new NeuronList(this);
    _ui.list_view->setModel(_list);
    // setModel creates a new selection model, so the connection can only be made after it.
    connect(_ui.list_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &Window::list_view_selectionChanged);

    read_settings();
}

void Window::read_settings()
{
    QSettings s;
    bool ok = false;
    int factor = s.value(settings_key("scale-factor")).toInt(&ok);
    // A device pixel ratio of 2 gives 1, the entry shown as 2; a ratio of 1.5 is cut to 1 and
    // gives 0, shown as 1.
    if (!ok)
        factor = static_cast<int>(_ui.canvas->devicePixelRatioF()) - 1;

    int total = max_slices, shown = max_slices;
    const QVariant sp = s.value(settings_key("slice-params"));
    // The point holds the shown slices in x and the total in y. Clamping the total first keeps
    // shown within it: a stored (500, 300) gives 300 for both. A value of another type leaves both
    // at 480.
    if (sp.userType() == QMetaType::QPoint) {
        const QPoint p = sp.toPoint();
        total = std::clamp(p.y(), 0, max_slices);
        shown = std::clamp(p.x(), 0, total);
    }

    double length = 30;
    const QVariant al = s.value(settings_key("autosel-length"));
    // With nothing stored the length is 30; a stored text that is no number converts with ok false
    // and gives 0.
    if (al.isValid() && al.canConvert<double>())
        length = al.toDouble(&ok), length = ok ? length : 0;
    _session->set_autosel_length(length);

    {
        // Adding the first item changes the current index; the blocker keeps that and the restored
        // choice from calling on_select_scale_currentIndexChanged.
        const QSignalBlocker block(_quality_ui.select_scale);
        for (int h : scale_entries)
            _quality_ui.select_scale->addItem(QStringLiteral("%1").arg(h + 1), h);
        _quality_ui.select_scale->setCurrentIndex(nearest_scale_index(factor));
    }
    const QSignalBlocker b1(_quality_ui.total_slices), b2(_quality_ui.shown_slices);
    // The range must be set before the values, because a slider clamps a value to the range it
    // has, 0 to 99 at first.
    for (QSlider* sl : {_quality_ui.total_slices, _quality_ui.shown_slices})
        sl->setRange(0, max_slices);
    _quality_ui.total_slices->setValue(total);
    _quality_ui.shown_slices->setValue(shown);
}

Window::~Window()
{
    print("Window::~PRIV");
}

// Returns 0 when no neuron is selected, the same value that select_node receives on deselection.
node_id Window::current_neuron() const
{
    return _current.isValid() ? _list->get(_current.row()) : 0;
}

// Shows dialog as window modal without waiting for it; the result arrives at slot through
// finished. A dialog still held in member is destroyed by the reset, so methods that share _input
// or _error_state have one open at most. The dialog has two owners, the unique_ptr and the parent
// window; the member's destructor runs before the window deletes its children, so it is deleted
// once.
template <class D, class Slot>
D* Window::open(std::unique_ptr<D>& member, D* dialog, Slot slot)
{
    member.reset(dialog);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, this, slot);
    dialog->open();
    return dialog;
}

// Returns the dialog that sent the current signal, or null when member is empty or holds another
// dialog, so it works only inside a slot run by a signal. Callers have to test for null.
template <class D>
D* Window::take(std::unique_ptr<D>& member)
{
    if (!member || sender() != member.get())
        return nullptr;
    // The dialog is still emitting finished here and must not be deleted at once. release gives up
    // ownership, and deleteLater leaves it readable until control is back in the event loop, so
    // the caller can still get its values.
    D* d = member.release();
    d->deleteLater();
    return d;
}

// Closing also ends the window's life; deletion is queued so that the event handling under way can
// finish first.
void Window::closeEvent(QCloseEvent* event)
{
    print("close");
    QMainWindow::closeEvent(event);
    deleteLater();
}

void Window::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        _channels_ui.retranslateUi(_channels);
        _ui.retranslateUi(this);
    }
    QMainWindow::changeEvent(event);
}

void Window::show_critical_error(const QString& message, const QString& info, const QString& detail)
{
    auto* box = new QMessageBox(QMessageBox::Critical, tr("Critical Error"), message,
                                QMessageBox::Close, this);
    if (!info.isEmpty()) {
        print("set info");
        box->setInformativeText(info);
    }
    if (!detail.isEmpty()) {
        print("set detail");
        box->setDetailedText(detail);
    }
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->open();
}

void Window::ask_password(const QString& text, const QString& error)
{
    const QString title = error.isEmpty() ? tr("Authentication Required") : tr("Login Error");
    open(_password, new PasswordDialog(title, text, error, this), &Window::ask_password_cb);
}

void Window::ask_password_cb(int result)
{
    auto* d = take(_password);
    if (!d)
        return;
    // Cancelling is reported too, as an empty string.
    _session->got_password(result == QDialog::Accepted ? utf8(d->get_password()) : std::string());
}

// A result other than Retry, which includes closing the box, deletes the window.
void Window::show_retry_dlg_cb(int result)
{
    if (result == QMessageBox::Retry)
        _session->retry_connect();
    else
        deleteLater();
}

// ---- File and Help ---------------------------------------------------------------------------

void Window::open_login_dialog()
{
    open(_login, new login_dialog(this), &Window::login_dialog_finished);
    // Blocks a second login. A cancelled or failed login enables the action again, an accepted one
    // leaves it disabled.
    _ui.file_open->setEnabled(false);
}

void Window::on_file_open_triggered()
{
    if (_ui.file_open->isEnabled())
        open_login_dialog();
}

void Window::login_dialog_finished(int result)
{
    auto* d = take(_login);
    if (!d)
        return;
    if (result != QDialog::Accepted) {
        _ui.file_open->setEnabled(true);
        return;
    }
    SessionArgs a;
    try {
        // get can throw with some fields already filled; collecting them in a local object leaves
        // the session's own arguments untouched in that case.
        d->get(a.user, a.host, a.port, a.repo, a.password);
    } catch (const std::exception& e) {
        _ui.file_open->setEnabled(true);
        show_critical_error(QString::fromUtf8(e.what()), {}, {});
        return;
    }
    _session->_args = std::move(a);
    _session->start();
}

void Window::on_file_close_triggered()
{
    close();
}

void Window::on_file_props_triggered()
{
    _property->show();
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
    Application::_instance->display_help(*this, QStringLiteral("fix"));
}

void Window::on_help_about_triggered()
{
    Application::_instance->show_about_dialog(*this);
}

// ---- Edit ------------------------------------------------------------------------------------

void Window::on_goto_target_triggered()
{
    _session->goto_target();
}

void Window::on_pick_current_triggered() {}

void Window::on_goto_position_triggered()
{
    auto* d = new QInputDialog(this);
    d->setInputMode(QInputDialog::TextInput);
    d->setLabelText(tr("Eg. @NODE_ID or (X,Y,Z)"));
    open(_input, d, &Window::position_dialog_finished);
}

void Window::position_dialog_finished(int result)
{
    auto* d = take(_input);
    // The text goes on without surrounding blanks, so " @12 " becomes "@12"; reading its format is
    // left to the session.
    if (d && result == QDialog::Accepted)
        _session->goto_position(utf8(d->textValue().trimmed()));
}

void Window::on_next_error_triggered()
{
    _session->next_error();
}

void Window::on_clear_state_triggered()
{
    _session->clear_end_state();
}

// Both uses share one dialog type and one member. With report set, rows 0, 1 and 4 are disabled
// and the chosen slot ends in report_error, not resolve_error.
void Window::open_error_state(bool report)
{
    auto* d = new ErrorStateDialog(this);
    if (report)
        for (int row : {0, 1, 4})
            d->disable_row(row);
    open(_error_state, d,
         report ? &Window::error_state_dialog_rep_finished : &Window::error_state_dialog_finished);
}

void Window::on_resolve_error_triggered()
{
    open_error_state(false);
}

void Window::error_state_dialog_finished(int result)
{
    auto* d = take(_error_state);
    // currentRow is -1 while no row is chosen; accepting then does nothing.
    if (d && result == QDialog::Accepted && d->list->currentRow() >= 0)
        _session->resolve_error(d->state());
}

void Window::on_report_error_triggered()
{
    open_error_state(true);
}

void Window::error_state_dialog_rep_finished(int result)
{
    auto* d = take(_error_state);
    if (d && result == QDialog::Accepted && d->list->currentRow() >= 0)
        _session->report_error(d->state());
}

void Window::on_raise_node_triggered()
{
    _session->raise_node();
}

void Window::on_select_noise_triggered()
{
    auto* d = new QInputDialog(this);
    d->setInputMode(QInputDialog::TextInput);
    d->setLabelText(tr("Format: MAX_NUM_NODES MAX_LENGTH"));
    open(_input, d, &Window::noise_spec_dialog_finished);
}

void Window::noise_spec_dialog_finished(int result)
{
    auto* d = take(_input);
    if (d && result == QDialog::Accepted)
        _session->select_noise(utf8(d->textValue().trimmed()));
}

void Window::on_autosel_length_triggered()
{
    auto* d = new QInputDialog(this);
    d->setInputMode(QInputDialog::DoubleInput);
    d->setDoubleRange(0, 100);
    d->setLabelText(tr("Length (um) for automatic selection"));
    open(_input, d, &Window::autosel_length_dialog_finished);
}

void Window::autosel_length_dialog_finished(int result)
{
    auto* d = take(_input);
    if (!d || result != QDialog::Accepted)
        return;
    const double v = d->doubleValue();
    // Stored for the next start, where read_settings hands it to the session, and applied now as
    // well.
    QSettings().setValue(settings_key("autosel-length"), v);
    _session->set_autosel_length(v);
}

// ---- Neuron ----------------------------------------------------------------------------------

void Window::on_neuron_create_triggered()
{
    open(_create_neuron, new CreateNeuronDialog(this), &Window::create_neuron_dialog_finished);
}

void Window::create_neuron_dialog_finished(int result)
{
    auto* d = take(_create_neuron);
    if (d && result == QDialog::Accepted)
        _session->create_neuron(utf8(d->text()));
}

void Window::on_neuron_rename_triggered()
{
    // Rename is enabled only while a neuron is selected; with none (or one that went away)
    // there is nothing to rename.
    if (!_current.isValid())
        return;
    auto* d = new RenameNeuronDialog(this);
    d->name->setText(QString::fromStdString(_list->get_item(_current.row()).name));
    open(_rename_neuron, d, &Window::rename_neuron_dialog_finished);
}

// The selection is checked again, because the neuron can disappear while the dialog is open. An
// unchanged name is not sent on.
void Window::rename_neuron_dialog_finished(int result)
{
    auto* d = take(_rename_neuron);
    if (!d || result != QDialog::Accepted || !_current.isValid())
        return;
    std::string name = utf8(d->text());
    if (name == _list->get_item(_current.row()).name)
        return;
    _session->rename_neuron(std::move(name));
}

void Window::on_neuron_remove_triggered()
{
    _session->remove_neuron();
}

// Keeps _current and the session's selection in step with the list. A new selection wins and the
// deselected rows are then ignored: moving from row 2 to row 5 makes one select_node call, for row
// 5. Only when nothing new is selected and the current row is among the deselected ones does the
// session get 0.
void Window::list_view_selectionChanged(const QItemSelection& selected,
                                        const QItemSelection& deselected)
{
    if (!selected.indexes().isEmpty()) {
        const QModelIndex first = selected.indexes().first();
        if (first.row() != -1) {
            // A persistent index keeps pointing at this neuron when rows are inserted or removed
            // above it, and turns invalid when its row goes.
            _current = first;
            _session->select_node(_list->get(first.row()));
            return;
        }
    }
    if (!_current.isValid())
        return;
    for (const QModelIndex& i : deselected.indexes())
        if (i.row() == _current.row()) {
            _current = QPersistentModelIndex();
            _session->select_node(0);
            return;
        }
}

void Window::on_list_view_customContextMenuRequested(const QPoint& pos)
{
    _neuron_menu->popup(_ui.list_view->mapToGlobal(pos));
}

void Window::on_canvas_customContextMenuRequested(const QPoint& pos)
{
    // popup wants screen coordinates and returns without waiting for a choice.
    _canvas_menu->popup(_ui.canvas->mapToGlobal(pos));
}

// ---- View ------------------------------------------------------------------------------------

void Window::on_view_global_toggled(bool checked)
{
    if (checked)
        _session->view_global();
}

void Window::on_view_closeup_toggled(bool checked)
{
    if (checked)
        _session->view_mixed();
}

void Window::on_view_mixed_toggled(bool checked)
{
    if (checked)
        _session->view_mixed();
}

void Window::on_view_slice_toggled(bool checked)
{
    // Both states are passed on here, while the global and mixed slots ignore the change to
    // unchecked.
    _session->view_slice(checked);
}

void Window::on_view_data_only_toggled(bool checked)
{
    _session->view_data_only(checked);
}

void Window::on_view_refresh_triggered()
{
    _session->view_refresh();
}

void Window::on_view_hl_loop_triggered()
{
    _session->highlight_loop();
}

void Window::on_view_hl_upstream_triggered()
{
    // The highlight_neuron slots differ only in the number: -1 here, 1 for downstream and 0 for
    // neuron.
    _session->highlight_neuron(-1);
}

void Window::on_view_hl_downstream_triggered()
{
    _session->highlight_neuron(1);
}

void Window::on_view_hl_neuron_triggered()
{
    _session->highlight_neuron(0);
}

void Window::on_view_hl_raised_triggered()
{
    _session->highlight_raised();
}

void Window::on_view_hl_orphan_triggered()
{
    _session->highlight_orphan();
}

void Window::on_view_hl_reset_triggered()
{
    _session->highlight_reset();
}

void Window::on_view_channels_triggered()
{
    _channels->show();
}

void Window::on_view_quality_triggered()
{
    _quality->show();
}

// ---- Tool dialogs ----------------------------------------------------------------------------

void Window::on_xfunc_global_changed(double low, double high)
{
    _session->xfunc_global_changed(low, high);
}

void Window::on_xfunc_closeup_changed(double low, double high)
{
    _session->xfunc_closeup_changed(low, high);
}

void Window::on_select_global_currentIndexChanged(int index)
{
    // The item data is the series number stored by set_channel_list. For index -1, as in an empty
    // box, itemData is invalid and toUInt gives 0.
    _session->select_global(_channels_ui.select_global->itemData(index).toUInt());
}

void Window::on_select_closeup_currentIndexChanged(int index)
{
    _session->select_closeup(_channels_ui.select_closeup->itemData(index).toUInt());
}

void Window::on_select_scale_currentIndexChanged(int index)
{
    // Passes the entry's value, not the index: index 4 sends 5.
    _session->select_scale(_quality_ui.select_scale->itemData(index).toInt());
}

// The session keeps the shown slices within the total; the other slider follows silently.
void Window::on_total_slices_valueChanged(int value)
{
    // With shown at 200, moving the total to 150 sets shown to 150; the blocker keeps the session
    // at one call, set_total_slices(150).
    if (_quality_ui.shown_slices->value() > value) {
        const QSignalBlocker block(_quality_ui.shown_slices);
        _quality_ui.shown_slices->setValue(value);
    }
    _session->set_total_slices(value);
}

void Window::on_shown_slices_valueChanged(int value)
{
    if (_quality_ui.total_slices->value() < value) {
        const QSignalBlocker block(_quality_ui.total_slices);
        _quality_ui.total_slices->setValue(value);
    }
    _session->set_shown_slices(value);
}

// The session has had each change already through the valueChanged and currentIndexChanged slots,
// so this only stores the choices. read_settings expects shown in x and total in y.
void Window::on_quality_button_box_accepted()
{
    QSettings s;
    s.setValue(settings_key("scale-factor"), _quality_ui.select_scale->currentData().toInt());
    s.setValue(settings_key("slice-params"),
               QPoint(_quality_ui.shown_slices->value(), _quality_ui.total_slices->value()));
    _quality->hide();
}

void Window::on_quality_button_box_rejected()
{
    _quality->hide();
}

void Window::on_update_details_clicked(bool)
{
    // Disabled before the call, so that the session may enable it again from within
    // update_details.
    _property_ui.update_details->setEnabled(false);
    _session->update_details();
}

// ---- Tracing and Tools -----------------------------------------------------------------------

void Window::on_tracing_connect_triggered()
{
    _session->tracing_connect();
}

void Window::on_tracing_extend_triggered()
{
    _session->tracing_extend();
}

void Window::on_tracing_branch_triggered()
{
    _session->tracing_branch();
}

void Window::on_tracing_attach_triggered()
{
    open(_select_type, new SelectTypeDialog(this), &Window::tracing_attach_dialog_finished);
}

void Window::tracing_attach_dialog_finished(int result)
{
    auto* d = take(_select_type);
    if (d && result == QDialog::Accepted)
        _session->tracing_attach(d->value());
}

void Window::on_tracing_end_triggered()
{
    _session->tracing_end();
}

void Window::on_tracing_end_as_triggered()
{
    open(_end_as, new EndAsDialog(this), &Window::end_as_dialog_finished);
}

void Window::end_as_dialog_finished(int result)
{
    auto* d = take(_end_as);
    if (d && result == QDialog::Accepted)
        _session->tracing_end_as(utf8(d->state->text()));
}

void Window::on_tracing_delete_triggered()
{
    _session->tracing_delete();
}

void Window::on_tracing_examine_triggered()
{
    _session->tracing_examine();
}

void Window::on_tools_save_img_triggered()
{
    auto* d = new QFileDialog(this, tr("Please choose a NRRD file to save."), QString(), QString());
    d->setAcceptMode(QFileDialog::AcceptSave);
    d->setFileMode(QFileDialog::AnyFile);
    // Added when the typed name has no suffix: "scan" becomes "scan.nrrd".
    d->setDefaultSuffix(QStringLiteral("nrrd"));
    d->setNameFilter(tr("NRRD file (*.nrrd)"));
    open(_save_img, d, &Window::save_img_dialog_finished);
}

void Window::save_img_dialog_finished(int result)
{
    auto* d = take(_save_img);
    if (!d || result != QDialog::Accepted)
        return;
    const QStringList files = d->selectedFiles();
    if (!files.isEmpty())
        _session->save_img(utf8(files.first()));
}

// ---- The adapter -----------------------------------------------------------------------------

void Window::Adapter::show_message(std::string_view text)
{
    _window->_ui.statusbar->showMessage(qs(text), 2000);
}

void Window::Adapter::ask_retry(std::string_view message, std::string_view info,
                                std::string_view detail)
{
    auto* box = new QMessageBox(QMessageBox::Warning, Window::tr("Error"), qs(message),
                                QMessageBox::Retry | QMessageBox::Close, _window);
    if (!info.empty())
        box->setInformativeText(qs(info));
    if (!detail.empty())
        box->setDetailedText(qs(detail));
    box->setWindowModality(Qt::WindowModal);
    // The window handles the result first, as slots run in the order they were connected. Box and
    // window are both deleted through deleteLater, so neither goes away while the signal is being
    // delivered.
    connect(box, &QDialog::finished, _window, &Window::show_retry_dlg_cb);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->open();
}

// The name is compared as text through string_view, not by pointer; an unknown name is ignored.
void Window::Adapter::set_property(const char* label, std::string_view text)
{
    auto& f = _window->_property_ui;
    const std::string_view l = label;
    QLabel* target = l == "addr"    ? f.addr
                     : l == "user"  ? f.user
                     : l == "tier"  ? f.tier
                     : l == "stage" ? f.stage
                     : l == "tier2" ? f.tier2
                                    : nullptr;
    if (target)
        target->setText(qs(text));
}

void Window::Adapter::set_channel_list(bool closeup,
                                       const std::vector<std::pair<std::string, unsigned>>& items,
                                       int current)
{
    QComboBox* box =
        closeup ? _window->_channels_ui.select_closeup : _window->_channels_ui.select_global;
    // clear, addItem and setCurrentIndex can each change the index; without the blocker a refill
    // would call select_global or select_closeup for the steps in between.
    const QSignalBlocker block(box);
    box->clear();
    for (const auto& [name, series] : items)
        box->addItem(QString::fromStdString(name), series);
    box->setCurrentIndex(current);
}

void Window::Adapter::set_pos_info(std::string_view text)
{
    _window->_property_ui.pos_info->setPlainText(qs(text));
}

void Window::Adapter::set_model_stats(std::string_view text)
{
    _window->_property_ui.model_stats->setPlainText(qs(text));
}

void Window::Adapter::append_model_stats(std::string_view text)
{
    auto* box = _window->_property_ui.model_stats;
    // Nothing is put between the old and the new text, so the caller supplies the line breaks.
    box->setPlainText(box->toPlainText() + qs(text));
}

void Window::Adapter::set_details_enabled(bool on)
{
    _window->_property_ui.update_details->setEnabled(on);
}

std::array<double, 4> Window::Adapter::range_state(bool closeup) const
{
    const range_widget* w =
        closeup ? _window->_channels_ui.xfunc_closeup : _window->_channels_ui.xfunc_global;
    // The order is the chosen range first and then its limits.
    return {w->lower(), w->upper(), w->lower_limit(), w->upper_limit()};
}

void Window::Adapter::set_range(bool closeup, const std::array<double, 4>* state)
{
    range_widget* w =
        closeup ? _window->_channels_ui.xfunc_closeup : _window->_channels_ui.xfunc_global;
    // A null state keeps the range shown so far and just disables the widget.
    if (state)
        w->set_state(*state);
    w->setEnabled(state != nullptr);
}

void Window::Adapter::follow_range(bool closeup)
{
    _window->_ui.xfunc_slave->set_master(closeup ? _window->_channels_ui.xfunc_closeup
                                                 : _window->_channels_ui.xfunc_global);
}

void Window::Adapter::set_frame_enabled(bool closeup, bool on)
{
    auto& f = _window->_channels_ui;
    (closeup ? f.frame_closeup : f.frame_global)->setEnabled(on);
}

// Swaps in a new list instead of clearing the old one. The view gets its new model before the old
// one is deleted, and the new selection model needs its own connection. Deleting the old list also
// invalidates _current, which points into it, so current_neuron returns 0 until a row is selected.
void Window::Adapter::reset_neuron_list()
{
    Window* w = _window;
    QListView* view = w->_ui.list_view;
    // The view keeps its old selection model when it gets a new model: it goes with the list.
    QItemSelectionModel* old_selection = view->selectionModel();
    NeuronList* old_list = w->_list;
    w->_list = new NeuronList(w);
    view->setModel(w->_list);
    view->setEnabled(true);
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, w,
            &Window::list_view_selectionChanged);
    delete old_selection;
    delete old_list;
}

void Window::Adapter::set_xfunc(bool closeup, const std::array<double, 4>* state)
{
    range_widget* widget =
        closeup ? _window->_channels_ui.xfunc_closeup : _window->_channels_ui.xfunc_global;
    if (state)
        widget->set_state(*state);
    widget->setEnabled(state != nullptr);
}

void Window::Adapter::set_xfunc_master(bool closeup)
{
    auto& f = _window->_channels_ui;
    _window->_ui.xfunc_slave->set_master(closeup ? f.xfunc_closeup : f.xfunc_global);
}

void Window::Adapter::apply_neuron_update(const edge_model::updater& update)
{
    _window->_list->apply_update(update);
}

void Window::Adapter::status_icon(const char* name)
{
    QLabel* l = _window->_status_label;
    // The icon is drawn at the label's hinted size, with 16 by 16 as the fallback when the hint is
    // invalid or empty.
    const QSize size =
        l->sizeHint().isValid() && !l->sizeHint().isEmpty() ? l->sizeHint() : QSize(16, 16);
    l->setPixmap(QIcon::fromTheme(QString::fromLatin1(name)).pixmap(size));
}

int Window::Adapter::neuron_rows() const
{
    return _window->_list->rowCount();
}

// The row has to be valid, because NeuronList::get uses at, which throws std::out_of_range
// otherwise.
node_id Window::Adapter::neuron_row_id(int row) const
{
    return _window->_list->get(row);
}

// Selecting through the selection model emits selectionChanged, so the session hears of the new
// row through list_view_selectionChanged, just as after a click.
void Window::Adapter::select_neuron_row(int row)
{
    _window->_ui.list_view->selectionModel()->select(_window->_list->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows |
                                                         QItemSelectionModel::Current);
}

} // namespace vorn::fix
