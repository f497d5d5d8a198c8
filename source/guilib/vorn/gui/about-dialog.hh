// The "About" window of the Qt programs: the about page with its links, a credits page, a
// licences page and a system-information page (CPU, kernel, Qt and the OpenGL driver in use).
// One instance per process is reused; see Application::show_about_dialog.
#pragma once

#include <QDialog>
#include <memory>

namespace vorn {

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    // Brings the dialog back to its about page.
    void show_about_page();

private slots:
    void on_links_linkActivated(const QString& link);
    void on_links_2_linkActivated(const QString& link);
    void on_links_3_linkActivated(const QString& link);
    void on_links_4_linkActivated(const QString& link);

private:
    struct PRIV;

    void handle_link(const QString& link);
    void fill_sysinfo();

    std::unique_ptr<PRIV> _priv;
};

} // namespace vorn
