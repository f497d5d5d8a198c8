#include "start/start-window.hh"

#include "start/factories-model.hh"
#include "start/list-delegate.hh"
#include "start/module-spawn.hh"
#include "ui_start-window.h"
#include "vorn/gui/application"
#include "vorn/gui/password-dialog.hh"
#include "vorn/print.hh"

#include <cstring>

namespace vorn {

start_window::start_window(std::string_view program_dir)
    : QMainWindow{nullptr}, _ui{std::make_unique<Ui::start_window>()}, _program_dir{program_dir}
{
    _ui->setupUi(this);
    _model = new FactoriesModel{this};
    _ui->list_view->setModel(_model);
    _ui->list_view->setItemDelegate(new ListDelegate{this});
}

start_window::~start_window() = default;

void start_window::on_file_run_triggered()
{
    vorn_assert(Application::_instance);
    Application::_instance->show_start_window(this);
}

void start_window::on_file_options_triggered()
{
    vorn_assert(Application::_instance);
    Application::_instance->show_options_dialog(*this);
}

void start_window::on_file_quit_triggered()
{
    vorn_assert(Application::_instance);
    Application::request_quit();
}

void start_window::on_help_manual_triggered()
{
    vorn_assert(Application::_instance);
    Application::_instance->display_help(*this, QString{});
}

void start_window::on_help_about_triggered()
{
    vorn_assert(Application::_instance);
    Application::_instance->show_about_dialog(*this);
}

void start_window::on_list_view_activated(const QModelIndex& index)
{
    vorn_assert(Application::_instance);
    int row = index.row();
    if (!index.isValid() || row < 0 || row >= factory_count)
        return;
    const Factory& factory = factories[row];
    // A view may still report a disabled row (Return on the current item does): a module that
    // failed once stays off for this run.
    if (!factory.enabled)
        return;
    std::string program = "vorn-" + std::string{factory.name, factory.name_len};
    std::string path = _program_dir.empty() ? program : _program_dir + "/" + program;
    print("start: ", path);
    QString reason;
    // Without the program directory the module is not started at all: a bare name would be
    // looked up relative to the working directory, "/vorn-..." at the file system's root.
    if (_program_dir.empty()) {
        reason = tr("the installation's program directory is unknown");
    } else {
        int err = spawn_detached(path);
        if (err == 0) {
            deleteLater();
            return;
        }
        reason = QString::fromLocal8Bit(std::strerror(err));
    }
    // The row is greyed before the box shows, so that it cannot be activated again meanwhile.
    _model->disable(row);
    showError(tr("failed to start") + QStringLiteral("\n") + QString::fromStdString(path) +
                  QStringLiteral(": ") + reason,
              this);
}

} // namespace vorn
