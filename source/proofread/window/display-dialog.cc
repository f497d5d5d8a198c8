/*
 * Builds the widget tree once and leaves the visible texts to retranslateUi, which can therefore
 * run again alone; the selector stays empty until the session fills it through the public
 * pointers.
 */
#include "proofread/window/display-dialog.hh"

#include "vorn/gui/range-widget.hh"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QVBoxLayout>

namespace vorn::proofread {

DisplayDialog::DisplayDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DisplayDialog"));
    auto* layout = new QVBoxLayout(this);
    frame_closeup = new QGroupBox(this);
    frame_closeup->setObjectName(QStringLiteral("frame_closeup"));
    auto* inner = new QVBoxLayout(frame_closeup);
    select_closeup = new QComboBox(frame_closeup);
    select_closeup->setObjectName(QStringLiteral("select_closeup"));
    inner->addWidget(select_closeup);
    xfunc_closeup = new range_widget(frame_closeup);
    xfunc_closeup->setObjectName(QStringLiteral("xfunc_closeup"));
    inner->addWidget(xfunc_closeup);
    layout->addWidget(frame_closeup);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so a click arrives as rejected, and reject hides the dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Comes after the widgets are made, since it writes through frame_closeup.
    retranslateUi();
}

DisplayDialog::~DisplayDialog() = default;

void DisplayDialog::retranslateUi()
{
    // The lookup uses this context together with the text; if either differs from the catalog, the
    // English text is shown.
    auto tr = [](const char* t) {
        return QCoreApplication::translate("vorn::proofread::DisplayDialog", t);
    };
    setWindowTitle(tr("Display Settings"));
    frame_closeup->setTitle(tr("Close-up"));
}

} // namespace vorn::proofread
