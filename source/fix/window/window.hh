// The editor's main window: the form with the canvas and the neuron list, the three tool
// dialogs, the context menus and status widgets, and the dialogs open at the moment. Every user
// action ends in one slot, and almost every slot in one operation of the editing session; the
// session decides what is possible (it enables and disables the actions) and reaches back only
// through Window::Adapter.
#pragma once

#include "fix/session-impl/session.hh"
#include "fix/window/main-form.hh"
#include "fix/window/tool-forms.hh"

#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QPointer>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

class QDialog;
class QFileDialog;
class QInputDialog;
class QItemSelection;
class QLabel;
class QMenu;
class QProgressBar;

namespace vorn {
class ErrorStateDialog;
class PasswordDialog;
class login_dialog;
class edge_model;
} // namespace vorn

namespace vorn::fix {

class CreateNeuronDialog;
class EndAsDialog;
class NeuronList;
class RenameNeuronDialog;
class SelectTypeDialog;

class Window : public QMainWindow {
    Q_OBJECT

public:
    class Adapter;

    // The session must already be owned by a shared pointer; the window keeps it alive.
    explicit Window(Session& session);
    ~Window() override;

    void show_critical_error(const QString& message, const QString& info, const QString& detail);
    void ask_password(const QString& text, const QString& error);
    // The login dialog, window-modal; Open stays disabled while it is open.
    void open_login_dialog();

    // Read by the session through the adapter, and by tests.
    Ui::Window& form() { return _ui; }
    Ui::ChannelsDialog& channels_form() { return _channels_ui; }
    Ui::QualityDialog& quality_form() { return _quality_ui; }
    Ui::PropertyDialog& property_form() { return _property_ui; }
    QDialog* quality_dialog() const { return _quality; }
    NeuronList* neuron_list() const { return _list; }
    QLabel* status_label() const { return _status_label; }
    QProgressBar* progress_bar() const { return _progress; }
    // The root node of the neuron selected in the list, 0 when none.
    node_id current_neuron() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    void on_file_open_triggered();
    void on_file_close_triggered();
    void on_file_props_triggered();
    void on_file_launch_triggered();
    void on_file_options_triggered();
    void on_file_quit_triggered();
    void on_help_manual_triggered();
    void on_help_about_triggered();

    void on_goto_target_triggered();
    void on_pick_current_triggered();
    void on_goto_position_triggered();
    void position_dialog_finished(int result);
    void on_next_error_triggered();
    void on_clear_state_triggered();
    void on_resolve_error_triggered();
    void error_state_dialog_finished(int result);
    void on_report_error_triggered();
    void error_state_dialog_rep_finished(int result);
    void on_raise_node_triggered();
    void on_select_noise_triggered();
    void noise_spec_dialog_finished(int result);
    void on_autosel_length_triggered();
    void autosel_length_dialog_finished(int result);

    void on_neuron_create_triggered();
    void create_neuron_dialog_finished(int result);
    void on_neuron_rename_triggered();
    void rename_neuron_dialog_finished(int result);
    void on_neuron_remove_triggered();
    void list_view_selectionChanged(const QItemSelection& selected,
                                    const QItemSelection& deselected);
    void on_list_view_customContextMenuRequested(const QPoint& pos);
    void on_canvas_customContextMenuRequested(const QPoint& pos);

    void on_view_global_toggled(bool checked);
    void on_view_closeup_toggled(bool checked);
    void on_view_mixed_toggled(bool checked);
    void on_view_slice_toggled(bool checked);
    void on_view_data_only_toggled(bool checked);
    void on_view_refresh_triggered();
    void on_view_hl_loop_triggered();
    void on_view_hl_upstream_triggered();
    void on_view_hl_downstream_triggered();
    void on_view_hl_neuron_triggered();
    void on_view_hl_raised_triggered();
    void on_view_hl_orphan_triggered();
    void on_view_hl_reset_triggered();
    void on_view_channels_triggered();
    void on_view_quality_triggered();

    void on_xfunc_global_changed(double low, double high);
    void on_xfunc_closeup_changed(double low, double high);
    void on_select_global_currentIndexChanged(int index);
    void on_select_closeup_currentIndexChanged(int index);
    void on_select_scale_currentIndexChanged(int index);
    void on_total_slices_valueChanged(int value);
    void on_shown_slices_valueChanged(int value);
    void on_quality_button_box_accepted();
    void on_quality_button_box_rejected();
    void on_update_details_clicked(bool checked);

    void on_tracing_connect_triggered();
    void on_tracing_extend_triggered();
    void on_tracing_branch_triggered();
    void on_tracing_attach_triggered();
    void tracing_attach_dialog_finished(int result);
    void on_tracing_end_triggered();
    void on_tracing_end_as_triggered();
    void end_as_dialog_finished(int result);
    void on_tracing_delete_triggered();
    void on_tracing_examine_triggered();
    void on_tools_save_img_triggered();
    void save_img_dialog_finished(int result);

    void login_dialog_finished(int result);
    void ask_password_cb(int result);
    void show_retry_dlg_cb(int result);

private:
    friend class Adapter;

    // Puts a new dialog into its member (deleting an open one of its kind), window-modal, with
    // its finished signal on the slot, and shows it without waiting.
    template <class D, class Slot>
    D* open(std::unique_ptr<D>& member, D* dialog, Slot slot);
    // The finished dialog out of its member, deleted later; null when the signal came from a
    // dialog that is no longer the member's.
    template <class D>
    D* take(std::unique_ptr<D>& member);
    void open_error_state(bool report);
    void read_settings();

    Session* _session;
    std::shared_ptr<Session> _session_ref;
    Ui::Window _ui{};
    Ui::ChannelsDialog _channels_ui{};
    QDialog* _channels{};
    Ui::QualityDialog _quality_ui{};
    QDialog* _quality{};
    Ui::PropertyDialog _property_ui{};
    QDialog* _property{};
    QMenu* _canvas_menu{};
    QMenu* _neuron_menu{};
    // Declared in the reverse of the order in which they go with the window.
    std::unique_ptr<EndAsDialog> _end_as;
    std::unique_ptr<CreateNeuronDialog> _create_neuron;
    std::unique_ptr<RenameNeuronDialog> _rename_neuron;
    std::unique_ptr<QInputDialog> _input;
    std::unique_ptr<PasswordDialog> _password;
    std::unique_ptr<login_dialog> _login;
    std::unique_ptr<SelectTypeDialog> _select_type;
    std::unique_ptr<QFileDialog> _save_img;
    std::unique_ptr<ErrorStateDialog> _error_state;
    NeuronList* _list{};
    // The selected neuron's row, kept across list changes; invalid when none (or removed).
    QPersistentModelIndex _current;
    QLabel* _status_label{};
    QProgressBar* _progress{};
};

// The scale entry (0, 1, 2, 3, 5 or 7) nearest to a stored scale factor, as the combo-box index.
int nearest_scale_index(int factor);

} // namespace vorn::fix
