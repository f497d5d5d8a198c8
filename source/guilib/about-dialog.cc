/*
 * Shows a dialog with a stack of pages for the program's description, credits, licenses and system
 * details. The link slots all pass their target to handle_link, which changes the page for about:
 * targets and gives ordinary addresses to the desktop. The system page is filled on its first
 * visit, since that needs a native window and the OpenGL context, and keeps its text for as long
 * as the dialog lives.
 */
#include "vorn/gui/about-dialog.hh"

#include "ui_about-dialog.h"
#include "vorn/home-page.hh"
#include "vorn/version.hh"

#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSysInfo>
#include <QUrl>
#include <QWindow>
#include <QtGlobal>

namespace vorn {

struct AboutDialog::PRIV {
    Ui::about_dialog ui;
    bool sysinfo_filled = false;
};

namespace {

// Targets outside the dialog get an icon after the link. The texts go in unescaped, so they must
// be valid inside the markup. Passing all three to one arg call keeps a percent sign in one from
// being taken as a place for another.
QString link_entry(const QString& title, const QString& target)
{
    QString marker;
    if (!target.startsWith(QLatin1String{"about:"}))
        marker = QStringLiteral(" <img src=':/images/ext-link.svg' width='8' height='8'>");
    return QStringLiteral("<a href='%2'><span>%1</span></a>%3").arg(title, target, marker);
}

// GL_VENDOR, GL_VERSION and GL_RENDERER of the application's shared context, read with that
// context made current on the given window. Empty texts when there is no context to ask.
struct gl_strings {
    QString vendor, version, renderer;
};

gl_strings query_gl(QWidget& widget)
{
    // These texts stay when there is no shared context, no window, or the context cannot be made
    // current.
    gl_strings out{AboutDialog::tr("(not available)"), AboutDialog::tr("(not available)"),
                   AboutDialog::tr("(not available)")};
    QOpenGLContext* ctx = QOpenGLContext::globalShareContext();
    widget.winId(); // make sure the dialog has a native window to make the context current on
    QWindow* window = widget.windowHandle();
    // Making the context current is the last test, so the early return never leaves it current.
    if (!ctx || !window || !ctx->makeCurrent(window))
        return out;
    if (QOpenGLFunctions* f = ctx->functions()) {
        auto text = [f](GLenum name) {
            const auto* s = reinterpret_cast<const char*>(f->glGetString(name));
            // glGetString gives null on failure, and a QString built here is then empty, replacing
            // the placeholder.
            return s ? QString::fromUtf8(s) : QString{};
        };
        out.vendor = text(GL_VENDOR);
        out.version = text(GL_VERSION);
        out.renderer = text(GL_RENDERER);
    }
    // The function table and the strings are used only while the context is current, so it is
    // released after the last of them has been copied.
    ctx->doneCurrent();
    return out;
}

} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog{parent, Qt::WindowFlags{}}, _priv{std::make_unique<PRIV>()}
{
    auto& ui = _priv->ui;
    // This creates the widgets that all lines below use.
    ui.setupUi(this);
    // The first page shown does not depend on which one was left selected in the form.
    ui.stackedWidget->setCurrentWidget(ui.about);

    ui.app_icon->setPixmap(QApplication::windowIcon().pixmap(128, 128, QIcon::Normal, QIcon::Off));

    QStringList links{
        link_entry(tr("Credits"), QStringLiteral("about:credits")),
        link_entry(tr("Licenses"), QStringLiteral("about:licenses")),
        link_entry(tr("System Info"), QStringLiteral("about:system")),
        link_entry(tr("Homepage"), QString::fromUtf8(home_page)),
    };
    ui.links->setText(links.join(QStringLiteral("<br />")));

    ui.app_name->setText(tr("Vorn"));
    ui.app_version->setText(QString::fromUtf8(version_text));
    ui.app_comment->setText(tr("Vorn accelerates projectome reconstruction"));
    ui.app_copyright->setText(
        tr("Copyright \u00a9 %1 %2").arg(2026).arg(tr("The Vorn developers")));
    ui.app_license->setText(tr("Distributed under the terms of the <a href='license:%1'>%2</a>.")
                                .arg(QStringLiteral("GPL-3.0-or-later"),
                                     tr("GNU General Public License, version 3 or later")));
}

AboutDialog::~AboutDialog()
{
    // The base class deletes the child widgets after _priv is gone. Cutting their connections to
    // the dialog now keeps a signal sent during that deletion from reaching a slot that would use
    // _priv.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void AboutDialog::show_about_page()
{
    // The stack keeps its last page while the dialog is hidden, so a dialog shown again needs this
    // call to begin at the first page.
    _priv->ui.stackedWidget->setCurrentWidget(_priv->ui.about);
}

// The form's setup connects slots by name: this one belongs to the widget called links, and the
// next three to links_2 to links_4. Renaming a widget or its slot alone breaks the connection
// without a compile error.
void AboutDialog::on_links_linkActivated(const QString& link)
{
    handle_link(link);
}

void AboutDialog::on_links_2_linkActivated(const QString& link)
{
    handle_link(link);
}

void AboutDialog::on_links_3_linkActivated(const QString& link)
{
    handle_link(link);
}

void AboutDialog::on_links_4_linkActivated(const QString& link)
{
    handle_link(link);
}

void AboutDialog::handle_link(const QString& link)
{
    auto& ui = _priv->ui;
    if (link.startsWith(QLatin1String{"about:"})) {
        // The prefix has six characters, so about:credits leaves credits. The view points into
        // link, which outlives it.
        QStringView what = QStringView{link}.mid(6);
        if (what == QLatin1String{"credits"}) {
            ui.stackedWidget->setCurrentWidget(ui.credits);
        } else if (what == QLatin1String{"licenses"}) {
            ui.stackedWidget->setCurrentWidget(ui.licenses);
        } else if (what == QLatin1String{"system"}) {
            // The text is ready before the page appears, and later visits skip the query.
            if (!_priv->sysinfo_filled)
                fill_sysinfo();
            ui.stackedWidget->setCurrentWidget(ui.sysinfo);
        } else if (what == QLatin1String{"back"}) {
            ui.stackedWidget->setCurrentWidget(ui.about);
        }
        // An unknown about: name leaves the page as it is and does not reach the desktop.
        return;
    }
    if (link.startsWith(QLatin1String{"license:"}))
        return;
    // Tolerant parsing lets Qt correct common mistakes in the address, such as a space.
    QDesktopServices::openUrl(QUrl{link, QUrl::TolerantMode});
}

void AboutDialog::fill_sysinfo()
{
    gl_strings gl = query_gl(*this);
    QString text;
    text += QStringLiteral("CPU: %1\n").arg(QSysInfo::currentCpuArchitecture());
    text +=
        QStringLiteral("Kernel: %1 %2\n").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion());
    text +=
        QStringLiteral("Device: %1 %2\n").arg(QSysInfo::productType(), QSysInfo::productVersion());
    // The first version is that of the Qt library running now, the second that of the headers the
    // program was built with; they can differ.
    text += QStringLiteral("Qt: %1 (%2)\n")
                .arg(QString::fromUtf8(qVersion()), QStringLiteral(QT_VERSION_STR));
    text += QStringLiteral("OpenGL Vendor: %1\n").arg(gl.vendor);
    text += QStringLiteral("OpenGL Version: %1\n").arg(gl.version);
    text += QStringLiteral("OpenGL Renderer: %1\n").arg(gl.renderer);
    // Set as plain text, so characters in the driver's strings are not read as markup.
    _priv->ui.text_sysinfo->setPlainText(text);
    // Set last, once the page holds its text.
    _priv->sysinfo_filled = true;
}

} // namespace vorn
