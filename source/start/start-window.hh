// The start window: lists the interactive modules and starts the one the user activates.
#pragma once

#include "vorn/paths.hh"

#include <QMainWindow>
#include <memory>
#include <string>
#include <string_view>

class QModelIndex;

namespace vorn {

namespace Ui {
class start_window;
}

class FactoriesModel;

class start_window : public QMainWindow {
    Q_OBJECT

public:
    // program_dir: where the modules' programs are, the installation's program directory unless
    // a caller says otherwise; empty when it is not known, and then no module can be started.
    explicit start_window(std::string_view program_dir = bindir());
    ~start_window() override;

private slots:
    void on_file_run_triggered();
    void on_file_options_triggered();
    void on_file_quit_triggered();
    void on_help_manual_triggered();
    void on_help_about_triggered();
    // Starts the row's module; on success the window deletes itself, on failure it shows the
    // error and disables the row for the rest of the process.
    void on_list_view_activated(const QModelIndex& index);

private:
    std::unique_ptr<Ui::start_window> _ui;
    FactoriesModel* _model;
    std::string _program_dir;
};

} // namespace vorn
